#include "wg/gateway.h"

#include <algorithm>

#include "base/log.h"
#include "base/netaddr.h"
#include "base/quote.h"
#include "base/strings.h"

namespace meshkeep::wg {
namespace {

const std::string kChain(kNATChain);
const std::string kFwd(kForwardChain);

base::Result<std::string> Iptables(CommandRunner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), {"-t", "nat"});
  return runner.Run("iptables", args);
}

base::Result<std::string> Filter(CommandRunner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), {"-t", "filter"});
  return runner.Run("iptables", args);
}

}  // namespace

base::Status ConfigureGateway(CommandRunner& runner, bool forwarding, bool nat, std::string_view overlay_cidr,
                              const std::vector<std::string>& subnets, std::string_view egress_iface,
                              std::string_view overlay_forward_iface) {
  // Everything that can be refused or looked up is settled before the host
  // changes, so a bad input never leaves forwarding on without its rules.
  std::vector<NATRule> rules;
  if (nat) {
    auto planned = PlanNAT(runner, overlay_cidr, subnets, egress_iface);
    if (!planned) return base::Fail(planned.error());
    rules = std::move(*planned);
  }
  if (forwarding || nat || !base::TrimSpace(overlay_forward_iface).empty())
    MK_TRY(EnableIPv4Forwarding(runner));
  MK_TRY(ApplyNAT(runner, rules));
  return ReconcileOverlayForwarding(runner, overlay_forward_iface);
}

base::Status EnableIPv4Forwarding(CommandRunner& runner) {
  // The runner trims, so "1\n" already reads as "1". A failed read is
  // not fatal: the write below tells whether the setting can be made.
  if (auto cur = runner.Run("sysctl", {"-n", "net.ipv4.ip_forward"}); cur && base::TrimSpace(*cur) == "1") {
    return {};
  }
  if (auto r = runner.Run("sysctl", {"-w", "net.ipv4.ip_forward=1"}); !r) {
    return base::Wrap("enable ip_forward (required for relay/gateway)", r.error());
  }
  return {};
}

base::Result<std::vector<NATRule>> PlanNAT(CommandRunner& runner, std::string_view overlay_cidr,
                                           const std::vector<std::string>& subnets,
                                           std::string_view egress_iface) {
  std::vector<NATRule> rules;
  if (subnets.empty()) return rules;
  auto src = NormalizeIPv4CIDR(overlay_cidr);
  if (!src) return base::Wrap("invalid overlay cidr", src.error());
  std::vector<std::string> dsts;
  for (const std::string& s : subnets) {
    auto n = NormalizeIPv4CIDR(s);
    if (!n) return base::Wrap("invalid advertised subnet " + base::Quote(s), n.error());
    if (std::find(dsts.begin(), dsts.end(), *n) == dsts.end()) dsts.push_back(std::move(*n));
  }
  const std::string fixed_dev(base::TrimSpace(egress_iface));
  for (const std::string& dst : dsts) {
    std::string dev = fixed_dev;
    if (dev.empty()) {
      auto found = DetectEgressDevForCIDR(runner, dst);
      if (!found) {
        // One subnet without a usable route must not take the node down:
        // its NAT waits for the next apply, the other subnets get theirs.
        base::LogWarnf(
            "gateway nat for {} skipped until the next apply: detect nat egress interface: {} (name the "
            "interface "
            "with --gateway-nat-interface, gateway_nat_interface in node.json)",
            dst, found.error().message());
        continue;
      }
      dev = std::move(*found);
    }
    rules.push_back({*src, dst, std::move(dev)});
  }
  return rules;
}

base::Status ApplyNAT(CommandRunner& runner, const std::vector<NATRule>& rules) {
  if (rules.empty()) {
    CleanupNATBestEffort(runner);
    return {};
  }
  auto st = [&]() -> base::Status {
    MK_TRY(EnsureNATChainAndJump(runner));
    // Rebuilt from empty every time, so rules of subnets no longer advertised go.
    if (auto r = Iptables(runner, {"-F", kChain}); !r)
      return base::Wrap("iptables flush chain " + kChain, r.error());
    for (const NATRule& rule : rules) {
      if (auto r = Iptables(runner, {"-A", kChain, "-s", rule.source, "-d", rule.destination, "-o",
                                     rule.egress_iface, "-j", "MASQUERADE"});
          !r) {
        return base::Wrap("iptables add masquerade rule for " + rule.destination, r.error());
      }
    }
    return {};
  }();
  // A chain with only some of its rules would masquerade part of the
  // subnets and silently drop the rest: none at all is the clearer state.
  if (!st) CleanupNATBestEffort(runner);
  return st;
}

base::Status ReconcileNAT(CommandRunner& runner, bool nat, std::string_view overlay_cidr,
                          const std::vector<std::string>& subnets, std::string_view egress_iface) {
  if (!nat) return ApplyNAT(runner, {});
  auto rules = PlanNAT(runner, overlay_cidr, subnets, egress_iface);
  if (!rules) return base::Fail(rules.error());
  return ApplyNAT(runner, *rules);
}

base::Status ReconcileOverlayForwarding(CommandRunner& runner, std::string_view iface_in) {
  const std::string iface(base::TrimSpace(iface_in));
  if (iface.empty()) {
    CleanupOverlayForwardingBestEffort(runner);
    return {};
  }
  auto st = [&]() -> base::Status {
    if (!Filter(runner, {"-S", kFwd})) {
      if (auto r = Filter(runner, {"-N", kFwd}); !r)
        return base::Wrap("iptables create chain " + kFwd, r.error());
    }
    // First in FORWARD: a host firewall that drops forwarded traffic by a
    // rule (not only by policy) must not shadow the overlay's own hop.
    if (!Filter(runner, {"-C", "FORWARD", "-j", kFwd})) {
      if (auto r = Filter(runner, {"-I", "FORWARD", "1", "-j", kFwd}); !r) {
        return base::Wrap("iptables add forward jump", r.error());
      }
    }
    if (auto r = Filter(runner, {"-F", kFwd}); !r)
      return base::Wrap("iptables flush chain " + kFwd, r.error());
    if (auto r = Filter(runner, {"-A", kFwd, "-i", iface, "-o", iface, "-j", "ACCEPT"}); !r) {
      return base::Wrap("iptables add overlay forward rule for " + iface, r.error());
    }
    return {};
  }();
  if (!st) CleanupOverlayForwardingBestEffort(runner);
  return st;
}

void CleanupOverlayForwardingBestEffort(CommandRunner& runner) {
  (void)Filter(runner, {"-D", "FORWARD", "-j", kFwd});
  (void)Filter(runner, {"-F", kFwd});
  (void)Filter(runner, {"-X", kFwd});
}

base::Status EnsureNATChainAndJump(CommandRunner& runner) {
  if (!Iptables(runner, {"-S", kChain})) {
    if (auto r = Iptables(runner, {"-N", kChain}); !r) {
      return base::Wrap("iptables create chain " + kChain, r.error());
    }
  }
  if (!Iptables(runner, {"-C", "POSTROUTING", "-j", kChain})) {
    if (auto r = Iptables(runner, {"-A", "POSTROUTING", "-j", kChain}); !r) {
      return base::Wrap("iptables add postrouting jump", r.error());
    }
  }
  return {};
}

void CleanupNATBestEffort(CommandRunner& runner) {
  (void)Iptables(runner, {"-D", "POSTROUTING", "-j", kChain});
  (void)Iptables(runner, {"-F", kChain});
  (void)Iptables(runner, {"-X", kChain});
}

base::Result<std::string> NormalizeIPv4CIDR(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Fail("empty CIDR");
  auto parsed = base::ParseCIDR(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->address.Is4()) return base::Fail("only IPv4 is supported");
  return parsed->network.String();
}

base::Result<std::string> DetectEgressDevForCIDR(CommandRunner& runner, std::string_view cidr) {
  auto parsed = base::ParseCIDR(cidr);
  if (!parsed) return base::Fail(parsed.error());
  // A network written in IPv6 form (even an IPv4-mapped one) has a 128-bit
  // mask, which `ip route get` on the IPv4 table cannot use.
  const base::IPNet& net = parsed->network;
  const auto v4 = net.ip().To4();
  if (net.ip().len() != 4 || !v4) return base::Fail("only IPv4 is supported");
  uint32_t probe = *v4;
  if (net.bits() < 32) probe = (probe & ~0xffu) | ((probe + 1) & 0xffu);
  const std::string probe_text = base::IP::V4(probe).String();
  auto out = runner.Run("ip", {"route", "get", probe_text});
  if (!out) return base::Fail(out.error());
  const auto words = base::Fields(*out);
  std::string dev;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "dev") {
      dev = words[i + 1];
      break;
    }
  }
  const bool local = !words.empty() && words[0] == "local";
  if (dev.empty() && !local) return base::Fail("cannot parse egress dev from: " + *out);
  if (!local && dev != "lo") return dev;
  // The gateway owns the probe address (typically the LAN's .1): the route
  // is local and names lo, where a MASQUERADE rule never matches. The
  // subnet lies behind the interface that holds an address in it.
  const std::string subnet = net.String();
  auto addrs = runner.Run("ip", {"-o", "-4", "addr", "show", "to", subnet});
  if (!addrs) return base::Fail(addrs.error());
  for (std::string_view line : base::Split(*addrs, '\n')) {
    const auto f = base::Fields(line);
    if (f.size() < 2) continue;
    std::string_view name = f[1];
    name = name.substr(0, name.find('@'));
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);
    if (!name.empty() && name != "lo") return std::string(name);
  }
  return base::Fail("route to " + probe_text + " is local and no interface but lo holds an address in " +
                    subnet);
}

}  // namespace meshkeep::wg
