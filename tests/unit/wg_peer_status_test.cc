/*
 * Checks how `wg show <iface> dump` text becomes a map of peer status keyed by public key, and how
 * GetPeerStatuses runs that command through a scripted FakeCommandRunner. ParsePeerDump is driven
 * by a table of dumps built from a fixed first line plus peer lines from Line. Each row is
 * compared field by field. The GetPeerStatuses tests cover name trimming, blank names and the
 * error passed through from the runner.
 */
#include "wg/peer_status.h"

#include <gtest/gtest.h>

#include "fakes/fake_runner.h"

namespace meshkeep::wg {
namespace {

using fakes::FakeCommandRunner;

// First line of every non-empty dump: only four tab-separated fields, so the parser must not count
// it as a peer (see the "interface line only" rows).
constexpr char kIfaceLine[] =
    "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\tHIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\t51820\toff";
constexpr char kA[] = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
constexpr char kB[] = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";

// What a test expects of one peer: endpoint and handshake seconds (0 = zero time).
struct Want {
  std::string endpoint;
  int64_t handshake = 0;
};

std::string Line(const std::string& key, const std::string& endpoint, const std::string& handshake,
                 char sep = '\t') {
  std::string s = key + sep + "(none)" + sep + endpoint + sep + "10.99.0.3/32" + sep + handshake;
  return s + sep + "1024" + sep + "2048" + sep + "25";
}

TEST(ParsePeerDump, Cases) {
  struct Row {
    const char* name;
    std::string dump;
    std::map<std::string, Want> want;
  };
  const std::string iface = kIfaceLine;
  // The rows pin these rules: "(none)" as endpoint becomes empty, a negative or non-numeric
  // handshake becomes the zero time, four-field lines are skipped, blank lines and padding are
  // ignored, and a second line for the same key replaces the first.
  const std::vector<Row> rows = {
      {"empty output", "", {}},
      {"blank output", " \n\t\n", {}},
      {"interface line only", iface, {}},
      {"interface line and trailing newline", iface + "\n", {}},
      {"handshake and endpoint",
       iface + "\n" + Line(kA, "203.0.113.7:51820", "1700000000"),
       {{kA, {"203.0.113.7:51820", 1700000000}}}},
      {"no endpoint, no handshake", iface + "\n" + Line(kA, "(none)", "0"), {{kA, {"", 0}}}},
      {"IPv6 endpoint",
       iface + "\n" + Line(kA, "[2001:db8::1]:51820", "5"),
       {{kA, {"[2001:db8::1]:51820", 5}}}},
      {"negative and garbage handshakes are zero",
       iface + "\n" + Line(kA, "(none)", "-7") + "\n" + Line(kB, "(none)", "soon"),
       {{kA, {"", 0}}, {kB, {"", 0}}}},
      {"space separated line",
       iface + "\n" + Line(kA, "198.51.100.1:1", "42", ' '),
       {{kA, {"198.51.100.1:1", 42}}}},
      {"short lines skipped",
       iface + "\n" + kA + "\t(none)\t1.2.3.4:5\t10.0.0.1/32\n" + "a b c d\n" + Line(kB, "(none)", "9"),
       {{kB, {"", 9}}}},
      {"blank lines and padding skipped",
       iface + "\n\n   \n  " + Line(kA, "(none)", "3") + "  \n",
       {{kA, {"", 3}}}},
      {"later line for a key wins",
       iface + "\n" + Line(kA, "1.1.1.1:1", "1") + "\n" + Line(kA, "2.2.2.2:2", "2"),
       {{kA, {"2.2.2.2:2", 2}}}},
      {"two peers",
       iface + "\n" + Line(kA, "1.1.1.1:1", "10") + "\n" + Line(kB, "(none)", "0"),
       {{kA, {"1.1.1.1:1", 10}}, {kB, {"", 0}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = ParsePeerDump(row.dump);
    // Matching sizes first proves nothing extra, such as the interface line, was added as a peer.
    ASSERT_EQ(got.size(), row.want.size());
    for (const auto& [key, want] : row.want) {
      SCOPED_TRACE(key);
      auto it = got.find(key);
      ASSERT_NE(it, got.end());
      EXPECT_EQ(it->second.public_key, key);
      EXPECT_EQ(it->second.observed_endpoint, want.endpoint);
      // A zero handshake must be the zero time value itself, not a time at Unix second 0.
      if (want.handshake == 0) {
        EXPECT_TRUE(it->second.latest_handshake_time.IsZero());
      } else {
        EXPECT_EQ(it->second.latest_handshake_time.Unix(), want.handshake);
        // Non-zero handshakes must come back in UTC with whole seconds, so 1700000000 reads back
        // exactly.
        EXPECT_EQ(it->second.latest_handshake_time.OffsetSeconds(), 0);
        EXPECT_EQ(it->second.latest_handshake_time.Nanosecond(), 0);
      }
    }
  }
}

TEST(GetPeerStatuses, RunsDumpForTheTrimmedName) {
  FakeCommandRunner fake;
  fake.On({"wg", "show", "meshkeep0", "dump"})
      .Return(std::string(kIfaceLine) + "\n" + Line(kA, "(none)", "0"));
  // Surrounding spaces and the newline are trimmed before the name goes into argv, so exactly one
  // `wg show meshkeep0 dump` is run.
  auto got = GetPeerStatuses(fake, " meshkeep0\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(fake.CallsText(), "wg show meshkeep0 dump\n");
}

TEST(GetPeerStatuses, BlankNameRunsNothing) {
  FakeCommandRunner fake;
  // Names made only of whitespace give an empty success, and no command is run for any of them.
  for (const char* name : {"", " ", "\t\n"}) {
    auto got = GetPeerStatuses(fake, name);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  EXPECT_EQ(fake.CallsText(), "");
}

TEST(GetPeerStatuses, CommandErrorIsReturnedUnwrapped) {
  FakeCommandRunner fake;
  // On({"wg"}) matches any call starting with `wg`; the expected message is the runner's own text,
  // with no prefix from GetPeerStatuses.
  fake.On({"wg"}).FailExit(1, "Unable to access interface: No such device");
  auto got = GetPeerStatuses(fake, "meshkeep0");
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().message(),
      "wg show meshkeep0 dump failed: exit status 1 (output: Unable to access interface: No such device)");
}

}  // namespace
}  // namespace meshkeep::wg
