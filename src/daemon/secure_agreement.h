// A committee member's part in the signing agreement, and the coordinator
// that drives it against the members over the internal endpoints.
//
// The member keeps one record (cluster/agreement's MemberRecord) for the
// head it stands on, in agreement.json beside the state, written atomically
// and synced before any reply that depends on it leaves the node. It signs
// a commit digest only through the agreement, so at most one next state per
// head, and afterwards answers that state and its signature for the head.
//
// Proposals travel as agreement values whose payload names what they are:
// a certified admin operation or a secure join. Both sides turn a payload
// into the next state on their own head with the same functions, so the
// value's hash is the state hash the commit digest names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "cluster/agreement.h"
#include "cluster/secure.h"
#include "cluster/secure_qc.h"
#include "cluster/state.h"
#include "daemon/secure_calls.h"

namespace meshkeep::daemon {

// What an agreement value proposes: exactly one of the two.
struct Proposal {
  std::optional<cluster::SecureQCRequest> op;
  std::optional<cluster::SecureJoinProposal> join;
};
std::string EncodeProposal(const Proposal& p);
base::Result<Proposal> DecodeProposal(std::string_view payload);

// The next state a proposal makes of head (security fields set, state hash
// computed, no signatures, no version) and the operation's result. With
// member_now, a join's token is also judged by that clock. Refusals: stale
// base (409) when the proposal names another head, else 400.
struct NextState {
  cluster::State next;
  cluster::SecureQCResult result;
};
SecureResult<NextState> NextStateOf(const Proposal& p, const cluster::State& head,
                                    std::optional<base::Time> member_now = std::nullopt);

// The head the agreement runs on, from a certified state.
cluster::agreement::Head AgreementHeadOf(const cluster::State& s);
cluster::agreement::Committee AgreementCommitteeOf(const cluster::State& s);

// Ed25519 over the agreement's messages and the commit digest, with this
// node's control key and the committee's public keys.
class CommitteeCrypto final : public cluster::agreement::Crypto {
 public:
  CommitteeCrypto(std::string seed_b64, const cluster::Committee& committee);
  std::string Sign(std::string_view message) const override;
  bool Verify(const std::string& member, std::string_view message, std::string_view signature) const override;
  std::string SignDigest(const cluster::agreement::Head& head, std::string_view value_hash) const override;
  bool VerifyDigest(const std::string& member, const cluster::agreement::Head& head,
                    std::string_view value_hash, std::string_view signature) const override;

 private:
  std::string seed_;                         // raw 32 bytes; empty when unusable
  std::map<std::string, std::string> keys_;  // member -> raw public key
};

// The file beside state.json.
inline constexpr std::string_view kAgreementRecordFileName = "agreement.json";

// This node's member side. Thread-safe: one call at a time (own mutex,
// never the server's lock; held across the record's write).
class AgreementMember {
 public:
  explicit AgreementMember(std::string path) : path_(std::move(path)) {}

  // Reads the record of an earlier run; a warning to log when the file is
  // damaged (the member then takes no part on the head it stands on at its
  // next call, since it cannot know what it signed there).
  std::optional<std::string> Load();

  // Handles one agreement request from node `from`, judged against `state`
  // (a copy of this node's state). The record is saved before a reply that
  // depends on it is returned.
  cluster::agreement::Reply Handle(const cluster::State& state, const std::string& self_id,
                                   const std::string& seed, const cluster::agreement::Request& req,
                                   const std::string& from, int64_t now_ms, base::Time wall_now);

  // What this member signed on head, if anything.
  std::optional<cluster::agreement::DigestSignature> Settled(const cluster::agreement::Head& head);

 private:
  base::Status SaveLocked(const cluster::agreement::MemberRecord& rec);

  std::mutex mu_;
  std::string path_;
  cluster::agreement::MemberRecord rec_;
  bool damaged_ = false;
  std::optional<cluster::agreement::Head> blocked_head_;
  // Kept across calls for the per-node rate limit; the committee of a
  // secure cluster never changes, so it is built once.
  std::unique_ptr<CommitteeCrypto> crypto_;
  std::unique_ptr<cluster::agreement::Member> member_;
  // The state and clock the value check judges by, during a call.
  const cluster::State* judging_ = nullptr;
};

// The endpoint of each request kind.
std::string AgreementPath(std::string_view kind);
inline constexpr std::string_view kAgreementPathPrefix = "/api/v1/_internal/secure/agreement/";

// How long a coordinator drives one head before it gives up, and how long
// a phase waits for threshold answers before it opens a new ballot.
// Shorter than a client's wait for one member (cli kMemberCallTimeout), so
// a client hears "only N of T" rather than a time-out.
inline constexpr base::Duration kAgreementBudget = 6 * base::kSecond;
inline constexpr int64_t kAgreementPhaseTimeoutMs = 2000;

struct AgreementOutcome {
  bool settled = false;
  cluster::agreement::Value value;                // the state the committee signed
  std::map<std::string, std::string> signatures;  // member -> digest signature
  bool completed_other = false;                   // value is not the one proposed
  bool head_moved = false;                        // not settled: too many members are on another head
  std::string failure;                            // "only N of T signatures: ..." when not settled
};

// Where the coordinator's local member lives.
using LocalMemberCall = std::function<cluster::agreement::Reply(const cluster::agreement::Request&)>;

// Runs the agreement for `own` on the head of `state` until the committee
// has signed a state (own, or one already locked there) or budget is spent.
// Calls other members through caller in parallel (no lock held).
AgreementOutcome RunAgreement(const cluster::State& state, const std::string& self_id,
                              const std::string& seed, const std::shared_ptr<MemberCaller>& caller,
                              const LocalMemberCall& local, const cluster::agreement::Value& own,
                              const base::Clock& clock, base::Duration budget = kAgreementBudget);

}  // namespace meshkeep::daemon
