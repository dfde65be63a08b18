/*
 * Finds the uid that owns the client end of a TCP connection from this host by asking the kernel's
 * socket diagnostics. PeerSocketOwner parses both "host:port" strings into Endpoints; when both
 * are IPv4-mapped it first asks about the plain IPv4 pair, then about the addresses as given.
 * Lookup sends one SOCK_DIAG_BY_FAMILY request over a netlink socket and reads replies until a
 * matching socket, an error or the end of the dump. An Fd closes that netlink socket on every
 * return path.
 */
#include "api/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/netaddr.h"

namespace meshkeep::api {
namespace {

// The kernel answers a one-socket lookup at once; a second is far beyond it
// and keeps a wedged netlink socket from holding a request.
constexpr int kDiagTimeoutMillis = 1000;

// For IPv4 only the first four bytes of addr are used; IPv6 fills all sixteen.
struct Endpoint {
  int family = 0;
  unsigned char addr[16] = {};
  uint16_t port = 0;
};

std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  auto hp = base::SplitHostPort(text);
  if (!hp) return std::nullopt;
  Endpoint e;
  const std::string host(hp->first);
  unsigned port = 0;
  const std::string_view p = hp->second;
  // Empty or non-numeric ports and values above 65535 are refused.
  if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc() || port > 65535) return std::nullopt;
  e.port = static_cast<uint16_t>(port);
  if (inet_pton(AF_INET, host.c_str(), e.addr) == 1) {
    e.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), e.addr) == 1) {
    e.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return e;
}

bool IsV4Mapped(const Endpoint& e) {
  // Ten zero bytes then 0xff 0xff: the IPv4-mapped prefix ::ffff:0:0/96.
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return e.family == AF_INET6 && std::memcmp(e.addr, kPrefix, sizeof kPrefix) == 0;
}

Endpoint Unmapped(const Endpoint& e) {
  Endpoint v4;
  v4.family = AF_INET;
  // The embedded IPv4 address is the last four bytes.
  std::memcpy(v4.addr, e.addr + 12, 4);
  v4.port = e.port;
  return v4;
}

// Owns a descriptor and closes it on destruction; a negative value from a failed socket() is never
// closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Result<std::optional<uint32_t>> Lookup(const Endpoint& src, const Endpoint& dst) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return base::Fail(base::Error::FromErrno("socket diag", errno));
  // 1000 ms gives {1 s, 0 µs}; a receive that times out fails with EAGAIN and is returned as an
  // error.
  timeval tv{kDiagTimeoutMillis / 1000, (kDiagTimeoutMillis % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(src.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // ~0u matches the socket in any TCP state.
  msg.req.idiag_states = ~0u;
  // Ports go to the kernel in network byte order.
  msg.req.id.idiag_sport = htons(src.port);
  msg.req.id.idiag_dport = htons(dst.port);
  // The source is the peer, i.e. the client's own local end.
  std::memcpy(msg.req.id.idiag_src, src.addr, src.family == AF_INET ? 4 : 16);
  std::memcpy(msg.req.id.idiag_dst, dst.addr, dst.family == AF_INET ? 4 : 16);
  // No cookie is given, so the kernel matches by addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(base::Error::FromErrno("socket diag send", errno));
  }
  // Aligned so that the buffer can be read as netlink headers.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // A receive interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno("socket diag receive", errno));
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // ENOENT means no such socket exists here: the client is on another host.
        if (e->error == -ENOENT) return std::optional<uint32_t>();
        return base::Fail(base::Error::FromErrno("socket diag", -e->error));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The first matching socket's owner is the answer.
        return std::optional<uint32_t>(d->idiag_uid);
      }
      // End of the dump without a match gives the same nullopt as ENOENT.
      if (h->nlmsg_type == NLMSG_DONE) return std::optional<uint32_t>();
    }
  }
}

}  // namespace

base::Result<std::optional<uint32_t>> PeerSocketOwner(std::string_view peer_addr, std::string_view local_addr) {
  auto peer = ParseEndpoint(peer_addr);
  auto local = ParseEndpoint(local_addr);
  if (!peer || !local) return base::Fail("socket diag: unusable connection addresses");
  // A dual-stack listener sees an IPv4 client as ::ffff:a.b.c.d; the
  // client's own socket is an IPv4 one.
  if (IsV4Mapped(*peer) && IsV4Mapped(*local)) {
    auto owner = Lookup(Unmapped(*peer), Unmapped(*local));
    if (!owner || owner->has_value()) return owner;
  }
  return Lookup(*peer, *local);
}

}  // namespace meshkeep::api
