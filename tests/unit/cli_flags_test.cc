/*
 * Unit tests for the command-line flag parser and the top-level command dispatcher. Each FlagSet
 * test builds a fresh flag set and calls Parse with a word list and an error stream. It then
 * checks the returned Outcome, the bound variables, the words left in args() and the exact text
 * written. Failure and help cases also check that the usage summary follows any message.
 * ParseCommaSeparated is checked against an optional list, and RunCliCaptured drives the whole
 * entry point and captures the exit code, stdout and stderr.
 */
#include "cli/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "cli/run.h"
#include "fakes/cli_capture.h"

namespace meshkeep::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A flag set shaped like the commands': one flag of every kind.
struct Flags {
  // The set is named "init", and that name produces the "Usage of init:" header that the failure,
  // help and summary tests expect.
  FlagSet fs{"init"};
  // Each field starts at a value its flag never defaults to (-1, or true for the booleans), so
  // DefaultsAreSetWhenFlagsAreDefined can tell that defining a flag wrote its default.
  std::string name;
  std::string listen;
  int port = -1;
  int64_t big = -1;
  bool gw = true;
  bool nat = true;
  base::Duration timeout = -1;

  // The definitions are not in name order, yet the summary test expects them sorted by name, so
  // PrintUsage must sort and not keep definition order.
  Flags() {
    fs.String("network-name", &name, "", "Human-readable name of the overlay network");
    fs.String("api-listen", &listen, ":51821", "HTTP API listen address, e.g. :51821");
    fs.Int("wg-listen-port", &port, 0, "WireGuard listen port for this node (0 = auto)");
    fs.Int64("big", &big, 7, "A wide number");
    fs.Bool("gateway-forwarding", &gw, false, "Enable IP forwarding on this node (Linux only)");
    // This one-letter name makes the summary print its help on the same line after a tab ("
    // -n\tShort boolean") rather than on an indented second line.
    fs.Bool("n", &nat, false, "Short boolean");
    fs.Duration("timeout", &timeout, 5 * base::kSecond, "How long to wait");
  }
};

// Defaults must already be written when the constructor returns, before any Parse; the non-default
// starting values prove the write happened.
TEST(FlagSetTest, DefaultsAreSetWhenFlagsAreDefined) {
  Flags f;
  EXPECT_EQ(f.name, "");
  EXPECT_EQ(f.listen, ":51821");
  EXPECT_EQ(f.port, 0);
  EXPECT_EQ(f.big, 7);
  EXPECT_FALSE(f.gw);
  EXPECT_FALSE(f.nat);
  EXPECT_EQ(f.timeout, 5 * base::kSecond);
}

TEST(FlagSetTest, AcceptsEveryWayOfWritingAFlag) {
  struct Row {
    std::vector<std::string> args;
    std::string name;
    int port;
    bool gw;
    std::vector<std::string> rest;
  };
  // Non-boolean flags take the next word even when it starts with a dash ("-x", "-5"). Numbers
  // accept a sign, 0x/0o/0b prefixes, a leading 0 for octal and single underscores: "017" is 1*8+7
  // = 15, "0x_10" is 16, "0b101" is 5.
  const Row rows[] = {
      {{}, "", 0, false, {}},
      {{"-network-name", "n"}, "n", 0, false, {}},
      {{"--network-name", "n"}, "n", 0, false, {}},
      {{"--network-name=n"}, "n", 0, false, {}},
      {{"-network-name=a=b"}, "a=b", 0, false, {}},
      {{"--network-name="}, "", 0, false, {}},
      {{"--network-name", "-x"}, "-x", 0, false, {}},  // a value may look like a flag
      {{"--wg-listen-port", "51999"}, "", 51999, false, {}},
      {{"--wg-listen-port=0x10"}, "", 16, false, {}},
      {{"--wg-listen-port=51_820"}, "", 51820, false, {}},
      {{"--wg-listen-port=0x_10"}, "", 16, false, {}},
      {{"--wg-listen-port=0o17"}, "", 15, false, {}},
      {{"--wg-listen-port=017"}, "", 15, false, {}},
      {{"--wg-listen-port=0b101"}, "", 5, false, {}},
      {{"--wg-listen-port=+7"}, "", 7, false, {}},
      {{"--wg-listen-port", "-5"}, "", -5, false, {}},
      {{"--gateway-forwarding"}, "", 0, true, {}},
      {{"-gateway-forwarding=true"}, "", 0, true, {}},
      {{"--gateway-forwarding=false"}, "", 0, false, {}},
      {{"--gateway-forwarding=0"}, "", 0, false, {}},
      {{"--gateway-forwarding=T"}, "", 0, true, {}},
      // A bare boolean never takes the next word as its value.
      {{"--gateway-forwarding", "false"}, "", 0, true, {"false"}},
      // Parsing stops at the first word that is not a flag.
      {{"-network-name", "n", "extra", "--wg-listen-port", "1"},
       "n",
       0,
       false,
       {"extra", "--wg-listen-port", "1"}},
      {{"--", "--network-name", "n"}, "", 0, false, {"--network-name", "n"}},
      {{"-", "--network-name", "n"}, "", 0, false, {"-", "--network-name", "n"}},
      {{"--network-name", "a", "--network-name", "b"}, "b", 0, false, {}},  // the last one wins
  };
  // Every row gets a fresh Flags, so values from one row cannot leak into the next.
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    Flags f;
    std::ostringstream err;
    // A failed ASSERT here ends the whole test, not just this row, and prints whatever the parser
    // wrote to err.
    ASSERT_EQ(f.fs.Parse(r.args, err), FlagSet::Outcome::kOk) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(f.name, r.name);
    EXPECT_EQ(f.port, r.port);
    EXPECT_EQ(f.gw, r.gw);
    EXPECT_EQ(f.fs.args(), r.rest);
  }
}

// "1m30s" must come out as 60+30 = 90 seconds. The smallest int64 must be written with '=' so its
// leading '-' is read as part of the value. WasSet is true only for flags seen on the command
// line, not for those that merely hold defaults.
TEST(FlagSetTest, OtherKindsParse) {
  Flags f;
  std::ostringstream err;
  ASSERT_EQ(f.fs.Parse({"-n", "--timeout", "1m30s", "--big=-9223372036854775808"}, err),
            FlagSet::Outcome::kOk)
      << err.str();
  EXPECT_TRUE(f.nat);
  EXPECT_EQ(f.timeout, 90 * base::kSecond);
  EXPECT_EQ(f.big, INT64_MIN);
  EXPECT_TRUE(f.fs.WasSet("n"));
  EXPECT_TRUE(f.fs.WasSet("timeout"));
  EXPECT_FALSE(f.fs.WasSet("network-name"));
}

// Every failure returns kError and writes one reason line, then the usage summary. The reason
// names the flag with one dash however it was typed. Underscores are refused at the ends or
// doubled. "08" fails because a leading 0 means octal. A bare "5" is not a duration. "99999999999"
// is too big for int, and 9223372036854775808 is one past the int64 maximum.
TEST(FlagSetTest, FailuresPrintTheReasonAndTheSummary) {
  struct Row {
    std::vector<std::string> args;
    const char* message;
  };
  const Row rows[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--network-name"}, "flag needs an argument: -network-name"},
      {{"--wg-listen-port", "abc"}, "invalid value \"abc\" for flag -wg-listen-port: parse error"},
      {{"--wg-listen-port=1.5"}, "invalid value \"1.5\" for flag -wg-listen-port: parse error"},
      {{"--wg-listen-port="}, "invalid value \"\" for flag -wg-listen-port: parse error"},
      {{"--wg-listen-port=_1"}, "invalid value \"_1\" for flag -wg-listen-port: parse error"},
      {{"--wg-listen-port=1_"}, "invalid value \"1_\" for flag -wg-listen-port: parse error"},
      {{"--wg-listen-port=1__0"}, "invalid value \"1__0\" for flag -wg-listen-port: parse error"},
      {{"--wg-listen-port=08"}, "invalid value \"08\" for flag -wg-listen-port: parse error"},
      {{"--wg-listen-port=0x"}, "invalid value \"0x\" for flag -wg-listen-port: parse error"},
      {{"--wg-listen-port", "99999999999"},
       "invalid value \"99999999999\" for flag -wg-listen-port: value out of range"},
      {{"--big", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -big: value out of range"},
      {{"--gateway-forwarding=maybe"},
       "invalid boolean value \"maybe\" for -gateway-forwarding: parse error"},
      {{"--timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"---network-name", "n"}, "bad flag syntax: ---network-name"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    Flags f;
    std::ostringstream err;
    // EXPECT rather than ASSERT, so a wrong outcome in one row still lets the message check and
    // later rows run.
    EXPECT_EQ(f.fs.Parse(r.args, err), FlagSet::Outcome::kError);
    EXPECT_THAT(err.str(), StartsWith(std::string(r.message) + "\nUsage of init:\n"));
  }
}

// A help word stops parsing with kHelp wherever it appears, even after a valid flag and before an
// undefined one. The output then holds the summary with no reason line, and "-h=1" counts as help
// too.
TEST(FlagSetTest, HelpRequestPrintsOnlyTheSummary) {
  for (const char* h : {"-h", "--h", "-help", "--help", "-h=1"}) {
    SCOPED_TRACE(h);
    Flags f;
    std::ostringstream err;
    EXPECT_EQ(f.fs.Parse({"--network-name", "n", h, "--bogus"}, err), FlagSet::Outcome::kHelp);
    EXPECT_THAT(err.str(), StartsWith("Usage of init:\n"));
  }
}

// Flags are listed by name. Types are named for string, int and duration but not for bools.
// Defaults are shown only when non-zero: "" for strings, 0 and false are left out. A string
// default is quoted and a duration is printed as "5s".
TEST(FlagSetTest, SummaryListsEveryFlagWithHelpAndDefault) {
  Flags f;
  std::ostringstream out;
  f.fs.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of init:\n"
            "  -api-listen string\n"
            "    \tHTTP API listen address, e.g. :51821 (default \":51821\")\n"
            "  -big int\n"
            "    \tA wide number (default 7)\n"
            "  -gateway-forwarding\n"
            "    \tEnable IP forwarding on this node (Linux only)\n"
            "  -n\tShort boolean\n"
            "  -network-name string\n"
            "    \tHuman-readable name of the overlay network\n"
            "  -timeout duration\n"
            "    \tHow long to wait (default 5s)\n"
            "  -wg-listen-port int\n"
            "    \tWireGuard listen port for this node (0 = auto)\n");
}

// A help text that names its default is not given it a second time.
TEST(FlagSetTest, DefaultShownOnce) {
  // Without that check, the non-zero default 51821 would be appended as "(default 51821)", the way
  // -big's default of 7 is.
  FlagSet fs("join");
  int port = 0;
  fs.Int("api-port", &port, 51821, "Cluster node API port for join (default: 51821)");
  std::ostringstream out;
  fs.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of join:\n  -api-port int\n    \tCluster node API port for join (default: 51821)\n");
}

// Choice trims spaces and lowercases before matching, so " JSON " becomes "json". Each definition
// rewrites the default "text" into output, so reusing the variable across iterations does not
// carry a value over.
TEST(FlagSetTest, ChoiceTakesOnlyItsWords) {
  std::string output;
  for (const auto& [arg, want] : std::vector<std::pair<std::string, std::string>>{
           {"--output=json", "json"}, {"--output= JSON ", "json"}, {"--output=text", "text"}}) {
    SCOPED_TRACE(arg);
    FlagSet fs("node list");
    fs.Choice("output", &output, "text", {"text", "json"}, "Output format: text|json");
    std::ostringstream err;
    ASSERT_EQ(fs.Parse({arg}, err), FlagSet::Outcome::kOk) << err.str();
    EXPECT_EQ(output, want);
  }
  FlagSet fs("node list");
  fs.Choice("output", &output, "text", {"text", "json"}, "Output format: text|json");
  std::ostringstream err;
  // A word outside the list fails with the allowed words joined by '|' as the reason.
  EXPECT_EQ(fs.Parse({"--output", "yaml"}, err), FlagSet::Outcome::kError);
  EXPECT_THAT(
      err.str(),
      StartsWith("invalid value \"yaml\" for flag -output: expected text|json\nUsage of node list:\n"));
}

// With a limit of one positional word, the second word is the one reported. The same err stream is
// reused, so the StartsWith check also proves the successful first call wrote nothing.
TEST(FlagSetTest, ParseMaxArgsRefusesTheWordAfterTheLast) {
  FlagSet fs("token revoke");
  std::ostringstream err;
  EXPECT_EQ(fs.ParseMaxArgs({"a"}, 1, err), FlagSet::Outcome::kOk);
  EXPECT_EQ(fs.ParseMaxArgs({"a", "b", "c"}, 1, err), FlagSet::Outcome::kError);
  EXPECT_THAT(err.str(), StartsWith("unexpected argument: b\nUsage of token revoke:\n"));
}

// Pieces are split on commas and trimmed of spaces, tabs and newlines. Empty pieces are dropped,
// while duplicates, order and inner spaces are kept. Input with nothing left yields nullopt rather
// than an empty vector.
TEST(ParseCommaSeparatedTest, TrimsAndDropsEmptyPieces) {
  using List = std::optional<std::vector<std::string>>;
  struct Row {
    const char* in;
    List want;
  };
  const Row rows[] = {
      {" 10.1.0.0/16 , ,10.2.0.0/16,", std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}},
      {"a", std::vector<std::string>{"a"}},
      {"b,a,b", std::vector<std::string>{"b", "a", "b"}},
      {"\t10.1.0.0/16\n", std::vector<std::string>{"10.1.0.0/16"}},
      {"x y, z", std::vector<std::string>{"x y", "z"}},
      {"", std::nullopt},
      {" , ", std::nullopt},
      {",,,", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(ParseCommaSeparated(r.in), r.want);
  }
}

// Command list that follows the "Usage:" line both when no command is given and when the command
// word is unknown.
constexpr std::string_view kUsageTail =
    "Commands:\n"
    "  init    Initialize a new meshkeep cluster node\n"
    "  join    Join an existing meshkeep cluster\n"
    "  daemon  Run meshkeep daemon\n"
    "  diag    Collect a best-effort diagnostics report\n"
    "  token   Manage join tokens (create/list/revoke)\n"
    "  client  Manage static WireGuard clients\n"
    "  node    Manage nodes (list/status/reachability/set/delete)\n"
    "  secure  Manage a secure-mode cluster (enable/head/token/client)\n"
    "  leave   Take this node out of the cluster and clean up the host\n"
    "  tls     Give this node the cluster authority (init)\n"
    "  version Print the version and exit\n"
    "  help    Print this help and exit\n";

// The usage line repeats argv[0] exactly as given, path included; exit code is 1 and stdout stays
// empty.
TEST(RunTest, NoCommandPrintsUsage) {
  const auto r = testing::RunCliCaptured({"/usr/sbin/meshkeep"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage: /usr/sbin/meshkeep <command> [flags]\n" + std::string(kUsageTail));
}

// Command words match only exactly: "INIT", "Init", "bogus" and the empty word all get the same
// unknown-command line plus usage. The flags after them never reach any parser.
TEST(RunTest, CommandWordsAreCaseSensitive) {
  for (const char* word : {"INIT", "Init", "bogus", ""}) {
    SCOPED_TRACE(word);
    const auto r = testing::RunCliCaptured({"meshkeep", word, "--network-name", "n"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown command: " + std::string(word) + "\nUsage: meshkeep <command> [flags]\n" +
                         std::string(kUsageTail));
  }
}

// An empty "--network-cidr=" is treated like a missing one and yields the same message and exit
// code 1.
TEST(RunTest, InitRequiresNameAndNetwork) {
  // Without a network these calls cannot get as far as the real base directory.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"meshkeep", "init"},
        {"meshkeep", "init", "--network-name", "n", "--network-cidr="}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const auto r = testing::RunCliCaptured(words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--network-name and --network-cidr are required\n");
  }
}

}  // namespace
}  // namespace meshkeep::cli
