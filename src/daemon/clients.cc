/*
 * Builds static client records, renders a client's WireGuard configuration text, and makes state
 * copies with a client added or removed. The state helpers copy the current state, mark the
 * clients map present and stamp the given version; the caller commits the result.
 */
#include "daemon/clients.h"

#include <utility>

#include "base/quote.h"

namespace meshkeep::daemon {
namespace {

bool HasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    // Control characters and DEL are refused, so a value cannot start a new line or section in the
    // generated configuration.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Example: Unix second 1700000000 gives "client-1700000000". Two clients created in the same
// second get the same name.
std::string DefaultClientName(base::Time now) { return "client-" + std::to_string(now.Unix()); }

cluster::ClientPeer NewClientPeer(std::string id, std::string name, std::string wg_public_key,
                                  std::string assigned_ip, base::Time now, std::string attached_node_id) {
  cluster::ClientPeer c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.wg_public_key = std::move(wg_public_key);
  // allowed_ips is built before assigned_ip is moved out of.
  c.allowed_ips = std::vector<std::string>{assigned_ip + "/32"};
  c.assigned_ip = std::move(assigned_ip);
  c.created_at = now.UTC();
  c.attached_node_id = std::move(attached_node_id);
  return c;
}

base::Result<std::string> ClientConfigText(std::string_view private_key, std::string_view assigned_ip,
                                           const cluster::Node& attached, std::string_view network_cidr) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"wg_public_key", attached.wg_public_key},
      {"public_endpoint", attached.public_endpoint},
      {"network_cidr", network_cidr},
      {"assigned_ip", assigned_ip},
  };
  for (const auto& [name, value] : fields) {
    if (HasControlChar(value)) return base::Fail("invalid " + std::string(name) + " for client config: " + base::Quote(value));
  }
  std::string text;
  text.reserve(160 + attached.public_endpoint.size() + network_cidr.size());
  text += "[Interface]\nPrivateKey = ";
  text += private_key;
  text += "\nAddress = ";
  text += assigned_ip;
  text += "/32\n\n[Peer]\nPublicKey = ";
  text += attached.wg_public_key;
  text += "\nAllowedIPs = ";
  text += network_cidr;
  text += "\nEndpoint = ";
  text += attached.public_endpoint;
  text += "\nPersistentKeepalive = 25\n";
  return text;
}

cluster::State StateWithClient(const cluster::State& current, cluster::ClientPeer client, cluster::Version version) {
  cluster::State next = current;
  next.clients.set_present();
  std::string id = client.id;
  // id is copied first because client is moved in the same call, and the order in which the two
  // arguments are evaluated is unspecified.
  next.clients.insert_or_assign(std::move(id), std::move(client));
  next.version = version;
  return next;
}

cluster::State StateWithoutClient(const cluster::State& current, const std::string& id, cluster::Version version) {
  cluster::State next = current;
  next.clients.erase(id);
  // set_present runs even when id was absent, so the result always carries a clients map, possibly
  // empty.
  next.clients.set_present();
  next.version = version;
  return next;
}

bool IsStaticClientAddress(const cluster::State& state, const base::IP& ip) {
  // Only IPv4 addresses can match. An IPv6 ip, or a client address that fails to parse, never
  // matches.
  const std::optional<uint32_t> v4 = ip.To4();
  if (!v4) return false;
  for (const auto& [id, c] : state.clients) {
    if (c.assigned_ip.empty()) continue;
    const std::optional<base::IP> addr = base::IP::Parse(c.assigned_ip);
    if (addr && addr->To4() == v4) return true;
  }
  return false;
}

}  // namespace meshkeep::daemon
