/*
 * Tests the daemon server's start-up and commit paths against a fake command runner and real
 * temporary files. The start-up tests check that the control key is completed, checked and written
 * only once, and that in-memory defaults never reach disk. They also check that missing, empty or
 * corrupt files refuse the start before any host command runs. The commit tests drive a
 * transaction through Mutate and check the order of WireGuard apply and state save, the roll-back
 * when the save fails, and the commit metrics. A small model of the kernel's peer table sits
 * behind the fake runner, so the peers left on the interface can be compared.
 */
#include "daemon/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "component/daemon_fixture.h"
#include "config/store.h"
#include "fakes/fake_runner.h"
#include "support/files.h"

namespace meshkeep::daemon {
namespace {

using meshkeep::testing::ReadFile;
using meshkeep::testing::TempDir;
using meshkeep::testing::WriteFile;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestNode;

// Loads the node config through the migrating loader, lets f change it and saves it back. An
// ASSERT inside a void helper returns only from the helper, so the calling test goes on after a
// failure here.
void EditNodeConfig(const config::Paths& paths, const std::function<void(config::NodeConfig&)>& f) {
  auto n = config::LoadNodeConfigWithMigrations(paths);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  f(n->value);
  ASSERT_TRUE(config::SaveNodeConfig(paths, n->value).has_value());
}

// Same pattern for the state file. It saves to paths.state, which CommitTest points into its own
// directory.
void EditState(const config::Paths& paths, const std::function<void(cluster::State&)>& f) {
  auto s = config::LoadStateWithMigrations(paths);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  f(s->value);
  ASSERT_TRUE(config::SaveState(paths, s->value).has_value());
}

// Starts a server on the node's files with the test options. Only the first NewServerTest case
// calls Server::New without them.
base::Result<std::unique_ptr<Server>> NewServer(TestNode& node) {
  return Server::New(node.paths, node.runner, TestNode::TestOptions());
}

// RFC 8032, test 1: the seed and its public key.
constexpr char kSeed[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr char kPub[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Each case sets a seed and a public key, runs EnsureNodeControlKey once, then checks the error,
// the changed flag and the stored fields. With no seed, a new pair is made, even over an existing
// public key. A seed alone gets its public key derived, and a matching pair is left alone.
// Comparison ignores surrounding whitespace but the stored text keeps it. A mismatch, a seed that
// is not 32 bytes or bad base64 gives an error instead of a flag.
TEST(ControlKeyTest, EnsureNodeControlKey) {
  struct Case {
    std::string name;
    std::string seed, pub;
    std::string want_error;  // empty: success
    bool want_changed;
    std::string want_seed, want_pub;  // "*": freshly generated
  };
  const std::vector<Case> cases = {
      {"absent: generated", "", "", "", true, "*", "*"},
      {"public key without seed: replaced", "", kPub, "", true, "*", "*"},
      {"seed only: derived public key", kSeed, "", "", true, kSeed, kPub},
      {"seed and matching key: unchanged", kSeed, kPub, "", false, kSeed, kPub},
      {"both trimmed before use", std::string(" ") + kSeed + "\n", std::string("\t") + kPub + " ", "", false,
       std::string(" ") + kSeed + "\n", std::string("\t") + kPub + " "},
      {"wrong public key", kSeed, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "control_public_key does not match control_key_seed", false, "", ""},
      {"31-byte seed", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==", "",
       "invalid control_key_seed size: 31", false, "", ""},
      {"33-byte seed", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB", "",
       "invalid control_key_seed size: 33", false, "", ""},
      {"seed not base64", "not base64!", "", "decode control_key_seed: illegal base64 data at input byte 3",
       false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::NodeConfig n;
    n.control_key_seed = c.seed;
    n.control_public_key = c.pub;
    auto changed = EnsureNodeControlKey(n);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(changed.has_value());
      EXPECT_EQ(changed.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_EQ(*changed, c.want_changed);
    if (c.want_seed == "*") {
      // 32 bytes in padded base64 take 44 characters, so both generated fields have that length.
      EXPECT_EQ(n.control_key_seed.size(), 44u);
      EXPECT_EQ(n.control_public_key.size(), 44u);
      // A generated key must not be the fixed test key.
      EXPECT_NE(n.control_public_key, kPub);
      // The generated pair is consistent: checking it again changes nothing.
      config::NodeConfig again = n;
      auto second = EnsureNodeControlKey(again);
      ASSERT_TRUE(second.has_value());
      EXPECT_FALSE(*second);
    } else {
      EXPECT_EQ(n.control_key_seed, c.want_seed);
      EXPECT_EQ(n.control_public_key, c.want_pub);
    }
  }
}

// Each call draws a fresh seed, so two empty configs end up with different ones.
TEST(ControlKeyTest, TwoGeneratedSeedsDiffer) {
  config::NodeConfig a, b;
  ASSERT_TRUE(EnsureNodeControlKey(a).has_value());
  ASSERT_TRUE(EnsureNodeControlKey(b).has_value());
  EXPECT_NE(a.control_key_seed, b.control_key_seed);
}

// An empty directory and a state whose cluster id is empty are refused with the same message, and
// in the second case the fake runner records no command.
TEST(NewServerTest, RefusesAnUninitializedCluster) {
  const std::string dir = testing::MakeTempDir();
  fakes::FakeCommandRunner runner;
  auto missing = Server::New(config::PathsIn(dir), runner);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "cluster is not initialized");

  auto node = TestNode::InitFirst("127.0.0.1");
  EditState(node->paths, [](cluster::State& s) { s.cluster.id = ""; });
  auto empty_id = NewServer(*node);
  ASSERT_FALSE(empty_id.has_value());
  EXPECT_EQ(empty_id.error().message(), "cluster is not initialized");
  EXPECT_EQ(node->runner.CallsText(), "") << "nothing reaches the host";
  std::filesystem::remove_all(dir);
}

// Clears three cluster settings and the control key, then starts twice. The first start rewrites
// only the node config, with a generated 44-character public key. The defaults for the cleared
// settings appear in the server's config, while the config and state files stay byte for byte the
// same. The second start finds the key in place.
TEST(NewServerTest, WritesTheControlKeyOnceAndNoDefaults) {
  auto node = TestNode::InitFirst("127.0.0.1");
  node->EditConfig([](config::ClusterConfig& c) {
    c.api_listen = "";
    c.interface_name = "";
    c.metrics_access = "";
  });
  EditNodeConfig(node->paths, [](config::NodeConfig& n) {
    n.control_key_seed = "";
    n.control_public_key = "";
  });
  const std::string config_before = ReadFile(node->paths.config);
  const std::string node_before = ReadFile(node->paths.node);
  const std::string state_before = ReadFile(node->paths.state);

  auto first = NewServer(*node);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string node_after_first = ReadFile(node->paths.node);
  EXPECT_NE(node_after_first, node_before);
  auto stored = config::LoadNodeConfigWithMigrations(node->paths);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->value.control_public_key, (*first)->node_config().control_public_key);
  EXPECT_EQ(stored->value.control_public_key.size(), 44u);

  // Defaults live in memory only.
  EXPECT_EQ((*first)->cluster_config().api_listen, ":51821");
  EXPECT_EQ((*first)->cluster_config().interface_name, "meshkeep0");
  EXPECT_EQ((*first)->cluster_config().metrics_access, "local_or_overlay");
  EXPECT_EQ(ReadFile(node->paths.config), config_before);
  EXPECT_EQ(ReadFile(node->paths.state), state_before);
  // Destroys the first server before the second one starts on the same files.
  first->reset();

  auto second = NewServer(*node);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(ReadFile(node->paths.node), node_after_first) << "the second start rewrites nothing";
  EXPECT_EQ(ReadFile(node->paths.config), config_before);
  EXPECT_EQ(ReadFile(node->paths.state), state_before);
}

// A seed with an empty public key is completed on disk with the derived key. Then a mismatched
// pair and a 31-byte seed each fail the start with the key error under an "ensure control key: "
// prefix, and the node file stays as it was.
TEST(NewServerTest, CompletesAndChecksTheControlKeyFromTheFile) {
  auto node = TestNode::InitFirst("127.0.0.1");
  EditNodeConfig(node->paths, [](config::NodeConfig& n) {
    n.control_key_seed = kSeed;
    n.control_public_key = "";
  });
  auto srv = NewServer(*node);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  EXPECT_EQ(config::LoadNodeConfigWithMigrations(node->paths)->value.control_public_key, kPub);
  srv->reset();

  struct Case {
    std::string seed, pub, want;
  };
  const std::vector<Case> cases = {
      {kSeed, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "ensure control key: control_public_key does not match control_key_seed"},
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==", "",
       "ensure control key: invalid control_key_seed size: 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EditNodeConfig(node->paths, [&](config::NodeConfig& n) {
      n.control_key_seed = c.seed;
      n.control_public_key = c.pub;
    });
    const std::string node_before = ReadFile(node->paths.node);
    auto bad = NewServer(*node);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), c.want);
    EXPECT_EQ(ReadFile(node->paths.node), node_before);
  }
}

// Each case puts bad JSON into one file of a fresh node. The error starts with which load failed
// and goes on with the decoder's reason. The file keeps its bad content and no host command runs.
TEST(NewServerTest, CorruptFilesFailWithoutBeingTouched) {
  struct Case {
    std::string name;
    // A pointer to a member of Paths, so each case names which file to corrupt.
    std::string config::Paths::*file;
    std::string content;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"state not json", &config::Paths::state, "{\"version\": 1,", "load state: unmarshal state: "},
      {"state wrong type", &config::Paths::state, "{\"version\": \"x\"}", "load state: unmarshal state: "},
      {"node not json", &config::Paths::node, "garbage", "load node config: unmarshal node: "},
      {"config not json", &config::Paths::config, "[", "load cluster config: unmarshal config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = TestNode::InitFirst("127.0.0.1");
    // Reads that case's path through the member pointer.
    const std::string path = node->paths.*c.file;
    WriteFile(path, c.content);
    auto srv = NewServer(*node);
    ASSERT_FALSE(srv.has_value());
    EXPECT_THAT(srv.error().message(), StartsWith(c.want_prefix));
    EXPECT_GT(srv.error().message().size(), c.want_prefix.size()) << "the decoder's reason follows";
    EXPECT_EQ(ReadFile(path), c.content);
    EXPECT_EQ(node->runner.CallsText(), "");
  }
}

// With no setting in the file, the period is 30 s, and "2s" gives 2 s. "100ms" is under the 1 s
// minimum, so the start fails with the value and the file named, without touching the config file
// or the host.
TEST(NewServerTest, GossipIntervalComesFromTheConfigFile) {
  auto node = TestNode::InitFirst("127.0.0.1");
  {
    auto srv = NewServer(*node);
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    EXPECT_EQ((*srv)->gossip_period(), 30 * base::kSecond);
  }
  node->EditConfig([](config::ClusterConfig& c) { c.gossip_interval = "2s"; });
  {
    auto srv = NewServer(*node);
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    EXPECT_EQ((*srv)->gossip_period(), 2 * base::kSecond);
  }
  node->EditConfig([](config::ClusterConfig& c) { c.gossip_interval = "100ms"; });
  const std::string before = ReadFile(node->paths.config);
  // Drops the commands of earlier starts, so the check below covers this start alone.
  node->runner.ClearCalls();
  auto srv = NewServer(*node);
  ASSERT_FALSE(srv.has_value());
  EXPECT_EQ(srv.error().message(), "invalid gossip_interval \"100ms\" in config.json: must be at least 1s");
  EXPECT_EQ(ReadFile(node->paths.config), before);
  EXPECT_EQ(node->runner.CallsText(), "") << "nothing touches the host before the settings are checked";
}

// Two starts for each id must give the same cursor, so the cursor depends on the id alone and not
// on anything drawn at start-up.
TEST(NewServerTest, GossipCursorIsStable) {
  struct Case {
    std::string node_id;
    int64_t want;
  };
  // The first four bytes of SHA-256(id), big-endian and never negative.
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcdef", 1051835715},
      {"00000000000000000000000000000000", 2229321962},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.node_id + "\"");
    auto node = TestNode::InitFirst("127.0.0.1");
    EditNodeConfig(node->paths, [&](config::NodeConfig& n) {
      n.node_id = c.node_id;
      n.wg_private_key = "";  // the state does not know this id: configure nothing
    });
    for (int start = 0; start < 2; ++start) {
      auto srv = NewServer(*node);
      ASSERT_TRUE(srv.has_value()) << srv.error().message();
      // Mutate runs the callback inside a transaction and returns the callback's value.
      EXPECT_EQ((*srv)->Mutate([](Server::Txn& txn) { return txn.gossip_cursor(); }), c.want);
    }
  }
}

// The shared accessor must report the node id stored in the node config file.
TEST(ServerStateTest, LocalNodeID) {
  auto node = TestNode::InitFirst("127.0.0.1");
  const config::NodeConfig nc = config::LoadNodeConfigWithMigrations(node->paths)->value;
  auto srv = NewServer(*node);
  ASSERT_TRUE(srv.has_value());
  EXPECT_EQ((*srv)->LocalNodeIDShared(), nc.node_id);
}

// The error names the path and one of two reasons, followed by a recovery hint. Blank text and a
// JSON null count as empty, and a node file without node_id has a reason of its own. A removed
// file must stay removed and a written one keep its content. The state, the other config file and
// the host must be left alone as well.
TEST(NewServerTest, RefusesMissingOrEmptyLocalFilesAndLeavesThemAlone) {
  struct Case {
    std::string name;
    std::string config::Paths::*file;
    std::optional<std::string> content;  // nullopt: the file is removed
    std::string want;                    // after "refusing to start: <path> "
  };
  const std::string restore =
      ": run 'meshkeep init' or 'meshkeep join' to create it, or restore it from a backup";
  const std::vector<Case> cases = {
      {"config missing", &config::Paths::config, std::nullopt, "is missing, empty or null" + restore},
      {"config empty", &config::Paths::config, "", "is missing, empty or null" + restore},
      {"config blank", &config::Paths::config, " \n\t", "is missing, empty or null" + restore},
      {"config null", &config::Paths::config, "null", "is missing, empty or null" + restore},
      {"node missing", &config::Paths::node, std::nullopt, "is missing, empty or null" + restore},
      {"node null", &config::Paths::node, " null ", "is missing, empty or null" + restore},
      {"node without id", &config::Paths::node, "{\"wg_address\": \"10.99.0.1\"}",
       "has no node_id" + restore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = TestNode::InitFirst("127.0.0.1");
    const std::string path = node->paths.*c.file;
    if (c.content) {
      WriteFile(path, *c.content);
    } else {
      std::filesystem::remove(path);
    }
    const std::string state_before = ReadFile(node->paths.state);
    // The file not under test: the node config when the cluster config is broken, otherwise the
    // cluster config.
    const std::string other = c.file == &config::Paths::config ? node->paths.node : node->paths.config;
    const std::string other_before = ReadFile(other);
    node->runner.ClearCalls();
    auto srv = NewServer(*node);
    ASSERT_FALSE(srv.has_value());
    EXPECT_EQ(srv.error().message(), "refusing to start: " + path + " " + c.want);
    EXPECT_EQ(std::filesystem::exists(path), c.content.has_value());
    if (c.content) {
      EXPECT_EQ(ReadFile(path), *c.content);
    }
    EXPECT_EQ(ReadFile(node->paths.state), state_before);
    EXPECT_EQ(ReadFile(other), other_before);
    EXPECT_EQ(node->runner.CallsText(), "");
  }
}

// Only names of the form <known file>.tmp-<digits> are removed, including a long numeric suffix.
// An empty or non-numeric suffix, another base name or another extension is kept.
TEST(NewServerTest, RemovesLeftoverTemporaryFilesOfAtomicWrites) {
  auto node = TestNode::InitFirst("127.0.0.1");
  const std::string dir = node->paths.base_dir;
  const std::vector<std::string> leftovers = {dir + "/node.json.tmp-123", dir + "/state.json.tmp-4294967295",
                                              dir + "/config.json.tmp-7"};
  const std::vector<std::string> kept = {dir + "/node.json.tmp-", dir + "/node.json.tmp-12x",
                                         dir + "/notes.tmp-1", dir + "/node.json.bak"};
  for (const auto& p : leftovers) WriteFile(p, "secret");
  for (const auto& p : kept) WriteFile(p, "operator's");
  auto srv = NewServer(*node);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  for (const auto& p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

// CloneState must give a deep copy that encodes like the source. A present but empty
// advertised_subnets or allowed_ips comes back as nullopt and encodes as null, while a present
// empty token map stays {}. Every nested container of the copy is then changed, and the source's
// encoding must stay the same.
TEST(ServerStateTest, CloneStateIsIndependent) {
  cluster::State s;
  s.cluster.id = "c";
  s.nodes["a"].advertised_subnets = {{"192.168.1.0/24"}};
  s.nodes["b"].advertised_subnets = std::vector<std::string>{};
  s.clients["k"].allowed_ips = std::vector<std::string>{};
  s.clients["k2"].allowed_ips = {{"10.0.0.2/32"}};
  s.security.admins["h"].revoked_at = base::Time::FromUnix(1000, 0);
  s.security.committee.members = std::vector<cluster::CommitteeMember>{{"a", "pk"}};
  s.tokens = cluster::IdMap<cluster::JoinToken>::Present();  // {} stays {}; clients/ nodes are non-empty

  const std::string source_json = cluster::EncodeJson(s);
  cluster::State copy = cluster::CloneState(s);
  EXPECT_EQ(copy.nodes.at("b").advertised_subnets, std::nullopt);
  EXPECT_EQ(copy.clients.at("k").allowed_ips, std::nullopt);
  const std::string copy_json = cluster::EncodeJson(copy);
  EXPECT_THAT(copy_json, HasSubstr("\"advertised_subnets\":null"));
  EXPECT_THAT(copy_json, HasSubstr("\"allowed_ips\":null"));
  EXPECT_THAT(copy_json, HasSubstr("\"tokens\":{}"));

  copy.nodes["new"].wg_address = "10.0.0.9";
  copy.nodes["a"].advertised_subnets->push_back("192.168.2.0/24");
  copy.clients["k2"].allowed_ips->push_back("10.0.0.3/32");
  copy.security.admins["h"].revoked_at = base::Time::FromUnix(2000, 0);
  copy.security.admins["h2"].role = "admin";
  copy.security.committee.members->push_back({"b", "pk2"});
  copy.tokens["t"].id = "t";
  // The source still encodes exactly as it did before the copy was touched.
  EXPECT_EQ(cluster::EncodeJson(s), source_json);

  // A default state has absent maps, and its clone keeps them absent.
  cluster::State absent;
  EXPECT_THAT(cluster::EncodeJson(cluster::CloneState(absent)),
              HasSubstr("\"nodes\":null,\"tokens\":null,\"clients\":null"));
}

// A tiny model of the kernel's peers behind the fake runner (keys, allowed
// IPs and keepalive), so that a roll-back shows up as the peers the
// interface ends up with.
class FakeKernelPeers {
 public:
  // Registers two handlers. dump prints a header line and then one tab-separated line per peer,
  // with (none) or off for unset allowed IPs and keepalive. set walks the arguments after the
  // interface name: each peer word starts or selects a peer, and remove, allowed-ips and
  // persistent-keepalive apply to the latest one.
  void Install(fakes::FakeCommandRunner& runner) {
    runner.On({"wg", "show", "meshkeep0", "dump"}).Do([this](const fakes::FakeCommandRunner::Argv&) {
      std::string out = "PRIVATE\tPUBLIC\t51820\toff";
      for (const auto& [key, p] : peers_) {
        out += "\n" + key + "\t(none)\t(none)\t" + (p.allowed.empty() ? "(none)" : p.allowed) +
               "\t0\t0\t0\t" + (p.keepalive.empty() ? "off" : p.keepalive);
      }
      return base::Result<std::string>(out);
    });
    // `wg set meshkeep0 peer K [remove | allowed-ips A | persistent-keepalive N ...] peer K2 ...`
    runner.On({"wg", "set", "meshkeep0", "peer"}).Do([this](const fakes::FakeCommandRunner::Argv& argv) {
      std::string key;
      // Starts at index 3, the first peer word, after wg, set and the interface name.
      for (size_t i = 3; i < argv.size(); ++i) {
        if (argv[i] == "peer" && i + 1 < argv.size()) {
          key = argv[++i];
          // operator[] creates the entry, so a bare peer argument adds the peer.
          peers_[key];
        } else if (argv[i] == "remove") {
          // key stays set, so a later option in the same call would bring the peer back.
          peers_.erase(key);
        } else if (argv[i] == "allowed-ips" && i + 1 < argv.size()) {
          peers_[key].allowed = argv[++i];
        } else if (argv[i] == "persistent-keepalive" && i + 1 < argv.size()) {
          peers_[key].keepalive = argv[++i];
        } else if (argv[i] == "endpoint") {
          ++i;
        }
      }
      return base::Result<std::string>(std::string());
    });
  }
  // Keys only, to compare the set of peers on the interface.
  std::set<std::string> peers() const {
    std::set<std::string> keys;
    for (const auto& [key, p] : peers_) keys.insert(key);
    return keys;
  }

 private:
  struct Peer {
    std::string allowed, keepalive;
  };
  std::map<std::string, Peer> peers_;
};

// The public key is pub-<id>, the name the fake kernel then lists.
cluster::Node PeerNode(const std::string& id, const std::string& address) {
  cluster::Node n;
  n.id = id;
  n.wg_address = address;
  n.wg_public_key = "pub-" + id;
  return n;
}

// Each test starts a server on a first node whose state has an extra peer b, so the interface
// holds pub-b from the start.
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = TestNode::InitFirst("127.0.0.1");
    kernel_.Install(node_->runner);
    // state.json lives in a directory of its own that a test can take away:
    // as root, permissions cannot make a save fail, a missing directory can.
    state_dir_ = node_->dir + "/statedir";
    std::filesystem::create_directory(state_dir_);
    std::filesystem::copy_file(node_->paths.state, state_dir_ + "/state.json");
    // Points the node at the copy, so saves go into the removable directory.
    node_->paths.state = state_dir_ + "/state.json";
    // Added before the server starts, so start-up installs peer b.
    EditState(node_->paths, [](cluster::State& s) { s.nodes["b"] = PeerNode("b", "10.99.0.2"); });
    auto srv = NewServer(*node_);
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    srv_ = std::move(*srv);
    ASSERT_EQ(kernel_.peers(), std::set<std::string>{"pub-b"});
  }

  // Clones the current state and adds node c, with a version a minute past the wall clock.
  static cluster::State NextState(const cluster::State& current) {
    cluster::State next = cluster::CloneState(current);
    // Ahead of the wall clock too: a commit never takes a version below
    // either, and these tests compare the committed state whole.
    next.version = cluster::NewVersion(base::SystemClock().Now()) + 60'000;
    next.nodes["c"] = PeerNode("c", "10.99.0.3");
    return next;
  }

  // Text form of the server's metrics, searched for the counters.
  std::string Metrics() { return srv_->metrics()->Expose(); }

  std::unique_ptr<TestNode> node_;
  FakeKernelPeers kernel_;
  std::string state_dir_;
  std::unique_ptr<Server> srv_;
};

// A good commit installs c, replaces the in-memory state and writes c to the file. The apply
// counter reads 2: the start-up apply and this one.
TEST_F(CommitTest, WithWireGuardAppliesThenSaves) {
  srv_->Mutate([&](daemon::Server::Txn& txn) {
    const cluster::State next = NextState(txn.state());
    ASSERT_TRUE(txn.CommitWithWireGuard(next).has_value());
    EXPECT_EQ(kernel_.peers(), (std::set<std::string>{"pub-b", "pub-c"}));
    EXPECT_EQ(cluster::EncodeJson(txn.state()), cluster::EncodeJson(next));
    EXPECT_EQ(config::LoadStateWithMigrations(node_->paths)->value.nodes.count("c"), 1u);
    EXPECT_THAT(Metrics(), HasSubstr("meshkeep_state_commit_total{result=\"ok\"} 1"));
    EXPECT_THAT(Metrics(), HasSubstr("meshkeep_wg_apply_total{result=\"ok\"} 2"));
  });
}

// With the state directory gone, the save fails after the apply. The previous plan is then applied
// again, which removes pub-c, and the in-memory state is unchanged. The apply counter reaches 3
// (start-up, commit and roll-back) while the commit counter records one error and no ok.
TEST_F(CommitTest, SaveFailureRollsTheHostBack) {
  std::filesystem::remove_all(state_dir_);
  srv_->Mutate([&](daemon::Server::Txn& txn) {
    const std::string before = cluster::EncodeJson(txn.state());
    // Clears start-up commands, so the call text holds only this commit's.
    node_->runner.ClearCalls();

    auto s = txn.CommitWithWireGuard(NextState(txn.state()));
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), StartsWith("save state: "));
    EXPECT_THAT(s.error().message(), HasSubstr("no such file or directory"));
    // The new plan reached the host, then the previous one was applied again.
    EXPECT_THAT(node_->runner.CallsText(), HasSubstr("wg set meshkeep0 peer pub-c allowed-ips 10.99.0.3/32"));
    EXPECT_THAT(node_->runner.CallsText(), HasSubstr("wg set meshkeep0 peer pub-c remove"));
    EXPECT_EQ(kernel_.peers(), std::set<std::string>{"pub-b"});
    EXPECT_EQ(cluster::EncodeJson(txn.state()), before);
    EXPECT_THAT(Metrics(), HasSubstr("meshkeep_state_commit_total{result=\"error\"} 1"));
    EXPECT_THAT(Metrics(), Not(HasSubstr("meshkeep_state_commit_total{result=\"ok\"}")));
    EXPECT_THAT(Metrics(), HasSubstr("meshkeep_wg_apply_total{result=\"ok\"} 3"));
  });
}

// The roll-back's failure goes only to stderr. The caller gets the save error alone, and the
// transaction's state still lacks c.
TEST_F(CommitTest, FailedRollBackIsLoggedAndTheSaveErrorReturned) {
  std::filesystem::remove_all(state_dir_);
  // The commit's own apply passes; the roll-back's address step fails.
  node_->runner.FailOn({"ip", "address", "replace"}, 2, "rollback boom");
  srv_->Mutate([&](daemon::Server::Txn& txn) {
    ::testing::internal::CaptureStderr();
    auto s = txn.CommitWithWireGuard(NextState(txn.state()));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), StartsWith("save state: "));
    EXPECT_THAT(s.error().message(), Not(HasSubstr("boom")));
    EXPECT_THAT(log, HasSubstr("rollback wireguard after save failure: "));
    EXPECT_THAT(log, HasSubstr("rollback boom"));
    EXPECT_EQ(txn.state().nodes.count("c"), 0u);
  });
}

// The wg set peer call fails, so the commit stops at the apply. The error wraps the runner's
// reason, and neither memory nor the file changes. No commit counter appears at all, and the apply
// counter records one error.
TEST_F(CommitTest, ApplyFailureSavesNothing) {
  node_->runner.FailOn({"wg", "set", "meshkeep0", "peer"}, 1, "peer boom");
  const std::string file_before = ReadFile(node_->paths.state);
  srv_->Mutate([&](daemon::Server::Txn& txn) {
    const std::string before = cluster::EncodeJson(txn.state());
    auto s = txn.CommitWithWireGuard(NextState(txn.state()));
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), StartsWith("reconfigure wireguard: "));
    EXPECT_THAT(s.error().message(), HasSubstr("peer boom"));
    EXPECT_EQ(cluster::EncodeJson(txn.state()), before);
    EXPECT_EQ(ReadFile(node_->paths.state), file_before);
    EXPECT_THAT(Metrics(), Not(HasSubstr("meshkeep_state_commit_total")));
    EXPECT_THAT(Metrics(), HasSubstr("meshkeep_wg_apply_total{result=\"error\"} 1"));
  });
}

// Commit saves without any host command. A second commit after the directory is removed fails and
// leaves the first committed state in memory, so each outcome is counted once.
TEST_F(CommitTest, WithoutWireGuard) {
  srv_->Mutate([&](daemon::Server::Txn& txn) {
    node_->runner.ClearCalls();
    cluster::State next = NextState(txn.state());
    ASSERT_TRUE(txn.Commit(next).has_value());
    EXPECT_EQ(node_->runner.CallsText(), "") << "no host change";
    EXPECT_EQ(cluster::EncodeJson(txn.state()), cluster::EncodeJson(next));

    std::filesystem::remove_all(state_dir_);
    cluster::State later = NextState(txn.state());
    later.version += 1;
    auto s = txn.Commit(later);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), StartsWith("save state: "));
    EXPECT_EQ(cluster::EncodeJson(txn.state()), cluster::EncodeJson(next));
    EXPECT_THAT(Metrics(), HasSubstr("meshkeep_state_commit_total{result=\"ok\"} 1"));
    EXPECT_THAT(Metrics(), HasSubstr("meshkeep_state_commit_total{result=\"error\"} 1"));
  });
}

// EncodedStateShared hands out a shared, cached encoding. The same object comes back while nothing
// changes, and ReplaceInMemory alone, with no save, makes the next call encode the new state.
TEST_F(CommitTest, EncodedStateFollowsEveryChange) {
  auto first = srv_->EncodedStateShared();
  // Compares the pointers, not the text, so this shows the very same object is returned.
  EXPECT_EQ(srv_->EncodedStateShared(), first) << "cached while the state is unchanged";
  EXPECT_EQ(*first, cluster::EncodeJson(srv_->CloneStateShared()));
  srv_->Mutate([&](daemon::Server::Txn& txn) {
    cluster::State next = NextState(txn.state());
    // Also changes a field on an existing node, besides adding c.
    next.nodes["b"].last_seen = base::Time::FromUnix(1'700'000'000, 0);
    txn.ReplaceInMemory(next);
  });
  auto second = srv_->EncodedStateShared();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(*second, cluster::EncodeJson(srv_->CloneStateShared()));
}

}  // namespace
}  // namespace meshkeep::daemon
