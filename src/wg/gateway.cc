#include "wg/gateway.h"

#include <algorithm>

#include "base/netaddr.h"
#include "base/quote.h"
#include "base/strings.h"

namespace meshkeep::wg {
namespace {

const std::string kChain(kNATChain);

base::Result<std::string> Iptables(CommandRunner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), {"-t", "nat"});
  return runner.Run("iptables", args);
}

}  // namespace

base::Status ConfigureGateway(CommandRunner& runner, bool forwarding, bool nat, std::string_view overlay_cidr,
                              const std::vector<std::string>& subnets, std::string_view egress_iface) {
  if (forwarding || nat) MK_TRY(EnableIPv4Forwarding(runner));
  return ReconcileNAT(runner, nat, overlay_cidr, subnets, egress_iface);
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

base::Status ReconcileNAT(CommandRunner& runner, bool nat, std::string_view overlay_cidr,
                          const std::vector<std::string>& subnets, std::string_view egress_iface) {
  if (!nat || subnets.empty()) {
    CleanupNATBestEffort(runner);
    return {};
  }
  auto src = NormalizeIPv4CIDR(overlay_cidr);
  if (!src) return base::Wrap("invalid overlay cidr", src.error());
  std::vector<std::string> dsts;
  for (const std::string& s : subnets) {
    auto n = NormalizeIPv4CIDR(s);
    if (!n) return base::Wrap("invalid advertised subnet " + base::Quote(s), n.error());
    if (std::find(dsts.begin(), dsts.end(), *n) == dsts.end()) dsts.push_back(std::move(*n));
  }

  MK_TRY(EnsureNATChainAndJump(runner));
  // Rebuilt from empty every time, so rules of subnets no longer advertised go.
  if (auto r = Iptables(runner, {"-F", kChain}); !r)
    return base::Wrap("iptables flush chain " + kChain, r.error());

  const std::string fixed_dev(base::TrimSpace(egress_iface));
  for (const std::string& dst : dsts) {
    std::string dev = fixed_dev;
    if (dev.empty()) {
      auto found = DetectEgressDevForCIDR(runner, dst);
      if (!found) return base::Wrap("detect nat egress interface for " + dst, found.error());
      dev = std::move(*found);
    }
    if (auto r = Iptables(runner, {"-A", kChain, "-s", *src, "-d", dst, "-o", dev, "-j", "MASQUERADE"}); !r) {
      return base::Wrap("iptables add masquerade rule for " + dst, r.error());
    }
  }
  return {};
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
  auto out = runner.Run("ip", {"route", "get", base::IP::V4(probe).String()});
  if (!out) return base::Fail(out.error());
  const auto words = base::Fields(*out);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "dev") return std::string(words[i + 1]);
  }
  return base::Fail("cannot parse egress dev from: " + *out);
}

}  // namespace meshkeep::wg
