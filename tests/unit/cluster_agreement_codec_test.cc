/*
 * Checks that the agreement codec carries every field the protocol needs, by running a full
 * agreement where each request, reply and member record passes through its encoded form, and that
 * malformed or oversized input is refused. Members, coordinators and the fake signer are the real
 * protocol types. Only the lambda `ask` touches the codec, so any field it loses surfaces as a
 * failed agreement rather than a field-by-field mismatch.
 */
#include "cluster/agreement_codec.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "fakes/agreement_crypto.h"

namespace meshkeep::cluster::agreement {
namespace {

using TestCrypto = fakes::NamedSignatures;

// Hash function handed to every member and coordinator: the hash of a value is "h:" plus its
// payload, so the value {"h:x", "x"} below is consistent and "x" hashes to "h:x".
base::Result<std::string> Check(const Value& v) {
  return "h:" + v.payload;
}

const Head kHead{1, 7, "head"};
// Four members and a count of 3, which the checks below rely on: with one member unreachable, the
// other three still finish the agreement.
const Committee kCommittee{{"m1", "m2", "m3", "m4"}, 3};

// Every message of a whole agreement, with a stranded lock to complete
// first, crosses the wire form in both directions and the member records go
// through their file form between calls: a field the codec drops shows up
// as a refused promise, vote or certificate and the agreement does not
// finish.
TEST(AgreementCodec, AWholeAgreementRunsThroughTheWireAndFileForms) {
  std::map<std::string, std::unique_ptr<TestCrypto>> crypto;
  std::map<std::string, std::unique_ptr<Member>> members;
  std::map<std::string, std::string> files;
  for (const auto& m : kCommittee.members) {
    crypto[m] = std::make_unique<TestCrypto>(m);
    members[m] = std::make_unique<Member>(m, kCommittee, *crypto[m], Check);
    MemberRecord rec;
    rec.head = kHead;
    // Each member starts from an encoded record that holds only the head, so the first
    // DecodeRecord in `ask` already exercises the file form.
    files[m] = EncodeRecord(rec);
  }
  int64_t now = 1'000'000;
  // One delivery: the request is encoded and decoded by its kind, the member's record is decoded
  // from its file, handled, and written back encoded, and the reply is round-tripped. The record
  // is re-encoded after Handle, so whatever the member changed survives only if the file form
  // keeps it.
  auto ask = [&](const std::string& m, const Request& r, const std::string& from) -> Reply {
    auto req = DecodeRequest(RequestKind(r), EncodeRequest(r));
    EXPECT_TRUE(req.has_value()) << (req ? "" : req.error().message());
    auto rec = DecodeRecord(files[m]);
    EXPECT_TRUE(rec.has_value()) << (rec ? "" : rec.error().message());
    Reply reply = members[m]->Handle(*rec, *req, from, now);
    files[m] = EncodeRecord(*rec);
    auto back = DecodeReply(EncodeReply(reply));
    EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().message());
    return *back;
  };
  auto drive = [&](Coordinator& c, const std::string& id, std::vector<Coordinator::Send> out,
                   const std::set<std::string>& reach) {
    // At most 100 rounds; replies to the sends of one round produce the next round's sends, and
    // members outside `reach` receive nothing.
    for (int guard = 0; guard < 100 && !out.empty(); ++guard) {
      std::vector<Coordinator::Send> next;
      for (const auto& s : out) {
        if (!reach.contains(s.to)) continue;
        auto more = c.OnReply(s.to, ask(s.to, s.request, id), now);
        next.insert(next.end(), more.begin(), more.end());
      }
      out = std::move(next);
    }
  };

  // Node a gets "x" locked at m1..m3 and then stops before any commit.
  TestCrypto ca("a");
  Coordinator a("a", kHead, {"h:x", "x"}, kCommittee, ca, Check, 300);
  auto out = a.Start(now);
  // Three rounds that skip m4 and drop every CommitRequest: m1..m3 end up holding a lock on "x",
  // but no member signs a commit digest.
  for (int guard = 0; guard < 3 && !out.empty(); ++guard) {
    std::vector<Coordinator::Send> next;
    for (const auto& s : out) {
      if (s.to == "m4" || std::holds_alternative<CommitRequest>(s.request)) continue;
      auto more = a.OnReply(s.to, ask(s.to, s.request, "a"), now);
      next.insert(next.end(), more.begin(), more.end());
    }
    out = std::move(next);
  }
  ASSERT_FALSE(a.done());

  // Node b, two seconds later and with m1 down, completes "x" first.
  now += 2000;
  TestCrypto cb("b");
  Coordinator b("b", kHead, {"h:y", "y"}, kCommittee, cb, Check, 300);
  // With m1 unreachable, b can only learn of a's lock from m2 and m3, and it must finish "x"
  // instead of its own "y".
  drive(b, "b", b.Start(now), {"m2", "m3", "m4"});
  ASSERT_TRUE(b.done());
  EXPECT_TRUE(b.completed_other());
  EXPECT_EQ(b.value().hash, "h:x");
  EXPECT_EQ(b.value().payload, "x");
  EXPECT_GE(b.signatures().size(), 3u);
  for (const auto& [m, sig] : b.signatures()) {
    EXPECT_TRUE(cb.VerifyDigest(m, kHead, "h:x", sig)) << m;
    // Each signer's decoded record file must name "h:x" as its signed hash, which proves the
    // signed hash survives the record encoding.
    EXPECT_EQ(DecodeRecord(files[m])->signed_hash, "h:x") << m;
  }
}

TEST(AgreementCodec, MalformedOrOversizedMessagesAreRefused) {
  const std::string head = R"("head":{"epoch":1,"seq":7,"state_hash":"h"})";
  const std::string ballot = R"("ballot":{"round":1,"node_id":"n"})";
  // A prepare certificate with 17 empty vote objects, nested in the lock case below to trip the
  // decoder's limit on list entries.
  std::string many_votes = R"({"kind":"prepare",)" + ballot + R"(,"value_hash":"v","votes":[)";
  for (int i = 0; i < 17; ++i) many_votes += std::string(i ? "," : "") + "{}";
  many_votes += "]}";
  const struct {
    const char* what;
    std::string kind;
    std::string body;
    std::string error;
  } cases[] = {
      {"unknown kind", "sign", "{" + head + "}", "unknown agreement message"},
      {"not an object", "prepare", "[1]", "must be an object"},
      {"no head", "prepare", "{" + ballot + "}", "head must be an object"},
      {"head of the wrong type", "prepare", R"({"head":{"epoch":"1"},)" + ballot + "}", "epoch"},
      {"no ballot", "prepare", "{" + head + "}", "ballot must be an object"},
      {"too many votes", "lock",
       "{" + head + R"(,"value":{"hash":"v","payload":"p"},"prepared":)" + many_votes + "}",
       "too many entries"},
      {"bad vote kind", "commit",
       "{" + head + R"(,"value":{"hash":"v","payload":"p"},"locked":{"kind":"digest",)" + ballot + "}}",
       "kind must be"},
      {"payload too large", "propose",
       "{" + head + "," + ballot + R"(,"value":{"hash":"v","payload":")" +
           std::string(kMaxPayloadBytes + 1, 'x') + R"("}})",
       "payload is too large"},
      {"body too large", "prepare", std::string(kMaxMessageBytes + 1, ' '), "too large"},
  };
  // Each case must fail, and its message must contain the expected fragment; the body of only
  // spaces must report its size, so the size limit is checked before parsing.
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.kind, c.body);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.what << ": " << r.error().message();
  }
  // A reply of type "signature" without its fields, and a record whose head lacks every field, are
  // refused too.
  EXPECT_FALSE(DecodeReply(R"({"type":"signature"})").has_value());
  EXPECT_FALSE(DecodeRecord(R"({"head":{}})").has_value());
}

}  // namespace
}  // namespace meshkeep::cluster::agreement
