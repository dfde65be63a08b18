// Helpers for code that changes the real host network: a private network
// and mount namespace to do it in, and userspace WireGuard interfaces.
//
// Used by the real-host tests and the host-command benchmark. Header-only so
// both can include it without a library of their own. Not thread-safe:
// EnterFreshNamespaces must run while the process has a single thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace meshkeep::hosttest {

inline bool IsRoot() {
  return geteuid() == 0;
}

// True when CI runs us: prerequisites that are missing there are failures,
// not reasons to skip.
inline bool OnCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false";
}

inline bool InPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Moves this process into a new network namespace (only a loopback device,
// brought up) and a new mount namespace with a private tmpfs on /run, so
// wireguard-go's control sockets and iptables' lock never meet the host's.
// Everything the process starts afterwards inherits both.
inline base::Status EnterFreshNamespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return base::Fail(base::Error::FromErrno("unshare", errno));
  // Without this, the tmpfs below would propagate back to the host's /run.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Fail(base::Error::FromErrno("make mounts private", errno));
  }
  if (mount("none", "/run", "tmpfs", 0, "mode=0755") != 0) {
    return base::Fail(base::Error::FromErrno("mount tmpfs on /run", errno));
  }
  if (mkdir("/run/wireguard", 0700) != 0)
    return base::Fail(base::Error::FromErrno("mkdir /run/wireguard", errno));
  auto lo = base::RunProcess({"ip", "link", "set", "lo", "up"});
  if (!lo) return base::Fail(lo.error());
  if (!lo->ok()) return base::Fail("ip link set lo up: " + lo->StatusText() + ": " + lo->output);
  return {};
}

// Enters the namespaces on the first call; later calls return the first result.
inline const base::Status& EnterFreshNamespacesOnce() {
  static const base::Status status = EnterFreshNamespaces();
  return status;
}

// One wireguard-go process serving one interface, run in the foreground so
// its PID is ours to stop. Stopped (and reaped) by Stop or the destructor.
class WireguardGo {
 public:
  WireguardGo(const WireguardGo&) = delete;
  WireguardGo& operator=(const WireguardGo&) = delete;
  ~WireguardGo() { Stop(); }

  // Starts `wireguard-go -f IFACE` and waits until its control socket exists.
  // The child gets SIGTERM if this process dies first, so a crashed test
  // leaves no daemon behind.
  static base::Result<std::unique_ptr<WireguardGo>> Start(const std::string& iface) {
    std::vector<std::string> args = {"wireguard-go", "-f", iface};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return base::Fail(base::Error::FromErrno("fork", errno));
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }

    std::unique_ptr<WireguardGo> wg(new WireguardGo(pid));
    const std::string sock = "/run/wireguard/" + iface + ".sock";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(sock.c_str(), F_OK) != 0) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        wg->pid_ = -1;
        return base::Fail("wireguard-go " + iface + " exited before its socket appeared");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return base::Fail("wireguard-go " + iface + ": no control socket after 10s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return wg;
  }

  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL if it has not gone within 5s; always reaped.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  explicit WireguardGo(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace meshkeep::hosttest
