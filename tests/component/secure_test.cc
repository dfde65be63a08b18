// Secure mode across several in-process daemons: enablement, the secure
// join and the quorum-certified operations, driven over real HTTP (TLS with
// a client certificate where the admin identity is needed).

#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "api/access.h"
#include "api/handlers.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "cli/run.h"
#include "cluster/hash.h"
#include "cluster/secure.h"
#include "cluster/secure_qc.h"
#include "component/daemon_fixture.h"
#include "daemon/secure_agreement.h"
#include "daemon/secure_calls.h"
#include "daemon/secure_member.h"
#include "daemon/signing_lease.h"
#include "fakes/cli_capture.h"
#include "fakes/jump_clock.h"
#include "support/files.h"

namespace meshkeep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A self-signed certificate and its key in PEM files, and the hash of its
// public key as the admin identity.
struct TestCert {
  // cert_file and key_file are paths under the directory given to MakeCert. spki is the hex
  // SHA-256 that the admin endpoints compare with the enrolled identities.
  std::string cert_file, key_file, spki;
};

// Generates a P-256 key and a self-signed certificate valid from one minute ago to one hour ahead.
// Writes the certificate and key as PEM files and returns their paths with the key's SPKI hash.
TestCert MakeCert(const std::string& dir, const std::string& name) {
  TestCert out{dir + "/" + name + ".crt", dir + "/" + name + ".key", ""};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // In X.509 the version field counts from zero, so 2 means a v3 certificate.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // The issuer is the subject, and the certificate is signed with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(x, subject);
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(out.cert_file.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(out.key_file.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // The hash is read from the certificate before it and the key are freed.
  out.spki = api::SpkiSHA256Hex(x);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// 32 random bytes in base64, the form the join bodies use for WireGuard and control public keys.
// value() throws if the random source fails.
std::string NewKey() {
  return base::Base64Encode(base::RandomBytes(32).value());
}

// On a parse error it records a non-fatal failure that shows the body, then returns an empty Json
// so later checks fail on their own lines instead of crashing.
base::Json MustParse(const std::string& body) {
  auto j = base::ParseJson(body);
  EXPECT_TRUE(j.has_value()) << body;
  return j.value_or(base::Json());
}

// Loads the state from disk with migrations applied. If loading fails it records the failure and
// returns an empty State.
cluster::State Stored(const TestNode& n) {
  auto loaded = config::LoadStateWithMigrations(n.paths);
  EXPECT_TRUE(loaded.has_value());
  return loaded ? loaded->value : cluster::State{};
}

// Five daemons on 127.0.0.1-5, each with a TLS listener that accepts the
// admin's (self-signed) client certificate; the signing lease is short so
// the retry paths are quick to reach.
class SecureCluster : public ::testing::Test {
 protected:
  // 1.5 s. Enable's retry loop and the rival-genesis test wait out this lease.
  static constexpr base::Duration kLease = 1500 * base::kMillisecond;

  void SetUp() override {
    port_ = RandomTestPort();
    nodes_ = MakeLoopbackCluster(5, port_);
    ASSERT_EQ(nodes_.size(), 5u);
    server_cert_ = MakeCert(certs_dir_.path(), "server");
    admin_ = MakeCert(certs_dir_.path(), "admin");
    stranger_ = MakeCert(certs_dir_.path(), "stranger");
    for (size_t i = 0; i < nodes_.size(); ++i) {
      nodes_[i]->EditConfig([&](config::ClusterConfig& c) {
        c.api_tls_listen = "127.0.0." + std::to_string(i + 1) + ":0";
        c.api_tls_cert_file = server_cert_.cert_file;
        c.api_tls_key_file = server_cert_.key_file;
      });
      Start(i);
    }
    token_ = nodes_[0]->AdminToken();
  }

  // All nodes share the fixture's clock_, so a single Jump moves time for the whole cluster at
  // once.
  daemon::ServerOptions Options() {
    auto o = TestNode::TestOptions();
    o.signing_lease = kLease;
    o.clock = &clock_;
    return o;
  }
  void Start(size_t i) { nodes_[i]->Start(Options()); }

  // Linear search by node id. If no node matches, it records a failure and returns node 1, so the
  // caller still has a valid reference.
  TestNode& Node(const std::string& id) {
    for (auto& n : nodes_) {
      if (n->NodeID() == id) return *n;
    }
    ADD_FAILURE() << "no node " << id;
    return *nodes_[0];
  }

  // Goes over the plain listener with the admin token header. The spki is placed into the JSON as
  // given, which lets tests send malformed or padded values unchanged.
  base::HttpResponse Enable(TestNode& n, const std::string& spki, const std::string& token) {
    return n.Call("POST", "/api/v1/admin/secure/enable", R"({"admin_spki_sha256":")" + spki + R"("})",
                  {{"X-Admin-Token", token}, {"Content-Type", "application/json"}});
  }

  // An admin call over the node's TLS listener with a client certificate.
  base::HttpResponse Admin(TestNode& n, const std::string& method, const std::string& path,
                           const std::string& body = "", const TestCert* cert = nullptr) {
    // Uses the enrolled admin certificate unless another is passed. Server verification is skipped
    // because the server certificate is self-signed and not pinned.
    const TestCert& c = cert ? *cert : admin_;
    base::HttpRequest req;
    req.method = method;
    req.url = "https://" + n.host() + ":" + std::to_string(n.api->tls_port()) + path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    req.client_cert_file = c.cert_file;
    req.client_key_file = c.key_file;
    req.insecure_skip_verify = true;
    req.timeout = 10 * base::kSecond;
    auto resp = base::HttpDo(req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    // On a transport failure the failure is recorded and a default-constructed response is
    // returned, so status checks fail rather than throw.
    return resp.value_or(base::HttpResponse{});
  }

  // Enables secure mode on node 1 and spreads the state to every node.
  std::vector<std::string> EnableAndSpread() {
    // The enable answer lists the committee, and four of the five nodes are expected in it.
    auto r = Enable(*nodes_[0], admin_.spki, token_);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> members;
    const base::Json answer = MustParse(r.body);
    for (const auto& m : answer["committee"]["members"]) members.push_back(m["node_id"]);
    EXPECT_EQ(members.size(), 4u);
    GossipAll();
    return members;
  }

  // Two passes over the running nodes; stopped nodes, with no server or api, are skipped. A second
  // pass gives nodes that gossiped early in the first pass another round after later nodes have
  // taken in the change.
  void GossipAll() {
    for (int round = 0; round < 2; ++round) {
      for (auto& n : nodes_) {
        if (n->server && n->api) {
          EXPECT_TRUE(n->server->GossipOnce().has_value());
        }
      }
    }
  }

  // head -> sign on `signers` -> the request for commit.
  cluster::SecureQCRequest Propose(TestNode& at, const cluster::SecureQCOperation& op) {
    // The parent epoch, seq and state hash are read from this node's current head. The request
    // therefore fails as stale if that node lags behind the signers. The signatures start out
    // empty.
    auto head = MustParse(Admin(at, "GET", "/api/v1/admin/secure/head").body);
    cluster::SecureQCRequest r;
    r.parent_epoch = head["epoch"];
    r.parent_seq = head["seq"];
    r.parent_state_hash = head["state_hash"];
    r.op = op;
    return r;
  }
  base::HttpResponse Sign(TestNode& n, const cluster::SecureQCRequest& r) {
    return Admin(n, "POST", "/api/v1/admin/secure/qc/sign", cluster::EncodeSecureQCRequest(r, false));
  }
  base::HttpResponse Commit(TestNode& n, const cluster::SecureQCRequest& r) {
    return Admin(n, "POST", "/api/v1/admin/secure/qc/commit", cluster::EncodeSecureQCRequest(r, true));
  }
  // Collects signatures from the first three members.
  void Gather(cluster::SecureQCRequest& r, const std::vector<std::string>& members, size_t count = 3) {
    // Asks the first count members to sign and stores each signature under the signer's node id.
    // Each signer also reports the next-state hash it computed. The set holding only one hash
    // shows they all derived the same state.
    std::set<std::string> hashes;
    for (size_t i = 0; i < count; ++i) {
      auto s = Sign(Node(members[i]), r);
      ASSERT_EQ(s.status, 200) << s.body;
      auto j = MustParse(s.body);
      EXPECT_EQ(j["node_id"], members[i]);
      r.signatures[members[i]] = j["signature"];
      hashes.insert(j["state_hash"].get<std::string>());
    }
    EXPECT_EQ(hashes.size(), 1u) << "members disagree on the next state";
  }

  // The node outside the committee.
  TestNode& Outsider(const std::vector<std::string>& members) {
    // Returns the first node whose id is not among the members. After enablement that is the
    // single node left out of the four-member committee.
    for (auto& n : nodes_) {
      if (std::find(members.begin(), members.end(), n->NodeID()) == members.end()) return *n;
    }
    ADD_FAILURE() << "every node is a member";
    return *nodes_[0];
  }

  // Renders the head as epoch/seq/state_hash, for example 1/1/<hash> right after enablement.
  // Putting these strings in a set makes a converged cluster show as a single entry.
  static std::string Head(const cluster::State& s) {
    return std::to_string(s.security.epoch) + "/" + std::to_string(s.security.seq) + "/" +
           s.security.state_hash;
  }
  std::set<std::string> Heads() {
    std::set<std::string> heads;
    for (auto& n : nodes_) heads.insert(Head(n->server->CloneStateShared()));
    return heads;
  }

  // Declared before the nodes: their servers read it until they are gone.
  fakes::JumpClock clock_;
  // The server, admin and stranger certificates all live in this directory, which the fixture
  // owns.
  TempDir certs_dir_;
  int port_ = 0;
  std::vector<std::unique_ptr<TestNode>> nodes_;
  TestCert server_cert_, admin_, stranger_;
  std::string token_;
};

TEST_F(SecureCluster, EnableCertifiesOneGenesisThatEveryNodeAdopts) {
  // Snapshot taken before the refusals, so the version check below can show that none of them
  // committed anything.
  const cluster::State before = Stored(*nodes_[0]);
  // Refusals first: nothing may be committed by any of them.
  struct Refused {
    const char* name;
    std::string spki, token;
    int status;
    const char* body;
  };
  // Each row breaks one input, and the expected status and body show which check caught it. A
  // missing token gives 401, a token that does not match gives 403, and a malformed spki gives
  // 400.
  const Refused refusals[] = {
      {"no token", admin_.spki, "", 401, "missing admin token"},
      {"63 digits", std::string(63, 'a'), token_, 400, "admin_spki_sha256 must be 64 hex chars"},
      {"not hex", std::string(64, 'g'), token_, 400, "admin_spki_sha256 must be hex"},
      {"wrong token", admin_.spki, std::string(64, '0'), 403, "invalid admin token"},
  };
  for (const Refused& r : refusals) {
    SCOPED_TRACE(r.name);
    auto resp = Enable(*nodes_[0], r.spki, r.token);
    EXPECT_EQ(resp.status, r.status);
    EXPECT_EQ(resp.body, r.body);
  }
  // An unchanged stored version proves that none of the four refused requests wrote any state.
  EXPECT_EQ(Stored(*nodes_[0]).version, before.version);

  // Upper case with blanks around it is the same identity.
  std::string upper = admin_.spki;
  // Turns the hex spki into upper case. The node is expected to trim the spaces and lower-case it
  // back to admin_.spki.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto resp = Enable(*nodes_[0], "  " + upper + " ", token_);
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto j = MustParse(resp.body);
  EXPECT_EQ(j["admin_spki_sha256"], admin_.spki);
  // The committee has four members and needs three signatures.
  EXPECT_EQ(j["committee"]["threshold"], 3);
  ASSERT_EQ(j["committee"]["members"].size(), 4u);

  const cluster::State s = Stored(*nodes_[0]);
  EXPECT_TRUE(s.IsSecureMode());
  // The genesis is epoch 1, seq 1, has no previous hash and is signed by all four members.
  EXPECT_EQ(s.security.epoch, 1u);
  EXPECT_EQ(s.security.seq, 1u);
  EXPECT_EQ(s.security.prev_state_hash, "");
  EXPECT_EQ(s.security.signatures.size(), 4u);
  EXPECT_EQ(s.security.committee.threshold, 3);
  // Entering secure mode clears the admin token hash, so token-based admin access ends.
  EXPECT_EQ(s.cluster.admin_token_hash, "");
  ASSERT_EQ(s.security.admins.size(), 1u);
  EXPECT_EQ(s.security.admins.begin()->first, admin_.spki);
  EXPECT_TRUE(cluster::VerifyQC(s).has_value());
  // The committee is the four smallest ids; the fifth node is not in it.
  std::vector<std::string> ids;
  // The nodes map is ordered by id, so the ids come out ascending, and the committee must match
  // the first four of them in order.
  for (const auto& [id, n] : s.nodes) ids.push_back(id);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*s.security.committee.members)[i].node_id, ids[i]);

  GossipAll();
  // After gossip every node reports exactly the genesis head.
  EXPECT_EQ(Heads(), std::set<std::string>{Head(s)});

  for (auto& n : nodes_) {
    SCOPED_TRACE(n->host());
    // Once secure, a second enablement is refused before the token is looked at.
    auto again = Enable(*n, admin_.spki, "wrong");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "cluster is already in secure mode");
    // The admin token alone opens nothing any more.
    auto head = n->Call("GET", "/api/v1/admin/secure/head", "", {{"X-Admin-Token", token_}});
    // With the cluster in secure mode, the admin token no longer opens the head endpoint. A client
    // certificate is required, and it must be the enrolled one; the stranger's is refused with
    // 403.
    EXPECT_EQ(head.status, 401);
    EXPECT_EQ(head.body, "mTLS client certificate is required");
    auto stranger = Admin(*n, "GET", "/api/v1/admin/secure/head", "", &stranger_);
    EXPECT_EQ(stranger.status, 403);
    EXPECT_EQ(stranger.body, "admin identity is not enrolled");
    auto ok = Admin(*n, "GET", "/api/v1/admin/secure/head");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(MustParse(ok.body)["mode"], "secure");
  }
}

TEST_F(SecureCluster, EnableRefusedWhileAMemberIsDownOrHasSignedAnotherGenesis) {
  const cluster::State s = nodes_[0]->server->CloneStateShared();
  // The same committee selection the enable call makes, done here so the test knows in advance
  // which node will sign.
  const auto ids = cluster::SelectCommitteeNodeIDs(4, s).value();
  // Picks a member other than node 1, because node 1 coordinates the enable call and must keep
  // running.
  const std::string rival_signer = ids[0] == nodes_[0]->NodeID() ? ids[1] : ids[0];

  TestNode& down = Node(rival_signer);
  down.Stop();
  auto first = Enable(*nodes_[0], admin_.spki, token_);
  EXPECT_EQ(first.status, 500);
  // rfind(..., 0) == 0 is a starts-with check. Only the prefix naming the stopped member is fixed;
  // the rest of the message comes from the failed connection.
  EXPECT_EQ(first.body.rfind("fetch control pubkey from " + rival_signer + ": ", 0), 0u) << first.body;
  EXPECT_FALSE(Stored(*nodes_[0]).IsSecureMode());
  down.Start(Options());

  // Another coordinator's genesis (another admin identity) reaches one
  // member first: inside its lease that member signs no other genesis.
  cluster::Committee committee;
  // Rebuilds the committee by hand from each member's control public key, so a rival genesis can
  // be sent straight to one member.
  committee.threshold = 3;
  committee.members.emplace();
  for (const std::string& id : ids) {
    auto key = daemon::FetchControlPubKey(s.nodes.at(id).wg_address, port_);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    committee.members->push_back({id, *key});
  }
  // A genesis for the stranger's identity signed by rival_signer. This starts that member's
  // signing lease on a different genesis.
  auto rival = down.Call(
      "POST", "/api/v1/_internal/secure/enable/sign",
      cluster::EncodeSecureEnableSignRequest({stranger_.spki, base::SystemClock().Now(), committee}),
      {{"X-Admin-Token", token_}});
  ASSERT_EQ(rival.status, 200) << rival.body;
  auto second = Enable(*nodes_[0], admin_.spki, token_);
  EXPECT_EQ(second.status, 500);
  // Inside the lease, the coordinator's own genesis is refused by that member with 409, and the
  // whole enable fails.
  EXPECT_EQ(second.body, "committee sign request to " + rival_signer + " returned 409 Conflict");
  auto direct =
      down.Call("POST", "/api/v1/_internal/secure/enable/sign",
                cluster::EncodeSecureEnableSignRequest({admin_.spki, base::SystemClock().Now(), committee}),
                {{"X-Admin-Token", token_}});
  // The same refusal when asked directly, carrying the lease message.
  EXPECT_EQ(direct.status, 409);
  EXPECT_EQ(direct.body, cluster::kLeaseRefusedMessage);
  EXPECT_FALSE(Stored(*nodes_[0]).IsSecureMode());

  // After the lease the administrator's retry goes through.
  base::HttpResponse later;
  // Up to 100 tries with 50 ms sleeps, roughly 5 s, which is far longer than the 1.5 s lease.
  for (int i = 0; i < 100; ++i) {
    later = Enable(*nodes_[0], admin_.spki, token_);
    if (later.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_TRUE(Stored(*nodes_[0]).IsSecureMode());
  EXPECT_EQ(Stored(*nodes_[0]).security.admins.begin()->first, admin_.spki);
}

TEST_F(SecureCluster, CertifiedOperationEndpointsOnAnOpenCluster) {
  const std::vector<std::pair<std::string, std::string>> admin = {{"X-Admin-Token", token_}};
  auto head = nodes_[0]->Call("GET", "/api/v1/admin/secure/head", "", admin);
  ASSERT_EQ(head.status, 200) << head.body;
  // On an open cluster the head reports insecure mode with null members and threshold 0. The
  // trailing newline is part of the expected body.
  EXPECT_EQ(head.body, R"({"mode":"insecure","committee":{"members":null,"threshold":0}})"
                       "\n");
  cluster::SecureQCRequest r;
  // The op carries its type and a token_create payload; the other three payload slots are empty.
  r.op = {"token_create", cluster::SecureQCTokenCreateOp{"t", 0, base::SystemClock().Now()}, {}, {}, {}};
  auto sign = nodes_[0]->Call("POST", "/api/v1/admin/secure/qc/sign",
                              cluster::EncodeSecureQCRequest(r, false), admin);
  EXPECT_EQ(sign.status, 409);
  EXPECT_EQ(sign.body, "not in secure mode");
  auto commit = nodes_[0]->Call("POST", "/api/v1/admin/secure/qc/commit",
                                cluster::EncodeSecureQCRequest(r, true), admin);
  EXPECT_EQ(commit.status, 409);
  EXPECT_EQ(commit.body, "not in secure mode");
  auto no_admin = nodes_[0]->Call("GET", "/api/v1/admin/secure/head");
  EXPECT_EQ(no_admin.status, 401);
  // The head endpoint only takes GET and the sign endpoint only takes POST, so the wrong method
  // gets 405.
  EXPECT_EQ(nodes_[0]->Call("POST", "/api/v1/admin/secure/head", "", admin).status, 405);
  EXPECT_EQ(nodes_[0]->Call("GET", "/api/v1/admin/secure/qc/sign", "", admin).status, 405);
  EXPECT_EQ(nodes_[0]->Call("GET", "/api/v1/_internal/secure/join/sign").status, 405);
}

TEST_F(SecureCluster, InternalEndpointsServeOnlyNodes) {
  // Underlay, an overlay address that is no node's, loopback IPv6: refused
  // before anything else is looked at (even the method).
  for (const char* ip : {"192.0.2.9", "127.0.0.99", "::1"}) {
    SCOPED_TRACE(ip);
    for (const char* method : {"POST", "GET"}) {
      // Calls the handlers directly with a chosen remote_ip, so the request can appear to come
      // from any address without needing a socket bound to it.
      api::Request req;
      req.method = method;
      req.headers = {{"X-Admin-Token", token_}};
      req.remote_ip = base::IP::Parse(ip).value();
      req.body = cluster::EncodeSecureEnableSignRequest({admin_.spki, base::SystemClock().Now(), {}});
      api::Response res;
      api::HandleInternalSecureEnableSign(*nodes_[1]->server, req, res);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, api::kInternalEndpointRestricted);
      req.body = cluster::EncodeSecureJoinProposal({});
      // The response is reset before each handler call so that no status or body carries over from
      // the previous one.
      res = {};
      api::HandleInternalSecureJoinSign(*nodes_[1]->server, req, res);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, api::kInternalEndpointRestricted);
      // Each internal handler is given a well-formed body, so a 403 can only come from the address
      // check.
      req.path = "/api/v1/_internal/secure/agreement/prepare";
      req.body = R"({"head":{},"ballot":{"round":1,"node_id":"x"}})";
      res = {};
      api::HandleInternalSecureAgreement(*nodes_[1]->server, req, res);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, api::kInternalEndpointRestricted);
    }
  }
  // From a node: a bare join proposal is no longer signed, agreement
  // messages are bounded and of a known kind.
  {
    api::Request req;
    req.method = "POST";
    // Node 3's overlay address passes the address check, so these requests reach the checks that
    // come after it.
    req.remote_ip = base::IP::Parse(nodes_[2]->host()).value();
    req.body = cluster::EncodeSecureJoinProposal({});
    api::Response res;
    api::HandleInternalSecureJoinSign(*nodes_[1]->server, req, res);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, api::kJoinSignedThroughAgreement);
    // A 300 KiB body is over the agreement handler's size limit (413), and a JSON array is not the
    // object it expects (400).
    const struct {
      const char* path;
      std::string body;
      int status;
    } rows[] = {
        {"/api/v1/_internal/secure/agreement/sign", "{}", 400},
        {"/api/v1/_internal/secure/agreement/prepare", std::string(300 * 1024, ' '), 413},
        {"/api/v1/_internal/secure/agreement/prepare", "[]", 400},
        // Well formed, but the cluster is open: a refusal in the reply's own form.
        {"/api/v1/_internal/secure/agreement/prepare",
         R"({"head":{"epoch":0,"seq":0,"state_hash":""},"ballot":{"round":1,"node_id":"x"}})", 409},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.path);
      req.path = row.path;
      req.body = row.body;
      res = {};
      api::HandleInternalSecureAgreement(*nodes_[1]->server, req, res);
      EXPECT_EQ(res.status, row.status) << res.body;
    }
  }
  // A node's address passes on to the next check.
  api::Request req;
  req.method = "GET";
  req.remote_ip = base::IP::Parse(nodes_[2]->host()).value();
  api::Response res;
  api::HandleInternalSecureJoinSign(*nodes_[1]->server, req, res);
  EXPECT_EQ(res.status, 405);
}

TEST_F(SecureCluster, SecureJoinWithOneMemberDown) {
  const std::string token = nodes_[0]->first_token;
  const std::vector<std::string> members = EnableAndSpread();
  // Taken from node 5 after enablement has spread, so it is the head every node shares before the
  // join.
  const cluster::State before = nodes_[4]->server->CloneStateShared();
  // Join through the node outside the committee, with one member stopped.
  TestNode* outsider = nullptr;
  for (auto& n : nodes_) {
    if (std::find(members.begin(), members.end(), n->NodeID()) == members.end()) outsider = n.get();
  }
  ASSERT_NE(outsider, nullptr);
  // With one of four members down, three signers remain, which exactly meets the threshold.
  Node(members[1]).Stop();

  // Builds the join body field by field. The hostname is only blanks, and the node is expected to
  // replace it with the new node's id.
  auto join = [&](const std::string& tok, const std::string& control_key) {
    base::JsonWriter w;
    w.BeginObject();
    w.Key("token");
    w.String(tok);
    w.Key("hostname");
    w.String("  ");
    w.Key("public_endpoint");
    w.String("");
    w.Key("wg_public_key");
    w.String(NewKey());
    w.Key("advertised_subnets");
    w.Null();
    w.Key("control_public_key");
    w.String(control_key);
    w.EndObject();
    return outsider->Call("POST", "/api/v1/join", w.Take(), {{"Content-Type", "application/json"}});
  };
  auto no_key = join(token, "");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(no_key.body, "control_public_key is required in secure mode");
  // 31 bytes is one short of a 32-byte key, so the key is refused as invalid.
  auto short_key = join(token, base::Base64Encode(std::string(31, 'k')));
  EXPECT_EQ(short_key.status, 400);
  EXPECT_EQ(short_key.body, "invalid control_public_key");
  auto bad_token = join("nope", NewKey());
  EXPECT_EQ(bad_token.status, 400);
  EXPECT_EQ(bad_token.body, "invalid join token");
  // None of the three refused joins moved the outsider's head.
  EXPECT_EQ(Head(outsider->server->CloneStateShared()), Head(before));

  const std::string control = NewKey();
  auto ok = join(token, control);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = MustParse(ok.body);
  // In secure mode the join answer hands out no admin token.
  EXPECT_EQ(j["admin_token"], "");
  const std::string id = j["node_id"];
  EXPECT_EQ(j["state"]["nodes"][id]["hostname"], id);
  EXPECT_EQ(j["state"]["nodes"][id]["control_public_key"], control);

  const cluster::State after = Stored(*outsider);
  // The join is certified as the next step in the chain: seq goes from 1 to 2, and prev_state_hash
  // points at the genesis.
  EXPECT_EQ(after.security.seq, 2u);
  EXPECT_EQ(after.security.prev_state_hash, before.security.state_hash);
  EXPECT_GE(after.security.signatures.size(), 3u);
  EXPECT_TRUE(cluster::VerifyQC(after).has_value());
  // The token's used_at and the node's last_seen carry the same timestamp.
  EXPECT_EQ(after.tokens.at(token).used_at, after.nodes.at(id).last_seen);

  auto reused = join(token, NewKey());
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body, "token already used or revoked");
  GossipAll();
  for (auto& n : nodes_) {
    if (n->api && n->server) {
      EXPECT_EQ(Head(n->server->CloneStateShared()), Head(after)) << n->host();
    }
  }
}

TEST_F(SecureCluster, SecureJoinFailsWithTwoMembersDownAndKeepsTheToken) {
  const std::string token = nodes_[0]->first_token;
  const std::vector<std::string> members = EnableAndSpread();
  // Two of four members stopped leaves only two possible signatures, one below the threshold of 3.
  Node(members[2]).Stop();
  Node(members[3]).Stop();
  TestNode& coordinator = Node(members[0]);
  const std::string body = R"({"token":")" + token +
                           R"(","hostname":"h","public_endpoint":"","wg_public_key":")" + NewKey() +
                           R"(","advertised_subnets":null,"control_public_key":")" + NewKey() + R"("})";
  auto r = coordinator.Call("POST", "/api/v1/join", body, {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "not enough committee signatures");
  // The failed join neither consumes the token nor advances the head past the genesis.
  EXPECT_TRUE(Stored(coordinator).tokens.at(token).used_at.IsZero());
  EXPECT_EQ(Stored(coordinator).security.seq, 1u);
}

TEST_F(SecureCluster, CertifiedOperationsAdvanceTheHeadByOne) {
  const std::vector<std::string> members = EnableAndSpread();
  // Committing through a node outside the committee shows that a committer does not need to sign.
  TestNode& committer = Outsider(members);

  // Token create.
  cluster::SecureQCOperation op{
      "token_create", cluster::SecureQCTokenCreateOp{"tok-qc", 3600, base::SystemClock().Now()}, {}, {}, {}};
  auto r = Propose(committer, op);
  Gather(r, members);
  auto c = Commit(committer, r);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(MustParse(c.body)["result"]["token"]["id"], "tok-qc");
  // A certified token has an empty issued_by_node_id.
  EXPECT_EQ(MustParse(c.body)["result"]["token"]["issued_by_node_id"], "");
  EXPECT_EQ(Stored(committer).security.seq, 2u);

  // Client create on the new head: a member one step behind says stale base.
  cluster::SecureQCOperation client{
      "client_create",
      {},
      {},
      cluster::SecureQCClientCreateOp{"cl-1", "laptop", members[0], NewKey(), base::SystemClock().Now()},
      {}};
  // Proposed on the committer's head at seq 2. members[0] signed the token create but has not
  // received the commit, so its head is still seq 1 and it refuses the request as a stale base.
  r = Propose(committer, client);
  auto behind = Sign(Node(members[0]), r);
  EXPECT_EQ(behind.status, 409);
  EXPECT_EQ(behind.body, "stale base");
  GossipAll();
  Gather(r, members);
  c = Commit(committer, r);
  ASSERT_EQ(c.status, 200) << c.body;
  auto result = MustParse(c.body)["result"]["client"];
  // The client's allowed_ips is its assigned address as a /32.
  EXPECT_EQ(result["allowed_ips"][0], result["assigned_ip"].get<std::string>() + "/32");
  EXPECT_EQ(Stored(committer).security.seq, 3u);

  // Client delete answers {}.
  GossipAll();
  // client_delete goes in the fifth slot of the operation.
  r = Propose(committer, {"client_delete", {}, {}, {}, cluster::SecureQCClientDeleteOp{"cl-1"}});
  Gather(r, members);
  c = Commit(committer, r);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.body, "{}\n");
  GossipAll();
  EXPECT_EQ(Heads().size(), 1u);
  // Node 1 reaching seq 4 after gossip counts three operations on top of the genesis.
  EXPECT_EQ(Stored(*nodes_[0]).security.seq, 4u);
}

TEST_F(SecureCluster, BadCertificatesAndStaleHeadsCommitNothing) {
  const std::vector<std::string> members = EnableAndSpread();
  TestNode& committer = Outsider(members);
  const std::string outsider = committer.NodeID();
  cluster::SecureQCOperation op{
      "token_create", cluster::SecureQCTokenCreateOp{"tok-x", 0, base::SystemClock().Now()}, {}, {}, {}};
  // Signed by three members and used as the base for every row below. Each row edits its own copy,
  // so the rows do not affect one another.
  cluster::SecureQCRequest good = Propose(committer, op);
  Gather(good, members);
  const std::string head_before = Head(committer.server->CloneStateShared());

  // A signature over another message, under a member's name.
  const std::string forged = base::Base64Encode(base::Ed25519Sign(std::string(32, '\x09'), "other").value());
  struct Row {
    const char* name;
    std::function<void(cluster::SecureQCRequest&)> edit;
    int status;
    std::string body;
  };
  // Two signatures fall short of the count. A forged signature, a copy filed under another member,
  // a signature from a non-member, or a changed operation still reach three entries, but fewer
  // than three of them verify. A lowered parent_seq is a stale base (409).
  const Row rows[] = {
      {"two signatures", [&](auto& r) { r.signatures.erase(members[2]); }, 400,
       "invalid QC: not enough QC signatures"},
      {"one forged", [&](auto& r) { r.signatures[members[2]] = forged; }, 400,
       "invalid QC: QC signatures below threshold"},
      {"one duplicated under another member",
       [&](auto& r) { r.signatures[members[2]] = r.signatures[members[0]]; }, 400,
       "invalid QC: QC signatures below threshold"},
      {"one from a non-member",
       [&](auto& r) {
         r.signatures.erase(members[2]);
         r.signatures[outsider] = forged;
       },
       400, "invalid QC: QC signatures below threshold"},
      {"another operation than the one signed", [&](auto& r) { r.op.token_create->token_id = "tok-y"; }, 400,
       "invalid QC: QC signatures below threshold"},
      {"stale head", [&](auto& r) { r.parent_seq = 0; }, 409, "stale base"},
      {"no op", [&](auto& r) { r.op = {}; }, 400, "missing op.type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cluster::SecureQCRequest r = good;
    row.edit(r);
    auto resp = Commit(committer, r);
    EXPECT_EQ(resp.status, row.status);
    EXPECT_EQ(resp.body, row.body);
    // Every refused commit leaves the committer's head where it was.
    EXPECT_EQ(Head(committer.server->CloneStateShared()), head_before);
  }

  cluster::SecureQCRequest shapeless = good;
  // Adds a token_revoke payload next to the existing token_create, so the op carries two payloads.
  shapeless.op.token_revoke = cluster::SecureQCTokenRevokeOp{"t", base::SystemClock().Now()};
  auto two_payloads = Sign(Node(members[0]), shapeless);
  EXPECT_EQ(two_payloads.status, 400);
  EXPECT_EQ(two_payloads.body, "op must contain exactly one payload");

  // A sign request to a node outside the committee.
  auto not_member = Sign(committer, good);
  EXPECT_EQ(not_member.status, 400);
  EXPECT_EQ(not_member.body, "node is not in committee");

  // Another operation on this head: the member's agreement finds the state
  // the committee signed here, completes and commits it, and names it.
  cluster::SecureQCRequest other = good;
  other.signatures.clear();
  other.op.token_create->token_id = "tok-y";
  // Asking members[1] to sign good again returns the hash of the state it signed.
  const std::string good_hash = MustParse(Sign(Node(members[1]), good).body)["state_hash"];
  // members[0] has signed good on this head, so it will not sign a different operation there.
  // Instead it completes and commits good, and its reply names that state.
  auto refused = Sign(Node(members[0]), other);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, daemon::StrandedCompletedMessage(good_hash));
  EXPECT_EQ(Node(members[0]).server->CloneStateShared().security.state_hash, good_hash);
  EXPECT_TRUE(Stored(Node(members[0])).tokens.contains("tok-x"));
  EXPECT_FALSE(Stored(Node(members[0])).tokens.contains("tok-y"));

  // The client's own commit of the same state still answers its result,
  // on the member that completed it as on a node still on the old head.
  auto again = Commit(Node(members[0]), good);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(MustParse(again.body)["result"]["token"]["id"], "tok-x");
  ASSERT_EQ(Commit(committer, good).status, 200);
  // The same certificate a second time: the node stands on that state
  // already; it answers the result again and changes nothing.
  const std::string after_commit = Head(committer.server->CloneStateShared());
  // A replay of a certificate for the state the node already holds returns 200 and leaves the head
  // unchanged.
  auto replay = Commit(committer, good);
  EXPECT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(Head(committer.server->CloneStateShared()), after_commit);
  // A token that exists already (used or not) cannot be created again.
  GossipAll();
  // After gossip, a proposal to create tok-x again is refused at signing.
  auto dup = Sign(Node(members[0]), Propose(committer, op));
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, "token already exists");
}

TEST_F(SecureCluster, ASecondOperationOnAHeadIsNeverCertified) {
  const std::vector<std::string> members = EnableAndSpread();
  auto op = [](const std::string& id) {
    return cluster::SecureQCOperation{
        "token_create", cluster::SecureQCTokenCreateOp{id, 0, base::SystemClock().Now()}, {}, {}, {}};
  };
  cluster::SecureQCRequest a = Propose(*nodes_[0], op("first"));
  Gather(a, members);
  // Long after (no lease runs out any more), another operation on the same
  // head: every member answers the state it signed, none signs the second.
  clock_.Jump(20 * base::kSecond);
  cluster::SecureQCRequest b = Propose(*nodes_[0], op("second"));
  const std::string a_hash = MustParse(Sign(Node(members[2]), a).body)["state_hash"];
  // A restart keeps the member's record: it still knows what it signed.
  Node(members[0]).Stop();
  Node(members[0]).Start(Options());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(Node(members[0]).paths.base_dir) /
                                      daemon::kAgreementRecordFileName));
  for (size_t i = 0; i < 2; ++i) {
    auto r = Sign(Node(members[i]), b);
    EXPECT_EQ(r.status, 409) << members[i];
    EXPECT_EQ(r.body, daemon::StrandedCompletedMessage(a_hash)) << members[i];
  }
  GossipAll();
  // Node 5 commits the original certificate, and after gossip every node is on a single head
  // holding first and not second.
  EXPECT_EQ(Commit(*nodes_[4], a).status, 200);
  GossipAll();
  ASSERT_EQ(Heads().size(), 1u);
  const cluster::State s = nodes_[4]->server->CloneStateShared();
  EXPECT_TRUE(s.tokens.contains("first"));
  EXPECT_FALSE(s.tokens.contains("second"));
}

TEST_F(SecureCluster, CertificatesMadeWithStolenKeysConvergeOnTheLowerHash) {
  const std::vector<std::string> members = EnableAndSpread();
  auto op = [](const std::string& id) {
    return cluster::SecureQCOperation{
        "token_create", cluster::SecureQCTokenCreateOp{id, 0, base::SystemClock().Now()}, {}, {}, {}};
  };
  cluster::SecureQCRequest a = Propose(*nodes_[0], op("fork-a"));
  Gather(a, members);
  // The second certificate is signed with the members' control keys taken
  // from their node.json: nothing a member does stops that; gossip then
  // brings every node to one of the two.
  cluster::SecureQCRequest b = Propose(*nodes_[0], op("fork-b"));
  const cluster::State base = nodes_[0]->server->CloneStateShared();
  daemon::Proposal pb;
  pb.op = b;
  // Computes the state that operation b would produce on the current head, so a commit digest can
  // be built for it.
  auto next = daemon::NextStateOf(pb, base);
  ASSERT_TRUE(next.has_value());
  for (size_t i = 0; i < 3; ++i) {
    // Signs the same commit digest a member would sign (epoch, seq + 1, parent hash, next hash),
    // using each member's control key seed taken from its node config. No member takes part in
    // this.
    auto sig =
        cluster::SignDigest(Node(members[i]).server->node_config().control_key_seed,
                            cluster::CommitDigest(base.security.epoch, base.security.seq + 1,
                                                  base.security.state_hash, next->next.security.state_hash),
                            "bad seed");
    ASSERT_TRUE(sig.has_value());
    b.signatures[members[i]] = *sig;
  }
  // Two valid certificates for the same seq on different nodes, each with a different state hash.
  ASSERT_EQ(Commit(*nodes_[0], a).status, 200);
  ASSERT_EQ(Commit(*nodes_[4], b).status, 200);
  const cluster::State sa = nodes_[0]->server->CloneStateShared();
  const cluster::State sb = nodes_[4]->server->CloneStateShared();
  ASSERT_EQ(sa.security.seq, sb.security.seq);
  ASSERT_NE(sa.security.state_hash, sb.security.state_hash);
  // With epoch and seq equal, comparing the Head strings comes down to comparing the state hashes,
  // and gossip must settle every node on the lower one.
  const std::string lower = std::min(Head(sa), Head(sb));

  GossipAll();
  EXPECT_EQ(Heads(), std::set<std::string>{lower});
}

// ---- the `secure` commands against the five daemons ----

// The command line with "meshkeep" as its program name.
CliOutput RunCli(std::vector<std::string> words) {
  words.insert(words.begin(), "meshkeep");
  return RunCliCaptured(std::move(words));
}

class SecureCli : public SecureCluster {
 protected:
  std::string TLSURL(TestNode& n) { return "https://" + n.host() + ":" + std::to_string(n.api->tls_port()); }

  // The connection flags of an enrolled admin talking to node n, with every
  // member's TLS endpoint given (the test daemons listen on random ports).
  std::vector<std::string> AdminFlags(TestNode& n, bool with_members) {
    std::vector<std::string> f = {"--api-endpoint", TLSURL(n),       "--auth",
                                  "mtls",           "--tls-cert",    admin_.cert_file,
                                  "--tls-key",      admin_.key_file, "--tls-insecure-skip-verify"};
    for (auto& node : nodes_) {
      // A --member flag is added for each running node, because the test daemons listen on random
      // ports that the CLI cannot find out on its own.
      if (node->api && with_members) f.push_back("--member=" + node->NodeID() + "=" + TLSURL(*node));
    }
    return f;
  }

  // Flags come before the id: parsing stops at the first positional word.
  CliOutput Secure(std::vector<std::string> sub, TestNode& at, const std::string& id = "") {
    std::vector<std::string> words = {"secure"};
    words.insert(words.end(), sub.begin(), sub.end());
    // head needs no member endpoints, so its flags leave them out.
    auto flags = AdminFlags(at, sub[0] != "head");
    words.insert(words.end(), flags.begin(), flags.end());
    // The id comes last, after every flag, since parsing stops at the first positional word.
    if (!id.empty()) words.push_back(id);
    return RunCli(words);
  }
};

TEST_F(SecureCli, EnableHeadAndTheFourOperations) {
  auto enabled = RunCli({"secure", "enable", "--api-endpoint", TLSURL(*nodes_[0]), "--admin-token", token_,
                         "--tls-insecure-skip-verify", "--admin-cert", admin_.cert_file});
  ASSERT_EQ(enabled.code, 0) << enabled.err;
  // The first output line is the enrolled spki. Each following line starts with a member id
  // followed by a tab.
  EXPECT_THAT(enabled.out, StartsWith("admin_spki_sha256\t" + admin_.spki + "\n"));
  GossipAll();
  std::vector<std::string> members;
  std::istringstream lines(enabled.out);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) members.push_back(line.substr(0, line.find('\t')));
  ASSERT_EQ(members.size(), 4u) << enabled.out;

  TestNode& at = Outsider(members);
  auto head = Secure({"head"}, at);
  ASSERT_EQ(head.code, 0) << head.err;
  EXPECT_THAT(head.out, StartsWith("mode\tsecure\nepoch\t1\nseq\t1\nstate_hash\t"));
  EXPECT_THAT(head.out, HasSubstr("threshold\t3\nmember\t"));

  auto token = Secure({"token", "create", "--ttl", "3600"}, at);
  ASSERT_EQ(token.code, 0) << token.err;
  ASSERT_THAT(token.out, StartsWith("Token ID: "));
  EXPECT_THAT(token.out, HasSubstr("\nExpires at: "));
  // Skips the 10 characters of "Token ID: " and takes the next 32 as the id.
  const std::string token_id = token.out.substr(10, 32);
  // The signers have the commit already, without a gossip run.
  size_t at_seq_2 = 0;
  // Counts the nodes already at seq 2 without any gossip: at least the committer and the three
  // signers.
  for (auto& n : nodes_) at_seq_2 += n->server->CloneStateShared().security.seq == 2;
  EXPECT_GE(at_seq_2, 4u);  // the committer and three signers

  auto revoke = Secure({"token", "revoke"}, at, token_id);
  ASSERT_EQ(revoke.code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "");
  EXPECT_FALSE(at.server->CloneStateShared().tokens.at(token_id).revoked_at.IsZero());

  auto client = Secure({"client", "create", "--name", "laptop"}, at);
  ASSERT_EQ(client.code, 0) << client.err;
  EXPECT_THAT(client.out, HasSubstr("[Interface]\nPrivateKey = "));
  EXPECT_THAT(client.out, HasSubstr("\nAllowedIPs = 127.0.0.0/24\n"));
  const auto clients = at.server->CloneStateShared().clients;
  ASSERT_EQ(clients.size(), 1u);
  // The client is attached to the node the CLI talked to.
  EXPECT_EQ(clients.begin()->second.attached_node_id, at.NodeID());
  EXPECT_THAT(client.out, HasSubstr(clients.begin()->second.assigned_ip));

  auto del = Secure({"client", "delete"}, at, clients.begin()->first);
  ASSERT_EQ(del.code, 0) << del.err;
  EXPECT_TRUE(at.server->CloneStateShared().clients.empty());
}

TEST_F(SecureCli, OneMemberDownSucceedsTwoDownFails) {
  const std::vector<std::string> members = EnableAndSpread();
  TestNode& at = Outsider(members);
  Node(members[0]).Stop();
  auto one = Secure({"token", "create"}, at);
  ASSERT_EQ(one.code, 0) << one.err;
  // With one member down the CLI skips it with a warning and still gathers three signatures.
  EXPECT_THAT(one.err, HasSubstr("warning: skipping member " + members[0] + ": "));

  Node(members[1]).Stop();
  auto two = Secure({"token", "create"}, at);
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.out, "");
  // With two members down only two signatures are possible. The command exits with 1, prints
  // nothing on stdout and names the skipped member in its error.
  EXPECT_THAT(two.err, HasSubstr("secure token create failed: only 2 of 3 signatures: " + members[0]));
}

}  // namespace
}  // namespace meshkeep::testing
