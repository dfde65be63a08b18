/*
 * Builds client records and the next State around them: each state helper copies the current
 * state, changes only its client map and stamps the caller's version, leaving the input untouched.
 * IsStaticClientAddress scans that same map so callers can tell a client's overlay address from a
 * member's.
 */
#include "cluster/clients.h"

#include <utility>

namespace meshkeep::cluster {

cluster::ClientPeer NewClientPeer(std::string id, std::string name, std::string wg_public_key,
                                  std::string assigned_ip, base::Time now, std::string attached_node_id) {
  cluster::ClientPeer c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.wg_public_key = std::move(wg_public_key);
  // Must run before assigned_ip is moved on the next line, which would leave it moved-from and the
  // entry no longer the client's address.
  c.allowed_ips = std::vector<std::string>{assigned_ip + "/32"};
  c.assigned_ip = std::move(assigned_ip);
  c.created_at = now.UTC();
  c.attached_node_id = std::move(attached_node_id);
  return c;
}

cluster::State StateWithClient(const cluster::State& current, cluster::ClientPeer client,
                               cluster::Version version) {
  cluster::State next = current;
  next.clients.set_present();
  // The key is copied out first so it never depends on reading client.id once client has been
  // moved from.
  std::string id = client.id;
  next.clients.insert_or_assign(std::move(id), std::move(client));
  next.version = version;
  return next;
}

cluster::State StateWithoutClient(const cluster::State& current, const std::string& id,
                                  cluster::Version version) {
  cluster::State next = current;
  next.clients.erase(id);
  // Marked present after the erase, so removing the last client leaves an empty map rather than an
  // absent one.
  next.clients.set_present();
  next.version = version;
  return next;
}

bool IsStaticClientAddress(const cluster::State& state, const base::IP& ip) {
  const std::optional<uint32_t> v4 = ip.To4();
  // Only IPv4 addresses can match; any other ip is never taken for a client's.
  if (!v4) return false;
  for (const auto& [id, c] : state.clients) {
    if (c.assigned_ip.empty()) continue;
    // A stored address that fails to parse is skipped rather than reported; a match needs the same
    // 32 bits on both sides.
    const std::optional<base::IP> addr = base::IP::Parse(c.assigned_ip);
    if (addr && addr->To4() == v4) return true;
  }
  return false;
}

}  // namespace meshkeep::cluster
