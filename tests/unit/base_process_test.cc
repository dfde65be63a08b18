#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace meshkeep::base {
namespace {

using ::testing::HasSubstr;

ProcessResult MustRun(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
  auto r = RunProcess(argv, options);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : ProcessResult{};
}

TEST(ProcessTest, ExitStatusAndCombinedOutput) {
  const ProcessResult ok = MustRun({"true"});
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.exited);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.output, "");
  EXPECT_EQ(ok.StatusText(), "exit status 0");

  // Both streams land in one buffer in the order they were written.
  const ProcessResult r = MustRun({"sh", "-c", "echo out; echo err >&2; echo again; exit 3"});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "out\nerr\nagain\n");
  EXPECT_EQ(r.StatusText(), "exit status 3");
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  const ProcessResult r = MustRun({"printf", "%s|", "a b", "$HOME", "*", "it's"});
  EXPECT_EQ(r.output, "a b|$HOME|*|it's|");
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto r = RunProcess({"meshkeep-no-such-program-xyz", "arg"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(exec: "meshkeep-no-such-program-xyz": executable file not found in $PATH)");
  auto empty = RunProcess({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "exec: no command");
}

TEST(ProcessTest, NonExecutableFileIsAnError) {
  char path[] = "/tmp/meshkeep-process-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto r = RunProcess({path});
  ::unlink(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec: \"" + std::string(path) + "\": permission denied");
}

TEST(ProcessTest, DeadlineKillsTheChild) {
  ProcessOptions options;
  options.timeout = 200 * kMillisecond;
  const ProcessResult r = MustRun({"sleep", "30"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.StatusText(), "signal: killed");
}

TEST(ProcessTest, OutputBeforeTheDeadlineIsKept) {
  ProcessOptions options;
  options.timeout = 300 * kMillisecond;
  const ProcessResult r = MustRun({"sh", "-c", "echo partial; exec sleep 30"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.output, "partial\n");
}

TEST(ProcessTest, ADeadlineThatIsNotReachedChangesNothing) {
  ProcessOptions options;
  options.timeout = 30 * kSecond;
  const ProcessResult r = MustRun({"sh", "-c", "echo done"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "done\n");
}

TEST(ProcessTest, SignalDeathIsReportedByName) {
  const ProcessResult r = MustRun({"sh", "-c", "kill -TERM $$"});
  EXPECT_FALSE(r.exited);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.StatusText(), "signal: terminated");
}

TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far beyond a pipe's buffer on each stream.
  const ProcessResult r =
      MustRun({"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo end"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output.size(), 5000004u);
  EXPECT_TRUE(r.output.ends_with("end\n"));
}

TEST(ProcessTest, ChildReadsNothingFromStandardInput) {
  const ProcessResult r = MustRun({"cat"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
}

TEST(ProcessTest, OpenDescriptorsDoNotLeakIntoTheChild) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ProcessResult r =
      MustRun({"sh", "-c", "if [ -e " + path + " ]; then echo leaked; else echo clean; fi"});
  ::close(fd);
  EXPECT_EQ(r.output, "clean\n");
}

TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  // A daemon that ignores SIGTERM must not hand that on to the tools it runs.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &old), 0);
  const ProcessResult r = MustRun({"sh", "-c", "kill -TERM $$; echo survived"});
  sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace meshkeep::base
