/*
 * Checks that NodeLogLabel quotes the node id and appends the quoted host only when it differs
 * from the id, escaping a newline so it stays on one log line.
 */
#include "cluster/node_label.h"

#include <gtest/gtest.h>

namespace meshkeep::cluster {
namespace {

TEST(NodeLogLabelTest, IdWithQuotedHostName) {
  State s;
  s.nodes["a1"].hostname = "web1";
  s.nodes["b2"].hostname = "b2";
  s.nodes["c3"].hostname = "evil\n2026/01/01 00:00:00 forged";
  EXPECT_EQ(NodeLogLabel(s, "a1"), R"("a1" (host "web1"))");
  EXPECT_EQ(NodeLogLabel(s, "b2"), R"("b2")");
  EXPECT_EQ(NodeLogLabel(s, "zz"), R"("zz")");
  EXPECT_EQ(NodeLogLabel(s, "c3"), R"("c3" (host "evil\n2026/01/01 00:00:00 forged"))");
}

}  // namespace
}  // namespace meshkeep::cluster
