/*
 * Builds the hint lines from files under the base directory, or returns nothing when no authority
 * pin loads. The host is the public endpoint's host, or else this machine's name, and is bracketed
 * when it contains a colon. A TLS listen port other than the default is appended to it.
 */
#include "cli/join_hint.h"

#include "base/host.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "config/authority.h"
#include "config/store.h"

namespace meshkeep::cli {

std::string JoinHintLines(const config::Paths& paths, std::string_view token_id) {
  auto pin = config::LoadAuthorityPin(paths);
  if (!pin || !*pin) return "";
  std::string host;
  if (auto node = config::LoadNodeConfigWithMigrations(paths)) {
    if (auto hp = base::SplitHostPort(node->value.public_endpoint); hp) host = hp->first;
  }
  if (host.empty()) host = base::HostName();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (auto cfg = config::LoadClusterConfigWithMigrations(paths)) {
    if (auto hp = base::SplitHostPort(base::TrimSpace(cfg->value.api_tls_listen));
        hp && hp->second != std::to_string(config::kDefaultAPITLSPort)) {
      host += ":" + hp->second;
    }
  }
  return "Cluster-CA-SHA256: " + **pin + "\n" + "Join-Command: meshkeep join --cluster-ip " + host +
         " --cluster-token " + std::string(token_id) + " --cluster-ca-sha256 " + **pin + "\n";
}

}  // namespace meshkeep::cli
