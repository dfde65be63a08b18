/*
 * Checks node updates in two steps, in the order a caller uses them. DecodeNodeUpdateRequest
 * parses a JSON body into a request. ApplyNodeUpdate then applies that request to a fresh copy of
 * one fixed node and returns either the changed node or an error. Each table row pairs a body with
 * the expected rendering of the changeable fields, or with the exact error text. Decode errors
 * cover empty input and wrong JSON types. Apply errors cover field validation, and there a failing
 * field yields no node at all.
 */
#include "daemon/nodes.h"

#include <gtest/gtest.h>

#include <string>

#include "cluster/state.h"

namespace meshkeep::daemon {
namespace {

// Every field holds a non-default value, so a field that was left alone can be told apart from one
// that was cleared or overwritten; each call builds a new node.
cluster::Node Original() {
  cluster::Node n;
  n.id = "n1";
  n.hostname = "host-1";
  n.wg_address = "10.99.0.2";
  n.wg_public_key = "key";
  n.public_endpoint = "198.51.100.1:51820";
  n.advertised_subnets = {{"192.168.1.0/24"}};
  n.relay = true;
  n.last_seen = base::Time::FromUnix(1'700'000'000, 0);
  return n;
}

// The node's changeable fields as one line.
std::string Fields(const cluster::Node& n) {
  // An absent list renders as "null" and a present one in brackets, so clearing to no list is
  // visible and differs from an empty list, which would show "[]".
  std::string subnets = "null";
  if (n.advertised_subnets) {
    subnets = "[";
    for (size_t i = 0; i < n.advertised_subnets->size(); ++i) subnets += (i ? "," : "") + (*n.advertised_subnets)[i];
    subnets += "]";
  }
  // The fields are joined in a fixed order with no padding, so one string comparison checks all
  // three changeable fields at once.
  return "ep=" + n.public_endpoint + " subnets=" + subnets + " relay=" + (n.relay ? "true" : "false");
}

TEST(NodeUpdateTest, EachFieldGivenAbsentOrNull) {
  struct Row {
    const char* body;
    const char* want;
  };
  // A field given as null behaves like an absent one, and the unknown key "other" is ignored. A
  // bare top-level null decodes to an empty request. As the last row shows, text after the first
  // JSON value is not an error.
  const Row rows[] = {
      // Nothing given: nothing changes.
      {R"({})", "ep=198.51.100.1:51820 subnets=[192.168.1.0/24] relay=true"},
      {R"(null)", "ep=198.51.100.1:51820 subnets=[192.168.1.0/24] relay=true"},
      {R"({"public_endpoint":null,"advertised_subnets":null,"relay":null,"other":1})",
       "ep=198.51.100.1:51820 subnets=[192.168.1.0/24] relay=true"},
      // public_endpoint: trimmed, "" clears, a bare port is accepted.
      {R"({"public_endpoint":"  203.0.113.7:51820 "})", "ep=203.0.113.7:51820 subnets=[192.168.1.0/24] relay=true"},
      {R"({"public_endpoint":""})", "ep= subnets=[192.168.1.0/24] relay=true"},
      {R"({"public_endpoint":"   "})", "ep= subnets=[192.168.1.0/24] relay=true"},
      {R"({"public_endpoint":":51820"})", "ep=:51820 subnets=[192.168.1.0/24] relay=true"},
      {R"({"public_endpoint":"[2001:db8::1]:51820"})", "ep=[2001:db8::1]:51820 subnets=[192.168.1.0/24] relay=true"},
      // advertised_subnets: normalised, [] clears to no list.
      {R"({"advertised_subnets":["10.1.0.5/24"," 10.1.0.0/24","192.168.9.0/24"]})",
       "ep=198.51.100.1:51820 subnets=[10.1.0.0/24,192.168.9.0/24] relay=true"},
      {R"({"advertised_subnets":[]})", "ep=198.51.100.1:51820 subnets=null relay=true"},
      // relay: false is a given value.
      {R"({"relay":false})", "ep=198.51.100.1:51820 subnets=[192.168.1.0/24] relay=false"},
      {R"({"relay":true,"public_endpoint":"x:1","advertised_subnets":["10.0.0.0/8"]} trailing)",
       "ep=x:1 subnets=[10.0.0.0/8] relay=true"},
  };
  // Each body is decoded and applied to a new Original(); SCOPED_TRACE puts the body into any
  // failure message.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    auto req = DecodeNodeUpdateRequest(r.body);
    ASSERT_TRUE(req) << req.error().message();
    auto changed = ApplyNodeUpdate(Original(), *req);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(Fields(*changed), r.want);
    // Everything else of the node stays.
    EXPECT_EQ(changed->id, "n1");
    EXPECT_EQ(changed->wg_address, "10.99.0.2");
    EXPECT_EQ(changed->wg_public_key, "key");
    // The expected time comes from a second Original() call, which matches because the fixture
    // uses a fixed Unix time rather than the clock.
    EXPECT_EQ(changed->last_seen, Original().last_seen);
  }
}

TEST(NodeUpdateTest, RefusesMalformedBodiesAndInvalidFields) {
  struct Row {
    const char* body;
    const char* want;
  };
  // An empty or whitespace-only body reports "EOF". A type mismatch names the JSON type found, the
  // request field, and the type that field expects.
  const Row decode_rows[] = {
      {"", "EOF"},
      {" \n", "EOF"},
      {R"({"relay":"yes"})", "json: cannot unmarshal string into NodeUpdateRequest.relay of type bool"},
      {R"({"public_endpoint":5})", "json: cannot unmarshal number into NodeUpdateRequest.public_endpoint of type string"},
      {R"({"advertised_subnets":"10.0.0.0/8"})",
       "json: cannot unmarshal string into NodeUpdateRequest.advertised_subnets of type []string"},
      {R"([])", "json: cannot unmarshal array into NodeUpdateRequest of type object"},
  };
  for (const Row& r : decode_rows) {
    SCOPED_TRACE(r.body);
    auto req = DecodeNodeUpdateRequest(r.body);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().message(), r.want);
  }
  // Endpoints are trimmed before they are checked, as the " a:b:c " message shows with the padding
  // gone. A blank subnet entry is an error here rather than being skipped, and an IPv6 subnet is
  // refused by name.
  const Row apply_rows[] = {
      {R"({"public_endpoint":"203.0.113.7"})", "invalid public_endpoint: address 203.0.113.7: missing port in address"},
      {R"({"public_endpoint":" a:b:c "})", "invalid public_endpoint: address a:b:c: too many colons in address"},
      {R"({"public_endpoint":"[::1:51820"})", "invalid public_endpoint: address [::1:51820: missing ']' in address"},
      {R"({"advertised_subnets":["10.0.0.0/8"," "]})", "advertised_subnets contains empty value"},
      {R"({"advertised_subnets":["2001:db8::/32"]})",
       "invalid advertised_subnet \"2001:db8::/32\": only IPv4 is supported"},
      // A valid field before an invalid one changes nothing either.
      {R"({"relay":false,"public_endpoint":"nope"})", "invalid public_endpoint: address nope: missing port in address"},
  };
  // All of these bodies decode cleanly; only ApplyNodeUpdate refuses them.
  for (const Row& r : apply_rows) {
    SCOPED_TRACE(r.body);
    auto req = DecodeNodeUpdateRequest(r.body);
    ASSERT_TRUE(req) << req.error().message();
    auto changed = ApplyNodeUpdate(Original(), *req);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), r.want);
  }
}

}  // namespace
}  // namespace meshkeep::daemon
