#include "wg/routes.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/netaddr.h"
#include "base/quote.h"
#include "base/strings.h"

namespace meshkeep::wg {
namespace {

// Route types that iproute2 prints before the destination.
const std::set<std::string_view, std::less<>> kRouteTypes = {
    "unicast",   "unreachable", "blackhole", "prohibit", "local",
    "broadcast", "throw",       "nat",       "anycast",  "multicast"};

bool Contains(const std::vector<std::string>& set, const std::string& s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Adds s unless present. The sets are small (a handful of subnets), and list
// order keeps the command sequence reproducible.
void AddUnique(std::vector<std::string>& set, std::string s) {
  if (!Contains(set, s)) set.push_back(std::move(s));
}

base::Status ReplaceRoute(CommandRunner& runner, const std::string& iface, const std::string& cidr) {
  if (auto r = runner.Run("ip", {"route", "replace", cidr, "dev", iface, "proto", std::string(kRouteProto)});
      !r) {
    return base::Wrap("ip route replace " + cidr, r.error());
  }
  return {};
}

}  // namespace

bool RouteOutputHasDev(std::string_view output, std::string_view iface) {
  const std::string needle = " dev " + std::string(iface);
  for (std::string_view line : base::Split(output, '\n')) {
    if (line.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> CanonicalRouteDestination(std::string_view line) {
  const auto words = base::Fields(line);
  size_t i = 0;
  if (i < words.size() && kRouteTypes.contains(words[i])) ++i;
  if (i >= words.size()) return std::nullopt;
  std::string_view dst = words[i];
  if (dst == "default") return std::string("0.0.0.0/0");
  if (dst.find('/') != std::string_view::npos) {
    auto parsed = base::ParseCIDR(dst);
    if (!parsed) return std::nullopt;
    return parsed->network.String();
  }
  // A host route prints as a bare address.
  auto ip = base::IP::Parse(dst);
  if (!ip) return std::nullopt;
  return base::IPNet(*ip, ip->len() == 4 ? 32 : 128).String();
}

base::Result<std::vector<std::string>> ListManagedRoutes(CommandRunner& runner) {
  auto out = runner.Run("ip", {"route", "show", "proto", std::string(kRouteProto)});
  if (!out) return base::Wrap("ip route show proto " + std::string(kRouteProto), out.error());
  std::vector<std::string> managed;
  for (std::string_view line : base::Split(*out, '\n')) {
    if (auto dst = CanonicalRouteDestination(line)) AddUnique(managed, std::move(*dst));
  }
  return managed;
}

base::Status ReconcileRoutes(CommandRunner& runner, const std::string& iface,
                             const std::vector<std::string>& cidrs) {
  if (iface.empty()) return base::Fail("interface name is required");

  std::vector<std::string> desired;
  for (const std::string& entry : cidrs) {
    const std::string_view text = base::TrimSpace(entry);
    if (text.empty()) continue;
    auto parsed = base::ParseCIDR(text);
    if (!parsed) return base::Wrap("parse route cidr " + base::Quote(text), parsed.error());
    AddUnique(desired, parsed->network.String());
  }

  auto managed = ListManagedRoutes(runner);
  if (!managed) return base::Fail(managed.error());

  // Every stale route goes before anything is installed, so a prefix that
  // moves between entries never has two of our routes at once.
  for (const std::string& route : *managed) {
    if (Contains(desired, route)) continue;
    if (auto r = runner.Run("ip", {"route", "del", route, "proto", std::string(kRouteProto)}); !r) {
      return base::Wrap("ip route del " + route, r.error());
    }
  }

  for (const std::string& route : desired) {
    if (Contains(*managed, route)) {
      // Replaced rather than kept, so a route of ours via a wrong device is corrected.
      MK_TRY(ReplaceRoute(runner, iface, route));
      continue;
    }
    auto existing = runner.Run("ip", {"route", "show", "exact", route});
    if (!existing) return base::Wrap("ip route show exact " + route, existing.error());
    const std::string_view listing = base::TrimSpace(*existing);
    if (listing.empty()) {
      MK_TRY(ReplaceRoute(runner, iface, route));
    } else if (!RouteOutputHasDev(listing, iface)) {
      // Somebody else's route: never taken over, only reported while it lasts.
      base::LogWarnf("route conflict for {}: already exists and is not via {}; leaving as-is. existing: {}",
                 route, iface, listing);
    }
  }
  return {};
}

}  // namespace meshkeep::wg
