// The network-free parts of `meshkeep secure ...`: the operations it builds,
// how it gathers signatures from the committee, and its restart on a moved
// head.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "cli/secure_ops.h"
#include "cluster/secure_qc.h"
#include "daemon/signing_lease.h"

namespace meshkeep::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a Time from whole Unix seconds, so no test time here has a fraction.
base::Time At(int64_t unix_seconds) {
  return base::Time::FromUnix(unix_seconds, 0, 0);
}

// Each of the four operation builders must give an operation the daemon's validator accepts, and
// that survives encode, decode and re-encode inside a sign request.
TEST(SecureOperationTest, BuiltOperationsPassTheDaemonsCheckAndSurviveTheWire) {
  const base::Time now = At(1'800'000'000);
  const cluster::SecureQCOperation ops[] = {
      NewTokenCreateOp("0123456789abcdef0123456789abcdef", 3600, now),
      NewTokenRevokeOp("0123456789abcdef0123456789abcdef", now),
      NewClientCreateOp("fedcba9876543210fedcba9876543210", "laptop", "node-a",
                        "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=", now),
      NewClientDeleteOp("fedcba9876543210fedcba9876543210"),
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.type);
    EXPECT_TRUE(cluster::ValidateSecureQCOperation(op).has_value());
    // The request wraps the operation with parent epoch 7, parent seq 42, the string abc and one
    // signature from m1. The epoch and seq are checked again after decoding.
    cluster::SecureQCRequest req{7, 42, "abc", op, {{"m1", "sig1"}}};
    const std::string body = cluster::EncodeSecureQCRequest(req, true);
    cluster::SecureQCRequest back;
    ASSERT_TRUE(cluster::DecodeSecureQCRequest(body, back).has_value());
    // What the member decodes encodes to the very same bytes: a retried
    // request is the same proposal.
    EXPECT_EQ(cluster::EncodeSecureQCRequest(back, true), body);
    EXPECT_EQ(back.parent_epoch, 7u);
    EXPECT_EQ(back.parent_seq, 42u);
  }
  // The builders store the given now in each time field and keep the ttl and attached node id as
  // passed.
  EXPECT_EQ(ops[0].token_create->created_at, now);
  EXPECT_EQ(ops[0].token_create->ttl_seconds, 3600);
  EXPECT_EQ(ops[1].token_revoke->revoked_at, now);
  EXPECT_EQ(ops[2].client_create->created_at, now);
  EXPECT_EQ(ops[2].client_create->attached_node_id, "node-a");
}

TEST(SecureOperationTest, ClientCreateAppliesOnAStateWithTheAttachedNode) {
  // A minimal state: a /24 network with one node at .1, to which the new client attaches.
  cluster::State base;
  base.cluster.network_cidr = "10.90.0.0/24";
  cluster::Node node;
  node.id = "node-a";
  node.wg_address = "10.90.0.1";
  node.wg_public_key = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=";
  base.nodes[node.id] = node;
  const auto op = NewClientCreateOp("fedcba9876543210fedcba9876543210", "laptop", "node-a",
                                    "MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=", At(1'800'000'000));
  auto t = cluster::ApplySecureQCOperation(op, base);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(t->result.client.has_value());
  EXPECT_EQ(t->result.client->assigned_ip, "10.90.0.2");
  EXPECT_EQ(t->result.client->wg_public_key, "MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=");
}

// A 409 body that begins with kStrandedCompletedMessage. The restart test tells it apart by that
// prefix.
std::string StrandedAnswer() {
  return std::string(cluster::kStrandedCompletedMessage) + " (state h1)";
}

// A committee whose members answer from a script; every call is recorded.
class FakeMembers : public MemberCaller {
 public:
  // One scripted reply for a member: a status and body, or a transport failure when status is 0.
  struct Answer {
    int status = 200;  // 0: no answer at all
    std::string body;
  };

  // A well-formed sign answer from member id: the echoed node id, the hash it signed and the
  // signature sig-id. Tests can then see exactly which members' signatures were kept.
  static Answer Signed(const std::string& id, const std::string& hash) {
    return {200,
            R"({"node_id":")" + id + R"(","state_hash":")" + hash + R"(","signature":"sig-)" + id + R"("})"};
  }

  // Keyed by member id. Asking a member with no entry makes at() throw, which fails the test.
  std::map<std::string, Answer> answers;
  // Member ids in the order they were asked, failures included.
  std::vector<std::string> asked;

  base::Result<base::HttpResponse> Sign(const std::string& node_id, const std::string& body) override {
    asked.push_back(node_id);
    // Every test passes {} as the body, so the gatherer must forward it unchanged to each member.
    EXPECT_EQ(body, "{}");
    const Answer& a = answers.at(node_id);
    // Status 0 becomes a failed call carrying the message the timeout cases look for.
    if (a.status == 0) return base::Fail("Timeout was reached");
    // The status line is built as code then standard text, e.g. 409 Conflict, which the skip
    // reasons and restart text quote.
    return base::HttpResponse{a.status, std::to_string(a.status) + " " + base::StatusText(a.status), a.body};
  }
};

TEST(GatherSignaturesTest, AsksInAscendingOrderAndStopsAtTheThreshold) {
  FakeMembers m;
  for (const char* id : {"a", "b", "c", "d"}) m.answers[id] = FakeMembers::Signed(id, "h1");
  // The ids are passed out of order. Asking goes in ascending id order and stops once three
  // matching signatures are held, so d is never asked.
  const Gathered g = GatherSignatures(m, {"d", "b", "a", "c"}, 3, "{}");
  EXPECT_THAT(m.asked, ElementsAre("a", "b", "c"));
  EXPECT_EQ(g.signatures,
            (std::map<std::string, std::string>{{"a", "sig-a"}, {"b", "sig-b"}, {"c", "sig-c"}}));
  // The hash every counted signature agreed on.
  EXPECT_EQ(g.state_hash, "h1");
  EXPECT_TRUE(g.skipped.empty());
  EXPECT_FALSE(g.restart.has_value());
}

TEST(GatherSignaturesTest, SkipsUnreachableRefusingAndDisagreeingMembers) {
  struct Case {
    std::string name;
    std::map<std::string, FakeMembers::Answer> answers;
    size_t want_signatures;
    std::vector<std::string> want_skipped;
    std::string want_reason_part;
  };
  // Each case spoils one or two of four members. With a threshold of three, the gatherer must go
  // on to ask the next member after each bad answer.
  const Case cases[] = {
      {"one timeout",
       {{"a", FakeMembers::Signed("a", "h")},
        {"b", {0, ""}},
        {"c", FakeMembers::Signed("c", "h")},
        {"d", FakeMembers::Signed("d", "h")}},
       3,
       {"b"},
       "request failed: Timeout was reached"},
      {"one refusal",
       {{"a", {400, "node is not in committee"}},
        {"b", FakeMembers::Signed("b", "h")},
        {"c", FakeMembers::Signed("c", "h")},
        {"d", FakeMembers::Signed("d", "h")}},
       3,
       {"a"},
       "400 Bad Request: node is not in committee"},
      {"mismatched state hash",
       {{"a", FakeMembers::Signed("a", "h")},
        {"b", FakeMembers::Signed("b", "other")},
        {"c", FakeMembers::Signed("c", "h")},
        {"d", FakeMembers::Signed("d", "h")}},
       3,
       {"b"},
       "mismatched state_hash other"},
      {"answers for another member",
       {{"a", FakeMembers::Signed("x", "h")},
        {"b", FakeMembers::Signed("b", "h")},
        {"c", FakeMembers::Signed("c", "h")},
        {"d", FakeMembers::Signed("d", "h")}},
       3,
       {"a"},
       "unexpected node_id in sign response: x"},
      {"two down",
       {{"a", FakeMembers::Signed("a", "h")},
        {"b", {0, ""}},
        {"c", {0, ""}},
        {"d", FakeMembers::Signed("d", "h")}},
       2,
       {"b", "c"},
       "request failed"},
      {"garbage answer",
       {{"a", {200, "not json"}},
        {"b", FakeMembers::Signed("b", "h")},
        {"c", FakeMembers::Signed("c", "h")},
        {"d", FakeMembers::Signed("d", "h")}},
       3,
       {"a"},
       "decode response failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeMembers m;
    m.answers = tc.answers;
    const Gathered g = GatherSignatures(m, {"a", "b", "c", "d"}, 3, "{}");
    // One bad member means all four are asked to reach three. In "two down" all four are asked and
    // it ends one short with two.
    EXPECT_THAT(m.asked, ElementsAre("a", "b", "c", "d"));
    EXPECT_EQ(g.signatures.size(), tc.want_signatures);
    // In every case the reported hash is h, the one the counted signatures share, even where b
    // signed another.
    EXPECT_EQ(g.state_hash, "h");
    std::vector<std::string> skipped;
    for (const auto& s : g.skipped) skipped.push_back(s.node_id);
    EXPECT_EQ(skipped, tc.want_skipped);
    ASSERT_FALSE(g.skipped.empty());
    // Only the first skipped member's reason is checked, for the text set by its kind of failure:
    // transport error, status with body, hash mismatch, wrong node id or undecodable body.
    EXPECT_THAT(g.skipped[0].reason, HasSubstr(tc.want_reason_part));
    // None of these answers means a moved head, so no restart is requested.
    EXPECT_FALSE(g.restart.has_value());
  }
}

TEST(GatherSignaturesTest, NotEnoughSignaturesNamesEveryReason) {
  FakeMembers m;
  m.answers = {{"a", FakeMembers::Signed("a", "h")},
               {"b", {0, ""}},
               {"c", {403, "admin identity is not enrolled"}},
               {"d", FakeMembers::Signed("d", "h")}};
  const Gathered g = GatherSignatures(m, {"a", "b", "c", "d"}, 3, "{}");
  // The message compares signatures held against those needed, then lists each skipped member and
  // its reason, separated by semicolons in the order asked.
  EXPECT_EQ(
      NotEnoughSignatures(g, 3),
      "only 2 of 3 signatures: b: request failed: Timeout was reached; c: 403 Forbidden: admin identity is "
      "not enrolled");
}

TEST(GatherSignaturesTest, OneMemberThatRanTheAgreementAnswersForTheCommittee) {
  FakeMembers m;
  // a is down. b returns its own signature plus a map of others', including x, which is not in the
  // committee.
  m.answers = {{"a", {0, ""}},
               {"b",
                {200, R"({"node_id":"b","state_hash":"h","signature":"sig-b",)"
                      R"("signatures":{"b":"sig-b","c":"sig-c","d":"sig-d","x":"sig-x"}})"}},
               {"c", FakeMembers::Signed("c", "h")},
               {"d", FakeMembers::Signed("d", "h")}};
  const Gathered g = GatherSignatures(m, {"a", "b", "c", "d"}, 3, "{}");
  // b's map alone meets the threshold, so c and d are never asked.
  EXPECT_THAT(m.asked, ElementsAre("a", "b"));
  // Only committee members' signatures count.
  EXPECT_EQ(g.signatures,
            (std::map<std::string, std::string>{{"b", "sig-b"}, {"c", "sig-c"}, {"d", "sig-d"}}));

  // Too few members took part in its agreement: asking on would only run it again.
  FakeMembers few;
  // a answers 503 with a body that starts with the too-few message.
  few.answers = {{"a", {503, "only 2 of 3 signatures: c: request failed: refused; d: no answer\n"}},
                 {"b", FakeMembers::Signed("b", "h")},
                 {"c", FakeMembers::Signed("c", "h")},
                 {"d", FakeMembers::Signed("d", "h")}};
  const Gathered f = GatherSignatures(few, {"a", "b", "c", "d"}, 3, "{}");
  // The gatherer stops at a and does not ask b, c or d.
  EXPECT_THAT(few.asked, ElementsAre("a"));
  // too_few keeps a's body without its trailing newline.
  EXPECT_EQ(f.too_few, "only 2 of 3 signatures: c: request failed: refused; d: no answer");
}

TEST(GatherSignaturesTest, AMovedHeadOrACompetingProposalRestartsAtOnce) {
  // A stale base, a refused lease, a completed stranded proposal and a proposal settled elsewhere
  // each make the gatherer stop and ask for a restart.
  for (const std::string& refusal :
       {std::string("stale base"), std::string(cluster::kLeaseRefusedMessage), StrandedAnswer(),
        std::string(cluster::kSettledElsewhereMessage) + " (state h2)"}) {
    SCOPED_TRACE(refusal);
    FakeMembers m;
    m.answers = {{"a", FakeMembers::Signed("a", "h")},
                 {"b", {409, refusal}},
                 {"c", FakeMembers::Signed("c", "h")},
                 {"d", FakeMembers::Signed("d", "h")}};
    const Gathered g = GatherSignatures(m, {"a", "b", "c", "d"}, 3, "{}");
    // Asking on would only split the committee between two proposals.
    EXPECT_THAT(m.asked, ElementsAre("a", "b"));
    ASSERT_TRUE(g.restart.has_value());
    // The restart reason is the status line followed by the refusal body.
    EXPECT_EQ(*g.restart, "409 Conflict: " + refusal);
    // A completed stranded proposal is reported to the operator.
    EXPECT_EQ(g.completed_stranded.has_value(), refusal.starts_with(cluster::kStrandedCompletedMessage));
  }
  // Any other conflict is an ordinary refusal.
  FakeMembers m;
  // A 409 whose body matches none of the restart refusals is skipped like any refusal, and b, c
  // and d still reach the threshold.
  m.answers = {{"a", {409, "not in secure mode"}},
               {"b", FakeMembers::Signed("b", "h")},
               {"c", FakeMembers::Signed("c", "h")},
               {"d", FakeMembers::Signed("d", "h")}};
  const Gathered g = GatherSignatures(m, {"a", "b", "c", "d"}, 3, "{}");
  EXPECT_FALSE(g.restart.has_value());
  EXPECT_EQ(g.signatures.size(), 3u);
}

// A clock that advances only when the code under test sleeps.
struct FakeClock {
  // The clock starts at a fixed time. sleep records each duration and advances now by exactly that
  // amount.
  base::Time now = At(1'800'000'000);
  std::vector<base::Duration> slept;
  // pause always returns 2 s, so sleeps and attempt start times are predictable.
  RetryClock Clock() {
    return {.now = [this] { return now; },
            .sleep =
                [this](base::Duration d) {
                  slept.push_back(d);
                  now = now.AddNanos(d);
                },
            .pause = [] { return 2 * base::kSecond; }};
  }
};

TEST(RunWithRetryTest, RestartsOnAMovedHeadUntilItSucceeds) {
  FakeClock clock;
  int calls = 0;
  const Attempt a = RunWithRetry(
      [&]() -> Attempt {
        // The first two attempts ask for a retry and the third succeeds.
        if (++calls < 3) return {.error = "409 Conflict: stale base", .retry = true};
        return {.output = "Token ID: x\n"};
      },
      clock.Clock());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(a.output, "Token ID: x\n");
  // One pause per retry, and none after the success.
  EXPECT_EQ(clock.slept, (std::vector<base::Duration>{2 * base::kSecond, 2 * base::kSecond}));
}

TEST(RunWithRetryTest, GivesUpWithTheLastAnswerWhenTheBudgetIsSpent) {
  FakeClock clock;
  int calls = 0;
  const Attempt a = RunWithRetry(
      [&]() -> Attempt {
        ++calls;
        return {.error = "commit: 409 Conflict: stale base #" + std::to_string(calls), .retry = true};
      },
      clock.Clock(), 30 * base::kSecond);
  // Pauses of 2 s: attempts at 0, 2, ..., 30 s; the one after would start late.
  EXPECT_EQ(calls, 16);
  EXPECT_FALSE(a.output.has_value());
  // The error returned is the last attempt's, numbered 16.
  EXPECT_EQ(a.error, "commit: 409 Conflict: stale base #16");
}

TEST(RunWithRetryTest, OtherFailuresAreNotRetried) {
  FakeClock clock;
  int calls = 0;
  const Attempt a = RunWithRetry(
      [&]() -> Attempt {
        ++calls;
        // retry is left at its default, so this failure is final.
        return {.error = "only 2 of 3 signatures"};
      },
      clock.Clock());
  // No second attempt is made and no pause is taken.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.error, "only 2 of 3 signatures");
  EXPECT_TRUE(clock.slept.empty());
}

TEST(RunWithRetryTest, SystemPauseStaysInItsRange) {
  const RetryClock clock = RetryClockOn(base::SystemClock());
  for (int i = 0; i < 100; ++i) {
    // The system clock's pause may vary from call to call, so each of a hundred is checked against
    // both inclusive bounds.
    const base::Duration d = clock.pause();
    EXPECT_GE(d, kSecureRetryPauseMin);
    EXPECT_LE(d, kSecureRetryPauseMax);
  }
}

TEST(SecureHeadTest, DecodesBothModes) {
  // In an insecure head, a null members list decodes as absent, not as an empty list.
  auto open = DecodeSecureHead(R"({"mode":"insecure","committee":{"members":null,"threshold":0}})");
  ASSERT_TRUE(open.has_value()) << open.error().message();
  EXPECT_EQ(open->mode, "insecure");
  EXPECT_FALSE(open->committee.members.has_value());

  // A secure head carries epoch, seq, state hash and the committee's members and threshold.
  auto secure = DecodeSecureHead(
      R"({"mode":"secure","epoch":1,"seq":5,"state_hash":"ab","committee":{"members":[{"node_id":"b","public_key":"k"}],"threshold":3}})");
  ASSERT_TRUE(secure.has_value()) << secure.error().message();
  EXPECT_EQ(secure->seq, 5u);
  EXPECT_EQ(secure->state_hash, "ab");
  EXPECT_EQ(secure->committee.threshold, 3);
  ASSERT_TRUE(secure->committee.members.has_value());
  EXPECT_EQ(secure->committee.members->at(0).node_id, "b");

  // A top-level array fails, as does a string where seq needs a number.
  EXPECT_FALSE(DecodeSecureHead("[]").has_value());
  EXPECT_FALSE(DecodeSecureHead(R"({"mode":"secure","seq":"five"})").has_value());
}

TEST(SecureResultTest, DecodesTokenClientAndNothing) {
  // A body with no result decodes to an empty result, trailing newline accepted.
  auto none = DecodeSecureQCResult("{}\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The result is read from under result and holds either a token or a client.
  auto token =
      DecodeSecureQCResult(R"({"result":{"token":{"id":"t1","expires_at":"2027-01-01T00:00:00Z"}}})");
  ASSERT_TRUE(token.has_value()) << token.error().message();
  ASSERT_TRUE(token->token.has_value());
  EXPECT_EQ(token->token->id, "t1");
  auto client = DecodeSecureQCResult(R"({"result":{"client":{"id":"c1","assigned_ip":"10.0.0.9"}}})");
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(client->client->assigned_ip, "10.0.0.9");
}

TEST(MemberEndpointTest, SchemeAndPortOfTheConnection) {
  struct Case {
    std::string endpoint, scheme, port;
  };
  // The scheme is lowercased. Without an explicit port the scheme's default, 443 or 80, is used.
  // IPv6 brackets and a trailing path are accepted.
  const Case cases[] = {
      {"https://127.0.0.1:51822", "https", "51822"},
      {"http://node1:51821/", "http", "51821"},
      {"https://[fd00::1]:9443/x", "https", "9443"},
      {"HTTPS://node1", "https", "443"},
      {"http://node1", "http", "80"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    auto p = SplitEndpoint(tc.endpoint);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->scheme, tc.scheme);
    EXPECT_EQ(p->port, tc.port);
  }
  // An endpoint with no scheme is refused.
  EXPECT_FALSE(SplitEndpoint("node1:51821").has_value());
}

TEST(MemberEndpointTest, MemberOverrides) {
  // Each override is id=URL. Spaces around either side are trimmed and a trailing slash is
  // removed.
  auto ok = ParseMemberOverrides({"a=https://10.0.0.1:51822/", " b = http://127.0.0.2:9000"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"a", "https://10.0.0.1:51822"},
                                                     {"b", "http://127.0.0.2:9000"}}));
  // A missing equals sign, an empty id, an empty URL or a value that is not a URL are each refused
  // with an error naming --member.
  for (const char* bad : {"a", "=http://x", "a=", "a=not a url"}) {
    SCOPED_TRACE(bad);
    auto r = ParseMemberOverrides({bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("invalid --member"));
  }
}

}  // namespace
}  // namespace meshkeep::cli
