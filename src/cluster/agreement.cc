/*
 * Runs agreement on one next state for a given head among a committee, with signed,
 * ballot-numbered messages. A Coordinator opens a ballot and gathers threshold promises. It
 * proposes the state of the highest lock among them, or its own, and turns threshold prepare votes
 * into a certificate sent for locking. Threshold lock votes then become a certificate sent for
 * commit, and threshold digest signatures finish it. Each Member judges requests against a
 * caller-held MemberRecord (promised ballot, vote, lock, signed hash), which it updates on
 * acceptance. Refusals can carry the member's current promise and settled signature. The
 * coordinator keeps these as evidence of reached rounds, so a later ballot opens at a round a
 * quorum vouches for.
 */
#include "cluster/agreement.h"

#include <algorithm>
#include <utility>

namespace meshkeep::cluster::agreement {

namespace {

// Length-prefixed fields, so no two field lists encode alike.
void Field(std::string& out, std::string_view v) {
  // Example: "abc" becomes "3:abc", and the number 42 becomes "2:42"; the length prefix keeps
  // ("a","bc") and ("ab","c") apart.
  out += std::to_string(v.size());
  out += ':';
  out += v;
}
void Field(std::string& out, uint64_t v) {
  Field(out, std::to_string(v));
}

// Every signed message binds the head as epoch, then seq, then state hash, so a signature for one
// head never counts for another.
void HeadFields(std::string& out, const Head& h) {
  Field(out, h.epoch);
  Field(out, h.seq);
  Field(out, h.state_hash);
}
void BallotFields(std::string& out, const Ballot& b) {
  Field(out, b.round);
  Field(out, b.node_id);
}

// Checks only the promise's own fields and signature; its lock is left to VerifyPromise.
bool ValidSignature(const Promise& p, const Head& head, const Committee& committee, const Crypto& crypto) {
  return p.head == head && committee.Has(p.member) && !p.ballot.IsZero() &&
         crypto.Verify(p.member, PromiseMessage(p), p.signature);
}

// A bare refusal carries neither a promise nor a settled signature.
Refusal Refuse(std::string reason) {
  return Refusal{std::move(reason), std::nullopt, std::nullopt};
}

}  // namespace

std::string PromiseMessage(const Promise& p) {
  std::string out(kPromisePrefix);
  HeadFields(out, p.head);
  BallotFields(out, p.ballot);
  Field(out, p.member);
  // The lock is part of what is signed: a coordinator that drops it from an
  // honest promise makes the promise invalid instead of hiding the lock.
  BallotFields(out, p.lock ? p.lock->ballot : Ballot{});
  Field(out, p.lock ? p.lock->value_hash : "");
  return out;
}

std::string VoteMessage(const Vote& v) {
  // The prefix differs by kind, so a prepare vote can never be counted as a lock vote or the
  // reverse.
  std::string out(v.kind == VoteKind::kPrepare ? kPrepareVotePrefix : kLockVotePrefix);
  HeadFields(out, v.head);
  BallotFields(out, v.ballot);
  Field(out, v.value_hash);
  Field(out, v.member);
  return out;
}

bool Committee::Has(const std::string& id) const {
  return std::find(members.begin(), members.end(), id) != members.end();
}

bool VerifyCertificate(const VoteCertificate& c, const Head& head, const Committee& committee,
                       const Crypto& crypto) {
  // Votes that do not match the certificate, come from non-members, repeat a member or fail
  // verification are skipped, not fatal. The certificate holds once `threshold` distinct members
  // are counted and its ballot is non-zero. An empty vote list gives false.
  std::set<std::string> counted;
  for (const Vote& v : c.votes) {
    if (v.kind != c.kind || v.head != head || v.ballot != c.ballot || v.value_hash != c.value_hash) continue;
    if (!committee.Has(v.member) || counted.contains(v.member)) continue;
    if (!crypto.Verify(v.member, VoteMessage(v), v.signature)) continue;
    counted.insert(v.member);
    if (counted.size() >= committee.threshold) return !c.ballot.IsZero();
  }
  return false;
}

uint64_t QuorumRound(const std::vector<Promise>& promises, const Head& head, const Committee& committee,
                     const Crypto& crypto) {
  // Takes each member's highest round among its valid promises for this head. With fewer than
  // `threshold` such members the result is 0. Otherwise the result is the threshold-th highest
  // round, the highest round that at least `threshold` members have reached. Example: rounds 5, 3,
  // 3, 1 with threshold 3 sort to 5, 3, 3, 1, and index 2 gives 3.
  std::map<std::string, uint64_t> highest;  // member -> highest round vouched
  for (const Promise& p : promises) {
    if (!ValidSignature(p, head, committee, crypto)) continue;
    uint64_t& r = highest[p.member];
    r = std::max(r, p.ballot.round);
  }
  if (highest.size() < committee.threshold) return 0;
  std::vector<uint64_t> rounds;
  for (const auto& [m, r] : highest) rounds.push_back(r);
  std::sort(rounds.rbegin(), rounds.rend());
  return rounds[committee.threshold - 1];
}

bool VerifyPromise(const Promise& p, const Head& head, const Ballot& ballot, const Committee& committee,
                   const Crypto& crypto) {
  // The promise must be for exactly this ballot. A reported lock must be a valid prepare
  // certificate from a lower ballot, carrying the locked state whose hash it names.
  if (p.ballot != ballot || !ValidSignature(p, head, committee, crypto)) return false;
  if (!p.lock) return true;
  return p.lock->kind == VoteKind::kPrepare && p.lock->ballot < ballot && p.locked_value &&
         p.locked_value->hash == p.lock->value_hash && VerifyCertificate(*p.lock, head, committee, crypto);
}

// ---- member ----

Member::Member(std::string id, Committee committee, const Crypto& crypto, ValueCheck check)
    : id_(std::move(id)), committee_(std::move(committee)), crypto_(crypto), check_(std::move(check)) {}

Promise Member::SignedPromise(const MemberRecord& rec) const {
  Promise p{rec.head, rec.promised, id_, std::nullopt, std::nullopt, ""};
  // A lock taken at the promised ballot itself is that ballot's business;
  // a promise reports what lies below it.
  if (rec.lock && rec.lock->ballot < rec.promised) {
    p.lock = rec.lock;
    p.locked_value = rec.locked_value;
  }
  p.signature = crypto_.Sign(PromiseMessage(p));
  return p;
}

Vote Member::SignedVote(VoteKind kind, const Head& head, const Ballot& b, const std::string& hash) const {
  Vote v{kind, head, b, hash, id_, ""};
  v.signature = crypto_.Sign(VoteMessage(v));
  return v;
}

Refusal Member::Behind(const MemberRecord& rec, std::string reason) const {
  Refusal r = Refuse(std::move(reason));
  // Attaching the signed promise and any settled digest signature lets the coordinator learn this
  // member's round and outcome even from a refusal.
  if (!rec.promised.IsZero()) r.promised = SignedPromise(rec);
  if (!rec.signed_hash.empty()) r.settled = DigestSignature{id_, rec.signed_hash, rec.digest_signature};
  return r;
}

Reply Member::Handle(MemberRecord& rec, const Request& req, const std::string& from, int64_t now_ms) {
  const Head& head = std::visit([](const auto& r) -> const Head& { return r.head; }, req);
  // Every request kind carries a head; one for another head is refused before any record field
  // changes.
  if (head != rec.head) return Refuse("stale base");
  return std::visit(
      [&](const auto& r) -> Reply {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, PrepareRequest>) return OnPrepare(rec, r, from, now_ms);
        if constexpr (std::is_same_v<T, ProposeRequest>) return OnPropose(rec, r, from);
        if constexpr (std::is_same_v<T, LockRequest>) return OnLock(rec, r);
        if constexpr (std::is_same_v<T, CommitRequest>) return OnCommit(rec, r);
      },
      req);
}

Reply Member::OnPrepare(MemberRecord& rec, const PrepareRequest& r, const std::string& from, int64_t now_ms) {
  // Only the sender may open its own ballot, and a zero ballot is never promised.
  if (r.ballot.IsZero() || r.ballot.node_id != from) return Refuse("ballot opened by another node");
  // A re-sent prepare is refused like a stale one: re-sending extends nothing.
  if (r.ballot <= rec.promised) return Behind(rec, "a ballot at least as high is promised");
  // Limits new ballots per sender and head state hash; the stamp is recorded only when a promise
  // is given.
  const std::string key = from + '\n' + rec.head.state_hash;
  if (auto it = last_new_ballot_.find(key);
      it != last_new_ballot_.end() && now_ms - it->second < kNewBallotIntervalMs) {
    return Behind(rec, "one new ballot per node per second");
  }
  // Round 1 needs no evidence. Round r > 1 needs promises showing a quorum reached at least r - 1;
  // for example, round 4 needs QuorumRound ≥ 3.
  if (r.ballot.round > 1 && QuorumRound(r.evidence, rec.head, committee_, crypto_) < r.ballot.round - 1) {
    return Behind(rec, "ballot round not vouched for by a quorum");
  }
  rec.promised = r.ballot;
  last_new_ballot_[key] = now_ms;
  return SignedPromise(rec);
}

Reply Member::OnPropose(MemberRecord& rec, const ProposeRequest& r, const std::string& from) {
  if (r.ballot.node_id != from) return Refuse("ballot opened by another node");
  // Unlike a prepare, a proposal at exactly the promised ballot is accepted.
  if (r.ballot < rec.promised) return Behind(rec, "a higher ballot is promised");
  // Re-sending the same proposal at the ballot already voted on re-signs the same vote; a
  // different state at that ballot is refused.
  if (!rec.voted.IsZero() && rec.voted == r.ballot) {
    if (rec.voted_hash == r.value.hash)
      return SignedVote(VoteKind::kPrepare, rec.head, r.ballot, r.value.hash);
    return Refuse("already voted for another state at this ballot");
  }
  std::set<std::string> promisers;
  const Promise* highest = nullptr;
  // Counts each member once, only for valid promises for this ballot, and keeps the promise with
  // the highest lock ballot.
  for (const Promise& p : r.promises) {
    if (promisers.contains(p.member) || !VerifyPromise(p, rec.head, r.ballot, committee_, crypto_)) continue;
    promisers.insert(p.member);
    if (p.lock && (!highest || p.lock->ballot > highest->lock->ballot)) highest = &p;
  }
  if (promisers.size() < committee_.threshold) return Refuse("fewer than threshold valid promises");
  // The proposal must carry the state of the highest reported lock, so a state that may already be
  // locked by a quorum is not replaced.
  if (highest && highest->lock->value_hash != r.value.hash) {
    return Refuse("proposal is not the state of the highest lock among its promises");
  }
  // This member's own lock on another state yields only to a promise showing a strictly higher
  // lock.
  if (rec.lock && rec.lock->value_hash != r.value.hash &&
      !(highest && highest->lock->ballot > rec.lock->ballot)) {
    return Refuse("locked on another state");
  }
  // check_ recomputes the state's hash; a failure or a mismatch with the claimed hash refuses.
  auto h = check_(r.value);
  if (!h || *h != r.value.hash) return Refuse("proposed state does not check");
  // Voting also raises the promise to this ballot, so lower ballots are refused afterwards.
  rec.promised = r.ballot;
  rec.voted = r.ballot;
  rec.voted_hash = r.value.hash;
  return SignedVote(VoteKind::kPrepare, rec.head, r.ballot, r.value.hash);
}

Reply Member::OnLock(MemberRecord& rec, const LockRequest& r) {
  const VoteCertificate& c = r.prepared;
  // A member that promised a higher ballot has told that ballot's
  // coordinator its lock; taking a lower one now would hide it.
  if (c.ballot < rec.promised) return Behind(rec, "a higher ballot is promised");
  if (c.kind != VoteKind::kPrepare || c.value_hash != r.value.hash ||
      !VerifyCertificate(c, rec.head, committee_, crypto_)) {
    return Refuse("not a prepared certificate");
  }
  auto h = check_(r.value);
  if (!h || *h != r.value.hash) return Refuse("proposed state does not check");
  // c.ballot is at least the old promise here, so the promise is raised or kept, never lowered.
  rec.promised = c.ballot;
  // The lock moves only to an equal or higher ballot; a vote is still signed when an older lock is
  // kept.
  if (!rec.lock || rec.lock->ballot <= c.ballot) {
    rec.lock = c;
    rec.locked_value = r.value;
  }
  return SignedVote(VoteKind::kLock, rec.head, c.ballot, c.value_hash);
}

Reply Member::OnCommit(MemberRecord& rec, const CommitRequest& r) {
  // A member signs at most one state per head. The same hash gets the stored signature again;
  // another hash is refused with that stored signature as the settled one.
  if (!rec.signed_hash.empty()) {
    DigestSignature mine{id_, rec.signed_hash, rec.digest_signature};
    if (rec.signed_hash == r.value.hash) return mine;
    return Refusal{"already signed another state for this head", std::nullopt, std::move(mine)};
  }
  const VoteCertificate& c = r.locked;
  // Commit requires a lock certificate for exactly the state sent, and the state must check.
  if (c.kind != VoteKind::kLock || c.value_hash != r.value.hash ||
      !VerifyCertificate(c, rec.head, committee_, crypto_)) {
    return Refuse("not a lock certificate");
  }
  auto h = check_(r.value);
  if (!h || *h != r.value.hash) return Refuse("proposed state does not check");
  rec.signed_hash = r.value.hash;
  // The digest signature covers the head and the state hash.
  rec.digest_signature = crypto_.SignDigest(rec.head, r.value.hash);
  return DigestSignature{id_, rec.signed_hash, rec.digest_signature};
}

// ---- coordinator ----

Coordinator::Coordinator(std::string id, Head head, Value own, Committee committee, const Crypto& crypto,
                         ValueCheck check, int64_t phase_timeout_ms)
    : id_(std::move(id)),
      head_(std::move(head)),
      own_(std::move(own)),
      committee_(std::move(committee)),
      crypto_(crypto),
      check_(std::move(check)),
      phase_timeout_ms_(phase_timeout_ms) {}

std::vector<Coordinator::Send> Coordinator::ToAll(const Request& r) const {
  std::vector<Send> out;
  // One send per committee member, in committee order, all carrying the same request.
  for (const std::string& m : committee_.members) out.push_back({m, r});
  return out;
}

// Keeps, per member, its valid promise with the highest ballot as evidence for the next ballot's
// round.
void Coordinator::NoteRound(const Promise& p) {
  if (!ValidSignature(p, head_, committee_, crypto_)) return;
  auto it = evidence_.find(p.member);
  if (it == evidence_.end() || it->second.ballot < p.ballot) evidence_.insert_or_assign(p.member, p);
}

std::vector<Coordinator::Send> Coordinator::OpenBallot(int64_t now_ms) {
  std::vector<Promise> evidence;
  // Evidence is built from every round noted so far, including across earlier ballots.
  for (const auto& [m, p] : evidence_) evidence.push_back(p);
  // As high as a quorum vouches for, so every member can follow.
  // When that is no higher than this node's last ballot, the last ballot
  // is opened again: members that promised it say so, the others join.
  ballot_ = Ballot{QuorumRound(evidence, head_, committee_, crypto_) + 1, id_};
  phase_ = Phase::kPrepare;
  promises_.clear();
  votes_.clear();
  locks_.clear();
  signatures_.clear();
  chosen_ = {};
  // Both timers restart: phase_started_ms_ drives the phase timeout, ballot_opened_ms_ the
  // new-ballot interval.
  phase_started_ms_ = now_ms;
  ballot_opened_ms_ = now_ms;
  ++ballots_opened_;
  return ToAll(PrepareRequest{head_, ballot_, std::move(evidence)});
}

std::vector<Coordinator::Send> Coordinator::Start(int64_t now_ms) {
  return OpenBallot(now_ms);
}

std::vector<Coordinator::Send> Coordinator::OnTick(int64_t now_ms, int64_t jitter_ms) {
  if (phase_ == Phase::kDone) return {};
  // A new ballot opens only when both the phase timeout and the new-ballot interval, each plus
  // jitter, have passed; a finished coordinator never opens another.
  if (now_ms - phase_started_ms_ < phase_timeout_ms_ + jitter_ms) return {};
  if (now_ms - ballot_opened_ms_ < kNewBallotIntervalMs + jitter_ms) return {};
  return OpenBallot(now_ms);
}

std::vector<Coordinator::Send> Coordinator::OnReply(const std::string& from, const Reply& reply,
                                                    int64_t now_ms) {
  // Replies from outside the committee, and every reply once done, are ignored.
  if (phase_ == Phase::kDone || !committee_.Has(from)) return {};
  const Promise* p = std::get_if<Promise>(&reply);
  if (const auto* refusal = std::get_if<Refusal>(&reply)) {
    // Only a refusal carrying the sender's own promise is used: its round is always noted as
    // evidence.
    if (!refusal->promised || refusal->promised->member != from) return {};
    NoteRound(*refusal->promised);
    // A re-opened ballot that the member had already promised: its promise
    // stands as well now as then.
    if (refusal->promised->ballot != ballot_) return {};
    p = &*refusal->promised;
  }
  if (p) {
    // Promises count only in the prepare phase and only for the current ballot.
    if (phase_ != Phase::kPrepare || p->member != from ||
        !VerifyPromise(*p, head_, ballot_, committee_, crypto_)) {
      return {};
    }
    NoteRound(*p);
    promises_.insert_or_assign(from, *p);
    // Further promises after the threshold overwrite per member and re-run the choice while still
    // in prepare.
    if (promises_.size() < committee_.threshold) return {};
    // The state of the highest lock, if any member holds one; else our own.
    const Promise* highest = nullptr;
    for (const auto& [m, q] : promises_) {
      if (q.lock && (!highest || q.lock->ballot > highest->lock->ballot)) highest = &q;
    }
    // locked_value is present whenever lock is set, since VerifyPromise requires it.
    chosen_ = highest ? *highest->locked_value : own_;
    if (highest) {
      // A lying member's lock is a valid certificate over a state that need
      // not check here; such a ballot cannot finish, and the next one will
      // be chosen from other promises.
      auto h = check_(chosen_);
      // The phase stays prepare: a later promise with a higher lock that checks can still move on,
      // else OnTick opens a new ballot.
      if (!h || *h != chosen_.hash) return {};
    }
    std::vector<Promise> shown;
    for (const auto& [m, q] : promises_) shown.push_back(q);
    phase_ = Phase::kPropose;
    phase_started_ms_ = now_ms;
    return ToAll(ProposeRequest{head_, ballot_, chosen_, std::move(shown)});
  }
  if (const auto* v = std::get_if<Vote>(&reply)) {
    // A vote counts only if it is from its sender, for this head, ballot and chosen hash, with a
    // valid signature.
    if (v->member != from || v->head != head_ || v->ballot != ballot_ || v->value_hash != chosen_.hash ||
        !crypto_.Verify(from, VoteMessage(*v), v->signature)) {
      return {};
    }
    // Prepare votes count only while proposing and lock votes only while locking, so late votes
    // from a past phase are dropped.
    if (v->kind == VoteKind::kPrepare && phase_ == Phase::kPropose) {
      votes_.insert_or_assign(from, *v);
      if (votes_.size() < committee_.threshold) return {};
      VoteCertificate c{VoteKind::kPrepare, ballot_, chosen_.hash, {}};
      for (const auto& [m, x] : votes_) c.votes.push_back(x);
      phase_ = Phase::kLock;
      phase_started_ms_ = now_ms;
      return ToAll(LockRequest{head_, chosen_, std::move(c)});
    }
    if (v->kind == VoteKind::kLock && phase_ == Phase::kLock) {
      locks_.insert_or_assign(from, *v);
      if (locks_.size() < committee_.threshold) return {};
      VoteCertificate c{VoteKind::kLock, ballot_, chosen_.hash, {}};
      for (const auto& [m, x] : locks_) c.votes.push_back(x);
      phase_ = Phase::kCommit;
      phase_started_ms_ = now_ms;
      return ToAll(CommitRequest{head_, chosen_, std::move(c)});
    }
    return {};
  }
  if (const auto* d = std::get_if<DigestSignature>(&reply)) {
    // Digest signatures count only in the commit phase and only for the chosen hash. Reaching the
    // threshold ends the run with no further sends.
    if (phase_ != Phase::kCommit || d->member != from || d->value_hash != chosen_.hash ||
        !crypto_.VerifyDigest(from, head_, d->value_hash, d->signature)) {
      return {};
    }
    signatures_.insert_or_assign(from, d->signature);
    if (signatures_.size() >= committee_.threshold) phase_ = Phase::kDone;
  }
  return {};
}

}  // namespace meshkeep::cluster::agreement
