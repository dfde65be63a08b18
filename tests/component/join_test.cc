/*
 * Drives the join endpoint of one running test daemon over HTTP and checks address allocation and
 * token spending. Each test creates a first node with TestNode::InitFirst and starts it. It seeds
 * join tokens through AddTokens, which commits a transaction on the live server, and sends
 * JoinBody documents through PostJoin. Results are checked both in the HTTP answers and in the
 * state reloaded from disk by StoredState, so a refusal must leave both untouched and a success
 * must show the same state in both. The concurrency tests release all request threads together
 * through a std::latch so their commits race.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "cluster/state.h"
#include "component/daemon_fixture.h"
#include "daemon/server.h"

namespace meshkeep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string NewWGKey() {
  return base::Base64Encode(base::RandomBytes(32).value());
}

// Fields of a join request. The defaults give a body the handler accepts once token is set:
// hostname "host", no endpoint and no subnets.
struct JoinBody {
  std::string token;
  std::string hostname = "host";
  std::string public_endpoint;
  std::string wg_public_key = NewWGKey();
  // An absent list is written as JSON null, and a present one, even an empty one, as an array, so
  // tests can send either form.
  cluster::StringList advertised_subnets;

  std::string Encode() const {
    base::JsonWriter w;
    w.BeginObject();
    w.Key("token");
    w.String(token);
    w.Key("hostname");
    w.String(hostname);
    w.Key("public_endpoint");
    w.String(public_endpoint);
    w.Key("wg_public_key");
    w.String(wg_public_key);
    w.Key("advertised_subnets");
    if (advertised_subnets) {
      w.BeginArray();
      for (const std::string& s : *advertised_subnets) w.String(s);
      w.EndArray();
    } else {
      w.Null();
    }
    w.EndObject();
    return w.Take();
  }
};

// Every join goes to the same path with a JSON content type. The answer keeps status and raw body
// so tests can compare them exactly.
base::HttpResponse PostJoin(const TestNode& node, const std::string& body) {
  return node.Call("POST", "/api/v1/join", body, {{"Content-Type", "application/json"}});
}

// Adds tokens to the running daemon's state the way an admin endpoint would.
void AddTokens(TestNode& node, const std::vector<cluster::JoinToken>& tokens) {
  // The edit runs as a transaction on the live server, so the tokens are committed and persisted
  // like any other change instead of being written behind the daemon's back.
  node.server->Mutate([&](daemon::Server::Txn& txn) {
    cluster::State next = cluster::CloneState(txn.state());
    // Marks the token map present so it is written out even when the state had none before.
    next.tokens.set_present();
    // insert_or_assign keys by token id, so adding the same id twice keeps the last one.
    for (const cluster::JoinToken& t : tokens) next.tokens.insert_or_assign(t.id, t);
    // Each commit is stamped with a fresh version from the clock.
    next.version = cluster::NewVersion(base::SystemClock().Now());
    // On failure, ASSERT_TRUE inside the lambda only leaves the lambda; the failure is recorded
    // and the test carries on.
    ASSERT_TRUE(txn.Commit(next).has_value());
  });
}

// Only id and created_at are set, so expires_at, revoked_at and used_at stay zero. The joins below
// show the handler treats that as no expiry, not revoked and unused.
cluster::JoinToken Token(const std::string& id) {
  cluster::JoinToken t;
  t.id = id;
  t.created_at = base::SystemClock().Now().UTC();
  return t;
}

// Reads the state file from disk with migrations instead of asking the server, so checks see what
// was persisted. On a load failure it records a non-fatal failure and returns an empty State, so
// the caller's comparisons still run and fail visibly.
cluster::State StoredState(const TestNode& node) {
  auto loaded = config::LoadStateWithMigrations(node.paths);
  EXPECT_TRUE(loaded.has_value());
  return loaded ? loaded->value : cluster::State{};
}

daemon::ServerOptions ManyWorkers() {
  auto o = TestNode::TestOptions();
  return o;
}

TEST(Join, FiftyConcurrentJoinsGetDistinctAddresses) {
  auto node = TestNode::InitFirst("127.0.0.20");
  node->Start(ManyWorkers());
  // Fifty distinct tokens, one per joiner, so every request should succeed and only address
  // allocation and the commits race.
  constexpr int kJoins = 50;
  std::vector<cluster::JoinToken> tokens;
  for (int i = 0; i < kJoins; ++i) tokens.push_back(Token("tok-" + std::to_string(i)));
  AddTokens(*node, tokens);

  // Preallocated, so each thread writes only its own slot and no lock is needed.
  std::vector<base::HttpResponse> answers(kJoins);
  // Each thread encodes its body first and then blocks on the latch until all 50 have arrived, so
  // the POSTs start together rather than one after another.
  std::latch start(kJoins);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJoins; ++i) {
    threads.emplace_back([&, i] {
      JoinBody b;
      b.token = tokens[i].id;
      b.hostname = "joiner-" + std::to_string(i);
      const std::string body = b.Encode();
      start.arrive_and_wait();
      answers[i] = PostJoin(*node, body);
    });
  }
  // Joining every thread before reading the answers makes each thread's write to the vector
  // visible here.
  for (auto& t : threads) t.join();

  // Sets drop duplicates, so their sizes equal kJoins only if no two joins got the same address or
  // node id.
  std::set<std::string> addresses, ids;
  for (int i = 0; i < kJoins; ++i) {
    SCOPED_TRACE("join " + std::to_string(i));
    ASSERT_EQ(answers[i].status, 200) << answers[i].body;
    auto j = base::ParseJson(answers[i].body);
    ASSERT_TRUE(j.has_value());
    addresses.insert((*j)["assigned_wg_ip"].get<std::string>());
    ids.insert((*j)["node_id"].get<std::string>());
    // Each answer carries the state its own commit made, newcomer included.
    EXPECT_TRUE((*j)["state"]["nodes"].contains((*j)["node_id"].get<std::string>()));
  }
  EXPECT_EQ(addresses.size(), size_t{kJoins});
  EXPECT_EQ(ids.size(), size_t{kJoins});
  EXPECT_FALSE(addresses.contains("10.99.0.1")) << "the first node's address";

  const cluster::State stored = StoredState(*node);
  // 50 joiners plus the first node.
  ASSERT_EQ(stored.nodes.size(), size_t{kJoins + 1});
  std::set<std::string> stored_addresses;
  for (const auto& [id, n] : stored.nodes) {
    // Only joiner ids are collected, which leaves out the first node's address.
    if (ids.contains(id)) stored_addresses.insert(n.wg_address);
  }
  EXPECT_EQ(stored_addresses, addresses);
  // The addresses are exactly the next 50 of the network.
  std::set<std::string> expected;
  for (int i = 2; i < 2 + kJoins; ++i) expected.insert("10.99.0." + std::to_string(i));
  EXPECT_EQ(addresses, expected);
  // at() throws if a token vanished from the state, and each token must be marked used.
  for (const auto& t : tokens) EXPECT_FALSE(stored.tokens.at(t.id).used_at.IsZero()) << t.id;
}

// Eight requests race to spend the one token created with the first node.
TEST(Join, OneTokenUsedConcurrentlySucceedsOnce) {
  auto node = TestNode::InitFirst("127.0.0.21");
  node->Start(ManyWorkers());
  constexpr int kTries = 8;
  std::vector<base::HttpResponse> answers(kTries);
  std::latch start(kTries);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTries; ++i) {
    threads.emplace_back([&, i] {
      JoinBody b;
      b.token = node->first_token;
      const std::string body = b.Encode();
      start.arrive_and_wait();
      answers[i] = PostJoin(*node, body);
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, "token already used or revoked");
    }
  }
  // Exactly one commit may spend the token; the other seven must find it used.
  EXPECT_EQ(ok, 1);
  // The first node plus the single successful joiner.
  EXPECT_EQ(StoredState(*node).nodes.size(), 2u);
}

// Every refusal in the table must leave the persisted state unchanged and the first token unspent;
// the successful join at the end proves the token still works.
TEST(Join, RefusalsLeaveTheStateAndTheTokenUntouched) {
  auto node = TestNode::InitFirst("127.0.0.22");
  node->Start();
  cluster::JoinToken expired = Token("expired-token");
  // Expired 60 seconds ago: minus 60 times 10^9 nanoseconds.
  expired.expires_at = base::SystemClock().Now().UTC().AddNanos(-int64_t{60} * 1000000000);
  cluster::JoinToken revoked = Token("revoked-token");
  revoked.revoked_at = base::SystemClock().Now().UTC();
  cluster::JoinToken used = Token("used-token");
  used.used_at = base::SystemClock().Now().UTC();
  AddTokens(*node, {expired, revoked, used});
  const std::string token = node->first_token;
  const std::string key = NewWGKey();
  // Builds a valid body for the first token and a fixed key, then lets edit change one field, so
  // each case differs from a good request in one place.
  auto with = [&](auto edit) {
    JoinBody b;
    b.token = token;
    b.wg_public_key = key;
    edit(b);
    return b.Encode();
  };
  // No-op edit, so with(same) is the unmodified valid body.
  auto same = [](JoinBody&) {};

  // 20 MB of host name, behind a key the handler refuses: it must still be
  // read and answered. (Spelled out: the writer would validate every byte.)
  const std::string huge = "{\"token\":\"" + token + "\",\"hostname\":\"" + std::string(20 << 20, 'h') +
                           "\",\"wg_public_key\":\"short\"}";

  // The huge case carries 20 << 20 = 20,971,520 bytes of host name, twenty times the body limit,
  // so its 413 must come from the size check and not from the key check.
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    int status;
    std::string want;  // exact body, or a prefix when it ends in "..."
  } cases[] = {
      {"GET", "GET", "", 405, ""},
      {"PUT", "PUT", with(same), 405, ""},
      {"empty body", "POST", "", 400, "invalid json: EOF"},
      {"only blanks", "POST", " \n\t", 400, "invalid json: EOF"},
      {"garbage", "POST", "not json", 400, "invalid json: ..."},
      {"truncated object", "POST", "{\"token\":", 400, "invalid json: ..."},
      {"array", "POST", "[]", 400,
       "invalid json: json: cannot unmarshal array into JoinRequest of type object"},
      {"number token", "POST", "{\"token\":5}", 400,
       "invalid json: json: cannot unmarshal number into JoinRequest.token of type string"},
      {"subnets as a text", "POST",
       "{\"token\":\"" + token + "\",\"wg_public_key\":\"" + key +
           "\",\"advertised_subnets\":\"10.0.0.0/8\"}",
       400, "invalid json: json: cannot unmarshal string into JoinRequest.advertised_subnets of type ..."},
      {"null body reads as an empty request", "POST", "null", 400, "invalid join token"},
      {"unknown token", "POST", with([](JoinBody& b) { b.token = "nope"; }), 400, "invalid join token"},
      {"token with blanks around", "POST", with([&](JoinBody& b) { b.token = " " + token + " "; }), 400,
       "invalid join token"},
      {"expired token", "POST", with([](JoinBody& b) { b.token = "expired-token"; }), 400, "token expired"},
      {"revoked token", "POST", with([](JoinBody& b) { b.token = "revoked-token"; }), 400,
       "token already used or revoked"},
      {"used token", "POST", with([](JoinBody& b) { b.token = "used-token"; }), 400,
       "token already used or revoked"},
      {"missing key", "POST", with([](JoinBody& b) { b.wg_public_key = ""; }), 400,
       "wg_public_key is required"},
      {"invalid key", "POST", with([](JoinBody& b) { b.wg_public_key = "AAAA"; }), 400,
       "invalid wg_public_key: ..."},
      {"endpoint without port", "POST", with([](JoinBody& b) { b.public_endpoint = "203.0.113.7"; }), 400,
       "invalid public_endpoint: address 203.0.113.7: missing port in address"},
      {"blank subnet", "POST", with([](JoinBody& b) {
         // One blank entry among valid ones refuses the whole request; since "  " counts as empty,
         // entries are judged after trimming.
         b.advertised_subnets = {{"10.1.0.0/16", "  "}};
       }),
       400, "advertised_subnets contains empty value"},
      {"IPv6 subnet", "POST", with([](JoinBody& b) { b.advertised_subnets = {{"fd00::/64"}}; }), 400,
       "invalid advertised_subnet \"fd00::/64\": only IPv4 is supported"},
      // Bodies are limited to 1 MiB; a join request is a few hundred bytes.
      {"huge body", "POST", huge, 413, "request body too large"},
  };

  // Snapshot from disk before any case, compared at the end through the JSON encoding.
  const cluster::State before = StoredState(*node);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = node->Call(c.method, "/api/v1/join", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status);
    // Besides the prefix, the body must go on with the parser's own detail and carry no trailing
    // newline.
    if (c.want.ends_with("...")) {
      const std::string prefix = c.want.substr(0, c.want.size() - 3);
      EXPECT_THAT(r.body, StartsWith(prefix));
      EXPECT_GT(r.body.size(), prefix.size());
      EXPECT_NE(r.body.back(), '\n');
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  // Compares the encoded JSON, so any change to nodes, tokens or version shows up.
  EXPECT_EQ(cluster::EncodeJson(StoredState(*node)), cluster::EncodeJson(before));

  // The token survived every refusal. Empty host name and endpoint are fine.
  auto ok = PostJoin(*node, with([](JoinBody& b) {
    // An empty hostname is accepted, and the stored node then takes its own id as host name
    // (checked below).
    b.hostname = "";
    b.public_endpoint = "";
    b.advertised_subnets = {{" 10.1.2.3/16", "10.1.0.0/16", "192.168.1.0/24"}};
  }));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = base::ParseJson(ok.body);
  ASSERT_TRUE(j.has_value());
  const std::string id = (*j)["node_id"];
  // The first address after the first node's, since every earlier request was refused.
  EXPECT_EQ((*j)["assigned_wg_ip"], "10.99.0.2");
  EXPECT_EQ((*j)["admin_token"], node->AdminToken());
  EXPECT_EQ((*j)["api_listen"], "127.0.0.22:0");
  EXPECT_EQ((*j)["interface_name"], "meshkeep0");

  const cluster::State after = StoredState(*node);
  EXPECT_EQ((*j)["state"], base::ParseJson(cluster::EncodeJson(after)).value())
      << "the answer holds the committed state";
  const cluster::Node& n = after.nodes.at(id);
  EXPECT_EQ(n.hostname, id);
  EXPECT_EQ(n.public_endpoint, "");
  EXPECT_EQ(n.wg_public_key, key);
  EXPECT_EQ(n.advertised_subnets, cluster::StringList({"10.1.0.0/16", "192.168.1.0/24"}));
  // Fields the request cannot set keep their zero values.
  EXPECT_EQ(n.control_public_key, "");
  EXPECT_FALSE(n.relay);
  // last_seen is stamped when the node joins.
  EXPECT_FALSE(n.last_seen.IsZero());
  EXPECT_FALSE(after.tokens.at(token).used_at.IsZero());
  // The join committed a newer version than the snapshot.
  EXPECT_GT(after.version, before.version);

  // And now it is spent.
  auto again = PostJoin(*node, with(same));
  // The spent token now gets the same message a revoked one gets.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "token already used or revoked");
}

TEST(Join, FullNetworkAndFailedCommitKeepTheTokenUsable) {
  // 10.99.0.0/30 has room for two nodes: the first one and one joiner.
  auto node = TestNode::InitFirst("127.0.0.23", "10.99.0.0/30");
  node->Start();
  AddTokens(*node, {Token("second")});

  JoinBody first;
  first.token = node->first_token;
  auto r1 = PostJoin(*node, first.Encode());
  ASSERT_EQ(r1.status, 200) << r1.body;
  EXPECT_THAT(r1.body, HasSubstr("\"assigned_wg_ip\":\"10.99.0.2\""));

  JoinBody second;
  second.token = "second";
  auto full = PostJoin(*node, second.Encode());
  // A full network answers 500 with the allocator's error text and must not spend the token.
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body, "allocate ip: no free IPs available in 10.99.0.0/30");
  EXPECT_TRUE(StoredState(*node).tokens.at("second").used_at.IsZero());

  // Room again (the joiner's record is dropped), but the host refuses the
  // new peer: the commit fails and the token stays usable.
  node->server->Mutate([&](daemon::Server::Txn& txn) {
    cluster::State next = cluster::CloneState(txn.state());
    for (auto it = next.nodes.begin(); it != next.nodes.end();) {
      // Erase-or-advance loop: erase returns the next iterator, so no iterator is used after its
      // element is removed.
      it = it->second.wg_address == "10.99.0.2" ? next.nodes.erase(it) : std::next(it);
    }
    next.version = cluster::NewVersion(base::SystemClock().Now());
    ASSERT_TRUE(txn.Commit(next).has_value());
  });
  // The fake runner is set to fail the wg command that adds a peer to meshkeep0 with "device
  // busy", so this join fails at the apply step, after allocation.
  node->runner.FailOn({"wg", "set", "meshkeep0", "peer"}, 1, "device busy");
  auto failed = PostJoin(*node, second.Encode());
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, StartsWith("reconfigure wireguard: "));
  EXPECT_THAT(failed.body, HasSubstr("device busy"));
  // The failed apply must not leave the token marked used.
  EXPECT_TRUE(StoredState(*node).tokens.at("second").used_at.IsZero());

  auto retried = PostJoin(*node, second.Encode());
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_THAT(retried.body, HasSubstr("\"assigned_wg_ip\":\"10.99.0.2\""));
}

}  // namespace
}  // namespace meshkeep::testing
