/*
 * Maps the first command-line argument to a command handler and returns the process exit code. Run
 * checks argv[1] against the version and help words before it searches the command table. "help X"
 * is answered by X's own "-h", and any other argument after a version or help word is refused with
 * exit code 2. The file also holds helpers the command groups share: IsHelpWord, PrintGroupUsage's
 * aligned subcommand list and ParseCommaSeparated.
 */
#include "cli/run.h"

#include <algorithm>
#include <iostream>
#include <span>

#include "base/build_info.h"
#include "base/strings.h"

namespace meshkeep::cli {
namespace {

// One row of the dispatch table: the exact, case-sensitive word from argv[1] and the handler that
// receives the remaining arguments and the clock.
struct Command {
  std::string_view name;
  int (*handler)(const std::vector<std::string>&, const base::Clock&);
};

// Searched linearly both by Run and by the "help X" path, and the first row whose name matches
// exactly wins.
constexpr Command kCommands[] = {
    {"init", &CmdInit}, {"join", &CmdJoin},     {"daemon", &CmdDaemon},
    {"diag", &CmdDiag}, {"token", &CmdToken},   {"client", &CmdClient},
    {"node", &CmdNode}, {"secure", &CmdSecure}, {"leave", &CmdLeave}, {"tls", &CmdTls},
};

constexpr std::string_view kVersionWords[] = {"version", "--version"};
constexpr std::string_view kHelpWords[] = {"help", "-h", "--help"};

// Exact, case-sensitive membership test; Run uses it for the version words and help words.
bool IsOneOf(std::string_view word, std::span<const std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

}  // namespace

void PrintUsage(std::ostream& out, std::string_view program) {
  out << "Usage: " << program << " <command> [flags]\n"
      << "Commands:\n"
      << "  init    Initialize a new meshkeep cluster node\n"
      << "  join    Join an existing meshkeep cluster\n"
      << "  daemon  Run meshkeep daemon\n"
      << "  diag    Collect a best-effort diagnostics report\n"
      << "  token   Manage join tokens (create/list/revoke)\n"
      << "  client  Manage static WireGuard clients\n"
      << "  node    Manage nodes (list/status/reachability/set/delete)\n"
      << "  secure  Manage a secure-mode cluster (enable/head/token/client)\n"
      << "  leave   Take this node out of the cluster and clean up the host\n"
      << "  tls     Give this node the cluster authority (init)\n"
      << "  version Print the version and exit\n"
      << "  help    Print this help and exit\n";
}

bool IsHelpWord(std::string_view word) {
  return word == "-h" || word == "-help" || word == "--help" || word == "help";
}

void PrintGroupUsage(std::ostream& out, std::string_view group,
                     std::initializer_list<Subcommand> subcommands) {
  // The widest name sets the column: each summary starts at column width + 4. With "enable" (6)
  // and "head" (4), "head" is followed by 4 spaces and "enable" by 2.
  size_t width = 0;
  for (const Subcommand& s : subcommands) width = std::max(width, s.name.size());
  out << "Usage: meshkeep " << group << " <subcommand> [flags]\n"
      << "Subcommands:\n";
  for (const Subcommand& s : subcommands) {
    out << "  " << s.name << std::string(width - s.name.size() + 2, ' ') << s.summary << "\n";
  }
  out << "Run 'meshkeep " << group << " <subcommand> -h' for its flags.\n";
}

// Example: " a, ,b " gives {"a", "b"}, while "," or an all-blank text gives nullopt, so callers
// can tell "no usable items" apart from a list.
std::optional<std::vector<std::string>> ParseCommaSeparated(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(text, ',')) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

int Run(int argc, char** argv, const base::Clock& clock) {
  // argc may be 0 when the process is started without argv[0], so the usage text falls back to a
  // fixed name.
  const std::string_view program = argc > 0 ? argv[0] : "meshkeep";
  if (argc < 2) {
    PrintUsage(std::cerr, program);
    return 1;
  }
  const std::string_view command = argv[1];
  // Everything after the command word; this is empty when argc is 2.
  const std::vector<std::string> args(argv + 2, argv + argc);
  const bool version = IsOneOf(command, kVersionWords);
  // Only exactly one argument is redirected. "help token create" and "help unknown" both reach the
  // refusal below instead.
  if (IsOneOf(command, kHelpWords) && args.size() == 1) {
    // "help token" is "token -h".
    for (const Command& c : kCommands) {
      if (c.name == args.front()) return c.handler({"-h"}, clock);
    }
  }
  // The exit code 2 marks a misused version or help word, while an unknown command exits 1.
  if ((version || IsOneOf(command, kHelpWords)) && !args.empty()) {
    // Refused like any other word a command does not take.
    std::cerr << "unexpected argument: " << args.front() << "\n";
    PrintUsage(std::cerr, program);
    return 2;
  }
  if (version) {
    std::cout << base::VersionLine(base::GetBuildInfo()) << "\n";
    return 0;
  }
  if (IsOneOf(command, kHelpWords)) {
    PrintUsage(std::cout, program);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.name == command) return c.handler(args, clock);
  }
  // No table row matched, so the usage goes to stderr and the exit code is 1.
  std::cerr << "unknown command: " << command << "\n";
  PrintUsage(std::cerr, program);
  return 1;
}

}  // namespace meshkeep::cli
