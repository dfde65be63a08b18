/*
 * Tests ConfigureInterface, ReconcilePeers, ConfigurePeers and PeerSetArgs against a
 * FakeCommandRunner that records each command's argv and standard input, then compares the
 * recorded command text with an exact expected sequence. The fixture points TMPDIR at a fresh
 * empty directory for each test and restores the old value afterwards, so any key file written
 * through TMPDIR makes that directory non-empty. The fake's rule for `wg set ... private-key`
 * calls NoKeyFileNow at the moment the key is applied. After a run, ExpectKeyOnStdinOnly checks
 * that the key reached only that command, and only through standard input. Each test adds fake
 * responses first, then calls the function under test, then inspects Calls().
 */
#include "wg/interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "fakes/fake_runner.h"

namespace meshkeep::wg {
namespace {

namespace fs = std::filesystem;
using fakes::FakeCommandRunner;

constexpr char kKey[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr char kPeerA[] = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
constexpr char kPeerB[] = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";
constexpr char kPeerC[] = "gN65BkIKy1eCE9pP1wdc8ROUtkHLF2PfAqYdyYBz6EA=";
constexpr char kPeerD[] = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// One peer row for DumpText; a keepalive of zero or less is written as "off", the way the dump
// shows a disabled keepalive.
struct DumpPeer {
  std::string key, endpoint, allowed_ips;
  int keepalive;
};

// `wg show IF dump` text: the interface line, then one line per peer.
std::string DumpText(const std::vector<DumpPeer>& peers) {
  // Interface line in dump field order: private key, public key, listen port, fwmark.
  std::string text = std::string(kKey) + "\tPUBLIC\t51820\toff\n";
  for (const DumpPeer& p : peers) {
    text += p.key + "\t(none)\t" + p.endpoint + "\t" + p.allowed_ips + "\t0\t0\t0\t" +
            (p.keepalive > 0 ? std::to_string(p.keepalive) : "off") + "\n";
  }
  return text;
}

// Every test gets its own TMPDIR, so "no key file left" means "directory empty".
class InterfaceTest : public ::testing::Test {
 protected:
  // Records whether TMPDIR was set, not just its value, so TearDown can unset it rather than set
  // it to an empty string.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    had_tmpdir_ = old != nullptr;
    // The template is built before TMPDIR is overridden, and mkdtemp rewrites the trailing XXXXXX
    // in templ's buffer, so templ then names the created directory.
    std::string templ = (fs::temp_directory_path() / "wg-iface-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    tmpdir_ = templ;
    setenv("TMPDIR", tmpdir_.c_str(), 1);
    // NewFake runs last because its hook checks tmpdir_, which must already exist.
    NewFake();
  }

  // A fresh fake that looks, while `wg set ... private-key` runs, for any
  // file the key could have been put in.
  void NewFake() {
    // Replacing the fake discards the earlier fake's rules and recorded calls; the hook captures
    // the fixture, not the fake, so it stays valid across replacements.
    fake_ = std::make_unique<FakeCommandRunner>();
    // The rule matches any command beginning with these words, whatever path and port follow.
    fake_->On({"wg", "set", "meshkeep0", "private-key"}).Do([this](const FakeCommandRunner::Argv&) {
      NoKeyFileNow();
      // An empty successful result lets the run continue to the address step.
      return base::Result<std::string>("");
    });
  }
  void TearDown() override {
    if (had_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // TMPDIR is restored first, so the directory being removed is no longer the process's temp
    // directory.
    fs::remove_all(tmpdir_);
  }

  // The counter lets a test prove the hook actually ran; besides the per-test directory, /tmp
  // itself is scanned for files named with the meshkeep-key- prefix.
  void NoKeyFileNow() {
    ++key_checks_;
    EXPECT_TRUE(TmpDirEmpty());
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("meshkeep-key-")) << entry.path();
    }
  }

  // The key went to `wg set` on standard input and to no other command.
  void ExpectKeyOnStdinOnly() const {
    // calls and inputs are parallel lists: index i holds the argv and the standard input (nullopt
    // when none) of the same command, which the size check guarantees.
    const auto calls = fake_->calls();
    const auto inputs = fake_->inputs();
    ASSERT_EQ(calls.size(), inputs.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      // Matches argv of the form wg set IF private-key PATH ...; indices 1 and 3 count the program
      // name as word 0.
      const bool key_set = calls[i].size() >= 5 && calls[i][1] == "set" && calls[i][3] == "private-key";
      if (key_set) {
        EXPECT_EQ(calls[i][4], "/dev/stdin");
        EXPECT_EQ(inputs[i], std::optional<std::string>(kKey));  // exactly the key: no newline added
      } else {
        EXPECT_EQ(inputs[i], std::nullopt) << FakeCommandRunner::Join(calls[i]);
      }
      // No word of any command may contain the key even as a substring, which also rules out forms
      // such as private-key=KEY.
      for (const std::string& word : calls[i]) EXPECT_EQ(word.find(kKey), std::string::npos);
    }
  }

  std::string Calls() const { return fake_->CallsText(); }

  bool TmpDirEmpty() const { return fs::is_empty(tmpdir_); }

  // Fixes the interface, address and key, so tests vary only the peers and the port; 51820 matches
  // the port in DumpText's interface line.
  base::Status Configure(const std::vector<PeerConfig>& peers, int port = 51820) {
    return ConfigureInterface(*fake_, "meshkeep0", kKey, port, "10.99.0.2/24", peers);
  }

  std::unique_ptr<FakeCommandRunner> fake_;
  std::string tmpdir_;
  // How many times the private-key hook ran during this test.
  int key_checks_ = 0;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

// Expected order: probe, key and port, address, link up, dump, then removal of listed peers that
// are not desired, then one batched set for the desired peers whose dump row differs.
TEST_F(InterfaceTest, FullRunOnExistingInterface) {
  // C must go; A's endpoint and B's allowed IPs drifted.
  fake_->On({"wg", "show", "meshkeep0", "dump"})
      .Return(DumpText({{kPeerC, "(none)", "10.99.0.9/32", 0},
                        {kPeerA, "198.51.100.1:51820", "10.99.0.3/32,192.168.50.0/24", 25},
                        {kPeerB, "(none)", "10.99.0.21/32", 0}}));
  ASSERT_TRUE(Configure({{kPeerA, "203.0.113.7:51820", {"10.99.0.3/32", "192.168.50.0/24"}, 25},
                         {kPeerB, "", {"10.99.0.20/32"}, 0}}));
  // A drifted only in its endpoint but is set with every field; B gets neither endpoint nor
  // keepalive words because those are empty and zero.
  EXPECT_EQ(Calls(), std::string() +
                         "ip link show dev meshkeep0\n"
                         "wg set meshkeep0 private-key /dev/stdin listen-port 51820\n"
                         "ip address replace 10.99.0.2/24 dev meshkeep0\n"
                         "ip link set up dev meshkeep0\n"
                         "wg show meshkeep0 dump\n"
                         "wg set meshkeep0 peer " +
                         kPeerC +
                         " remove\n"
                         "wg set meshkeep0 peer " +
                         kPeerA +
                         " allowed-ips 10.99.0.3/32,192.168.50.0/24 endpoint 203.0.113.7:51820"
                         " persistent-keepalive 25 peer " +
                         kPeerB + " allowed-ips 10.99.0.20/32\n");
  EXPECT_TRUE(TmpDirEmpty());
}

// A non-zero exit from the probe is what inserts `ip link add`; with no peers desired, the run
// ends after the dump.
TEST_F(InterfaceTest, CreatesTheInterfaceWhenTheProbeFails) {
  fake_->On({"ip", "link", "show"}).FailExit(1, "Device \"meshkeep0\" does not exist.");
  ASSERT_TRUE(Configure({}));
  EXPECT_EQ(Calls(),
            "ip link show dev meshkeep0\n"
            "ip link add dev meshkeep0 type wireguard\n"
            "wg set meshkeep0 private-key /dev/stdin listen-port 51820\n"
            "ip address replace 10.99.0.2/24 dev meshkeep0\n"
            "ip link set up dev meshkeep0\n"
            "wg show meshkeep0 dump\n");
}

// listen-port is appended only for a port above zero, so 0 and -1 leave the key command ending at
// /dev/stdin.
TEST_F(InterfaceTest, ListenPortOnlyWhenPositive) {
  const std::vector<std::pair<int, std::string>> rows = {
      {51820, "wg set meshkeep0 private-key /dev/stdin listen-port 51820\n"},
      {1, "wg set meshkeep0 private-key /dev/stdin listen-port 1\n"},
      {0, "wg set meshkeep0 private-key /dev/stdin\n"},
      {-1, "wg set meshkeep0 private-key /dev/stdin\n"},
  };
  for (const auto& [port, want] : rows) {
    SCOPED_TRACE("port " + std::to_string(port));
    // The fake is reused across rows, so the calls are cleared and each search sees only its own
    // run.
    fake_->ClearCalls();
    ASSERT_TRUE(Configure({}, port));
    std::string calls = Calls();
    // Prefixing "\n" anchors the match at a line start, which is possible because the probe always
    // comes before the key command.
    EXPECT_NE(calls.find("\n" + want), std::string::npos) << calls;
    EXPECT_TRUE(TmpDirEmpty());
  }
}

TEST_F(InterfaceTest, MissingInputsFailBeforeAnyCommand) {
  struct Row {
    std::string iface, key, address, want;
  };
  // The last row shows the order of the checks: with every input empty, the interface name is
  // reported first.
  const std::vector<Row> rows = {
      {"", kKey, "10.99.0.2/24", "interface name is required"},
      {"meshkeep0", "", "10.99.0.2/24", "private key is required"},
      {"meshkeep0", kKey, "", "address CIDR is required"},
      {"", "", "", "interface name is required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    auto st = ConfigureInterface(*fake_, row.iface, row.key, 51820, row.address, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), row.want);
  }
  // Checked once after all rows: none of the invalid inputs ran any command.
  EXPECT_EQ(fake_->CallsText(), "");
  EXPECT_TRUE(TmpDirEmpty());
}

// Each step's failure ends the run with that step's message, after exactly
// the commands before it, and leaves no key file behind.
TEST_F(InterfaceTest, EachFailingStepStopsWithItsMessage) {
  // Commands shared by every row up to and including the key step.
  const std::string prefix =
      "ip link show dev meshkeep0\n"
      "wg set meshkeep0 private-key /dev/stdin listen-port 51820\n";
  // Every successful command before peer handling, ending with the dump.
  const std::string through_up = prefix +
                                 "ip address replace 10.99.0.2/24 dev meshkeep0\n"
                                 "ip link set up dev meshkeep0\n"
                                 "wg show meshkeep0 dump\n";
  struct Row {
    const char* name;
    std::function<void(FakeCommandRunner&)> arrange;
    std::string want_error;
    std::string want_calls;
  };
  const std::vector<Row> rows = {
      {"interface creation",
       [](FakeCommandRunner& f) {
         // A failing probe sends the run to creation; the expected message shows the runner's
         // format of program, arguments, exit status and output.
         f.On({"ip", "link", "show"}).FailExit(1);
         f.On({"ip", "link", "add"}).FailExit(2, "Error: Unknown device type.");
       },
       "ip link add: ip link add dev meshkeep0 type wireguard failed: exit status 2 (output: Error: Unknown "
       "device type.)",
       "ip link show dev meshkeep0\nip link add dev meshkeep0 type wireguard\n"},
      {"key and port",
       [](FakeCommandRunner& f) {
         f.FailOn({"wg", "set", "meshkeep0", "private-key"}, 1, "boom");
       },
       "wg set: boom", prefix},
      {"address",
       [](FakeCommandRunner& f) {
         f.On({"ip", "address"}).Fail("boom");
       },
       "ip address replace: boom", prefix + "ip address replace 10.99.0.2/24 dev meshkeep0\n"},
      {"link up",
       [](FakeCommandRunner& f) {
         f.On({"ip", "link", "set"}).Fail("boom");
       },
       "ip link set up: boom",
       prefix + "ip address replace 10.99.0.2/24 dev meshkeep0\nip link set up dev meshkeep0\n"},
      {"peer listing",
       [](FakeCommandRunner& f) {
         f.On({"wg", "show"}).Fail("boom");
       },
       "wg show dump: boom", through_up},
      {"peer removal",
       [](FakeCommandRunner& f) {
         // With A, B and C desired, only D is stale; its failed removal ends the run before any
         // peer is set.
         f.On({"wg", "show"})
             .Return(DumpText({{kPeerB, "(none)", "10.99.0.4/32", 0},
                               {kPeerD, "(none)", "(none)", 0},
                               {kPeerC, "(none)", "10.99.0.5/32", 0}}));
         f.On({"wg", "set", "meshkeep0", "peer", kPeerD}).Fail("boom");
       },
       std::string("wg remove peer ") + kPeerD + ": boom",
       through_up + "wg set meshkeep0 peer " + kPeerD + " remove\n"},
      {"second peer: the batch fails, then each peer alone, the others still set",
       [](FakeCommandRunner& f) {
         // Any command naming B fails; the three-peer batch therefore fails, each peer is retried
         // alone, A and C still succeed, and B's error is returned.
         f.On({"wg", "set", "meshkeep0", "peer"})
             .Do([](const FakeCommandRunner::Argv& argv) -> base::Result<std::string> {
               if (std::find(argv.begin(), argv.end(), kPeerB) != argv.end()) return base::Fail("boom");
               return std::string();
             });
       },
       "wg set peer: boom",
       through_up + "wg set meshkeep0 peer " + kPeerA + " allowed-ips 10.99.0.3/32 peer " + kPeerB +
           " allowed-ips 10.99.0.4/32 peer " + kPeerC + " allowed-ips 10.99.0.5/32\n" +
           "wg set meshkeep0 peer " + kPeerA + " allowed-ips 10.99.0.3/32\n" + "wg set meshkeep0 peer " +
           kPeerB + " allowed-ips 10.99.0.4/32\n" + "wg set meshkeep0 peer " + kPeerC +
           " allowed-ips 10.99.0.5/32\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh fake per row keeps earlier rules and calls from leaking; the row's rules are added
    // after the key hook.
    NewFake();
    row.arrange(*fake_);
    auto st = Configure({{kPeerA, "", {"10.99.0.3/32"}, 0},
                         {kPeerB, "", {"10.99.0.4/32"}, 0},
                         {kPeerC, "", {"10.99.0.5/32"}, 0}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), row.want_error);
    EXPECT_EQ(Calls(), row.want_calls);
    EXPECT_TRUE(TmpDirEmpty());
  }
}

TEST_F(InterfaceTest, PrivateKeyGoesToWgOnStandardInputAndNeverToAFile) {
  fake_->On({"wg", "show", "meshkeep0", "peers"}).Return(kPeerC);
  ASSERT_TRUE(Configure({{kPeerA, "", {"10.99.0.3/32"}, 0}}));
  // Exactly one check means the key command ran once, with the hook active.
  EXPECT_EQ(key_checks_, 1);
  ExpectKeyOnStdinOnly();
  EXPECT_TRUE(TmpDirEmpty());
}

// ReconcilePeers removes, in listed order, each key from `wg show IF peers` that no desired peer
// has.
TEST_F(InterfaceTest, StalePeersAreRemovedInListedOrder) {
  struct Row {
    const char* name;
    std::vector<PeerConfig> peers;
    std::string listed;
    std::vector<std::string> removed;
  };
  const std::vector<Row> rows = {
      {"extras in listing order",
       {{kPeerB, "", {}, 0}},
       std::string(kPeerC) + "\n" + kPeerB + "\n\n " + kPeerA,
       {kPeerC, kPeerA}},
      {"empty list removes all", {}, std::string(kPeerA) + "\t" + kPeerB, {kPeerA, kPeerB}},
      {"empty key protects nothing", {{"", "", {"10.0.0.1/32"}, 0}}, kPeerA, {kPeerA}},
      {"nothing listed", {{kPeerA, "", {}, 0}}, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCommandRunner fake;
    fake.On({"wg", "show", "meshkeep0", "peers"}).Return(row.listed);
    ASSERT_TRUE(ReconcilePeers(fake, "meshkeep0", row.peers));
    std::vector<std::string> removed;
    for (const auto& argv : fake.calls()) {
      // A removal is exactly wg set IF peer KEY remove, six words with the key at index 4.
      if (argv.size() == 6 && argv[5] == "remove") removed.push_back(argv[4]);
    }
    EXPECT_EQ(removed, row.removed);
  }
}

// Each word group appears only when its field is set: allowed-ips when the list is non-empty,
// endpoint when non-empty, persistent-keepalive when above zero; an empty key gives no command.
TEST(PeerCommands, ShapeFollowsTheSetFields) {
  struct Row {
    const char* name;
    PeerConfig peer;
    std::string want;  // empty: no command at all
  };
  const std::string k = kPeerA;
  const std::vector<Row> rows = {
      {"everything",
       {k, "203.0.113.7:51820", {"10.99.0.3/32", "192.168.50.0/24"}, 25},
       "wg set meshkeep0 peer " + k +
           " allowed-ips 10.99.0.3/32,192.168.50.0/24 endpoint 203.0.113.7:51820 persistent-keepalive 25"},
      {"client without endpoint",
       {k, "", {"10.99.0.20/32"}, 0},
       "wg set meshkeep0 peer " + k + " allowed-ips 10.99.0.20/32"},
      {"bare", {k, "", {}, 0}, "wg set meshkeep0 peer " + k},
      {"negative keepalive", {k, "", {}, -5}, "wg set meshkeep0 peer " + k},
      {"endpoint and keepalive",
       {k, "[2001:db8::1]:51820", {}, 10},
       "wg set meshkeep0 peer " + k + " endpoint [2001:db8::1]:51820 persistent-keepalive 10"},
      {"allowed ips kept verbatim",
       {k, "", {" 10.0.0.1/32", "10.0.0.2/32 "}, 0},
       "wg set meshkeep0 peer " + k + " allowed-ips  10.0.0.1/32,10.0.0.2/32 "},
      {"empty key", {"", "203.0.113.7:51820", {"10.0.0.1/32"}, 25}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCommandRunner fake;
    ASSERT_TRUE(ConfigurePeers(fake, "meshkeep0", {row.peer}));
    // CallsText ends each command with a newline.
    EXPECT_EQ(fake.CallsText(), row.want.empty() ? "" : row.want + "\n");
  }
}

TEST(PeerCommands, AllowedIpsAreOneArgument) {
  // The argv excludes the program name, and every allowed IP is packed into one comma-joined word.
  EXPECT_EQ(PeerSetArgs("mk0", {"K", "", {"10.0.0.1/32", "10.0.0.2/32"}, 0}),
            (std::vector<std::string>{"set", "mk0", "peer", "K", "allowed-ips", "10.0.0.1/32,10.0.0.2/32"}));
}

TEST(PeerCommands, DuplicateKeysRunInListOrder) {
  FakeCommandRunner fake;
  // Duplicate keys are not merged: each entry gets its own command, in list order.
  ASSERT_TRUE(ConfigurePeers(fake, "meshkeep0",
                             {{kPeerA, "", {"10.0.0.1/32"}, 0}, {kPeerA, "", {"10.0.0.2/32"}, 0}}));
  EXPECT_EQ(fake.CallsText(), std::string("wg set meshkeep0 peer ") + kPeerA + " allowed-ips 10.0.0.1/32\n" +
                                  "wg set meshkeep0 peer " + kPeerA + " allowed-ips 10.0.0.2/32\n");
}

}  // namespace
}  // namespace meshkeep::wg
