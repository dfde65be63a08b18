/*
 * Checks the API access rules, mostly as tables of cases each labelled with SCOPED_TRACE: how mode
 * strings are normalised, which peer addresses each mode admits against the overlay network, how
 * remote and listen addresses are parsed, and how a CA file is loaded. RequireAdmin and
 * RequireMetrics are then run against real Server instances with hand-built requests. Access and
 * auth modes come from config at start-up, so RequireAdminTest keeps one server per mode pair.
 * Before each row it rewrites the in-memory state's token hash, security mode and admin list.
 * Every row sets all three, so nothing carries over from the row before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/access.h"
#include "cluster/ids.h"
#include "cluster/validate.h"
#include "component/daemon_fixture.h"
#include "config/store.h"
#include "daemon/server.h"

namespace meshkeep::api {
namespace {

using ::testing::StartsWith;
using testing::TestNode;

// An empty string stands for a request whose peer address is unknown and becomes nullopt. Any
// other text is passed to base::IP::Parse.
std::optional<base::IP> IP(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return base::IP::Parse(text);
}

// Input is trimmed and lowercased, so " LOCAL " becomes "local". Empty or unknown access modes
// become "any", and the hyphenated spelling is not recognised. Unknown auth modes become "token".
TEST(AccessTest, NormalizeModes) {
  const std::vector<std::pair<std::string, std::string>> access = {
      {"any", "any"},
      {"local", "local"},
      {" LOCAL ", "local"},
      {"Overlay", "overlay"},
      {"local_or_overlay", "local_or_overlay"},
      {"", "any"},
      {"lan", "any"},
      {"local-or-overlay", "any"},
  };
  for (const auto& [in, want] : access) {
    SCOPED_TRACE("\"" + in + "\"");
    EXPECT_EQ(NormalizeAccessMode(in), want);
  }
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"token", "token"}, {" MTLS\n", "mtls"}, {"token_or_mtls", "token_or_mtls"},
      {"", "token"},      {"cert", "token"},
  };
  for (const auto& [in, want] : auth) {
    SCOPED_TRACE("\"" + in + "\"");
    EXPECT_EQ(NormalizeAdminAuthMode(in), want);
  }
}

TEST(AccessTest, IsAllowedByMode) {
  struct Case {
    std::string mode, ip, overlay;
    bool want;
  };
  // An empty overlay string is an unparsable network, so "overlay" admits nothing.
  // "local_or_overlay" still admits loopback without one.
  const std::vector<Case> cases = {
      {"any", "", "", true},
      {"any", "192.0.2.1", "", true},
      {"local", "127.0.0.1", "10.99.0.0/24", true},
      {"local", "127.8.9.10", "10.99.0.0/24", true},
      {"local", "::1", "10.99.0.0/24", true},
      {"local", "10.99.0.5", "10.99.0.0/24", false},
      {"local", "", "10.99.0.0/24", false},
      {"overlay", "10.99.0.5", "10.99.0.0/24", true},
      {"overlay", "10.99.1.5", "10.99.0.0/24", false},
      {"overlay", "127.0.0.1", "10.99.0.0/24", false},
      // An unparsable network_cidr means no overlay: loopback is refused too.
      {"overlay", "127.0.0.1", "", false},
      {"overlay", "10.99.0.5", "", false},
      {"local_or_overlay", "127.0.0.1", "10.99.0.0/24", true},
      {"local_or_overlay", "10.99.0.200", "10.99.0.0/24", true},
      {"local_or_overlay", "192.0.2.1", "10.99.0.0/24", false},
      {"local_or_overlay", "127.0.0.1", "", true},
      {"local_or_overlay", "", "10.99.0.0/24", false},
      {"lan", "192.0.2.1", "10.99.0.0/24", true},  // not a canonical mode: admits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.ip + " " + c.overlay);
    EXPECT_EQ(IsAllowedByMode(c.mode, IP(c.ip), OverlayNetwork(c.overlay)), c.want);
  }
}

TEST(AccessTest, OverlayNetworkIgnoresHostBits) {
  auto net = OverlayNetwork("10.99.0.7/24");
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->String(), "10.99.0.0/24");
  EXPECT_FALSE(OverlayNetwork("10.99.0.0").has_value());
  EXPECT_FALSE(OverlayNetwork("").has_value());
}

TEST(AccessTest, RemoteIPFromAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "127.0.0.1"}, {"127.0.0.1:5555", "127.0.0.1"},
      {"[::1]:80", "::1"},        {"::1", "::1"},
      {"not-an-ip", ""},          {"", ""},
  };
  // An address that yields no IP is compared as an empty string, so the "not-an-ip" and "" rows
  // expect "".
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE("\"" + in + "\"");
    auto ip = RemoteIPFromAddress(in);
    EXPECT_EQ(ip ? ip->String() : "", want);
  }
}

TEST(AccessTest, ParseListenPort) {
  struct Case {
    std::string addr;
    int want;
    std::string want_error;
  };
  // Empty or blank input falls back to 51821. Port 0 and ports above 65535 are errors, and a bare
  // number is returned unchecked, even -7.
  const std::vector<Case> cases = {
      {"", 51821, ""},
      {"   ", 51821, ""},
      {":51821", 51821, ""},
      {"0.0.0.0:0", 0, "invalid listen port \"0\""},
      {"8080", 8080, ""},
      {" 8080\n", 8080, ""},
      {"[::1]:443", 443, ""},
      {"127.0.0.1:65535", 65535, ""},
      {"127.0.0.1:65536", 0, "invalid listen port \"65536\""},
      {"host:http", 0, "invalid listen port \"http\""},
      {"host:", 0, "invalid listen port \"\""},
      {"-7", -7, ""},  // a bare number is taken as it is
      {"abc", 0, "invalid listen address \"abc\": address abc: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.addr + "\"");
    auto port = cluster::ParseListenPort(c.addr);
    // An empty want_error marks a row that must parse.
    if (c.want_error.empty()) {
      ASSERT_TRUE(port.has_value()) << port.error().message();
      EXPECT_EQ(*port, c.want);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error().message(), c.want_error);
    }
  }
}

// A readable file with no certificate in it fails with its own message. A missing file fails with
// an "open" error whose tail is the system's message, hence the prefix match.
TEST(AccessTest, LoadCertPoolFromFile) {
  const std::string dir = testing::MakeTempDir();
  const std::string empty = dir + "/empty.pem";
  std::ofstream(empty) << "no certificates here\n";
  auto s = LoadCertPoolFromFile(empty);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "no certificates found in " + empty);

  auto missing = LoadCertPoolFromFile(dir + "/missing.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("open " + dir + "/missing.pem: "));
  std::filesystem::remove_all(dir);
}

// ---- the admin and metrics checks, on a real Server with hand-made requests ----

// Every member has a default so that rows name only what they change.
struct AdminCase {
  std::string name = "";
  // Settings.
  std::string admin_access = "";
  std::string admin_auth = "token";
  bool secure = false;
  // False stores an empty admin_token_hash in the state, so no token can match.
  bool token_configured = true;
  // Each entry becomes an admin identity record keyed by this hash. True marks it revoked.
  std::map<std::string, bool> admins = {};  // SPKI hash -> revoked
  // The request.
  std::string remote = "127.0.0.1";
  bool tls = false;
  bool verified = false;
  std::string spki = "";
  // "good" and "hash" are replaced only when the row runs, because the real token exists only
  // after the daemon is created.
  std::string token = "";  // "good" is replaced by the admin token, "hash" by its hash
  // The answer: status -1 and no body when the request may proceed.
  int want_status = -1;
  std::string want_body = "";
};

class RequireAdminTest : public ::testing::Test {
 protected:
  // One daemon per (access, auth) pair: both are read from config.json at start.
  Server& ServerFor(const std::string& access, const std::string& auth) {
    // operator[] creates the slot on first use, keyed as "access|auth", for example "local|token".
    auto& slot = servers_[access + "|" + auth];
    // Each pair is started once, and later rows with the same pair reuse the running server and
    // its node.
    if (!slot.srv) {
      slot.node = TestNode::InitFirst("127.0.0.1");
      slot.node->EditConfig([&](config::ClusterConfig& c) {
        c.admin_access = access;
        c.admin_auth = auth;
      });
      auto srv = Server::New(slot.node->paths, slot.node->runner, TestNode::TestOptions());
      EXPECT_TRUE(srv.has_value()) << srv.error().message();
      slot.srv = std::move(*srv);
      // The token is captured at creation so later rows on the same server can send or hash it.
      slot.token = slot.node->AdminToken();
    }
    return *slot.srv;
  }
  // This must follow ServerFor for the same pair. Otherwise operator[] makes an empty slot and
  // returns an empty token.
  std::string TokenFor(const std::string& access, const std::string& auth) {
    return servers_[access + "|" + auth].token;
  }

 private:
  struct Slot {
    std::unique_ptr<TestNode> node;
    std::unique_ptr<Server> srv;
    std::string token;
  };
  // The map owns the nodes and servers, keeping them alive for the whole test.
  std::map<std::string, Slot> servers_;
};

TEST_F(RequireAdminTest, EveryBranch) {
  // A 64-character hex value shaped like a SHA-256 SPKI hash. The "not enrolled" row uses a
  // different one of the same shape.
  const std::string kHash = std::string(64, 'a');
  const std::vector<AdminCase> cases = {
      // Address check first, before any credential is looked at.
      {.name = "local from a LAN address",
       .admin_access = "local",
       .remote = "192.168.1.5",
       .token = "good",
       .want_status = 403,
       .want_body = "admin endpoints are restricted"},
      {.name = "local from loopback", .admin_access = "local", .token = "good"},
      {.name = "overlay without a parsable peer address",
       .admin_access = "overlay",
       .remote = "",
       .token = "good",
       .want_status = 403,
       .want_body = "admin endpoints are restricted"},
      {.name = "any admits a LAN address", .admin_access = "any", .remote = "192.168.1.5", .token = "good"},
      {.name = "secure mode is refused by address too",
       .admin_access = "local",
       .secure = true,
       .admins = {{kHash, false}},
       .remote = "192.168.1.5",
       .tls = true,
       .spki = kHash,
       .want_status = 403,
       .want_body = "admin endpoints are restricted"},
      // Open mode, token.
      {.name = "token: none", .want_status = 401, .want_body = "missing admin token"},
      {.name = "token: wrong", .token = "wrong", .want_status = 403, .want_body = "invalid admin token"},
      {.name = "token: right", .token = "good"},
      {.name = "token: hash of the right token is not the token",
       .token = "hash",
       .want_status = 403,
       .want_body = "invalid admin token"},
      {.name = "token: none configured",
       .token_configured = false,
       .token = "good",
       .want_status = 403,
       .want_body = "admin token not configured"},
      {.name = "token: none configured, none sent",
       .token_configured = false,
       .want_status = 401,
       .want_body = "missing admin token"},
      {.name = "token: a verified certificate is not enough",
       .tls = true,
       .verified = true,
       .spki = kHash,
       .want_status = 401,
       .want_body = "missing admin token"},
      {.name = "unknown auth mode means token", .admin_auth = "cert", .token = "good"},
      // Open mode, mTLS.
      {.name = "mtls: plain request",
       .admin_auth = "mtls",
       .token = "good",
       .want_status = 401,
       .want_body = "mTLS client certificate is required"},
      {.name = "mtls: unverified certificate",
       .admin_auth = "mtls",
       .tls = true,
       .spki = kHash,
       .token = "good",
       .want_status = 401,
       .want_body = "mTLS client certificate is required"},
      {.name = "mtls: verified certificate",
       .admin_auth = "mtls",
       .tls = true,
       .verified = true,
       .spki = kHash},
      {.name = "token_or_mtls: verified certificate",
       .admin_auth = "token_or_mtls",
       .tls = true,
       .verified = true,
       .spki = kHash},
      {.name = "token_or_mtls: no certificate, token", .admin_auth = "token_or_mtls", .token = "good"},
      {.name = "token_or_mtls: unverified certificate, no token",
       .admin_auth = "token_or_mtls",
       .tls = true,
       .spki = kHash,
       .want_status = 401,
       .want_body = "missing admin token"},
      {.name = "token_or_mtls: wrong token",
       .admin_auth = "token_or_mtls",
       .token = "wrong",
       .want_status = 403,
       .want_body = "invalid admin token"},
      // Secure mode: only enrolled certificates count.
      {.name = "secure: token without certificate",
       .secure = true,
       .admins = {{kHash, false}},
       .token = "good",
       .want_status = 401,
       .want_body = "mTLS client certificate is required"},
      {.name = "secure: nobody enrolled",
       .secure = true,
       .tls = true,
       .spki = kHash,
       .want_status = 403,
       .want_body = "no admin identities enrolled"},
      {.name = "secure: not enrolled",
       .secure = true,
       .admins = {{std::string(64, 'b'), false}},
       .tls = true,
       .spki = kHash,
       .want_status = 403,
       .want_body = "admin identity is not enrolled"},
      {.name = "secure: revoked",
       .secure = true,
       .admins = {{kHash, true}},
       .tls = true,
       .spki = kHash,
       .want_status = 403,
       .want_body = "admin identity is not enrolled"},
      {.name = "secure: enrolled, verification not needed",
       .secure = true,
       .admins = {{kHash, false}},
       .tls = true,
       .spki = kHash},
      {.name = "secure: the auth mode is not consulted",
       .admin_auth = "mtls",
       .secure = true,
       .admins = {{kHash, false}},
       .tls = true,
       .spki = kHash},
  };
  for (const AdminCase& c : cases) {
    SCOPED_TRACE(c.name);
    Server& srv = ServerFor(c.admin_access, c.admin_auth);
    const std::string admin_token = TokenFor(c.admin_access, c.admin_auth);
    // Every row writes the token hash, the mode and the admins, so a shared server never keeps an
    // earlier row's settings.
    srv.Mutate([&](daemon::Server::Txn& txn) {
      cluster::State st = cluster::CloneState(txn.state());
      st.cluster.admin_token_hash = c.token_configured ? cluster::AdminTokenHash(admin_token) : "";
      st.security.mode = c.secure ? "secure" : "";
      st.security.admins.clear();
      for (const auto& [hash, revoked] : c.admins) {
        cluster::IdentityRecord rec;
        rec.role = "admin";
        // Only whether revoked_at is set is varied here. The fixed time just gives it a value.
        if (revoked) rec.revoked_at = base::Time::FromUnix(1'700'000'000, 0);
        st.security.admins[hash] = rec;
      }
      txn.ReplaceInMemory(std::move(st));
    });
    std::string token = c.token;
    // The "hash" row sends the stored hash in place of the token, to show the hash itself is not
    // accepted as a credential.
    if (token == "good") token = admin_token;
    if (token == "hash") token = cluster::AdminTokenHash(admin_token);
    Request req;
    req.method = "GET";
    req.path = "/api/v1/tokens";
    // Rows with no token send no header at all, which is the "missing admin token" case rather
    // than an empty token.
    if (!token.empty()) req.headers.emplace_back("X-Admin-Token", token);
    req.remote_ip = IP(c.remote);
    // TLS state, verification and the SPKI hash are set directly on the request. No handshake
    // takes place.
    req.tls = c.tls;
    req.client_cert_verified = c.verified;
    req.client_spki_sha256 = c.spki;
    Response res;
    res.status = -1;
    const bool ok = RequireAdmin(srv, req, res);
    // Admission must agree with the row: true exactly when the row expects the request to proceed.
    EXPECT_EQ(ok, c.want_status == -1);
    EXPECT_EQ(res.status, c.want_status);
    EXPECT_EQ(res.body, c.want_body);
    // Only refusals write a body, so only they are checked for a plain-text content type.
    if (c.want_status != -1) {
      EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
    }
  }
}

TEST(RequireMetricsTest, Modes) {
  struct Case {
    std::string metrics_access, network_cidr, remote;
    bool want;
  };
  // An empty metrics_access leaves the start-up default in force, which admits loopback and
  // refuses 192.0.2.1. "lan" is not a known mode and admits any address.
  const std::vector<Case> cases = {
      {"", "10.99.0.0/24", "127.0.0.1", true},  // the start-up default admits loopback
      {"", "10.99.0.0/24", "192.0.2.1", false},       {"any", "10.99.0.0/24", "192.0.2.1", true},
      {"overlay", "10.99.0.0/24", "10.99.0.9", true}, {"overlay", "not a cidr", "127.0.0.1", false},
      {"lan", "10.99.0.0/24", "192.0.2.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metrics_access + " " + c.network_cidr + " " + c.remote);
    // A fresh node and server per row, since metrics_access is set in config before the server
    // starts.
    auto node = TestNode::InitFirst("127.0.0.1");
    node->EditConfig([&](config::ClusterConfig& cfg) { cfg.metrics_access = c.metrics_access; });
    // The overlay network is read from the state at every check.
    auto srv = Server::New(node->paths, node->runner, TestNode::TestOptions());
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    (*srv)->Mutate([&](daemon::Server::Txn& txn) {
      cluster::State st = cluster::CloneState(txn.state());
      // The row's network_cidr is written into state after start. "not a cidr" leaves no overlay,
      // so "overlay" refuses even loopback.
      st.cluster.network_cidr = c.network_cidr;
      txn.ReplaceInMemory(std::move(st));
    });
    Request req;
    req.method = "GET";
    req.path = "/metrics";
    req.remote_ip = IP(c.remote);
    Response res;
    res.status = -1;
    EXPECT_EQ(RequireMetrics(**srv, req, res), c.want);
    // An admitted request leaves both body and status untouched. A refused one gets 403 with the
    // fixed message.
    EXPECT_EQ(res.body, c.want ? "" : "metrics endpoint is restricted");
    EXPECT_EQ(res.status, c.want ? -1 : 403);
  }
}

}  // namespace
}  // namespace meshkeep::api
