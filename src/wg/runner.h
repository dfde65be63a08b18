// The one way host network control runs a tool such as `ip`, `wg`, `sysctl`
// or `iptables`.
//
// Every host operation of this package takes a CommandRunner& so the daemon
// passes a RealCommandRunner and tests pass a fake that records argv vectors
// and answers from a script. A runner is a seam, not a cache: it keeps no
// state between calls. RealCommandRunner is thread-safe (each call owns its
// child process); implementations used from several threads must be too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/process.h"

namespace meshkeep::wg {

// Host commands run while the daemon holds its state lock, so one that hangs
// (a stopped userspace WireGuard, a wedged netlink call) would stop health
// and state from ever answering again. The slowest legitimate command, a
// `wg set` with every peer of a large cluster, takes well under a second; 30 s
// leaves a loaded host ample room.
inline constexpr base::Duration kHostCommandTimeout = 30 * base::kSecond;

// The most standard input a command may be handed (see
// base::kMaxProcessInputBytes). The only input today is a 45-byte private key.
inline constexpr size_t kMaxCommandInputBytes = base::kMaxProcessInputBytes;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs `program` with exactly `args` and waits for it. `input`, when
  // given, is the child's whole standard input (otherwise it reads
  // /dev/null); it is how secrets reach a tool without touching the disk or
  // the argument list. On success returns standard output and standard error
  // as one text with leading and trailing white space removed. On a start
  // failure, a non-zero exit or a missed deadline returns the error built by
  // CommandError; no output is returned then.
  virtual base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                        std::optional<std::string_view> input = std::nullopt) = 0;
};

struct RealCommandRunnerOptions {
  // A command still running after this long is killed and fails; 0 means
  // no deadline.
  base::Duration timeout = kHostCommandTimeout;
};

// Spawns the program found in PATH (posix_spawnp, no shell, environment
// inherited unchanged).
class RealCommandRunner final : public CommandRunner {
 public:
  explicit RealCommandRunner(RealCommandRunnerOptions options = {}) : options_(options) {}

  base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                std::optional<std::string_view> input = std::nullopt) override;

 private:
  RealCommandRunnerOptions options_;
};

// The error of a failed command:
// "<program> <args joined by single spaces> failed: <cause> (output: <output>)",
// where cause is "exit status N" for a non-zero exit, "killed after the <d>
// deadline" for a missed deadline, or the start failure.
// Fakes use it to fail the way the real runner does.
base::Error CommandError(std::string_view program, const std::vector<std::string>& args,
                         std::string_view cause, std::string_view output);

}  // namespace meshkeep::wg
