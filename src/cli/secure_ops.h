// The logic of `meshkeep secure ...` that does not need a network: building
// a certified operation, gathering members' signatures through a small
// caller interface, and the restart on a moved head. secure_cmd.cc wires
// these to HTTP.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"
#include "cluster/secure_qc.h"
#include "cluster/state.h"
#include "wg/keys.h"

namespace meshkeep::cli {

// A restart after a moved head or a competing proposal happens within this
// much time of the first attempt; beyond it the last answer is the failure.
inline constexpr base::Duration kSecureRetryBudget = 30 * base::kSecond;
// The pause before a restart is drawn from this range, so two operators who
// collided do not collide again in lock step.
inline constexpr base::Duration kSecureRetryPauseMin = 200 * base::kMillisecond;
inline constexpr base::Duration kSecureRetryPauseMax = 2 * base::kSecond;
// A member that does not answer within this much is skipped: the others can
// still make the threshold, and the operator is not kept waiting 20 s a
// member. Longer than a member's run of the agreement (6 s at most).
inline constexpr base::Duration kMemberCallTimeout = 8 * base::kSecond;

// The head of the chain of certified states as GET /api/v1/admin/secure/head
// tells it.
struct SecureHead {
  std::string mode;  // "secure" or "insecure"
  uint64_t epoch = 0;
  uint64_t seq = 0;
  std::string state_hash;
  cluster::Committee committee;
};

base::Result<SecureHead> DecodeSecureHead(std::string_view body);

// The scheme and port of a base URL ("https://10.0.0.1:51822" gives https
// and 51822); the port defaults to the scheme's. Members are reached with
// the connection's scheme and port at their overlay addresses.
struct EndpointParts {
  std::string scheme;
  std::string port;
};
base::Result<EndpointParts> SplitEndpoint(std::string_view endpoint);

// The values of --member ID=URL, by member id (a trailing "/" dropped).
base::Result<std::map<std::string, std::string>> ParseMemberOverrides(const std::vector<std::string>& values);

// The operations, with every varying value chosen here: ids, times and, for
// a client, its key pair. The operation is built once and kept across
// restarts, so a member that signed it before signs the same thing again.
cluster::SecureQCOperation NewTokenCreateOp(std::string token_id, int64_t ttl_seconds, base::Time now);
cluster::SecureQCOperation NewTokenRevokeOp(std::string token_id, base::Time now);
cluster::SecureQCOperation NewClientCreateOp(std::string client_id, std::string name,
                                             std::string attached_node_id, std::string wg_public_key,
                                             base::Time now);
cluster::SecureQCOperation NewClientDeleteOp(std::string client_id);

// One sign request to one member. An error means no answer (refused
// connection, TLS failure, time-out); any HTTP status is an answer.
class MemberCaller {
 public:
  virtual ~MemberCaller() = default;
  virtual base::Result<base::HttpResponse> Sign(const std::string& node_id, const std::string& body) = 0;
};

struct SkippedMember {
  std::string node_id;
  std::string reason;
};

struct Gathered {
  // Member id to signature, exactly as returned.
  std::map<std::string, std::string> signatures;
  // The state hash every counted signature is on.
  std::string state_hash;
  // The members that answered but were not counted, and why, in the order asked.
  std::vector<SkippedMember> skipped;
  // Set when a member said the head moved on or it holds a promise for
  // another proposal: "<status line>: <body>". The caller starts again from
  // the head; the members after it were not asked.
  std::optional<std::string> restart;
  // Set with restart when the member first completed a state the committee
  // had already agreed on for this head: "<member>: <answer>".
  std::optional<std::string> completed_stranded;
  // Set when a member ran the committee's agreement and too few members
  // answered ("only N of T signatures: ..."): the final failure.
  std::optional<std::string> too_few;
};

// Whether an answer means "read the head again and restart".
bool IsRestartAnswer(const base::HttpResponse& resp);
// Whether a member answered that too few committee members took part.
bool IsTooFewAnswer(const base::HttpResponse& resp);

// Asks the committee members in ascending node-id order for signatures on
// body (a sign request) until `threshold` signatures on one state hash are
// in, skipping members that cannot be reached or refuse. The first counted
// answer fixes the state hash; a later member on another hash is skipped.
// A member runs the committee's agreement on the client's behalf and adds
// every signature it gathered, so one answer usually holds the threshold.
Gathered GatherSignatures(MemberCaller& caller, std::vector<std::string> member_ids, int64_t threshold,
                          std::string_view body);

// "only N of T signatures" and the reasons, for the failure line.
std::string NotEnoughSignatures(const Gathered& g, int64_t threshold);

// The outcome of one attempt of a certified operation.
struct Attempt {
  // The text for standard output on success.
  std::optional<std::string> output{};
  // Otherwise the failure; `retry` when the head moved (worth another go).
  std::string error{};
  bool retry = false;
};

struct RetryClock {
  std::function<base::Time()> now;
  std::function<void(base::Duration)> sleep;
  // A pause in [kSecureRetryPauseMin, kSecureRetryPauseMax].
  std::function<base::Duration()> pause;
};

// Time from `clock` (which must outlive the result), real sleep and a
// random pause.
RetryClock RetryClockOn(const base::Clock& clock);

// Runs attempt until it succeeds, fails for good, or asks to retry after the
// budget is spent; the result is the last attempt's.
Attempt RunWithRetry(const std::function<Attempt()>& attempt, const RetryClock& clock,
                     base::Duration budget = kSecureRetryBudget);

// Reads a certified operation's result from a sign or commit answer body.
base::Result<cluster::SecureQCResult> DecodeSecureQCResult(std::string_view body);

}  // namespace meshkeep::cli
