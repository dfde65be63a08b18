/*
 * Tests how ApplyPeerChanges turns a `wg show IF dump` listing and a desired peer list into the
 * fewest commands. It parses the kernel rows with ParseKernelPeers and removes undesired peers in
 * batched commands. It then sets only the desired peers whose relevant fields differ, packing them
 * into batches limited by kMaxPeerBatchArgBytes. When a batch fails, it retries each peer alone.
 * The fake returns crafted dump text, and each test compares the exact commands that follow the
 * dump.
 */
#include "wg/peer_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/fake_runner.h"

namespace meshkeep::wg {
namespace {

using fakes::FakeCommandRunner;

constexpr char kPrivate[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr char kA[] = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
constexpr char kB[] = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";
constexpr char kC[] = "gN65BkIKy1eCE9pP1wdc8ROUtkHLF2PfAqYdyYBz6EA=";
constexpr char kD[] = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

struct DumpPeer {
  // keepalive is kept as the dump's own text, "off" or a number of seconds.
  std::string key, endpoint, allowed_ips, keepalive;
};

std::string DumpText(const std::vector<DumpPeer>& peers) {
  std::string text = std::string(kPrivate) + "\tPUBLIC\t51820\toff\n";
  for (const DumpPeer& p : peers) {
    // Non-zero handshake and transfer fields, which parsing must skip.
    text += p.key + "\t(none)\t" + p.endpoint + "\t" + p.allowed_ips + "\t1700000000\t10\t20\t" +
            p.keepalive + "\n";
  }
  return text;
}

// Turns a key into std::string so that + chains starting with a string literal compile.
std::string K(const char* key) {
  return key;
}

TEST(ParseKernelPeers, ReadsTheFieldsAnApplySets) {
  // The interface line is skipped, a row with an empty key is dropped, and a line with too few
  // fields is ignored, leaving two peers.
  const std::string dump = DumpText({{kA, "203.0.113.7:51820", "10.99.0.3/32,192.168.50.0/24", "25"},
                                     {kB, "(none)", "(none)", "off"},
                                     {"", "(none)", "(none)", "off"}}) +
                           "short\tline\n";
  const std::vector<KernelPeer> peers = ParseKernelPeers(dump);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].public_key, kA);
  EXPECT_EQ(peers[0].endpoint, "203.0.113.7:51820");
  EXPECT_EQ(peers[0].allowed_ips, (std::vector<std::string>{"10.99.0.3/32", "192.168.50.0/24"}));
  EXPECT_EQ(peers[0].persistent_keepalive_seconds, 25);
  EXPECT_EQ(peers[1].public_key, kB);
  // "(none)" reads as an empty endpoint and an empty allowed-IP list, and "off" reads as keepalive
  // 0.
  EXPECT_EQ(peers[1].endpoint, "");
  EXPECT_TRUE(peers[1].allowed_ips.empty());
  EXPECT_EQ(peers[1].persistent_keepalive_seconds, 0);
  EXPECT_TRUE(ParseKernelPeers(std::string(kPrivate) + "\tPUBLIC\t51820\toff").empty());
  for (const KernelPeer& p : peers) EXPECT_NE(p.public_key, kPrivate);
}

// The commands one application runs after `wg show IF dump`, for the kernel's
// peers and the desired list.
TEST(ApplyPeerChanges, RunsOnlyWhatDiffers) {
  const std::string set = "wg set mk0 ";
  struct Row {
    const char* name;
    std::vector<DumpPeer> kernel;
    std::vector<PeerConfig> desired;
    std::string want;  // commands after the dump
  };
  const std::vector<Row> rows = {
      {"no change",
       {{kA, "203.0.113.7:51820", "10.99.0.3/32,192.168.50.0/24", "25"},
        {kB, "(none)", "10.99.0.4/32", "off"}},
       {{kA, "203.0.113.7:51820", {"192.168.50.0/24", "10.99.0.3/32"}, 25}, {kB, "", {"10.99.0.4/32"}, 0}},
       ""},
      {"no change: fields the apply leaves alone are not compared",
       {{kA, "198.51.100.9:40000", "10.99.0.3/32", "off"}, {kB, "(none)", "10.99.0.4/32", "25"}},
       {{kA, "", {"10.99.0.3/32"}, 0}, {kB, "", {}, 0}},
       ""},
      {"no change: prefixes compare in the kernel's form",
       {{kA, "[2001:db8::1]:51820", "10.0.0.0/8", "off"}},
       {{kA, "[2001:0db8:0::1]:51820", {"10.1.2.3/8", "10.0.0.0/8"}, 0}},
       ""},
      {"add",
       {{kA, "(none)", "10.99.0.3/32", "off"}},
       {{kA, "", {"10.99.0.3/32"}, 0}, {kB, "203.0.113.8:51820", {"10.99.0.4/32"}, 25}},
       set + "peer " + kB + " allowed-ips 10.99.0.4/32 endpoint 203.0.113.8:51820 persistent-keepalive 25\n"},
      {"remove, batched in the kernel's order",
       {{kC, "(none)", "(none)", "off"},
        {kA, "(none)", "10.99.0.3/32", "off"},
        {kB, "(none)", "(none)", "off"}},
       {{kA, "", {"10.99.0.3/32"}, 0}},
       set + "peer " + kC + " remove peer " + kB + " remove\n"},
      {"remove everything",
       {{kA, "(none)", "10.99.0.3/32", "off"}},
       {{"", "", {"10.99.0.3/32"}, 0}},
       set + "peer " + kA + " remove\n"},
      {"change of each field, and drift made by hand",
       {{kA, "203.0.113.7:51820", "10.99.0.3/32", "25"},
        {kB, "203.0.113.8:51820", "10.99.0.4/32", "25"},
        {kC, "203.0.113.9:51820", "10.99.0.5/32,10.50.0.0/16", "25"},
        {kD, "(none)", "10.99.0.6/32", "off"}},
       {{kA, "203.0.113.70:51820", {"10.99.0.3/32"}, 25},
        {kB, "203.0.113.8:51820", {"10.99.0.4/32"}, 10},
        {kC, "203.0.113.9:51820", {"10.99.0.5/32"}, 25},
        {kD, "", {"10.99.0.6/32"}, 0}},
       set + "peer " + kA +
           " allowed-ips 10.99.0.3/32 endpoint 203.0.113.70:51820 persistent-keepalive 25 peer " + kB +
           " allowed-ips 10.99.0.4/32 endpoint 203.0.113.8:51820 persistent-keepalive 10 peer " + kC +
           " allowed-ips 10.99.0.5/32 endpoint 203.0.113.9:51820 persistent-keepalive 25\n"},
      {"a prefix moving to another peer sets every peer listing it, in list order",
       {{kA, "(none)", "10.99.0.3/32,192.168.50.0/24", "off"},
        {kB, "(none)", "10.99.0.4/32", "off"},
        {kC, "(none)", "10.99.0.5/32", "off"}},
       {{kA, "", {"10.99.0.3/32", "192.168.50.0/24"}, 0},
        {kB, "", {"10.99.0.4/32"}, 0},
        {kC, "", {"10.99.0.5/32", "192.168.50.0/24"}, 0}},
       set + "peer " + kA + " allowed-ips 10.99.0.3/32,192.168.50.0/24 peer " + kC +
           " allowed-ips 10.99.0.5/32,192.168.50.0/24\n"},
      {"a prefix listed twice stays with the later peer without any command",
       {{kA, "(none)", "10.99.0.3/32", "off"}, {kC, "(none)", "10.99.0.5/32,192.168.50.0/24", "off"}},
       {{kA, "", {"10.99.0.3/32", "192.168.50.0/24"}, 0}, {kC, "", {"10.99.0.5/32", "192.168.50.0/24"}, 0}},
       ""},
      {"host names and prefixes only the tool understands are always set",
       {{kA, "203.0.113.7:51820", "10.99.0.3/32", "off"}, {kB, "(none)", "10.99.0.4/32", "off"}},
       {{kA, "node-a.example:51820", {"10.99.0.3/32"}, 0}, {kB, "", {"10.99.0.4"}, 0}},
       set + "peer " + kA + " allowed-ips 10.99.0.3/32 endpoint node-a.example:51820 peer " + kB +
           " allowed-ips 10.99.0.4\n"},
      {"a key listed twice runs both entries in order",
       {{kA, "(none)", "10.0.0.2/32", "off"}},
       {{kA, "", {"10.0.0.1/32"}, 0}, {kA, "", {"10.0.0.2/32"}, 0}},
       set + "peer " + kA + " allowed-ips 10.0.0.1/32 peer " + kA + " allowed-ips 10.0.0.2/32\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCommandRunner fake;
    fake.SetStrict(true);
    fake.OnExact({"wg", "show", "mk0", "dump"}).Return(DumpText(row.kernel));
    fake.On({"wg", "set", "mk0"}).Return("");
    ASSERT_TRUE(ApplyPeerChanges(fake, "mk0", row.desired));
    EXPECT_EQ(fake.CallsText(), "wg show mk0 dump\n" + row.want);
  }
}

std::vector<PeerConfig> ManyPeers(int n) {
  std::vector<PeerConfig> peers;
  for (int i = 0; i < n; ++i) {
    // Distinct 44-character keys.
    std::string key = "peer" + std::to_string(i);
    key.resize(43, 'x');
    key += '=';
    peers.push_back({key,
                     "203.0.113.7:51820",
                     {"10.99." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32"},
                     25});
  }
  return peers;
}

TEST(BatchPeerArgs, StayWithinTheArgumentLimitAndKeepOrder) {
  const std::vector<PeerConfig> peers = ManyPeers(1000);
  const auto batches = BatchPeerSetArgs("meshkeep0", peers);
  // 1000 such peers need more than one batch, but no more than four.
  ASSERT_GT(batches.size(), 1u);
  EXPECT_LE(batches.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& args : batches) {
    // Each argv word costs its length plus a terminating NUL, and "wg" adds 2 + 1.
    size_t bytes = 3;  // "wg" and its terminator
    for (const std::string& a : args) bytes += a.size() + 1;
    EXPECT_LE(bytes, kMaxPeerBatchArgBytes);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "set");
    EXPECT_EQ(args[1], "meshkeep0");
    // The word after each "peer" is collected, to show that every peer appears exactly once and in
    // the original order across batches.
    for (size_t i = 2; i + 1 < args.size(); ++i) {
      if (args[i] == "peer") keys.push_back(args[i + 1]);
    }
  }
  ASSERT_EQ(keys.size(), peers.size());
  for (size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(keys[i], peers[i].public_key);

  // A peer larger than the limit still gets its own command.
  PeerConfig huge{kA, "", {}, 0};
  // 5000 prefixes push one peer past the limit; it gets a batch of its own between B and C, and
  // word 3 of that batch is its key.
  for (int i = 0; i < 5000; ++i) huge.allowed_ips.push_back("10.0." + std::to_string(i % 250) + ".0/24");
  const auto alone = BatchPeerSetArgs("mk0", {{kB, "", {}, 0}, huge, {kC, "", {}, 0}});
  ASSERT_EQ(alone.size(), 3u);
  EXPECT_EQ(alone[1][3], kA);

  // No peers give no batches; a removal batch repeats peer KEY remove for each key.
  EXPECT_TRUE(BatchPeerSetArgs("mk0", {}).empty());
  EXPECT_EQ(
      BatchPeerRemoveArgs("mk0", {kA, kB}),
      (std::vector<std::vector<std::string>>{{"set", "mk0", "peer", kA, "remove", "peer", kB, "remove"}}));
}

// The handler fails any wg set that contains the row's failing word; the expected messages prefix
// the CommandError text with "wg set peer: " or "wg remove peer KEY: ".
TEST(ApplyPeerChanges, FailuresReportThePeerAndSpareTheOthers) {
  struct Row {
    const char* name;
    std::vector<DumpPeer> kernel;
    std::string failing;  // the argv word that makes a command fail
    std::string want_error;
    std::string want_calls;
  };
  const std::vector<PeerConfig> desired = {
      {kA, "", {"10.99.0.3/32"}, 0}, {kB, "", {"10.99.0.4/32"}, 0}, {kC, "", {"10.99.0.5/32"}, 0}};
  const std::string a = " allowed-ips 10.99.0.3/32", b = " allowed-ips 10.99.0.4/32",
                    c = " allowed-ips 10.99.0.5/32";
  const std::vector<Row> rows = {
      {"bad peer in a batch: each peer alone, the first failure returned",
       {},
       "10.99.0.4/32",
       "wg set peer: wg set mk0 failed: exit status 1 (output: bad)",
       "wg set mk0 peer " + K(kA) + a + " peer " + K(kB) + b + " peer " + K(kC) + c + "\n" +
           "wg set mk0 peer " + K(kA) + a + "\nwg set mk0 peer " + K(kB) + b + "\nwg set mk0 peer " + K(kC) +
           c + "\n"},
      {"a single changed peer is not run twice",
       {{kA, "(none)", "10.99.0.3/32", "off"}, {kC, "(none)", "10.99.0.5/32", "off"}},
       "10.99.0.4/32",
       "wg set peer: wg set mk0 failed: exit status 1 (output: bad)",
       "wg set mk0 peer " + K(kB) + b + "\n"},
      {"failed removal stops before any peer is set",
       {{kD, "(none)", "(none)", "off"}, {"DDDD", "(none)", "(none)", "off"}},
       kD,
       "wg remove peer " + K(kD) + ": wg set mk0 failed: exit status 1 (output: bad)",
       "wg set mk0 peer " + K(kD) + " remove peer DDDD remove\nwg set mk0 peer " + K(kD) + " remove\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCommandRunner fake;
    fake.OnExact({"wg", "show", "mk0", "dump"}).Return(DumpText(row.kernel));
    const std::string failing = row.failing;
    fake.On({"wg", "set", "mk0"})
        .Do([failing](const FakeCommandRunner::Argv& argv) -> base::Result<std::string> {
          if (std::find(argv.begin(), argv.end(), failing) != argv.end()) {
            return base::Fail(CommandError("wg", {"set", "mk0"}, "exit status 1", "bad"));
          }
          return std::string();
        });
    auto st = ApplyPeerChanges(fake, "mk0", desired);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), row.want_error);
    EXPECT_EQ(fake.CallsText(), "wg show mk0 dump\n" + row.want_calls);
  }

  FakeCommandRunner listing;
  // A failing dump ends the run with the error prefixed by "wg show dump: ".
  listing.On({"wg", "show"}).Fail("no such device");
  auto st = ApplyPeerChanges(listing, "mk0", desired);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wg show dump: no such device");
}

}  // namespace
}  // namespace meshkeep::wg
