/*
 * Builds join tokens, tells what a token can still do at a given moment, and returns a copy of a
 * State with one token stored; none of these functions change their arguments.
 */
#include "cluster/tokens.h"

namespace meshkeep::cluster {

// The checks run in this order, so a token that is both used and revoked reads "used". A zero
// expires_at never expires, and at exactly expires_at the token is still active.
std::string_view TokenStateAt(const cluster::JoinToken& token, base::Time now) {
  if (!token.used_at.IsZero()) return "used";
  if (!token.revoked_at.IsZero()) return "revoked";
  if (!token.expires_at.IsZero() && now > token.expires_at) return "expired";
  return "active";
}

base::Result<cluster::JoinToken> NewJoinToken(std::string id, base::Time now, int64_t ttl_seconds,
                                              std::string issued_by_node_id) {
  cluster::JoinToken t;
  t.id = std::move(id);
  t.created_at = now.UTC();
  if (ttl_seconds > 0) {
    // Compared in seconds: a lifetime of centuries does not fit in 64-bit
    // nanoseconds, and the sum below must not overflow either.
    const int64_t room = kLatestStorableUnixSeconds - t.created_at.Unix();
    // Example: created 100.5 seconds before the limit, ttl 100 would expire half a second past the
    // limit and fails, while ttl 99 passes.
    if (ttl_seconds > room || (ttl_seconds == room && t.created_at.Nanosecond() > 0)) {
      return base::Fail("ttl_seconds too large: the token would expire after 9999-12-31T23:59:59Z");
    }
    t.expires_at = base::Time::FromUnix(t.created_at.Unix() + ttl_seconds, t.created_at.Nanosecond());
  }
  t.issued_by_node_id = std::move(issued_by_node_id);
  return t;
}

cluster::State StateWithToken(const cluster::State& current, cluster::JoinToken token,
                              cluster::Version version) {
  cluster::State next = current;
  next.tokens.set_present();
  // The id is copied before token is moved into the call, because the order in which arguments are
  // evaluated is unspecified.
  std::string id = token.id;
  next.tokens.insert_or_assign(std::move(id), std::move(token));
  next.version = version;
  return next;
}

}  // namespace meshkeep::cluster
