// The cluster authority's files in a node's base directory.
//
// Every node holds the authority's certificate and key (so any node can admit
// the next one and serve TLS to it) and a server certificate for its own
// names signed by it. They are local files, never part of the state document:
// peers read that document, and with state_access "any" anyone can.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "base/x509.h"
#include "config/paths.h"

namespace meshkeep::config {

inline constexpr std::string_view kAuthorityCertName = "cluster-ca.crt";
inline constexpr std::string_view kAuthorityKeyName = "cluster-ca.key";
inline constexpr std::string_view kNodeCertName = "node-tls.crt";
inline constexpr std::string_view kNodeKeyName = "node-tls.key";
// The default TLS listener of a node that holds the authority.
inline constexpr std::string_view kDefaultAPITLSListen = ":51822";
inline constexpr int kDefaultAPITLSPort = 51822;
// The server name a pinned join sends. A node whose operator configured TLS
// files of their own answers it with the authority-signed certificate
// instead. ".invalid" never resolves, so the name cannot reach anyone else.
inline constexpr std::string_view kAuthorityServerName = "cluster-authority.meshkeep.invalid";
// Nothing renews these certificates yet, so they outlive any cluster's
// planned life; the pin, not expiry, is what a joining machine relies on.
inline constexpr base::Duration kAuthorityValidity = int64_t{20} * 365 * 24 * 3600 * base::kSecond;
inline constexpr base::Duration kNodeCertValidity = int64_t{20} * 365 * 24 * 3600 * base::kSecond;

struct AuthorityFiles {
  std::string ca_cert;    // 0644
  std::string ca_key;     // 0600
  std::string node_cert;  // 0644: the node's certificate, then the authority's
  std::string node_key;   // 0600
};

AuthorityFiles AuthorityFilesIn(const Paths& paths);

// The authority in paths, or nullopt when the base directory holds none (a
// cluster created before the authority existed). Errors: a half-present or
// unreadable pair, "load cluster authority: ...".
base::Result<std::optional<base::CertAndKey>> LoadAuthority(const Paths& paths);

// The pin of the authority in paths; nullopt when there is none.
base::Result<std::optional<std::string>> LoadAuthorityPin(const Paths& paths);

// The names a node's certificate carries: its overlay address, the host of
// its public endpoint, its host name and 127.0.0.1.
std::vector<std::string> NodeCertNames(std::string_view wg_address, std::string_view public_endpoint,
                                       std::string_view hostname);

// The authority's pair and the node's certificate for names, as file
// contents. Nothing is written.
struct AuthorityBundle {
  base::CertAndKey authority;
  base::CertAndKey node;
};
base::Result<AuthorityBundle> IssueNodeBundle(const base::CertAndKey& authority, std::string_view node_id,
                                              const std::vector<std::string>& names, base::Time now);

// Writes the four files (keys 0600, certificates 0644), each atomically.
base::Status SaveAuthorityBundle(const Paths& paths, const AuthorityBundle& bundle);

// Removes the four files; missing ones are fine.
void RemoveAuthorityFiles(const Paths& paths);

// The file names SaveAuthorityBundle writes through temporary files, for
// RemoveStaleTempFiles.
std::vector<std::string> AuthorityFileNames();

}  // namespace meshkeep::config
