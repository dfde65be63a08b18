/*
 * Tests PeerSocketOwner, which takes a peer address and a local address as "ip:port" text. It is
 * expected to return the uid of the process owning the matching socket, nullopt when no local
 * socket matches, or an error when the text is not an address. The root-only test builds a real
 * loopback connection with a forked client running under a chosen uid, so the lookup sees a live
 * socket. The other test needs no privileges.
 */
#include "api/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace meshkeep::api {
namespace {

std::string Text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Connects to a loopback listener from a forked child running as `uid` and
// returns the owner the lookup finds for the accepted connection.
base::Result<std::optional<uint32_t>> OwnerOfClientRunningAs(uid_t uid) {
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero so bind picks a free one; getsockname below reads it back into a, so the
  // child connects to the right port.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(l, 1), 0);
  EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The child blocks reading this pipe until the parent has done the lookup, so the client socket
  // still exists while it is searched for.
  int hold[2];
  EXPECT_EQ(pipe(hold), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The group is changed before the user because after setuid the process could no longer change
    // its gid; uid 0 keeps root. Exit codes 2 and 3 show which step failed.
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    char x;
    (void)!read(hold[0], &x, 1);  // keep the socket open until the parent looked
    _exit(0);
  }
  const int s = accept(l, nullptr, nullptr);
  sockaddr_in peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  // From the server side, peer is the client's end and local is the listener's, and both are
  // passed so the lookup can find the client's socket.
  getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl);
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll);
  auto owner = PeerSocketOwner(Text(peer), Text(local));
  (void)!write(hold[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  for (int fd : {s, l, hold[0], hold[1]}) close(fd);
  return owner;
}

TEST(PeerSocketOwner, FindsTheUidOfALocalClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Uid 0 matches the test process and the other uid does not, so a lookup that just returned its
  // own uid would fail the second pass.
  for (uid_t uid : {0u, 65534u}) {
    SCOPED_TRACE(uid);
    auto owner = OwnerOfClientRunningAs(uid);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, std::optional<uint32_t>(uid));
  }
}

TEST(PeerSocketOwner, NoSuchSocketMeansTheClientIsElsewhere) {
  // Well-formed addresses with no matching socket give success holding nullopt, while text that is
  // not an address is an error.
  auto owner = PeerSocketOwner("127.0.0.2:1", "127.0.0.1:2");
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, std::nullopt);
  EXPECT_FALSE(PeerSocketOwner("nonsense", "127.0.0.1:2"));
}

}  // namespace
}  // namespace meshkeep::api
