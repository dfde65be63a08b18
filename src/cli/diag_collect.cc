// Collection of the diag report: files, redacted summaries, the health probe
// and the host commands.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <tuple>

#include "base/http_client.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/diag.h"
#include "config/store.h"

namespace meshkeep::cli {
namespace {

// The platform names the report uses (those of the build the operator
// downloads: linux/amd64, linux/arm64).
std::string_view OSName() {
#if defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Decided at compile time; any target not listed here reports "unknown".
std::string_view ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// The kind of a decoding fault, without anything the file holds. The
// decoder's syntax errors carry the bytes it last read ("; last read:
// '<bytes>'"), which for a torn node.json is most of a private key: that part
// goes. What stays is the position, the decoder's context and the names of
// grammar tokens, none of which comes from the file.
std::string DecodeFaultText(std::string_view root) {
  constexpr std::string_view kParse = "parse error at ";
  if (root.starts_with(kParse)) {
    std::string_view rest = root.substr(kParse.size());  // "line 3, column 20: syntax error ..."
    const auto cut = rest.find("; last read:");
    // With no last-read part, the decoder's text holds nothing from the file, so it is kept whole.
    if (cut == std::string_view::npos) return std::string(rest);
    std::string out(rest.substr(0, cut));
    // The grammar's token names, as the decoder writes them after "expected".
    static constexpr std::string_view kExpected[] = {
        "'['",
        "'{'",
        "']'",
        "'}'",
        "':'",
        "','",
        "end of input",
        "string literal",
        "number literal",
        "true literal",
        "false literal",
        "null literal",
        "'[', '{', or a literal",
    };
    for (std::string_view token : kExpected) {
      // The tail starts with the quote closing the last-read bytes, so a match proves the text
      // after it is exactly a grammar token name. substr(1) then drops that quote. For example, a
      // rest ending in "'; expected end of input" gets "; expected end of input" added to `out`.
      const std::string tail = "'; expected " + std::string(token);
      if (rest.substr(cut).ends_with(tail)) {
        out += tail.substr(1);
        break;
      }
    }
    return out;
  }
  // Type mismatches name the field and the two types, nothing of the value.
  if (root.starts_with("json: cannot unmarshal ") && root.find('"') == std::string_view::npos &&
      root.find('\'') == std::string_view::npos) {
    return std::string(root);
  }
  // Everything else is reduced to a fixed phrase, whatever the decoder said.
  if (root.starts_with("parsing time ")) return "invalid time value";
  if (root.starts_with("number overflow")) return "number out of range";
  return "invalid value";
}

// What the daemon does with a listen address at start: it must split into
// host and a decimal port.
std::string ListenProblem(std::string_view key, std::string_view value) {
  // An empty result means no problem; CheckDiagConfig's add drops it. ":51821" passes, while
  // "host:http" fails the decimal parse and gives "unknown port".
  const std::string addr(base::TrimSpace(value));
  auto hp = base::SplitHostPort(addr);
  int64_t port = 0;
  if (!hp) return std::string(key) + " " + base::Quote(addr) + ": " + hp.error().message();
  if (!base::ParseDecimal(hp->second, port) || port < 0 || port > 65535) {
    return std::string(key) + " " + base::Quote(addr) + ": unknown port";
  }
  return "";
}

std::string FileProblem(std::string_view key, std::string_view value) {
  const std::string path(base::TrimSpace(value));
  // This only checks that this process can open the file for reading; a daemon running under
  // another user may see different permissions.
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    std::fclose(f);
    return "";
  }
  return std::string(key) + " " + base::Quote(path) + ": " + base::Error::FromErrno("open", errno).message();
}

// The base URL of the plain listener on this machine (as the health probe).
std::string LocalBaseURL(std::string_view api_listen) {
  std::string url = BuildLocalHealthURL(api_listen);
  url.resize(url.size() - std::string_view("/api/v1/health").size());
  return url;
}

}  // namespace

// Only gossip_interval is copied into a ClusterConfig, so the check reuses config::GossipInterval
// instead of repeating its rules. Any check that finds nothing adds an empty line, which `add`
// drops.
std::vector<std::string> CheckDiagConfig(const DiagClusterCfg& c) {
  std::vector<std::string> out;
  auto add = [&](std::string line) {
    if (!line.empty()) out.push_back(std::move(line));
  };
  config::ClusterConfig cfg;
  cfg.gossip_interval = c.gossip_interval;
  if (auto d = config::GossipInterval(cfg); !d) add(d.error().message());
  const std::string_view listen = base::TrimSpace(c.api_listen);
  // An empty api_listen is not checked here; the daemon's default stands in for it below.
  if (!listen.empty()) add(ListenProblem("api_listen", listen));
  const std::string_view tls_listen = base::TrimSpace(c.api_tls_listen);
  if (!tls_listen.empty()) {
    add(ListenProblem("api_tls_listen", tls_listen));
    // Compared as text after trimming, with an empty api_listen standing for ":51821".
    if (tls_listen == (listen.empty() ? std::string_view(":51821") : listen)) {
      add("api_tls_listen " + base::Quote(tls_listen) + ": the same as api_listen");
    }
    // The certificate, key and client CA files are checked only when a TLS listener is set.
    for (const auto& [key, value] :
         {std::pair<std::string_view, const std::string&>{"api_tls_cert_file", c.api_tls_cert_file},
          {"api_tls_key_file", c.api_tls_key_file}}) {
      // Empty: the node serves the certificate its cluster authority issued.
      if (!base::TrimSpace(value).empty()) add(FileProblem(key, value));
    }
    if (!base::TrimSpace(c.api_tls_client_ca_file).empty()) {
      add(FileProblem("api_tls_client_ca_file", c.api_tls_client_ca_file));
    }
  }
  // Not fatal, but not what anyone who typed them meant.
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string&>{"state_access", c.state_access},
        {"admin_access", c.admin_access},
        {"metrics_access", c.metrics_access}}) {
    // Compared after trimming and lowercasing, so "Local " is accepted and only an unknown word is
    // reported.
    const std::string mode = base::ToLower(base::TrimSpace(value));
    if (!mode.empty() && mode != "any" && mode != "local" && mode != "overlay" &&
        mode != "local_or_overlay") {
      add(std::string(key) + " " + base::Quote(value) +
          " is not one of any|local|overlay|local_or_overlay: the daemon reads it as any");
    }
  }
  const std::string auth = base::ToLower(base::TrimSpace(c.admin_auth));
  if (!auth.empty() && auth != "token" && auth != "mtls" && auth != "token_or_mtls") {
    add("admin_auth " + base::Quote(c.admin_auth) +
        " is not one of token|mtls|token_or_mtls: the daemon reads it as token");
  }
  // The kernel's limit on interface names (IFNAMSIZ less the NUL).
  if (c.interface_name.size() > 15) {
    add("interface_name " + base::Quote(c.interface_name) + ": longer than 15 characters");
  }
  return out;
}

// Failures are checked in this order: transport, an answer over the size limit, a non-200 status,
// then decoding. A missing "nodes" key gives an empty list rather than an error.
base::Result<std::vector<cluster::Node>> FetchDaemonNodes(std::string_view api_listen,
                                                          const std::string& admin_token,
                                                          base::Duration timeout) {
  base::HttpRequest req;
  req.url = LocalBaseURL(api_listen) + "/api/v1/nodes";
  req.timeout = timeout;
  req.max_response_bytes = kDiagNodesBodyLimit;
  // The token header is sent only when a token was read from config.json.
  if (!admin_token.empty()) req.headers.emplace_back("X-Admin-Token", admin_token);
  auto resp = base::HttpDo(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->body_too_large)
    return base::Fail("answer larger than " + std::to_string(kDiagNodesBodyLimit) + " bytes");
  if (resp->status != 200) {
    // The daemon's error texts are short and hold nothing secret; a stranger
    // on the port is cut to a line.
    return base::Fail(resp->status_line + ": " + std::string(TruncateString(resp->body, 200).first));
  }
  auto j = base::ParseJson(resp->body);
  if (!j) return base::Wrap("decode nodes", j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "NodeListResponse"));
  std::vector<cluster::Node> nodes;
  const base::Json* list = base::JsonFields(*j, "NodeListResponse").Get("nodes");
  if (list == nullptr) return nodes;
  if (!list->is_array()) return base::Fail("decode nodes: nodes is not a list");
  for (const base::Json& item : *list)
    MK_TRY(cluster::ReadJson(item, nodes.emplace_back(), "NodeListResponse.nodes"));
  return nodes;
}

DiagBuildInfo ReadDiagBuildInfo() {
  return base::GetBuildInfo();
}

DiagRuntimeInfo ReadDiagRuntimeInfo() {
  return {std::string(OSName()), std::string(ArchName())};
}

// Type and special-bit letters are added in a fixed order before the nine permission letters. A
// regular file with mode 0104755 gives "u" then "rwxr-xr-x", and a character device gives "Dc". A
// regular file with no special bits gets a single '-'.
std::string FileModeText(mode_t mode) {
  std::string out;
  const mode_t type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kLetters[] = "rwxrwxrwx";
  // The bit for position i is 0400 shifted right by i: i=0 is owner read (0400) and i=8 is others
  // execute (01).
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? kLetters[i] : '-';
  return out;
}

DiagFile StatFile(const std::string& path) {
  DiagFile f;
  f.path = path;
  struct stat st {};
  // stat follows symbolic links. ENOENT leaves `exists` false and `error` empty; any other errno
  // is recorded.
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) f.error = base::Error::FromErrno("stat " + path, err).message();
    return f;
  }
  f.exists = true;
  f.mode = FileModeText(st.st_mode);
  f.size_bytes = static_cast<int64_t>(st.st_size);
  f.mod_time = base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  return f;
}

// Whether the text fits is decided on the untrimmed length, and trimming happens after the cut.
// With limit 5, "  hello world" is cut to "  hel", trimmed to "hel", followed by the marker, and
// returns true.
std::pair<std::string, bool> TruncateString(std::string_view text, int64_t limit) {
  if (limit <= 0) return {"", false};
  if (text.size() <= static_cast<uint64_t>(limit)) return {std::string(base::TrimSpace(text)), false};
  std::string out(base::TrimSpace(text.substr(0, static_cast<size_t>(limit))));
  out += kDiagTruncatedMarker;
  return {std::move(out), true};
}

DiagCommand RunDiagCommand(base::Duration timeout, const std::string& name,
                           const std::vector<std::string>& args, const base::Clock& clock) {
  DiagCommand c;
  c.name = name;
  c.args = args;
  // The command is looked up on PATH first. If it is missing, the record is marked not found with
  // exit code -1 and no process is started.
  auto path = base::LookPath(name);
  if (!path) {
    c.not_found = true;
    c.exit_code = -1;
    c.error = path.error().message();
    return c;
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.timeout = timeout;
  options.separate_stderr = true;
  // One byte over the limit is enough to know the text was cut.
  options.max_output_bytes = static_cast<size_t>(kDiagOutputLimit) + 1;
  options.path = *path;

  // Timed on the monotonic clock, so wall-clock jumps cannot change the duration or the timeout
  // decision.
  const auto start = clock.Monotonic();
  auto run = base::RunProcess(argv, options);
  const base::Duration elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Monotonic() - start).count();
  c.duration_ms = elapsed / base::kMillisecond;

  // A run counts as timed out if the runner says so, or if the elapsed time reached `timeout` even
  // though the process exited. This check comes before a run error and before a non-zero exit.
  if ((run && run->timed_out) || elapsed >= timeout) {
    c.timed_out = true;
    c.exit_code = -1;
    c.error = "timeout";
  } else if (!run) {
    c.exit_code = -1;
    c.error = run.error().message();
  } else if (!run->ok()) {
    // A process that did not exit normally, for example one killed by a signal, gets -1.
    c.exit_code = run->exited ? run->exit_code : -1;
    c.error = run->StatusText();
  }
  // Output is kept whenever the runner returned a result, including what a timed-out process wrote
  // before it was stopped.
  if (run) {
    std::tie(c.stdout_text, c.truncated_out) = TruncateString(run->output, kDiagOutputLimit);
    std::tie(c.stderr_text, c.truncated_err) = TruncateString(run->error_output, kDiagOutputLimit);
  }
  return c;
}

std::string BuildLocalHealthURL(std::string_view api_listen) {
  std::string addr(base::TrimSpace(api_listen));
  if (addr.empty()) addr = ":51821";
  if (addr.find(':') == std::string::npos) addr.insert(0, ":");
  if (addr.starts_with(':')) return "http://127.0.0.1" + addr + "/api/v1/health";
  return "http://" + addr + "/api/v1/health";
}

std::string IoReadAllLimit(std::string_view data, int64_t limit) {
  // A limit below 1 means kDiagHealthBodyLimit, which is 8192 bytes.
  if (limit < 1) limit = kDiagHealthBodyLimit;
  return std::string(data.substr(0, static_cast<size_t>(std::min<uint64_t>(data.size(), limit))));
}

DiagHealthCheck CheckHealth(const std::string& url, base::Duration timeout) {
  DiagHealthCheck h;
  h.url = url;
  base::HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  // The transfer stops at the limit: a stranger on the port cannot make the
  // report read more.
  req.max_body_bytes = static_cast<size_t>(kDiagHealthBodyLimit);
  auto resp = base::HttpDo(req);
  if (!resp) {
    h.error = resp.error().message();
    return h;
  }
  // Any status is recorded as received; only a transport failure fills `error`.
  h.status_code = resp->status;
  h.body = std::string(base::TrimSpace(IoReadAllLimit(resp->body, kDiagHealthBodyLimit)));
  return h;
}

// Only the whole text is trimmed; inner lines keep their own spacing. With prefix "  ", the text "
// a\nb \n" gives "  a\n  b".
std::string IndentLines(std::string_view text, std::string_view prefix) {
  text = base::TrimSpace(text);
  if (text.empty()) return "";
  std::string out;
  bool first = true;
  for (std::string_view line : base::Split(text, '\n')) {
    if (!first) out += '\n';
    first = false;
    out.append(prefix);
    out.append(line);
  }
  return out;
}

// The age is in whole seconds, truncated. Over 120 seconds is "stale", and exactly 120 is still
// "ok". A zero last_seen leaves the age at 0 and the health empty; a last_seen ahead of `now`
// gives a negative age and "ok".
DiagStateNode MakeDiagStateNode(const cluster::Node& node, base::Time now) {
  DiagStateNode n;
  n.id = node.id;
  n.hostname = node.hostname;
  n.wg_address = node.wg_address;
  n.public_endpoint = node.public_endpoint;
  if (node.advertised_subnets) n.advertised_subnets = *node.advertised_subnets;
  n.last_seen = node.last_seen;
  if (!node.last_seen.IsZero()) {
    const base::Duration age = now.Sub(node.last_seen);
    n.last_seen_age_sec = age / base::kSecond;
    n.health = age > kDiagStaleAfter ? "stale" : "ok";
  }
  return n;
}

void SortDiagNodes(std::vector<DiagStateNode>& nodes) {
  std::sort(nodes.begin(), nodes.end(),
            [](const DiagStateNode& a, const DiagStateNode& b) { return a.id < b.id; });
}

// Only messages starting "unmarshal " are rewritten. The root cause is found by following the
// cause chain, and `context` is the text before the first ": ". For a message like "unmarshal
// node: ..." and path "/etc/meshkeep/node.json", the result is "unmarshal node:
// /etc/meshkeep/node.json: " followed by the reduced fault text.
std::string LocalFileErrorText(const base::Error& err, std::string_view path) {
  constexpr std::string_view kDecode = "unmarshal ";
  const std::string& text = err.message();
  if (!text.starts_with(kDecode)) return text;  // read errors and refused versions quote nothing
  const base::Error* root = &err;
  while (root->cause() != nullptr) root = root->cause();
  const size_t colon = text.find(": ");
  const std::string context = colon == std::string::npos ? text : text.substr(0, colon);
  // The loaders name the file themselves and already give only the position
  // and kind of a fault; their text stands as it is.
  if (text.starts_with(context + ": " + std::string(path) + ": ")) return text;
  return context + ": " + std::string(path) + ": " + DecodeFaultText(root->message());
}

// For example, "/etc/meshkeep/" with "config.json" gives "/etc/meshkeep/config.json", "/" with
// "../x" gives "/x", and "../x" with no base stays "../x". An empty result becomes ".".
std::string JoinPath(std::string_view base, std::string_view name) {
  const std::string joined = base.empty() ? std::string(name) : std::string(base) + "/" + std::string(name);
  const bool rooted = joined.starts_with('/');
  std::vector<std::string_view> parts;
  for (std::string_view part : base::Split(joined, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the previous element unless that element is itself "..". At the root an
      // extra ".." is dropped; in a relative path it is kept, so "../../x" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// The order matters. config.json is loaded first because its api_listen and admin token are needed
// for the health probe and the node fetch. The health result decides whether the daemon is asked
// for last_seen, and the host commands run last. Each file is loaded on its own, so one failure
// does not stop the others.
DiagReport CollectDiagReport(const config::Paths& paths, const DiagOptions& options) {
  DiagReport r;
  r.generated_at = options.clock->Now();
  r.build = ReadDiagBuildInfo();
  r.runtime = ReadDiagRuntimeInfo();
  r.paths = paths;
  r.files = {StatFile(paths.config), StatFile(paths.node), StatFile(paths.state)};

  std::string admin_token;  // only to ask the local daemon, never shown
  if (auto cfg = config::LoadClusterConfigWithMigrations(paths); !cfg) {
    r.config.load_error = LocalFileErrorText(cfg.error(), paths.config);
  } else {
    const config::ClusterConfig& c = cfg->value;
    admin_token = std::string(base::TrimSpace(c.admin_token));
    r.config.schema_version = c.schema_version;
    r.config.api_listen = c.api_listen;
    r.config.interface_name = c.interface_name;
    r.config.state_access = c.state_access;
    r.config.admin_access = c.admin_access;
    r.config.metrics_access = c.metrics_access;
    r.config.api_tls_listen = c.api_tls_listen;
    r.config.api_tls_cert_file = c.api_tls_cert_file;
    r.config.api_tls_key_file = c.api_tls_key_file;
    r.config.api_tls_client_ca_file = c.api_tls_client_ca_file;
    r.config.admin_auth = c.admin_auth;
    r.config.gossip_interval = c.gossip_interval;
    // Config problems are computed only when config.json loaded; otherwise load_error alone
    // describes it.
    r.config.problems = CheckDiagConfig(r.config);
    if (!c.admin_token.empty()) {
      r.warnings.push_back("config.json contains admin_token (redacted in diag output)");
    }
  }

  if (auto node = config::LoadNodeConfigWithMigrations(paths); !node) {
    r.node.load_error = LocalFileErrorText(node.error(), paths.node);
  } else {
    const config::NodeConfig& n = node->value;
    r.node.schema_version = n.schema_version;
    r.node.node_id = n.node_id;
    r.node.wg_address = n.wg_address;
    r.node.wg_listen_port = n.wg_listen_port;
    r.node.public_endpoint = n.public_endpoint;
    r.node.gateway_forwarding = n.gateway_forwarding;
    r.node.gateway_nat = n.gateway_nat;
    r.node.gateway_nat_interface = n.gateway_nat_interface;
    if (!n.wg_private_key.empty()) {
      r.warnings.push_back("node.json contains wg_private_key (redacted in diag output)");
    }
  }

  if (auto state = config::LoadStateWithMigrations(paths); !state) {
    r.state.load_error = LocalFileErrorText(state.error(), paths.state);
  } else {
    const cluster::State& s = state->value;
    DiagStateSummary& sum = r.state;
    sum.schema_version = s.schema_version;
    sum.cluster_id = s.cluster.id;
    sum.cluster_name = s.cluster.name;
    sum.network_cidr = s.cluster.network_cidr;
    sum.version = s.version;
    sum.counts = {static_cast<int64_t>(s.nodes.size()), static_cast<int64_t>(s.clients.size()),
                  static_cast<int64_t>(s.tokens.size())};
    if (sum.counts.tokens > 0) {
      r.warnings.push_back("state.json contains join tokens (redacted in diag output)");
    }
    // Ages are measured from a fresh reading of the clock, not from generated_at.
    const base::Time now = options.clock->Now();
    for (const auto& [id, node] : s.nodes) sum.nodes.push_back(MakeDiagStateNode(node, now));
    SortDiagNodes(sum.nodes);
  }

  // The probe is made only when config.json loaded. If it did not, `health` stays absent, and the
  // last_seen fallback below reports that the daemon did not answer.
  if (!options.no_health && r.config.load_error.empty()) {
    const std::string url = BuildLocalHealthURL(r.config.api_listen);
    if (!url.empty()) r.health = CheckHealth(url, kDiagHealthTimeout);
  }

  // state.json is written only on commits, so in a quiet cluster its
  // last_seen ages while gossip keeps the daemon's copy fresh: ask the daemon
  // when it is up, and say so when the file had to do.
  if (r.state.load_error.empty() && !r.state.nodes.empty()) {
    // Set to "state.json" first and replaced by "daemon" only after a successful fetch, so every
    // fallback path leaves the file named as the source.
    r.state.last_seen_source = "state.json";
    if (options.no_health) {
      r.state.last_seen_fallback = "--no-health: the daemon was not asked";
    } else if (!r.health || !r.health->error.empty() || r.health->status_code != 200) {
      r.state.last_seen_fallback = "the daemon did not answer its health check";
    } else if (auto nodes = FetchDaemonNodes(r.config.api_listen, admin_token, kDiagNodesTimeout); !nodes) {
      r.state.last_seen_fallback = "asking the daemon failed: " + nodes.error().message();
    } else {
      std::map<std::string, base::Time> seen;
      // Indexed by id. Nodes the daemon did not return keep their state.json values, and daemon
      // nodes missing from the state are ignored.
      for (const cluster::Node& n : *nodes) seen[n.id] = n.last_seen;
      const base::Time now = options.clock->Now();
      for (DiagStateNode& n : r.state.nodes) {
        auto it = seen.find(n.id);
        if (it == seen.end()) continue;
        // A Node with only last_seen set is passed through MakeDiagStateNode, so the refreshed age
        // and health follow the same rule as the first pass.
        cluster::Node fresh;
        fresh.last_seen = it->second;
        const DiagStateNode updated = MakeDiagStateNode(fresh, now);
        n.last_seen = updated.last_seen;
        n.last_seen_age_sec = updated.last_seen_age_sec;
        n.health = updated.health;
      }
      r.state.last_seen_source = "daemon";
    }
  }

  // An empty interface_name means config::kDefaultInterfaceName, the same name used in the wg and
  // route commands.
  const std::string ifname =
      r.config.interface_name.empty() ? std::string(config::kDefaultInterfaceName) : r.config.interface_name;
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"wg", {"show", ifname}},
      {"ip", {"route", "show", "proto", "77"}},
      {"ip", {"route", "show", "dev", ifname}},
      {"sysctl", {"net.ipv4.ip_forward"}},
      {"iptables", {"-t", "nat", "-S", "MESHKEEP_NAT"}},
      {"nft", {"--version"}},
  };
  // The commands run one after another, each bounded by options.timeout, so the default of 3
  // seconds allows about 18 seconds in total.
  for (const auto& [name, args] : commands)
    r.commands.push_back(RunDiagCommand(options.timeout, name, args, *options.clock));
  return r;
}

}  // namespace meshkeep::cli
