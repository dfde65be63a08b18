// The node, reachability and topology endpoints of one daemon, over HTTP.

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "cluster/ids.h"
#include "cluster/state.h"
#include "component/daemon_fixture.h"
#include "daemon/nodes.h"
#include "daemon/server.h"

namespace meshkeep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads a file's raw bytes whole. Tests compare the state file before and after byte for byte, so
// a refused request must not alter it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A running daemon whose state also holds node "peer2" (with two attached
// clients) and node "peer3".
class NodesTest : public ::testing::Test {
 protected:
  // The extra nodes and clients are saved straight to the state file before Start, so the daemon
  // loads them as its starting state.
  void SetUp() override {
    node = TestNode::InitFirst("127.0.0.61");
    auto loaded = config::LoadStateWithMigrations(node->paths);
    ASSERT_TRUE(loaded);
    cluster::State s = loaded->value;
    local_id = node->NodeID();
    for (auto [id, ip] : {std::pair{"peer2", "10.99.0.2"}, std::pair{"peer3", "10.99.0.3"}}) {
      cluster::Node n;
      n.id = id;
      n.hostname = std::string("host-") + id;
      n.wg_address = ip;
      n.wg_public_key = wg::GenerateKeypair().value().public_key;
      n.advertised_subnets = {{"192.168.50.0/24"}};
      s.nodes.emplace(id, n);
    }
    // Both clients attach to peer2, which later makes deleting peer2 refuse with 2 attached
    // clients.
    for (auto cid : {"c1", "c2"}) {
      cluster::ClientPeer c;
      c.id = cid;
      c.wg_public_key = wg::GenerateKeypair().value().public_key;
      c.assigned_ip = cid == std::string("c1") ? "10.99.0.10" : "10.99.0.11";
      c.attached_node_id = "peer2";
      s.clients.emplace(cid, c);
    }
    // Marks the client map present so it is written to the file.
    s.clients.set_present();
    ASSERT_TRUE(config::SaveState(node->paths, s));
    node->Start();
    token = node->AdminToken();
  }

  // Sends the admin token header on every call, and a JSON content type only when there is a body.
  base::HttpResponse Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Admin-Token", token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return node->Call(method, path, body, headers);
  }

  std::string StateFile() const { return ReadFile(node->paths.state); }

  std::unique_ptr<TestNode> node;
  std::string local_id;
  std::string token;
};

// The table shows the order of checks: a wrong method gets 405 even without a token, and a right
// method without a token gets 401 before the id or body is examined.
TEST_F(NodesTest, MethodAndAdminChecksComeFirst) {
  struct Row {
    const char* method;
    const char* path;
    bool with_token;
    int status;
    const char* body;
  };
  const Row rows[] = {
      {"POST", "/api/v1/nodes", false, 405, ""},
      {"DELETE", "/api/v1/nodes", true, 405, ""},
      {"GET", "/api/v1/nodes/peer2", false, 405, ""},
      {"PUT", "/api/v1/nodes/peer2", true, 405, ""},
      {"POST", "/api/v1/reachability", false, 405, ""},
      {"PATCH", "/api/v1/topology", false, 405, ""},
      {"GET", "/api/v1/nodes", false, 401, "missing admin token"},
      {"PATCH", "/api/v1/nodes/peer2", false, 401, "missing admin token"},
      {"DELETE", "/api/v1/nodes/peer2", false, 401, "missing admin token"},
      {"GET", "/api/v1/reachability", false, 401, "missing admin token"},
      {"GET", "/api/v1/topology", false, 401, "missing admin token"},
  };
  const std::string before = StateFile();
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    // Every row sends "{}" as its body, so a 400 here would mean validation ran before these
    // checks.
    auto resp = r.with_token ? Admin(r.method, r.path, "{}") : node->Call(r.method, r.path, "{}");
    EXPECT_EQ(resp.status, r.status);
    EXPECT_EQ(resp.body, r.body);
  }
  // A present but wrong token of 64 'a' characters gets 403, distinct from the 401 for a missing
  // one.
  auto wrong = node->Call("GET", "/api/v1/nodes", "", {{"X-Admin-Token", std::string(64, 'a')}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "invalid admin token");
  // None of these requests may touch the state file.
  EXPECT_EQ(StateFile(), before);
}

TEST_F(NodesTest, ListsEveryNode) {
  auto resp = Admin("GET", "/api/v1/nodes");
  ASSERT_EQ(resp.status, 200) << resp.body;
  // The list body is JSON followed by a newline.
  ASSERT_TRUE(resp.body.ends_with("}\n"));
  auto j = base::ParseJson(resp.body);
  ASSERT_TRUE(j);
  // The local node plus peer2 and peer3.
  ASSERT_EQ((*j)["nodes"].size(), 3u);
  std::set<std::string> ids;
  for (const auto& n : (*j)["nodes"]) ids.insert(n["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{local_id, "peer2", "peer3"}));
}

TEST_F(NodesTest, RefusalsLeaveTheStateFileAsItWas) {
  struct Row {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* want;
  };
  // "nope" with a non-JSON body gets 404, so the node is looked up before the body is parsed.
  // "peer2/extra" is not found rather than matched as peer2. Deleting peer2 is refused because of
  // its two clients.
  const Row rows[] = {
      {"PATCH", "/api/v1/nodes/", "{}", 400, "missing node id"},
      {"DELETE", "/api/v1/nodes/", "", 400, "missing node id"},
      {"PATCH", "/api/v1/nodes/nope", "not json", 404, "node not found"},
      {"DELETE", "/api/v1/nodes/nope", "", 404, "node not found"},
      {"PATCH", "/api/v1/nodes/peer2/extra", "{}", 404, "node not found"},
      {"PATCH", "/api/v1/nodes/peer3", "", 400, "invalid json: EOF"},
      {"PATCH", "/api/v1/nodes/peer3", "{\"relay\":", 400, "invalid json: *"},
      {"PATCH", "/api/v1/nodes/peer3", "[1,2]", 400,
       "invalid json: json: cannot unmarshal array into NodeUpdateRequest of type object"},
      {"PATCH", "/api/v1/nodes/peer3", R"({"relay":"yes"})", 400,
       "invalid json: json: cannot unmarshal string into NodeUpdateRequest.relay of type bool"},
      {"PATCH", "/api/v1/nodes/peer3", R"({"relay":true,"public_endpoint":"203.0.113.7"})", 400,
       "invalid public_endpoint: address 203.0.113.7: missing port in address"},
      {"PATCH", "/api/v1/nodes/peer3", R"({"public_endpoint":"[::1]x:1"})", 400,
       "invalid public_endpoint: address [::1]x:1: missing port in address"},
      {"PATCH", "/api/v1/nodes/peer3", R"({"advertised_subnets":["10.0.0.0/8",""]})", 400,
       "advertised_subnets contains empty value"},
      {"PATCH", "/api/v1/nodes/peer3", R"({"advertised_subnets":["10.0.0.300/8"]})", 400,
       "invalid advertised_subnet \"10.0.0.300/8\": invalid CIDR address: 10.0.0.300/8"},
      {"DELETE", "/api/v1/nodes/peer2", "", 400, "cannot delete node: it has 2 attached clients"},
  };
  const std::string before = StateFile();
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + r.body);
    auto resp = Admin(r.method, r.path, r.body);
    EXPECT_EQ(resp.status, r.status);
    // A want ending in "*" is a prefix (the parser's own wording follows).
    const std::string want = r.want;
    if (want.ends_with("*")) {
      EXPECT_THAT(resp.body, StartsWith(want.substr(0, want.size() - 1)));
    } else {
      EXPECT_EQ(resp.body, want);
    }
  }
  // The local node's own id is refused even though it exists.
  auto self = Admin("DELETE", "/api/v1/nodes/" + local_id);
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, "cannot delete local node");
  // No refusal, including the self-delete, may change the file.
  EXPECT_EQ(StateFile(), before);
}

// Three patches on peer3 show that fields absent from a body keep their stored values.
TEST_F(NodesTest, PatchChangesOnlyTheGivenFieldsAndAppliesTheMesh) {
  // Drops earlier recorded runner calls so the check below sees only this request's commands.
  node->runner.ClearCalls();
  auto resp = Admin("PATCH", "/api/v1/nodes/peer3", R"({"relay":true})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto j = base::ParseJson(resp.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["id"], "peer3");
  EXPECT_EQ((*j)["relay"], true);
  // The subnets SetUp gave are kept because this body does not name them.
  EXPECT_EQ((*j)["advertised_subnets"], base::Json::array({"192.168.50.0/24"}));
  EXPECT_EQ((*j)["public_endpoint"], "");
  // The commit went through the WireGuard apply.
  EXPECT_THAT(node->runner.CallsText(), HasSubstr("wg set"));

  resp = Admin(
      "PATCH", "/api/v1/nodes/peer3",
      R"({"public_endpoint":"  203.0.113.7:51820 ","advertised_subnets":["10.1.0.5/24","10.1.0.0/24"]})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  cluster::State stored = config::LoadStateWithMigrations(node->paths)->value;
  const cluster::Node& n = stored.nodes.at("peer3");
  EXPECT_EQ(n.public_endpoint, "203.0.113.7:51820");
  EXPECT_EQ(n.advertised_subnets, (cluster::StringList{{"10.1.0.0/24"}}));
  // relay is still true from the first patch, which this body did not mention.
  EXPECT_TRUE(n.relay);

  // An empty list clears the subnets (written as null), an empty text the endpoint.
  resp = Admin("PATCH", "/api/v1/nodes/peer3", R"({"advertised_subnets":[],"public_endpoint":""})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  // Checked on raw text: the empty endpoint is written as "" and is directly followed by
  // wg_public_key.
  EXPECT_THAT(resp.body, HasSubstr(R"("public_endpoint":"","wg_public_key")"));
  EXPECT_THAT(resp.body, HasSubstr(R"("advertised_subnets":null)"));
  stored = config::LoadStateWithMigrations(node->paths)->value;
  // Null is stored as an absent list, not an empty one.
  EXPECT_FALSE(stored.nodes.at("peer3").advertised_subnets.has_value());
}

TEST_F(NodesTest, DeleteRemovesTheNodeAndAFailedCommitChangesNothing) {
  const std::string before = StateFile();
  // The runner fails a wg command with "wg exploded", so the delete's commit fails at the apply
  // step.
  node->runner.FailOn({"wg"}, 1, "wg exploded");
  auto failed = Admin("DELETE", "/api/v1/nodes/peer3");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, StartsWith("reconfigure wireguard: "));
  // A failed apply leaves the state file byte-identical.
  EXPECT_EQ(StateFile(), before);

  auto resp = Admin("DELETE", "/api/v1/nodes/peer3");
  EXPECT_EQ(resp.status, 204);
  EXPECT_EQ(resp.body, "");
  cluster::State stored = config::LoadStateWithMigrations(node->paths)->value;
  EXPECT_FALSE(stored.nodes.contains("peer3"));
  // Only the named node goes; peer2 remains.
  EXPECT_TRUE(stored.nodes.contains("peer2"));
  // A second delete of the same id is 404, not a repeated success.
  EXPECT_EQ(Admin("DELETE", "/api/v1/nodes/peer3").status, 404);
}

// Reachability lists the two remote nodes with peer2 first. With no endpoint known, peer2 is
// classed unreachable for endpoint_missing.
TEST_F(NodesTest, ReachabilityReportsPeersAndAnUnreadableStatus) {
  auto resp = Admin("GET", "/api/v1/reachability");
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto j = base::ParseJson(resp.body);
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["peers"].size(), 2u);
  EXPECT_EQ((*j)["peers"][0]["node_id"], "peer2");
  EXPECT_EQ((*j)["peers"][0]["classification"], "unreachable");
  EXPECT_EQ((*j)["peers"][0]["classification_reason"], "endpoint_missing");
  // wg_status_error is left out entirely when the status could be read.
  EXPECT_FALSE(j->contains("wg_status_error"));

  // Makes wg show fail: the endpoint still answers 200 with the peer list and puts the error text
  // in wg_status_error instead of failing.
  node->runner.On({"wg", "show"}).Fail("exec: wg: not found");
  resp = Admin("GET", "/api/v1/reachability");
  ASSERT_EQ(resp.status, 200) << resp.body;
  j = base::ParseJson(resp.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["wg_status_error"], "exec: wg: not found");
  EXPECT_EQ((*j)["peers"].size(), 2u);
}

TEST_F(NodesTest, TopologyShowsEveryNodesPlan) {
  // Giving peer3 relay and an endpoint makes it the only relay candidate and switches the topology
  // to relay mode.
  ASSERT_EQ(
      Admin("PATCH", "/api/v1/nodes/peer3", R"({"relay":true,"public_endpoint":"203.0.113.3:51820"})").status,
      200);
  auto resp = Admin("GET", "/api/v1/topology");
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto j = base::ParseJson(resp.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["mode"], "relay");
  EXPECT_EQ((*j)["primary_relay_id"], "peer3");
  EXPECT_EQ((*j)["relay_candidates"], base::Json::array({"peer3"}));
  // One plan per node (local, peer2, peer3) and one entry per client.
  ASSERT_EQ((*j)["node_peers"].size(), 3u);
  ASSERT_EQ((*j)["clients"].size(), 2u);
  // peer2 has no endpoint: the local node (no endpoint either) is reached
  // through peer3, and its two clients are its own peers.
  for (const auto& np : (*j)["node_peers"]) {
    if (np["node_id"] != "peer2") continue;
    std::vector<std::string> kinds;
    for (const auto& p : np["peers"])
      kinds.push_back(p["kind"].get<std::string>() + ":" + p["id"].get<std::string>());
    // ElementsAre checks order, so clients must come before nodes in each plan.
    EXPECT_THAT(kinds, ::testing::ElementsAre("client:c1", "client:c2", "node:peer3"));
  }
}

// Secure mode enabled between the handler's early check and its write lock:
// the change is still refused, with the same answer.
TEST(NodesSecureMode, ChangesAreRefusedUnderTheWriteLock) {
  // The server is opened and certified through a direct transaction, and the node functions are
  // then called without HTTP.
  auto node = TestNode::InitFirst("127.0.0.62");
  node->Open();
  node->server->Mutate([&](daemon::Server::Txn& txn) {
    // CertifyState turns the cloned state into one the server then reports as secure mode.
    cluster::State s = CertifyState(cluster::CloneState(txn.state()), 1, 1);
    ASSERT_TRUE(txn.Commit(s));
  });
  const std::string before = ReadFile(node->paths.state);
  // Called directly on the server instead of over HTTP.
  auto patch = daemon::UpdateNode(*node->server, node->NodeID(), R"({"relay":true})");
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().kind, daemon::NodeChangeError::Kind::kSecureMode);
  EXPECT_EQ(patch.error().message, "secure mode: node mutations are not implemented yet");
  // The id does not exist, yet the kind is kSecureMode, not not-found, so the mode is checked
  // before the node lookup.
  auto del = daemon::DeleteNode(*node->server, "whatever");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind, daemon::NodeChangeError::Kind::kSecureMode);
  EXPECT_TRUE(node->server->IsSecureModeShared());
  // Neither refusal wrote the state file.
  EXPECT_EQ(ReadFile(node->paths.state), before);
}

// A node deleted while its daemon keeps running: as long as no change is
// made on it, its older document never wins against the delete, and it
// cannot adopt a document without itself.
TEST(NodesDelete, ADeletedNodeThatKeepsRunningStaysDeleted) {
  // Three daemons on loopback with a random test port; node 2 is then deleted through node 0's
  // admin API while it keeps running.
  auto nodes = MakeLoopbackCluster(3, RandomTestPort());
  for (auto& n : nodes) ASSERT_NO_FATAL_FAILURE(n->Start());
  const std::string gone = nodes[2]->NodeID();
  auto resp =
      nodes[0]->Call("DELETE", "/api/v1/nodes/" + gone, "", {{"X-Admin-Token", nodes[0]->AdminToken()}});
  ASSERT_EQ(resp.status, 204) << resp.body;

  for (int round = 0; round < 3; ++round) {
    // Each node runs one gossip exchange per round, three rounds in all; results are discarded
    // because exchanges involving the deleted node may be refused.
    for (auto& n : nodes) (void)n->server->GossipOnce();
  }
  // Both surviving nodes keep the delete even after exchanging with the deleted node.
  EXPECT_FALSE(nodes[0]->server->CloneStateShared().nodes.contains(gone));
  EXPECT_FALSE(nodes[1]->server->CloneStateShared().nodes.contains(gone));
  // The deleted node refuses the document that lacks it and keeps its own.
  EXPECT_TRUE(nodes[2]->server->CloneStateShared().nodes.contains(gone));
}

}  // namespace
}  // namespace meshkeep::testing
