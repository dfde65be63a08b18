/*
 * Removes this machine from its cluster. RunLeave makes every refusal before touching anything:
 * secure mode, clients attached here, or no other node. After confirmation it asks one peer at a
 * time to delete this node. Only once a peer confirms does it stop the local daemon, remove the
 * managed routes, the NAT chain and the interface, and unlink the node's files. All host effects
 * go through LeaveHost, which CmdLeave fills with the real ones. StopLocalDaemon disables the
 * systemd unit when systemd runs, then signals any daemon still holding daemon.lock.
 */
#include "cli/leave.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/http_client.h"
#include "base/netaddr.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/node_view.h"
#include "cli/run.h"
#include "cluster/node_label.h"
#include "config/store.h"
#include "wg/gateway.h"
#include "wg/routes.h"

namespace meshkeep::cli {
namespace {

// "http://ADDRESS:PORT" of a peer's plain listener: the port is this node's
// own, as gossip assumes (every node of a cluster listens on the same port).
std::string PeerBase(const std::string& address, std::string_view api_listen) {
  std::string listen(base::TrimSpace(api_listen));
  if (listen.empty()) listen = ":51821";
  std::string port = "51821";
  if (auto hp = base::SplitHostPort(listen)) port = hp->second;
  return "http://" + address + ":" + port;
}

base::Result<base::HttpResponse> Call(const AdminConn& conn, std::string method, std::string url) {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  // The admin token header is sent only when the connection uses one. The transport is whatever
  // the client holds, which RunLeave sets from LeaveHost.
  if (conn.use_token) req.headers.emplace_back("X-Admin-Token", conn.token);
  return conn.client.Do(std::move(req));
}

// The state version the daemon at base reports in its health answer, if
// that daemon is node `id`.
base::Result<int64_t> HealthVersion(const AdminConn& conn, const std::string& base, const std::string& id) {
  auto resp = Call(conn, "GET", base + "/api/v1/health");
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(resp->status_line + ": " + resp->body);
  auto j = base::ParseJson(resp->body);
  if (!j || !j->is_object()) return base::Fail("health answer is not an object");
  // The node_id check stops an address now held by another node from being taken for this peer.
  // The version is later compared to see whether a delete committed.
  if (j->value("node_id", "") != id) return base::Fail("another node answers at " + base);
  const auto v = j->find("version");
  if (v == j->end() || !v->is_number_integer()) return base::Fail("health answer has no version");
  return v->get<int64_t>();
}

base::Result<std::vector<cluster::Node>> NodesAt(const AdminConn& conn, const std::string& base) {
  auto resp = Call(conn, "GET", base + "/api/v1/nodes");
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(resp->status_line + ": " + resp->body);
  return DecodeNodeList(resp->body);
}

// The pid in the lock file, or 0.
int LockHolderPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  int64_t pid = 0;
  if (!base::ParseDecimal(base::TrimSpace(std::string_view(buf, static_cast<size_t>(n))), pid)) return 0;
  // Text that is not a decimal, or a value outside 1..4194303, gives 0, which callers treat as no
  // holder.
  return pid > 0 && pid < (1 << 22) ? static_cast<int>(pid) : 0;
}

bool LockHeld(int fd) {
  // A successful non-blocking exclusive lock means no one holds it, so it is released at once.
  // Only EWOULDBLOCK counts as held; any other error reads as free.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

}  // namespace

base::Result<std::string> StopLocalDaemon(wg::CommandRunner& runner, const std::string& runtime_dir,
                                          const base::Clock& clock) {
  std::string line;
  struct stat st {};
  // Systemd is taken to be running when this directory exists. The systemctl result is ignored,
  // and the lock check below runs either way.
  if (::stat("/run/systemd/system", &st) == 0) {
    // Disabled too: with its files gone it would only fail at every boot.
    (void)runner.Run("systemctl", {"disable", "--now", "meshkeep.service"});
    line = "Stopped and disabled meshkeep.service";
  }
  // A daemon started by hand (or systemd's, should the stop not have taken)
  // still holds the lock: it gets what the unit would give it.
  const std::string lock = runtime_dir + "/daemon.lock";
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return line;
    return base::Fail(base::Error::FromErrno("open " + lock, errno));
  }
  // pid is 0 when the lock is free or its file holds no usable pid; either way nothing is
  // signalled.
  const int pid = LockHeld(fd) ? LockHolderPid(fd) : 0;
  if (pid == 0) {
    ::close(fd);
    return line;
  }
  // Only a meshkeep process: the file may name a pid long reused.
  std::string comm;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
  // A pid with no /proc entry leaves comm empty and is refused like any other non-meshkeep
  // process.
  if (comm != "meshkeep") {
    ::close(fd);
    return base::Fail("the host lock " + lock + " is held, but pid " + std::to_string(pid) +
                      " is not a meshkeep daemon; stop the daemon and run leave again");
  }
  ::kill(pid, SIGTERM);
  const auto deadline = clock.Monotonic() + std::chrono::nanoseconds(kLeaveStopGrace);
  bool killed = false;
  // Polls every 100 ms until the lock is released. After kLeaveStopGrace on the monotonic clock,
  // SIGKILL is sent once, and the wait then goes on until the lock frees.
  while (LockHeld(fd)) {
    if (!killed && clock.Monotonic() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(fd);
  if (!line.empty()) line += "; ";
  return line + (killed ? "Killed" : "Stopped") + " the daemon (pid " + std::to_string(pid) + ")";
}

int RunLeave(const AdminFlags& flags, LeaveHost& host, std::ostream& out, std::ostream& err) {
  auto fail = [&](const std::string& message) {
    err << "leave: " << message << "\n";
    return 1;
  };
  auto node_cfg = config::LoadNodeConfigWithMigrations(host.paths);
  if (!node_cfg) return fail("load node config: " + node_cfg.error().message());
  const std::string self(base::TrimSpace(node_cfg->value.node_id));
  if (self.empty()) return fail("this machine is not a node: " + host.paths.node + " has no node_id");
  auto state = config::LoadStateWithMigrations(host.paths);
  if (!state) return fail("load state: " + state.error().message());
  // This is checked before any network call, so the refusal leaves both the cluster and the host
  // untouched.
  if (state->value.IsSecureMode()) {
    return fail(
        "refused in secure mode: there is no certified node delete, so the node's record would stay in the "
        "cluster; nothing was changed");
  }
  auto cfg = config::LoadClusterConfigWithMigrations(host.paths);
  if (!cfg) return fail("load cluster config: " + cfg.error().message());
  auto conn = LoadAdminConn(flags, host.paths);
  if (!conn) return fail(conn.error().message());
  conn->client.transport = host.transport;

  auto nodes = NodesAt(*conn, conn->endpoint);
  if (!nodes) return fail("ask the local daemon for the nodes: " + nodes.error().message());
  auto clients = Call(*conn, "GET", conn->endpoint + "/api/v1/clients?attached_node_id=" + self);
  if (!clients) return fail("ask the local daemon for the clients: " + clients.error().message());
  if (clients->status != 200) {
    return fail("ask the local daemon for the clients: " + clients->status_line + ": " + clients->body);
  }
  auto attached = base::ParseJson(clients->body);
  if (!attached) return fail("decode clients: " + attached.error().message());
  // Any non-empty clients array refuses, naming each client as "id (name)". A missing or non-array
  // field counts as no clients.
  if (const auto it = attached->find("clients"); it != attached->end() && it->is_array() && !it->empty()) {
    std::string names;
    for (const base::Json& c : *it) {
      if (!names.empty()) names += ", ";
      names += c.value("id", "") + " (" + c.value("name", "") + ")";
    }
    return fail("refused: clients are attached to this node: " + names +
                "; move them (meshkeep client move --to-node NODE ID) or delete them first");
  }
  std::vector<const cluster::Node*> peers;
  std::string self_name;
  for (const cluster::Node& n : *nodes) {
    if (n.id == self) self_name = n.hostname;
    // Only nodes with a tunnel address can be asked, since the delete is sent to that address.
    // This node's host name is kept for the label.
    if (n.id != self && !n.wg_address.empty()) peers.push_back(&n);
  }
  if (peers.empty())
    return fail("refused: no other node to keep the delete; this is the last node of the cluster");
  const std::string label = cluster::NodeLogLabel(self, self_name);
  const std::string iface = cfg->value.interface_name.empty() ? std::string(config::kDefaultInterfaceName)
                                                              : cfg->value.interface_name;
  if (!host.confirm("Remove node " + label + " from the cluster, stop its daemon, delete interface " + iface +
                    " with its routes and NAT, and the three files in " + host.paths.base_dir + "?")) {
    return fail("not confirmed; nothing was changed");
  }

  // The delete goes to the first peer that takes it; its 204 comes after the
  // commit, and a 404 means the peer's state already lacks the node (an
  // earlier run got that far).
  std::string errors;
  const cluster::Node* keeper = nullptr;
  std::string proof;
  // The health version read before the delete is the baseline that later proves a commit. A peer
  // that cannot report it is skipped and its error recorded.
  for (const cluster::Node* p : peers) {
    const std::string base = PeerBase(p->wg_address, cfg->value.api_listen);
    auto before = HealthVersion(*conn, base, p->id);
    if (!before) {
      errors += (errors.empty() ? "" : "; ") + p->id + ": " + before.error().message();
      continue;
    }
    auto resp = Call(*conn, "DELETE", base + "/api/v1/nodes/" + self);
    if (resp && (resp->status == 204 || resp->status == 404)) {
      keeper = p;
      break;
    }
    // Only a failed request triggers the outside check. A peer that answers with another status is
    // recorded, and the next peer is tried.
    if (!resp) {
      // No answer: look for the commit from outside the tunnel.
      std::string host_part;
      if (auto hp = base::SplitHostPort(p->public_endpoint)) host_part = hp->first;
      if (host_part.find(':') != std::string::npos) host_part = "[" + host_part + "]";
      const std::string outside = host_part.empty() ? "" : PeerBase(host_part, cfg->value.api_listen);
      // Asks once a second through host.sleep until kLeaveConfirmTimeout has passed, and any
      // version above the baseline counts. For example, 41 before and 42 after makes this peer the
      // keeper. An empty outside address skips the loop.
      for (base::Duration waited = 0; !outside.empty() && waited <= kLeaveConfirmTimeout;
           waited += base::kSecond) {
        auto after = HealthVersion(*conn, outside, p->id);
        if (after && *after > *before) {
          keeper = p;
          proof = "; its answer was lost with the tunnel, its health at " + outside +
                  " shows state version " + std::to_string(*after) + " (was " + std::to_string(*before) + ")";
          break;
        }
        host.sleep(base::kSecond);
      }
      // Breaking here skips the error record below, which is only for peers that did not take the
      // delete.
      if (keeper != nullptr) break;
    }
    errors += (errors.empty() ? "" : "; ") + p->id + ": " +
              (resp ? resp->status_line + ": " + resp->body : resp.error().message());
  }
  // Nothing local has changed yet, so a failed leave can be run again as it stands.
  if (keeper == nullptr) {
    return fail("no peer confirmed the delete: " + errors + "; this machine was left as it was");
  }
  out << "Deleted node " << label << " on peer " << cluster::NodeLogLabel(keeper->id, keeper->hostname)
      << " (" << keeper->wg_address << ")" << proof << "\n";

  // The daemon is stopped only after a peer holds the delete. A stop failure exits 1 before any
  // cleanup of the host.
  auto stopped = host.stop_daemon();
  if (!stopped) return fail("stop the daemon: " + stopped.error().message());
  out << (stopped->empty() ? "No daemon was running" : *stopped) << "\n";

  // What the daemon made of the host: its routes, its NAT chain, then the
  // interface (forwarding stays as it is: other software may rely on it).
  wg::CommandRunner& runner = *host.runner;
  // The routes are counted before reconciling, because reconciling against an empty set removes
  // the managed routes. A failed listing counts as 0.
  const size_t routes = wg::ListManagedRoutes(runner).value_or(std::vector<std::string>{}).size();
  if (auto s = wg::ReconcileRoutes(runner, iface, {}); !s)
    err << "leave: remove routes: " << s.error().message() << "\n";
  wg::CleanupNATBestEffort(runner);
  // The link is taken to exist when `ip link show` succeeds. That decides both whether to delete
  // it and how the report is worded.
  const bool had_link = runner.Run("ip", {"link", "show", "dev", iface}).has_value();
  if (had_link) {
    if (auto s = runner.Run("ip", {"link", "del", "dev", iface}); !s) {
      err << "leave: remove interface: " << s.error().message() << "\n";
    }
  }
  out << "Removed " << (had_link ? "interface " + iface : "no interface (none named " + iface + ")") << ", "
      << routes << " managed route(s) and the NAT chain " << wg::kNATChain
      << "; net.ipv4.ip_forward left as it is\n";

  std::string removed;
  for (const std::string& path :
       {host.paths.config, host.paths.node, host.paths.state, host.paths.base_dir + "/signing_lease.json"}) {
    // A file that is already gone is skipped silently. Other unlink failures are reported but do
    // not change the exit status.
    if (::unlink(path.c_str()) == 0) {
      removed += (removed.empty() ? "" : ", ") + path;
    } else if (errno != ENOENT) {
      err << "leave: " << base::Error::FromErrno("remove " + path, errno).message() << "\n";
    }
  }
  out << "Removed " << (removed.empty() ? "no files" : removed) << "\n";
  // Returns status 0 once the delete is confirmed, even when cleanup steps reported errors above.
  return 0;
}

}  // namespace meshkeep::cli

namespace meshkeep::cli {

// Wires the real host into RunLeave: the command runner, /run/meshkeep as the runtime directory
// holding the lock, a real sleep and a terminal prompt.
int CmdLeave(const std::vector<std::string>& args, const base::Clock& clock) {
  AdminCommand cmd("leave");
  bool yes = false;
  cmd.flags().Bool("yes", &yes, false, "Do not ask before removing this node, its interface and its files");
  cmd.Parse(args);
  wg::RealCommandRunner runner;
  LeaveHost host;
  host.runner = &runner;
  host.stop_daemon = [&runner, &clock] { return StopLocalDaemon(runner, "/run/meshkeep", clock); };
  host.sleep = [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d)); };
  host.confirm = [yes](const std::string& question) {
    if (yes) return true;
    // With no terminal on standard input, the question is printed and refused, so an unattended
    // run changes nothing without --yes.
    if (::isatty(STDIN_FILENO) != 1) {
      std::cerr << question << "\nleave: standard input is not a terminal; pass --yes to confirm\n";
      return false;
    }
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    // Only "y" or "yes", after trimming and lower-casing, confirms. An empty line or end of input
    // counts as no.
    answer = base::ToLower(base::TrimSpace(answer));
    return answer == "y" || answer == "yes";
  };
  return RunLeave(cmd.admin_flags(), host, std::cout, std::cerr);
}

}  // namespace meshkeep::cli
