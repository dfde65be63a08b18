/*
 * Builds the text a static client's WireGuard tool loads, and the default client name.
 * ClientConfigText screens the attached node's values and the caller's address and network for
 * control characters before splicing them into fixed lines, so no value can start a line of its
 * own.
 */
#include "cluster/client_config.h"

#include <utility>

#include "base/quote.h"

namespace meshkeep::cluster {
namespace {

bool HasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    // Any byte below 0x20 or DEL counts, so a tab is refused as well as a line break.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string DefaultClientName(base::Time now) {
  return "client-" + std::to_string(now.Unix());
}

base::Result<std::string> ClientConfigText(std::string_view private_key, std::string_view assigned_ip,
                                           const Node& attached, std::string_view network_cidr) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"wg_public_key", attached.wg_public_key},
      {"public_endpoint", attached.public_endpoint},
      {"network_cidr", network_cidr},
      {"assigned_ip", assigned_ip},
  };
  for (const auto& [name, value] : fields) {
    if (HasControlChar(value))
      return base::Fail("invalid " + std::string(name) + " for client config: " + base::Quote(value));
  }
  std::string text;
  // The reserve is a size hint only; a wrong guess costs a reallocation, never a different result.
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

}  // namespace meshkeep::cluster
