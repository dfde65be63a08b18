/*
 * Sends one datagram to a Unix-domain socket named by NOTIFY_SOCKET or given directly, opening a
 * fresh socket for each notice and closing it before returning.
 */
#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace meshkeep::base {

Status NotifyServiceManager(std::string_view message) {
  const char* addr = std::getenv("NOTIFY_SOCKET");
  // An unset or empty variable returns success, so the call costs nothing outside a service
  // manager.
  if (addr == nullptr || *addr == '\0') return {};
  return NotifyServiceManagerAt(addr, message);
}

Status NotifyServiceManagerAt(std::string_view socket_address, std::string_view message) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The address must fit sun_path and be a path or an "@" abstract name; anything else fails
  // before a socket is opened.
  if (socket_address.empty() || socket_address.size() >= sizeof sa.sun_path) {
    return Fail("notify socket: invalid address");
  }
  if (socket_address[0] != '/' && socket_address[0] != '@') return Fail("notify socket: invalid address");
  std::memcpy(sa.sun_path, socket_address.data(), socket_address.size());
  // "@name" is the abstract socket "\0name", whose length counts exactly.
  if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';
  // The length ends at the last name byte with no terminating NUL counted; for an abstract name
  // every byte is part of the name.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_address.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("notify socket", errno));
  ssize_t n;
  do {
    n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                 len);
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return Fail(Error::FromErrno("notify socket", err));
  return {};
}

}  // namespace meshkeep::base
