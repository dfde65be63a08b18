/*
 * Implements the network checks: endpoint, listen port, listen address and interface name checks
 * build "invalid <what>" messages from one field, while advertised subnets are first normalised
 * into canonical IPv4 CIDR text and then compared against the overlay network and every other
 * node's subnets and underlay addresses. A small IPv4 prefix type with mask arithmetic does the
 * overlap tests. Overlaps refuse the input; underlay addresses inside a subnet only add warnings.
 */
#include "cluster/network_rules.h"

#include <algorithm>
#include <optional>

#include "base/netaddr.h"
#include "base/quote.h"
#include "base/strings.h"

namespace meshkeep::cluster {
namespace {

struct Prefix4 {
  uint32_t network = 0;
  int bits = 0;

  // A zero-bit prefix is special-cased because shifting a 32-bit value by 32 is undefined; e.g.
  // bits 24 gives 0xFFFFFF00.
  uint32_t Mask() const { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }
  // Assumes network has its host bits clear, which holds for values built by ParsePrefix4 from the
  // parsed network.
  bool Contains(uint32_t addr) const { return (addr & Mask()) == network; }
  std::string String() const { return base::IP::V4(network).String() + "/" + std::to_string(bits); }
};

bool Overlap(const Prefix4& a, const Prefix4& b) {
  const Prefix4& wider = a.bits <= b.bits ? a : b;
  const Prefix4& narrower = a.bits <= b.bits ? b : a;
  return wider.Contains(narrower.network);
}

std::optional<Prefix4> ParsePrefix4(std::string_view text) {
  auto parsed = base::ParseCIDR(base::TrimSpace(text));
  // Unparsable or non-IPv4 text yields nothing; callers then skip that comparison instead of
  // failing.
  if (!parsed || !parsed->network.Is4()) return std::nullopt;
  auto v4 = parsed->network.ip().To4();
  if (!v4) return std::nullopt;
  return Prefix4{*v4, parsed->network.Bits4()};
}

std::string QuoteInput(std::string_view s) {
  // Input is truncated before quoting so one oversized value cannot blow up an error message.
  return base::Quote(base::TruncateUTF8(s, base::kMaxQuotedInputBytes));
}

bool ParsePort(std::string_view text, int64_t& port) {
  // At most five decimal digits, no sign or blanks, so "+80" or "-1" never reach ParseDecimal; the
  // 1-65535 range is left to the callers.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  return base::ParseDecimal(text, port);
}

// The underlay address of an endpoint when its host is an IPv4 literal.
std::optional<uint32_t> EndpointIPv4(std::string_view endpoint) {
  auto hp = base::SplitHostPort(base::TrimSpace(endpoint));
  if (!hp) return std::nullopt;
  auto ip = base::IP::Parse(hp->first);
  if (!ip) return std::nullopt;
  // A host name rather than an IP literal yields nothing, so no underlay comparison is made for
  // it.
  return ip->To4();
}

}  // namespace

base::Status CheckEndpoint(std::string_view what, std::string_view endpoint_in) {
  const std::string_view endpoint = base::TrimSpace(endpoint_in);
  // The splitter's messages already read "address <text>: <why>".
  auto hp = base::SplitHostPort(endpoint);
  // A split failure keeps the splitter's own text after "invalid <what>: ".
  if (!hp) return base::Wrap("invalid " + std::string(what), hp.error());
  const std::string prefix = "invalid " + std::string(what) + ": address " + QuoteInput(endpoint) + ": ";
  int64_t port = 0;
  // Port 0 is refused here, unlike CheckListenPort, where 0 means take the endpoint's port.
  if (!ParsePort(hp->second, port) || port < 1 || port > 65535) {
    return base::Fail(prefix + "port must be a number between 1 and 65535");
  }
  return {};
}

base::Status CheckListenPort(std::string_view what, int64_t port) {
  // Zero passes; the message's range reflects that 0 is the special "take the endpoint's port"
  // value.
  if (port < 0 || port > 65535) {
    return base::Fail("invalid " + std::string(what) + " " + std::to_string(port) +
                      ": must be between 1 and 65535 (0 takes the endpoint's port)");
  }
  return {};
}

base::Status CheckListenAddress(std::string_view what, std::string_view address_in) {
  const std::string_view address = base::TrimSpace(address_in);
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Wrap("invalid " + std::string(what), hp.error());
  int64_t port = 0;
  if (!ParsePort(hp->second, port) || port < 1 || port > 65535) {
    return base::Fail("invalid " + std::string(what) + ": address " + QuoteInput(address) +
                      ": port must be a number between 1 and 65535");
  }
  return {};
}

base::Status CheckInterfaceName(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return base::Fail("invalid interface name " + QuoteInput(name) + ": " + std::string(why));
  };
  // Checks run cheapest first; the first failing rule names the reason in the message.
  if (name.empty()) return refuse("empty");
  if (name.size() > kMaxInterfaceNameBytes) {
    return refuse("longer than " + std::to_string(kMaxInterfaceNameBytes) + " bytes");
  }
  if (name == "." || name == "..") return refuse("reserved name");
  for (unsigned char c : name) {
    // The kernel refuses "/", ":" and blanks; control and non-ASCII bytes
    // would make every later command and log line unreadable.
    if (c == '/' || c == ':' || c <= 0x20 || c >= 0x7f) {
      return refuse("only printable ASCII without blanks, \"/\" or \":\"");
    }
  }
  return {};
}

base::Result<SubnetCheck> NormalizeSubnets(const StringList& subnets) {
  SubnetCheck out;
  // A null list and an empty list both return a SubnetCheck whose subnets stay unset, not an empty
  // list.
  if (!subnets || subnets->empty()) return out;
  std::vector<std::string> list;
  for (const std::string& raw : *subnets) {
    const std::string entry(base::TrimSpace(raw));
    // A blank entry refuses the whole list rather than being skipped.
    if (entry.empty()) return base::Fail("advertised_subnets contains empty value");
    auto parsed = base::ParseCIDR(entry);
    if (!parsed) {
      return base::Fail("invalid advertised_subnet " + QuoteInput(entry) + ": " + parsed.error().message());
    }
    if (!parsed->network.Is4()) {
      return base::Fail("invalid advertised_subnet " + QuoteInput(entry) + ": only IPv4 is supported");
    }
    std::string canonical = parsed->network.ip().String() + "/" + std::to_string(parsed->network.Bits4());
    if (parsed->address != parsed->network.ip()) {
      out.warnings.push_back("advertised subnet " + entry + " has host bits set; using " + canonical);
    }
    if (std::find(list.begin(), list.end(), canonical) == list.end()) list.push_back(std::move(canonical));
  }
  out.subnets = std::move(list);
  return out;
}

base::Result<SubnetCheck> CheckAdvertisedSubnets(const State& state, std::string_view node_id,
                                                 std::string_view endpoint, const StringList& subnets) {
  auto checked = NormalizeSubnets(subnets);
  // Errors and empty input are returned as they are; there is nothing to compare against the
  // state.
  if (!checked || !checked->subnets) return checked;
  // If the cluster network does not parse as IPv4, the overlay comparison is skipped for every
  // subnet.
  const std::optional<Prefix4> overlay = ParsePrefix4(state.cluster.network_cidr);
  const std::optional<uint32_t> own_underlay = EndpointIPv4(endpoint);
  for (const std::string& text : *checked->subnets) {
    // Every entry here came out of NormalizeSubnets as IPv4 CIDR text, so it parses again.
    const Prefix4 subnet = *ParsePrefix4(text);
    if (overlay && Overlap(subnet, *overlay)) {
      return base::Fail("advertised subnet " + text + " overlaps the overlay network " + overlay->String());
    }
    // Map order: the message names the same node every time.
    for (const auto& [id, n] : state.nodes) {
      // The node's own current subnets are skipped, so a node may re-advertise or change its own
      // list.
      if (id == node_id) continue;
      if (n.advertised_subnets) {
        for (const std::string& theirs : *n.advertised_subnets) {
          // An entry of another node that does not parse as IPv4 is ignored, not treated as an
          // overlap.
          const std::optional<Prefix4> other = ParsePrefix4(theirs);
          if (other && Overlap(subnet, *other)) {
            return base::Fail("advertised subnet " + text + " overlaps " + other->String() +
                              " advertised by node " + id + " (" + QuoteInput(n.hostname) + ")");
          }
        }
      }
      // Another node's underlay address inside the subnet only warns; the subnet is still
      // accepted.
      if (auto addr = EndpointIPv4(n.public_endpoint); addr && subnet.Contains(*addr)) {
        checked->warnings.push_back("advertised subnet " + text + " contains the underlay address " +
                                    base::IP::V4(*addr).String() + " of node " + id +
                                    "; other nodes will route it into the overlay");
      }
    }
    if (own_underlay && subnet.Contains(*own_underlay)) {
      checked->warnings.push_back("advertised subnet " + text + " contains this node's underlay address " +
                                  base::IP::V4(*own_underlay).String() +
                                  "; other nodes will route it into the overlay");
    }
  }
  return checked;
}

}  // namespace meshkeep::cluster
