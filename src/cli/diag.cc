/*
 * Implements `meshkeep diag`. It reads the flags, normalises the format, derives the three file
 * paths from the base directory and collects the report with CollectDiagReport. The report is then
 * printed as text through std::cout, or as JSON written straight to the standard output
 * descriptor.
 */
#include "cli/diag.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "cli/run.h"

namespace meshkeep::cli {
namespace {

// write may accept fewer bytes than asked, so the loop drops what was written and tries again
// until nothing is left. An interrupted call is retried, and any other error is returned naming
// /dev/stdout.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno("write /dev/stdout", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

int CmdDiag(const std::vector<std::string>& args, const base::Clock& clock) {
  FlagSet fs("diag");
  std::string format, base_dir;
  base::Duration timeout = 0;
  bool no_health = false;
  fs.String("format", &format, "text", "Output format: text|json");
  fs.String("base-dir", &base_dir, "/etc/meshkeep", "Config base directory (default: /etc/meshkeep)");
  fs.Duration("timeout", &timeout, kDiagDefaultTimeout, "Per-command timeout (e.g. 2s, 500ms)");
  fs.Bool("no-health", &no_health, false, "Do not try local /api/v1/health");
  // The name every list and status command takes for the same choice.
  std::string output;
  fs.Choice("output", &output, "text", {"text", "json"}, "Same as --format");
  fs.ParseNoArgsOrExit(args);
  // --output wins over --format only when it was given explicitly; its Choice already limits it to
  // text or json.
  if (fs.WasSet("output")) format = output;

  // Trimmed and lowercased, so " JSON " selects json; an empty or all-blank value falls back to
  // text.
  format = base::ToLower(base::TrimSpace(format));
  if (format.empty()) format = "text";
  if (format != "text" && format != "json") {
    std::cerr << "invalid --format: " << base::Quote(format) << " (expected text|json)\n";
    return 1;
  }
  DiagOptions options;
  // A zero or negative --timeout means the default, so "--timeout 0" still gives each command 3
  // seconds.
  options.timeout = timeout > 0 ? timeout : kDiagDefaultTimeout;
  options.no_health = no_health;
  options.clock = &clock;
  // The base directory as typed; only the file paths are cleaned.
  const config::Paths paths{base_dir, JoinPath(base_dir, "config.json"), JoinPath(base_dir, "node.json"),
                            JoinPath(base_dir, "state.json")};
  const DiagReport report = CollectDiagReport(paths, options);

  if (format == "json") {
    // The JSON goes to the descriptor directly and does not pass through std::cout's buffer;
    // nothing else has been written to std::cout by this point.
    if (auto s = WriteAll(STDOUT_FILENO, DiagReportJson(report)); !s) {
      std::cerr << "encode json: " << s.error().message() << "\n";
      return 1;
    }
    return 0;
  }
  PrintDiagText(std::cout, report);
  // Flushed so the whole text is out before the command returns its status.
  std::cout.flush();
  return 0;
}

}  // namespace meshkeep::cli
