/*
 * Allocates overlay addresses from the cluster CIDR, checks WireGuard public keys, canonicalises
 * advertised subnets and parses listen ports. Each function reads only its arguments and reports
 * bad input as a failed result.
 */
#include "cluster/validate.h"

#include <unordered_set>

#include "base/encoding.h"
#include "base/quote.h"
#include "base/strings.h"

namespace meshkeep::cluster {

std::optional<uint32_t> IPv4ToUint32(const base::IP& ip) {
  return ip.To4();
}

base::IP Uint32ToIPv4(uint32_t v) {
  return base::IP::V4(v);
}

base::Result<std::string> AllocateNextIP(const cluster::State& state) {
  auto parsed = base::ParseCIDR(state.cluster.network_cidr);
  if (!parsed) return base::Wrap("parse cidr", parsed.error());
  // Addresses held by nodes and clients are matched as text against each candidate's String()
  // form.
  std::unordered_set<std::string> taken;
  for (const auto& [id, n] : state.nodes) {
    if (!n.wg_address.empty()) taken.insert(n.wg_address);
  }
  for (const auto& [id, c] : state.clients) {
    if (!c.assigned_ip.empty()) taken.insert(c.assigned_ip);
  }
  const base::IPNet& net = parsed->network;
  auto base_addr = IPv4ToUint32(net.ip());
  if (!base_addr || !net.Is4()) return base::Fail("only IPv4 is supported for now");
  const int host_bits = 32 - net.Bits4();
  auto none_free = [&] { return base::Fail("no free IPs available in " + state.cluster.network_cidr); };
  uint64_t first, last;  // inclusive candidate range
  if (host_bits == 0) return none_free();
  if (host_bits == 1) {
    first = *base_addr;
    last = static_cast<uint64_t>(*base_addr) + 1;
  } else if (host_bits == 32) {
    first = 1;
    last = 0xFFFFFFFEu;
  } else {
    const uint64_t broadcast = *base_addr | ((uint64_t{1} << host_bits) - 1);
    first = static_cast<uint64_t>(*base_addr) + 1;
    last = broadcast - 1;
  }
  // The counter is 64-bit, so the increment past last cannot wrap when last is the top address.
  for (uint64_t v = first; v <= last; ++v) {
    std::string text = Uint32ToIPv4(static_cast<uint32_t>(v)).String();
    if (!taken.contains(text)) return text;
  }
  return none_free();
}

base::Status ValidateWGPublicKey(std::string_view key) {
  std::string_view t = base::TrimSpace(key);
  if (t.empty()) return base::Fail("wg_public_key is required");
  auto raw = base::Base64Decode(t);
  if (!raw) return base::Wrap("invalid wg_public_key", raw.error());
  // WireGuard keys are 32 raw bytes, so base64 text that decodes to any other length is refused.
  if (raw->size() != 32) {
    return base::Fail("invalid wg_public_key: key must be 32 bytes, got " + std::to_string(raw->size()));
  }
  return {};
}

base::Result<cluster::StringList> NormalizeAdvertisedSubnets(const cluster::StringList& subnets) {
  // Both an absent list and an empty one give an absent list rather than an empty one.
  if (!subnets || subnets->empty()) return cluster::StringList();
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : *subnets) {
    const std::string entry(base::TrimSpace(raw));
    if (entry.empty()) return base::Fail("advertised_subnets contains empty value");
    auto parsed = base::ParseCIDR(entry);
    if (!parsed) {
      return base::Fail("invalid advertised_subnet " +
                        base::Quote(base::TruncateUTF8(entry, base::kMaxQuotedInputBytes)) + ": " +
                        parsed.error().message());
    }
    if (!parsed->network.Is4()) {
      return base::Fail("invalid advertised_subnet " + base::Quote(entry) + ": only IPv4 is supported");
    }
    // Built from the parsed network's address and prefix length, so entries that parse to the same
    // network count as repeats and only the first is kept.
    std::string canonical = parsed->network.ip().String() + "/" + std::to_string(parsed->network.Bits4());
    if (seen.insert(canonical).second) out.push_back(std::move(canonical));
  }
  return cluster::StringList(std::move(out));
}

base::Result<int> ParseListenPort(std::string_view addr_in) {
  std::string addr(base::TrimSpace(addr_in));
  if (addr.empty()) addr = ":51821";
  auto hp = base::SplitHostPort(addr);
  if (hp) {
    int64_t port = 0;
    const std::string& p = hp->second;
    const bool digits = !p.empty() && p.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || !base::ParseDecimal(p, port) || port < 1 || port > 65535) {
      return base::Fail("invalid listen port " + base::Quote(p));
    }
    return static_cast<int>(port);
  }
  // Input that is not host:port is accepted when it is a decimal that fits in an int; otherwise
  // the host:port error is reported.
  int64_t port = 0;
  if (base::ParseDecimal(addr, port) && port >= INT32_MIN && port <= INT32_MAX) return static_cast<int>(port);
  return base::Fail("invalid listen address " + base::Quote(addr) + ": " + hp.error().message());
}

}  // namespace meshkeep::cluster
