/*
 * Judges a secure join's token at a committee member's own time: spent or revoked tokens fail, the
 * token must be unexpired both at the proposal's used_at and at now less the skew, and used_at
 * must lie within the skew of now.
 */
#include "cluster/join_token_clock.h"

#include <fmt/format.h>

namespace meshkeep::cluster {

base::Status CheckJoinTokenAtMemberTime(const JoinToken& token, base::Time used_at, base::Time now) {
  if (!token.used_at.IsZero() || !token.revoked_at.IsZero())
    return base::Fail("token already used or revoked");
  if (!token.expires_at.IsZero()) {
    if (used_at > token.expires_at || now.AddNanos(-kJoinClockSkew) > token.expires_at) {
      return base::Fail("token expired");
    }
  }
  // Example: used_at 40 s after now gives off = 40 s, above the 30 s skew, so it is refused; 20 s
  // early or late passes.
  const base::Duration off = used_at.Sub(now);
  if (off > kJoinClockSkew || off < -kJoinClockSkew) {
    return base::Fail(fmt::format("used_at {} is more than {} from this member's clock",
                                  used_at.FormatRFC3339Nano(), base::FormatDuration(kJoinClockSkew)));
  }
  return {};
}

}  // namespace meshkeep::cluster
