// What the list commands print for a person at a terminal and as JSON, and
// how a host name stands in for a node id.
#include "cli/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/node_ref.h"
#include "cli/node_view.h"

namespace meshkeep::cli {
namespace {

using ::testing::HasSubstr;

// Parses an RFC 3339 test time. A bad string fails the current test but returns the default Time,
// so the caller carries on.
base::Time At(const char* text) {
  auto t = base::Time::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time();
}

TEST(OutputTest, StyleFollowsTheFlagAndTheTerminal) {
  // text gives tab-separated rows when output is not a terminal and an aligned table when it is.
  EXPECT_EQ(ChooseOutputStyle("text", false), OutputStyle::kTabs);
  EXPECT_EQ(ChooseOutputStyle("text", true), OutputStyle::kTable);
  // json ignores whether output is a terminal.
  EXPECT_EQ(ChooseOutputStyle("json", true), OutputStyle::kJson);
  EXPECT_EQ(ChooseOutputStyle("json", false), OutputStyle::kJson);
}

TEST(OutputTest, TableAlignsByDisplayWidth) {
  // é is two UTF-8 bytes, so padding by byte count would leave this column one short.
  const Table t{.header = {"ID", "NAME", "ADDRESS"},
                .rows = {{"a1", "caf\xc3\xa9", "10.0.0.1"}, {"b22", "", "10.0.0.22"}}};
  // Each column is padded to its widest cell plus two spaces, counting displayed characters: café
  // is four wide though five bytes. The last column gets no padding. For example, ID is 3 wide
  // from b22, so the header prints ID plus three spaces.
  EXPECT_EQ(RenderTable(t, OutputStyle::kTable),
            "ID   NAME  ADDRESS\n"
            "a1   caf\xc3\xa9  10.0.0.1\n"
            "b22        10.0.0.22\n");
  // Scripts get the rows alone, an empty cell still between two tabs.
  EXPECT_EQ(RenderTable(t, OutputStyle::kTabs), "a1\tcaf\xc3\xa9\t10.0.0.1\nb22\t\t10.0.0.22\n");
  // With no rows the tab style prints nothing, not even the header.
  EXPECT_EQ(RenderTable({.header = {"ID"}}, OutputStyle::kTabs), "");
}

// Two nodes in descending id order. web has a last_seen and two subnets. db has an endpoint and
// relay set but no last_seen.
std::vector<cluster::Node> TwoNodes() {
  cluster::Node a;
  a.id = "bbbb";
  a.hostname = "web";
  a.wg_address = "10.99.0.2";
  a.last_seen = At("2026-12-14T10:00:00Z");
  a.advertised_subnets = std::vector<std::string>{"10.1.0.0/24", "10.2.0.0/24"};
  cluster::Node b;
  b.id = "aaaa";
  b.hostname = "db";
  b.wg_address = "10.99.0.1";
  b.public_endpoint = "192.0.2.1:51820";
  b.relay = true;
  return {a, b};
}

TEST(NodeOutputTest, TabsStayAsTheyWere) {
  const auto nodes = TwoNodes();
  // With no style argument the formatter gives the same output as kTabs.
  EXPECT_EQ(FormatNodeList(nodes, OutputStyle::kTabs), FormatNodeList(nodes));
  EXPECT_EQ(FormatNodeList(nodes),
            "bbbb\tweb\t10.99.0.2\t\tfalse\t10.1.0.0/24,10.2.0.0/24\n"
            "aaaa\tdb\t10.99.0.1\t192.0.2.1:51820\ttrue\t\n");
  // Three minutes after web's last_seen, so with a 2 minute threshold web's age prints 3m0s and
  // its health stale.
  const base::Time now = At("2026-12-14T10:03:00Z");
  EXPECT_EQ(FormatNodeStatus(nodes, now, 2 * base::kMinute),
            "aaaa\tdb\t10.99.0.1\t192.0.2.1:51820\ttrue\tunknown\tunknown\tunknown\t\n"
            "bbbb\tweb\t10.99.0.2\t\tfalse\t2026-12-14T10:00:00Z\t3m0s\tstale\t10.1.0.0/24,10.2.0.0/24\n");
}

TEST(NodeOutputTest, TerminalTableHasAHeader) {
  const base::Time now = At("2026-12-14T10:03:00Z");
  // The terminal style adds a header and aligns the same nine cells the tab form prints. db's
  // empty SUBNETS cell leaves no trailing spaces on its row.
  EXPECT_EQ(
      FormatNodeStatus(TwoNodes(), now, 2 * base::kMinute, OutputStyle::kTable),
      "ID    HOSTNAME  ADDRESS    ENDPOINT         RELAY  LAST SEEN             AGE      HEALTH   SUBNETS\n"
      "aaaa  db        10.99.0.1  192.0.2.1:51820  true   unknown               unknown  unknown\n"
      "bbbb  web       10.99.0.2                   false  2026-12-14T10:00:00Z  3m0s     stale    "
      "10.1.0.0/24,10.2.0.0/24\n");
  // Unlike the tab style, an empty list in table style still prints the header.
  EXPECT_THAT(FormatNodeList({}, OutputStyle::kTable), ::testing::StartsWith("ID  HOSTNAME  ADDRESS"));
}

TEST(NodeOutputTest, JsonDocuments) {
  const base::Time now = At("2026-12-14T10:03:00Z");
  auto status =
      base::ParseJsonDocument(FormatNodeStatus(TwoNodes(), now, 2 * base::kMinute, OutputStyle::kJson));
  ASSERT_TRUE(status);
  const auto& nodes = (*status)["nodes"];
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]["id"], "aaaa");
  // A missing last_seen gives a JSON null age rather than a number, and health stays unknown.
  EXPECT_TRUE(nodes[0]["last_seen_age_seconds"].is_null());
  EXPECT_EQ(nodes[0]["health"], "unknown");
  // A missing subnet list is written as an empty array.
  EXPECT_EQ(nodes[0]["advertised_subnets"], base::Json::array());
  // The age is in whole seconds: 10:00:00 to 10:03:00 gives 180.
  EXPECT_EQ(nodes[1]["last_seen_age_seconds"], 180);
  EXPECT_EQ(nodes[1]["health"], "stale");
  // generated_at is the now passed to the formatter, written in RFC 3339.
  EXPECT_EQ((*status)["generated_at"], "2026-12-14T10:03:00Z");

  auto list = base::ParseJsonDocument(FormatNodeList(TwoNodes(), OutputStyle::kJson));
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["nodes"][0]["hostname"], "web");
  EXPECT_EQ((*list)["nodes"][1]["relay"], true);

  // A hand-built report whose one peer has only state_fetch_last_ok set, 30 s before now.
  ReachabilityView report;
  report.generated_at = now;
  report.wg_status_error = "wg: not found";
  ReachabilityPeerView p;
  p.node_id = "bbbb";
  p.state_fetch_last_ok = At("2026-12-14T10:02:30Z");
  p.classification = "direct";
  report.peers.push_back(p);
  auto reach = base::ParseJsonDocument(FormatReachability(report, now, OutputStyle::kJson));
  ASSERT_TRUE(reach);
  EXPECT_EQ((*reach)["peers"][0]["state_fetch_last_ok_age_seconds"], 30);
  // An unset handshake time gives a null age.
  EXPECT_TRUE((*reach)["peers"][0]["wg_latest_handshake_age_seconds"].is_null());
  EXPECT_EQ((*reach)["wg_status_error"], "wg: not found");
  // As with the node views, the default style is the tab form.
  EXPECT_EQ(FormatReachability(report, now, OutputStyle::kTabs), FormatReachability(report, now));
}

TEST(NodeRefTest, HostNamesStandForIds) {
  auto nodes = TwoNodes();
  cluster::Node twin;
  twin.id = "cccc";
  twin.hostname = "web";
  twin.wg_address = "10.99.0.3";
  struct Row {
    std::string ref;
    std::string want;  // the id, or the error
    bool ok;
  };
  // A reference resolves first as an id, then as a unique host name. Otherwise it is returned
  // unchanged.
  const Row unique[] = {
      {"aaaa", "aaaa", true},
      {"db", "aaaa", true},
      {"web", "bbbb", true},
      // Unknown references go to the daemon as they are, which answers 404.
      {"node4", "node4", true},
  };
  for (const Row& r : unique) {
    SCOPED_TRACE(r.ref);
    EXPECT_EQ(ResolveNodeRef(nodes, r.ref).value_or("error"), r.want);
  }
  // A second node named web makes that host name ambiguous.
  nodes.push_back(twin);
  auto ambiguous = ResolveNodeRef(nodes, "web");
  ASSERT_FALSE(ambiguous);
  // The error names each matching node with its id and address and asks for the id instead.
  EXPECT_EQ(ambiguous.error().message(),
            "host name \"web\" is ambiguous: bbbb (10.99.0.2), cccc (10.99.0.3); use the node id");
  // An id wins over a host name that happens to equal it.
  nodes[1].hostname = "bbbb";
  // aaaa's host name now equals bbbb's id, yet bbbb resolves to itself with no ambiguity error.
  EXPECT_EQ(ResolveNodeRef(nodes, "bbbb").value_or("error"), "bbbb");

  // The 32-digit lowercase hex string passes. The same length with uppercase letters fails, as
  // does a plain host name.
  EXPECT_TRUE(LooksLikeNodeID("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(LooksLikeNodeID("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(LooksLikeNodeID("web"));
}

}  // namespace
}  // namespace meshkeep::cli
