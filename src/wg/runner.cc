#include "wg/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

extern char** environ;

namespace meshkeep::wg {
namespace {

int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * base::kSecond + ts.tv_nsec;
}

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int* Slot() { return &fd_; }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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

// base::RunProcess with `input` as the child's standard input. The input is
// written whole into the pipe before the child starts (it fits: see
// kMaxCommandInputBytes), so the child can never block the parent on it and
// no secret outlives the call anywhere but in the child.
// TODO(process): fold into base::ProcessOptions once the process runner
// takes standard input.
base::Result<base::ProcessResult> RunWithInput(const std::vector<std::string>& argv, std::string_view input,
                                               base::Duration timeout) {
  if (input.size() > kMaxCommandInputBytes) {
    return base::Fail("input of " + std::to_string(input.size()) + " bytes exceeds the limit of " +
                      std::to_string(kMaxCommandInputBytes));
  }
  int in_fds[2];
  if (pipe2(in_fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno("pipe", errno));
  Fd in_read, in_write;
  *in_read.Slot() = in_fds[0];
  *in_write.Slot() = in_fds[1];
  size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = ::write(in_write.get(), input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno("write input", errno));
    off += static_cast<size_t>(n);
  }
  in_write.Close();  // the child sees end of input after it

  int out_fds[2];
  if (pipe2(out_fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno("pipe", errno));
  Fd out_read, out_write;
  *out_read.Slot() = out_fds[0];
  *out_write.Slot() = out_fds[1];

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // A group of its own, so the deadline also ends whatever the tool started.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, cargv[0], &setup.actions, &setup.attr, cargv.data(), environ);
  in_read.Close();
  out_write.Close();
  if (rc == ENOENT) return base::Fail("exec: " + base::Quote(argv[0]) + ": executable file not found in $PATH");
  if (rc != 0) return base::Fail(base::Error::FromErrno("exec: " + base::Quote(argv[0]), rc));

  base::ProcessResult result;
  const int64_t deadline = timeout > 0 ? MonotonicNanos() + timeout : 0;
  char buf[16384];
  for (;;) {
    int wait_ms = -1;
    if (deadline != 0 && !result.timed_out) {
      const int64_t left = deadline - MonotonicNanos();
      if (left <= 0) {
        kill(-pid, SIGKILL);
        result.timed_out = true;
      } else {
        wait_ms = static_cast<int>((left + base::kMillisecond - 1) / base::kMillisecond);
      }
    }
    pollfd p{out_read.get(), POLLIN, 0};
    const int pr = poll(&p, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) continue;
    const ssize_t n = read(out_read.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  out_read.Close();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::Error::FromErrno("wait", errno));
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

base::Error CommandError(std::string_view program, const std::vector<std::string>& args,
                         std::string_view cause, std::string_view output) {
  std::string text(program);
  text += ' ';
  // Joined even when empty, so a command without arguments reads "prog  failed".
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  text += " failed: ";
  text += cause;
  text += " (output: ";
  text += output;
  text += ')';
  return base::Error(std::move(text));
}

base::Result<std::string> RealCommandRunner::Run(const std::string& program, const std::vector<std::string>& args,
                                                 std::optional<std::string_view> input) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions process_options;
  process_options.timeout = options_.timeout;
  auto done = input ? RunWithInput(argv, *input, options_.timeout) : base::RunProcess(argv, process_options);
  if (!done) return base::Fail(CommandError(program, args, done.error().message(), ""));
  std::string output(base::TrimSpace(done->output));
  if (done->timed_out) {
    return base::Fail(
        CommandError(program, args, "killed after the " + base::FormatDuration(options_.timeout) + " deadline",
                     output));
  }
  if (!done->ok()) return base::Fail(CommandError(program, args, done->StatusText(), output));
  return output;
}

}  // namespace meshkeep::wg
