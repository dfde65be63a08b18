/*
 * Runs one randomized schedule of the agreement protocol from a single seeded generator. A
 * Simulation builds the cast (keys, an optional lying member and lying coordinator, one to three
 * honest coordinators), then pops timed events from a queue ordered by time and push order:
 * deliveries, coordinator ticks, crashes, restarts and the switch to a reliable network. Honest
 * members and coordinators are the library's Member and Coordinator. The liars are modelled here,
 * forging and replaying from what Learn and Remember collected. CheckSafety runs after every
 * event; CheckLiveness judges the end of the run.
 */
#include "sim/agreement_sim.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <variant>
#include <vector>

#include "cluster/agreement.h"

namespace meshkeep::sim {
namespace {

namespace ag = cluster::agreement;

// Schedule shape, in simulated milliseconds.
constexpr int64_t kMaxChaosMs = 4000;
// Counted from the kStable event; once exceeded, the loop stops and CheckLiveness requires every
// honest coordinator to be done.
constexpr int64_t kLivenessDeadlineMs = 30000;  // after the network turns reliable
// Counted from the first step at which every honest coordinator is done; the run continues this
// long so later liar messages still meet CheckSafety.
constexpr int64_t kAfterDoneMs = 1000;          // the liars keep trying after everyone finished
// Honest coordinators tick at this fixed interval from their start until they are done.
constexpr int64_t kCoordinatorTickMs = 100;
constexpr int64_t kPhaseTimeoutMs = 300;

// Starts from a constant xored with the seed and folds in each byte by xor then multiply, wrapping
// modulo 2^64; the same key and text always give the same value, which lets Verify recompute a
// signature instead of storing it.
uint64_t Fnv(uint64_t seed, std::string_view s) {
  uint64_t h = 1469598103934665603ULL ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string DigestMessage(const ag::Head& head, std::string_view value_hash) {
  // The commit digest covers 32 bytes of a hash, no prefix: this stand-in
  // starts differently from every agreement message, as the real one does.
  return fmt::format("digest|{}|{}|{}|{}", head.epoch, head.seq, head.state_hash, value_hash);
}

// Keyed hashes stand in for signatures: each node knows only its own key,
// checking knows all. Fast enough for a hundred thousand schedules.
class FakeCrypto final : public ag::Crypto {
 public:
  // keys_ is only a reference, so the map must outlive this object; Simulation fills keys_ before
  // creating any FakeCrypto and declares it before crypto_, so it is destroyed after them.
  FakeCrypto(std::string self, const std::map<std::string, uint64_t>& keys)
      : self_(std::move(self)), keys_(keys) {}
  std::string Sign(std::string_view m) const override { return Mac(self_, m); }
  // contains() is checked first because Mac uses keys_.at, which would throw for an unknown signer
  // instead of returning false.
  bool Verify(const std::string& member, std::string_view m, std::string_view sig) const override {
    return keys_.contains(member) && Mac(member, m) == sig;
  }
  // Uses the same per-node key as Sign; only the different message text keeps digest signatures
  // apart from agreement signatures.
  std::string SignDigest(const ag::Head& head, std::string_view h) const override {
    return Mac(self_, DigestMessage(head, h));
  }
  bool VerifyDigest(const std::string& member, const ag::Head& head, std::string_view h,
                    std::string_view sig) const override {
    return keys_.contains(member) && Mac(member, DigestMessage(head, h)) == sig;
  }

 private:
  // The signature is the eight raw bytes of the 64-bit hash in host byte order; `who` must be in
  // keys_, so every FakeCrypto's own id must be a key.
  std::string Mac(const std::string& who, std::string_view m) const {
    const uint64_t h = Fnv(keys_.at(who), m);
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
  }
  std::string self_;
  const std::map<std::string, uint64_t>& keys_;
};

// A state is valid when its hash is its payload's: a lying coordinator may
// propose valid states of its own, and invalid ones.
base::Result<std::string> CheckValue(const ag::Value& v) {
  // Returns the hash a value's payload implies: payload "op-n5" yields "h:op-n5".
  if (v.payload.empty()) return base::Fail("empty proposal");
  return "h:" + v.payload;
}
// Builds a value whose hash matches what CheckValue derives from its payload.
ag::Value MakeValue(const std::string& payload) {
  return {"h:" + payload, payload};
}

using Body = std::variant<ag::Request, ag::Reply>;
// Held by shared_ptr so both copies of a duplicated message share one body.
struct Message {
  std::string from, to;
  Body body;
};

enum class EventKind { kDeliver, kTick, kCrash, kRestart, kStart, kStable };
// Events at the same millisecond pop in push order because order_ strictly increases, so a seed
// replays identically.
struct Event {
  int64_t at;
  uint64_t order;
  EventKind kind;
  std::string node;
  std::shared_ptr<Message> message;
  // Together with std::greater in the queue type, this makes the priority queue pop the earliest
  // event first.
  bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
};

// Names are looked up by variant alternative index, so both arrays must follow the order of the
// alternatives in ag::Request and ag::Reply.
const char* KindName(const Body& b) {
  if (const auto* r = std::get_if<ag::Request>(&b)) {
    static const char* names[] = {"prepare", "propose", "lock", "commit"};
    return names[r->index()];
  }
  static const char* names[] = {"promise", "vote", "digest", "refusal"};
  return names[std::get<ag::Reply>(b).index()];
}

// Run drains the event queue and mutates all state, so each Simulation carries exactly one
// schedule.
class Simulation {
 public:
  Simulation(uint64_t seed, bool trace) : rng_(seed), seed_(seed), trace_(trace) {}

  ScheduleResult Run();

 private:
  // n == 0 yields 0 instead of taking a remainder by zero.
  uint64_t Rand(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  // Takes the top 53 bits and scales them into [0, 1): p = 0 never passes, p = 1 always does.
  bool Chance(double p) { return static_cast<double>(rng_() >> 11) * 0x1.0p-53 < p; }
  void Push(int64_t at, EventKind kind, std::string node, std::shared_ptr<Message> m = nullptr) {
    queue_.push(Event{at, order_++, kind, std::move(node), std::move(m)});
  }
  bool IsByzantine(const std::string& id) const { return byzantine_.contains(id); }
  // Only m1 to m4 are members; n5 to n9 can act only as coordinators.
  bool IsMember(const std::string& id) const { return committee_.Has(id); }
  bool Honest(const std::string& id) const { return !IsByzantine(id); }

  void Send(const std::string& from, const std::string& to, Body body);
  void Deliver(const Message& m);
  void MemberReceives(const std::string& member, const std::string& from, const ag::Request& req);
  void ByzantineMemberReceives(const std::string& from, const ag::Request& req);
  void Learn(const ag::Request& req);
  void Learn(const ag::Reply& reply);
  void ByzantineCoordinatorActs(const std::string& id);
  // Up to six of what the liars hold, at random: enough to matter, few
  // enough that checking them does not dominate the run.
  template <typename T>
  std::vector<T> Some(const std::vector<T>& all) {
    // Draws with replacement, so the six may repeat an entry.
    if (all.size() <= 6) return all;
    std::vector<T> out;
    for (int i = 0; i < 6; ++i) out.push_back(all[Rand(all.size())]);
    return out;
  }
  void SendAll(const std::string& from, const std::vector<ag::Coordinator::Send>& out);
  std::string CheckSafety() const;
  std::string CheckLiveness() const;

  std::mt19937_64 rng_;
  uint64_t seed_;
  bool trace_;
  int64_t now_ = 0;
  uint64_t order_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;

  ag::Head head_{1, 7, "h:head"};
  // Threshold 3 of 4 means one liar plus two honest signatures reach a certificate, which
  // CheckSafety counts.
  ag::Committee committee_{{"m1", "m2", "m3", "m4"}, 3};
  std::map<std::string, uint64_t> keys_;
  std::map<std::string, std::unique_ptr<FakeCrypto>> crypto_;
  std::set<std::string> byzantine_;
  // Empty when this schedule has no lying member; CheckSafety relies on that.
  std::string byzantine_member_;

  std::map<std::string, ag::MemberRecord> records_;
  std::map<std::string, std::unique_ptr<ag::Member>> members_;
  // Holds only committee members; lying members are never crashed, so they stay true.
  std::map<std::string, bool> up_;

  // Deliver routes replies by looking up the addressee here; a member may also appear here as a
  // coordinator.
  std::map<std::string, std::unique_ptr<ag::Coordinator>> coordinators_;  // honest ones
  std::vector<std::string> byzantine_coordinators_;
  // operator[] in ByzantineCoordinatorActs creates a default ballot the first time a liar acts.
  std::map<std::string, ag::Ballot> byzantine_ballot_;

  // What the liars have seen, to replay and to build certificates from.
  std::vector<ag::Promise> seen_promises_;
  std::vector<ag::Vote> seen_votes_;
  std::vector<ag::Request> seen_requests_;
  std::vector<ag::Reply> sent_replies_;
  // Starts non-empty, so drawing a random index from it never divides by zero.
  std::vector<std::string> seen_payloads_{"evil-1", "evil-2"};

  // Set once by kStable and never cleared.
  bool stable_ = false;
  int64_t stable_at_ = 0;
  // Drawn per schedule in Run; drop and duplicate apply only before kStable.
  double drop_ = 0, duplicate_ = 0;
  int64_t max_delay_ = 1;
  ScheduleStats stats_;
};

// Caps each pool at 32 entries; once full, a random slot is overwritten, keeping later scans
// short. It draws from the simulation's generator, so replacements stay reproducible.
template <typename T>
void Remember(std::vector<T>& v, const T& x, std::mt19937_64& rng) {
  constexpr size_t kKeep = 32;
  if (v.size() < kKeep) {
    v.push_back(x);
  } else {
    v[rng() % kKeep] = x;
  }
}

// Counts the message even when it is dropped. After kStable, honest-to-honest traffic arrives
// within 1 to 30 ms with no loss; any message touching a liar, and everything before kStable,
// waits 1 to max_delay_ ms, for example 1 to 20 when max_delay_ is 20.
void Simulation::Send(const std::string& from, const std::string& to, Body body) {
  ++stats_.messages;
  const bool byzantine = IsByzantine(from);
  if (byzantine) ++stats_.byzantine_messages;
  int64_t delay;
  int copies = 1;
  if (stable_ && Honest(from) && Honest(to)) {
    delay = 1 + static_cast<int64_t>(Rand(30));
  } else {
    if (!stable_ && Chance(drop_)) {
      ++stats_.dropped;
      return;
    }
    delay = 1 + static_cast<int64_t>(Rand(static_cast<uint64_t>(max_delay_)));
    if (!stable_ && Chance(duplicate_)) {
      ++stats_.duplicated;
      copies = 2;
    }
  }
  auto m = std::make_shared<Message>(Message{from, to, std::move(body)});
  for (int i = 0; i < copies; ++i) {
    // The duplicate arrives an extra 0 to 199 ms after the first copy, so the pair may be
    // reordered against other traffic.
    Push(now_ + delay + (i ? static_cast<int64_t>(Rand(200)) : 0), EventKind::kDeliver, to, m);
  }
}

void Simulation::SendAll(const std::string& from, const std::vector<ag::Coordinator::Send>& out) {
  for (const auto& s : out) Send(from, s.to, ag::Request(s.request));
}

// Harvests promises, votes and payloads from requests a lying member receives, including honest
// proposals, so later forgeries can reuse real signed data.
void Simulation::Learn(const ag::Request& req) {
  Remember(seen_requests_, req, rng_);
  if (const auto* p = std::get_if<ag::ProposeRequest>(&req)) {
    for (const auto& q : p->promises) Remember(seen_promises_, q, rng_);
    Remember(seen_payloads_, p->value.payload, rng_);
  } else if (const auto* l = std::get_if<ag::LockRequest>(&req)) {
    for (const auto& v : l->prepared.votes) Remember(seen_votes_, v, rng_);
  } else if (const auto* c = std::get_if<ag::CommitRequest>(&req)) {
    for (const auto& v : c->locked.votes) Remember(seen_votes_, v, rng_);
  } else if (const auto* pr = std::get_if<ag::PrepareRequest>(&req)) {
    for (const auto& q : pr->evidence) Remember(seen_promises_, q, rng_);
  }
}

// Harvests from replies addressed to a liar; a refusal contributes the promise it carries, when
// present.
void Simulation::Learn(const ag::Reply& reply) {
  if (const auto* p = std::get_if<ag::Promise>(&reply)) Remember(seen_promises_, *p, rng_);
  if (const auto* v = std::get_if<ag::Vote>(&reply)) Remember(seen_votes_, *v, rng_);
  if (const auto* r = std::get_if<ag::Refusal>(&reply); r && r->promised) {
    Remember(seen_promises_, *r->promised, rng_);
  }
}

// The library Handle updates this member's entry in records_ in place before the reply is sent.
void Simulation::MemberReceives(const std::string& member, const std::string& from, const ag::Request& req) {
  if (IsByzantine(member)) return ByzantineMemberReceives(from, req);
  // The reply leaves only after the record is saved; a crash after the save
  // keeps the record, which is what the model of a restart keeps.
  ag::Reply reply = members_.at(member)->Handle(records_.at(member), req, from, now_);
  Send(member, from, std::move(reply));
}

// Learns every request first, then splits Rand(100): 0-24 handles it honestly with its own record,
// 25-44 stays silent, 45-69 forges replies, 70-84 sends an equivocating vote, 85-99 replays a past
// reply if there is one.
void Simulation::ByzantineMemberReceives(const std::string& from, const ag::Request& req) {
  Learn(req);
  const std::string& me = byzantine_member_;
  const FakeCrypto& c = *crypto_.at(me);
  auto vote = [&](ag::VoteKind kind, const ag::Ballot& b, const std::string& hash) {
    ag::Vote v{kind, head_, b, hash, me, ""};
    v.signature = c.Sign(ag::VoteMessage(v));
    return v;
  };
  const uint64_t action = Rand(100);
  std::vector<ag::Reply> replies;
  if (action < 25) {
    replies.push_back(members_.at(me)->Handle(records_.at(me), req, from, now_));
  } else if (action < 45) {
    return;  // stalls
  } else if (action < 70) {
    // Lies: no lock, votes for whatever it is shown, and for something else too.
    if (const auto* p = std::get_if<ag::PrepareRequest>(&req)) {
      ag::Promise pr{head_, p->ballot, me, std::nullopt, std::nullopt, ""};
      pr.signature = c.Sign(ag::PromiseMessage(pr));
      replies.push_back(pr);
    } else if (const auto* p = std::get_if<ag::ProposeRequest>(&req)) {
      replies.push_back(vote(ag::VoteKind::kPrepare, p->ballot, p->value.hash));
      // Half the time it also sends a prepare vote for a second state at the same ballot.
      if (Chance(0.5)) replies.push_back(vote(ag::VoteKind::kPrepare, p->ballot, "h:evil-1"));
    } else if (const auto* l = std::get_if<ag::LockRequest>(&req)) {
      replies.push_back(vote(ag::VoteKind::kLock, l->prepared.ballot, l->value.hash));
    } else if (const auto* k = std::get_if<ag::CommitRequest>(&req)) {
      // Signs the digest of whatever state the commit request names.
      replies.push_back(ag::DigestSignature{me, k->value.hash, c.SignDigest(head_, k->value.hash)});
    }
  } else if (action < 85) {
    // Equivocates: a vote of either kind for another state at a ballot it saw.
    ag::Ballot b;
    if (const auto* p = std::get_if<ag::PrepareRequest>(&req)) b = p->ballot;
    if (const auto* p = std::get_if<ag::ProposeRequest>(&req)) b = p->ballot;
    if (const auto* l = std::get_if<ag::LockRequest>(&req)) b = l->prepared.ballot;
    // The payload may be the honest proposal itself, since Learn adds those to the pool.
    const std::string hash = "h:" + seen_payloads_[Rand(seen_payloads_.size())];
    replies.push_back(vote(Chance(0.5) ? ag::VoteKind::kPrepare : ag::VoteKind::kLock, b, hash));
  } else if (!sent_replies_.empty()) {
    replies.push_back(sent_replies_[Rand(sent_replies_.size())]);  // replays
  }
  // Each reply sent is remembered so the replay branch can send it again later.
  for (auto& r : replies) {
    Remember(sent_replies_, r, rng_);
    Send(me, from, std::move(r));
  }
}

// Splits Rand(100): 0-29 opens a ballot, 30-49 sends split proposals, 50-84 builds certificates
// when it holds votes; otherwise, including 50-84 with no votes, it replays a seen request if any.
void Simulation::ByzantineCoordinatorActs(const std::string& id) {
  const uint64_t action = Rand(100);
  auto to = [&] { return committee_.members[Rand(committee_.members.size())]; };
  ag::Ballot& mine = byzantine_ballot_[id];
  if (action < 30) {
    const uint64_t vouched = ag::QuorumRound(seen_promises_, head_, committee_, *crypto_.at(id));
    const uint64_t choice = Rand(4);
    // choice 0 jumps to round 2^62, 1 picks 1 to 20, 2 and 3 take one past the vouched round;
    // vouched 4 gives round 5.
    const uint64_t round = choice == 0 ? (1ULL << 62) : choice == 1 ? 1 + Rand(20) : vouched + 1;
    mine = ag::Ballot{round, id};
    // The promises that vouch for the round, and a few others.
    std::vector<ag::Promise> evidence = Some(seen_promises_);
    for (const ag::Promise& p : seen_promises_) {
      // Keeps promises whose round is at least round - 1: for round 5, those of rounds 4 and up.
      if (p.ballot.round + 1 >= round) evidence.push_back(p);
    }
    const ag::Request prepare(ag::PrepareRequest{head_, mine, std::move(evidence)});
    if (Chance(0.5)) {
      for (const auto& m : committee_.members) Send(id, m, prepare);
    } else {
      for (int i = 0; i < 1 + static_cast<int>(Rand(4)); ++i) Send(id, to(), prepare);
    }
  } else if (action < 50) {
    // Proposes different states to different members at one ballot, with
    // every promise it holds for that ballot.
    std::vector<ag::Promise> promises = Some(seen_promises_);
    for (const ag::Promise& p : seen_promises_) {
      // Matches only the liar's current ballot, which stays default until it has prepared.
      if (p.ballot == mine) promises.push_back(p);
    }
    for (int i = 0; i < 1 + static_cast<int>(Rand(4)); ++i) {
      const ag::Value v =
          Chance(0.1) ? ag::Value{"h:bogus", "x"} : MakeValue(seen_payloads_[Rand(seen_payloads_.size())]);
      Send(id, to(), ag::Request(ag::ProposeRequest{head_, mine, v, promises}));
    }
  } else if (action < 85 && !seen_votes_.empty()) {
    // Certificates from whatever votes it holds for one (kind, ballot, state).
    const ag::Vote& pick = seen_votes_[Rand(seen_votes_.size())];
    // Gathers every remembered vote matching kind, ballot and hash; the certificate may hold fewer
    // than the threshold.
    ag::VoteCertificate cert{pick.kind, pick.ballot, pick.value_hash, {}};
    for (const ag::Vote& v : seen_votes_) {
      if (v.kind == pick.kind && v.ballot == pick.ballot && v.value_hash == pick.value_hash)
        cert.votes.push_back(v);
    }
    // Recovers the payload by dropping the two-character hash prefix; hashes of two characters or
    // fewer get "x".
    const std::string payload = pick.value_hash.size() > 2 ? pick.value_hash.substr(2) : "x";
    const ag::Value value{pick.value_hash, payload};
    // Prepare-vote certificates go into lock requests, lock-vote certificates into commit
    // requests.
    const ag::Request req = pick.kind == ag::VoteKind::kPrepare
                                ? ag::Request(ag::LockRequest{head_, value, cert})
                                : ag::Request(ag::CommitRequest{head_, value, cert});
    for (int i = 0; i < 1 + static_cast<int>(Rand(4)); ++i) Send(id, to(), req);
  } else if (!seen_requests_.empty()) {
    Send(id, to(), seen_requests_[Rand(seen_requests_.size())]);
  }
}

// A down member loses everything addressed to it, including replies when it is also a coordinator.
// Requests reach only members; replies to a liar feed Learn, and replies to an honest coordinator
// go to OnReply, whose requests are sent at once.
void Simulation::Deliver(const Message& m) {
  if (trace_) {
    std::fprintf(stderr, "t=%lld %s -> %s %s\n", static_cast<long long>(now_), m.from.c_str(), m.to.c_str(),
                 KindName(m.body));
  }
  if (IsMember(m.to) && !up_.at(m.to)) return;
  if (const auto* req = std::get_if<ag::Request>(&m.body)) {
    if (IsMember(m.to)) MemberReceives(m.to, m.from, *req);
    return;
  }
  const ag::Reply& reply = std::get<ag::Reply>(m.body);
  if (IsByzantine(m.to)) {
    Learn(reply);
    return;
  }
  if (auto c = coordinators_.find(m.to); c != coordinators_.end()) {
    SendAll(m.to, c->second->OnReply(m.from, reply, now_));
  }
}

// Reads only honest members' saved signed_hash and the coordinators' collected signatures.
std::string Simulation::CheckSafety() const {
  std::set<std::string> signed_by_honest;
  std::map<std::string, int> signers;
  for (const auto& [id, rec] : records_) {
    if (IsByzantine(id) || rec.signed_hash.empty()) continue;
    signed_by_honest.insert(rec.signed_hash);
    ++signers[rec.signed_hash];
  }
  if (signed_by_honest.size() > 1) {
    return fmt::format("honest members signed the digests of {} different states on one head",
                       signed_by_honest.size());
  }
  int certifiable = 0;
  for (const auto& [hash, n] : signers) {
    // A state is certifiable when its honest signers plus the liar reach the threshold: two honest
    // signers plus a liar make 3.
    if (n + (byzantine_member_.empty() ? 0 : 1) >= static_cast<int>(committee_.threshold)) ++certifiable;
  }
  if (certifiable > 1) return "two states certifiable on one head";
  std::set<std::string> finished;
  for (const auto& [id, c] : coordinators_) {
    if (!c->done()) continue;
    finished.insert(c->value().hash);
    int valid = 0;
    // Any node's FakeCrypto can check any signer, since all share the one key map.
    for (const auto& [member, sig] : c->signatures()) {
      if (crypto_.at(id)->VerifyDigest(member, head_, c->value().hash, sig)) ++valid;
    }
    if (valid < static_cast<int>(committee_.threshold))
      return fmt::format("coordinator {} holds a short certificate", id);
  }
  // Collects the states of all finished coordinators across the run.
  if (finished.size() > 1) return "coordinators hold certificates for two states on one head";
  return "";
}

std::string Simulation::CheckLiveness() const {
  for (const auto& [id, c] : coordinators_) {
    if (!c->done()) {
      return fmt::format("coordinator {} has no certificate {} ms after the network turned reliable", id,
                         now_ - stable_at_);
    }
  }
  return "";
}

// Casting, weather and crash plans are drawn in a fixed order before the loop, so the seed decides
// them.
ScheduleResult Simulation::Run() {
  // Cast: keys, the liars, the coordinators.
  std::vector<std::string> nodes = {"m1", "m2", "m3", "m4", "n5", "n6", "n7", "n9"};
  // Keys are filled before any FakeCrypto is built on the shared map.
  for (const auto& n : nodes) keys_[n] = rng_();
  for (const auto& n : nodes) crypto_[n] = std::make_unique<FakeCrypto>(n, keys_);
  // In 85% of schedules one member lies; it also ticks as a lying coordinator.
  if (Chance(0.85)) {
    byzantine_member_ = committee_.members[Rand(4)];
    byzantine_.insert(byzantine_member_);
    byzantine_coordinators_.push_back(byzantine_member_);
    stats_.byzantine_member = true;
  }
  if (Chance(0.5)) {
    byzantine_.insert("n9");
    byzantine_coordinators_.push_back("n9");
    stats_.byzantine_coordinator = true;
  }
  for (const auto& m : committee_.members) {
    records_[m].head = head_;
    // The lying member gets a library Member too, used by its honest-handling branch.
    members_[m] = std::make_unique<ag::Member>(m, committee_, *crypto_.at(m), CheckValue);
    up_[m] = true;
  }
  // Drawn without replacement from n5 to n7 plus the honest members, so coordinator ids are
  // distinct.
  std::vector<std::string> candidates = {"n5", "n6", "n7"};
  for (const auto& m : committee_.members) {
    if (!IsByzantine(m)) candidates.push_back(m);
  }
  const size_t count = 1 + Rand(3);
  for (size_t i = 0; i < count; ++i) {
    const size_t k = Rand(candidates.size());
    const std::string id = candidates[k];
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(k));
    coordinators_[id] = std::make_unique<ag::Coordinator>(id, head_, MakeValue("op-" + id), committee_,
                                                          *crypto_.at(id), CheckValue, kPhaseTimeoutMs);
  }

  // The weather: chaos first, then a reliable network among honest nodes.
  const int64_t chaos = static_cast<int64_t>(Rand(kMaxChaosMs + 1));
  // Drop rate 0 to 30%, duplicate rate 0 to 10%, maximum delay 20 to 499 ms.
  drop_ = static_cast<double>(Rand(31)) / 100.0;
  duplicate_ = static_cast<double>(Rand(11)) / 100.0;
  max_delay_ = 20 + static_cast<int64_t>(Rand(480));
  Push(chaos, EventKind::kStable, "");
  for (const auto& [id, c] : coordinators_)
    Push(static_cast<int64_t>(Rand(static_cast<uint64_t>(chaos) + 500)), EventKind::kStart, id);
  for (const auto& id : byzantine_coordinators_) Push(static_cast<int64_t>(Rand(300)), EventKind::kTick, id);
  for (const auto& m : committee_.members) {
    // Each honest member crashes with chance 0.3, and only when there is a chaos span to crash in.
    if (IsByzantine(m) || !Chance(0.3) || chaos == 0) continue;
    const int64_t at = static_cast<int64_t>(Rand(static_cast<uint64_t>(chaos)));
    Push(at, EventKind::kCrash, m);
    // Capped at the chaos end; kStable was pushed earlier, so at a tie it restarts the member
    // first and this restart finds it up and does nothing.
    Push(std::min(chaos, at + 50 + static_cast<int64_t>(Rand(3000))), EventKind::kRestart, m);
  }

  int64_t all_done_at = -1;
  ScheduleResult result;
  while (!queue_.empty()) {
    Event e = queue_.top();
    queue_.pop();
    now_ = e.at;
    ++stats_.steps;
    switch (e.kind) {
      case EventKind::kDeliver:
        Deliver(*e.message);
        break;
      case EventKind::kStable:
        stable_ = true;
        stable_at_ = now_;
        for (auto& [m, up] : up_) {
          if (!up) {
            up = true;
            // Every member still down is restarted here, so after kStable all honest members are
            // reachable.
            members_.at(m)->Restart();
          }
        }
        break;
      case EventKind::kCrash:
        // Crashes falling at or after kStable are ignored.
        if (!stable_) {
          up_.at(e.node) = false;
          ++stats_.crashes;
        }
        break;
      case EventKind::kRestart:
        if (!up_.at(e.node)) {
          up_.at(e.node) = true;
          members_.at(e.node)->Restart();  // what it saved survives; the rate limit does not
        }
        break;
      case EventKind::kStart:
        // Sends the coordinator's opening requests and begins its fixed-interval ticks.
        SendAll(e.node, coordinators_.at(e.node)->Start(now_));
        Push(now_ + kCoordinatorTickMs, EventKind::kTick, e.node);
        break;
      case EventKind::kTick:
        if (IsByzantine(e.node)) {
          ByzantineCoordinatorActs(e.node);
          Push(now_ + 100 + static_cast<int64_t>(Rand(500)), EventKind::kTick, e.node);
        } else {
          auto& c = *coordinators_.at(e.node);
          // Passes a random 0 to 399 as the second argument of OnTick.
          SendAll(e.node, c.OnTick(now_, static_cast<int64_t>(Rand(400))));
          // Ticks stop once the coordinator is done.
          if (!c.done()) Push(now_ + kCoordinatorTickMs, EventKind::kTick, e.node);
        }
        break;
    }
    // The first safety failure ends the run and is reported with its step and time.
    if (std::string f = CheckSafety(); !f.empty()) {
      result.ok = false;
      result.failure = fmt::format("step {} at t={} ms: {}", stats_.steps, now_, f);
      break;
    }
    bool all_done = true;
    for (const auto& [id, c] : coordinators_) all_done = all_done && c->done();
    // Recorded once, at the first step where every honest coordinator is done.
    if (all_done && all_done_at < 0) all_done_at = now_;
    if (all_done_at >= 0 && now_ - all_done_at > kAfterDoneMs) break;
    if (stable_ && now_ - stable_at_ > kLivenessDeadlineMs) break;
  }
  // Liveness is also judged when the queue simply runs out.
  if (result.ok) {
    if (std::string f = CheckLiveness(); !f.empty()) {
      result.ok = false;
      result.failure = f;
    }
  }
  for (const auto& [id, c] : coordinators_) {
    stats_.ballots += static_cast<uint64_t>(c->ballots_opened());
    // True if any honest coordinator reports completed_other.
    stats_.stranded = stats_.stranded || c->completed_other();
  }
  result.stats = stats_;
  (void)seed_;
  return result;
}

}  // namespace

// Each call builds a fresh Simulation, so no state carries over between seeds.
ScheduleResult RunSchedule(uint64_t seed, bool trace) {
  return Simulation(seed, trace).Run();
}

}  // namespace meshkeep::sim
