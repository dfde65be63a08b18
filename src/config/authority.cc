/*
 * Locates the cluster authority's certificate and key and the node's certificate and key under the
 * configured base directory, and loads, issues, saves and removes them. LoadAuthority treats the
 * authority pair as all or nothing, and LoadAuthorityPin needs only the certificate.
 * IssueNodeBundle pairs the given authority with a fresh node certificate, which
 * SaveAuthorityBundle then writes file by file through WriteFileAtomic.
 */
#include "config/authority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/netaddr.h"
#include "config/atomic.h"

namespace meshkeep::config {
namespace {

std::string Join(const Paths& paths, std::string_view name) {
  const std::string& dir = paths.base_dir;
  // Adds a slash only when base_dir lacks one; an empty base_dir leaves the bare name, relative to
  // the working directory.
  return dir.empty() || dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Any stat failure, not only a missing file, counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno("open " + path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

AuthorityFiles AuthorityFilesIn(const Paths& paths) {
  return {Join(paths, kAuthorityCertName), Join(paths, kAuthorityKeyName), Join(paths, kNodeCertName),
          Join(paths, kNodeKeyName)};
}

std::vector<std::string> AuthorityFileNames() {
  return {std::string(kAuthorityCertName), std::string(kAuthorityKeyName), std::string(kNodeCertName),
          std::string(kNodeKeyName)};
}

base::Result<std::optional<base::CertAndKey>> LoadAuthority(const Paths& paths) {
  const AuthorityFiles f = AuthorityFilesIn(paths);
  const bool has_cert = Exists(f.ca_cert), has_key = Exists(f.ca_key);
  // Neither file present means no authority yet, not an error; exactly one present fails and names
  // the missing path.
  if (!has_cert && !has_key) return std::optional<base::CertAndKey>();
  if (!has_cert || !has_key) {
    return base::Fail("load cluster authority: " + (has_cert ? f.ca_key : f.ca_cert) + " is missing");
  }
  auto cert = ReadAll(f.ca_cert);
  if (!cert) return base::Wrap("load cluster authority", cert.error());
  auto key = ReadAll(f.ca_key);
  if (!key) return base::Wrap("load cluster authority", key.error());
  return std::optional<base::CertAndKey>(base::CertAndKey{std::move(*cert), std::move(*key)});
}

base::Result<std::optional<std::string>> LoadAuthorityPin(const Paths& paths) {
  const AuthorityFiles f = AuthorityFilesIn(paths);
  // Only the certificate is needed for the pin; the key is not checked.
  if (!Exists(f.ca_cert)) return std::optional<std::string>();
  auto cert = ReadAll(f.ca_cert);
  if (!cert) return base::Wrap("load cluster authority", cert.error());
  auto pin = base::PinOfPem(*cert);
  if (!pin) return base::Wrap("load cluster authority " + f.ca_cert, pin.error());
  return std::optional<std::string>(std::move(*pin));
}

std::vector<std::string> NodeCertNames(std::string_view wg_address, std::string_view public_endpoint,
                                       std::string_view hostname) {
  std::vector<std::string> names;
  if (!wg_address.empty()) names.emplace_back(wg_address);
  // An endpoint that does not split into host and port, or has an empty host, adds no name.
  if (auto hp = base::SplitHostPort(public_endpoint); hp && !hp->first.empty()) {
    names.push_back(hp->first);
  }
  if (!hostname.empty()) names.emplace_back(hostname);
  names.emplace_back("127.0.0.1");
  return names;
}

base::Result<AuthorityBundle> IssueNodeBundle(const base::CertAndKey& authority, std::string_view node_id,
                                              const std::vector<std::string>& names, base::Time now) {
  auto node = base::IssueServerCertificate(authority, "meshkeep node " + std::string(node_id), names, now,
                                           kNodeCertValidity);
  if (!node) return base::Wrap("issue node certificate", node.error());
  // The bundle carries the authority as given, so saving it rewrites the authority files too.
  return AuthorityBundle{authority, std::move(*node)};
}

base::Status SaveAuthorityBundle(const Paths& paths, const AuthorityBundle& b) {
  const AuthorityFiles f = AuthorityFilesIn(paths);
  // Keys first: a certificate never names a key that is not there yet.
  const struct {
    const std::string& path;
    const std::string& data;
    mode_t mode;
  } files[] = {{f.ca_key, b.authority.key_pem, 0600},
               {f.ca_cert, b.authority.cert_pem, 0644},
               {f.node_key, b.node.key_pem, 0600},
               {f.node_cert, b.node.cert_pem, 0644}};
  // Each file is replaced atomically, but the four are not replaced as a set: a failure stops the
  // loop and leaves the files before it already replaced.
  for (const auto& file : files) {
    if (auto s = WriteFileAtomic(file.path, file.data, file.mode); !s) {
      return base::Wrap("save " + file.path, s.error());
    }
  }
  return {};
}

void RemoveAuthorityFiles(const Paths& paths) {
  const AuthorityFiles f = AuthorityFilesIn(paths);
  // Unlink errors, including files already gone, are ignored.
  for (const std::string* p : {&f.ca_cert, &f.ca_key, &f.node_cert, &f.node_key}) ::unlink(p->c_str());
}

}  // namespace meshkeep::config
