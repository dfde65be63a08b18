#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/quote.h"
#include "base/strings.h"

extern char** environ;

namespace meshkeep::base {
namespace {

// A child's deadline runs in real time whatever clock its caller keeps.
int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock().Monotonic().time_since_epoch())
      .count();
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

std::string NotFound(std::string_view program) {
  return "exec: " + Quote(program) + ": executable file not found in $PATH";
}

// After the group is killed, how long to wait for the pipes to close. Only a
// descendant that left the group (a daemonising tool) keeps them open; its
// output is not worth hanging for.
constexpr Duration kDrainAfterKill = 500 * kMillisecond;

// Both ends of one pipe, closed on every exit path.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void CloseWriteEnd() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
  void CloseReadEnd() {
    if (read_end >= 0) close(read_end);
    read_end = -1;
  }
  ~Pipe() {
    CloseWriteEnd();
    CloseReadEnd();
  }
};

// One captured stream: where its bytes go and whether some were dropped.
struct Capture {
  int fd;
  std::string* text;
  bool* truncated;
  void Keep(std::string_view data, size_t cap) {
    if (cap != 0 && text->size() + data.size() > cap) {
      *truncated = true;
      data = data.substr(0, cap - std::min(cap, text->size()));
    }
    text->append(data);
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
  Pipe in, out, err;
  if (options.input) {
    const std::string_view input = *options.input;
    if (input.size() > kMaxProcessInputBytes) {
      return Fail("input of " + std::to_string(input.size()) + " bytes exceeds the limit of " +
                  std::to_string(kMaxProcessInputBytes));
    }
    if (!in.Open()) return Fail(Error::FromErrno("pipe", errno));
    // Written whole while this process still holds the read end: it fits
    // (see kMaxProcessInputBytes), so the write neither blocks nor raises
    // SIGPIPE, and the child sees end of input after it.
    size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = ::write(in.write_end, input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno("write input", errno));
      off += static_cast<size_t>(n);
    }
    in.CloseWriteEnd();
  }
  if (!out.Open()) return Fail(Error::FromErrno("pipe", errno));
  if (options.separate_stderr && !err.Open()) return Fail(Error::FromErrno("pipe", errno));

  SpawnSetup setup;
  if (options.input) {
    posix_spawn_file_actions_adddup2(&setup.actions, in.read_end, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, options.separate_stderr ? err.write_end : out.write_end,
                                   STDERR_FILENO);
  // Sockets and files of a busy daemon must not leak into host tools.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The daemon may block or ignore signals; the child starts clean.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // A group of its own: a deadline kills the child's children too, which
  // would otherwise keep the pipes open after the child is gone.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      options.path.empty()
          ? posix_spawnp(&pid, cargv[0], &setup.actions, &setup.attr, cargv.data(), environ)
          : posix_spawn(&pid, options.path.c_str(), &setup.actions, &setup.attr, cargv.data(), environ);
  in.CloseReadEnd();
  out.CloseWriteEnd();
  err.CloseWriteEnd();
  if (rc != 0) {
    const std::string& program = options.path.empty() ? argv[0] : options.path;
    if (rc == ENOENT && program.find('/') == std::string::npos) return Fail(NotFound(program));
    return Fail(Error::FromErrno("exec: " + Quote(program), rc));
  }

  ProcessResult result;
  Capture captures[2] = {{out.read_end, &result.output, &result.output_truncated},
                         {err.read_end, &result.error_output, &result.error_output_truncated}};
  const int64_t deadline = options.timeout > 0 ? MonotonicNanos() + options.timeout : 0;
  int64_t drain_until = 0;
  char buf[16384];
  for (;;) {
    pollfd fds[2];
    Capture* owners[2];
    nfds_t n = 0;
    for (Capture& c : captures) {
      if (c.fd < 0) continue;
      fds[n] = pollfd{c.fd, POLLIN, 0};
      owners[n++] = &c;
    }
    if (n == 0) break;  // EOF on every pipe: the child and its children are gone
    const int64_t now = MonotonicNanos();
    if (deadline != 0 && !result.timed_out && now >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);  // in case the child moved to a group of its own
      result.timed_out = true;
      drain_until = now + kDrainAfterKill;
    }
    if (drain_until != 0 && now >= drain_until) break;  // a descendant escaped the group
    const int64_t until = drain_until != 0 ? drain_until : deadline;
    const int wait_ms = until == 0 ? -1 : static_cast<int>((until - now + kMillisecond - 1) / kMillisecond);
    const int pr = poll(fds, n, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Capture& c = *owners[i];
      const ssize_t got = read(c.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.Keep(std::string_view(buf, static_cast<size_t>(got)), options.max_output_bytes);
    }
  }
  for (Capture& c : captures) {
    if (c.fd >= 0) close(c.fd);
  }
  out.read_end = err.read_end = -1;  // closed above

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

Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return Fail(NotFound(name));
  auto executable = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (executable(path)) return path;
    struct stat st{};
    const int e = ::stat(path.c_str(), &st) != 0 ? errno : EACCES;
    return Fail(Error::FromErrno("exec: " + Quote(name), e));
  }
  const char* env = std::getenv("PATH");
  for (std::string_view dir : Split(env ? env : "", ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string path(dir);
    if (path.back() != '/') path.push_back('/');
    path.append(name);
    if (executable(path)) return path;
  }
  return Fail(NotFound(name));
}

}  // namespace meshkeep::base
