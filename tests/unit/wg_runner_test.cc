/*
 * Checks RealCommandRunner, which runs real processes and returns their combined, trimmed output.
 * It feeds optional text on stdin, enforces an input limit and a deadline, and reports failures
 * through the CommandError message format. A fixture puts hanging stub tools first on PATH to
 * exercise the deadline, also through ConfigureInterface. The remaining tests pin the
 * FakeCommandRunner used by the other suites: prefix and exact rules where the last match wins,
 * response sequences, nth-call failures, strict mode, reentrant handlers and recording under
 * concurrent calls.
 */
#include "wg/runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "wg/interface.h"

#include "fakes/fake_runner.h"

namespace meshkeep::wg {
namespace {

using fakes::FakeCommandRunner;

TEST(RealCommandRunner, ReturnsTrimmedCombinedOutput) {
  RealCommandRunner runner;
  // stdout and stderr share one stream, and the whole result is trimmed: "  \n out\n" followed by
  // "err \n\n" becomes "out\nerr".
  auto out = runner.Run("sh", {"-c", "printf '  \\n out\\n'; printf 'err \\n\\n' >&2"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "out\nerr");
}

TEST(RealCommandRunner, PassesArgumentsWithoutAShell) {
  RealCommandRunner runner;
  // printf reuses "%s|" for each argument; $HOME and * reach it literally, and the empty argument
  // still yields one "|".
  auto out = runner.Run("printf", {"%s|", "a b", "$HOME", "*", ""});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "a b|$HOME|*||");
}

TEST(RealCommandRunner, FailureTexts) {
  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  // Messages read "<program> <args joined by spaces> failed: <reason> (output: <trimmed output>)".
  // With no arguments this leaves two spaces before "failed".
  const std::vector<Row> rows = {
      {"non-zero exit carries status and trimmed output",
       "sh",
       {"-c", "echo ' Error: nope '; exit 2"},
       "sh -c echo ' Error: nope '; exit 2 failed: exit status 2 (output: Error: nope)"},
      {"silent failure", "false", {}, "false  failed: exit status 1 (output: )"},
      {"program not in PATH",
       "meshkeep-no-such-tool",
       {"a", "b"},
       "meshkeep-no-such-tool a b failed: exec: \"meshkeep-no-such-tool\": executable file not found in "
       "$PATH "
       "(output: )"},
  };
  RealCommandRunner runner;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = runner.Run(row.program, row.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), row.want);
  }
}

TEST(RealCommandRunner, InputIsTheChildsWholeStandardInput) {
  RealCommandRunner runner;
  EXPECT_EQ(runner.Run("cat", {}, "key material").value_or("?"), "key material");
  EXPECT_EQ(runner.Run("cat", {}, "").value_or("?"), "");
  EXPECT_EQ(runner.Run("cat", {}).value_or("?"), "");  // /dev/null without input
  // A tool that never reads its input does not block or fail the call.
  EXPECT_EQ(runner.Run("echo", {"ignored"}, "unread").value_or("?"), "ignored");

  auto failed = runner.Run("sh", {"-c", "cat; exit 3"}, "seen");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sh -c cat; exit 3 failed: exit status 3 (output: seen)");

  auto missing = runner.Run("meshkeep-no-such-tool", {}, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "meshkeep-no-such-tool  failed: exec: \"meshkeep-no-such-tool\": executable file not found in $PATH "
            "(output: )");

  // Going one byte over the 4096-byte limit is rejected with the size in the message and empty
  // output.
  auto huge = runner.Run("cat", {}, std::string(kMaxCommandInputBytes + 1, 'k'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "cat  failed: input of 4097 bytes exceeds the limit of 4096 (output: )");
}

// A `wg` that hangs, as it does while the userspace WireGuard it talks to is
// stopped, found first on PATH.
class HangingTool : public ::testing::Test {
 protected:
  // Builds a unique temp directory holding a `wg` stub that prints "started" and then sleeps 60 s,
  // and an `ip` stub that exits at once. The stubs are made owner-executable and put ahead of the
  // old PATH.
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "wg-runner-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    for (const char* name : {"wg", "ip"}) {
      const std::string path = dir_ + "/" + name;
      std::ofstream(path) << (std::string(name) == "wg" ? "#!/bin/sh\necho started\nexec sleep 60\n" : "#!/bin/sh\n");
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    // Falls back to a basic search path when PATH is unset, so TearDown always has a value to
    // restore.
    old_path_ = path != nullptr ? path : "/usr/bin:/bin";
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  // Restores PATH before removing the directory, so later tests never search a deleted path.
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  std::string dir_, old_path_;
};

TEST_F(HangingTool, DeadlineKillsTheCommandAndFailsItsStep) {
  // A 1 s deadline keeps the 60 s sleep from holding up the test.
  RealCommandRunner runner({.timeout = base::kSecond});
  const auto start = std::chrono::steady_clock::now();
  auto shown = runner.Run("wg", {"show", "mk0", "peers"});
  ASSERT_FALSE(shown);
  // Output written before the kill, "started", is still reported.
  EXPECT_EQ(shown.error().message(), "wg show mk0 peers failed: killed after the 1s deadline (output: started)");

  // The same through the input path, as the key is set, and as the error of
  // the step that ran it.
  auto st = ConfigureInterface(runner, "mk0", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", 51820,
                               "10.99.0.2/24", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "wg set: wg set mk0 private-key /dev/stdin listen-port 51820 failed: killed after the 1s deadline "
            "(output: started)");
  // Killed, not waited for: far below the tool's own 60 s (a loose bound for
  // a loaded machine, not a speed target).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(RealCommandRunner, DefaultDeadlineIsTheHostCommandTimeout) {
  EXPECT_EQ(RealCommandRunnerOptions{}.timeout, kHostCommandTimeout);
  // The default deadline is 30 s.
  EXPECT_EQ(kHostCommandTimeout, 30 * base::kSecond);
}

TEST(CommandError, JoinsArgumentsWithSingleSpaces) {
  EXPECT_EQ(
      CommandError("ip", {"link", "add", "dev", "meshkeep0", "type", "wireguard"}, "exit status 2",
                   "Error: Unknown device type.")
          .message(),
      "ip link add dev meshkeep0 type wireguard failed: exit status 2 (output: Error: Unknown device type.)");
}

TEST(FakeCommandRunner, RecordsCallsAndDefaultsToEmptySuccess) {
  FakeCommandRunner fake;
  // An unscripted command succeeds with empty output, and each call is recorded as its full argv
  // with the program first.
  ASSERT_EQ(fake.Run("ip", {"link", "show", "dev", "x"}).value_or("?"), "");
  ASSERT_TRUE(fake.Run("wg", {}));
  EXPECT_EQ(fake.calls(),
            (std::vector<std::vector<std::string>>{{"ip", "link", "show", "dev", "x"}, {"wg"}}));
  EXPECT_EQ(fake.CallsText(), "ip link show dev x\nwg\n");
  fake.ClearCalls();
  EXPECT_EQ(fake.CallsText(), "");
}

TEST(FakeCommandRunner, LastMatchingRuleAnswers) {
  FakeCommandRunner fake;
  fake.On({"wg"}).Return("any wg");
  fake.On({"wg", "show"}).Return("show");
  fake.OnExact({"wg", "show", "a", "peers"}).Return("exact");
  // Trace: {"show","a","peers","x"} is longer than the exact rule, so the "wg show" prefix rule
  // answers. The later On({"wg"}) then outranks even the exact rule, because the newest matching
  // rule wins.
  EXPECT_EQ(fake.Run("wg", {"set", "a"}).value(), "any wg");
  EXPECT_EQ(fake.Run("wg", {"show", "b"}).value(), "show");
  EXPECT_EQ(fake.Run("wg", {"show", "a", "peers"}).value(), "exact");
  EXPECT_EQ(fake.Run("wg", {"show", "a", "peers", "x"}).value(), "show");
  fake.On({"wg"}).Return("override");
  EXPECT_EQ(fake.Run("wg", {"show", "a", "peers"}).value(), "override");
}

TEST(FakeCommandRunner, ResponsesRunInTurnAndTheLastRepeats) {
  FakeCommandRunner fake;
  // Each call takes the next response in the chain, and the last one (Do, echoing the final
  // argument) answers every call after that.
  fake.On({"x"}).Return("a").Fail("second fails").Do([](const FakeCommandRunner::Argv& argv) {
    return base::Result<std::string>(argv.back());
  });
  EXPECT_EQ(fake.Run("x", {"1"}).value(), "a");
  EXPECT_EQ(fake.Run("x", {"2"}).error().message(), "second fails");
  EXPECT_EQ(fake.Run("x", {"3"}).value(), "3");
  EXPECT_EQ(fake.Run("x", {"4"}).value(), "4");
}

TEST(FakeCommandRunner, FailExitReadsLikeTheRealRunner) {
  FakeCommandRunner fake;
  // FailExit builds the same message CommandError would for exit status 2.
  fake.On({"ip", "link", "add"}).FailExit(2, "Error: Unknown device type.");
  EXPECT_EQ(fake.Run("ip", {"link", "add", "dev", "mk0", "type", "wireguard"}).error().message(),
            "ip link add dev mk0 type wireguard failed: exit status 2 (output: Error: Unknown device type.)");
}

TEST(FakeCommandRunner, FailOnHitsOnlyTheNthMatchingCall) {
  FakeCommandRunner fake;
  fake.On({"wg", "set"}).Return("ok");
  // Only matching calls are counted, so the `ip` noise does not shift the third `wg set` call. The
  // failing call is still recorded among the five.
  fake.FailOn({"wg", "set"}, 3, "boom");
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    (void)fake.Run("ip", {"noise"});
    auto r = fake.Run("wg", {"set", std::to_string(i)});
    got.push_back(r ? *r : "error: " + r.error().message());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "ok", "error: boom", "ok", "ok"}));
  EXPECT_EQ(fake.CallsStartingWith({"wg", "set"}).size(), 5u);
}

TEST(FakeCommandRunner, StrictModeRejectsUnscriptedCommands) {
  FakeCommandRunner fake;
  fake.SetStrict(true);
  // A rule given no response still answers with empty success; in strict mode only commands that
  // match no rule fail.
  fake.On({"ip", "route"});
  EXPECT_TRUE(fake.Run("ip", {"route", "show"}));
  EXPECT_EQ(fake.Run("ip", {"link"}).error().message(), "fake runner: unexpected command: ip link");
}

TEST(FakeCommandRunner, HandlersMayCallBackIntoTheFake) {
  FakeCommandRunner fake;
  // The call is recorded before the handler runs, so it reads 1, and reading calls() from inside
  // the handler must not block.
  fake.On({"count"}).Do([&fake](const FakeCommandRunner::Argv&) {
    return base::Result<std::string>(std::to_string(fake.calls().size()));
  });
  EXPECT_EQ(fake.Run("count", {}).value(), "1");
}

TEST(FakeCommandRunner, ConcurrentCallsAreAllRecorded) {
  FakeCommandRunner fake;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads of 200 calls each must leave all 800 calls recorded, none lost.
    threads.emplace_back([&fake] {
      for (int i = 0; i < 200; ++i) (void)fake.Run("wg", {"show"});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fake.calls().size(), 800u);
}

}  // namespace
}  // namespace meshkeep::wg
