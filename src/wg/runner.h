// The one way host network control runs a tool such as `ip`, `wg`, `sysctl`
// or `iptables`.
//
// Every host operation of this package takes a CommandRunner& so the daemon
// passes a RealCommandRunner and tests pass a fake that records argv vectors
// and answers from a script. A runner is a seam, not a cache: it keeps no
// state between calls. RealCommandRunner is thread-safe (each call owns its
// child process); implementations used from several threads must be too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace meshkeep::wg {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs `program` with exactly `args` and waits for it. On success returns
  // standard output and standard error as one text with leading and trailing
  // white space removed. On a start failure or a non-zero exit returns the
  // error built by CommandError; no output is returned then.
  virtual base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Spawns the program found in PATH (posix_spawnp, no shell, environment
// inherited unchanged), with no time limit.
class RealCommandRunner final : public CommandRunner {
 public:
  base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) override;
};

// The error of a failed command:
// "<program> <args joined by single spaces> failed: <cause> (output: <output>)",
// where cause is "exit status N" for a non-zero exit or the start failure.
// Fakes use it to fail the way the real runner does.
base::Error CommandError(std::string_view program, const std::vector<std::string>& args,
                         std::string_view cause, std::string_view output);

}  // namespace meshkeep::wg
