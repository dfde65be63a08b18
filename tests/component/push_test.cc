// Change notifications between whole daemons on loopback addresses: no
// gossip round is run here, so whatever reaches a node came through a
// notification and the fetch it caused.
#include <gmock/gmock.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "api/handlers.h"
#include "api/http_server.h"
#include "base/clock.h"
#include "cluster/state.h"
#include "component/daemon_fixture.h"
#include "daemon/notifier.h"
#include "daemon/server.h"
#include "support/loopback_socket.h"

namespace meshkeep::testing {
namespace {

daemon::ServerOptions PushOptions() {
  daemon::ServerOptions o = TestNode::TestOptions();
  o.run_push = true;
  return o;
}

// The value of an unlabelled counter (or the sum of a family's series).
double Counter(daemon::Server& srv, const std::string& name) {
  std::istringstream in(srv.metrics()->Expose());
  double sum = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name) || line.size() <= name.size()) continue;
    const char next = line[name.size()];
    if (next != ' ' && next != '{') continue;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

api::Response Notify(daemon::Server& srv, const std::string& from_ip, const std::string& body,
                     const std::string& method = "POST") {
  api::Request req;
  req.method = method;
  req.path = "/api/v1/gossip/notify";
  req.remote_ip = base::IP::Parse(from_ip);
  req.body = body;
  api::Response res;
  api::HandleGossipNotify(srv, req, res);
  return res;
}

TEST(Push, ChangeReachesEveryNodeWithoutAGossipRound) {
  // Twelve nodes: the changed one tells ten of the eleven others, and the
  // last one hears of it only from a node that adopted it, which tells
  // every peer but the one it got the state from.
  constexpr int kNodes = 12;
  auto nodes = MakeLoopbackCluster(kNodes, RandomTestPort());
  for (const auto& n : nodes) ASSERT_NO_FATAL_FAILURE(n->Start(PushOptions()));
  TestNode& source = *nodes[4];
  cluster::State next = source.server->CloneStateShared();
  cluster::JoinToken t;
  t.id = "pushed-token";
  t.created_at = base::SystemClock().Now();
  next.tokens.emplace(t.id, t);
  next.version = cluster::NewVersion(base::SystemClock().Now()) + 1;
  source.server->Mutate([&](daemon::Server::Txn& txn) { ASSERT_TRUE(txn.Commit(next).has_value()); });
  // A slow machine's clock may have moved the version past the one asked for.
  const cluster::Version committed = source.server->CloneStateShared().version;

  auto holders = [&] {
    int n = 0;
    for (const auto& node : nodes) n += node->server->CloneStateShared().tokens.contains(t.id) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return holders() == kNodes; }, std::chrono::seconds(10))) << holders();
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    auto stored = config::LoadStateWithMigrations(nodes[i]->paths);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->value.version, committed);
  }
  // Ten at once, then the one peer left in the follow-up round.
  EXPECT_TRUE(WaitFor([&] { return Counter(*source.server, "meshkeep_gossip_notify_sent_total") == 11; },
                      std::chrono::seconds(3)));
  double received = 0, fetches = 0;
  for (const auto& n : nodes) {
    received += Counter(*n->server, "meshkeep_gossip_notify_received_total");
    fetches += Counter(*n->server, "meshkeep_gossip_notify_fetch_total");
  }
  // Every node told at most twenty, in two rounds: the news does not echo.
  EXPECT_LE(received, 20.0 * kNodes);
  EXPECT_GE(fetches, kNodes - 1);
  EXPECT_LE(fetches, received);
}

TEST(Push, OnlyANodeMayNotifyAndOnlyOfItself) {
  auto nodes = MakeLoopbackCluster(3, RandomTestPort());
  ASSERT_NO_FATAL_FAILURE(nodes[0]->Open(PushOptions()));
  daemon::Server& srv = *nodes[0]->server;
  // A static client inside the overlay.
  srv.Mutate([&](daemon::Server::Txn& txn) {
    cluster::State s = cluster::CloneState(txn.state());
    cluster::ClientPeer c;
    c.id = "laptop";
    c.assigned_ip = "127.0.0.50";
    s.clients.emplace(c.id, c);
    txn.ReplaceInMemory(std::move(s));
  });
  const std::string id2 = nodes[1]->NodeID(), id3 = nodes[2]->NodeID();
  const std::string good = daemon::EncodeGossipNotice({id2, "W/\"1\"", 1});
  struct Case {
    std::string from;
    std::string method;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"192.0.2.9", "POST", good, 403, "gossip notify is for cluster nodes"},   // underlay
      {"127.0.0.50", "POST", good, 403, "gossip notify is for cluster nodes"},  // static client
      {"127.0.0.99", "POST", good, 403, "gossip notify is for cluster nodes"},  // no one's
      {"::1", "POST", good, 403, "gossip notify is for cluster nodes"},         // loopback
      {"127.0.0.1", "POST", daemon::EncodeGossipNotice({nodes[0]->NodeID(), "", 1}), 403,
       "gossip notify is for cluster nodes"},  // itself
      {"127.0.0.2", "POST", daemon::EncodeGossipNotice({id3, "W/\"1\"", 1}), 400,
       "notification must name the node that sends it"},
      {"127.0.0.2", "POST", "not json", 400, ""},
      {"127.0.0.2", "GET", "", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " " + c.method + " " + c.body);
    api::Response res = Notify(srv, c.from, c.body, c.method);
    EXPECT_EQ(res.status, c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(res.body, c.message);
    }
  }
  EXPECT_EQ(Counter(srv, "meshkeep_gossip_notify_refused_total"), 7);
  EXPECT_EQ(Counter(srv, "meshkeep_gossip_notify_received_total"), 0);
}

// A node running a build without notifications answers 404: it is told
// of no further change for a while, and only the periodic gossip reaches it.
TEST(Push, APeerWithoutTheEndpointIsNotToldAgain) {
  const int port = RandomTestPort();
  auto nodes = MakeLoopbackCluster(2, port);
  std::atomic<int> asked{0};
  api::HttpServer old_build([&](const api::Request& req, api::Response& res) {
    if (req.path == api::kGossipNotifyPath) ++asked;
    api::ReplyError(res, 404, "404 page not found");
  });
  ASSERT_TRUE(old_build.Listen("127.0.0.2:" + std::to_string(port), std::nullopt).has_value());
  std::thread serve([&] { (void)old_build.Serve(); });
  ASSERT_NO_FATAL_FAILURE(nodes[0]->Start(PushOptions()));
  daemon::Server& srv = *nodes[0]->server;
  auto change = [&](const std::string& id) {
    srv.Mutate([&](daemon::Server::Txn& txn) {
      cluster::State next = cluster::CloneState(txn.state());
      cluster::JoinToken t;
      t.id = id;
      t.created_at = base::SystemClock().Now();
      next.tokens.emplace(id, t);
      next.version = cluster::NewVersion(base::SystemClock().Now());
      ASSERT_TRUE(txn.Commit(next).has_value());
    });
  };
  change("first");
  EXPECT_TRUE(WaitFor([&] { return asked.load() == 1; }, std::chrono::seconds(5)));
  change("second");
  // Long enough for the change's first round and its follow-up round.
  std::this_thread::sleep_for(3 * std::chrono::nanoseconds(daemon::kNotifyFollowUp));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(Counter(srv, "meshkeep_gossip_notify_sent_total"), 1);
  nodes[0]->Stop();
  old_build.Stop();
  serve.join();
}

// Sends head (and then body, if any) from source to the listener on
// 127.0.0.1 and returns all it answers before closing or within 5 s.
std::string Exchange(const std::string& source, int port, const std::string& head, const std::string& body) {
  const int fd = ConnectFrom(source, port);
  if (fd < 0) return "";
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  auto read_all = [&] {
    char buf[512];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  };
  if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()) && !body.empty()) {
    send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  }
  read_all();
  close(fd);
  return got;
}

// The listener refuses strangers before their body: a source that declares
// a large body and never sends it still gets its 403 at once. A node's
// request goes on to the handler.
TEST(Push, StrangersAreRefusedBeforeTheirBodyIsRead) {
  auto nodes = MakeLoopbackCluster(2, RandomTestPort());
  ASSERT_NO_FATAL_FAILURE(nodes[0]->Start(PushOptions()));
  const int port = nodes[0]->api->plain_port();
  const std::string head =
      "POST /api/v1/gossip/notify HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 900000\r\n\r\n";
  const std::string refused = Exchange("127.0.0.99", port, head, "");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\ngossip notify is for cluster nodes")) << refused;

  const std::string body = "not json";
  const std::string from_node =
      Exchange("127.0.0.2", port,
               "POST /api/v1/gossip/notify HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n",
               body);
  EXPECT_TRUE(from_node.starts_with("HTTP/1.1 400")) << from_node;
  EXPECT_EQ(Counter(*nodes[0]->server, "meshkeep_gossip_notify_refused_total"), 2);
}

TEST(Push, FloodFromOneMemberCostsFewFetchesAndHealthKeepsAnswering) {
  auto nodes = MakeLoopbackCluster(2, RandomTestPort());
  for (const auto& n : nodes) ASSERT_NO_FATAL_FAILURE(n->Start(PushOptions()));
  daemon::Server& srv = *nodes[1]->server;
  const std::string body = daemon::EncodeGossipNotice({nodes[0]->NodeID(), "W/\"x\"", 1});
  const auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  for (int i = 0; i < 400; ++i) {
    api::Response res = Notify(srv, "127.0.0.1", body);
    accepted += res.status == 202 && res.body.empty() ? 1 : 0;
    if (i % 50 == 0) {
      EXPECT_EQ(nodes[1]->Call("GET", "/api/v1/health").status, 200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(accepted, 400);
  // Let the last scheduled fetch run.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double fetches = Counter(srv, "meshkeep_gossip_notify_fetch_total");
  EXPECT_GE(fetches, 1);
  EXPECT_LE(fetches, seconds / 0.25 + 2) << seconds << " s";
  EXPECT_EQ(Counter(srv, "meshkeep_gossip_notify_received_total"), 400);
}

}  // namespace
}  // namespace meshkeep::testing
