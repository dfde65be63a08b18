#include "wg/peer_apply.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace meshkeep::wg {
namespace {

// The kernel's form of a prefix: host bits cleared. nullopt when the text
// is not a prefix (the tool then decides what it means).
std::optional<std::string> CanonicalPrefix(std::string_view text) {
  auto parsed = base::ParseCIDR(text);
  if (!parsed) return std::nullopt;
  return parsed->network.String();
}

// "ip:port" as the tool prints an endpoint; nullopt for a host name or
// anything else that only resolving would tell.
std::optional<std::string> CanonicalEndpoint(std::string_view text) {
  auto split = base::SplitHostPort(text);
  if (!split) return std::nullopt;
  const auto ip = base::IP::Parse(split->first);
  int64_t port = 0;
  if (!ip || !base::ParseDecimal(split->second, port) || port < 0 || port > 65535) return std::nullopt;
  return base::JoinHostPort(ip->String(), std::to_string(port));
}

// Consecutive runs of clauses whose argument text stays within the batch
// limit (a clause larger than the limit alone forms its own run).
std::vector<std::pair<size_t, size_t>> Batches(const std::vector<std::vector<std::string>>& clauses,
                                               size_t base_bytes) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t begin = 0, bytes = base_bytes;
  for (size_t i = 0; i < clauses.size(); ++i) {
    size_t clause_bytes = 0;
    for (const std::string& a : clauses[i]) clause_bytes += a.size() + 1;
    if (i > begin && bytes + clause_bytes > kMaxPeerBatchArgBytes) {
      runs.emplace_back(begin, i);
      begin = i;
      bytes = base_bytes;
    }
    bytes += clause_bytes;
  }
  if (begin < clauses.size()) runs.emplace_back(begin, clauses.size());
  return runs;
}

size_t BaseBytes(const std::string& iface) {
  return std::string_view("wg").size() + 1 + 4 + iface.size() + 1;
}

std::vector<std::string> SetClause(const std::string& iface, const PeerConfig& peer) {
  std::vector<std::string> args = PeerSetArgs(iface, peer);
  args.erase(args.begin(), args.begin() + 2);  // "set", iface
  return args;
}

std::vector<std::vector<std::string>> Join(const std::string& iface,
                                           const std::vector<std::vector<std::string>>& clauses,
                                           const std::vector<std::pair<size_t, size_t>>& runs) {
  std::vector<std::vector<std::string>> out;
  out.reserve(runs.size());
  for (const auto& [begin, end] : runs) {
    std::vector<std::string> args = {"set", iface};
    for (size_t i = begin; i < end; ++i) args.insert(args.end(), clauses[i].begin(), clauses[i].end());
    out.push_back(std::move(args));
  }
  return out;
}

}  // namespace

std::vector<KernelPeer> ParseKernelPeers(std::string_view dump) {
  std::vector<KernelPeer> peers;
  const std::vector<std::string_view> lines = base::Split(base::TrimSpace(dump), '\n');
  // Line 0 describes the interface, private key included: never looked at.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> f = base::Split(base::TrimSpace(lines[i]), '\t');
    // public key, preshared key, endpoint, allowed ips, handshake, rx, tx, keepalive
    if (f.size() < 8 || f[0].empty()) continue;
    KernelPeer p;
    p.public_key = std::string(f[0]);
    if (f[2] != "(none)") p.endpoint = std::string(f[2]);
    if (f[3] != "(none)") {
      for (std::string_view a : base::Split(f[3], ',')) {
        if (auto c = CanonicalPrefix(base::TrimSpace(a))) p.allowed_ips.push_back(std::move(*c));
      }
    }
    int64_t keepalive = 0;
    if (f[7] != "off" && base::ParseDecimal(f[7], keepalive)) p.persistent_keepalive_seconds = keepalive;
    peers.push_back(std::move(p));
  }
  return peers;
}

PeerChanges PlanPeerChanges(const std::vector<KernelPeer>& current, const std::vector<PeerConfig>& desired) {
  PeerChanges out;
  std::unordered_map<std::string_view, int> key_count;
  for (const PeerConfig& p : desired) {
    if (!p.public_key.empty()) ++key_count[p.public_key];
  }
  std::unordered_map<std::string_view, const KernelPeer*> kernel;
  for (const KernelPeer& k : current) {
    kernel.emplace(k.public_key, &k);
    if (!key_count.contains(k.public_key)) out.remove.push_back(k.public_key);
  }

  // Each desired peer's prefixes in the kernel's form (the raw text where it
  // does not parse, which only ever matches itself), and which peer the
  // kernel ends up giving each prefix to: the last one set with it.
  const size_t n = desired.size();
  std::vector<std::vector<std::string>> prefixes(n);
  std::vector<bool> unparsed(n, false);
  std::unordered_map<std::string, std::vector<size_t>> listed_by;
  for (size_t i = 0; i < n; ++i) {
    if (desired[i].public_key.empty()) continue;
    for (const std::string& a : desired[i].allowed_ips) {
      auto c = CanonicalPrefix(a);
      if (!c) unparsed[i] = true;
      prefixes[i].push_back(c ? std::move(*c) : a);
      std::vector<size_t>& owners = listed_by[prefixes[i].back()];
      if (owners.empty() || owners.back() != i) owners.push_back(i);
    }
  }

  auto differs = [&](size_t i) {
    const PeerConfig& want = desired[i];
    if (key_count[want.public_key] > 1) return true;  // the later entry overrides: run both, in order
    auto it = kernel.find(want.public_key);
    if (it == kernel.end()) return true;
    const KernelPeer& have = *it->second;
    if (!want.allowed_ips.empty()) {
      if (unparsed[i]) return true;
      std::vector<std::string> expected;
      for (const std::string& p : prefixes[i]) {
        if (listed_by[p].back() == i) expected.push_back(p);
      }
      std::vector<std::string> held = have.allowed_ips;
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      std::sort(held.begin(), held.end());
      if (expected != held) return true;
    }
    if (!want.endpoint.empty()) {
      auto ep = CanonicalEndpoint(want.endpoint);
      if (!ep || *ep != have.endpoint) return true;
    }
    if (want.persistent_keepalive_seconds > 0 &&
        want.persistent_keepalive_seconds != have.persistent_keepalive_seconds) {
      return true;
    }
    return false;
  };

  std::vector<bool> chosen(n, false);
  std::vector<size_t> queue;
  for (size_t i = 0; i < n; ++i) {
    if (!desired[i].public_key.empty() && differs(i)) {
      chosen[i] = true;
      queue.push_back(i);
    }
  }
  // Setting a peer takes its prefixes from whoever holds them, so every peer
  // listing one of them is set again, in list order, to end where a full
  // application ends.
  while (!queue.empty()) {
    const size_t i = queue.back();
    queue.pop_back();
    for (const std::string& p : prefixes[i]) {
      for (size_t j : listed_by[p]) {
        if (chosen[j]) continue;
        chosen[j] = true;
        queue.push_back(j);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (chosen[i]) out.set.push_back(desired[i]);
  }
  return out;
}

std::vector<std::vector<std::string>> BatchPeerSetArgs(const std::string& iface,
                                                       const std::vector<PeerConfig>& peers) {
  std::vector<std::vector<std::string>> clauses;
  for (const PeerConfig& p : peers) {
    if (!p.public_key.empty()) clauses.push_back(SetClause(iface, p));
  }
  return Join(iface, clauses, Batches(clauses, BaseBytes(iface)));
}

std::vector<std::vector<std::string>> BatchPeerRemoveArgs(const std::string& iface,
                                                          const std::vector<std::string>& keys) {
  std::vector<std::vector<std::string>> clauses;
  for (const std::string& k : keys) clauses.push_back({"peer", k, "remove"});
  return Join(iface, clauses, Batches(clauses, BaseBytes(iface)));
}

base::Status ApplyPeerChanges(CommandRunner& runner, const std::string& iface,
                              const std::vector<PeerConfig>& desired) {
  auto dump = runner.Run("wg", {"show", iface, "dump"});
  if (!dump) return base::Wrap("wg show dump", dump.error());
  const std::vector<KernelPeer> current = ParseKernelPeers(*dump);
  const PeerChanges changes = PlanPeerChanges(current, desired);

  std::vector<std::vector<std::string>> clauses;
  for (const std::string& k : changes.remove) clauses.push_back({"peer", k, "remove"});
  for (const auto& [begin, end] : Batches(clauses, BaseBytes(iface))) {
    const bool batched = end - begin > 1 && runner.Run("wg", Join(iface, clauses, {{begin, end}})[0]);
    for (size_t i = begin; i < end; ++i) {
      const std::string& key = changes.remove[i];
      if (!batched) {
        if (auto r = runner.Run("wg", {"set", iface, "peer", key, "remove"}); !r) {
          return base::Wrap("wg remove peer " + key, r.error());
        }
      }
      base::Logf("wireguard {}: removed peer {}", iface, key);
    }
  }

  std::unordered_set<std::string_view> present;
  for (const KernelPeer& k : current) present.insert(k.public_key);
  clauses.clear();
  for (const PeerConfig& p : changes.set) clauses.push_back(SetClause(iface, p));
  base::Status first_error;
  for (const auto& [begin, end] : Batches(clauses, BaseBytes(iface))) {
    const bool batched = end - begin > 1 && runner.Run("wg", Join(iface, clauses, {{begin, end}})[0]);
    for (size_t i = begin; i < end; ++i) {
      const PeerConfig& p = changes.set[i];
      if (!batched) {
        // One command per peer: the bad one fails alone.
        if (auto r = runner.Run("wg", PeerSetArgs(iface, p)); !r) {
          if (first_error) first_error = base::Wrap("wg set peer", r.error());
          continue;
        }
      }
      if (present.insert(p.public_key).second) {
        base::Logf("wireguard {}: added peer {}{}", iface, p.public_key,
                   p.endpoint.empty() ? std::string() : " endpoint " + p.endpoint);
      }
    }
  }
  return first_error;
}

}  // namespace meshkeep::wg
