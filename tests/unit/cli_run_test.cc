// The dispatch words every command line shares (version, help) and the
// refusal of stray words by the commands that take none. A refusal ends the
// process, so those cases run as death tests in a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/build_info.h"
#include "cli/run.h"
#include "fakes/cli_capture.h"

namespace meshkeep::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Run on the real standard streams, for death tests: the child's standard
// error is what they match.
int RunRaw(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return Run(static_cast<int>(words.size()), argv.data());
}

TEST(RunTest, VersionWordsPrintTheBuildOnStandardOutput) {
  const base::BuildInfo& b = base::GetBuildInfo();
  for (const char* word : {"version", "--version"}) {
    SCOPED_TRACE(word);
    const auto r = testing::RunCliCaptured({"meshkeep", word});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, base::VersionLine(b) + "\n");
    EXPECT_THAT(r.out,
                MatchesRegex("meshkeep [0-9]+\\.[0-9]+\\.[0-9]+ \\(([0-9a-f]{40}|unknown)(, dirty)?\\)\n"));
  }
}

TEST(RunTest, VersionLineShapes) {
  struct Row {
    base::BuildInfo info;
    std::string want;
  };
  const Row rows[] = {
      {{"gcc", "meshkeep", "0.1.0", "abc123", "", "false"}, "meshkeep 0.1.0 (abc123)"},
      {{"gcc", "meshkeep", "0.1.0", "abc123", "", "true"}, "meshkeep 0.1.0 (abc123, dirty)"},
      {{"gcc", "meshkeep", "0.1.0", "", "", ""}, "meshkeep 0.1.0 (unknown)"},
      {{"gcc", "meshkeep", "", "", "", "true"}, "meshkeep unknown (unknown, dirty)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(base::VersionLine(r.info), r.want);
  }
}

TEST(RunTest, HelpWordsPrintTheUsageOnStandardOutput) {
  std::ostringstream usage;
  PrintUsage(usage, "meshkeep");
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    const auto r = testing::RunCliCaptured({"meshkeep", word});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, usage.str());
  }
}

// "version extra" and "help extra" are refused like the stray words of the
// commands; "help COMMAND" is "COMMAND -h".
TEST(RunTest, VersionAndHelpTakeNoStrayWords) {
  for (const char* word : {"version", "--version", "help", "--help"}) {
    SCOPED_TRACE(word);
    const auto r = testing::RunCliCaptured({"meshkeep", word, "extra"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err,
                ::testing::StartsWith("unexpected argument: extra\nUsage: meshkeep <command> [flags]\n"));
  }
  const auto group = testing::RunCliCaptured({"meshkeep", "help", "token"});
  EXPECT_EQ(group.code, 0);
  EXPECT_EQ(group.out, testing::RunCliCaptured({"meshkeep", "token", "-h"}).out);
}

// A help word after a command group lists its subcommands on standard
// output, exit 0, as the flag parser does after a subcommand.
TEST(RunTest, GroupsAnswerHelpWithTheirSubcommands) {
  for (const char* group : {"token", "client", "node", "secure"}) {
    for (const char* word : {"-h", "--help", "help"}) {
      SCOPED_TRACE(std::string(group) + " " + word);
      const auto r = testing::RunCliCaptured({"meshkeep", group, word});
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_THAT(r.out,
                  ::testing::StartsWith("Usage: meshkeep " + std::string(group) + " <subcommand> [flags]\n"));
      EXPECT_THAT(r.out, HasSubstr(" -h' for its flags.\n"));
    }
  }
  const auto list = testing::RunCliCaptured({"meshkeep", "token", "-h"});
  EXPECT_EQ(list.out,
            "Usage: meshkeep token <subcommand> [flags]\n"
            "Subcommands:\n"
            "  create  Create a join token (--ttl seconds)\n"
            "  list    List join tokens\n"
            "  revoke  Revoke a join token: revoke TOKEN-ID\n"
            "Run 'meshkeep token <subcommand> -h' for its flags.\n");
}

TEST(RunTest, OtherDashWordsAreStillUnknownCommands) {
  for (const char* word : {"-version", "--HELP", "-help", "versions"}) {
    SCOPED_TRACE(word);
    const auto r = testing::RunCliCaptured({"meshkeep", word});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("unknown command: " + std::string(word) + "\n"));
  }
}

// Commands without positional arguments refuse a stray word, wherever it
// stands, instead of silently dropping every flag after it. None of these
// gets as far as a file or the host: parsing ends the process first. The rows
// are built so that, should the refusal ever regress, the command still stops
// short of the host (no network CIDR for init, a closed loopback port for
// join, no cluster for daemon).
TEST(RunDeathTest, StrayWordsAreRefusedByCommandsThatTakeNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    std::vector<std::string> words;
    std::string stray;
  };
  const std::vector<Row> rows = {
      {{"init", "--network-name", "n", "oops", "--network-cidr", "10.5.0.0/16", "--gateway-nat"}, "oops"},
      {{"init", "extra"}, "extra"},
      {{"init", "--network-name=n", "--", "--gateway-nat"}, "--gateway-nat"},
      {{"join", "--cluster-ip", "127.0.0.1:1", "--cluster-token", "t", "now"}, "now"},
      {{"join", "-"}, "-"},
      {{"daemon", "start"}, "start"},
      {{"daemon", "--", "x"}, "x"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> words = {"meshkeep"};
    words.insert(words.end(), r.words.begin(), r.words.end());
    SCOPED_TRACE(::testing::PrintToString(words));
    const std::string usage_of = "Usage of " + r.words.front() + ":";
    EXPECT_EXIT(RunRaw(words), ::testing::ExitedWithCode(2),
                "^unexpected argument: " + r.stray + "\n" + usage_of);
  }
}

TEST(RunDeathTest, DaemonFlagsParseLikeEveryCommand) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Help ends the process before any lock is taken or file read.
  // A command without flags says so, and what it does instead.
  const std::string usage = "^Usage of daemon:\n  \\(no flags\\) runs the node daemon in the foreground";
  EXPECT_EXIT(RunRaw({"meshkeep", "daemon", "-h"}), ::testing::ExitedWithCode(0), usage);
  EXPECT_EXIT(RunRaw({"meshkeep", "daemon", "--help"}), ::testing::ExitedWithCode(0), usage);
  EXPECT_EXIT(RunRaw({"meshkeep", "daemon", "--anything"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -anything\nUsage of daemon:\n  \\(no flags\\)");
}

}  // namespace
}  // namespace meshkeep::cli
