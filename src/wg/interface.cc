#include "wg/interface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"

namespace meshkeep::wg {
namespace {

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  std::string d = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// The key file's lifetime: whatever way ConfigureKeysAndPort leaves, the
// descriptor is closed and the file unlinked, so no key is left on disk.
class KeyFile {
 public:
  KeyFile() = default;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  ~KeyFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates a new file exclusively, never reusing an existing name.
  base::Status Create() {
    const std::string dir = TempDir();
    for (int attempt = 0; attempt < 10000; ++attempt) {
      auto rnd = base::RandomBytes(4);
      if (!rnd) return base::Fail(rnd.error());
      uint32_t n = 0;
      std::memcpy(&n, rnd->data(), sizeof n);
      std::string path = dir + "/meshkeep-key-" + std::to_string(n);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        return {};
      }
      if (errno != EEXIST) return base::Fail(base::Error::FromErrno("open " + path, errno));
    }
    return base::Fail("open " + dir + "/meshkeep-key-*: too many attempts");
  }

  base::Status Chmod0600() {
    if (::fchmod(fd_, 0600) != 0) return base::Fail(base::Error::FromErrno("chmod " + path_, errno));
    return {};
  }

  base::Status Write(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Error::FromErrno("write " + path_, errno));
      off += static_cast<size_t>(n);
    }
    return {};
  }

  base::Status Close() {
    const int fd = fd_;
    fd_ = -1;  // never closed twice, even when close reports an error
    if (::close(fd) != 0) return base::Fail(base::Error::FromErrno("close " + path_, errno));
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

std::vector<std::string> PeerSetArgs(const std::string& iface, const PeerConfig& peer) {
  std::vector<std::string> args = {"set", iface, "peer", peer.public_key};
  if (!peer.allowed_ips.empty()) {
    std::string joined;
    for (size_t i = 0; i < peer.allowed_ips.size(); ++i) {
      if (i > 0) joined += ',';
      joined += peer.allowed_ips[i];
    }
    args.push_back("allowed-ips");
    args.push_back(std::move(joined));
  }
  if (!peer.endpoint.empty()) {
    args.push_back("endpoint");
    args.push_back(peer.endpoint);
  }
  if (peer.persistent_keepalive_seconds > 0) {
    args.push_back("persistent-keepalive");
    args.push_back(std::to_string(peer.persistent_keepalive_seconds));
  }
  return args;
}

base::Status EnsureInterfaceExists(CommandRunner& runner, const std::string& iface) {
  // Any failure of the probe means "not there yet"; creating it tells the truth.
  if (runner.Run("ip", {"link", "show", "dev", iface})) return {};
  if (auto r = runner.Run("ip", {"link", "add", "dev", iface, "type", "wireguard"}); !r) {
    return base::Wrap("ip link add", r.error());
  }
  return {};
}

base::Status ConfigureKeysAndPort(CommandRunner& runner, const std::string& iface,
                                  const std::string& private_key, int listen_port) {
  KeyFile file;
  if (auto r = file.Create(); !r) return base::Wrap("create temp key file", r.error());
  // Also enforced at creation, but the umask must not be what decides.
  if (auto r = file.Chmod0600(); !r) return base::Wrap("chmod temp key file", r.error());
  if (auto r = file.Write(private_key); !r) return base::Wrap("write temp key file", r.error());
  if (auto r = file.Close(); !r) return base::Wrap("close temp key file", r.error());

  std::vector<std::string> args = {"set", iface, "private-key", file.path()};
  if (listen_port > 0) {
    args.push_back("listen-port");
    args.push_back(std::to_string(listen_port));
  }
  if (auto r = runner.Run("wg", args); !r) return base::Wrap("wg set", r.error());
  return {};
}

base::Status ConfigureAddress(CommandRunner& runner, const std::string& iface,
                              const std::string& address_cidr) {
  if (auto r = runner.Run("ip", {"address", "replace", address_cidr, "dev", iface}); !r) {
    return base::Wrap("ip address replace", r.error());
  }
  return {};
}

namespace {

// ReconcilePeers that also returns the keys the kernel had, so the caller can
// tell which peers are new.
base::Result<std::unordered_set<std::string>> ReconcilePeersListing(CommandRunner& runner,
                                                                    const std::string& iface,
                                                                    const std::vector<PeerConfig>& peers) {
  std::unordered_set<std::string> wanted;
  for (const PeerConfig& p : peers) {
    if (!p.public_key.empty()) wanted.insert(p.public_key);
  }
  auto listed = runner.Run("wg", {"show", iface, "peers"});
  if (!listed) return base::Wrap("wg show peers", listed.error());
  std::unordered_set<std::string> present;
  for (std::string_view word : base::Fields(*listed)) {
    std::string key(word);
    present.insert(key);
    if (wanted.contains(key)) continue;
    if (auto r = runner.Run("wg", {"set", iface, "peer", key, "remove"}); !r) {
      return base::Wrap("wg remove peer " + key, r.error());
    }
    base::Logf("wireguard {}: removed peer {}", iface, key);
  }
  return present;
}

}  // namespace

base::Status ReconcilePeers(CommandRunner& runner, const std::string& iface,
                            const std::vector<PeerConfig>& peers) {
  MK_TRY(ReconcilePeersListing(runner, iface, peers));
  return {};
}

base::Status ConfigurePeers(CommandRunner& runner, const std::string& iface,
                            const std::vector<PeerConfig>& peers) {
  for (const PeerConfig& p : peers) {
    if (p.public_key.empty()) continue;
    if (auto r = runner.Run("wg", PeerSetArgs(iface, p)); !r) return base::Wrap("wg set peer", r.error());
  }
  return {};
}

base::Status ConfigureInterface(CommandRunner& runner, const std::string& iface,
                                const std::string& private_key, int listen_port,
                                const std::string& address_cidr, const std::vector<PeerConfig>& peers) {
  if (iface.empty()) return base::Fail("interface name is required");
  if (private_key.empty()) return base::Fail("private key is required");
  if (address_cidr.empty()) return base::Fail("address CIDR is required");
  MK_TRY(EnsureInterfaceExists(runner, iface));
  MK_TRY(ConfigureKeysAndPort(runner, iface, private_key, listen_port));
  MK_TRY(ConfigureAddress(runner, iface, address_cidr));
  if (auto r = runner.Run("ip", {"link", "set", "up", "dev", iface}); !r) {
    return base::Wrap("ip link set up", r.error());
  }
  auto present = ReconcilePeersListing(runner, iface, peers);
  if (!present) return base::Fail(present.error());
  MK_TRY(ConfigurePeers(runner, iface, peers));
  // Every application sets every peer; only the ones the kernel lacked are news.
  for (const PeerConfig& p : peers) {
    if (p.public_key.empty() || present->contains(p.public_key)) continue;
    base::Logf("wireguard {}: added peer {}{}", iface, p.public_key,
               p.endpoint.empty() ? std::string() : " endpoint " + p.endpoint);
  }
  return {};
}

}  // namespace meshkeep::wg
