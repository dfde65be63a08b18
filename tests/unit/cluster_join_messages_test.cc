/*
 * Checks the JSON form of a join request: an empty control key is left out while an empty endpoint
 * is written as "" and unset subnets as null, and a decoded body gives back the control key and
 * subnets.
 */
#include "cluster/join_messages.h"

#include <gtest/gtest.h>

namespace meshkeep::cluster {
namespace {

TEST(JoinMessagesTest, RequestLeavesAnEmptyControlKeyOut) {
  JoinRequest r;
  r.token = "t";
  r.hostname = "h";
  r.wg_public_key = "k";
  EXPECT_EQ(
      EncodeJoinRequest(r),
      R"({"token":"t","hostname":"h","public_endpoint":"","wg_public_key":"k","advertised_subnets":null})");

  r.advertised_subnets = std::vector<std::string>{"10.1.0.0/16"};
  r.control_public_key = "c";
  const std::string body = EncodeJoinRequest(r);
  EXPECT_EQ(body, R"({"token":"t","hostname":"h","public_endpoint":"","wg_public_key":"k",)"
                  R"("advertised_subnets":["10.1.0.0/16"],"control_public_key":"c"})");
  JoinRequest back;
  ASSERT_TRUE(DecodeJoinRequest(body, back));
  EXPECT_EQ(back.control_public_key, "c");
  EXPECT_EQ(back.advertised_subnets, r.advertised_subnets);
}

}  // namespace
}  // namespace meshkeep::cluster
