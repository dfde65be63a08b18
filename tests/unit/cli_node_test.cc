/*
 * Checks the command line's node views against fixed inputs. The node list and reachability report
 * are decoded from daemon JSON and then formatted as tab-separated rows. The tests also cover the
 * relay word parser, comma-separated subnet splitting and the JSON body of a node update. Each
 * formatting test decodes first and ASSERTs on the result, so a decode failure stops the test
 * before any output is compared. Every age is measured against the fixed clock kNow, so the
 * expected strings are exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "cli/node_view.h"
#include "cli/run.h"

namespace meshkeep::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every age in this file is measured from this time. The expectations below place it at
// 2023-11-14T22:13:20Z: 179.6 s after b2's last_seen and 5 s before the future node.
const base::Time kNow = base::Time::FromUnix(1'700'000'000, 0);

// Two nodes out of id order, b2 before a1. a1 has a null subnet list, no relay field and the zero
// time as last_seen, so the formatters' handling of missing values is exercised.
const char* kNodeList =
    R"({"nodes":[)"
    R"({"id":"b2","hostname":"hb","wg_address":"10.99.0.2","public_endpoint":"","wg_public_key":"k",)"
    R"("advertised_subnets":["10.1.0.0/24","10.2.0.0/24"],"relay":true,"last_seen":"2023-11-14T22:10:20.4Z"},)"
    R"({"id":"a1","hostname":"ha","wg_address":"10.99.0.1","public_endpoint":"192.0.2.1:51820","wg_public_key":"k",)"
    R"("advertised_subnets":null,"last_seen":"0001-01-01T00:00:00Z"}]})"
    "\n";

// The list keeps decode order, b2 then a1. An absent relay prints false, a null subnet list leaves
// the last cell empty, and every row still ends in a newline.
TEST(NodeViewTest, ListKeepsTheDaemonsOrder) {
  auto nodes = DecodeNodeList(kNodeList);
  ASSERT_TRUE(nodes) << nodes.error().message();
  EXPECT_EQ(FormatNodeList(*nodes),
            "b2\thb\t10.99.0.2\t\ttrue\t10.1.0.0/24,10.2.0.0/24\n"
            "a1\tha\t10.99.0.1\t192.0.2.1:51820\tfalse\t\n");
  // No nodes give an empty string, with no header line.
  EXPECT_EQ(FormatNodeList({}), "");
}

TEST(NodeViewTest, StatusSortsByIdWithAgesAndTheStaleRule) {
  auto nodes = DecodeNodeList(kNodeList);
  ASSERT_TRUE(nodes);
  // b2 was seen 179.6 s ago: its age prints as 3m0s.
  struct Row {
    // The age past which a node counts as stale. With 0 or a negative value, b2 still prints ok,
    // so a non-positive threshold marks nothing stale.
    base::Duration stale_after;
    const char* b2_health;
  };
  // b2 is 179.6 s old. A 2 min threshold lies below that and gives stale. 5 min, zero, minus one
  // second and the exact age all give ok, so stale means strictly past a positive threshold.
  const Row rows[] = {
      {2 * base::kMinute, "stale"},
      {5 * base::kMinute, "ok"},
      {0, "ok"},
      {-base::kSecond, "ok"},
      {179 * base::kSecond + 600 * base::kMillisecond, "ok"},  // exactly the age: not past it
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stale_after);
    // Status rows sort by id, so a1 comes first though it was decoded second. a1's zero last_seen
    // prints unknown for time, age and health. b2's time drops its .4 s fraction, and its 179.6 s
    // age rounds to 3m0s.
    EXPECT_EQ(FormatNodeStatus(*nodes, kNow, r.stale_after),
              "a1\tha\t10.99.0.1\t192.0.2.1:51820\tfalse\tunknown\tunknown\tunknown\t\n"
              "b2\thb\t10.99.0.2\t\ttrue\t2023-11-14T22:10:20Z\t3m0s\t" +
                  std::string(r.b2_health) + "\t10.1.0.0/24,10.2.0.0/24\n");
  }
  // Seen in the future: a negative age, never stale.
  std::vector<cluster::Node> future(1);
  // A default node with only id and last_seen set: hostname, address and endpoint cells are empty,
  // relay is false and there are no subnets.
  future[0].id = "f";
  future[0].last_seen = kNow.AddNanos(5 * base::kSecond);
  // The age is printed with its minus sign, and the 1 s threshold still yields ok.
  EXPECT_EQ(FormatNodeStatus(future, kNow, base::kSecond), "f\t\t\t\tfalse\t2023-11-14T22:13:25Z\t-5s\tok\t\n");
}

TEST(NodeViewTest, DecodeRefusesWhatIsNotANodeList) {
  // Decode fails on text that is not JSON.
  EXPECT_FALSE(DecodeNodeList("not json"));
  // Decode fails when nodes is an object rather than an array.
  EXPECT_FALSE(DecodeNodeList(R"({"nodes":{}})"));
  // Decode fails when a field has the wrong type, here relay as a string.
  EXPECT_FALSE(DecodeNodeList(R"({"nodes":[{"relay":"yes"}]})"));
  // A null nodes value is not an error: it decodes to an empty list.
  auto empty = DecodeNodeList(R"({"nodes":null})");
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
}

// Each peer prints ten tab-separated cells: id, hostname, address, public endpoint, observed
// endpoint, age of the last good state fetch, age of the latest handshake, classification, reason
// and last error.
TEST(NodeViewTest, ReachabilityTenColumns) {
  const char* body =
      R"({"generated_at":"2023-11-14T22:13:20Z","peers":[)"
      R"({"node_id":"n2","hostname":"h2","wg_address":"10.99.0.2","public_endpoint":"192.0.2.2:51820",)"
      R"("state_fetch_last_ok":"2023-11-14T22:13:00Z","state_fetch_last_error":"2023-11-14T22:12:10.5Z",)"
      R"("state_fetch_last_error_kind":"http_error","state_fetch_last_error_message":"timeout after 3s",)"
      R"("wg_observed_endpoint":"192.0.2.2:51820","wg_latest_handshake":"2023-11-14T21:13:20Z",)"
      R"("classification":"direct_ok","classification_reason":"state_ok_recent"},)"
      R"({"node_id":"n3","state_fetch_last_ok":"0001-01-01T00:00:00Z",)"
      R"("state_fetch_last_error":"0001-01-01T00:00:00Z","wg_latest_handshake":"0001-01-01T00:00:00Z",)"
      R"("classification":"unreachable","classification_reason":"endpoint_missing"}],)"
      R"("wg_status_error":"exit status 1"})";
  auto r = DecodeReachability(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->wg_status_error, "exit status 1");
  // n2's last good fetch was 20 s before kNow and its handshake one hour before, printed as 20s
  // and 1h0m0s. The error cell joins the error time (fraction dropped), kind and message with
  // spaces. n3's zero times print unknown, and without an error its last cell is empty.
  EXPECT_EQ(FormatReachability(*r, kNow),
            "n2\th2\t10.99.0.2\t192.0.2.2:51820\t192.0.2.2:51820\t20s\t1h0m0s\tdirect_ok\tstate_ok_recent\t"
            "2023-11-14T22:12:10Z http_error timeout after 3s\n"
            "n3\t\t\t\t\tunknown\tunknown\tunreachable\tendpoint_missing\t\n");
  // Absent times count as zero.
  auto bare = DecodeReachability(R"({"peers":[{"node_id":"x"}]})");
  ASSERT_TRUE(bare);
  // With every time field absent, both ages still print unknown, and classification, reason and
  // error stay empty.
  EXPECT_EQ(FormatReachability(*bare, kNow), "x\t\t\t\t\tunknown\tunknown\t\t\t\n");
  // A time that is not RFC 3339 fails the whole decode, not just that peer.
  EXPECT_FALSE(DecodeReachability(R"({"peers":[{"wg_latest_handshake":"yesterday"}]})"));
}

TEST(NodeViewTest, RelayValues) {
  struct Row {
    const char* in;
    std::optional<bool> want;
  };
  // The twelve spellings in the first two rows are accepted. Mixed case such as tRUE, a leading
  // space, other digits and other words are refused.
  const Row rows[] = {
      {"1", true},  {"t", true},      {"T", true},      {"TRUE", true},  {"true", true},   {"True", true},
      {"0", false}, {"f", false},     {"F", false},     {"FALSE", false}, {"false", false}, {"False", false},
      {"yes", {}},  {"tRUE", {}},     {" true", {}},    {"2", {}},        {"on", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto b = ParseBoolWord(r.in);
    ASSERT_EQ(b.has_value(), r.want.has_value());
    if (b) {
      EXPECT_EQ(*b, *r.want);
    } else {
      // Each refused word gets the same message shape: the input in quotes, then invalid syntax.
      EXPECT_EQ(b.error().message(), "parsing \"" + std::string(r.in) + "\": invalid syntax");
    }
  }
}

TEST(NodeViewTest, SubnetSplittingAndTheUpdateBody) {
  // A failure from ParseCommaSeparated is folded into an empty list here, so these checks cannot
  // tell a failure from an empty result.
  auto split = [](const char* v) { return ParseCommaSeparated(v).value_or(std::vector<std::string>{}); };
  // Each piece is trimmed and empty pieces are dropped.
  EXPECT_THAT(split(" 10.0.0.0/24 , , 10.0.1.0/24 "), ElementsAre("10.0.0.0/24", "10.0.1.0/24"));
  EXPECT_THAT(split("10.0.0.0/24"), ElementsAre("10.0.0.0/24"));
  // Input made only of commas and blanks yields no entries.
  EXPECT_THAT(split(","), IsEmpty());
  EXPECT_THAT(split(" , ,"), IsEmpty());

  // Only the fields that are set appear, always in the order public_endpoint, advertised_subnets,
  // relay.
  EXPECT_EQ(EncodeNodeUpdate(std::nullopt, std::nullopt, true), R"({"relay":true})");
  // An empty but present subnet list encodes as [], unlike an unset one, which is left out.
  EXPECT_EQ(EncodeNodeUpdate(std::nullopt, std::vector<std::string>{}, std::nullopt),
            R"({"advertised_subnets":[]})");
  // The endpoint is sent as given, leading space included.
  EXPECT_EQ(EncodeNodeUpdate(" 192.0.2.9:51820", std::vector<std::string>{"10.0.0.0/24"}, false),
            R"({"public_endpoint":" 192.0.2.9:51820","advertised_subnets":["10.0.0.0/24"],"relay":false})");
}

}  // namespace
}  // namespace meshkeep::cli
