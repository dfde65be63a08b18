/*
 * Tests loading and saving of the three JSON files kept under one base directory: cluster state,
 * cluster config and node config. Saves create the base directory, write indented JSON at schema
 * version 1 through a temp file that is then renamed, and set modes 0700 and 0600. Loads treat a
 * missing or blank file as a zero record, migrate documents below version 1, and refuse newer
 * versions. Decode errors name the file and position without quoting secrets. Write failures are
 * provoked in a forked child with a private mount namespace, which sends key=value text through a
 * pipe for the parent to parse.
 */
#include "config/store.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "config/atomic.h"
#include "support/files.h"

namespace meshkeep::config {
namespace {

using meshkeep::testing::ReadFile;
using meshkeep::testing::TempDir;
using meshkeep::testing::WriteFile;

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // A failed stat yields 0, which matches no mode a test expects. The mask keeps only permission,
  // setuid, setgid and sticky bits.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted because directory iteration order is unspecified. Callers use it to show that no temp
  // file was left behind.
  std::sort(names.begin(), names.end());
  return names;
}

class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores when the scope ends.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

cluster::State SampleState() {
  cluster::State s;
  s.version = 1700000000123;
  s.cluster = {"c1", "net", "10.99.0.0/24", "hash"};
  cluster::Node n;
  n.id = "n1";
  n.hostname = "h";
  n.wg_address = "10.99.0.1";
  n.last_seen = base::Time::FromUnix(1700000000, 5);
  s.nodes.emplace("n1", n);
  // Present maps are written as empty objects, which the indented-output test expects for tokens
  // and clients.
  s.tokens = cluster::IdMap<cluster::JoinToken>::Present();
  s.clients = cluster::IdMap<cluster::ClientPeer>::Present();
  return s;
}

ClusterConfig SampleConfig() {
  ClusterConfig c;
  c.admin_token = std::string(64, 'a');
  c.api_listen = ":51821";
  c.interface_name = "meshkeep0";
  c.state_access = c.admin_access = c.metrics_access = "local_or_overlay";
  return c;
}

NodeConfig SampleNode() {
  NodeConfig n;
  n.node_id = "n1";
  n.wg_private_key = "cHJpdmF0ZQ==";
  n.wg_address = "10.99.0.1";
  n.wg_listen_port = 51820;
  return n;
}

TEST(ConfigStoreTest, PathsLiveInTheBaseDir) {
  const Paths d = DefaultPaths();
  EXPECT_EQ(d.base_dir, "/etc/meshkeep");
  EXPECT_EQ(d.config, "/etc/meshkeep/config.json");
  EXPECT_EQ(d.node, "/etc/meshkeep/node.json");
  EXPECT_EQ(d.state, "/etc/meshkeep/state.json");
  // A trailing slash on the base directory does not produce a double slash in the file paths.
  EXPECT_EQ(PathsIn("/x/y/").state, "/x/y/state.json");
}

// With the base directory absent, each loader returns a zero record without migration, and none of
// them creates the directory.
TEST(ConfigStoreTest, MissingBaseDirLoadsZeroRecords) {
  TempDir tmp;
  const Paths p = PathsIn(tmp / "does/not/exist");
  auto st = LoadStateWithMigrations(p);
  auto cfg = LoadClusterConfigWithMigrations(p);
  auto node = LoadNodeConfigWithMigrations(p);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_FALSE(st->migrated || cfg->migrated || node->migrated);
  // The state is compared through its unindented encoding against that of a default State.
  EXPECT_EQ(cluster::EncodeState(st->value, false), cluster::EncodeState(cluster::State{}, false));
  EXPECT_EQ(cfg->value.schema_version, 0);
  EXPECT_EQ(cfg->value.admin_token, "");
  EXPECT_EQ(node->value.node_id, "");
  EXPECT_FALSE(fs::exists(p.base_dir)) << "loading must not create anything";
}

TEST(ConfigStoreTest, BlankFilesLoadAsZeroRecords) {
  // An empty file, or one holding only blanks and newlines, loads like a missing file: version 0,
  // a null node map, and no migration, unlike a real document that lacks schema_version.
  for (const char* blank : {"", "\n", " \t\r\n "}) {
    SCOPED_TRACE(::testing::PrintToString(blank));
    TempDir tmp;
    const Paths p = PathsIn(tmp.path());
    WriteFile(p.state, blank);
    WriteFile(p.config, blank);
    WriteFile(p.node, blank);
    auto st = LoadStateWithMigrations(p);
    auto cfg = LoadClusterConfigWithMigrations(p);
    auto node = LoadNodeConfigWithMigrations(p);
    ASSERT_TRUE(st && cfg && node);
    EXPECT_FALSE(st->migrated || cfg->migrated || node->migrated);
    EXPECT_EQ(st->value.schema_version, 0);
    EXPECT_TRUE(st->value.nodes.is_null());
    EXPECT_EQ(cfg->value.metrics_access, "");
  }
}

TEST(ConfigStoreTest, SaveWritesIndentedJsonWithoutTrailingNewline) {
  TempDir tmp;
  const Paths p = PathsIn(tmp / "mk");
  const cluster::State s = SampleState();
  ASSERT_TRUE(SaveState(p, s));
  const std::string text = ReadFile(p.state);
  // The file gets schema_version 1 while the caller's record stays at 0, so the expected text
  // encodes a copy with the version set.
  cluster::State expected = s;
  expected.schema_version = 1;
  EXPECT_EQ(text, cluster::EncodeState(expected, /*indent=*/true));
  EXPECT_TRUE(text.starts_with(
      "{\n  \"schema_version\": 1,\n  \"version\": 1700000000123,\n  \"cluster\": {\n    \"id\""));
  // The file ends with the closing brace and no newline.
  EXPECT_TRUE(text.ends_with("\n}"));
  EXPECT_THAT(text, HasSubstr("\n  \"tokens\": {},\n  \"clients\": {}\n}"));

  // Unset optional keys are omitted here, while public_endpoint in the node file is written even
  // when empty.
  ASSERT_TRUE(SaveClusterConfig(p, SampleConfig()));
  EXPECT_EQ(ReadFile(p.config), R"({
  "schema_version": 1,
  "admin_token": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "api_listen": ":51821",
  "interface_name": "meshkeep0",
  "state_access": "local_or_overlay",
  "admin_access": "local_or_overlay",
  "metrics_access": "local_or_overlay"
})");

  ASSERT_TRUE(SaveNodeConfig(p, SampleNode()));
  EXPECT_EQ(ReadFile(p.node),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"node_id\": \"n1\",\n"
            "  \"wg_private_key\": \"cHJpdmF0ZQ==\",\n"
            "  \"wg_address\": \"10.99.0.1\",\n"
            "  \"wg_listen_port\": 51820,\n"
            "  \"public_endpoint\": \"\"\n"
            "}");
}

// Each optional key, once given a value, is written after the fixed keys in a fixed order.
TEST(ConfigStoreTest, EveryOptionalKeyIsWrittenWhenSet) {
  TempDir tmp;
  const Paths p = PathsIn(tmp.path());
  ClusterConfig c = SampleConfig();
  c.api_tls_listen = ":51822";
  c.api_tls_cert_file = "/c.pem";
  c.api_tls_key_file = "/k.pem";
  c.api_tls_client_ca_file = "/ca.pem";
  c.admin_auth = "mtls";
  c.gossip_interval = "2s";
  ASSERT_TRUE(SaveClusterConfig(p, c));
  EXPECT_THAT(ReadFile(p.config), EndsWith("  \"metrics_access\": \"local_or_overlay\",\n"
                                           "  \"api_tls_listen\": \":51822\",\n"
                                           "  \"api_tls_cert_file\": \"/c.pem\",\n"
                                           "  \"api_tls_key_file\": \"/k.pem\",\n"
                                           "  \"api_tls_client_ca_file\": \"/ca.pem\",\n"
                                           "  \"admin_auth\": \"mtls\",\n"
                                           "  \"gossip_interval\": \"2s\"\n"
                                           "}"));
  NodeConfig n = SampleNode();
  n.public_endpoint = "203.0.113.1:51820";
  n.control_key_seed = "seed";
  n.control_public_key = "cpk";
  n.gateway_forwarding = true;
  n.gateway_nat = true;
  n.gateway_nat_interface = "eth0";
  ASSERT_TRUE(SaveNodeConfig(p, n));
  EXPECT_THAT(ReadFile(p.node), EndsWith("  \"public_endpoint\": \"203.0.113.1:51820\",\n"
                                         "  \"control_key_seed\": \"seed\",\n"
                                         "  \"control_public_key\": \"cpk\",\n"
                                         "  \"gateway_forwarding\": true,\n"
                                         "  \"gateway_nat\": true,\n"
                                         "  \"gateway_nat_interface\": \"eth0\"\n"
                                         "}"));

  // What was written loads back unchanged and needs no migration.
  auto cfg = LoadClusterConfigWithMigrations(p);
  auto node = LoadNodeConfigWithMigrations(p);
  ASSERT_TRUE(cfg && node);
  EXPECT_FALSE(cfg->migrated || node->migrated);
  EXPECT_EQ(cfg->value.admin_auth, "mtls");
  EXPECT_EQ(cfg->value.api_tls_client_ca_file, "/ca.pem");
  EXPECT_TRUE(node->value.gateway_nat);
  EXPECT_EQ(node->value.gateway_nat_interface, "eth0");
  EXPECT_EQ(node->value.wg_listen_port, 51820);
  // The loaded record is at schema version 1, so the original gets the same version before both go
  // through writers with the same indent setting and are compared as text.
  base::JsonWriter w1(true), w2(true);
  c.schema_version = 1;
  WriteJson(w1, c);
  WriteJson(w2, cfg->value);
  EXPECT_EQ(w1.str(), w2.str());
}

TEST(ConfigRecordsTest, GossipInterval) {
  struct Case {
    std::string text;
    base::Duration want;  // when ok
    std::string error;    // else
  };
  // Expected results show blank text meaning 30 seconds, and surrounding blanks are trimmed. A
  // parsed value below one second is refused with the text quoted. A bare 0 parses, so it fails
  // the minimum check rather than getting the missing-unit error that 5 gets.
  const std::vector<Case> cases = {
      {"", 30 * base::kSecond, ""},
      {"  ", 30 * base::kSecond, ""},
      {"2s", 2 * base::kSecond, ""},
      {" 1m30s ", 90 * base::kSecond, ""},
      {"1s", base::kSecond, ""},
      {"1500ms", 1500 * base::kMillisecond, ""},
      {"999ms", 0, "invalid gossip_interval \"999ms\" in config.json: must be at least 1s"},
      {"0", 0, "invalid gossip_interval \"0\" in config.json: must be at least 1s"},
      {"-5s", 0, "invalid gossip_interval \"-5s\" in config.json: must be at least 1s"},
      {"5", 0, "invalid gossip_interval \"5\" in config.json: time: missing unit in duration \"5\""},
      {"fast", 0, "invalid gossip_interval \"fast\" in config.json: time: invalid duration \"fast\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    ClusterConfig cfg;
    cfg.gossip_interval = c.text;
    auto d = GossipInterval(cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(d.has_value()) << d.error().message();
      EXPECT_EQ(*d, c.want);
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}

TEST(ConfigStoreTest, PermissionsIgnoreTheUmask) {
  // Whatever the umask, created directories end at 0700, including the intermediate a, files end
  // at 0600, and only the three files remain.
  for (mode_t mask : {mode_t{0000}, mode_t{0077}, mode_t{0022}}) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    const Paths p = PathsIn(tmp / "a/b/meshkeep");
    {
      ScopedUmask scoped(mask);
      ASSERT_TRUE(SaveState(p, SampleState()));
      ASSERT_TRUE(SaveClusterConfig(p, SampleConfig()));
      ASSERT_TRUE(SaveNodeConfig(p, SampleNode()));
    }
    EXPECT_EQ(ModeOf(p.base_dir), 0700u);
    EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
    EXPECT_EQ(ModeOf(p.state), 0600u);
    EXPECT_EQ(ModeOf(p.config), 0600u);
    EXPECT_EQ(ModeOf(p.node), 0600u);
    EXPECT_EQ(Entries(p.base_dir), (std::vector<std::string>{"config.json", "node.json", "state.json"}));
  }
}

TEST(ConfigStoreTest, ExistingBaseDirAndLooseFileModesAreFixedOnlyForFiles) {
  TempDir tmp;
  const Paths p = PathsIn(tmp / "mk");
  ASSERT_EQ(::mkdir(p.base_dir.c_str(), 0755), 0);
  ::chmod(p.base_dir.c_str(), 0755);
  WriteFile(p.state, "{}");
  ::chmod(p.state.c_str(), 0644);
  ASSERT_TRUE(SaveState(p, SampleState()));
  EXPECT_EQ(ModeOf(p.base_dir), 0755u) << "an existing directory is left as it is";
  EXPECT_EQ(ModeOf(p.state), 0600u);
}

TEST(ConfigStoreTest, SaveLeavesTheCallersRecordAlone) {
  TempDir tmp;
  const Paths p = PathsIn(tmp.path());
  const cluster::State s = SampleState();
  const ClusterConfig c = SampleConfig();
  const NodeConfig n = SampleNode();
  ASSERT_TRUE(SaveState(p, s));
  ASSERT_TRUE(SaveClusterConfig(p, c));
  ASSERT_TRUE(SaveNodeConfig(p, n));
  // Save works on a copy, so the caller's records keep schema_version 0.
  EXPECT_EQ(s.schema_version, 0);
  EXPECT_EQ(c.schema_version, 0);
  EXPECT_EQ(n.schema_version, 0);
  // A negative version is neither migrated nor refused, and the next save writes 1.
  cluster::State neg = s;
  neg.schema_version = -3;
  ASSERT_TRUE(SaveState(p, neg));
  EXPECT_THAT(ReadFile(p.state), StartsWith("{\n  \"schema_version\": 1,\n"));
}

TEST(ConfigStoreTest, LoadMigratesLegacyStateIds) {
  TempDir tmp;
  const Paths p = PathsIn(tmp.path());
  WriteFile(p.state, R"({"version": 5,
      "nodes": {"alpha": {"hostname": "h"}, "beta": {"id": "other"}},
      "tokens": {"tok": {}},
      "clients": {"cli": {"name": "laptop"}}})");
  // A document without schema_version counts as version 0 and is migrated. Empty ids in the node,
  // token and client maps take their map key, a set id is kept, and the result reaches version 1
  // with the version field untouched.
  auto st = LoadStateWithMigrations(p);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->migrated);
  EXPECT_EQ(st->value.schema_version, 1);
  EXPECT_EQ(st->value.version, 5);
  EXPECT_EQ(st->value.nodes.at("alpha").id, "alpha");
  EXPECT_EQ(st->value.nodes.at("beta").id, "other") << "a set id is kept even when it differs from its key";
  EXPECT_EQ(st->value.tokens.at("tok").id, "tok");
  EXPECT_EQ(st->value.clients.at("cli").id, "cli");

  // The same document at schema version 1 is taken as it is.
  WriteFile(p.state, R"({"schema_version": 1, "nodes": {"alpha": {"hostname": "h"}}})");
  auto current = LoadStateWithMigrations(p);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->migrated);
  EXPECT_EQ(current->value.nodes.at("alpha").id, "");

  // A negative version is below 1 but is neither migrated nor refused, and it keeps its value.
  WriteFile(p.state, R"({"schema_version": -1, "nodes": {"alpha": {}}})");
  auto negative = LoadStateWithMigrations(p);
  ASSERT_TRUE(negative);
  EXPECT_FALSE(negative->migrated);
  EXPECT_EQ(negative->value.schema_version, -1);
  EXPECT_EQ(negative->value.nodes.at("alpha").id, "");
}

TEST(ConfigStoreTest, LoadMigratesConfigMetricsAccess) {
  struct Row {
    const char* json;
    bool migrated;
    const char* metrics_access;
  };
  // Below version 1, a blank or absent metrics_access becomes local_or_overlay and a set value is
  // kept. At version 1 or a negative version nothing changes, not even an empty value.
  const Row rows[] = {
      {R"({"admin_token": "t"})", true, "local_or_overlay"},
      {R"({"schema_version": 0, "metrics_access": " \t"})", true, "local_or_overlay"},
      {R"({"metrics_access": "any"})", true, "any"},
      {R"({"schema_version": 1})", false, ""},
      {R"({"schema_version": 1, "metrics_access": "local"})", false, "local"},
      {R"({"schema_version": -2})", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    TempDir tmp;
    const Paths p = PathsIn(tmp.path());
    WriteFile(p.config, r.json);
    auto cfg = LoadClusterConfigWithMigrations(p);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->migrated, r.migrated);
    EXPECT_EQ(cfg->value.metrics_access, r.metrics_access);
    if (r.migrated) {
      EXPECT_EQ(cfg->value.schema_version, 1);
    }
  }
}

TEST(ConfigStoreTest, LoadMigratesNodeConfig) {
  TempDir tmp;
  const Paths p = PathsIn(tmp.path());
  WriteFile(p.node, R"({"node_id": "n", "wg_listen_port": 51999, "gateway_nat": true})");
  auto node = LoadNodeConfigWithMigrations(p);
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_TRUE(node->migrated);
  EXPECT_EQ(node->value.schema_version, 1);
  EXPECT_EQ(node->value.node_id, "n");
  EXPECT_EQ(node->value.wg_listen_port, 51999);
  EXPECT_TRUE(node->value.gateway_nat);
}

// A version above 1 fails for each file kind with a message naming that kind, and the refused file
// keeps its bytes.
TEST(ConfigStoreTest, NewerSchemaVersionsAreRefused) {
  TempDir tmp;
  const Paths p = PathsIn(tmp.path());
  const std::string doc = R"({"schema_version": 2})";
  WriteFile(p.state, doc);
  WriteFile(p.config, doc);
  WriteFile(p.node, doc);
  auto st = LoadStateWithMigrations(p);
  auto cfg = LoadClusterConfigWithMigrations(p);
  auto node = LoadNodeConfigWithMigrations(p);
  ASSERT_FALSE(st);
  ASSERT_FALSE(cfg);
  ASSERT_FALSE(node);
  EXPECT_EQ(st.error().message(), "unsupported state schema_version 2 (current 1)");
  EXPECT_EQ(cfg.error().message(), "unsupported config schema_version 2 (current 1)");
  EXPECT_EQ(node.error().message(), "unsupported node schema_version 2 (current 1)");
  EXPECT_EQ(ReadFile(p.state), doc);
}

TEST(ConfigStoreTest, BadFilesAreErrorsAndStayUntouched) {
  struct Row {
    std::string content;
    const char* state_error;  // prefix of the state's error
  };
  // PATH stands for the state file's path and is substituted per case because each TempDir
  // differs; only the prefix is matched. The five-byte string keeps its NUL, which after the
  // two-byte object sits at column 3 and counts as data after the document.
  const Row rows[] = {
      {"{not json",
       "unmarshal state: PATH: line 1, column 3: syntax error while parsing object key - invalid literal"},
      {"{} {}", "unmarshal state: PATH: line 1, column 4: data after the document"},
      {std::string("{}\0{}", 5), "unmarshal state: PATH: line 1, column 3: data after the document"},
      {"[1, 2]", "unmarshal state: PATH: json: cannot unmarshal array into State of type object"},
      {R"({"version": "x"})",
       "unmarshal state: PATH: json: cannot unmarshal string into State.version of type int64"},
      {R"({"nodes": []})",
       "unmarshal state: PATH: json: cannot unmarshal array into State.nodes of type map"},
      {R"({"schema_version": 2, "cluster": {"id": "c"}})", "unsupported state schema_version 2 (current 1)"},
      {R"({"schema_version": 99})", "unsupported state schema_version 99 (current 1)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.content);
    TempDir tmp;
    const Paths p = PathsIn(tmp.path());
    WriteFile(p.state, r.content);
    ::chmod(p.state.c_str(), 0640);
    auto st = LoadStateWithMigrations(p);
    ASSERT_FALSE(st);
    std::string want = r.state_error;
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, p.state);
    EXPECT_THAT(st.error().message(), StartsWith(want));
    EXPECT_EQ(ReadFile(p.state), r.content);
    EXPECT_EQ(ModeOf(p.state), 0640u);
    EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{"state.json"}));
  }
  TempDir tmp;
  const Paths p = PathsIn(tmp.path());
  WriteFile(p.config, R"({"admin_token": 5})");
  WriteFile(p.node, R"({"wg_listen_port": "51820"})");
  // Type mismatches in the config and node files name the record and field in the same form.
  EXPECT_EQ(LoadClusterConfigWithMigrations(p).error().message(),
            "unmarshal config: " + p.config +
                ": json: cannot unmarshal number into ClusterConfig.admin_token of type string");
  EXPECT_EQ(LoadNodeConfigWithMigrations(p).error().message(),
            "unmarshal node: " + p.node + ": json: cannot unmarshal string into NodeConfig.wg_listen_port of type int64");
}

// Every 8-byte window of secret that occurs in text.
std::vector<std::string> SecretFragments(const std::string& text, const std::string& secret) {
  std::vector<std::string> found;
  // A secret shorter than 8 bytes has no windows and is never reported.
  for (size_t i = 0; i + 8 <= secret.size(); ++i) {
    if (text.find(secret.substr(i, 8)) != std::string::npos) found.push_back(secret.substr(i, 8));
  }
  return found;
}

// Every truncation and several damaged forms of files holding secrets must fail to load. The
// message must start with the kind and path, give a line and column for syntax errors, and hold no
// 8-byte run of any secret.
TEST(ConfigStoreTest, TornFilesNameFileAndPositionButShowNoSecret) {
  const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  const std::string seed = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string token = "5f0c7e0f8e2b4d1c9a3b6e7d8c9f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b";
  const std::string node = "{\n  \"schema_version\": 1,\n  \"node_id\": \"n1\",\n  \"wg_private_key\": \"" + key +
                           "\",\n  \"control_key_seed\": \"" + seed + "\",\n  \"wg_listen_port\": 51820\n}";
  const std::string config = "{\n  \"schema_version\": 1,\n  \"admin_token\": \"" + token +
                             "\",\n  \"state_access\": \"local\"\n}";
  struct Case {
    std::string name;
    // Pointer to the Paths member for the file this case writes; p.*file selects that path.
    const std::string Paths::*file;
    std::string content;
  };
  std::vector<Case> cases;
  // Cut at every byte, as a crash during a non-atomic copy leaves it.
  for (size_t n = 1; n < node.size(); ++n) cases.push_back({"node cut", &Paths::node, node.substr(0, n)});
  for (size_t n = 1; n < config.size(); ++n) cases.push_back({"config cut", &Paths::config, config.substr(0, n)});
  // Damage right after or inside a secret, where the decoder's own message
  // would quote what it just read.
  auto damaged = [&](std::string text, const std::string& secret, std::string_view with, size_t at) {
    // Replaces one character at offset at within the secret's first occurrence. Offsets 0, 20 and
    // 43 reach its start, its middle and, for the 44-character key, its last character.
    text.replace(text.find(secret) + at, 1, with);
    return text;
  };
  for (size_t at : {size_t{0}, size_t{20}, size_t{43}}) {
    cases.push_back({"control char in key", &Paths::node, damaged(node, key, "\n", at)});
    cases.push_back({"bad escape in key", &Paths::node, damaged(node, key, "\\q", at)});
    cases.push_back({"bad escape in seed", &Paths::node, damaged(node, seed, "\\u12G", at)});
    cases.push_back({"control char in token", &Paths::config, damaged(config, token, "\t", at)});
  }
  // Replaces the opening quote with another copy of the secret, so the value begins as bare text.
  cases.push_back({"key unquoted", &Paths::node, damaged(node, "\"" + key + "\"", key, 0)});
  cases.push_back({"token unquoted", &Paths::config, damaged(config, "\"" + token + "\"", token, 0)});
  cases.push_back({"data after node", &Paths::node, node + "\n" + key});
  cases.push_back({"data after config", &Paths::config, config + token});

  for (const Case& c : cases) {
    TempDir tmp;
    const Paths p = PathsIn(tmp.path());
    WriteFile(p.*c.file, c.content);
    const bool is_node = c.file == &Paths::node;
    // The loader runs twice, once to see it fail and once to take its message; the file does not
    // change between the calls.
    const bool loaded = is_node ? bool(LoadNodeConfigWithMigrations(p)) : bool(LoadClusterConfigWithMigrations(p));
    ASSERT_FALSE(loaded) << c.name << ": " << c.content;
    const std::string msg = is_node ? LoadNodeConfigWithMigrations(p).error().message()
                                    : LoadClusterConfigWithMigrations(p).error().message();
    SCOPED_TRACE(c.name + ": " + msg);
    EXPECT_THAT(msg, StartsWith(std::string(is_node ? "unmarshal node: " : "unmarshal config: ") + p.*c.file + ": "));
    // Type errors carry no position, so only the other errors are held to the line and column
    // form.
    if (msg.find("json: cannot unmarshal") == std::string::npos) {
      EXPECT_THAT(msg, ::testing::ContainsRegex(": line [0-9]+, column [0-9]+: "));
    }
    for (const std::string* secret : {&key, &seed, &token}) {
      EXPECT_EQ(SecretFragments(msg, *secret), std::vector<std::string>{});
    }
    EXPECT_EQ(ReadFile(p.*c.file), c.content);
  }
}

TEST(ConfigStoreTest, FilesDecodeWholeAndSkipUnknownKeysWhateverTheyHold) {
  struct Row {
    std::string content;
    std::string want_error;  // after "unmarshal state: <path>: "; empty: loads
  };
  // Unknown keys are skipped even when they hold numbers far outside any numeric range, but such a
  // number in the int64 version field fails. Trailing blank lines are allowed; anything else after
  // the document is an error at a position. {"version": 3} is 14 characters, so in the first
  // trailing case the blank is column 15 and the second object starts at column 16.
  const std::vector<Row> rows = {
      {R"({"version": 3, "future": 1e400})", ""},
      {R"({"future": [-1e400, {"x": 1E+999}, "1e400"], "version": 3})", ""},
      {R"({"version": 3, "future": 1e-400})", ""},
      {"{\"version\": 3}\n\n", ""},
      {R"({"version": 1e400})", "json: cannot unmarshal number into State.version of type int64"},
      {R"({"version": 3} {})", "line 1, column 16: data after the document"},
      {"{\"version\": 3}\n]", "line 2, column 1: data after the document"},
      {R"({"version": 3}x)", "line 1, column 15: data after the document"},
      {R"({"version": 3}null)", "line 1, column 18: data after the document"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.content);
    TempDir tmp;
    const Paths p = PathsIn(tmp.path());
    WriteFile(p.state, r.content);
    auto st = LoadStateWithMigrations(p);
    if (r.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(st->value.version, 3);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "unmarshal state: " + p.state + ": " + r.want_error);
    }
  }
}

TEST(ConfigStoreTest, UnreadableFileIsAReadError) {
  TempDir tmp;
  const Paths p = PathsIn(tmp.path());
  // Each path is made a directory, so reading it fails, and the loader wraps the cause with read
  // and the file kind.
  ASSERT_EQ(::mkdir(p.state.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(p.config.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(p.node.c_str(), 0700), 0);
  EXPECT_EQ(LoadStateWithMigrations(p).error().message(), "read state: read " + p.state + ": is a directory");
  EXPECT_EQ(LoadClusterConfigWithMigrations(p).error().message(),
            "read config: read " + p.config + ": is a directory");
  EXPECT_EQ(LoadNodeConfigWithMigrations(p).error().message(),
            "read node: read " + p.node + ": is a directory");
}

TEST(ConfigStoreTest, BaseDirThatIsAFileFailsBeforeWriting) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  const Paths p = PathsIn(tmp / "file/meshkeep");
  // The error from creating the base directory comes back as it is, before any file is written,
  // and the blocking file is unchanged.
  const std::string want = "create base dir: mkdir " + (tmp / "file") + ": not a directory";
  auto st = SaveState(p, SampleState());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), want) << "returned unchanged, without a write prefix";
  EXPECT_EQ(SaveClusterConfig(p, SampleConfig()).error().message(), want);
  EXPECT_EQ(SaveNodeConfig(p, SampleNode()).error().message(), want);
  EXPECT_EQ(ReadFile(tmp / "file"), "x");

  auto direct = EnsureBaseDir(PathsIn(tmp / "file"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), want);
  // An existing directory passes.
  EXPECT_TRUE(EnsureBaseDir(PathsIn(tmp.path())));
}

// Runs `body` in a forked child with a private mount namespace, where it may
// mount freely; returns the child's report, or nullopt when the namespace
// cannot be had (not privileged).
std::optional<std::string> InPrivateMountNamespace(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  // The child makes no assertions, since the parent could not see them; everything it learns comes
  // back as text.
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    // Making / recursively private keeps mounts made by body inside the new namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      // A one-byte marker tells the parent that the namespace could not be set up.
      report = "\x01";
    } else {
      report = body();
    }
    // write may take only part of the report, so the loop continues until all is sent or a write
    // fails. _exit then ends the child without running the forked process's exit handlers or
    // flushing its stdio buffers.
    size_t off = 0;
    while (off < report.size()) {
      const ssize_t n = ::write(fds[1], report.data() + off, report.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closes its write end first, so read sees end of file once the child exits; waitpid
  // then reaps the child.
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only the marker means no namespace; an empty report is returned as it is.
  if (report == "\x01") return std::nullopt;
  return report;
}

// "key=value" lines, as the child reports them.
std::map<std::string, std::string> ParseReport(const std::string& report) {
  std::map<std::string, std::string> out;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    // Lines without = are skipped, and a repeated key keeps its last value.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  // Commas go only between items, so an empty list gives an empty string.
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Saves the three files, then makes saving impossible with `spoil` and saves
// bigger records; reports each error, whether the old bytes survived, and
// what the directory holds afterwards.
std::string SaveTwiceReport(const std::string& dir, const std::function<bool()>& spoil) {
  // Results go back as key=value text because this may run in a forked child, where test
  // assertions would not reach the parent.
  const Paths p = PathsIn(dir);
  std::ostringstream r;
  if (!SaveState(p, SampleState()) || !SaveClusterConfig(p, SampleConfig()) ||
      !SaveNodeConfig(p, SampleNode())) {
    return "setup=first save failed\n";
  }
  const std::string old_state = ReadFile(p.state), old_config = ReadFile(p.config),
                    old_node = ReadFile(p.node);
  // A setup line marks a failed precondition, which the tests report in place of the save results.
  if (!spoil()) return "setup=spoil failed\n";
  // Big enough to overflow a tiny file system.
  cluster::State big = SampleState();
  // 256 KiB in each record exceeds the 64k tmpfs used by the no-space test.
  big.cluster.name = std::string(256 * 1024, 'n');
  ClusterConfig big_cfg = SampleConfig();
  big_cfg.admin_token = std::string(256 * 1024, 't');
  NodeConfig big_node = SampleNode();
  big_node.wg_private_key = std::string(256 * 1024, 'k');
  auto s = SaveState(p, big);
  auto c = SaveClusterConfig(p, big_cfg);
  auto n = SaveNodeConfig(p, big_node);
  r << "state_error=" << (s ? "none" : s.error().message()) << "\n";
  r << "config_error=" << (c ? "none" : c.error().message()) << "\n";
  r << "node_error=" << (n ? "none" : n.error().message()) << "\n";
  // The bool streams as 1 or 0, so the tests expect 1.
  r << "intact="
    << (ReadFile(p.state) == old_state && ReadFile(p.config) == old_config && ReadFile(p.node) == old_node)
    << "\n";
  r << "entries=" << Join(Entries(dir)) << "\n";
  return r.str();
}

// When the temp file cannot even be created, each save must fail at that step, the old files must
// survive, and no temp file may remain.
TEST(ConfigStoreTest, UnwritableBaseDirFailsToCreateTheTempFileAndKeepsTheOldFiles) {
  TempDir tmp;
  const std::string dir = tmp / "mk";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::optional<std::string> report;
  std::string reason;
  if (::geteuid() == 0) {
    // Permission bits do not stop root; a read-only mount does.
    report = InPrivateMountNamespace([&] {
      // The tmpfs exists only inside the child's namespace; remounting it read-only is the spoil
      // step after the first save.
      if (::mount("none", dir.c_str(), "tmpfs", 0, "mode=0700") != 0)
        return std::string("setup=mount failed\n");
      return SaveTwiceReport(
          dir, [&] { return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; });
    });
    reason = "read-only file system";
    // Without a private namespace, root cannot make the directory unwritable, so the test is
    // skipped.
    if (!report) GTEST_SKIP() << "root without a private mount namespace: cannot make a directory unwritable";
  } else {
    // Without root, removing write permission from the directory is enough to stop file creation.
    report = SaveTwiceReport(dir, [&] { return ::chmod(dir.c_str(), 0500) == 0; });
    reason = "permission denied";
  }
  const auto r = ParseReport(*report);
  ASSERT_EQ(r.count("setup"), 0u) << r.at("setup");
  for (const char* what : {"state", "config", "node"}) {
    SCOPED_TRACE(what);
    const std::string err = r.at(std::string(what) + "_error");
    // The temp name is the target path plus .tmp- and a varying suffix, so only its start and the
    // cause at the end are matched.
    EXPECT_THAT(err, StartsWith("write " + std::string(what) + ": create temp file: open " + dir + "/" +
                                what + ".json.tmp-"));
    EXPECT_THAT(err, EndsWith(": " + reason));
  }
  EXPECT_EQ(r.at("intact"), "1");
  EXPECT_EQ(r.at("entries"), "config.json,node.json,state.json");
}

TEST(ConfigStoreTest, FailedWriteRemovesTheTempFileAndKeepsTheOldFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempDir tmp;
  const std::string dir = tmp / "mk";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A 64k tmpfs holds the first small files but not the 256 KiB records, so writing each temp file
  // fails for lack of space; the temp file must then be removed and the old file kept.
  auto report = InPrivateMountNamespace([&] {
    // Room for the first small files, not for the big ones.
    if (::mount("none", dir.c_str(), "tmpfs", 0, "mode=0700,size=64k") != 0)
      return std::string("setup=mount failed\n");
    return SaveTwiceReport(dir, [] { return true; });
  });
  if (!report) GTEST_SKIP() << "no private mount namespace available";
  const auto r = ParseReport(*report);
  ASSERT_EQ(r.count("setup"), 0u) << r.at("setup");
  for (const char* what : {"state", "config", "node"}) {
    SCOPED_TRACE(what);
    const std::string err = r.at(std::string(what) + "_error");
    EXPECT_THAT(err, StartsWith("write " + std::string(what) + ": write temp file: write " + dir + "/" +
                                what + ".json.tmp-"));
    EXPECT_THAT(err, EndsWith(": no space left on device"));
  }
  EXPECT_EQ(r.at("intact"), "1");
  EXPECT_EQ(r.at("entries"), "config.json,node.json,state.json");
}

TEST(WriteFileAtomicTest, ReplacesTheFileWithTheGivenMode) {
  TempDir tmp;
  const std::string path = tmp / "f.txt";
  WriteFile(path, "old content that is longer");
  {
    ScopedUmask scoped(0077);
    // Under umask 0077 a file created with 0640 would come out 0600, so the expected 0640 shows
    // the given mode is applied regardless of the umask. The longer old content is fully replaced.
    ASSERT_TRUE(WriteFileAtomic(path, "new", 0640));
  }
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0640u);
  // Empty content is written as an empty file.
  ASSERT_TRUE(WriteFileAtomic(path, "", 0600));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{"f.txt"}));
}

TEST(WriteFileAtomicTest, ErrorsNameTheStepAndLeaveNoTempFile) {
  TempDir tmp;
  auto missing = WriteFileAtomic(tmp / "nodir/f", "x", 0600);
  ASSERT_FALSE(missing);
  // A missing parent directory fails when the temp file is created; that file is named after the
  // target plus .tmp- and a varying suffix.
  EXPECT_THAT(missing.error().message(), StartsWith("create temp file: open " + (tmp / "nodir/f.tmp-")));
  EXPECT_THAT(missing.error().message(), EndsWith(": no such file or directory"));

  // Renaming over a non-empty directory fails after the temp file was written.
  ASSERT_EQ(::mkdir((tmp / "target").c_str(), 0700), 0);
  WriteFile(tmp / "target/inside", "x");
  auto over_dir = WriteFileAtomic(tmp / "target", "data", 0600);
  ASSERT_FALSE(over_dir);
  EXPECT_THAT(over_dir.error().message(), StartsWith("rename temp file: rename " + (tmp / "target.tmp-")));
  // Only target remains, so the temp file written before the failed rename was removed.
  EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{"target"}));
}

}  // namespace
}  // namespace meshkeep::config
