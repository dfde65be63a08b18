/*
 * Pins the bytes that cluster state hashing feeds to SHA-256, and the quorum check built on them.
 * Bytes spells expected encodings by hand as little-endian 64-bit integers and length-prefixed
 * texts. Encoded runs a writer into a ByteSink to capture what would be hashed, and the hash
 * results are compared with literals or with OpenSSL's SHA-256 of those bytes. Mutation tables
 * show which fields enter the payload hash and which do not. The VerifyQC tests make Ed25519 keys
 * from fixed seeds, sign a state's CommitDigest and walk the checks in the order failures are
 * reported.
 */
#include "cluster/hash.h"

#include <openssl/evp.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::cluster {
namespace {

using base::Time;

// Expected encodings are spelled out independently of the writers under test.
class Bytes {
 public:
  Bytes& U64(uint64_t v) {
    // Low byte first: U64(2) is 02 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) s_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& Str(std::string_view t) {
    // The byte length comes before the text, so an empty text is eight zero bytes.
    U64(t.size());
    s_.append(t);
    return *this;
  }
  Bytes& Bool(bool b) {
    s_.push_back(b ? '\x01' : '\x00');
    return *this;
  }
  Bytes& Hex(std::string_view hex) {
    // Appends raw bytes with no length prefix, for pieces written exactly as the layout has them.
    s_.append(*base::HexDecode(hex));
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

std::string Encoded(const std::function<void(detail::HashSink&)>& write) {
  // ByteSink keeps every byte written through the HashSink interface, so a test sees the payload
  // itself rather than its digest.
  detail::ByteSink sink;
  write(sink);
  return sink.bytes();
}

std::string Encoded(const State& s) {
  return Encoded([&](detail::HashSink& out) { detail::WriteStatePayload(out, s); });
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success, and len comes back as 32 for SHA-256.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string DigestHex(const Sha256Digest& d) {
  // Hex form of a raw digest, for comparing with the hex hash functions and Sha256Hex.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Time At(std::string_view rfc3339) {
  return *Time::ParseRFC3339(rfc3339);
}

// The smallest state of the worked layout example.
State MinimalState() {
  State s;
  // Mode stays empty and writes as insecure, as the end of
  // FieldsOutsideTheHashAndOrderDoNotChangeIt shows.
  s.schema_version = 1;
  s.cluster.id = "c1";
  s.cluster.name = "n";
  s.cluster.network_cidr = "10.0.0.0/24";
  return s;
}

TEST(StateHashTest, MinimalStateEncodesTo78KnownBytes) {
  // The eleven pieces add up to 8+8+2+8+1+8+11+8+8+8+8 = 78 bytes. They follow the order
  // LongTextsCrossTheStagingBlock writes with Bytes, ending at the zero threshold, because an
  // empty committee and empty maps write no count.
  const std::string want = Bytes()
                               .Hex("0100000000000000")
                               .Hex("0200000000000000")
                               .Hex("6331")
                               .Hex("0100000000000000")
                               .Hex("6e")
                               .Hex("0b00000000000000")
                               .Hex("31302e302e302e302f3234")
                               .Hex("0000000000000000")
                               .Hex("0800000000000000")
                               .Hex("696e736563757265")
                               .Hex("0000000000000000")
                               .str();
  ASSERT_EQ(want.size(), 78u);
  EXPECT_EQ(base::HexEncode(Encoded(MinimalState())), base::HexEncode(want));
  // The hex and raw digest forms must agree on the same state.
  EXPECT_EQ(StatePayloadHashHex(MinimalState()),
            "2402aba86b6537b339c57dd452c115f80390f05ca0db299f2571d97a13a06685");
  EXPECT_EQ(DigestHex(detail::StatePayloadHash(MinimalState())),
            "2402aba86b6537b339c57dd452c115f80390f05ca0db299f2571d97a13a06685");
}

TEST(StateHashTest, CommitDigestLayout) {
  const std::string h = "2402aba86b6537b339c57dd452c115f80390f05ca0db299f2571d97a13a06685";
  // Hex("4000000000000000") is the length-64 prefix of h, the same bytes Str(h) writes; U64(0) is
  // the prefix of an empty previous hash.
  const std::string first = Bytes().U64(1).U64(1).U64(0).Hex("4000000000000000").str() + h;
  // The digest is SHA-256 over epoch, seq and both hashes as hex text, not decoded bytes.
  EXPECT_EQ(DigestHex(CommitDigest(1, 1, "", h)), Sha256Hex(first));

  const std::string p(64, 'a');
  // A seq near the top of the unsigned range checks that all 64 bits are written.
  const std::string next = Bytes().U64(7).U64(0xfffffffffffffffe).Str(p).Str(h).str();
  EXPECT_EQ(DigestHex(CommitDigest(7, 0xfffffffffffffffe, p, h)), Sha256Hex(next));
  // Epoch and seq are distinct positions, and the hashes are length-prefixed.
  EXPECT_NE(CommitDigest(1, 2, "", h), CommitDigest(2, 1, "", h));
  // Without length prefixes, "a" then "b" and "" then "ab" would give the same bytes.
  EXPECT_NE(CommitDigest(1, 1, "a", "b"), CommitDigest(1, 1, "", "ab"));
}

TEST(StateHashTest, TimeEncoding) {
  struct Row {
    const char* name;
    std::optional<Time> t;
    const char* want_hex;
  };
  // Times are signed nanoseconds since the Unix epoch in 8 little-endian bytes; a text's offset
  // does not change the instant written. The zero Time and an absent value both write 0.
  const Row rows[] = {
      {"one second after the Unix epoch", At("1970-01-01T00:00:01Z"), "00ca9a3b00000000"},
      {"zero time", Time(), "0000000000000000"},
      {"absent", std::nullopt, "0000000000000000"},
      {"zero time read with an offset", At("0001-01-01T02:00:00+02:00"), "0000000000000000"},
      {"offset does not enter", At("1970-01-01T02:00:01+02:00"), "00ca9a3b00000000"},
      {"before 1970 is two's complement", At("1969-12-31T23:59:59Z"), "003665c4ffffffff"},
      {"nanoseconds", At("2023-11-14T22:13:20.123456789Z"), "15cd853dfe9c9717"},
      {"past 2262 wraps", Time::FromUnix(10'000'000'000, 5), "0500e8890423c78a"},
      {"one nanosecond after the zero time wraps", Time().AddNanos(1), "01001a3deb03b2a1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // 10,000,000,000 s times 1e9 exceeds the signed 64-bit maximum of about 9.22e18, so it is
    // written wrapped, as is one nanosecond after the zero Time; only the exact zero Time maps to
    // 0.
    EXPECT_EQ(base::HexEncode(Encoded([&](detail::HashSink& out) { detail::WriteTimeUnixNano(out, r.t); })),
              r.want_hex);
    // The optional and plain overloads must encode a present time identically.
    if (r.t) {
      EXPECT_EQ(
          base::HexEncode(Encoded([&](detail::HashSink& out) { detail::WriteTimeUnixNano(out, *r.t); })),
          r.want_hex);
    }
  }
}

TEST(StateHashTest, PrimitiveWriters) {
  struct Row {
    const char* name;
    std::function<void(detail::HashSink&)> write;
    std::string want;
  };
  const StringList unsorted = std::vector<std::string>{"b", "\xff", "ab", "a", "B"};
  // A list writes its count, then its items in unsigned byte order: "B" before "a", "a" before
  // "ab", and "\xff" last. Absent and empty both write only a zero count.
  const Row rows[] = {
      {"empty text", [](auto& o) { detail::WriteString(o, ""); }, Bytes().U64(0).str()},
      {"text kept as stored", [](auto& o) { detail::WriteString(o, " A\n"); }, Bytes().Str(" A\n").str()},
      {"true", [](auto& o) { detail::WriteBool(o, true); }, "\x01"},
      {"false", [](auto& o) { detail::WriteBool(o, false); }, std::string(1, '\0')},
      {"negative integer", [](auto& o) { detail::WriteInt64(o, -2); }, Bytes().Hex("feffffffffffffff").str()},
      {"absent list", [](auto& o) { detail::WriteStringList(o, std::nullopt); }, Bytes().U64(0).str()},
      {"empty list", [](auto& o) { detail::WriteStringList(o, std::vector<std::string>{}); },
       Bytes().U64(0).str()},
      {"list in unsigned byte order, prefix first", [&](auto& o) { detail::WriteStringList(o, unsorted); },
       Bytes().U64(5).Str("B").Str("a").Str("ab").Str("b").Str("\xff").str()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(base::HexEncode(Encoded(r.write)), base::HexEncode(r.want));
  }
  // The writer sorts its own copy; the caller's list keeps its order.
  EXPECT_EQ(*unsorted, (std::vector<std::string>{"b", "\xff", "ab", "a", "B"}));
}

TEST(StateHashTest, LongTextsCrossTheStagingBlock) {
  // Pieces larger than, and straddling, the sink's internal block.
  std::string big(10'000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  State s = MinimalState();
  s.cluster.name = std::string(4090, 'n');
  s.cluster.admin_token_hash = big;
  const std::string want =
      Bytes().U64(1).Str("c1").Str(s.cluster.name).Str("10.0.0.0/24").Str(big).Str("insecure").U64(0).str();
  EXPECT_EQ(Encoded(s), want);
  // The hex hash must equal SHA-256 of exactly these bytes.
  EXPECT_EQ(StatePayloadHashHex(s), Sha256Hex(want));
}

// A state with every hashed field set, maps and lists deliberately unsorted.
State RichState() {
  State s;
  s.schema_version = 1;
  s.version = 1700000000000;
  s.cluster = {"cid", "prod", "10.99.0.0/24", "th"};
  s.security.mode = "secure";
  s.security.epoch = 3;
  s.security.seq = 9;
  s.security.prev_state_hash = std::string(64, 'a');
  s.security.state_hash = std::string(64, 'b');
  s.security.signatures = {{"n1", "sig1"}};
  s.security.committee.threshold = 2;
  s.security.committee.members = std::vector<CommitteeMember>{{"n2", "pk2"}, {"n1", "pk1"}};
  s.security.admins["bob"] = {"admin", At("2024-01-02T00:00:00Z"), At("2024-02-01T00:00:00Z")};
  s.security.admins["alice"] = {"owner", At("2024-01-01T00:00:00Z"), std::nullopt};
  // Subnets are given before cp2 in this aggregate, yet the payload writes the control key first.
  Node n2{"n2",
          "h2",
          "10.99.0.2",
          "192.0.2.2:51820",
          "wg2",
          {{"10.2.0.0/16", "10.1.0.0/16"}},
          "cp2",
          true,
          At("2024-03-01T00:00:00Z")};
  // n1 has absent subnets and a zero last_seen, and last_seen stays outside the hash.
  Node n1{"n1", "h1", "10.99.0.1", "192.0.2.1:51820", "wg1", std::nullopt, "cp1", false, Time()};
  s.nodes["n2"] = n2;
  s.nodes["n1"] = n1;
  // Zero used and revoked times write as 0.
  s.tokens["t1"] = {"t1", At("2024-01-01T00:00:00Z"), At("2024-01-02T00:00:00Z"), Time(), Time(), "n1"};
  s.clients["c1"] = {
      "c1", "laptop", "cwg", "10.99.0.100", {{"10.99.0.100/32", "0.0.0.0/0"}}, At("2024-01-05T00:00:00Z"),
      "n2"};
  return s;
}

TEST(StateHashTest, FullLayoutFollowsFieldOrder) {
  // Order is schema version, cluster, mode, threshold, committee sorted by node id, admins by key,
  // nodes, tokens, clients; version, epoch, seq, both hashes, signatures and last_seen are not
  // written. t gives a time's nanoseconds for U64.
  const auto t = [](std::string_view text) { return static_cast<uint64_t>(At(text).UnixNano()); };
  // clang-format off
  const std::string want =
      Bytes()
          .U64(1)
          .Str("cid").Str("prod").Str("10.99.0.0/24").Str("th")
          .Str("secure")
          .U64(2)
          // committee by node id, no count
          .Str("n1").Str("pk1").Str("n2").Str("pk2")
          // admins by key, key written, absent revoked_at as 0
          .Str("alice").Str("owner").U64(t("2024-01-01T00:00:00Z")).U64(0)
          .Str("bob").Str("admin").U64(t("2024-01-02T00:00:00Z")).U64(t("2024-02-01T00:00:00Z"))
          // nodes: control key before subnets and relay
          .Str("n1").Str("h1").Str("10.99.0.1").Str("192.0.2.1:51820").Str("wg1").Str("cp1").U64(0).Bool(false)
          .Str("n2").Str("h2").Str("10.99.0.2").Str("192.0.2.2:51820").Str("wg2").Str("cp2")
          .U64(2).Str("10.1.0.0/16").Str("10.2.0.0/16").Bool(true)
          // tokens
          .Str("t1").U64(t("2024-01-01T00:00:00Z")).U64(t("2024-01-02T00:00:00Z")).U64(0).U64(0).Str("n1")
          // clients
          .Str("c1").Str("laptop").Str("cwg").Str("10.99.0.100")
          .U64(2).Str("0.0.0.0/0").Str("10.99.0.100/32")
          .U64(t("2024-01-05T00:00:00Z")).Str("n2")
          .str();
  // clang-format on
  EXPECT_EQ(base::HexEncode(Encoded(RichState())), base::HexEncode(want));
}

struct Mutation {
  const char* name;
  std::function<void(State&)> apply;
};

TEST(StateHashTest, FieldsOutsideTheHashAndOrderDoNotChangeIt) {
  const std::string base_hash = StatePayloadHashHex(RichState());
  // Version, epoch, seq, both hashes, signatures and last_seen are outside the payload. Committee,
  // subnets and allowed_ips are sorted, map fill order does not matter, a node's map key is not
  // written, and absent and zero forms match.
  const Mutation rows[] = {
      {"version", [](State& s) { s.version++; }},
      {"epoch", [](State& s) { s.security.epoch = 0; }},
      {"seq", [](State& s) { s.security.seq++; }},
      {"prev_state_hash", [](State& s) { s.security.prev_state_hash.clear(); }},
      {"state_hash", [](State& s) { s.security.state_hash = "x"; }},
      {"signatures", [](State& s) { s.security.signatures["n9"] = "y"; }},
      {"last_seen", [](State& s) { s.nodes["n2"].last_seen = Time::FromUnix(1'700'000'000, 0); }},
      {"members reordered",
       [](State& s) { std::swap((*s.security.committee.members)[0], (*s.security.committee.members)[1]); }},
      {"subnets reordered",
       [](State& s) {
         std::swap((*s.nodes["n2"].advertised_subnets)[0], (*s.nodes["n2"].advertised_subnets)[1]);
       }},
      {"allowed_ips reordered",
       [](State& s) { std::swap((*s.clients["c1"].allowed_ips)[0], (*s.clients["c1"].allowed_ips)[1]); }},
      {"node filed under another key",
       [](State& s) {
         Node n = s.nodes["n1"];
         s.nodes.erase("n1");
         s.nodes["a-different-key"] = n;
       }},
      {"absent list vs empty list",
       [](State& s) { s.nodes["n1"].advertised_subnets = std::vector<std::string>{}; }},
      {"absent revoked_at vs zero time", [](State& s) { s.security.admins["alice"].revoked_at = Time(); }},
      {"same instant with an offset",
       [](State& s) { s.clients["c1"].created_at = At("2024-01-05T02:00:00+02:00"); }},
      {"maps filled in another order",
       [](State& s) {
         State r = s;
         r.nodes.clear();
         r.nodes["n1"] = s.nodes["n1"];
         r.nodes["n2"] = s.nodes["n2"];
         s = r;
       }},
  };
  for (const Mutation& m : rows) {
    SCOPED_TRACE(m.name);
    State s = RichState();
    m.apply(s);
    EXPECT_EQ(StatePayloadHashHex(s), base_hash);
  }

  State open = MinimalState();
  const std::string empty_mode = StatePayloadHashHex(open);
  open.security.mode = "insecure";
  // An empty mode hashes exactly like "insecure".
  EXPECT_EQ(StatePayloadHashHex(open), empty_mode);
}

TEST(StateHashTest, EveryHashedFieldChangesIt) {
  const std::string base_hash = StatePayloadHashHex(RichState());
  const auto later = [](Time& t) { t = t.AddNanos(1); };
  // Every field here is hashed, including the admin map key (unlike a node's), the case of mode
  // and each time down to one nanosecond.
  const Mutation rows[] = {
      {"schema_version", [](State& s) { s.schema_version = 2; }},
      {"cluster.id", [](State& s) { s.cluster.id += "x"; }},
      {"cluster.name", [](State& s) { s.cluster.name += "x"; }},
      {"cluster.network_cidr", [](State& s) { s.cluster.network_cidr += "x"; }},
      {"cluster.admin_token_hash", [](State& s) { s.cluster.admin_token_hash += "x"; }},
      {"mode", [](State& s) { s.security.mode = "Secure"; }},
      {"threshold", [](State& s) { s.security.committee.threshold = 1; }},
      {"member node_id", [](State& s) { (*s.security.committee.members)[0].node_id = "n3"; }},
      {"member public_key", [](State& s) { (*s.security.committee.members)[0].public_key += "x"; }},
      {"member added",
       [](State& s) {
         // Committee size shows only through the extra entry, since no count is written.
         s.security.committee.members->push_back({"n3", "pk3"});
       }},
      {"admin key",
       [](State& s) {
         s.security.admins["carol"] = s.security.admins["alice"];
         s.security.admins.erase("alice");
       }},
      {"admin role", [](State& s) { s.security.admins["alice"].role = "admin"; }},
      {"admin enrolled_at", [&](State& s) { later(s.security.admins["alice"].enrolled_at); }},
      {"admin revoked_at",
       [](State& s) { s.security.admins["alice"].revoked_at = At("2024-05-01T00:00:00Z"); }},
      {"node id", [](State& s) { s.nodes["n1"].id = "n1x"; }},
      {"node hostname", [](State& s) { s.nodes["n1"].hostname += "x"; }},
      {"node wg_address", [](State& s) { s.nodes["n1"].wg_address += "x"; }},
      {"node public_endpoint", [](State& s) { s.nodes["n1"].public_endpoint += "x"; }},
      {"node wg_public_key", [](State& s) { s.nodes["n1"].wg_public_key += "x"; }},
      {"node control_public_key", [](State& s) { s.nodes["n1"].control_public_key += "x"; }},
      {"node advertised_subnets",
       [](State& s) { s.nodes["n1"].advertised_subnets = std::vector<std::string>{"10.3.0.0/16"}; }},
      {"node relay", [](State& s) { s.nodes["n1"].relay = true; }},
      {"byte moved between adjacent texts",
       [](State& s) {
         s.nodes["n1"].hostname = "h110.99.0";
         s.nodes["n1"].wg_address = ".1";
       }},
      {"token id", [](State& s) { s.tokens["t1"].id = "t2"; }},
      {"token created_at", [&](State& s) { later(s.tokens["t1"].created_at); }},
      {"token expires_at", [&](State& s) { later(s.tokens["t1"].expires_at); }},
      {"token used_at", [](State& s) { s.tokens["t1"].used_at = At("2024-01-01T01:00:00Z"); }},
      {"token revoked_at", [](State& s) { s.tokens["t1"].revoked_at = At("2024-01-01T01:00:00Z"); }},
      {"token issued_by_node_id", [](State& s) { s.tokens["t1"].issued_by_node_id = "n2"; }},
      {"client id", [](State& s) { s.clients["c1"].id = "c2"; }},
      {"client name", [](State& s) { s.clients["c1"].name += "x"; }},
      {"client wg_public_key", [](State& s) { s.clients["c1"].wg_public_key += "x"; }},
      {"client assigned_ip", [](State& s) { s.clients["c1"].assigned_ip += "x"; }},
      {"client allowed_ips", [](State& s) { s.clients["c1"].allowed_ips->pop_back(); }},
      {"client created_at", [&](State& s) { later(s.clients["c1"].created_at); }},
      {"client attached_node_id", [](State& s) { s.clients["c1"].attached_node_id = "n1"; }},
  };
  for (const Mutation& m : rows) {
    SCOPED_TRACE(m.name);
    State s = RichState();
    m.apply(s);
    EXPECT_NE(StatePayloadHashHex(s), base_hash);
  }
}

// ---- Quorum certificates ----

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr KeyFromSeed(std::string_view seed) {
  // A 32-byte raw seed becomes an Ed25519 private key, freed by PkeyPtr.
  return PkeyPtr(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
      &EVP_PKEY_free);
}

std::string PublicKeyOf(std::string_view seed) {
  PkeyPtr key = KeyFromSeed(seed);
  unsigned char pub[32];
  size_t len = sizeof pub;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub, &len), 1);
  return std::string(reinterpret_cast<const char*>(pub), len);
}

std::string Sign(std::string_view seed, std::string_view message) {
  PkeyPtr key = KeyFromSeed(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  // A null digest is how OpenSSL signs with Ed25519 straight over the message, giving 64 bytes.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()),
            1);
  return std::string(reinterpret_cast<const char*>(sig), len);
}

std::string Seed(int i) {
  // Seed i is 32 copies of byte i, so each number gives a distinct, repeatable key.
  return std::string(32, static_cast<char>(i));
}

std::string SignDigestB64(std::string_view seed, const Sha256Digest& d) {
  // Signs the 32 raw digest bytes, not their hex, and returns base64 as signatures stores it.
  return base::Base64Encode(Sign(seed, std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
}

// Committee n1..n4 (seeds 1..4), threshold 3, certified at epoch 2 / seq 5.
State SecureState() {
  State s = RichState();
  // Reset so that RichState's two-member committee and signatures do not carry over.
  s.security = {};
  s.security.mode = "secure";
  s.security.epoch = 2;
  s.security.seq = 5;
  s.security.prev_state_hash = std::string(64, 'c');
  s.security.committee.threshold = 3;
  s.security.committee.members.emplace();
  for (int i = 1; i <= 4; ++i) {
    s.security.committee.members->push_back(
        {"n" + std::to_string(i), base::Base64Encode(PublicKeyOf(Seed(i)))});
  }
  return s;
}

// Stores the state hash and replaces the signatures with those of `signers`
// (node number -> seed number) over the state's own commit digest.
void Certify(State& s, const std::vector<std::pair<std::string, int>>& signers) {
  // The state hash comes first because the digest covers it; committee changes made later need a
  // new hash.
  s.security.state_hash = StatePayloadHashHex(s);
  const Sha256Digest d =
      CommitDigest(s.security.epoch, s.security.seq, s.security.prev_state_hash, s.security.state_hash);
  // Old entries are dropped so that only the listed signers remain.
  s.security.signatures.clear();
  for (const auto& [id, seed] : signers) s.security.signatures[id] = SignDigestB64(Seed(seed), d);
}

std::string ErrorOf(const base::Status& st) {
  // Success becomes "ok" so each check compares one string.
  return st ? "ok" : st.error().message();
}

TEST(VerifyQCTest, TestSignerIsPureEd25519) {
  // RFC 8032, test 1 (empty message): the seed-derived keys and signatures
  // used below are the ones any other implementation makes.
  const std::string seed =
      *base::HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string sig = Sign(seed, "");
  EXPECT_EQ(base::HexEncode(PublicKeyOf(seed)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(
      base::HexEncode(sig),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
      "f0595bbe24655141438e7a100b");
  // The base verifier must accept the OpenSSL signature, tying the test signer to the code under
  // test.
  EXPECT_TRUE(base::Ed25519Verify(PublicKeyOf(seed), "", sig));
}

TEST(VerifyQCTest, OpenModeIsNotExamined) {
  // Only the exact text "secure" turns the checks on; different case or a trailing space leaves
  // even garbage unexamined.
  for (const char* mode : {"", "insecure", "Secure", "secure "}) {
    SCOPED_TRACE(mode);
    State s = SecureState();
    s.security.mode = mode;
    s.security.state_hash = "garbage";
    s.security.committee.threshold = -4;
    s.security.signatures = {{"zz", "!!"}};
    EXPECT_EQ(ErrorOf(VerifyQC(s)), "ok");
  }
}

TEST(VerifyQCTest, CertifiedStatesVerify) {
  State s = SecureState();
  // Three of four signers meet threshold 3.
  Certify(s, {{"n1", 1}, {"n2", 2}, {"n4", 4}});
  EXPECT_EQ(ErrorOf(VerifyQC(s)), "ok");

  // Every member signing, epoch 0 and the first certified state (no parent).
  s.security.epoch = 0;
  // Epoch and previous hash are outside the payload hash but inside the digest, so the state is
  // signed again.
  s.security.prev_state_hash.clear();
  Certify(s, {{"n1", 1}, {"n2", 2}, {"n3", 3}, {"n4", 4}});
  EXPECT_EQ(ErrorOf(VerifyQC(s)), "ok");

  // Stray entries are skipped, not reported.
  s.security.signatures["n3"] = "not base64!";
  // n3's broken entry and a non-member's copy of n1's signature are ignored while n1, n2 and n4
  // still verify.
  s.security.signatures["outsider"] = s.security.signatures["n1"];
  EXPECT_EQ(ErrorOf(VerifyQC(s)), "ok");
}

TEST(VerifyQCTest, FailuresInCheckOrder) {
  struct Row {
    const char* name;
    std::function<void(State&)> setup;  // runs on a state certified by n1, n2, n3
    std::string want;
  };
  // Committee fields are hashed, so rows changing them rehash to pass the hash check and reach the
  // check they target; seq, epoch and signature rows need no rehash.
  const auto rehash = [](State& s) { s.security.state_hash = StatePayloadHashHex(s); };
  // Reported order: state_hash present, exact match with case counting, threshold above zero,
  // committee non-empty, threshold within members, seq non-zero, raw entry count, every member key
  // decoding to 32 bytes, then verified member signatures against the threshold.
  const Row rows[] = {
      {"missing state_hash", [](State& s) { s.security.state_hash.clear(); },
       "secure state missing state_hash"},
      {"upper-case state_hash",
       [](State& s) {
         for (char& c : s.security.state_hash)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "secure state_hash mismatch"},
      {"content changed after signing", [](State& s) { s.nodes["n1"].relay = true; },
       "secure state_hash mismatch"},
      {"threshold 0",
       [&](State& s) {
         s.security.committee.threshold = 0;
         rehash(s);
       },
       "secure state missing committee threshold"},
      {"negative threshold",
       [&](State& s) {
         s.security.committee.threshold = -1;
         rehash(s);
       },
       "secure state missing committee threshold"},
      {"no committee",
       [&](State& s) {
         s.security.committee.members.reset();
         rehash(s);
       },
       "secure state missing committee"},
      {"empty committee",
       [&](State& s) {
         s.security.committee.members->clear();
         rehash(s);
       },
       "secure state missing committee"},
      {"threshold above members",
       [&](State& s) {
         s.security.committee.threshold = 5;
         rehash(s);
       },
       "committee threshold exceeds members"},
      {"seq 0", [](State& s) { s.security.seq = 0; }, "secure state missing seq"},
      {"seq 0 is checked before the signature count",
       [](State& s) {
         s.security.seq = 0;
         s.security.signatures.clear();
       },
       "secure state missing seq"},
      {"two signatures for threshold 3", [](State& s) { s.security.signatures.erase("n3"); },
       "not enough QC signatures"},
      {"signature count before member keys",
       [&](State& s) {
         (*s.security.committee.members)[3].public_key = "%%%";
         rehash(s);
         // Two entries fail the count before n4's bad key is looked at.
         s.security.signatures.erase("n3");
       },
       "not enough QC signatures"},
      {"member key not base64",
       [&](State& s) {
         (*s.security.committee.members)[3].public_key = "%%%";
         rehash(s);
       },
       "invalid committee member public_key for n4: illegal base64 data at input byte 0"},
      {"31-byte member key fails despite a quorum",
       [](State& s) {
         (*s.security.committee.members)[3].public_key = base::Base64Encode(std::string(31, 'k'));
         // n4 does not sign, yet its 31-byte key still fails: every member key is checked before
         // signatures are verified.
         Certify(s, {{"n1", 1}, {"n2", 2}, {"n3", 3}});
       },
       "invalid committee member public_key size for n4: 31"},
      {"one of three signers not a member",
       [](State& s) {
         const std::string sig = s.security.signatures["n3"];
         s.security.signatures.erase("n3");
         // n5 keeps three entries, so the raw count passes, but only two come from members.
         s.security.signatures["n5"] = sig;
       },
       "QC signatures below threshold"},
      {"signature not base64", [](State& s) { s.security.signatures["n3"] = "***"; },
       "QC signatures below threshold"},
      {"63-byte signature",
       [](State& s) {
         // Dropping the first byte leaves 63 bytes, which cannot verify.
         s.security.signatures["n3"] =
             base::Base64Encode(base::Base64Decode(s.security.signatures["n3"])->substr(1));
       },
       "QC signatures below threshold"},
      {"signature by the wrong key",
       [](State& s) {
         // n3's entry is signed with n4's seed. The rows after this change seq, epoch or previous
         // hash, which the payload hash ignores, so only the signed digest stops matching.
         Certify(s, {{"n1", 1}, {"n2", 2}, {"n3", 4}});
       },
       "QC signatures below threshold"},
      {"signature over another seq", [](State& s) { s.security.seq = 6; }, "QC signatures below threshold"},
      {"signature over another epoch", [](State& s) { s.security.epoch = 1; },
       "QC signatures below threshold"},
      {"signature over another previous hash", [](State& s) { s.security.prev_state_hash.clear(); },
       "QC signatures below threshold"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    State s = SecureState();
    Certify(s, {{"n1", 1}, {"n2", 2}, {"n3", 3}});
    ASSERT_EQ(ErrorOf(VerifyQC(s)), "ok");
    r.setup(s);
    // Each row starts from a state that verifies, so the error comes from that row's change alone.
    EXPECT_EQ(ErrorOf(VerifyQC(s)), r.want);
  }
}

TEST(VerifyQCTest, FlippedBitInHashedFieldBreaksTheCertificate) {
  const Mutation rows[] = {
      {"cluster name", [](State& s) { s.cluster.name[0] ^= 1; }},
      {"node hostname", [](State& s) { s.nodes["n2"].hostname[1] ^= 1; }},
      {"committee key", [](State& s) { (*s.security.committee.members)[1].public_key[5] ^= 1; }},
      {"client allowed ip", [](State& s) { (*s.clients["c1"].allowed_ips)[0][0] ^= 1; }},
      {"token time", [](State& s) { s.tokens["t1"].expires_at = s.tokens["t1"].expires_at.AddNanos(1); }},
      {"schema version", [](State& s) { s.schema_version ^= 1; }},
  };
  for (const Mutation& m : rows) {
    SCOPED_TRACE(m.name);
    State s = SecureState();
    Certify(s, {{"n1", 1}, {"n2", 2}, {"n3", 3}, {"n4", 4}});
    m.apply(s);
    // A flipped bit first shows as a hash mismatch; once the new hash is stored, every signature
    // covers the old digest and none verifies.
    EXPECT_EQ(ErrorOf(VerifyQC(s)), "secure state_hash mismatch");
    s.security.state_hash = StatePayloadHashHex(s);
    EXPECT_EQ(ErrorOf(VerifyQC(s)), "QC signatures below threshold");
  }
}

TEST(VerifyQCTest, DuplicateMembersCountOnceAndTheLaterKeyWins) {
  State s = SecureState();
  s.security.committee.threshold = 2;
  // Two entries for n1 make the committee size 2, so threshold 2 passes the size and count checks.
  s.security.committee.members = std::vector<CommitteeMember>{
      {"n1", base::Base64Encode(PublicKeyOf(Seed(1)))},
      {"n1", base::Base64Encode(PublicKeyOf(Seed(7)))},
  };
  // Two entries pass every count, yet only one member is behind them.
  Certify(s, {{"n1", 7}, {"n2", 2}});
  // n2 is no member here and n1 counts once, so one verified member falls short of 2.
  EXPECT_EQ(ErrorOf(VerifyQC(s)), "QC signatures below threshold");

  s.security.committee.threshold = 1;
  Certify(s, {{"n1", 7}});
  EXPECT_EQ(ErrorOf(VerifyQC(s)), "ok");
  Certify(s, {{"n1", 1}});
  // The later n1 key, seed 7, is the one checked, so a seed-1 signature fails.
  EXPECT_EQ(ErrorOf(VerifyQC(s)), "QC signatures below threshold");
}

}  // namespace
}  // namespace meshkeep::cluster
