// The command-line front end: dispatch of the first argument to a command.
#pragma once

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace meshkeep::cli {

// Runs the command named by argv[1] and returns the process exit code. Every
// time a command records or judges comes from `clock`.
int Run(int argc, char** argv, const base::Clock& clock = base::SystemClock());

void PrintUsage(std::ostream& out, std::string_view program);

// "-h", "-help", "--help" or "help": a request for a command group's own
// usage (the flag parser answers the same words after a subcommand).
bool IsHelpWord(std::string_view word);

// One subcommand of a command group and its one-line description.
struct Subcommand {
  std::string_view name;
  std::string_view summary;
};
// "Usage: meshkeep GROUP <subcommand> [flags]", one line per subcommand and
// where to find each one's flags.
void PrintGroupUsage(std::ostream& out, std::string_view group,
                     std::initializer_list<Subcommand> subcommands);

// Splits at commas, trims each piece, drops empty ones; no list at all when
// nothing is left.
std::optional<std::vector<std::string>> ParseCommaSeparated(std::string_view text);

// Command handlers: the arguments after the command word and the clock in,
// exit code out.
int CmdInit(const std::vector<std::string>& args, const base::Clock& clock);
int CmdDaemon(const std::vector<std::string>& args, const base::Clock& clock);
int CmdJoin(const std::vector<std::string>& args, const base::Clock& clock);
int CmdDiag(const std::vector<std::string>& args, const base::Clock& clock);
int CmdToken(const std::vector<std::string>& args, const base::Clock& clock);
int CmdClient(const std::vector<std::string>& args, const base::Clock& clock);
int CmdNode(const std::vector<std::string>& args, const base::Clock& clock);
int CmdSecure(const std::vector<std::string>& args, const base::Clock& clock);
int CmdLeave(const std::vector<std::string>& args, const base::Clock& clock);
int CmdTls(const std::vector<std::string>& args, const base::Clock& clock);

}  // namespace meshkeep::cli
