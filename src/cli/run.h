// The command-line front end: dispatch of the first argument to a command.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace meshkeep::cli {

// Runs the command named by argv[1] and returns the process exit code.
int Run(int argc, char** argv);

void PrintUsage(std::ostream& out, std::string_view program);

// Splits at commas, trims each piece, drops empty ones; no list at all when
// nothing is left.
std::optional<std::vector<std::string>> ParseCommaSeparated(std::string_view text);

// Command handlers: the arguments after the command word in, exit code out.
int CmdInit(const std::vector<std::string>& args);
int CmdDaemon(const std::vector<std::string>& args);
int CmdJoin(const std::vector<std::string>& args);
int CmdDiag(const std::vector<std::string>& args);
int CmdToken(const std::vector<std::string>& args);
int CmdClient(const std::vector<std::string>& args);
int CmdNode(const std::vector<std::string>& args);
int CmdSecure(const std::vector<std::string>& args);
int CmdTls(const std::vector<std::string>& args);

}  // namespace meshkeep::cli
