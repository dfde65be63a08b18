// Gossip between whole daemons on loopback addresses: rounds are driven by
// calling GossipOnce on each node; peers that misbehave are small scripted
// HTTP servers on a member's address.
#include <gmock/gmock.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "api/http_server.h"
#include "base/clock.h"
#include "base/gzip.h"
#include "base/http_client.h"
#include "base/json.h"
#include "cluster/hash.h"
#include "cluster/secure.h"
#include "cluster/state.h"
#include "component/daemon_fixture.h"
#include "daemon/server.h"

namespace meshkeep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

daemon::ServerOptions GossipOptions() {
  daemon::ServerOptions o = TestNode::TestOptions();
  return o;
}

void StartAll(const std::vector<std::unique_ptr<TestNode>>& nodes,
              daemon::ServerOptions options = GossipOptions()) {
  for (const auto& n : nodes) ASSERT_NO_FATAL_FAILURE(n->Start(options));
}

// One round: every node runs once, in order.
void Round(const std::vector<std::unique_ptr<TestNode>>& nodes) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto st = nodes[i]->server->GossipOnce();
    ASSERT_TRUE(st.has_value()) << "node " << i + 1 << ": " << st.error().message();
  }
}

// Commits next on the node the way an admin request does, and returns the
// version the node stored: a version behind the node's clock is moved up
// to it, so on a slow machine it can differ from next.version.
cluster::Version CommitOn(TestNode& node, const cluster::State& next) {
  node.server->Mutate([&](daemon::Server::Txn& txn) { ASSERT_TRUE(txn.Commit(next).has_value()); });
  return node.server->CloneStateShared().version;
}

cluster::JoinToken Token(const std::string& id) {
  cluster::JoinToken t;
  t.id = id;
  t.created_at = base::SystemClock().Now();
  return t;
}

cluster::State StoredState(const TestNode& node) {
  auto loaded = config::LoadStateWithMigrations(node.paths);
  EXPECT_TRUE(loaded.has_value());
  return loaded ? loaded->value : cluster::State{};
}

daemon::PeerFetchInfo PeerInfo(daemon::Server& srv, const std::string& id) {
  return srv.Read([&](const daemon::Server::View& v) {
    auto it = v.peer_fetch().find(id);
    return it == v.peer_fetch().end() ? daemon::PeerFetchInfo{} : it->second;
  });
}

std::string StateResponse(const cluster::State& s, const std::string& author) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("state");
  cluster::WriteJson(w, s);
  w.Key("author_node_id");
  w.String(author);
  w.EndObject();
  return w.Take();
}

// An HTTP server on a member's address that answers GET /api/v1/state as the
// test scripts it. A handler that must stall waits in Hold() until the test
// calls Release() (or the peer goes away).
class ScriptedPeer {
 public:
  using Handler = std::function<void(ScriptedPeer&, api::Response&)>;

  ScriptedPeer(const std::string& host, int port, Handler handler)
      : handler_(std::move(handler)), server_([this](const api::Request& req, api::Response& res) {
          if (req.path != "/api/v1/state") return api::ReplyError(res, 404, "404 page not found");
          {
            std::lock_guard lock(mu_);
            ++requests_;
            last_if_none_match_ = req.Header("If-None-Match");
            last_accept_encoding_ = req.Header("Accept-Encoding");
          }
          cv_.notify_all();
          handler_(*this, res);
        }) {
    auto bound = server_.Listen(base::JoinHostPort(host, std::to_string(port)), std::nullopt);
    EXPECT_TRUE(bound.has_value()) << "bind " << host << ":" << port;
    if (bound) thread_ = std::thread([this] { (void)server_.Serve(); });
  }

  ~ScriptedPeer() {
    Release();
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Blocks a handler until Release, at most for limit.
  void Hold(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return released_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits until a request has arrived.
  bool WaitForRequest(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return requests_ > 0; });
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Headers of the latest request ("" when absent).
  std::string last_if_none_match() {
    std::lock_guard lock(mu_);
    return last_if_none_match_;
  }
  std::string last_accept_encoding() {
    std::lock_guard lock(mu_);
    return last_accept_encoding_;
  }

 private:
  Handler handler_;
  api::HttpServer server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int requests_ = 0;
  std::string last_if_none_match_;
  std::string last_accept_encoding_;
};

TEST(Gossip, ChangeOnOneNodeReachesAllWithinTheRotation) {
  // 25 nodes, 10 fetches per run: the rotation visits each of the 24 others
  // within ceil(24 / 10) = 3 runs, so after 3 rounds every node has fetched
  // the changed node itself, whatever else spread the change earlier.
  constexpr int kNodes = 25;
  constexpr int kBound = 3;
  auto nodes = MakeLoopbackCluster(kNodes, RandomTestPort());
  StartAll(nodes);
  TestNode& source = *nodes[12];
  cluster::State next = source.server->CloneStateShared();
  next.tokens.emplace("fresh-token", Token("fresh-token"));
  next.version = cluster::NewVersion(base::SystemClock().Now()) + 1;
  const cluster::Version committed = CommitOn(source, next);

  auto holders = [&] {
    int n = 0;
    for (const auto& node : nodes)
      n += node->server->CloneStateShared().tokens.contains("fresh-token") ? 1 : 0;
    return n;
  };
  int rounds = 0;
  while (holders() < kNodes && rounds < kBound + 2) {
    ASSERT_NO_FATAL_FAILURE(Round(nodes));
    ++rounds;
  }
  EXPECT_EQ(holders(), kNodes);
  EXPECT_LE(rounds, kBound);
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    // The adopted document keeps the author's version and is saved.
    const cluster::State stored = StoredState(*nodes[i]);
    EXPECT_EQ(stored.version, committed);
    EXPECT_TRUE(stored.tokens.contains("fresh-token"));
  }
}

TEST(Gossip, EqualVersionsConvergeOnTheLowestAuthorsDocument) {
  constexpr int kNodes = 4;
  auto nodes = MakeLoopbackCluster(kNodes, RandomTestPort());
  // Four different documents with one version: only the author address can
  // decide, and 127.0.0.1 is the lowest.
  const cluster::Version version = cluster::NewVersion(base::SystemClock().Now()) + 1;
  for (int i = 0; i < kNodes; ++i) {
    cluster::State s = StoredState(*nodes[i]);
    s.version = version;
    s.cluster.name = "doc-" + std::to_string(i + 1);
    ASSERT_TRUE(config::SaveState(nodes[i]->paths, s).has_value());
  }
  StartAll(nodes);
  const size_t lowest_calls = nodes[0]->runner.calls().size();

  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->server->CloneStateShared().cluster.name);
    return out;
  };
  const std::vector<std::string> converged(kNodes, "doc-1");
  for (int round = 0; round < 3 && names() != converged; ++round) ASSERT_NO_FATAL_FAILURE(Round(nodes));
  EXPECT_EQ(names(), converged);
  for (const auto& n : nodes) EXPECT_EQ(StoredState(*n).cluster.name, "doc-1");

  // Once converged, every peer answers 304 to the tag of the document this
  // node already merged: nobody decodes, commits or applies its plan again
  // (the lowest never committed from an equal version at all).
  std::vector<size_t> calls;
  for (const auto& n : nodes) calls.push_back(n->runner.calls().size());
  ASSERT_NO_FATAL_FAILURE(Round(nodes));
  ASSERT_NO_FATAL_FAILURE(Round(nodes));
  EXPECT_EQ(nodes[0]->runner.calls().size(), lowest_calls);
  for (int i = 1; i < kNodes; ++i) EXPECT_EQ(nodes[i]->runner.calls().size(), calls[i]) << "node " << i + 1;
  EXPECT_EQ(names(), converged);
}

TEST(Gossip, CommitDuringARunIsNotOverwritten) {
  const int port = RandomTestPort();
  auto nodes = MakeLoopbackCluster(2, port);
  TestNode& n1 = *nodes[0];
  ASSERT_NO_FATAL_FAILURE(n1.Start(GossipOptions()));
  const std::string peer_id = nodes[1]->NodeID();
  const cluster::State start = n1.server->CloneStateShared();

  // The peer's document is newer than what the run starts from.
  cluster::State peer_doc = start;
  peer_doc.version = start.version + 1;
  peer_doc.cluster.name = "peer document";
  std::mutex answer_mu;
  std::string answer = StateResponse(peer_doc, peer_id);
  ScriptedPeer peer("127.0.0.2", port, [&](ScriptedPeer& self, api::Response& res) {
    self.Hold(std::chrono::seconds(5));
    std::lock_guard lock(answer_mu);
    api::ReplyJson(res, answer);
  });

  base::Status run_result;
  std::thread run([&] { run_result = n1.server->GossipOnce(); });
  ASSERT_TRUE(peer.WaitForRequest(std::chrono::seconds(5)));
  // An operator's change lands while the fetch is in flight.
  cluster::State admin = start;
  admin.version = start.version + 1000;
  admin.tokens.emplace("admin-token", Token("admin-token"));
  admin.version = CommitOn(n1, admin);
  peer.Release();
  run.join();
  ASSERT_TRUE(run_result.has_value()) << run_result.error().message();

  cluster::State now = n1.server->CloneStateShared();
  EXPECT_EQ(now.version, admin.version);
  EXPECT_TRUE(now.tokens.contains("admin-token"));
  EXPECT_EQ(now.cluster.name, start.cluster.name);
  EXPECT_EQ(StoredState(n1).version, admin.version);
  // The fetch itself went fine and counts as hearing from the peer.
  EXPECT_FALSE(PeerInfo(*n1.server, peer_id).last_ok.IsZero());
  EXPECT_GT(now.nodes.at(peer_id).last_seen, start.nodes.at(peer_id).last_seen);

  // A document that is newer than the commit is adopted as usual.
  peer_doc = admin;
  peer_doc.version = admin.version + 1;
  peer_doc.cluster.name = "peer document";
  {
    std::lock_guard lock(answer_mu);
    answer = StateResponse(peer_doc, peer_id);
  }
  ASSERT_TRUE(n1.server->GossipOnce().has_value());
  now = n1.server->CloneStateShared();
  EXPECT_EQ(now.version, peer_doc.version);
  EXPECT_EQ(now.cluster.name, "peer document");
  EXPECT_TRUE(now.tokens.contains("admin-token"));
}

// A certified state on base whose committee is the given nodes with their
// own control keys (threshold `threshold`), signed by `signers` of them.
cluster::State CertifyByNodes(cluster::State s, const std::vector<TestNode*>& members, int64_t threshold,
                              const std::vector<TestNode*>& signers, uint64_t seq = 1) {
  auto config = [](TestNode* n) { return n->server->node_config(); };
  s.security = {};
  s.security.mode = std::string(cluster::kSecureMode);
  s.security.epoch = 1;
  s.security.seq = seq;
  s.security.committee.threshold = threshold;
  s.security.committee.members.emplace();
  for (TestNode* m : members)
    s.security.committee.members->push_back({m->NodeID(), config(m).control_public_key});
  s.security.state_hash = cluster::StatePayloadHashHex(s);
  const auto digest = cluster::CommitDigest(1, seq, "", s.security.state_hash);
  for (TestNode* m : signers) {
    s.security.signatures[m->NodeID()] =
        cluster::SignDigest(config(m).control_key_seed, digest, "bad seed").value();
  }
  return s;
}

TEST(Gossip, FirstSecureStateNeedsTheMembersOwnKeysAndThenTheCommitteeIsPinned) {
  auto nodes = MakeLoopbackCluster(5, RandomTestPort());
  StartAll(nodes);
  TestNode &n1 = *nodes[0], &n2 = *nodes[1], &n3 = *nodes[2], &n4 = *nodes[3], &n5 = *nodes[4];
  const std::vector<TestNode*> committee = {&n1, &n2, &n3, &n4};
  const cluster::State open = n1.server->CloneStateShared();
  const size_t calls = n1.runner.calls().size();
  auto refused_by_n1 = [&](const cluster::State& served, const std::string& reason) {
    CommitOn(n5, served);
    ASSERT_TRUE(n1.server->GossipOnce().has_value());
    ASSERT_TRUE(n1.server->GossipOnce().has_value());  // every peer, whatever the rotation
    const daemon::PeerFetchInfo info = PeerInfo(*n1.server, n5.NodeID());
    EXPECT_EQ(info.last_error_kind, "bad_state");
    EXPECT_THAT(info.last_error_message, HasSubstr(reason));
    EXPECT_GT(info.backoff_until, base::SystemClock().Now());
    // Clear the back-off, so the next case is fetched.
    n1.server->Mutate([&](daemon::Server::Txn& txn) { txn.peer_fetch().erase(n5.NodeID()); });
  };

  // A forged certificate with a far newer version; a self-made genesis (node
  // 5 alone, threshold 1); one with the real size whose keys are node 5's.
  cluster::State forged = CertifyState(open, 5, 5, /*forged=*/true);
  forged.version = open.version + 1000000;
  refused_by_n1(forged, "certificate does not verify");
  refused_by_n1(CertifyByNodes(open, {&n5}, 1, {&n5}), "committee of 1 member(s) with threshold 1");
  EXPECT_FALSE(n1.server->CloneStateShared().IsSecureMode());
  EXPECT_EQ(n1.runner.calls().size(), calls) << "nothing was committed";

  // The real genesis: every member gives its own key, so it is adopted.
  const cluster::State genesis = CertifyByNodes(open, committee, 3, committee);
  CommitOn(n2, genesis);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(n1.server->GossipOnce().has_value());
  cluster::State now = n1.server->CloneStateShared();
  ASSERT_TRUE(now.IsSecureMode());
  EXPECT_EQ(now.security.state_hash, genesis.security.state_hash);
  EXPECT_TRUE(StoredState(n1).IsSecureMode());

  // Takeover: node 5 serves the head's successor with itself as the whole
  // committee. Refused: the committee is pinned. (Node 5 may still be in
  // back-off for the self-made genesis it served while node 1 was open.)
  n1.server->Mutate([&](daemon::Server::Txn& txn) { txn.peer_fetch().erase(n5.NodeID()); });
  refused_by_n1(CertifyByNodes(open, {&n5}, 1, {&n5}, 2), "committee differs");
  EXPECT_EQ(n1.server->CloneStateShared().security.state_hash, genesis.security.state_hash);
  // The next certified state on the pinned committee is taken.
  cluster::State next_open = open;
  next_open.cluster.name = "renamed";
  const cluster::State next = CertifyByNodes(next_open, committee, 3, {&n2, &n3, &n4}, 2);
  CommitOn(n5, next);
  ASSERT_TRUE(n1.server->GossipOnce().has_value());
  ASSERT_TRUE(n1.server->GossipOnce().has_value());
  EXPECT_EQ(n1.server->CloneStateShared().security.seq, 2u);
}

TEST(Gossip, FirstSecureStateWaitsForThresholdKeysAndTakesThreeWithOneMemberAway) {
  auto nodes = MakeLoopbackCluster(5, RandomTestPort());
  StartAll(nodes);
  TestNode &n1 = *nodes[0], &n2 = *nodes[1], &n3 = *nodes[2], &n4 = *nodes[3], &n5 = *nodes[4];
  const std::vector<TestNode*> committee = {&n2, &n3, &n4, &n5};
  const cluster::State genesis = CertifyByNodes(n1.server->CloneStateShared(), committee, 3, committee);
  CommitOn(n2, genesis);
  // Two members away: two keys confirmed, not enough; nothing counts against the peer.
  n4.Stop();
  n5.Stop();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(n1.server->GossipOnce().has_value());
  EXPECT_FALSE(n1.server->CloneStateShared().IsSecureMode());
  EXPECT_EQ(PeerInfo(*n1.server, n2.NodeID()).consecutive_errors, 0);
  // One back: three confirmed, the fourth unreachable: adopted.
  ASSERT_NO_FATAL_FAILURE(n4.Start(GossipOptions()));
  // The stopped peers' back-off.
  n1.server->Mutate([](daemon::Server::Txn& txn) { txn.peer_fetch().clear(); });
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(n1.server->GossipOnce().has_value());
  EXPECT_TRUE(n1.server->CloneStateShared().IsSecureMode());
}

TEST(Gossip, FailedFetchesAreRecordedByKind) {
  const std::chrono::milliseconds kStall(5000);
  enum class RecordedUnder { kTarget, kOther };
  struct Row {
    const char* name;
    // How the peer on 127.0.0.2 answers; null: nobody listens there.
    std::function<void(ScriptedPeer&, api::Response&, const cluster::State&, const std::string& target)>
        answer;
    std::string kind;
    ::testing::Matcher<std::string> message;
    RecordedUnder under;
    std::string metric;  // the fetch result label
  };
  const std::string kTruncated = R"({"state":{"version":12,"cluster":{"id":"c)";
  // Built ahead so that the peer answers well within the fetch timeout.
  auto huge_answer = std::make_shared<std::string>(100 << 20, ' ');
  // 60 MiB of "0," under a key no record has; about 60 kB on the wire.
  std::shared_ptr<std::string> padded_gzip;
  {
    std::string padded = R"({"padding":[)";
    padded.reserve(60u << 20);
    for (size_t i = 0; i < (30u << 20); ++i) padded += "0,";
    padded += R"(0],"state":{},"author_node_id":"x"})";
    padded_gzip = std::make_shared<std::string>(base::GzipCompress(padded).value());
  }
  auto json = [](api::Response& res, std::string body) {
    res.content_type = "application/json";
    res.body = std::move(body);
  };
  const Row rows[] = {
      {"403 with a body",
       [](ScriptedPeer&, api::Response& res, const cluster::State&, const std::string&) {
         api::ReplyError(res, 403, "state endpoint is restricted");
       },
       "non_200", "403 Forbidden", RecordedUnder::kTarget, "non_200"},
      {"500",
       [](ScriptedPeer&, api::Response& res, const cluster::State&, const std::string&) { res.status = 500; },
       "non_200", "500 Internal Server Error", RecordedUnder::kTarget, "non_200"},
      {"body is not JSON",
       [&](ScriptedPeer&, api::Response& res, const cluster::State&, const std::string&) {
         json(res, "hello");
       },
       "decode_error", base::ParseJson("hello").error().message(), RecordedUnder::kTarget, "decode_error"},
      {"truncated body",
       [&](ScriptedPeer&, api::Response& res, const cluster::State&, const std::string&) {
         json(res, kTruncated);
       },
       "decode_error", base::ParseJson(kTruncated).error().message(), RecordedUnder::kTarget, "decode_error"},
      {"state of the wrong type",
       [&](ScriptedPeer&, api::Response& res, const cluster::State&, const std::string& target) {
         json(res, R"({"state":[1,2],"author_node_id":")" + target + "\"}");
       },
       "decode_error", HasSubstr("StateResponse.state"), RecordedUnder::kTarget, "decode_error"},
      // A one-node local state: the limit is its floor, 16 MiB.
      {"answer over the size limit",
       [&](ScriptedPeer&, api::Response& res, const cluster::State&, const std::string&) {
         json(res, std::move(*huge_answer));
       },
       "bad_response", "state answer larger than 16 MiB", RecordedUnder::kTarget, "http_error"},
      {"valid state padded by an unknown member, compressed",
       [&](ScriptedPeer&, api::Response& res, const cluster::State&, const std::string&) {
         json(res, *padded_gzip);
         res.headers.emplace_back("Content-Encoding", "gzip");
       },
       "bad_response", "state answer larger than 16 MiB", RecordedUnder::kTarget, "http_error"},
      {"nesting past the limit",
       [&](ScriptedPeer&, api::Response& res, const cluster::State&, const std::string&) {
         json(res, R"({"state":)" + std::string(100000, '['));
       },
       "decode_error", "exceeded max depth", RecordedUnder::kTarget, "decode_error"},
      {"200 without author_node_id",
       [&](ScriptedPeer&, api::Response& res, const cluster::State& s, const std::string&) {
         json(res, StateResponse(s, ""));
       },
       "bad_response", "missing author_node_id", RecordedUnder::kTarget, "ok"},
      {"author missing from its own state",
       [&](ScriptedPeer&, api::Response& res, const cluster::State& s, const std::string& target) {
         cluster::State without = s;
         without.nodes.erase(target);
         json(res, StateResponse(without, target));
       },
       "bad_state", "author node missing wg_address", RecordedUnder::kTarget, "ok"},
      {"author without an overlay address",
       [&](ScriptedPeer&, api::Response& res, const cluster::State& s, const std::string& target) {
         cluster::State bad = s;
         bad.nodes.at(target).wg_address = "";
         json(res, StateResponse(bad, target));
       },
       "bad_state", "author node missing wg_address", RecordedUnder::kTarget, "ok"},
      {"author address not an IP",
       [&](ScriptedPeer&, api::Response& res, const cluster::State& s, const std::string& target) {
         cluster::State bad = s;
         bad.nodes.at(target).wg_address = "peer.example";
         json(res, StateResponse(bad, target));
       },
       "bad_state", "invalid author wg_address", RecordedUnder::kTarget, "ok"},
      {"author other than the target",
       [&](ScriptedPeer&, api::Response& res, const cluster::State& s, const std::string&) {
         json(res, StateResponse(s, "someone-else"));
       },
       "bad_state", "author node missing wg_address", RecordedUnder::kOther, "ok"},
      {"no answer within the timeout",
       [&](ScriptedPeer& self, api::Response& res, const cluster::State& s, const std::string& target) {
         self.Hold(kStall);
         json(res, StateResponse(s, target));
       },
       "http_error", ::testing::AnyOf(HasSubstr("timed out"), HasSubstr("Timeout"), HasSubstr("timeout")),
       RecordedUnder::kTarget, "http_error"},
      {"nobody listening", nullptr, "http_error", HasSubstr("127.0.0.2"), RecordedUnder::kTarget,
       "http_error"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int port = RandomTestPort();
    auto nodes = MakeLoopbackCluster(2, port);
    TestNode& n1 = *nodes[0];
    daemon::ServerOptions options = GossipOptions();
    options.gossip_fetch_timeout = base::kSecond;
    ASSERT_NO_FATAL_FAILURE(n1.Start(options));
    const std::string target = nodes[1]->NodeID();
    const cluster::State served = n1.server->CloneStateShared();
    std::unique_ptr<ScriptedPeer> peer;
    if (row.answer) {
      peer = std::make_unique<ScriptedPeer>("127.0.0.2", port, [&](ScriptedPeer& self, api::Response& res) {
        row.answer(self, res, served, target);
      });
    }

    const base::Time start = base::SystemClock().Now();
    auto st = n1.server->GossipOnce();
    ASSERT_TRUE(st.has_value()) << "a failed fetch does not fail the run: " << st.error().message();
    if (peer) {
      EXPECT_EQ(peer->requests(), 1);
      peer->Release();
    }

    const std::string id = row.under == RecordedUnder::kTarget ? target : "someone-else";
    const daemon::PeerFetchInfo info = PeerInfo(*n1.server, id);
    EXPECT_EQ(info.last_error_kind, row.kind);
    EXPECT_THAT(info.last_error_message, row.message);
    EXPECT_EQ(info.consecutive_errors, 1);
    EXPECT_GE(info.last_error, start);
    EXPECT_EQ(info.backoff_until, info.last_error.AddNanos(15 * base::kSecond));
    if (row.under == RecordedUnder::kOther) {
      n1.server->Read([&](const daemon::Server::View& v) {
        EXPECT_FALSE(v.peer_fetch().contains(target)) << "records after decoding go to the author";
      });
    }
    // Answers that decoded and named an author count as a success first,
    // and refresh the author's last_seen when this node knows it.
    const bool authored = row.kind == "bad_state";
    EXPECT_EQ(!info.last_ok.IsZero(), authored);
    const cluster::State now = n1.server->CloneStateShared();
    if (authored && row.under == RecordedUnder::kTarget) {
      EXPECT_EQ(now.nodes.at(target).last_seen, info.last_ok);
    } else {
      EXPECT_EQ(now.nodes.at(target).last_seen, served.nodes.at(target).last_seen);
    }
    EXPECT_EQ(now.version, served.version);
    EXPECT_THAT(n1.server->metrics()->Expose(),
                HasSubstr("meshkeep_gossip_fetch_total{result=\"" + row.metric + "\"} 1\n"));
  }
}

TEST(Gossip, PeerInBackoffIsNotFetchedUntilItExpires) {
  const int port = RandomTestPort();
  auto nodes = MakeLoopbackCluster(2, port);
  TestNode& n1 = *nodes[0];
  ASSERT_NO_FATAL_FAILURE(n1.Start(GossipOptions()));
  const std::string target = nodes[1]->NodeID();
  ScriptedPeer peer("127.0.0.2", port, [](ScriptedPeer&, api::Response& res) { res.status = 403; });

  ASSERT_TRUE(n1.server->GossipOnce().has_value());
  EXPECT_EQ(peer.requests(), 1);
  // Within the 15 s backoff the next run sends nothing.
  ASSERT_TRUE(n1.server->GossipOnce().has_value());
  EXPECT_EQ(peer.requests(), 1);
  EXPECT_EQ(PeerInfo(*n1.server, target).consecutive_errors, 1);
  // Once it has passed, the peer is asked again.
  n1.server->Mutate([&](daemon::Server::Txn& txn) {
    txn.peer_fetch()[target].backoff_until = base::SystemClock().Now().AddNanos(-base::kSecond);
  });
  ASSERT_TRUE(n1.server->GossipOnce().has_value());
  EXPECT_EQ(peer.requests(), 2);
  EXPECT_EQ(PeerInfo(*n1.server, target).consecutive_errors, 2);
}

TEST(Gossip, BackgroundTaskRunsOnItsPeriodAndStopsWithTheServer) {
  auto nodes = MakeLoopbackCluster(2, RandomTestPort());
  daemon::ServerOptions options = GossipOptions();
  options.run_gossip = true;
  options.gossip_period = 50 * base::kMillisecond;
  // The peer listens before node 1's task first runs; otherwise a refused
  // first fetch puts it in a 15 s backoff, longer than this test waits.
  ASSERT_NO_FATAL_FAILURE(nodes[1]->Start(options));
  ASSERT_NO_FATAL_FAILURE(nodes[0]->Start(options));
  cluster::State next = nodes[1]->server->CloneStateShared();
  next.tokens.emplace("timer-token", Token("timer-token"));
  next.version = cluster::NewVersion(base::SystemClock().Now()) + 1;
  const cluster::Version committed = CommitOn(*nodes[1], next);

  // Nobody calls GossipOnce here: only the task can carry the change over.
  for (int i = 0; i < 400 && nodes[0]->server->CloneStateShared().version != committed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(nodes[0]->server->CloneStateShared().version, committed)
      << "last fetch error: " << PeerInfo(*nodes[0]->server, nodes[1]->NodeID()).last_error_message;
  const std::string metrics = nodes[0]->server->metrics()->Expose();
  EXPECT_THAT(metrics, HasSubstr("meshkeep_gossip_fetch_total{result=\"ok\"}"));
  EXPECT_THAT(metrics, ::testing::Not(HasSubstr("meshkeep_gossip_runs_total 0\n")));
  // Stopping joins the task; the fixture's teardown then finds nothing running.
  for (const auto& n : nodes) n->Stop();
}

int64_t CommitCount(daemon::Server& srv) {
  const std::string text = srv.metrics()->Expose();
  const std::string key = "meshkeep_state_commit_total{result=\"ok\"} ";
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + key.size()));
}

// Peers of every kind in one cluster: one that answers 304 to its own tag,
// one that ignores If-None-Match, and an older one that sends no tag. Each
// run must end as a full fetch would: a 304 counts as a successful fetch and
// refreshes the peer, and nothing is merged or committed from it.
TEST(Gossip, ConditionalFetchesWithPeersOfEveryKind) {
  enum class Kind { kConditional, kIgnoresTag, kNoTag };
  struct Row {
    const char* name;
    Kind kind;
  };
  const Row rows[] = {
      {"answers 304 to its own tag", Kind::kConditional},
      {"ignores If-None-Match", Kind::kIgnoresTag},
      {"sends no tag", Kind::kNoTag},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int port = RandomTestPort();
    auto nodes = MakeLoopbackCluster(2, port);
    TestNode& n1 = *nodes[0];
    ASSERT_NO_FATAL_FAILURE(n1.Start(GossipOptions()));
    const std::string target = nodes[1]->NodeID();
    // The peer's state is newer: the first run adopts it.
    cluster::State served = n1.server->CloneStateShared();
    served.version += 1000;
    served.tokens.emplace("peer-token", Token("peer-token"));
    const std::string tag = "W/\"peer-tag-1\"";
    ScriptedPeer peer("127.0.0.2", port, [&](ScriptedPeer& self, api::Response& res) {
      if (row.kind == Kind::kConditional && self.last_if_none_match() == tag)
        return api::ReplyEmpty(res, 304);
      if (row.kind != Kind::kNoTag) res.headers.emplace_back("ETag", tag);
      res.content_type = "application/json";
      res.body = StateResponse(served, target);
    });

    const std::string tag_before = n1.server->StateETagShared();
    ASSERT_TRUE(n1.server->GossipOnce().has_value());
    EXPECT_EQ(peer.last_if_none_match(), "");
    EXPECT_EQ(peer.last_accept_encoding(), "gzip");
    const std::string tag_adopted = n1.server->StateETagShared();
    EXPECT_NE(tag_adopted, tag_before) << "an adoption changes this node's tag";
    EXPECT_TRUE(n1.server->CloneStateShared().tokens.contains("peer-token"));
    const int64_t commits = CommitCount(*n1.server);
    const daemon::PeerFetchInfo first = PeerInfo(*n1.server, target);
    ASSERT_FALSE(first.last_ok.IsZero());
    // An earlier failure that the next answer must clear.
    n1.server->Mutate([&](daemon::Server::Txn& txn) { txn.peer_fetch()[target].consecutive_errors = 3; });

    ASSERT_TRUE(n1.server->GossipOnce().has_value());
    EXPECT_EQ(peer.requests(), 2);
    EXPECT_EQ(peer.last_if_none_match(), row.kind == Kind::kNoTag ? "" : tag);
    const daemon::PeerFetchInfo second = PeerInfo(*n1.server, target);
    EXPECT_GT(second.last_ok, first.last_ok);
    EXPECT_EQ(second.consecutive_errors, 0);
    EXPECT_TRUE(second.backoff_until.IsZero());
    EXPECT_EQ(n1.server->CloneStateShared().nodes.at(target).last_seen, second.last_ok);
    EXPECT_EQ(CommitCount(*n1.server), commits) << "an unchanged peer is never committed again";
    EXPECT_EQ(n1.server->StateETagShared(), tag_adopted) << "the last_seen refresh keeps the tag";
    EXPECT_EQ(n1.server->gossip_etags.size(), row.kind == Kind::kNoTag ? 0u : 1u);
    EXPECT_THAT(n1.server->metrics()->Expose(), HasSubstr("meshkeep_gossip_fetch_total{result=\"ok\"} 2\n"));
  }
}

// When the merged state cannot be adopted, the remembered tags stand for
// states this node never took in: all are forgotten, and the next run
// fetches whole documents again.
TEST(Gossip, FailedAdoptionForgetsEveryTag) {
  const int port = RandomTestPort();
  auto nodes = MakeLoopbackCluster(2, port);
  TestNode& n1 = *nodes[0];
  ASSERT_NO_FATAL_FAILURE(n1.Start(GossipOptions()));
  const std::string target = nodes[1]->NodeID();
  cluster::State served = n1.server->CloneStateShared();
  served.version += 1000;
  const std::string tag = "W/\"t\"";
  ScriptedPeer peer("127.0.0.2", port, [&](ScriptedPeer& self, api::Response& res) {
    if (self.last_if_none_match() == tag) return api::ReplyEmpty(res, 304);
    res.headers.emplace_back("ETag", tag);
    res.content_type = "application/json";
    res.body = StateResponse(served, target);
  });
  n1.server->gossip_etags.Remember("another-peer", {"W/\"x\"", "another-peer"});
  n1.runner.On({"ip", "address"}).Fail("boom");

  auto st = n1.server->GossipOnce();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("apply merged state"));
  EXPECT_EQ(n1.server->gossip_etags.size(), 0u);
  EXPECT_FALSE(n1.server->GossipOnce().has_value());
  EXPECT_EQ(peer.last_if_none_match(), "") << "fetched whole again";
  EXPECT_EQ(peer.requests(), 2);
}

// The state endpoint of a real daemon: an entity tag that follows commits
// but not the last_seen refresh, 304 to a matching If-None-Match, and a gzip
// answer that decodes to the plain one.
TEST(Gossip, StateEndpointAnswersConditionallyAndCompressed) {
  auto node = TestNode::InitFirst("127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(node->Start());
  daemon::Server& srv = *node->server;

  const base::HttpResponse plain = node->Call("GET", "/api/v1/state");
  ASSERT_EQ(plain.status, 200);
  const std::string tag = plain.Header("ETag");
  EXPECT_TRUE(tag.starts_with("W/\"") && tag.ends_with("\"")) << tag;
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.Header("Content-Encoding"), "");

  // Raw gzip bytes (the client is not asked to decode them).
  const base::HttpResponse gz = node->Call("GET", "/api/v1/state", "", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.Header("ETag"), tag);
  EXPECT_LT(gz.body.size(), plain.body.size());
  EXPECT_EQ(base::GzipDecompress(gz.body, 1 << 20).value_or("?"), plain.body);
  // A refused gzip gets the plain answer.
  EXPECT_EQ(node->Call("GET", "/api/v1/state", "", {{"Accept-Encoding", "gzip;q=0, identity"}}).body,
            plain.body);

  struct Probe {
    const char* name;
    std::string if_none_match;
    int want;
  };
  const Probe probes[] = {
      {"same tag", tag, 304},
      {"strong form of the tag", tag.substr(2), 304},
      {"in a list", "W/\"other\", " + tag, 304},
      {"any", "*", 304},
      {"another tag", "W/\"other\"", 200},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    const base::HttpResponse r = node->Call("GET", "/api/v1/state", "", {{"If-None-Match", p.if_none_match}});
    EXPECT_EQ(r.status, p.want);
    EXPECT_EQ(r.Header("ETag"), tag);
    if (p.want == 304) {
      EXPECT_EQ(r.body, "");
    }
  }

  // The last_seen refresh changes the served bytes but not the tag.
  srv.TouchNodesLastSeen({{node->NodeID(), base::SystemClock().Now().AddNanos(base::kSecond)}});
  EXPECT_EQ(node->Call("GET", "/api/v1/state", "", {{"If-None-Match", tag}}).status, 304);
  EXPECT_NE(node->Call("GET", "/api/v1/state").body, plain.body);

  // A commit does.
  cluster::State next = srv.CloneStateShared();
  next.tokens.emplace("t", Token("t"));
  CommitOn(*node, next);
  const base::HttpResponse after = node->Call("GET", "/api/v1/state", "", {{"If-None-Match", tag}});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.Header("ETag"), tag);
}

// A node that knows only whole documents (it ignores the operations beside
// them and adopts the higher version) converges with nodes that merge by
// operations, and none of the changes made at once on all three is lost.
TEST(Gossip, NodeThatMergesWholeDocumentsOnlyConvergesWithTheOthers) {
  const int port = RandomTestPort();
  auto nodes = MakeLoopbackCluster(3, port);
  ASSERT_NO_FATAL_FAILURE(nodes[0]->Start(GossipOptions()));
  ASSERT_NO_FATAL_FAILURE(nodes[1]->Start(GossipOptions()));
  const std::string old_id = nodes[2]->NodeID();

  std::mutex doc_mu;
  cluster::State old_doc = nodes[0]->server->CloneStateShared();
  ScriptedPeer old_node("127.0.0.3", port, [&](ScriptedPeer&, api::Response& res) {
    std::lock_guard lock(doc_mu);
    api::ReplyJson(res, StateResponse(old_doc, old_id));
  });
  // Its own run: fetch both, keep the higher version whole.
  auto old_node_run = [&] {
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
      base::HttpRequest req;
      req.url = "http://" + base::JoinHostPort(host, std::to_string(port)) + "/api/v1/state";
      req.timeout = 3 * base::kSecond;
      auto resp = base::HttpDo(req);
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      auto j = base::ParseJson(resp->body);
      ASSERT_TRUE(j.has_value());
      cluster::State fetched;
      ASSERT_TRUE(cluster::ReadJson((*j)["state"], fetched, "state").has_value());
      std::lock_guard lock(doc_mu);
      if (fetched.version > old_doc.version) old_doc = std::move(fetched);
    }
  };

  // One change on each node at once, before any of them has heard of another.
  for (int i = 0; i < 2; ++i) {
    cluster::State next = nodes[i]->server->CloneStateShared();
    const std::string id = "token-" + std::to_string(i + 1);
    next.tokens.emplace(id, Token(id));
    next.version = cluster::NewVersion(base::SystemClock().Now());
    CommitOn(*nodes[i], next);
  }
  {
    // The old node's change carries the highest version of the three.
    std::lock_guard lock(doc_mu);
    old_doc.tokens.emplace("token-old", Token("token-old"));
    old_doc.version = cluster::NewVersion(base::SystemClock().Now()) + 5'000;
  }

  const std::vector<std::string> all = {"token-1", "token-2", "token-old"};
  auto holds_all = [&](const cluster::State& s) {
    return std::all_of(all.begin(), all.end(), [&](const std::string& t) { return s.tokens.contains(t); });
  };
  auto converged = [&] {
    const cluster::State a = nodes[0]->server->CloneStateShared();
    const cluster::State b = nodes[1]->server->CloneStateShared();
    std::lock_guard lock(doc_mu);
    return holds_all(a) && holds_all(b) && holds_all(old_doc) && a.version == b.version &&
           b.version == old_doc.version;
  };
  int rounds = 0;
  for (; rounds < 6 && !converged(); ++rounds) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(nodes[i]->server->GossipOnce().has_value());
    ASSERT_NO_FATAL_FAILURE(old_node_run());
  }
  EXPECT_TRUE(converged()) << "after " << rounds << " rounds";
  // The old node merged whole documents: what it holds came to it as one.
  EXPECT_TRUE(holds_all(StoredState(*nodes[0])));
}

// A node that was away comes back with an old document and changes it first
// thing: its document wins by version, but the changes made meanwhile
// elsewhere (a create and a delete) are applied again on top of it.
TEST(Gossip, NodeBackFromAnAbsenceDoesNotOverwriteNewerChanges) {
  auto nodes = MakeLoopbackCluster(2, RandomTestPort());
  StartAll(nodes);
  cluster::State both = nodes[0]->server->CloneStateShared();
  both.tokens.emplace("old-token", Token("old-token"));
  both.version = cluster::NewVersion(base::SystemClock().Now());
  CommitOn(*nodes[0], both);
  ASSERT_NO_FATAL_FAILURE(Round(nodes));
  ASSERT_TRUE(nodes[1]->server->CloneStateShared().tokens.contains("old-token"));

  // Node 2 is away: node 1 creates one token and deletes the other.
  cluster::State meanwhile = nodes[0]->server->CloneStateShared();
  meanwhile.tokens.erase("old-token");
  meanwhile.tokens.emplace("new-token", Token("new-token"));
  meanwhile.version = cluster::NewVersion(base::SystemClock().Now());
  CommitOn(*nodes[0], meanwhile);
  // Node 2 restarts and changes its old document before any gossip run.
  nodes[1]->Stop();
  ASSERT_NO_FATAL_FAILURE(nodes[1]->Start(GossipOptions()));
  cluster::State back = nodes[1]->server->CloneStateShared();
  back.tokens.emplace("back-token", Token("back-token"));
  back.version = cluster::NewVersion(base::SystemClock().Now()) + 1'000;
  CommitOn(*nodes[1], back);

  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(Round(nodes));
  for (const auto& n : nodes) {
    const cluster::State s = n->server->CloneStateShared();
    EXPECT_TRUE(s.tokens.contains("new-token"));
    EXPECT_TRUE(s.tokens.contains("back-token"));
    EXPECT_FALSE(s.tokens.contains("old-token")) << "a delete made during the absence came back";
    EXPECT_GE(s.version, back.version);
  }
}

}  // namespace
}  // namespace meshkeep::testing
