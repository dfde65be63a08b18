#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/quote.h"

extern char** environ;

namespace meshkeep::base {
namespace {

int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGINT: return "interrupt";
    case SIGPIPE: return "broken pipe";
    default: return nullptr;
  }
}

// Owns the spawn attributes so every exit path releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string ProcessResult::StatusText() const {
  if (exited) return "exit status " + std::to_string(exit_code);
  if (const char* name = SignalName(term_signal)) return std::string("signal: ") + name;
  return "signal: " + std::to_string(term_signal);
}

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return Fail("exec: no command");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDERR_FILENO);
  // Sockets and files of a busy daemon must not leak into host tools.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The daemon may block or ignore signals; the child starts clean.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, cargv[0], &setup.actions, &setup.attr, cargv.data(), environ);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    if (rc == ENOENT) return Fail("exec: " + Quote(argv[0]) + ": executable file not found in $PATH");
    return Fail(Error::FromErrno("exec: " + Quote(argv[0]), rc));
  }

  ProcessResult result;
  const int64_t deadline = options.timeout > 0 ? MonotonicNanos() + options.timeout : 0;
  char buf[16384];
  for (;;) {
    int wait_ms = -1;
    if (deadline != 0 && !result.timed_out) {
      const int64_t left = deadline - MonotonicNanos();
      if (left <= 0) {
        kill(pid, SIGKILL);
        result.timed_out = true;
      } else {
        wait_ms = static_cast<int>((left + kMillisecond - 1) / kMillisecond);
      }
    }
    pollfd p{fds[0], POLLIN, 0};
    const int pr = poll(&p, 1, result.timed_out ? -1 : wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) continue;  // deadline check at the top
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EOF: every writer (the child and its children) is gone
  }
  close(fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("wait", errno));
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace meshkeep::base
