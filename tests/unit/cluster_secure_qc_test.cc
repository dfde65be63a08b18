/*
 * Tests the secure quorum operations. ValidateSecureQCOperation checks an operation's shape: a
 * type name with exactly one matching payload slot. ApplySecureQCOperation applies one to a base
 * State and returns the next state together with the created or changed record, leaving the base
 * as it was. The request codec is checked last. The helpers fill a five-field operation as type,
 * token_create, token_revoke, client_create and client_delete, setting only the slot for their
 * type.
 */
#include "cluster/secure_qc.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/duration.h"
#include "base/encoding.h"

namespace meshkeep::cluster {
namespace {

using cluster::State;

const base::Time kT = base::Time::FromUnix(1700000000, 0);
std::string Key(int i) {
  // 32 repeated bytes in base64, the length the client key check accepts, while "short" is
  // refused.
  return base::Base64Encode(std::string(32, static_cast<char>(i)));
}

State Base() {
  State s;
  s.schema_version = 1;
  // A /29 leaves few addresses; n1 has a WireGuard key and bare has none, t1 is live, gone is
  // revoked, and c1 holds .3.
  s.cluster = {"c1", "test", "10.99.0.0/29", ""};
  cluster::Node n1;
  n1.id = "n1";
  n1.wg_address = "10.99.0.1";
  n1.wg_public_key = Key(1);
  cluster::Node bare;
  bare.id = "bare";
  bare.wg_address = "10.99.0.2";
  s.nodes.emplace("n1", n1);
  s.nodes.emplace("bare", bare);
  cluster::JoinToken t;
  t.id = "t1";
  t.created_at = kT;
  s.tokens.emplace("t1", t);
  cluster::JoinToken revoked = t;
  revoked.id = "gone";
  revoked.revoked_at = kT;
  s.tokens.emplace("gone", revoked);
  cluster::ClientPeer c;
  c.id = "c1";
  c.assigned_ip = "10.99.0.3";
  s.clients.emplace("c1", c);
  return s;
}

SecureQCOperation TokenCreate(std::string id, int64_t ttl = 0, base::Time at = kT) {
  return {"token_create", SecureQCTokenCreateOp{std::move(id), ttl, at}, {}, {}, {}};
}
SecureQCOperation TokenRevoke(std::string id, base::Time at = kT) {
  return {"token_revoke", {}, SecureQCTokenRevokeOp{std::move(id), at}, {}, {}};
}
SecureQCOperation ClientCreate(std::string id, std::string node = "n1", std::string key = Key(7),
                               base::Time at = kT) {
  return {"client_create",
          {},
          {},
          SecureQCClientCreateOp{std::move(id), " phone ", std::move(node), std::move(key), at},
          {}};
}
SecureQCOperation ClientDelete(std::string id) {
  return {"client_delete", {}, {}, {}, SecureQCClientDeleteOp{std::move(id)}};
}

TEST(SecureQCValidate, ShapeChecks) {
  struct Row {
    const char* name;
    SecureQCOperation op;
    const char* want;  // "" for success
  };
  SecureQCOperation both = TokenCreate("x");
  both.token_revoke = SecureQCTokenRevokeOp{"x", kT};
  SecureQCOperation none{"token_create", {}, {}, {}, {}};
  SecureQCOperation mismatched = ClientDelete("x");
  mismatched.type = "client_create";
  SecureQCOperation blank = TokenCreate("x");
  blank.type = "  ";
  SecureQCOperation odd_case = TokenCreate("x");
  // The type is accepted after trimming blanks and folding case.
  odd_case.type = " Token_Create\t";
  SecureQCOperation unknown = TokenCreate("x");
  unknown.type = "token_rename";
  const Row rows[] = {
      {"token_create", TokenCreate("x"), ""},
      {"token_revoke", TokenRevoke("x"), ""},
      {"client_create", ClientCreate("x"), ""},
      {"client_delete", ClientDelete("x"), ""},
      {"type in any case with blanks", odd_case, ""},
      {"blank type", blank, "missing op.type"},
      {"two payloads", both, "op must contain exactly one payload"},
      {"no payload", none, "op must contain exactly one payload"},
      {"payload of another type", mismatched, "missing client_create"},
      {"unknown type", unknown, "unknown op.type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ValidateSecureQCOperation(row.op);
    if (std::string(row.want).empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      // Shape errors are matched exactly, not by substring.
      EXPECT_EQ(got.error().message(), row.want);
    }
  }
}

TEST(SecureQCApply, Refusals) {
  struct Row {
    const char* name;
    SecureQCOperation op;
    const char* want;
  };
  const Row rows[] = {
      {"token id blank", TokenCreate("  "), "token_id is required"},
      {"token id of 129 non-hex bytes", TokenCreate(std::string(129, 'z')), "token_id too long"},
      {"token id of 129 hex digits (odd length)", TokenCreate(std::string(129, 'a')), "token_id too long"},
      {"token exists", TokenCreate(" t1 "), "token already exists"},
      {"token without created_at", TokenCreate("new", 0, base::Time()), "created_at is required"},
      {"token ttl beyond what a time can hold", TokenCreate("new", INT64_MAX),
       "ttl_seconds too large: the token would expire after 9999-12-31T23:59:59Z"},
      {"revoke blank", TokenRevoke(""), "token_id is required"},
      {"revoke unknown", TokenRevoke("nope"), "token not found"},
      {"revoke twice", TokenRevoke("gone"), "token already revoked"},
      {"revoke without time", TokenRevoke("t1", base::Time()), "revoked_at is required"},
      {"client id blank", ClientCreate(""), "client_id is required"},
      {"client exists", ClientCreate("c1"), "client already exists"},
      {"no attached node", ClientCreate("new", " "), "attached_node_id is required"},
      {"unknown attached node", ClientCreate("new", "nope"), "attached node not found"},
      {"attached node without key", ClientCreate("new", "bare"), "attached node has no WireGuard public key"},
      {"bad client key", ClientCreate("new", "n1", "short"), "invalid wg_public_key: "},
      {"client without created_at", ClientCreate("new", "n1", Key(7), base::Time()),
       "created_at is required"},
      {"delete blank", ClientDelete(""), "client_id is required"},
      {"delete unknown", ClientDelete("nope"), "client not found"},
  };
  const State base = Base();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ApplySecureQCOperation(row.op, base);
    ASSERT_FALSE(got.has_value());
    // rfind at 0 tests for a prefix, so a row may give only the start of the message, as with
    // "invalid wg_public_key: ".
    EXPECT_EQ(got.error().message().rfind(row.want, 0), 0u) << got.error().message();
  }
}

TEST(SecureQCApply, Transitions) {
  const State base = Base();
  const std::string base_json = cluster::EncodeJson(base);

  // " new " is trimmed; expiry is created_at plus 3600 s, and the issuing node stays empty.
  auto created = ApplySecureQCOperation(TokenCreate(" new ", 3600), base);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_TRUE(created->result.token.has_value());
  EXPECT_EQ(created->result.token->id, "new");
  EXPECT_EQ(created->result.token->expires_at, kT.AddNanos(3600 * base::kSecond));
  EXPECT_EQ(created->result.token->issued_by_node_id, "");
  EXPECT_TRUE(created->next.tokens.contains("new"));

  auto forever = ApplySecureQCOperation(TokenCreate("forever", 0), base);
  ASSERT_TRUE(forever.has_value());
  // A ttl of 0 leaves expires_at at the zero time, meaning no expiry.
  EXPECT_TRUE(forever->result.token->expires_at.IsZero());
  EXPECT_TRUE(ApplySecureQCOperation(TokenCreate(std::string(130, 'a')), base).has_value());
  EXPECT_TRUE(ApplySecureQCOperation(TokenCreate(std::string(128, 'z')), base).has_value());

  // The revoke time has a +7200 offset; it compares equal to kT and comes back with offset 0.
  auto revoked = ApplySecureQCOperation(TokenRevoke("t1", base::Time::FromUnix(1700000000, 0, 7200)), base);
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->result.token->revoked_at, kT);
  EXPECT_EQ(revoked->result.token->revoked_at.OffsetSeconds(), 0);

  auto client = ApplySecureQCOperation(ClientCreate("new"), base);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE(client->result.client.has_value());
  // .1 and .2 are nodes and .3 is c1, so the first free address in the /29 is .4.
  EXPECT_EQ(client->result.client->assigned_ip, "10.99.0.4");  // .1-.3 are taken
  EXPECT_EQ(client->result.client->allowed_ips, (std::vector<std::string>{"10.99.0.4/32"}));
  EXPECT_EQ(client->result.client->name, "phone");
  EXPECT_EQ(client->result.client->attached_node_id, "n1");

  auto deleted = ApplySecureQCOperation(ClientDelete("c1"), base);
  ASSERT_TRUE(deleted.has_value());
  // A delete returns an empty result; only the next state shows the change.
  EXPECT_TRUE(deleted->result.empty());
  EXPECT_FALSE(deleted->next.clients.contains("c1"));

  // The same operation on the same base gives the same state, and the base
  // is never touched.
  EXPECT_EQ(cluster::EncodeJson(ApplySecureQCOperation(ClientCreate("new"), base)->next),
            cluster::EncodeJson(client->next));
  // The base's encoding is unchanged after every apply above.
  EXPECT_EQ(cluster::EncodeJson(base), base_json);
}

TEST(SecureQCWire, RequestRoundTripAndPayloadPresence) {
  // Round trip: re-encoding the decoded request must give the same text.
  SecureQCRequest r{1, 7, std::string(64, 'f'), ClientCreate("x"), {{"m1", "sig"}}};
  SecureQCRequest back;
  ASSERT_TRUE(DecodeSecureQCRequest(EncodeSecureQCRequest(r, true), back).has_value());
  EXPECT_EQ(EncodeSecureQCRequest(back, true), EncodeSecureQCRequest(r, true));

  SecureQCRequest nulls;
  ASSERT_TRUE(
      DecodeSecureQCRequest(
          R"({"op":{"type":"client_delete","token_create":null,"client_delete":{"client_id":"c"}}})", nulls)
          .has_value());
  // An explicit null payload decodes as absent, so the operation still has exactly one payload.
  EXPECT_FALSE(nulls.op.token_create.has_value());
  EXPECT_TRUE(ValidateSecureQCOperation(nulls.op).has_value());
  SecureQCRequest bad;
  // A payload given as a string instead of an object is refused at decoding.
  EXPECT_FALSE(
      DecodeSecureQCRequest(R"({"op":{"type":"token_create","token_create":"x"}})", bad).has_value());
}

}  // namespace
}  // namespace meshkeep::cluster
