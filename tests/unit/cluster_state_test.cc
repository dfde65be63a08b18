/*
 * Tests the JSON form of the cluster state and the small id helpers. EncodeState must give one
 * fixed byte sequence for a value: a fixed key order per record, map keys sorted by bytes, some
 * zero-valued fields left out, and null kept apart from empty for maps and lists. DecodeState must
 * read that text back to the same bytes, ignore unknown keys, treat missing or null as zero, and
 * name the path and target type on wrong input. Times keep their offset and fraction, and 64-bit
 * integers stay exact. The last tests pin secure-mode detection, millisecond versions and the
 * format of random ids and admin tokens.
 */
#include "base/clock.h"
#include "cluster/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "cluster/ids.h"

namespace meshkeep::cluster {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Parses RFC 3339 text; a bad literal fails the current test and yields the zero time, so the
// helper can still return a value.
base::Time At(const char* text) {
  auto t = base::Time::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time();
}

// A state that uses every field, in secure mode.
State FullState() {
  State s;
  s.schema_version = 1;
  s.version = 1700000000123;
  s.cluster = {"c1", "net", "10.99.0.0/24", "h"};

  Node n1;
  n1.id = "n1";
  n1.hostname = "host-1";
  n1.wg_address = "10.99.0.1";
  n1.public_endpoint = "203.0.113.1:51820";
  n1.wg_public_key = "PUB1";
  n1.advertised_subnets = std::vector<std::string>{"10.1.0.0/16"};
  n1.control_public_key = "CPK";
  n1.relay = true;
  // A half-second fraction is written back as ".5Z", with trailing zeros trimmed.
  n1.last_seen = At("2024-03-01T12:30:00.5Z");
  s.nodes.emplace("n1", n1);

  JoinToken t1;
  t1.id = "t1";
  t1.created_at = At("2024-03-01T12:00:00Z");
  t1.issued_by_node_id = "n1";
  s.tokens.emplace("t1", t1);

  ClientPeer c1;
  c1.id = "c1";
  c1.name = "laptop";
  c1.wg_public_key = "CPUB";
  c1.assigned_ip = "10.99.0.2";
  c1.allowed_ips = std::vector<std::string>{"10.99.0.2/32"};
  // The +02:00 offset is kept as written, not turned into UTC.
  c1.created_at = At("2024-03-01T12:00:00+02:00");
  c1.attached_node_id = "n1";
  s.clients.emplace("c1", c1);

  s.security.mode = "secure";
  s.security.epoch = 2;
  s.security.seq = 5;
  s.security.prev_state_hash = "p";
  s.security.state_hash = "s";
  // n2 is inserted first; the encoding still lists n1 first.
  s.security.signatures = {{"n2", "SIG2"}, {"n1", "SIG1"}};
  s.security.committee.members = std::vector<CommitteeMember>{{"n1", "K1"}, {"n2", "K2"}};
  // A threshold of 3 with two members is only data here; encoding does not check it.
  s.security.committee.threshold = 3;
  // Admin b has no revocation time and is written without revoked_at; a has one.
  s.security.admins["b"] = {"admin", At("2024-03-01T12:00:00Z"), std::nullopt};
  s.security.admins["a"] = {"admin", At("2024-03-01T12:00:00Z"), At("2024-03-02T00:00:00Z")};
  return s;
}

// The compact form: record keys in declared order, no spaces, zero token times written as year 1,
// and admins and signatures in key order.
constexpr std::string_view kFullStateCompact =
    R"({"schema_version":1,"version":1700000000123,)"
    R"("cluster":{"id":"c1","name":"net","network_cidr":"10.99.0.0/24","admin_token_hash":"h"},)"
    R"("security":{"mode":"secure","epoch":2,"seq":5,"prev_state_hash":"p","state_hash":"s",)"
    R"("signatures":{"n1":"SIG1","n2":"SIG2"},)"
    R"("committee":{"members":[{"node_id":"n1","public_key":"K1"},{"node_id":"n2","public_key":"K2"}],"threshold":3},)"
    R"("admins":{"a":{"role":"admin","enrolled_at":"2024-03-01T12:00:00Z","revoked_at":"2024-03-02T00:00:00Z"},)"
    R"("b":{"role":"admin","enrolled_at":"2024-03-01T12:00:00Z"}}},)"
    R"("nodes":{"n1":{"id":"n1","hostname":"host-1","wg_address":"10.99.0.1","public_endpoint":"203.0.113.1:51820",)"
    R"("wg_public_key":"PUB1","advertised_subnets":["10.1.0.0/16"],"control_public_key":"CPK","relay":true,)"
    R"("last_seen":"2024-03-01T12:30:00.5Z"}},)"
    R"("tokens":{"t1":{"id":"t1","created_at":"2024-03-01T12:00:00Z","expires_at":"0001-01-01T00:00:00Z",)"
    R"("used_at":"0001-01-01T00:00:00Z","revoked_at":"0001-01-01T00:00:00Z","issued_by_node_id":"n1"}},)"
    R"("clients":{"c1":{"id":"c1","name":"laptop","wg_public_key":"CPUB","assigned_ip":"10.99.0.2",)"
    R"("allowed_ips":["10.99.0.2/32"],"created_at":"2024-03-01T12:00:00+02:00","attached_node_id":"n1"}}})";

TEST(StateJsonTest, FullStateHasTheFixedKeyOrderAndForms) {
  EXPECT_EQ(EncodeState(FullState(), false), kFullStateCompact);
}

TEST(StateJsonTest, EveryRecordRoundTripsToTheSameBytes) {
  // Each layout must decode to a value that re-encodes to the same text, and the decoded value
  // must also give the original's other layout.
  for (bool indent : {false, true}) {
    SCOPED_TRACE(indent ? "indented" : "compact");
    const std::string text = EncodeState(FullState(), indent);
    auto back = DecodeState(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(EncodeState(*back, indent), text);
    // And the other layout of the decoded value matches the other layout of the original.
    EXPECT_EQ(EncodeState(*back, !indent), EncodeState(FullState(), !indent));
  }
}

TEST(StateJsonTest, DecodedValuesAreExact) {
  State s = FullState();
  s.version = 9007199254740993;  // not representable as a double
  // The largest uint64 and the value one below it must come back exactly and be written as plain
  // digits.
  s.security.epoch = std::numeric_limits<uint64_t>::max();
  s.security.seq = 18446744073709551614u;
  auto back = DecodeState(EncodeState(s, true));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->version, 9007199254740993);
  EXPECT_EQ(back->security.epoch, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(back->security.seq, 18446744073709551614u);
  EXPECT_THAT(EncodeState(*back, false), HasSubstr(R"("version":9007199254740993,)"));
  EXPECT_THAT(EncodeState(*back, false), HasSubstr(R"("epoch":18446744073709551615,)"));

  const ClientPeer& c = back->clients.at("c1");
  // 7200 seconds is the +02:00 offset; the formatted text shows the offset survived decoding.
  EXPECT_EQ(c.created_at.OffsetSeconds(), 7200);
  EXPECT_EQ(c.created_at.FormatRFC3339Nano(), "2024-03-01T12:00:00+02:00");
  // .5 seconds reads back as 500000000 nanoseconds.
  EXPECT_EQ(back->nodes.at("n1").last_seen.Nanosecond(), 500000000);
  // The year-1 text decodes to the zero time.
  EXPECT_TRUE(back->tokens.at("t1").expires_at.IsZero());
  EXPECT_FALSE(back->security.admins.at("b").revoked_at.has_value());
  ASSERT_TRUE(back->security.admins.at("a").revoked_at.has_value());
  EXPECT_EQ(back->security.admins.at("a").revoked_at->FormatRFC3339Nano(), "2024-03-02T00:00:00Z");
  EXPECT_TRUE(back->IsSecureMode());
}

TEST(StateJsonTest, OpenModeZeroStateWritesNullCollections) {
  // version is always written while schema_version is left out at zero; security holds only the
  // committee, and a zero State has null maps.
  EXPECT_EQ(
      EncodeState(State{}, false),
      R"({"version":0,"cluster":{"id":"","name":"","network_cidr":"","admin_token_hash":""},)"
      R"("security":{"committee":{"members":null,"threshold":0}},"nodes":null,"tokens":null,"clients":null})");
  // The indented form puts each member on its own line, indents two spaces per level, adds a space
  // after each colon and ends without a newline.
  EXPECT_EQ(EncodeState(State{}, true),
            "{\n"
            "  \"version\": 0,\n"
            "  \"cluster\": {\n"
            "    \"id\": \"\",\n"
            "    \"name\": \"\",\n"
            "    \"network_cidr\": \"\",\n"
            "    \"admin_token_hash\": \"\"\n"
            "  },\n"
            "  \"security\": {\n"
            "    \"committee\": {\n"
            "      \"members\": null,\n"
            "      \"threshold\": 0\n"
            "    }\n"
            "  },\n"
            "  \"nodes\": null,\n"
            "  \"tokens\": null,\n"
            "  \"clients\": null\n"
            "}");
}

TEST(StateJsonTest, NullAndEmptyCollectionsSurviveAsTheyWere) {
  // Null maps decode as empty but still null, so they encode back as null.
  auto nulls = DecodeState(R"({"version":1,"nodes":null,"tokens":null,"clients":null})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_TRUE(nulls->nodes.empty());
  EXPECT_TRUE(nulls->nodes.is_null());
  EXPECT_THAT(EncodeState(*nulls, false), HasSubstr(R"("nodes":null,"tokens":null,"clients":null)"));

  auto empties = DecodeState(R"({"version":1,"nodes":{},"tokens":{},"clients":{}})");
  ASSERT_TRUE(empties) << empties.error().message();
  EXPECT_TRUE(empties->nodes.empty());
  EXPECT_FALSE(empties->nodes.is_null());
  EXPECT_THAT(EncodeState(*empties, false), HasSubstr(R"("nodes":{},"tokens":{},"clients":{})"));
  // A copy is still a present map, also once emptied.
  State copy = *empties;
  copy.clients.emplace("x", ClientPeer{});
  copy.clients.erase("x");
  EXPECT_THAT(EncodeState(copy, false), HasSubstr(R"("clients":{})"));
  // Present() builds an empty map that encodes as {}; a default IdMap is null.
  EXPECT_FALSE(IdMap<Node>::Present().is_null());
  EXPECT_TRUE(IdMap<Node>().is_null());
}

TEST(StateJsonTest, NullAndEmptyListsSurviveAsTheyWere) {
  // Lists are optionals: null reads as nullopt and writes null, while [] reads as an empty present
  // list and writes [].
  auto s = DecodeState(R"({"nodes":{"a":{"advertised_subnets":null},"b":{"advertised_subnets":[]}},)"
                       R"("clients":{"c":{"allowed_ips":null}},"security":{"committee":{"members":[]}}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->nodes.at("a").advertised_subnets.has_value());
  ASSERT_TRUE(s->nodes.at("b").advertised_subnets.has_value());
  EXPECT_TRUE(s->nodes.at("b").advertised_subnets->empty());
  EXPECT_FALSE(s->clients.at("c").allowed_ips.has_value());
  const std::string out = EncodeState(*s, false);
  // Both node encodings pin the field order around advertised_subnets.
  EXPECT_THAT(out, HasSubstr(R"("wg_public_key":"","advertised_subnets":null,"last_seen")"));
  EXPECT_THAT(out, HasSubstr(R"("wg_public_key":"","advertised_subnets":[],"last_seen")"));
  EXPECT_THAT(out, HasSubstr(R"("allowed_ips":null)"));
  EXPECT_THAT(out, HasSubstr(R"("members":[],"threshold":0)"));
}

TEST(StateJsonTest, OmitEmptyFieldsAreLeftOut) {
  Node n;
  n.id = "n";
  // A default node omits relay and control_public_key but keeps every string even when empty, and
  // writes a zero last_seen as year 1.
  const std::string node = EncodeJson(n);
  EXPECT_EQ(node, R"({"id":"n","hostname":"","wg_address":"","public_endpoint":"","wg_public_key":"",)"
                  R"("advertised_subnets":null,"last_seen":"0001-01-01T00:00:00Z"})");
  EXPECT_THAT(node, Not(HasSubstr("relay")));
  EXPECT_THAT(node, Not(HasSubstr("control_public_key")));

  JoinToken t;
  // Every token field appears; none is omitted when zero.
  EXPECT_EQ(
      EncodeJson(t),
      R"({"id":"","created_at":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z",)"
      R"("used_at":"0001-01-01T00:00:00Z","revoked_at":"0001-01-01T00:00:00Z","issued_by_node_id":""})");

  ClientPeer c;
  EXPECT_EQ(EncodeJson(c), R"({"id":"","name":"","wg_public_key":"","assigned_ip":"","allowed_ips":null,)"
                           R"("created_at":"0001-01-01T00:00:00Z","attached_node_id":""})");

  // Empty signature and admin maps are left out like absent ones.
  SecurityState sec;
  sec.committee.members = std::vector<CommitteeMember>{};
  // Empty signatures and admins are left out, as are mode, epoch, seq and the hashes; the
  // committee is always written.
  EXPECT_EQ(EncodeJson(sec), R"({"committee":{"members":[],"threshold":0}})");
  Cluster cl;
  EXPECT_EQ(EncodeJson(cl), R"({"id":"","name":"","network_cidr":"","admin_token_hash":""})");
}

TEST(StateJsonTest, SameValuesGiveTheSameTextWhateverTheFillOrder) {
  State a, b;
  // The last id's first byte, 0xC3, is above every ASCII byte, so it sorts last.
  const char* ids[] = {"zeta", "B", "alpha", "_x", "\xc3\xa9", "a"};
  for (const char* id : ids) {
    Node n;
    n.id = id;
    a.nodes.emplace(id, n);
    a.security.signatures.emplace(id, "sig");
  }
  // b is filled in reverse order; the maps keep their keys sorted, so both states encode alike.
  for (auto it = std::rbegin(ids); it != std::rend(ids); ++it) {
    Node n;
    n.id = *it;
    b.nodes.emplace(*it, n);
    b.security.signatures.emplace(*it, "sig");
  }
  const std::string text = EncodeState(a, false);
  EXPECT_EQ(text, EncodeState(b, false));
  // Ascending byte order: upper case, underscore, lower case, then non-ASCII.
  EXPECT_THAT(text, HasSubstr(R"("signatures":{"B":"sig","_x":"sig","a":"sig","alpha":"sig","zeta":"sig",)"
                              "\"\xc3\xa9\":\"sig\"}"));

  // Reading keys in another order changes nothing either.
  auto shuffled = DecodeState(
      R"({"clients":null,"nodes":{"b":{"id":"b"},"a":{"last_seen":"0001-01-01T00:00:00Z","id":"a"}},)"
      R"("security":{"committee":{"threshold":0,"members":null}},"version":7,"tokens":null,)"
      R"("cluster":{"admin_token_hash":"","network_cidr":"","name":"","id":""}})");
  ASSERT_TRUE(shuffled) << shuffled.error().message();
  // ordered inserts b before a as well; both sort to a, b, and the explicit zero last_seen of a
  // equals the default.
  State ordered;
  ordered.version = 7;
  for (const char* id : {"b", "a"}) {
    Node n;
    n.id = id;
    ordered.nodes.emplace(id, n);
  }
  EXPECT_EQ(EncodeState(*shuffled, false), EncodeState(ordered, false));
}

TEST(StateJsonTest, UnknownKeysAreIgnoredAtEveryLevel) {
  // Unknown keys are skipped at the top, inside records and inside map entries, whatever their
  // value type.
  auto s =
      DecodeState(R"({"extra":1,"cluster":{"x":1,"id":"c"},"security":{"y":[],"committee":{"z":{}}},)"
                  R"("nodes":{"n":{"w":null,"id":"n","Future":{"deep":[1,2]}}},"tokens":{"t":{"q":true}}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->cluster.id, "c");
  EXPECT_EQ(s->nodes.at("n").id, "n");
  // A token entry with only unknown keys is kept as a zero token.
  EXPECT_EQ(s->tokens.at("t").id, "");
  const std::string out = EncodeState(*s, false);
  for (const char* key : {"extra", "\"x\"", "\"y\"", "\"z\"", "\"w\"", "Future", "\"q\""}) {
    EXPECT_THAT(out, Not(HasSubstr(key)));
  }
}

TEST(StateJsonTest, MissingKeysAndNullLeaveZeroValues) {
  // A null record or a null map entry decodes to its zero value; an empty object does the same.
  auto s = DecodeState(R"({"cluster":null,"security":null,"nodes":{"n":null},"tokens":{"t":{}}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->schema_version, 0);
  EXPECT_EQ(s->version, 0);
  EXPECT_EQ(s->cluster.id, "");
  EXPECT_FALSE(s->IsSecureMode());
  EXPECT_FALSE(s->security.committee.members.has_value());
  EXPECT_EQ(s->nodes.at("n").id, "");
  EXPECT_TRUE(s->nodes.at("n").last_seen.IsZero());
  EXPECT_TRUE(s->tokens.at("t").created_at.IsZero());

  // A top-level null gives the zero State, encoded like State{}.
  auto top_null = DecodeState("null");
  ASSERT_TRUE(top_null);
  EXPECT_EQ(EncodeState(*top_null, false), EncodeState(State{}, false));
}

TEST(StateJsonTest, OnlyTheFirstValueIsRead) {
  // Text after the first complete value is not read, so the second object neither fails nor
  // overrides version.
  auto s = DecodeState(R"({"version":1} {"version":2})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->version, 1);
}

TEST(StateJsonTest, WrongTypesAreErrors) {
  struct Row {
    const char* in;
    const char* want;  // part of the message
  };
  // Messages name the JSON kind found, the dotted path from State and the target type; the last
  // two rows, truncated and empty input, only need to fail, since an empty want matches any
  // message.
  const Row rows[] = {
      {R"([])", "json: cannot unmarshal array into State of type object"},
      {R"({"version":"1"})", "json: cannot unmarshal string into State.version of type int64"},
      {R"({"version":1.5})", "json: cannot unmarshal number into State.version of type int64"},
      {R"({"schema_version":true})", "json: cannot unmarshal bool into State.schema_version of type int64"},
      {R"({"cluster":[]})", "json: cannot unmarshal array into State.cluster of type object"},
      {R"({"cluster":{"id":7}})", "json: cannot unmarshal number into State.cluster.id of type string"},
      {R"({"nodes":[]})", "json: cannot unmarshal array into State.nodes of type map"},
      {R"({"nodes":{"a":"x"}})", "json: cannot unmarshal string into State.nodes of type object"},
      {R"({"nodes":{"a":{"relay":"yes"}}})",
       "json: cannot unmarshal string into State.nodes.relay of type bool"},
      {R"({"nodes":{"a":{"advertised_subnets":"10.0.0.0/8"}}})",
       "State.nodes.advertised_subnets of type []string"},
      {R"({"tokens":{"t":{"created_at":5}}})", "json: cannot unmarshal number into State.tokens.created_at"},
      {R"({"clients":{"c":{"allowed_ips":[1]}}})",
       "json: cannot unmarshal number into State.clients.allowed_ips"},
      {R"({"security":[]})", "json: cannot unmarshal array into State.security of type object"},
      {R"({"security":{"epoch":-1}})",
       "json: cannot unmarshal number into State.security.epoch of type uint64"},
      {R"({"security":{"seq":"1"}})", "json: cannot unmarshal string into State.security.seq of type uint64"},
      {R"({"security":{"signatures":{"n":1}}})",
       "json: cannot unmarshal number into State.security.signatures"},
      {R"({"security":{"committee":{"members":{}}}})",
       "State.security.committee.members of type []CommitteeMember"},
      {R"({"security":{"committee":{"members":[1]}}})",
       "json: cannot unmarshal number into State.security.committee.members"},
      {R"({"security":{"committee":{"threshold":"3"}}})", "State.security.committee.threshold of type int64"},
      {R"({"security":{"admins":[]}})",
       "json: cannot unmarshal array into State.security.admins of type map"},
      {R"({"security":{"admins":{"k":{"revoked_at":"bad"}}}})", "parsing time \"bad\""},
      {R"({"version":1)", ""},
      {"", ""},
  };
  // Fractions and negative numbers for integer or unsigned fields are errors, not truncated or
  // wrapped.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto s = DecodeState(r.in);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(r.want));
  }
}

TEST(StateTest, SecureModeIsTheExactWord) {
  struct Row {
    const char* mode;
    bool secure;
  };
  // Only the exact lower-case word counts: no trimming or case folding.
  const Row rows[] = {{"secure", true},   {"", false},        {"insecure", false}, {"SECURE", false},
                      {" secure", false}, {"secure ", false}, {"Secure", false},   {"secure\n", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    State s;
    s.security.mode = r.mode;
    EXPECT_EQ(s.IsSecureMode(), r.secure);
    // The mode is encoded as written, so the round trip gives the same answer.
    auto back = DecodeState(EncodeState(s, false));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->IsSecureMode(), r.secure);
  }
  // An absent mode means open mode.
  auto missing = DecodeState(R"({"security":{}})");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->IsSecureMode());
}

TEST(StateTest, NewVersionIsTheTimeInWholeMilliseconds) {
  // Time below a millisecond is dropped: .999999999 s gives 999 ms; -1 s plus 0.5 s is -0.5 s,
  // that is -500.
  EXPECT_EQ(NewVersion(base::Time::FromUnix(1'700'000'000, 999'999'999)), 1'700'000'000'999);
  EXPECT_EQ(NewVersion(base::Time::FromUnix(-1, 500'000'000)), -500);
}

TEST(IdsTest, RandomIdsAre32LowerHexAndDistinct) {
  // Two ids from separate calls must differ.
  const std::string a = NewRandomID(), b = NewRandomID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(IdsTest, AdminTokenHashIsOverTheHexText) {
  // A fixed digest for the input "abc" pins the hash algorithm and its lower-case hex output.
  EXPECT_EQ(AdminTokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto t = NewAdminToken();
  ASSERT_TRUE(t) << t.error().message();
  // The token is 64 lower-case hex characters, and its hash is taken over that text.
  EXPECT_EQ(t->token.size(), 64u);
  EXPECT_EQ(t->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(t->hash, AdminTokenHash(t->token));
  EXPECT_EQ(t->hash.size(), 64u);
  // A second token must differ from the first.
  EXPECT_NE(NewAdminToken()->token, t->token);
}

}  // namespace
}  // namespace meshkeep::cluster
