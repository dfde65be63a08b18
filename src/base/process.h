// Running a program from PATH with an argument vector (never a shell).
//
// Standard output and standard error are captured together through one pipe
// that is drained while the child runs, so a chatty child cannot block. The
// child gets /dev/null as standard input and inherits no other descriptors.
// Every child is reaped. Thread-safe: each call owns its child and pipe.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace meshkeep::base {

struct ProcessResult {
  std::string output;      // stdout and stderr interleaved, untrimmed
  int exit_code = -1;      // valid when exited
  bool exited = false;     // false when a signal ended the child
  int term_signal = 0;     // the signal that ended it, when !exited
  bool timed_out = false;  // killed because the deadline passed

  bool ok() const { return exited && exit_code == 0; }
  // "exit status N", "signal: killed", ...
  std::string StatusText() const;
};

struct ProcessOptions {
  // Kill the child (SIGKILL) when it runs longer; 0 means no deadline.
  Duration timeout = 0;
};

// Starts argv[0] (looked up in PATH), waits for it and returns what it did.
// An error means it could not be started at all, e.g.
// `exec: "wg": executable file not found in $PATH`.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace meshkeep::base
