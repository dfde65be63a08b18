// Join tokens as the admin endpoints create and revoke them. Pure functions
// of their arguments; callers hold the Server lock as their handlers say.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// The last instant a stored time may name: 9999-12-31T23:59:59Z. A later one
// is written with a five-digit year that no reader of the state accepts, so
// the node could not load its own state and every peer's fetch would fail.
inline constexpr int64_t kLatestStorableUnixSeconds = 253402300799;

// A fresh, unused token issued at `now` (kept in UTC). ttl_seconds > 0 sets
// expires_at to now + ttl_seconds; 0 or less means it never expires. Fails
// when the expiry would fall after kLatestStorableUnixSeconds.
base::Result<cluster::JoinToken> NewJoinToken(std::string id, base::Time now, int64_t ttl_seconds,
                                              std::string issued_by_node_id);

// Whether the token can still admit a machine at `now`: "active",
// "expired", "used" or "revoked". A used token stays "used" when revoked
// later: revoking it changed nothing, the machine it admitted is a member.
std::string_view TokenStateAt(const cluster::JoinToken& token, base::Time now);

// A copy of current whose token map holds `token` under its id (replacing
// any token of that id), with version set to `version`.
cluster::State StateWithToken(const cluster::State& current, cluster::JoinToken token,
                              cluster::Version version);

}  // namespace meshkeep::cluster
