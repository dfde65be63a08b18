// Which next state the committee certifies on a head: a ballot-ordered
// agreement that tolerates one lying member of four.
//
// The promise of secure mode rests on one rule: a member signs the commit
// digest of at most one next state per head, records that durably before
// answering, and afterwards answers that state and its signature for that
// head. Two certificates on one head would then need an honest member to
// sign twice (3 + 3 signatures from 4 members share 2 signers, at most one
// of them lying). The rule alone could freeze a head for good: members split
// two and two, or two honest ones on one state and the third on another
// while the liar withholds. So which state to sign is agreed first, in
// ballots (round, opening node), in the manner of practical Byzantine fault
// tolerance with n = 3f + 1, f = 1, threshold 2f + 1 = 3:
//
//  1. prepare: a coordinator opens a ballot; a member promises to take part
//     in no lower ballot and reports its lock (below), all signed;
//  2. propose: the coordinator proposes a state with threshold promises; the
//     state must be the one of the highest lock among them, or any state
//     when none holds a lock; a member that holds a lock on another state
//     votes only when shown a higher one. A member votes once per ballot;
//  3. lock: threshold votes at one ballot (a prepared certificate) make each
//     member that is shown them lock on that state, and say so, signed;
//  4. commit: threshold lock votes at one ballot make a member sign the
//     commit digest of that state, once per head.
//
// Why this cannot split the honest members and why it advances is argued in
// docs/secure-mode.md. Each message kind is signed over its own prefix, so
// no vote or promise can pass as a commit-digest signature (which covers the
// 32 digest bytes alone) nor as another kind.
//
// Pure: no I/O, no clock (times come in as monotonic milliseconds), no lock.
// The caller keeps each member's MemberRecord durably and saves it before a
// reply leaves; Member keeps only the in-memory rate limit.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace meshkeep::cluster::agreement {

// One node may open a new ballot on a head at a member at most this often,
// so a node that keeps opening ballots cannot keep the others from finishing.
inline constexpr int64_t kNewBallotIntervalMs = 1000;

// The distinct prefixes of the signed messages.
inline constexpr std::string_view kPromisePrefix = "meshkeep agreement promise v1";
inline constexpr std::string_view kPrepareVotePrefix = "meshkeep agreement prepare vote v1";
inline constexpr std::string_view kLockVotePrefix = "meshkeep agreement lock vote v1";

struct Head {
  uint64_t epoch = 0;
  uint64_t seq = 0;
  std::string state_hash;
  friend bool operator==(const Head&, const Head&) = default;
};

// Ordered by round, then by the opening node's id; round 0 is "none".
struct Ballot {
  uint64_t round = 0;
  std::string node_id;
  friend auto operator<=>(const Ballot&, const Ballot&) = default;
  bool IsZero() const { return round == 0; }
};

// A proposed next state: the state hash that votes and the digest name, and
// the proposal it comes from (opaque here; the member's check turns it into
// the hash on its own head).
struct Value {
  std::string hash;
  std::string payload;
  friend bool operator==(const Value&, const Value&) = default;
};

enum class VoteKind { kPrepare, kLock };

struct Vote {
  VoteKind kind = VoteKind::kPrepare;
  Head head;
  Ballot ballot;
  std::string value_hash;
  std::string member;
  std::string signature;
};

// Threshold votes of one kind by distinct members for one value at one
// ballot: "prepared" (kPrepare) or "locked" (kLock).
struct VoteCertificate {
  VoteKind kind = VoteKind::kPrepare;
  Ballot ballot;
  std::string value_hash;
  std::vector<Vote> votes;
};

struct Promise {
  Head head;
  Ballot ballot;
  std::string member;
  std::optional<VoteCertificate> lock;  // the member's highest prepared certificate
  std::optional<Value> locked_value;    // its state, so a coordinator can complete it
  std::string signature;                // covers the lock's ballot and hash too
};

struct DigestSignature {
  std::string member;
  std::string value_hash;
  std::string signature;  // over the commit digest of (head, value_hash)
};

// ---- requests (coordinator to member) ----

struct PrepareRequest {
  Head head;
  Ballot ballot;
  // Members' promises that vouch for the round below: a member takes part in
  // round r > 1 only when threshold distinct members have promised rounds of
  // at least r - 1. So rounds climb one at a time, and only as far as a
  // quorum has reached: no node can push them out of the others' reach.
  std::vector<Promise> evidence;
};
struct ProposeRequest {
  Head head;
  Ballot ballot;
  Value value;
  std::vector<Promise> promises;
};
struct LockRequest {
  Head head;
  Value value;
  VoteCertificate prepared;
};
struct CommitRequest {
  Head head;
  Value value;
  VoteCertificate locked;
};
using Request = std::variant<PrepareRequest, ProposeRequest, LockRequest, CommitRequest>;

// ---- replies ----

struct Refusal {
  std::string reason;
  std::optional<Promise> promised;         // the member's current promise, when the ballot was too low
  std::optional<DigestSignature> settled;  // what it signed on this head, when it did
};
using Reply = std::variant<Promise, Vote, DigestSignature, Refusal>;

// Signing and checking, so the real node uses Ed25519 over the prefixed
// messages and the simulation something cheap.
class Crypto {
 public:
  virtual ~Crypto() = default;
  virtual std::string Sign(std::string_view message) const = 0;
  virtual bool Verify(const std::string& member, std::string_view message,
                      std::string_view signature) const = 0;
  // The commit-digest signature of the next state on head.
  virtual std::string SignDigest(const Head& head, std::string_view value_hash) const = 0;
  virtual bool VerifyDigest(const std::string& member, const Head& head, std::string_view value_hash,
                            std::string_view signature) const = 0;
};

// The bytes each kind is signed over.
std::string PromiseMessage(const Promise& p);
std::string VoteMessage(const Vote& v);

struct Committee {
  std::vector<std::string> members;
  size_t threshold = 3;
  bool Has(const std::string& id) const;
};

// Whether a certificate holds threshold valid votes of its kind by distinct
// members of the committee for its value at its ballot, on head.
bool VerifyCertificate(const VoteCertificate& c, const Head& head, const Committee& committee,
                       const Crypto& crypto);
// The highest round r such that threshold distinct members of `promises`
// (validly signed, on head) promised rounds of at least r; 0 when none.
uint64_t QuorumRound(const std::vector<Promise>& promises, const Head& head, const Committee& committee,
                     const Crypto& crypto);
// Whether a promise is validly signed by a member for head and ballot, and
// its lock (if any) is a valid prepared certificate below the ballot whose
// state hashes to the lock's value.
bool VerifyPromise(const Promise& p, const Head& head, const Ballot& ballot, const Committee& committee,
                   const Crypto& crypto);

// What a member keeps for its current head. Saved before every reply.
struct MemberRecord {
  Head head;
  Ballot promised;
  Ballot voted;
  std::string voted_hash;
  std::optional<VoteCertificate> lock;
  std::optional<Value> locked_value;
  std::string signed_hash;  // the one state it signed the digest of on head
  std::string digest_signature;
};

// Checks a proposed state on the member's head and gives its state hash.
using ValueCheck = std::function<base::Result<std::string>(const Value&)>;

// One committee member's side. Not thread-safe: the caller serialises the
// calls of one member (and saves the record between them).
class Member {
 public:
  Member(std::string id, Committee committee, const Crypto& crypto, ValueCheck check);

  // `from` is the node the request came from (authenticated by the caller);
  // now_ms a monotonic time. The record is changed in place; when the
  // returned reply is not a Refusal, the record must be saved before it is
  // sent (a Refusal leaves the record unchanged, apart from none).
  Reply Handle(MemberRecord& rec, const Request& req, const std::string& from, int64_t now_ms);

  // Forgets the rate limit (a restart).
  void Restart() { last_new_ballot_.clear(); }

 private:
  Reply OnPrepare(MemberRecord& rec, const PrepareRequest& r, const std::string& from, int64_t now_ms);
  Reply OnPropose(MemberRecord& rec, const ProposeRequest& r, const std::string& from);
  Reply OnLock(MemberRecord& rec, const LockRequest& r);
  Reply OnCommit(MemberRecord& rec, const CommitRequest& r);
  Promise SignedPromise(const MemberRecord& rec) const;
  Vote SignedVote(VoteKind kind, const Head& head, const Ballot& b, const std::string& hash) const;
  Refusal Behind(const MemberRecord& rec, std::string reason) const;

  std::string id_;
  Committee committee_;
  const Crypto& crypto_;
  ValueCheck check_;
  std::map<std::string, int64_t> last_new_ballot_;  // node -> monotonic ms
};

// One coordinator's side: drives one proposal on one head to a certificate.
// If a state was already locked or signed on the head, it completes that
// state first (done() then holds it, and completed_other() is true): the
// caller retries its own proposal, unchanged, on the next head.
class Coordinator {
 public:
  struct Send {
    std::string to;
    Request request;
  };
  // phase_timeout_ms: how long a phase waits for threshold answers before a
  // new ballot is opened (no sooner than kNewBallotIntervalMs after the last).
  Coordinator(std::string id, Head head, Value own, Committee committee, const Crypto& crypto,
              ValueCheck check, int64_t phase_timeout_ms);

  std::vector<Send> Start(int64_t now_ms);
  std::vector<Send> OnReply(const std::string& from, const Reply& reply, int64_t now_ms);
  // Call now and then; opens a new ballot when the phase has timed out.
  // jitter_ms (from the caller's random source) spreads competing coordinators.
  std::vector<Send> OnTick(int64_t now_ms, int64_t jitter_ms);

  bool done() const { return phase_ == Phase::kDone; }
  const Value& value() const { return chosen_; }
  bool completed_other() const { return done() && chosen_.hash != own_.hash; }
  const std::map<std::string, std::string>& signatures() const { return signatures_; }
  const Ballot& ballot() const { return ballot_; }
  int ballots_opened() const { return ballots_opened_; }

 private:
  enum class Phase { kPrepare, kPropose, kLock, kCommit, kDone };
  std::vector<Send> OpenBallot(int64_t now_ms);
  std::vector<Send> ToAll(const Request& r) const;
  void NoteRound(const Promise& p);

  std::string id_;
  Head head_;
  Value own_;
  Committee committee_;
  const Crypto& crypto_;
  ValueCheck check_;
  int64_t phase_timeout_ms_;

  Phase phase_ = Phase::kPrepare;
  Ballot ballot_;
  std::map<std::string, Promise> evidence_;  // each member's highest promise seen
  int64_t phase_started_ms_ = 0;
  int64_t ballot_opened_ms_ = 0;
  int ballots_opened_ = 0;
  Value chosen_;
  std::map<std::string, Promise> promises_;
  std::map<std::string, Vote> votes_;
  std::map<std::string, Vote> locks_;
  std::map<std::string, std::string> signatures_;
};

}  // namespace meshkeep::cluster::agreement
