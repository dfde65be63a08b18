/*
 * Unit tests for first-node initialisation, the overlay address it picks and the checks it runs on
 * options before writing. Most tests make a fresh TempDir, derive config::Paths from it, call
 * InitFirstNode, then read back the state, cluster config and node files. They read them either
 * byte for byte against templates filled by Fill, or through the migration-aware loaders. They
 * cover exact file shapes and modes, the authority and node certificate, keeping an operator's TLS
 * settings, how options pass through, how the listen port is chosen, refusing a second init, and
 * failures that must leave nothing behind. FirstHostIP and CheckInitOptions are tested directly
 * from tables of rows.
 */
#include "base/clock.h"
#include "lifecycle/init.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/host.h"
#include "base/json.h"
#include "base/pem.h"
#include "base/time.h"
#include "base/x509.h"
#include "cluster/ids.h"
#include "config/authority.h"
#include "config/store.h"
#include "support/files.h"
#include "wg/keys.h"

namespace meshkeep::lifecycle {
namespace {

using meshkeep::testing::ReadFile;
using meshkeep::testing::TempDir;

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits. A failed stat
// yields 0, so a missing file never matches an expected mode such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

InitOptions ExampleOptions() {
  InitOptions o;
  o.network_name = "n";
  o.network_cidr = "10.99.0.0/24";
  o.public_endpoint = "203.0.113.1:51999";
  o.api_listen = ":51821";
  o.interface_name = "meshkeep0";
  return o;
}

// The template with every placeholder replaced by its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    // The search resumes just past the inserted value, so a value that contains its own key is not
    // replaced again. Keys are applied in list order, and every occurrence is replaced; for
    // example, both "$NODE" spots in the nodes map.
    for (size_t p = 0; (p = text.find(key, p)) != std::string::npos; p += value.size()) {
      text.replace(p, key.size(), value);
    }
  }
  return text;
}

// The only member of a JSON object (the single node or token).
std::pair<std::string, base::Json> OnlyMember(const base::Json& obj) {
  // The size check is non-fatal, so the test goes on, and the first member's key and value are
  // returned for the later assertions.
  EXPECT_EQ(obj.size(), 1u);
  return {obj.begin().key(), obj.begin().value()};
}

TEST(InitFirstNodeTest, WritesTheThreeFilesInTheirExactShape) {
  TempDir tmp;
  const config::Paths paths = config::PathsIn(tmp / "etc/meshkeep");
  // The two clock readings bracket the call, so the generated version and timestamps can be
  // checked to fall inside the window rather than against a fixed value.
  const int64_t before = base::SystemClock().Now().UnixMilli();
  auto token = InitFirstNode(paths, ExampleOptions());
  const int64_t after = base::SystemClock().Now().UnixMilli();
  ASSERT_TRUE(token) << token.error().message();

  const std::string state_text = ReadFile(paths.state);
  auto state = base::ParseJson(state_text);
  ASSERT_TRUE(state);
  // These random or time-dependent values are lifted out of the parsed state so the exact-text
  // comparison below can substitute them.
  const std::string cluster_id = (*state)["cluster"]["id"];
  const std::string hash = (*state)["cluster"]["admin_token_hash"];
  const auto [node_id, node] = OnlyMember((*state)["nodes"]);
  const auto [token_id, tok] = OnlyMember((*state)["tokens"]);
  const int64_t version = (*state)["version"];
  const std::string now = node["last_seen"];
  const std::string pub = node["wg_public_key"];
  const std::string host = node["hostname"];

  EXPECT_EQ(*token, token_id);
  // Cluster, node and token ids are each 32 lowercase hex characters.
  for (const std::string& id : {cluster_id, node_id, token_id}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(cluster_id, node_id);
  EXPECT_NE(node_id, token_id);
  // The state version is the Unix time in milliseconds at which init ran.
  EXPECT_LE(before, version);
  EXPECT_LE(version, after);
  auto last_seen = base::Time::ParseRFC3339(now);
  ASSERT_TRUE(last_seen);
  // A zero offset means last_seen is written in UTC.
  EXPECT_EQ(last_seen->OffsetSeconds(), 0);
  EXPECT_LE(before, last_seen->UnixMilli());
  EXPECT_LE(last_seen->UnixMilli(), after);
  // When the machine reports an empty host name, the node id stands in as the hostname.
  EXPECT_EQ(host, base::HostName().empty() ? node_id : base::HostName());

  // The whole state file is compared exactly: two-space indentation, key order, null for the empty
  // committee and subnet lists, the zero time for unset expiry, use and revoke, and no trailing
  // newline. $HOST carries no quotes in the template because it is replaced by the JSON-encoded
  // hostname, so a name needing escapes still matches.
  EXPECT_EQ(state_text, Fill(R"({
  "schema_version": 1,
  "version": $VERSION,
  "cluster": {
    "id": "$CLUSTER",
    "name": "n",
    "network_cidr": "10.99.0.0/24",
    "admin_token_hash": "$HASH"
  },
  "security": {
    "committee": {
      "members": null,
      "threshold": 0
    }
  },
  "nodes": {
    "$NODE": {
      "id": "$NODE",
      "hostname": $HOST,
      "wg_address": "10.99.0.1",
      "public_endpoint": "203.0.113.1:51999",
      "wg_public_key": "$PUB",
      "advertised_subnets": null,
      "last_seen": "$NOW"
    }
  },
  "tokens": {
    "$TOKEN": {
      "id": "$TOKEN",
      "created_at": "$NOW",
      "expires_at": "0001-01-01T00:00:00Z",
      "used_at": "0001-01-01T00:00:00Z",
      "revoked_at": "0001-01-01T00:00:00Z",
      "issued_by_node_id": "$NODE"
    }
  },
  "clients": {}
})",
                             {{"$VERSION", std::to_string(version)},
                              {"$CLUSTER", cluster_id},
                              {"$HASH", hash},
                              {"$NODE", node_id},
                              {"$HOST", base::Json(host).dump()},
                              {"$PUB", pub},
                              {"$NOW", now},
                              {"$TOKEN", token_id}}));

  // The admin token is 64 hex characters. Only its hash reaches the state, which is checked here
  // by recomputing AdminTokenHash from the config's token.
  auto config = base::ParseJson(ReadFile(paths.config));
  ASSERT_TRUE(config);
  const std::string admin_token = (*config)["admin_token"];
  EXPECT_EQ(admin_token.size(), 64u);
  EXPECT_EQ(admin_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cluster::AdminTokenHash(admin_token), hash);
  // api_tls_listen ":51822" and the three access settings are written even though the options
  // never set them.
  EXPECT_EQ(ReadFile(paths.config), Fill(R"({
  "schema_version": 1,
  "admin_token": "$ADMIN",
  "api_listen": ":51821",
  "interface_name": "meshkeep0",
  "state_access": "local_or_overlay",
  "admin_access": "local_or_overlay",
  "metrics_access": "local_or_overlay",
  "api_tls_listen": ":51822"
})",
                                         {{"$ADMIN", admin_token}}));

  auto node_cfg = base::ParseJson(ReadFile(paths.node));
  ASSERT_TRUE(node_cfg);
  const std::string private_key = (*node_cfg)["wg_private_key"];
  EXPECT_EQ(ReadFile(paths.node), Fill(R"({
  "schema_version": 1,
  "node_id": "$NODE",
  "wg_private_key": "$PRIVATE",
  "wg_address": "10.99.0.1",
  "wg_listen_port": 51999,
  "public_endpoint": "203.0.113.1:51999"
})",
                                       {{"$NODE", node_id}, {"$PRIVATE", private_key}}));
  // The node file's private key is base64. Deriving its public key and re-encoding it must give
  // the state's wg_public_key, which ties the two files to one key pair.
  auto raw = base::Base64Decode(private_key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(base::Base64Encode(*wg::PublicKeyFromPrivate(*raw)), pub);

  // What init wrote loads without any migration.
  auto loaded = config::LoadStateWithMigrations(paths);
  // migrated is false because init writes the current schema directly. Secure mode is off, and the
  // first token has a zero expiry.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->migrated);
  EXPECT_FALSE(loaded->value.IsSecureMode());
  EXPECT_TRUE(loaded->value.tokens.at(token_id).expires_at.IsZero());
}

TEST(InitFirstNodeTest, FilesArePrivateWhateverTheUmask) {
  // Each mask runs in a fresh directory. Under 0000 the process adds no restriction, so the 0700
  // and 0600 modes must come from init itself.
  for (mode_t mask : {mode_t{0000}, mode_t{0077}}) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    const config::Paths paths = config::PathsIn(tmp / "meshkeep");
    // The old umask is restored before the ASSERT, so a failure that returns early cannot leave
    // the changed mask for later tests.
    const mode_t old = ::umask(mask);
    auto token = InitFirstNode(paths, ExampleOptions());
    ::umask(old);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(ModeOf(paths.base_dir), 0700u);
    for (const std::string& f : {paths.state, paths.config, paths.node}) {
      EXPECT_EQ(ModeOf(f), 0600u) << f;
      // Every file ends with the closing brace and no newline.
      EXPECT_NE(ReadFile(f).back(), '\n') << f;
    }
  }
}

TEST(InitFirstNodeTest, CreatesTheClusterAuthorityAndTheNodesCertificate) {
  TempDir tmp;
  const config::Paths paths = config::PathsIn(tmp / "meshkeep");
  ASSERT_TRUE(InitFirstNode(paths, ExampleOptions()));
  const config::AuthorityFiles f = config::AuthorityFilesIn(paths);
  // Private keys are 0600, and certificates are world-readable at 0644.
  EXPECT_EQ(ModeOf(f.ca_key), 0600u);
  EXPECT_EQ(ModeOf(f.ca_cert), 0644u);
  EXPECT_EQ(ModeOf(f.node_key), 0600u);
  EXPECT_EQ(ModeOf(f.node_cert), 0644u);

  auto pin = config::LoadAuthorityPin(paths);
  // The outer check is that loading succeeded; the inner one is that a pin is actually present.
  ASSERT_TRUE(pin && *pin);
  // The node's chain: its certificate for its names, then the authority.
  auto chain = base::ReadPemCertificates(f.node_cert);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  // The file holds the leaf first and the authority second, and the stored pin is the authority's.
  EXPECT_EQ(base::PinOf(chain->at(1).get()), **pin);
  std::string host = base::HostName();
  // The names are, in order, the overlay address, the endpoint's host with its port dropped, the
  // machine's host name and loopback.
  EXPECT_THAT(base::SubjectAltNames(chain->at(0).get()),
              ::testing::ElementsAre("IP:10.99.0.1", "IP:203.0.113.1", "DNS:" + host, "IP:127.0.0.1"));
  // The stack only borrows the certificates owned by chain. sk_X509_free releases the stack alone,
  // leaving the certificates to chain's own cleanup.
  STACK_OF(X509)* stack = sk_X509_new_null();
  for (const auto& c : *chain) sk_X509_push(stack, c.get());
  EXPECT_TRUE(base::VerifyChainPin(stack, **pin, base::SystemClock().Now()));
  sk_X509_free(stack);
  // The node's private key matches its certificate.
  EXPECT_TRUE(base::LoadX509KeyPair(f.node_cert, f.node_key));
}

TEST(InitFirstNodeTest, OperatorsOwnTLSFilesAreKept) {
  TempDir tmp;
  const config::Paths paths = config::PathsIn(tmp / "meshkeep");
  // A cluster config with the operator's own TLS listener, certificate and key exists before init
  // runs.
  ASSERT_TRUE(config::EnsureBaseDir(paths));
  config::ClusterConfig own;
  own.api_tls_listen = ":8443";
  own.api_tls_cert_file = "/srv/tls/server.pem";
  own.api_tls_key_file = "/srv/tls/server.key";
  ASSERT_TRUE(config::SaveClusterConfig(paths, own));
  ASSERT_TRUE(InitFirstNode(paths, ExampleOptions()));
  // Init merges into the existing config, so the three TLS fields survive unchanged.
  auto cfg = config::LoadClusterConfigWithMigrations(paths);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->value.api_tls_listen, ":8443");
  EXPECT_EQ(cfg->value.api_tls_cert_file, "/srv/tls/server.pem");
  EXPECT_EQ(cfg->value.api_tls_key_file, "/srv/tls/server.key");
  // The authority is there all the same, for pinned joins.
  EXPECT_TRUE(fs::exists(config::AuthorityFilesIn(paths).node_cert));
}

TEST(InitFirstNodeTest, OptionsReachTheFilesAsTyped) {
  TempDir tmp;
  const config::Paths paths = config::PathsIn(tmp / "mk");
  InitOptions o;
  o.network_name = " spaced <name> ";
  o.network_cidr = "10.0.5.9/24";
  // The duplicate and "junk" both reach the state, because InitFirstNode itself neither validates
  // nor deduplicates subnets; CheckInitOptions below is where they are normalised.
  o.advertised_subnets = std::vector<std::string>{"10.1.0.5/16", "10.1.0.5/16", "junk"};
  o.gateway_forwarding = true;
  o.gateway_nat = true;
  o.gateway_nat_interface = "eth0";
  // Empty strings fall back to ":51821" and "meshkeep0", matching ExampleOptions.
  o.api_listen = "";  // empty means the defaults
  o.interface_name = "";
  auto token = InitFirstNode(paths, o);
  ASSERT_TRUE(token) << token.error().message();

  auto state = config::LoadStateWithMigrations(paths);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->value.cluster.name, " spaced <name> ");
  EXPECT_EQ(state->value.cluster.network_cidr, "10.0.5.9/24") << "not canonicalised";
  const cluster::Node& node = state->value.nodes.begin()->second;
  EXPECT_EQ(node.wg_address, "10.0.5.1");
  // A default-constructed InitOptions has no endpoint, so the node has none, and its listen port
  // falls back to 51820.
  EXPECT_EQ(node.public_endpoint, "");
  EXPECT_EQ(node.advertised_subnets, o.advertised_subnets) << "neither validated nor deduplicated";
  EXPECT_FALSE(node.relay);
  EXPECT_EQ(node.control_public_key, "");
  EXPECT_THAT(ReadFile(paths.state), ::testing::HasSubstr("\"name\": \" spaced \\u003cname\\u003e \""));

  auto cfg = config::LoadClusterConfigWithMigrations(paths);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->value.api_listen, ":51821");
  EXPECT_EQ(cfg->value.interface_name, "meshkeep0");
  EXPECT_EQ(cfg->value.admin_auth, "");
  EXPECT_EQ(cfg->value.api_tls_listen, ":51822");

  auto nc = config::LoadNodeConfigWithMigrations(paths);
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->value.wg_listen_port, 51820);
  EXPECT_TRUE(nc->value.gateway_forwarding);
  EXPECT_TRUE(nc->value.gateway_nat);
  EXPECT_EQ(nc->value.gateway_nat_interface, "eth0");
  EXPECT_EQ(nc->value.control_key_seed, "");
  EXPECT_EQ(nc->value.wg_address, "10.0.5.1");
  // The gateway fields, absent from the first test's node file, are written after public_endpoint
  // once set.
  EXPECT_THAT(ReadFile(paths.node), ::testing::EndsWith("  \"gateway_forwarding\": true,\n"
                                                        "  \"gateway_nat\": true,\n"
                                                        "  \"gateway_nat_interface\": \"eth0\"\n"
                                                        "}"));
}

TEST(InitFirstNodeTest, EmptySubnetListIsWrittenAsNull) {
  TempDir tmp;
  const config::Paths paths = config::PathsIn(tmp / "mk");
  InitOptions o = ExampleOptions();
  // An explicitly empty list is written as null, exactly like an unset one.
  o.advertised_subnets = std::vector<std::string>{};
  ASSERT_TRUE(InitFirstNode(paths, o));
  EXPECT_THAT(ReadFile(paths.state), ::testing::HasSubstr("\"advertised_subnets\": null,"));
}

TEST(InitFirstNodeTest, ListenPortComesFromFlagThenEndpointThenDefault) {
  struct Row {
    const char* endpoint;
    int flag;
    int64_t want;
  };
  // A nonzero flag wins. Otherwise a trailing port from 1 to 65535 after the host is used, else
  // 51820. For example, ":7000" with no host gives 7000, while the unbracketed "2001:db8::1:4000"
  // yields no port and so 51820. A negative flag is stored unchanged.
  const Row rows[] = {
      {"203.0.113.1:51999", 0, 51999},
      {"", 0, 51820},
      {"203.0.113.1", 0, 51820},
      {"vpn.example.com:4500", 0, 4500},
      {"[2001:db8::1]:4000", 0, 4000},
      {":7000", 0, 7000},
      {"203.0.113.1:0", 0, 51820},
      {"203.0.113.1:-5", 0, 51820},
      {"203.0.113.1:http", 0, 51820},
      {"203.0.113.1:", 0, 51820},
      {"2001:db8::1:4000", 0, 51820},
      {"203.0.113.1:51999", 12345, 12345},
      {"", 12345, 12345},
      {"203.0.113.1:51999", -1, -1},  // a given port is taken as it is
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.endpoint) + " / " + std::to_string(r.flag));
    TempDir tmp;
    const config::Paths paths = config::PathsIn(tmp / "mk");
    InitOptions o = ExampleOptions();
    o.public_endpoint = r.endpoint;
    o.wg_listen_port = r.flag;
    ASSERT_TRUE(InitFirstNode(paths, o));
    auto nc = config::LoadNodeConfigWithMigrations(paths);
    ASSERT_TRUE(nc);
    EXPECT_EQ(nc->value.wg_listen_port, r.want);
    // The endpoint itself is stored exactly as given, whatever port was chosen.
    EXPECT_EQ(nc->value.public_endpoint, r.endpoint);
  }
}

TEST(InitFirstNodeTest, SecondInitIsRefusedAndChangesNothing) {
  TempDir tmp;
  const config::Paths paths = config::PathsIn(tmp / "mk");
  ASSERT_TRUE(InitFirstNode(paths, ExampleOptions()));
  // Snapshots of all three files, compared after the refused call.
  const std::string state = ReadFile(paths.state), cfg = ReadFile(paths.config), node = ReadFile(paths.node);
  auto loaded = config::LoadStateWithMigrations(paths);
  ASSERT_TRUE(loaded);

  InitOptions other = ExampleOptions();
  other.network_name = "other";
  auto again = InitFirstNode(paths, other);
  ASSERT_FALSE(again);
  // The refusal names the existing cluster id, and all three files stay byte-identical.
  EXPECT_EQ(again.error().message(), "cluster already initialized (id=" + loaded->value.cluster.id + ")");
  EXPECT_EQ(ReadFile(paths.state), state);
  EXPECT_EQ(ReadFile(paths.config), cfg);
  EXPECT_EQ(ReadFile(paths.node), node);
}

TEST(InitFirstNodeTest, StateWithoutClusterIdIsOverwritten) {
  TempDir tmp;
  const config::Paths paths = config::PathsIn(tmp / "mk");
  // A state with an empty cluster id counts as uninitialised. Init overwrites it and also replaces
  // the old admin token.
  cluster::State empty;
  empty.version = 5;
  ASSERT_TRUE(config::SaveState(paths, empty));
  config::ClusterConfig old_cfg;
  old_cfg.admin_token = "old";
  ASSERT_TRUE(config::SaveClusterConfig(paths, old_cfg));
  auto token = InitFirstNode(paths, ExampleOptions());
  ASSERT_TRUE(token) << token.error().message();
  auto loaded = config::LoadStateWithMigrations(paths);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->value.cluster.id.empty());
  EXPECT_TRUE(loaded->value.tokens.contains(*token));
  EXPECT_NE(config::LoadClusterConfigWithMigrations(paths)->value.admin_token, "old");
}

TEST(InitFirstNodeTest, UnusableInputWritesNothing) {
  struct Row {
    const char* cidr;
    const char* error;
  };
  // The rows are IPv6 networks, a missing prefix, a prefix above 32, and an empty string. Each
  // error carries the "compute first host ip: " prefix.
  const Row rows[] = {
      {"fd00::/64", "compute first host ip: only IPv4 is supported for now"},
      {"2001:db8::1/128", "compute first host ip: only IPv4 is supported for now"},
      {"10.0.0.0", "compute first host ip: invalid CIDR address: 10.0.0.0"},
      {"10.0.0.0/33", "compute first host ip: invalid CIDR address: 10.0.0.0/33"},
      {"", "compute first host ip: invalid CIDR address: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cidr);
    TempDir tmp;
    const config::Paths paths = config::PathsIn(tmp / "mk");
    InitOptions o = ExampleOptions();
    o.network_cidr = r.cidr;
    auto token = InitFirstNode(paths, o);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), r.error);
    // The CIDR is checked before anything touches the disk, so even the base directory is absent
    // afterwards.
    EXPECT_FALSE(fs::exists(paths.base_dir)) << "not even the directory is created";
  }
}

TEST(InitFirstNodeTest, BrokenStateFileStopsInit) {
  TempDir tmp;
  const config::Paths paths = config::PathsIn(tmp / "mk");
  ASSERT_TRUE(config::EnsureBaseDir(paths));
  // A schema newer than the current 1 is refused. Malformed JSON then fails at unmarshal, and
  // neither case writes the config or node file.
  std::ofstream(paths.state) << R"({"schema_version": 2})";
  auto token = InitFirstNode(paths, ExampleOptions());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "load existing state: unsupported state schema_version 2 (current 1)");
  std::ofstream(paths.state, std::ios::trunc) << "{oops";
  token = InitFirstNode(paths, ExampleOptions());
  ASSERT_FALSE(token);
  EXPECT_THAT(token.error().message(), StartsWith("load existing state: unmarshal state: "));
  EXPECT_FALSE(fs::exists(paths.config));
  EXPECT_FALSE(fs::exists(paths.node));
}

TEST(InitFirstNodeTest, BaseDirPathThatCannotBeADirectory) {
  TempDir tmp;
  // A parent that is a plain file already fails the look for an existing state.
  std::ofstream(tmp / "file") << "x";
  // tmp/file is a regular file, so opening state.json beneath it fails with "not a directory" at
  // the load stage.
  auto under_file = InitFirstNode(config::PathsIn(tmp / "file/mk"), ExampleOptions());
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(),
            "load existing state: read state: open " + (tmp / "file/mk/state.json") + ": not a directory");

  // A dangling link reads as "no state yet", and then the directory cannot be made.
  ASSERT_EQ(::symlink((tmp / "missing").c_str(), (tmp / "link").c_str()), 0);
  auto dangling = InitFirstNode(config::PathsIn(tmp / "link"), ExampleOptions());
  ASSERT_FALSE(dangling);
  EXPECT_THAT(dangling.error().message(),
              StartsWith("save state: create base dir: mkdir " + (tmp / "link") + ": "));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(FirstHostIPTest, AddsOneToTheLastByteOfTheNetwork) {
  struct Row {
    const char* cidr;
    const char* want;
  };
  const Row rows[] = {
      {"10.0.0.0/16", "10.0.0.1"},           {"10.0.5.9/24", "10.0.5.1"}, {"10.99.0.0/24", "10.99.0.1"},
      {"192.168.1.200/25", "192.168.1.129"}, {"10.0.0.7/32", "10.0.0.8"},  // outside its own /32
      {"10.0.0.255/32", "10.0.0.0"},  // the last byte wraps without a carry
      {"10.1.255.255/32", "10.1.255.0"},     {"0.0.0.0/0", "0.0.0.1"},    {"::ffff:10.2.0.0/112", "10.2.0.1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cidr);
    auto ip = FirstHostIP(r.cidr);
    ASSERT_TRUE(ip) << ip.error().message();
    EXPECT_EQ(*ip, r.want);
  }
  // Called directly, FirstHostIP's errors carry no prefix.
  EXPECT_EQ(FirstHostIP("fd00::/8").error().message(), "only IPv4 is supported for now");
  EXPECT_EQ(FirstHostIP("bad").error().message(), "invalid CIDR address: bad");
}

}  // namespace
}  // namespace meshkeep::lifecycle

namespace meshkeep::lifecycle {
namespace {

// What `init` refuses before InitFirstNode writes anything.
TEST(CheckInitOptionsTest, RefusesWhatBreaksRoutingAndNormalisesSubnets) {
  struct Row {
    const char* name;
    // Captureless lambdas convert to this plain function pointer, one edit per row.
    void (*change)(InitOptions&);
    std::string want;
  };
  // Each row breaks one option and expects CheckInitOptions to refuse it with the given message.
  // An overlap with the overlay network is an error, not a warning.
  const Row rows[] = {
      {"endpoint port", [](InitOptions& o) { o.public_endpoint = "192.0.2.4:99999"; },
       "invalid public_endpoint: address \"192.0.2.4:99999\": port must be a number between 1 and 65535"},
      {"listen port", [](InitOptions& o) { o.wg_listen_port = 70000; },
       "invalid wg listen port 70000: must be between 1 and 65535 (0 takes the endpoint's port)"},
      {"api port", [](InitOptions& o) { o.api_listen = ":0"; },
       "invalid api listen address: address \":0\": port must be a number between 1 and 65535"},
      {"interface", [](InitOptions& o) { o.interface_name = "meshkeep-overlay0"; },
       "invalid interface name \"meshkeep-overlay0\": longer than 15 bytes"},
      {"nat interface", [](InitOptions& o) { o.gateway_nat_interface = "eth 0"; },
       "invalid interface name \"eth 0\": only printable ASCII without blanks, \"/\" or \":\""},
      {"overlay overlap", [](InitOptions& o) { o.advertised_subnets = {{"10.99.0.0/16"}}; },
       "advertised subnet 10.99.0.0/16 overlaps the overlay network 10.99.0.0/24"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from fresh baseline options, so only its own change can cause the refusal.
    InitOptions o = ExampleOptions();
    row.change(o);
    auto got = CheckInitOptions(o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.want);
  }

  InitOptions o = ExampleOptions();
  o.advertised_subnets = {{" 192.168.77.1/24", "192.168.77.0/24", "203.0.113.0/24"}};
  auto got = CheckInitOptions(o);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(o.advertised_subnets,
            (std::optional<std::vector<std::string>>{{"192.168.77.0/24", "203.0.113.0/24"}}));
  EXPECT_EQ(*got,
            (std::vector<std::string>{
                "advertised subnet 192.168.77.1/24 has host bits set; using 192.168.77.0/24",
                "advertised subnet 203.0.113.0/24 contains this node's underlay address 203.0.113.1; other "
                "nodes will route it into the overlay"}));
}

}  // namespace
}  // namespace meshkeep::lifecycle
