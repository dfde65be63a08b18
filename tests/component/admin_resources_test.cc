// The admin resources over real HTTP: join tokens and static clients.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <set>
#include <thread>

#include "api/handlers.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "cluster/state.h"
#include "cluster/tokens.h"
#include "component/daemon_fixture.h"
#include "daemon/server.h"
#include "support/files.h"
#include "wg/keys.h"

namespace meshkeep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends the request to the node's plain HTTP listener with the X-Admin-Token header. The token is
// read from config.json on every call through AdminToken(), so the header always carries the token
// the node currently has on disk.
base::HttpResponse Admin(const TestNode& node, const std::string& method, const std::string& path,
                         const std::string& body = "") {
  return node.Call(method, path, body, {{"X-Admin-Token", node.AdminToken()}});
}

// If the body does not parse, this records a non-fatal failure that shows the raw body and returns
// a default Json. The test then goes on and fails at its field checks instead of aborting on an
// empty optional.
base::Json ParseBody(const base::HttpResponse& r) {
  auto j = base::ParseJson(r.body);
  EXPECT_TRUE(j.has_value()) << r.body;
  return j.value_or(base::Json());
}

// Commits a change to the running daemon's state directly, as another node's
// gossip would.
template <typename F>
void EditState(TestNode& node, F edit) {
  // Mutate hands over a transaction. The edit works on a clone of the live state, never on the
  // state itself. Stamping a fresh clock-based version makes the commit newer than what is held.
  // CommitWithWireGuard also applies the result through the fake runner. The ASSERT_TRUE inside
  // the lambda returns only from the lambda, not from the calling test.
  node.server->Mutate([&](daemon::Server::Txn& txn) {
    cluster::State next = cluster::CloneState(txn.state());
    edit(next);
    next.version = cluster::NewVersion(base::SystemClock().Now());
    ASSERT_TRUE(txn.CommitWithWireGuard(next).has_value());
  });
}

// Builds a minimal member and commits it through EditState. insert_or_assign replaces any node
// that already has this id. With with_key false the node has no WireGuard public key, which the
// refusal tests use to get the "no WireGuard public key" answers. An empty endpoint is stored as
// given.
cluster::Node AddNode(TestNode& node, const std::string& id, const std::string& address,
                      const std::string& endpoint, bool with_key = true) {
  cluster::Node n;
  n.id = id;
  n.hostname = id;
  n.wg_address = address;
  n.public_endpoint = endpoint;
  if (with_key) n.wg_public_key = wg::GenerateKeypair().value().public_key;
  n.last_seen = base::SystemClock().Now();
  EditState(node, [&](cluster::State& s) { s.nodes.insert_or_assign(id, n); });
  return n;
}

struct Refusal {
  std::string name;
  std::string method;
  std::string path;
  std::string body;
  int status;
  std::string want;  // exact body, or a prefix when it ends in "..."
  // When false, the request goes out without the admin header, which is how the 401 "missing admin
  // token" answers are reached.
  bool admin = true;
};

// Every refusal answers as listed and leaves state.json byte for byte as it was.
void ExpectRefusals(const TestNode& node, const std::vector<Refusal>& cases) {
  // The whole file is kept as bytes. The non-empty assertion stops the later equality checks from
  // passing just because the file is missing.
  const std::string before = ReadFile(node.paths.state);
  ASSERT_FALSE(before.empty());
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.method + " " + c.path);
    auto r = c.admin ? Admin(node, c.method, c.path, c.body) : node.Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // A want ending in "..." is matched as a prefix. For "invalid json: ..." the prefix is
    // "invalid json: " (three characters cut). The body must also be longer than the prefix, so
    // some detail follows, and must not end in a newline. Error bodies are plain text, unlike JSON
    // bodies, which end in "}\n".
    if (c.want.ends_with("...")) {
      const std::string prefix = c.want.substr(0, c.want.size() - 3);
      EXPECT_THAT(r.body, StartsWith(prefix));
      EXPECT_GT(r.body.size(), prefix.size());
      EXPECT_NE(r.body.back(), '\n');
    } else {
      EXPECT_EQ(r.body, c.want);
    }
    // The file is compared after each case, so SCOPED_TRACE names the exact request that wrote to
    // it.
    EXPECT_EQ(ReadFile(node.paths.state), before);
  }
}

// ---- join tokens ----

TEST(Tokens, CreateListAndRevoke) {
  auto node = TestNode::InitFirst("127.0.0.30");
  node->Start();
  // Drops the runner calls made while the daemon started, so the later empty check covers only the
  // token requests.
  node->runner.ClearCalls();

  auto created = Admin(*node, "POST", "/api/v1/tokens", R"({"ttl_seconds":3600})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Successful JSON answers end in a newline after the closing brace. The error texts checked
  // elsewhere do not.
  ASSERT_TRUE(created.body.ends_with("}\n"));
  const base::Json j = ParseBody(created);
  // The answer is an object with a single key, "token".
  ASSERT_EQ(j.size(), 1u);
  const base::Json& tok = j["token"];
  const std::string id = tok["id"];
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  auto created_at = base::Time::ParseRFC3339(tok["created_at"].get<std::string>()).value();
  auto expires_at = base::Time::ParseRFC3339(tok["expires_at"].get<std::string>()).value();
  // Sub gives nanoseconds: 3600 s × 1,000,000,000 = 3,600,000,000,000 ns between created_at and
  // expires_at.
  EXPECT_EQ(expires_at.Sub(created_at), int64_t{3600} * 1000000000);
  // An unset time is written as the zero time of year 1, not omitted or null.
  EXPECT_EQ(tok["used_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(tok["revoked_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(tok["issued_by_node_id"], node->NodeID());
  // Loads from disk, not from memory, to prove the token was saved. The stored token, encoded
  // again, must equal the token in the answer field for field.
  const cluster::State stored = config::LoadStateWithMigrations(node->paths).value().value;
  ASSERT_TRUE(stored.tokens.contains(id));
  EXPECT_EQ(base::ParseJson(cluster::EncodeJson(stored.tokens.at(id))).value(), tok);
  // The fake runner saw no command at all for a token creation.
  EXPECT_TRUE(node->runner.calls().empty()) << "tokens never touch WireGuard:\n" << node->runner.CallsText();

  // No lifetime, zero or a negative one: never expires.
  for (const std::string body : {"{}", "null", R"({"ttl_seconds":0})", R"({"ttl_seconds":-5,"x":[1]})"}) {
    // Every one of these bodies is accepted: an empty object, JSON null, a zero ttl, and a
    // negative ttl next to an unknown field "x".
    SCOPED_TRACE(body);
    auto r = Admin(*node, "POST", "/api/v1/tokens", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ParseBody(r)["token"]["expires_at"], "0001-01-01T00:00:00Z");
  }

  auto list = Admin(*node, "GET", "/api/v1/tokens");
  ASSERT_EQ(list.status, 200);
  std::set<std::string> listed;
  const base::Json listed_json = ParseBody(list);
  for (const auto& t : listed_json["tokens"]) listed.insert(t["id"].get<std::string>());
  // Six tokens in all: the one from InitFirst, the one made above, and the four from the loop.
  EXPECT_EQ(listed.size(), 6u);
  EXPECT_TRUE(listed.contains(id));
  EXPECT_TRUE(listed.contains(node->first_token));

  auto revoke = Admin(*node, "DELETE", "/api/v1/tokens/" + id);
  // A revocation answers 204 with an empty body. The saved token then has a non-zero revoked_at.
  EXPECT_EQ(revoke.status, 204);
  EXPECT_EQ(revoke.body, "");
  const cluster::State revoked = config::LoadStateWithMigrations(node->paths).value().value;
  EXPECT_FALSE(revoked.tokens.at(id).revoked_at.IsZero());

  // A second revocation is answered the same and changes nothing at all.
  const std::string file = ReadFile(node->paths.state);
  // The second DELETE of the same id also answers 204. The byte-identical file shows that no new
  // state version was written.
  auto again = Admin(*node, "DELETE", "/api/v1/tokens/" + id);
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(ReadFile(node->paths.state), file);

  // A used token can be revoked and then shows both times.
  EditState(*node,
            [&](cluster::State& s) { s.tokens.at(node->first_token).used_at = base::SystemClock().Now(); });
  // The token marked used through EditState can still be revoked.
  EXPECT_EQ(Admin(*node, "DELETE", "/api/v1/tokens/" + node->first_token).status, 204);
  // Reads the daemon's in-memory state rather than the file, to check that both timestamps are
  // kept side by side.
  const cluster::State both = node->server->CloneStateShared();
  EXPECT_FALSE(both.tokens.at(node->first_token).used_at.IsZero());
  EXPECT_FALSE(both.tokens.at(node->first_token).revoked_at.IsZero());
}

TEST(Tokens, EmptyListIsAnEmptyArray) {
  auto node = TestNode::InitFirst("127.0.0.30");
  node->Start();
  // Clearing the map alone is not enough: set_present keeps the tokens field present but empty,
  // and the listing must then still be an empty JSON array, not null.
  EditState(*node, [](cluster::State& s) {
    s.tokens.clear();
    s.tokens.set_present();
  });
  auto r = Admin(*node, "GET", "/api/v1/tokens");
  EXPECT_EQ(r.status, 200);
  // The exact body, including the trailing newline of JSON answers.
  EXPECT_EQ(r.body, "{\"tokens\":[]}\n");
}

TEST(Tokens, RefusalsChangeNothing) {
  auto node = TestNode::InitFirst("127.0.0.31");
  node->Start();
  // Far enough that created_at + ttl passes the last four-digit year.
  const int64_t too_far = cluster::kLatestStorableUnixSeconds - base::SystemClock().Now().Unix() + 10;
  // The same text is expected both for the computed too_far and for the largest int64 below. A ttl
  // that overflows the year limit is rejected by one range check, however large it is.
  const std::string too_far_text = "ttl_seconds too large: the token would expire after 9999-12-31T23:59:59Z";
  // Points to keep in mind in these cases. 9223372036854775808 (2^63) already fails JSON decoding,
  // while 9223372036854775807 decodes and then fails the range check. A fractional ttl is a
  // decoding error. A method that is not allowed on a path gives 405 with an empty body. A bare
  // "/tokens/" gives 400. An id followed by "/x" is looked up whole and gives 404.
  ExpectRefusals(
      *node,
      {
          {"no admin token", "POST", "/api/v1/tokens", "{}", 401, "missing admin token", false},
          {"no admin token, by id", "DELETE", "/api/v1/tokens/" + node->first_token, "", 401,
           "missing admin token", false},
          {"empty body", "POST", "/api/v1/tokens", "", 400, "invalid json: EOF"},
          {"garbage", "POST", "/api/v1/tokens", "ttl=5", 400, "invalid json: ..."},
          {"array", "POST", "/api/v1/tokens", "[]", 400, "invalid json: ..."},
          {"ttl as text", "POST", "/api/v1/tokens", R"({"ttl_seconds":"3600"})", 400,
           "invalid json: json: cannot unmarshal string into TokenCreateRequest.ttl_seconds of type int64"},
          {"ttl fraction", "POST", "/api/v1/tokens", R"({"ttl_seconds":1.5})", 400, "invalid json: ..."},
          {"ttl beyond int64", "POST", "/api/v1/tokens", R"({"ttl_seconds":9223372036854775808})", 400,
           "invalid json: ..."},
          {"ttl past year 9999", "POST", "/api/v1/tokens",
           "{\"ttl_seconds\":" + std::to_string(too_far) + "}", 400, too_far_text},
          {"largest ttl", "POST", "/api/v1/tokens", R"({"ttl_seconds":9223372036854775807})", 400,
           too_far_text},
          {"PUT", "PUT", "/api/v1/tokens", "{}", 405, ""},
          {"DELETE collection", "DELETE", "/api/v1/tokens", "", 405, ""},
          {"GET by id", "GET", "/api/v1/tokens/" + node->first_token, "", 405, ""},
          {"POST by id", "POST", "/api/v1/tokens/" + node->first_token, "{}", 405, ""},
          {"missing id", "DELETE", "/api/v1/tokens/", "", 400, "missing token id"},
          {"unknown id", "DELETE", "/api/v1/tokens/0123456789abcdef0123456789abcdef", "", 404,
           "token not found"},
          {"id with a slash", "DELETE", "/api/v1/tokens/" + node->first_token + "/x", "", 404,
           "token not found"},
      });
  // A lifetime of centuries within the limit is fine, although it does not
  // fit in 64-bit nanoseconds.
  auto r = Admin(*node, "POST", "/api/v1/tokens", R"({"ttl_seconds":15778800000})");
  // 15778800000 s is 500 years of 365.25 days. In nanoseconds that is about 1.58e19, beyond
  // int64's maximum of about 9.22e18, yet the request is accepted.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(ParseBody(r)["token"]["expires_at"].get<std::string>(), StartsWith("2526-"));
}

TEST(Tokens, CommitFailureAnswers500AndKeepsTheState) {
  auto node = TestNode::InitFirst("127.0.0.31");
  node->Start();
  // The in-memory state is kept before the file is blocked, for comparison after the failed
  // commit.
  const cluster::State before = node->server->CloneStateShared();
  // A directory where state.json was: the atomic rename over it fails, for
  // root too.
  std::filesystem::remove(node->paths.state);
  // The directory is given a child entry, so it is not empty.
  std::filesystem::create_directories(node->paths.state + "/blocker");
  auto r = Admin(*node, "POST", "/api/v1/tokens", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("save state: "));
  // After the 500, the in-memory state still encodes exactly as before: the token that failed to
  // save was not kept in memory.
  EXPECT_EQ(cluster::EncodeJson(node->server->CloneStateShared()), cluster::EncodeJson(before));
}

// ---- secure mode (the handlers behind an admin check that passed) ----

api::Response CallHandler(api::Handler h, daemon::Server& srv, const std::string& method,
                          const std::string& path, const std::string& body = "") {
  // Calls a handler directly with no HTTP and no admin check, as if the check had already passed.
  // The response starts default-constructed, and the handler fills it in.
  api::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  api::Response res;
  h(srv, req, res);
  return res;
}

TEST(AdminResources, SecureModeRefusesEveryChangeButListing) {
  auto node = TestNode::InitFirst("127.0.0.32");
  node->Open();
  daemon::Server& srv = *node->server;
  // "other" exists so that the move case below names a real target. Its 409 therefore comes from
  // secure mode and not from a missing node.
  AddNode(*node, "other", "10.99.0.9", "");
  srv.Mutate([&](daemon::Server::Txn& txn) {
    // Certified at epoch 1, seq 1 by the fixture's test committee. Commit is used here, not
    // CommitWithWireGuard.
    ASSERT_TRUE(txn.Commit(CertifyState(cluster::CloneState(txn.state()), 1, 1)).has_value());
  });
  const std::string before = ReadFile(node->paths.state);
  struct Case {
    api::Handler handler;
    std::string method, path, body;
    int status;
  } cases[] = {
      {&api::HandleTokens, "GET", "/api/v1/tokens", "", 200},
      {&api::HandleTokens, "POST", "/api/v1/tokens", "{}", 409},
      {&api::HandleTokens, "PUT", "/api/v1/tokens", "{}", 409},
      {&api::HandleTokenByID, "GET", "/api/v1/tokens/x", "", 409},
      {&api::HandleTokenByID, "DELETE", "/api/v1/tokens/" + node->first_token, "", 409},
      {&api::HandleClients, "GET", "/api/v1/clients", "", 200},
      {&api::HandleClients, "POST", "/api/v1/clients", "{}", 409},
      {&api::HandleClientByID, "DELETE", "/api/v1/clients/x", "", 409},
      {&api::HandleClientByID, "GET", "/api/v1/clients/", "", 409},
      {&api::HandleClientByID, "POST", "/api/v1/clients/x/move", R"({"to_node_id":"other"})", 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    api::Response res = CallHandler(c.handler, srv, c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 409) {
      // Each refusal carries exactly this text, which points to the endpoints left open in secure
      // mode.
      EXPECT_EQ(res.body, "secure mode: use /api/v1/admin/secure/qc/* endpoints");
    }
  }
  EXPECT_EQ(ReadFile(node->paths.state), before);
}

// A change that passed the early secure-mode check while secure mode was
// being enabled must not commit over the certified state.
TEST(AdminResources, ChangesRacingSecureEnablementNeverCommitOverIt) {
  auto node = TestNode::InitFirst("127.0.0.32");
  node->Open();
  daemon::Server& srv = *node->server;
  constexpr int kWorkers = 8;
  constexpr int kCallsEach = 30;
  // The count is one more than the workers, so the main thread also arrives. All workers and the
  // certifying commit are released together, and the race is real.
  std::latch start(kWorkers + 1);
  std::vector<std::thread> workers;
  std::atomic<int> bad_status{0};
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int k = 0; k < kCallsEach; ++k) {
        // Even-numbered workers create tokens and odd-numbered ones create clients: four workers
        // of each kind, 30 calls each.
        api::Response res = i % 2 == 0
                                ? CallHandler(&api::HandleTokens, srv, "POST", "/api/v1/tokens", "{}")
                                : CallHandler(&api::HandleClients, srv, "POST", "/api/v1/clients", "{}");
        // 200 is a change that landed before secure mode, and 409 is one refused after it.
        // Anything else is counted as a failure.
        if (res.status != 200 && res.status != 409) ++bad_status;
      }
    });
  }
  start.arrive_and_wait();
  std::string certified;
  srv.Mutate([&](daemon::Server::Txn& txn) {
    // The certified state is built from txn.state() inside the transaction, so it already includes
    // every change committed before it.
    cluster::State secure = CertifyState(cluster::CloneState(txn.state()), 1, 1);
    ASSERT_TRUE(txn.Commit(secure).has_value());
    certified = cluster::EncodeJson(secure);
  });
  for (auto& t : workers) t.join();
  EXPECT_EQ(bad_status.load(), 0);
  // The final state must encode exactly as the certified one. A later worker commit would have
  // changed it.
  EXPECT_EQ(cluster::EncodeJson(srv.CloneStateShared()), certified);
}

// ---- static clients ----

struct Created {
  // The client as decoded from the answer's "client" field.
  cluster::ClientPeer client;
  // The client's WireGuard configuration text from the answer's "config" field.
  std::string config;
};

Created CreateClient(const TestNode& node, const std::string& body) {
  auto r = Admin(node, "POST", "/api/v1/clients", body);
  EXPECT_EQ(r.status, 200) << r.body;
  Created out;
  const base::Json j = ParseBody(r);
  // If the body is not an object, this returns an empty Created, and the test fails at its own
  // checks. The answer must hold exactly "client" and "config".
  if (!j.is_object()) return out;
  EXPECT_EQ(j.size(), 2u);
  EXPECT_TRUE(cluster::ReadJson(j["client"], out.client).has_value());
  out.config = j["config"];
  return out;
}

// Takes the 44 characters after the marker: the base64 form of a 32-byte key, ceil(32/3) × 4 = 44.
// Returns an empty string when the marker is missing.
std::string ConfigPrivateKey(const std::string& config) {
  const std::string marker = "PrivateKey = ";
  const size_t at = config.find(marker);
  if (at == std::string::npos) return "";
  return config.substr(at + marker.size(), 44);
}

// Derives the public key from a base64 private key. This checks that a config's private key
// matches the key stored for the client. Returns an empty string if decoding or derivation fails.
std::string PublicOf(const std::string& private_b64) {
  auto raw = base::Base64Decode(private_b64);
  if (!raw) return "";
  auto pub = wg::PublicKeyFromPrivate(*raw);
  return pub ? base::Base64Encode(*pub) : "";
}

// The query is appended as written, for example "?attached_node_id=node-two". The result is the
// set of listed client ids.
std::set<std::string> ListedIDs(const TestNode& node, const std::string& query) {
  auto r = Admin(node, "GET", "/api/v1/clients" + query);
  EXPECT_EQ(r.status, 200);
  std::set<std::string> ids;
  const base::Json j = ParseBody(r);
  for (const auto& c : j["clients"]) ids.insert(c["id"].get<std::string>());
  return ids;
}

TEST(Clients, CreateListMoveAndDelete) {
  auto node = TestNode::InitFirst("127.0.0.33");
  node->Start();
  const std::string self = node->NodeID();
  const cluster::Node other = AddNode(*node, "node-two", "10.99.0.9", "203.0.113.7:51820");
  const cluster::State before = node->server->CloneStateShared();
  // Startup calls are dropped, so the peer check below sees only this test's commits.
  node->runner.ClearCalls();

  const int64_t t0 = base::SystemClock().Now().Unix();
  const Created a = CreateClient(*node, "{}");
  const int64_t t1 = base::SystemClock().Now().Unix();
  EXPECT_THAT(a.client.id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(a.client.name, StartsWith("client-"));
  // The default name is "client-" followed by the Unix seconds at creation. substr(7) skips those
  // seven characters, and the number must fall between the two clock readings taken around the
  // request.
  const int64_t named = std::stoll(a.client.name.substr(7));
  EXPECT_TRUE(named >= t0 && named <= t1) << a.client.name;
  EXPECT_EQ(a.client.assigned_ip, "10.99.0.2");
  EXPECT_EQ(a.client.allowed_ips, cluster::StringList({"10.99.0.2/32"}));
  EXPECT_EQ(a.client.attached_node_id, self);
  const std::string priv_a = ConfigPrivateKey(a.config);
  EXPECT_EQ(PublicOf(priv_a), a.client.wg_public_key);
  const cluster::Node& self_node = before.nodes.at(self);
  EXPECT_EQ(a.config, "[Interface]\nPrivateKey = " + priv_a +
                          "\nAddress = 10.99.0.2/32\n\n[Peer]\nPublicKey = " + self_node.wg_public_key +
                          "\nAllowedIPs = 10.99.0.0/24\nEndpoint = " + self_node.public_endpoint +
                          "\nPersistentKeepalive = 25\n");
  // Committed with WireGuard: the client is this node's peer already.
  EXPECT_THAT(node->runner.CallsText(),
              HasSubstr(" peer " + a.client.wg_public_key + " allowed-ips 10.99.0.2/32"));
  cluster::State stored = config::LoadStateWithMigrations(node->paths).value().value;
  ASSERT_TRUE(stored.clients.contains(a.client.id));
  EXPECT_EQ(cluster::EncodeJson(stored.clients.at(a.client.id)), cluster::EncodeJson(a.client));
  // A client creation raises the state version.
  EXPECT_GT(stored.version, before.version);

  // Attached to another node: that node's key and endpoint.
  const Created b = CreateClient(*node, R"({"name":" phone ","attached_node_id":"node-two"})");
  // The name is stored exactly as sent, spaces included.
  EXPECT_EQ(b.client.name, " phone ");
  // The next free address after the first client.
  EXPECT_EQ(b.client.assigned_ip, "10.99.0.3");
  EXPECT_EQ(b.client.attached_node_id, "node-two");
  EXPECT_THAT(b.config, HasSubstr("\nPublicKey = " + other.wg_public_key + "\n"));
  EXPECT_THAT(b.config, HasSubstr("\nEndpoint = 203.0.113.7:51820\n"));

  EXPECT_EQ(ListedIDs(*node, ""), (std::set<std::string>{a.client.id, b.client.id}));
  EXPECT_EQ(ListedIDs(*node, "?attached_node_id=node-two"), std::set<std::string>{b.client.id});
  EXPECT_EQ(ListedIDs(*node, "?attached_node_id=" + self), std::set<std::string>{a.client.id});
  // An unknown node id filters down to an empty array, not an error.
  EXPECT_EQ(Admin(*node, "GET", "/api/v1/clients?attached_node_id=nobody").body, "{\"clients\":[]}\n");

  // Move: new key pair, new node, same address; the old key is no peer here.
  node->runner.On({"wg", "show", "meshkeep0", "dump"})
      .Return("PRIVATE\tPUBLIC\t51820\toff\n" + a.client.wg_public_key +
              "\t(none)\t(none)\t10.99.0.2/32\t0\t0\t0\toff");
  node->runner.ClearCalls();
  auto moved =
      Admin(*node, "POST", "/api/v1/clients/" + a.client.id + "/move", R"({"to_node_id":"node-two"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  cluster::ClientPeer m;
  const base::Json mj = ParseBody(moved);
  ASSERT_TRUE(cluster::ReadJson(mj["client"], m).has_value());
  EXPECT_EQ(m.attached_node_id, "node-two");
  EXPECT_NE(m.wg_public_key, a.client.wg_public_key);
  EXPECT_EQ(m.assigned_ip, a.client.assigned_ip);
  EXPECT_EQ(m.name, a.client.name);
  // A move keeps the address, the name and created_at, and changes only the key pair and the node.
  EXPECT_EQ(m.created_at, a.client.created_at);
  const std::string config_m = mj["config"];
  EXPECT_EQ(PublicOf(ConfigPrivateKey(config_m)), m.wg_public_key);
  EXPECT_THAT(config_m, HasSubstr("\nAddress = 10.99.0.2/32\n"));
  EXPECT_THAT(config_m, HasSubstr("\nEndpoint = 203.0.113.7:51820\n"));
  // The old public key is removed from this node's WireGuard.
  EXPECT_THAT(node->runner.CallsText(), HasSubstr("peer " + a.client.wg_public_key + " remove"));

  // Moving to the node it is on renews the keys only.
  auto same =
      Admin(*node, "POST", "/api/v1/clients/" + b.client.id + "/move", R"({"to_node_id":"node-two"})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_NE(ParseBody(same)["client"]["wg_public_key"], b.client.wg_public_key);
  EXPECT_EQ(ParseBody(same)["client"]["assigned_ip"], "10.99.0.3");

  // Delete both: the map stays an empty object, not null.
  EXPECT_EQ(Admin(*node, "DELETE", "/api/v1/clients/" + a.client.id).status, 204);
  auto last = Admin(*node, "DELETE", "/api/v1/clients/" + b.client.id);
  EXPECT_EQ(last.status, 204);
  EXPECT_EQ(last.body, "");
  // After the last delete the saved file writes clients as an empty object.
  EXPECT_THAT(ReadFile(node->paths.state), HasSubstr("\"clients\": {}"));
  EXPECT_TRUE(config::LoadStateWithMigrations(node->paths).value().value.clients.empty());
  // The freed address is handed out again, lowest first.
  EXPECT_EQ(CreateClient(*node, "{}").client.assigned_ip, "10.99.0.2");
}

TEST(Clients, RefusalsChangeNothing) {
  auto node = TestNode::InitFirst("127.0.0.34");
  node->Start();
  // A node with no WireGuard key and one with a key, so the create and move refusals can each name
  // a node of either kind.
  AddNode(*node, "keyless", "10.99.0.9", "", /*with_key=*/false);
  AddNode(*node, "node-two", "10.99.0.10", "");
  // A real client id for the by-id and move cases.
  const std::string id = CreateClient(*node, "{}").client.id;
  // Note the move paths. An empty id ("//move") or an id holding a slash gives 400 "invalid client
  // id". "/clients/move" is answered like a POST on a client id, with 405. A body without
  // to_node_id gives 400 before the client is even looked up.
  ExpectRefusals(
      *node,
      {
          {"no admin token", "POST", "/api/v1/clients", "{}", 401, "missing admin token", false},
          {"no admin token, list", "GET", "/api/v1/clients", "", 401, "missing admin token", false},
          {"no admin token, delete", "DELETE", "/api/v1/clients/" + id, "", 401, "missing admin token",
           false},
          {"empty body", "POST", "/api/v1/clients", "", 400, "invalid json: EOF"},
          {"garbage", "POST", "/api/v1/clients", "{name}", 400, "invalid json: ..."},
          {"name as number", "POST", "/api/v1/clients", R"({"name":5})", 400,
           "invalid json: json: cannot unmarshal number into ClientCreateRequest.name of type string"},
          {"unknown node", "POST", "/api/v1/clients", R"({"attached_node_id":"nope"})", 400,
           "attached node not found"},
          {"node without key", "POST", "/api/v1/clients", R"({"attached_node_id":"keyless"})", 400,
           "attached node has no WireGuard public key"},
          {"PUT", "PUT", "/api/v1/clients", "{}", 405, ""},
          {"DELETE collection", "DELETE", "/api/v1/clients", "", 405, ""},
          {"missing id", "DELETE", "/api/v1/clients/", "", 400, "missing client id"},
          {"GET by id", "GET", "/api/v1/clients/" + id, "", 405, ""},
          {"POST by id", "POST", "/api/v1/clients/" + id, "{}", 405, ""},
          {"unknown id", "DELETE", "/api/v1/clients/0123456789abcdef0123456789abcdef", "", 404,
           "client not found"},
          {"id with a slash", "DELETE", "/api/v1/clients/" + id + "/x", "", 404, "client not found"},
          {"DELETE move", "DELETE", "/api/v1/clients/" + id + "/move", "", 405, ""},
          {"GET move", "GET", "/api/v1/clients/" + id + "/move", "", 405, ""},
          {"move without id", "POST", "/api/v1/clients//move", R"({"to_node_id":"node-two"})", 400,
           "invalid client id"},
          {"move bare", "POST", "/api/v1/clients/move", R"({"to_node_id":"node-two"})", 405, ""},
          {"move id with slash", "POST", "/api/v1/clients/a/" + id + "/move", R"({"to_node_id":"node-two"})",
           400, "invalid client id"},
          {"move empty body", "POST", "/api/v1/clients/" + id + "/move", "", 400, "invalid json: EOF"},
          {"move body array", "POST", "/api/v1/clients/" + id + "/move", "[1]", 400, "invalid json: ..."},
          {"move without target", "POST", "/api/v1/clients/" + id + "/move", "{}", 400,
           "to_node_id is required"},
          {"move unknown client", "POST", "/api/v1/clients/0123456789abcdef0123456789abcdef/move",
           R"({"to_node_id":"node-two"})", 404, "client not found"},
          {"move to unknown node", "POST", "/api/v1/clients/" + id + "/move", R"({"to_node_id":"nope"})", 400,
           "target node not found"},
          {"move to keyless node", "POST", "/api/v1/clients/" + id + "/move", R"({"to_node_id":"keyless"})",
           400, "target node has no WireGuard public key"},
      });
}

TEST(Clients, FullNetworkAndFailedCommits) {
  auto node = TestNode::InitFirst("127.0.0.35", "10.99.0.0/30");
  node->Start();
  const Created a = CreateClient(*node, "{}");
  EXPECT_EQ(a.client.assigned_ip, "10.99.0.2");
  ExpectRefusals(*node, {
                            {"network full", "POST", "/api/v1/clients", "{}", 500,
                             "allocate ip: no free IPs available in 10.99.0.0/30"},
                        });

  // The host refuses the new peer: nothing is saved, nothing changes.
  const cluster::State before = node->server->CloneStateShared();
  // From here on, every "wg set" command the fake runner receives fails with this message.
  node->runner.FailOn({"wg", "set"}, 1, "wg set: boom");
  ExpectRefusals(*node, {
                            {"wg fails on delete", "DELETE", "/api/v1/clients/" + a.client.id, "", 500,
                             "reconfigure wireguard: ..."},
                        });
  // The refused delete left the in-memory state as it was, and ExpectRefusals already checked the
  // file.
  EXPECT_EQ(cluster::EncodeJson(node->server->CloneStateShared()), cluster::EncodeJson(before));

  // The save fails after the host took the change: the host is rolled back.
  ASSERT_EQ(Admin(*node, "DELETE", "/api/v1/clients/" + a.client.id).status, 204);
  const cluster::State emptied = node->server->CloneStateShared();
  std::filesystem::remove(node->paths.state);
  // Same trick as in the token test: state.json becomes a non-empty directory, so saving fails
  // after WireGuard has been applied.
  std::filesystem::create_directories(node->paths.state + "/blocker");
  node->runner.ClearCalls();
  auto r = Admin(*node, "POST", "/api/v1/clients", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("save state: "));
  // The client that failed to save is not kept in memory.
  EXPECT_EQ(cluster::EncodeJson(node->server->CloneStateShared()), cluster::EncodeJson(emptied));
  // Applied, then the previous state applied again.
  EXPECT_EQ(node->runner.CallsStartingWith({"wg", "set", "meshkeep0", "peer"}).size(), 1u);
  EXPECT_EQ(node->runner.CallsStartingWith({"ip", "link", "show"}).size(), 2u) << node->runner.CallsText();
}

TEST(Clients, AnEndpointWithALineBreakIsNeverWrittenIntoAConfig) {
  auto node = TestNode::InitFirst("127.0.0.35");
  node->Start();
  // The endpoint holds a newline followed by a config directive. Written into a config it would
  // add a line of its own.
  AddNode(*node, "evil", "10.99.0.9", "203.0.113.7:51820\nPostUp = touch /tmp/owned");
  ExpectRefusals(
      *node,
      {
          {"create", "POST", "/api/v1/clients", R"({"attached_node_id":"evil"})", 500,
           "invalid public_endpoint for client config: \"203.0.113.7:51820\\nPostUp = touch /tmp/owned\""},
      });
}

TEST(Clients, FiftyConcurrentCreatesGetDistinctAddresses) {
  auto node = TestNode::InitFirst("127.0.0.36");
  node->Start();
  constexpr int kCreates = 50;
  std::vector<base::HttpResponse> answers(kCreates);
  // All 50 threads wait on the latch so their requests leave together and race for addresses.
  std::latch start(kCreates);
  std::vector<std::thread> threads;
  const std::string token = node->AdminToken();
  for (int i = 0; i < kCreates; ++i) {
    threads.emplace_back([&, i] {
      base::HttpRequest req;
      req.method = "POST";
      req.url = node->BaseURL() + "/api/v1/clients";
      // Each client gets a distinct name "c<i>", so every answer can be matched to its thread.
      req.body = R"({"name":"c)" + std::to_string(i) + "\"}";
      req.headers = {{"X-Admin-Token", token}};
      req.timeout = 60 * base::kSecond;
      start.arrive_and_wait();
      auto r = base::HttpDo(req);
      // On a transport error answers[i] stays default, and the status check below fails for that
      // index.
      if (r) answers[i] = *r;
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> addresses, ids;
  for (int i = 0; i < kCreates; ++i) {
    SCOPED_TRACE("create " + std::to_string(i));
    ASSERT_EQ(answers[i].status, 200) << answers[i].body;
    const base::Json j = ParseBody(answers[i]);
    EXPECT_EQ(j["client"]["name"], "c" + std::to_string(i));
    addresses.insert(j["client"]["assigned_ip"].get<std::string>());
    ids.insert(j["client"]["id"].get<std::string>());
  }
  std::set<std::string> expected;
  for (int i = 2; i < 2 + kCreates; ++i) expected.insert("10.99.0." + std::to_string(i));
  EXPECT_EQ(addresses, expected);
  const cluster::State stored = config::LoadStateWithMigrations(node->paths).value().value;
  ASSERT_EQ(stored.clients.size(), size_t{kCreates});
  std::set<std::string> stored_addresses;
  // The saved ids must be the answered ids, and the saved addresses the answered addresses.
  for (const auto& [id, c] : stored.clients) {
    EXPECT_TRUE(ids.contains(id));
    stored_addresses.insert(c.assigned_ip);
  }
  EXPECT_EQ(stored_addresses, addresses);
}

// A GET sent from a chosen loopback source address; returns the status code.
int GetFrom(const std::string& source, const std::string& host, int port, const std::string& path,
            const std::string& extra_headers = "") {
  // A raw socket is used so the client can bind to a chosen 127.x source address before
  // connecting. The server then sees that address as the peer. Returns -1 if the socket, bind,
  // connect or write fails, or if too little is read.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
  int status = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra_headers + "Connection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      const ssize_t n = ::read(fd, buf, sizeof buf - 1);
      // "HTTP/1.1 200 OK"
      if (n >= 12) status = std::atoi(buf + 9);
    }
  }
  ::close(fd);
  return status;
}

TEST(Clients, StaticClientAddressesDoNotCountAsOverlayForTheState) {
  // The overlay network is loopback here, so client addresses are reachable.
  auto node = TestNode::InitFirst("127.0.0.1", "127.0.0.0/24");
  node->EditConfig([](config::ClusterConfig& c) {
    c.state_access = "overlay";
    c.admin_access = "overlay";
  });
  node->Start();
  const Created c = CreateClient(*node, "{}");
  ASSERT_EQ(c.client.assigned_ip, "127.0.0.2");
  const int port = node->api->plain_port();
  EXPECT_EQ(GetFrom("127.0.0.2", "127.0.0.1", port, "/api/v1/state"), 403) << "a static client";
  EXPECT_EQ(GetFrom("127.0.0.3", "127.0.0.1", port, "/api/v1/state"), 200) << "any other overlay address";
  // Admin access keeps its rule: the client address with the token passes.
  EXPECT_EQ(GetFrom("127.0.0.2", "127.0.0.1", port, "/api/v1/tokens",
                    "X-Admin-Token: " + node->AdminToken() + "\r\n"),
            200);
  // Once deleted, the address is an ordinary overlay address again.
  ASSERT_EQ(Admin(*node, "DELETE", "/api/v1/clients/" + c.client.id).status, 204);
  // The deleted client's address is served the state again.
  EXPECT_EQ(GetFrom("127.0.0.2", "127.0.0.1", port, "/api/v1/state"), 200);

  // With "any", nobody is refused.
  auto open = TestNode::InitFirst("127.0.0.1", "127.0.0.0/24");
  open->EditConfig([](config::ClusterConfig& cfg) { cfg.state_access = "any"; });
  open->Start();
  ASSERT_EQ(CreateClient(*open, "{}").client.assigned_ip, "127.0.0.2");
  // With state_access "any", the client's address is served the state.
  EXPECT_EQ(GetFrom("127.0.0.2", "127.0.0.1", open->api->plain_port(), "/api/v1/state"), 200);
}

}  // namespace
}  // namespace meshkeep::testing
