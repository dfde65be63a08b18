/*
 * Checks that a readiness message reaches a datagram socket given either as a file path or as an
 * abstract name written with a leading "@". It also checks the environment-driven call when the
 * variable is unset, names a missing file, or holds a relative path.
 */
#include "base/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/files.h"

namespace meshkeep::base {
namespace {

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    // A leading "@" marks an abstract address, where the kernel expects a NUL byte in the first
    // position. The length passed to bind counts only the name bytes, with no terminator.
    if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())) == 0;
  }
  ~NotifySocket() { close(fd_); }
  bool bound() const { return bound_; }
  std::string Receive() {
    char buf[256];
    // MSG_DONTWAIT makes an empty queue fail at once, so a datagram that never arrived shows as
    // "<nothing>" instead of blocking the test.
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotifyTest, SendsToPathAndAbstractSockets) {
  testing::TempDir dir;
  const std::string abstract = "@meshkeep-notify-test-" + std::to_string(getpid());
  for (const std::string& address : {dir / "notify", abstract}) {
    SCOPED_TRACE(address);
    NotifySocket sock(address);
    ASSERT_TRUE(sock.bound());
    ASSERT_TRUE(NotifyServiceManagerAt(address, "READY=1"));
    EXPECT_EQ(sock.Receive(), "READY=1");
  }
}

TEST(ServiceNotifyTest, NoVariableMeansNothingToDo) {
  const char* saved = getenv("NOTIFY_SOCKET");
  // Copied first, because the setenv and unsetenv calls below may invalidate the pointer getenv
  // returned.
  const std::string old = saved != nullptr ? saved : "";
  unsetenv("NOTIFY_SOCKET");
  // With no variable there is no manager to tell, which counts as success. A path that does not
  // exist, or one that is relative, counts as failure.
  EXPECT_TRUE(NotifyServiceManager("READY=1"));
  testing::TempDir dir;
  setenv("NOTIFY_SOCKET", (dir / "absent").c_str(), 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  setenv("NOTIFY_SOCKET", "relative/path", 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  if (saved != nullptr) {
    setenv("NOTIFY_SOCKET", old.c_str(), 1);
  } else {
    unsetenv("NOTIFY_SOCKET");
  }
}

}  // namespace
}  // namespace meshkeep::base
