// A committee member's judgement of a secure join's token by its own clock.
//
// The proposal's used_at is the coordinator's word. Judged by it alone, a
// proposal for an expired token with used_at set back to before the expiry
// would be signed by every member. So a member judges the token at its own
// time, and accepts the proposal's used_at only when it lies within a small
// skew of that time (the coordinator built the proposal moments ago).
//
// Pure: the time comes in as an argument.
#pragma once

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// How far a coordinator's clock (plus the few seconds its calls to the
// members take) may be from a member's. Synchronised servers agree within a
// second; a token is then honoured at most this long past its expiry.
inline constexpr base::Duration kJoinClockSkew = 30 * base::kSecond;

// Success when the token may be used by a join proposed at used_at, judged at
// the member's time now: unused, unrevoked, not expired at used_at nor at
// now - kJoinClockSkew, and used_at within kJoinClockSkew of now. Errors:
// "token already used or revoked", "token expired", "used_at %s is more than
// 30s from this member's clock".
base::Status CheckJoinTokenAtMemberTime(const JoinToken& token, base::Time used_at, base::Time now);

}  // namespace meshkeep::cluster
