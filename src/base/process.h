// Running a program with an argument vector (never a shell).
//
// Standard output and standard error are captured through pipes that are
// drained while the child runs, so a chatty child cannot block: together in
// one buffer by default, or each in its own. The child gets the given input,
// or /dev/null, as standard input, inherits no other descriptors and runs in a process group
// of its own, so a deadline ends whatever it started as well. Every child is
// reaped. Thread-safe: each call owns its child and pipes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace meshkeep::base {

// The most standard input a child may be handed. The input is written whole
// into the pipe before the child starts, which a pipe always holds without a
// reader up to one page: the parent can then never block on a child that
// does not read, nor be hit by SIGPIPE from one that exits early. Inputs are
// secrets handed to host tools (a 45-byte private key), never bulk data.
inline constexpr size_t kMaxProcessInputBytes = 4096;

struct ProcessResult {
  std::string output;        // stdout and stderr interleaved (stdout alone when separated), untrimmed
  std::string error_output;  // stderr, when ProcessOptions::separate_stderr
  bool output_truncated = false;        // bytes of `output` beyond the cap were dropped
  bool error_output_truncated = false;  // the same for `error_output`
  int exit_code = -1;      // valid when exited
  bool exited = false;     // false when a signal ended the child
  int term_signal = 0;     // the signal that ended it, when !exited
  bool timed_out = false;  // killed because the deadline passed

  bool ok() const { return exited && exit_code == 0; }
  // "exit status N", "signal: killed", ...
  std::string StatusText() const;
};

struct ProcessOptions {
  // Kill the child's process group (SIGKILL) when it runs longer; 0 means no
  // deadline.
  Duration timeout = 0;
  // Capture standard error apart from standard output.
  bool separate_stderr = false;
  // Keep at most this many bytes of each captured stream; the rest is read
  // and dropped, so the child never blocks on a full pipe. 0 keeps all.
  size_t max_output_bytes = 0;
  // The program file to run (argv[0] stays as given); empty looks argv[0] up
  // in PATH.
  std::string path;
  // The child's whole standard input (at most kMaxProcessInputBytes; more
  // fails the call before anything starts); unset gives it /dev/null. The
  // bytes must outlive the call. This is how secrets reach a tool without
  // touching the disk or the argument list.
  std::optional<std::string_view> input;
};

// Starts argv[0], waits for it and returns what it did. An error means it
// could not be started at all, e.g.
// `exec: "wg": executable file not found in $PATH`.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The file that running `name` would start: `name` itself when it contains a
// "/", otherwise the first regular file with an execute bit in the absolute
// directories of PATH. Relative PATH entries are skipped, so a root process
// never runs a program from whatever directory it was started in. Error:
// `exec: "nft": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);

}  // namespace meshkeep::base
