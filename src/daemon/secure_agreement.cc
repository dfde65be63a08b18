/*
 * Turns committee proposals (one operation or one join) into the next certified state, and runs
 * the agreement that certifies it. NextStateOf is the single judge: both an AgreementMember's
 * value callback and RunAgreement's coordinator hash a value by the state it leads to, so
 * signatures from both sides cover the same next state. AgreementMember answers one member's
 * requests under its mutex and writes its record to disk before any accepting reply. RunAgreement
 * sends requests to members on detached threads, feeds replies and timer ticks to a Coordinator,
 * and stops when it settles, the budget runs out, or too many members have left the head.
 */
#include "daemon/secure_agreement.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <random>
#include <thread>
#include <utility>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "cluster/agreement_codec.h"
#include "cluster/hash.h"
#include "cluster/join_rules.h"
#include "cluster/protocol_texts.h"
#include "config/atomic.h"

namespace meshkeep::daemon {

namespace agreement = cluster::agreement;
using cluster::State;
using Kind = SecureRefusal::Kind;

// ---- proposals ----

std::string EncodeProposal(const Proposal& p) {
  base::JsonWriter w;
  w.BeginObject();
  // If both parts are set only the operation is encoded. If neither is set, the object has no
  // kind, and decoding it fails.
  if (p.op) {
    w.Key("kind");
    w.String("operation");
    w.Key("operation");
    w.Raw(cluster::EncodeSecureQCRequest(*p.op, false));
  } else if (p.join) {
    w.Key("kind");
    w.String("join");
    w.Key("join");
    w.Raw(cluster::EncodeSecureJoinProposal(*p.join));
  }
  w.EndObject();
  return w.Take();
}

base::Result<Proposal> DecodeProposal(std::string_view payload) {
  auto j = base::ParseJson(payload);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("proposal must be an object");
  base::JsonFields f(*j, "proposal");
  std::string kind;
  MK_TRY(f.Str("kind", kind));
  Proposal p;
  // An unknown kind looks up the key "-", so the body is missing and the proposal is refused.
  const base::Json* body = f.Get(kind == "operation" || kind == "join" ? kind : std::string_view("-"));
  if (!body || !body->is_object()) return base::Fail("proposal of unknown kind");
  if (kind == "operation") {
    // The body is re-serialised and decoded by the codec's own decoder.
    MK_TRY(cluster::DecodeSecureQCRequest(body->dump(), p.op.emplace()));
  } else {
    MK_TRY(cluster::DecodeSecureJoinProposal(body->dump(), p.join.emplace()));
  }
  return p;
}

SecureResult<NextState> NextStateOf(const Proposal& p, const State& s, std::optional<base::Time> member_now) {
  if (!s.IsSecureMode()) return Refuse(Kind::kConflict, "not in secure mode");
  auto parent_of = [](const auto& x) { return agreement::Head{x.parent_epoch, x.parent_seq, x.parent_state_hash}; };
  // A proposal must name the current head (epoch, seq, state hash) as its parent; anything else is
  // refused as a stale base.
  if ((p.op && parent_of(*p.op) != AgreementHeadOf(s)) || (p.join && parent_of(*p.join) != AgreementHeadOf(s)))
    return Refuse(Kind::kConflict, std::string(cluster::kStaleBaseMessage));
  NextState out;
  if (p.op) {
    const cluster::SecureQCRequest& r = *p.op;
    if (auto v = cluster::ValidateSecureQCOperation(r.op); !v)
      return Refuse(Kind::kInvalid, v.error().message());
    auto next = cluster::ApplySecureQCOperation(r.op, s);
    if (!next) return Refuse(Kind::kInvalid, next.error().message());
    out.next = std::move(next->next);
    out.result = std::move(next->result);
  } else if (p.join) {
    auto normalised = cluster::CheckSecureJoinProposal(s, *p.join, member_now);
    if (!normalised) {
      // Internal check errors keep their own kind, apart from invalid input.
      return Refuse(normalised.error().internal ? Kind::kInternal : Kind::kInvalid,
                    normalised.error().message);
    }
    out.next = cluster::BuildSecureJoinNextState(s, *normalised);
  } else {
    return Refuse(Kind::kInvalid, "empty proposal");
  }
  // Example: head (3, 41, H) gives a next state with epoch 3, seq 42 and previous hash H.
  // Signatures are cleared before hashing, so the hash covers the payload only.
  out.next.security.epoch = s.security.epoch;
  out.next.security.seq = s.security.seq + 1;
  out.next.security.prev_state_hash = s.security.state_hash;
  out.next.security.signatures.clear();
  out.next.security.state_hash = cluster::StatePayloadHashHex(out.next);
  return out;
}

agreement::Head AgreementHeadOf(const State& s) {
  return {s.security.epoch, s.security.seq, s.security.state_hash};
}

agreement::Committee AgreementCommitteeOf(const State& s) {
  agreement::Committee c;
  if (s.security.committee.members) {
    for (const auto& m : *s.security.committee.members) c.members.push_back(m.node_id);
  }
  // A threshold of zero or below becomes 1.
  c.threshold = static_cast<size_t>(std::max<int64_t>(s.security.committee.threshold, 1));
  return c;
}

// ---- crypto ----

CommitteeCrypto::CommitteeCrypto(std::string seed_b64, const cluster::Committee& committee) {
  // The seed is kept only if it decodes to exactly 32 bytes; otherwise Sign returns "". A member
  // key is kept under the same rule, and a member without one can never be verified.
  if (auto raw = base::Base64Decode(base::TrimSpace(seed_b64)); raw && raw->size() == 32)
    seed_ = std::move(*raw);
  for (const auto& m : committee.members.value_or(std::vector<cluster::CommitteeMember>{})) {
    if (auto raw = base::Base64Decode(base::TrimSpace(m.public_key)); raw && raw->size() == 32) {
      keys_[m.node_id] = std::move(*raw);
    }
  }
}

std::string CommitteeCrypto::Sign(std::string_view message) const {
  if (seed_.empty()) return "";
  auto sig = base::Ed25519Sign(seed_, message);
  return sig ? base::Base64Encode(*sig) : "";
}

bool CommitteeCrypto::Verify(const std::string& member, std::string_view message,
                             std::string_view signature) const {
  auto key = keys_.find(member);
  if (key == keys_.end()) return false;
  auto sig = base::Base64Decode(signature);
  // A signature must decode to exactly 64 bytes before Ed25519 checks it.
  return sig && sig->size() == 64 && base::Ed25519Verify(key->second, message, *sig);
}

namespace {
std::string DigestBytes(const agreement::Head& head, std::string_view value_hash) {
  const cluster::Sha256Digest d =
      cluster::CommitDigest(head.epoch, head.seq + 1, head.state_hash, value_hash);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}
}  // namespace

std::string CommitteeCrypto::SignDigest(const agreement::Head& head, std::string_view value_hash) const {
  return Sign(DigestBytes(head, value_hash));
}

bool CommitteeCrypto::VerifyDigest(const std::string& member, const agreement::Head& head,
                                   std::string_view value_hash, std::string_view signature) const {
  return Verify(member, DigestBytes(head, value_hash), signature);
}

// ---- member ----

namespace {
// Owner read and write only.
constexpr mode_t kRecordFileMode = 0600;

agreement::Refusal Refusal(std::string reason) {
  return agreement::Refusal{std::move(reason), std::nullopt, std::nullopt};
}

bool After(const agreement::Head& a, const agreement::Head& b) {
  // The epoch decides first. Example: (2, 1) comes after (1, 99).
  return a.epoch != b.epoch ? a.epoch > b.epoch : a.seq > b.seq;
}
}  // namespace

std::optional<std::string> AgreementMember::Load() {
  std::lock_guard lock(mu_);
  auto text = config::ReadWholeFile(path_);
  // A read failure marks the record damaged. A missing file (empty optional) leaves a fresh record
  // and no message.
  if (!text) {
    damaged_ = true;
    return "agreement record: " + text.error().message() + "; taking no part on the current head";
  }
  if (!*text) return std::nullopt;
  auto rec = agreement::DecodeRecord(**text);
  if (!rec) {
    damaged_ = true;
    return "agreement record " + path_ + " cannot be read (" + rec.error().message() +
           "); taking no part on the current head";
  }
  rec_ = std::move(*rec);
  return std::nullopt;
}

base::Status AgreementMember::SaveLocked(const agreement::MemberRecord& rec) {
  return config::WriteFileAtomic(path_, agreement::EncodeRecord(rec), kRecordFileMode);
}

std::optional<agreement::DigestSignature> AgreementMember::Settled(const agreement::Head& head) {
  std::lock_guard lock(mu_);
  // A signature is reported only when the record stands on that head and has signed a value.
  if (rec_.head != head || rec_.signed_hash.empty()) return std::nullopt;
  return agreement::DigestSignature{"", rec_.signed_hash, rec_.digest_signature};
}

agreement::Reply AgreementMember::Handle(const State& state, const std::string& self_id,
                                         const std::string& seed, const agreement::Request& req,
                                         const std::string& from, int64_t now_ms, base::Time wall_now) {
  std::lock_guard lock(mu_);
  if (!state.IsSecureMode()) return Refusal("not in secure mode");
  const agreement::Committee committee = AgreementCommitteeOf(state);
  if (!committee.Has(self_id)) return Refusal("node is not in committee");
  const agreement::Head head = AgreementHeadOf(state);
  // After damage, the first head seen is blocked for good; later heads are served again. damaged_
  // is never cleared.
  if (damaged_) {
    // What was signed on the head we stood on is unknown: sit this head out.
    if (!blocked_head_) blocked_head_ = head;
    if (*blocked_head_ == head) return Refusal("agreement record was damaged; waiting for the next head");
  }
  if (rec_.head != head) {
    // A record on a later head than the caller's means the caller is behind. A record on an
    // earlier head is reset for this one.
    if (!rec_.head.state_hash.empty() && After(rec_.head, head))
      return Refusal(std::string(cluster::kStaleBaseMessage));
    rec_ = agreement::MemberRecord{};
    rec_.head = head;
  }
  // The crypto and protocol member are built once, from the seed and committee of the first state
  // handled.
  if (!member_) {
    crypto_ = std::make_unique<CommitteeCrypto>(seed, state.security.committee);
    member_ = std::make_unique<agreement::Member>(
        self_id, committee, *crypto_, [this](const agreement::Value& v) -> base::Result<std::string> {
          auto p = DecodeProposal(v.payload);
          if (!p) return base::Fail(p.error());
          auto next = NextStateOf(*p, *judging_);
          if (!next) return base::Fail(next.error().message);
          return next->next.security.state_hash;
        });
  }
  // A join is judged by this member's clock when it first votes for it.
  // Once a quorum has voted (a lock shown or held) the state stands, or a
  // slow coordinator could strand a locked join for good.
  if (const auto* propose = std::get_if<agreement::ProposeRequest>(&req)) {
    // The value counts as prepared when this record or any shown promise holds a lock on its hash.
    bool prepared = rec_.lock && rec_.lock->value_hash == propose->value.hash;
    for (const auto& p : propose->promises)
      prepared = prepared || (p.lock && p.lock->value_hash == propose->value.hash);
    if (!prepared) {
      // Only joins are re-judged with the wall clock, and only while unprepared. Such a refusal
      // leaves the record untouched.
      if (auto p = DecodeProposal(propose->value.payload); p && p->join) {
        if (auto next = NextStateOf(*p, state, wall_now); !next) return Refusal(next.error().message);
      }
    }
  }
  // judging_ lets the member's callback judge values against this state, and is valid only during
  // the Handle call.
  judging_ = &state;
  agreement::MemberRecord before = rec_;
  agreement::Reply reply = member_->Handle(rec_, req, from, now_ms);
  judging_ = nullptr;
  if (std::holds_alternative<agreement::Refusal>(reply)) {
    rec_ = std::move(before);
    return reply;
  }
  // The record is written before the reply leaves, so a signature given is on disk first. If the
  // write fails, the record is rolled back and a refusal is returned.
  if (auto s = SaveLocked(rec_); !s) {
    rec_ = std::move(before);
    return Refusal("cannot save the agreement record: " + s.error().message());
  }
  return reply;
}

std::string AgreementPath(std::string_view kind) {
  return std::string(kAgreementPathPrefix) + std::string(kind);
}

// ---- coordinator ----

namespace {

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  // Each entry is the member id and its reply or failure, in arrival order.
  std::deque<std::pair<std::string, base::Result<agreement::Reply>>> replies;

  void Put(std::string from, base::Result<agreement::Reply> r) {
    {
      std::lock_guard lock(mu);
      replies.emplace_back(std::move(from), std::move(r));
    }
    cv.notify_one();
  }
};

base::Result<agreement::Reply> CallMember(MemberCaller& caller, const cluster::Node& node,
                                          const agreement::Request& req) {
  auto resp =
      caller.Post(node, AgreementPath(agreement::RequestKind(req)), agreement::EncodeRequest(req), {});
  if (!resp) return base::Fail("request failed: " + resp.error().message());
  // A 409 answer still carries a decodable reply, usually a refusal. Any other non-200 status
  // becomes a failure.
  if (resp->status != 200 && resp->status != 409) return base::Fail(resp->status_line + ": " + resp->body);
  auto reply = agreement::DecodeReply(resp->body);
  if (!reply) return base::Fail("decode answer: " + reply.error().message());
  return reply;
}

int64_t MillisSince(base::Clock::MonotonicTime start, const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
}

}  // namespace

AgreementOutcome RunAgreement(const State& state, const std::string& self_id, const std::string& seed,
                              const std::shared_ptr<MemberCaller>& caller, const LocalMemberCall& local,
                              const agreement::Value& own, const base::Clock& clock, base::Duration budget) {
  const agreement::Head head = AgreementHeadOf(state);
  const agreement::Committee committee = AgreementCommitteeOf(state);
  CommitteeCrypto crypto(seed, state.security.committee);
  agreement::Coordinator coord(
      self_id, head, own, committee, crypto,
      [&state](const agreement::Value& v) -> base::Result<std::string> {
        auto p = DecodeProposal(v.payload);
        if (!p) return base::Fail(p.error());
        auto next = NextStateOf(*p, state);
        if (!next) return base::Fail(next.error().message);
        return next->next.security.state_hash;
      },
      kAgreementPhaseTimeoutMs);

  // Shared ownership keeps the inbox alive for detached threads that answer after RunAgreement has
  // returned.
  auto inbox = std::make_shared<Inbox>();
  std::map<std::string, std::string> why;  // member -> its last refusal or failure
  std::set<std::string> answered;          // members whose last answer shows them taking part
  auto dispatch = [&](std::vector<agreement::Coordinator::Send> sends) {
    for (auto& s : sends) {
      // The local member is called synchronously, and its reply is queued like a remote one.
      if (s.to == self_id) {
        inbox->Put(s.to, local(s.request));
        continue;
      }
      auto node = state.nodes.find(s.to);
      if (node == state.nodes.end() || node->second.wg_address.empty()) {
        inbox->Put(s.to, base::Fail("no overlay address"));
        continue;
      }
      // Each call is bounded by the caller's time-out; a member that does
      // not answer only delays its own reply, never the others'.
      std::thread([inbox, caller, node = node->second, req = std::move(s.request), to = s.to] {
        inbox->Put(to, CallMember(*caller, node, req));
      }).detach();
    }
  };

  const auto start = clock.Monotonic();
  std::mt19937_64 rng{std::random_device{}()};
  dispatch(coord.Start(0));
  std::set<std::string> elsewhere;  // members standing on another head
  bool moved = false;
  // The budget is converted to milliseconds and compared with monotonic time since the start.
  while (!coord.done() && MillisSince(start, clock) < budget / base::kMillisecond) {
    std::optional<std::pair<std::string, base::Result<agreement::Reply>>> next;
    {
      std::unique_lock lock(inbox->mu);
      // The wait is at most 100 ms. If it ends empty, the coordinator gets a tick with 0 to 500 ms
      // of random jitter instead.
      inbox->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !inbox->replies.empty(); });
      if (!inbox->replies.empty()) {
        next = std::move(inbox->replies.front());
        inbox->replies.pop_front();
      }
    }
    const int64_t now = MillisSince(start, clock);
    if (next) {
      auto& [from, reply] = *next;
      // A transport failure counts as not taking part and is kept for the failure text.
      if (!reply) {
        why[from] = reply.error().message();
        answered.erase(from);
        continue;
      }
      if (const auto* r = std::get_if<agreement::Refusal>(&*reply); r && !r->promised) {
        why[from] = r->reason;
        answered.erase(from);
        if (r->reason == cluster::kStaleBaseMessage) elsewhere.insert(from);
        // Too many members have left this head (or not reached it yet): no
        // certificate can form here; the caller reads the head again.
        if (committee.members.size() - elsewhere.size() < committee.threshold) {
          moved = true;
          break;
        }
      } else {
        // A refusal that carries the member's promise still shows it on
        // this head and taking part (a re-opened ballot, a higher one).
        answered.insert(from);
        why.erase(from);
        elsewhere.erase(from);
      }
      // Refusals and accepts alike go to the coordinator, which may answer with new requests.
      dispatch(coord.OnReply(from, *reply, now));
    } else {
      dispatch(coord.OnTick(now, std::uniform_int_distribution<int64_t>(0, 500)(rng)));
    }
  }

  AgreementOutcome out;
  if (coord.done()) {
    out.settled = true;
    out.value = coord.value();
    out.signatures = coord.signatures();
    out.completed_other = coord.completed_other();
    return out;
  }
  out.head_moved = moved;
  // Example failure text: "only 2 of 3 signatures: c: no answer; d: stale base text", which lists
  // only members not shown taking part.
  const size_t n = std::max(answered.size(), coord.signatures().size());
  out.failure = "only " + std::to_string(n) + " of " + std::to_string(committee.threshold) + " signatures";
  bool first = true;
  for (const auto& m : committee.members) {
    if (answered.contains(m)) continue;
    auto w = why.find(m);
    out.failure += first ? ": " : "; ";
    out.failure += m + ": " + (w == why.end() ? std::string("no answer") : w->second);
    first = false;
  }
  return out;
}

}  // namespace meshkeep::daemon
