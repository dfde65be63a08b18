/*
 * Builds the failure text that every runner shares, and runs a host tool as a child process with
 * the configured deadline and optional standard input. A start failure, a missed deadline, or a
 * bad exit status each becomes that failure text.
 */
#include "wg/runner.h"

#include "base/process.h"
#include "base/strings.h"

namespace meshkeep::wg {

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
  // The program name becomes argv[0], and the caller's arguments follow in their given order.
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions process_options;
  process_options.timeout = options_.timeout;
  process_options.input = input;
  auto done = base::RunProcess(argv, process_options);
  // A child that never started has no output, so the error ends with an empty output part.
  if (!done) return base::Fail(CommandError(program, args, done.error().message(), ""));
  // The output is trimmed before the deadline check, so a timeout error also carries whatever the
  // child printed before it was killed.
  std::string output(base::TrimSpace(done->output));
  // This check comes before the exit status, so a killed child is reported as a missed deadline
  // rather than by its status text.
  if (done->timed_out) {
    return base::Fail(
        CommandError(program, args, "killed after the " + base::FormatDuration(options_.timeout) + " deadline",
                     output));
  }
  if (!done->ok()) return base::Fail(CommandError(program, args, done->StatusText(), output));
  return output;
}

}  // namespace meshkeep::wg
