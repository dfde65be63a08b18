// Routes into the WireGuard interface for subnets that lie behind peers.
//
// The routes this system owns carry routing protocol 77 in the main table;
// that mark is the only record of ownership, so a restart finds them again by
// listing protocol 77. Routes without the mark are never changed, even when
// they cover a wanted prefix. No state, no locks: callers serialise
// reconciliations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wg/runner.h"

namespace meshkeep::wg {

// The routing protocol number that marks our routes.
inline constexpr std::string_view kRouteProto = "77";

// Makes the protocol-77 routes exactly the canonical forms of `cidrs` (IPv4 or
// IPv6; blanks trimmed, empty entries skipped, duplicates collapsed), each via
// `iface`. All entries are parsed before any command runs. Stale routes of
// ours are deleted first, then each wanted route is replaced when it is ours,
// installed when no route for the exact prefix exists, and otherwise left
// alone (with a "route conflict" log line when it goes elsewhere). Stops at
// the first failing command; what was done stays done.
base::Status ReconcileRoutes(CommandRunner& runner, const std::string& iface,
                             const std::vector<std::string>& cidrs);

// The destinations of `ip route show proto 77` in canonical prefix form, in
// listing order without repeats. `ip` prints a host route without its "/32"
// and "default" for 0.0.0.0/0; comparing texts would keep such routes for
// ever, so both sides are compared as prefixes.
base::Result<std::vector<std::string>> ListManagedRoutes(CommandRunner& runner);

// The canonical destination prefix of one line of a route listing ("10.9.0.7
// dev x" gives "10.9.0.7/32"), skipping a leading route type; none for a
// blank line or a destination that is not an address.
std::optional<std::string> CanonicalRouteDestination(std::string_view line);

// True when some line of a route listing contains " dev " directly followed
// by iface (a plain substring test: "dev meshkeep01" counts for "meshkeep0").
bool RouteOutputHasDev(std::string_view output, std::string_view iface);

}  // namespace meshkeep::wg
