/*
 * Tests RunProcess, which runs an argv vector directly and without a shell, and reports the result
 * as a ProcessResult. By default stdout and stderr are merged into output; separate_stderr puts
 * stderr in error_output instead. The options add input on standard input up to
 * kMaxProcessInputBytes, a per-stream output cap, an explicit program path, and a timeout. When
 * the timeout fires, the child's process group is killed with SIGKILL. LookPath does the PATH
 * search that RunProcess uses for bare names.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace meshkeep::base {
namespace {

using ::testing::HasSubstr;

// Records a failure without stopping the test and returns an empty ProcessResult, so later
// expectations fail on their own rather than crashing.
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
  // StatusText reads "exit status N" for a normal exit and "signal: <name>" for a signal death.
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
  // Spaces, $, * and quotes reach printf as they are, which shows no shell expansion or word
  // splitting took place.
  const ProcessResult r = MustRun({"printf", "%s|", "a b", "$HOME", "*", "it's"});
  EXPECT_EQ(r.output, "a b|$HOME|*|it's|");
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto r = RunProcess({"meshkeep-no-such-program-xyz", "arg"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(exec: "meshkeep-no-such-program-xyz": executable file not found in $PATH)");
  // An empty argv is refused before any fork.
  auto empty = RunProcess({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "exec: no command");
}

TEST(ProcessTest, NonExecutableFileIsAnError) {
  char path[] = "/tmp/meshkeep-process-test-XXXXXX";
  // mkstemp creates the file with owner read and write only, so exec fails with permission denied.
  // The file is unlinked before the assertions so a failure does not leave it behind.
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
  // A timed-out child is not counted as exited, and its signal is SIGKILL.
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.StatusText(), "signal: killed");
}

TEST(ProcessTest, OutputBeforeTheDeadlineIsKept) {
  ProcessOptions options;
  options.timeout = 300 * kMillisecond;
  // exec makes sleep take over the shell's process, so the kill hits the process that holds
  // stdout. What was written before the kill is kept.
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
  // 3,000,000 + 2,000,000 zero bytes plus "end\n" gives 5,000,004, all in one buffer.
  EXPECT_EQ(r.output.size(), 5000004u);
  EXPECT_TRUE(r.output.ends_with("end\n"));
}

TEST(ProcessTest, ChildReadsNothingFromStandardInput) {
  // cat ends at once with no output, so without input the child's standard input reads as empty
  // instead of the test's own.
  const ProcessResult r = MustRun({"cat"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
}

TEST(ProcessTest, InputIsTheChildsWholeStandardInput) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::string want_output;
  };
  // Input exactly at the limit is accepted. A child that exits without reading, or that closes its
  // stdin, still makes the call succeed.
  const Case cases[] = {
      {{"cat"}, "secret\nline two", "secret\nline two"},
      {{"cat"}, "", ""},
      {{"cat"}, std::string(kMaxProcessInputBytes, 'k'), std::string(kMaxProcessInputBytes, 'k')},
      // A child that never reads its input neither blocks nor fails the call.
      {{"echo", "ignored"}, std::string(kMaxProcessInputBytes, 'u'), "ignored\n"},
      {{"sh", "-c", "exec 0<&-; echo closed"}, "unread", "closed\n"},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.input = c.input;
    const ProcessResult r = MustRun(c.argv, options);
    EXPECT_TRUE(r.ok()) << c.argv[0];
    EXPECT_EQ(r.output, c.want_output) << c.argv[0];
  }

  ProcessOptions huge;
  // One byte over the limit fails before anything runs, and the message gives both the size and
  // the limit.
  const std::string too_much(kMaxProcessInputBytes + 1, 'x');
  huge.input = too_much;
  auto refused = RunProcess({"cat"}, huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "input of 4097 bytes exceeds the limit of 4096");
}

TEST(ProcessTest, DeadlineKillsAChildHandedInput) {
  ProcessOptions options;
  options.timeout = 200 * kMillisecond;
  options.input = "key";
  // cat gets to EOF only if the input pipe is closed after writing, so the shell can go on to the
  // background sleep that the deadline then kills.
  const ProcessResult r = MustRun({"sh", "-c", "cat; sleep 30 & wait"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.output, "key");
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(ProcessTest, OpenDescriptorsDoNotLeakIntoTheChild) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  // /proc/self/fd is checked inside the child shell, so the path refers to the child's descriptors
  // and not the test's.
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
  // The old handler goes back before the assertions. The empty output shows the shell died before
  // it could echo.
  sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.output, "");
}

TEST(ProcessTest, SeparateStreamsAreCapturedApartWithoutDeadlock) {
  ProcessOptions options;
  options.separate_stderr = true;
  // Both streams far beyond a pipe's buffer, stderr first: a reader that
  // drained one stream at a time would hang here.
  const ProcessResult r = MustRun(
      {"sh", "-c", "head -c 2000000 /dev/zero >&2; head -c 3000000 /dev/zero; echo out; echo err >&2"},
      options);
  EXPECT_TRUE(r.ok());
  // 3,000,000 zero bytes plus "out\n" on stdout; 2,000,000 plus "err\n" on stderr.
  EXPECT_EQ(r.output.size(), 3000004u);
  EXPECT_TRUE(r.output.ends_with("out\n"));
  EXPECT_EQ(r.error_output.size(), 2000004u);
  EXPECT_TRUE(r.error_output.ends_with("err\n"));
}

TEST(ProcessTest, CapKeepsTheFirstBytesAndReadsTheRest) {
  ProcessOptions options;
  options.separate_stderr = true;
  // The cap applies to each stream on its own.
  options.max_output_bytes = 10;
  const ProcessResult r =
      MustRun({"sh", "-c", "seq 1 100000; echo short >&2; echo done-marker >&2"}, options);
  EXPECT_TRUE(r.ok()) << r.StatusText();  // the child was never blocked
  // The first 10 bytes of seq are "1\n2\n3\n4\n5\n", and stderr is cut to "short\ndone". The rest
  // is read and dropped, so seq never blocks and ends with status 0.
  EXPECT_EQ(r.output, "1\n2\n3\n4\n5\n");
  EXPECT_TRUE(r.output_truncated);
  EXPECT_EQ(r.error_output, "short\ndone");
  EXPECT_TRUE(r.error_output_truncated);

  options.max_output_bytes = 6;
  // Output of exactly the cap, "short\n" being 6 bytes, is not marked as truncated.
  const ProcessResult exact = MustRun({"sh", "-c", "echo short >&2"}, options);
  EXPECT_EQ(exact.error_output, "short\n");
  EXPECT_FALSE(exact.error_output_truncated);
}

TEST(ProcessTest, DeadlineEndsTheChildsChildrenToo) {
  // The shell's background sleep holds the pipe open; killing the shell
  // alone would leave the read waiting for it.
  ProcessOptions options;
  options.timeout = 200 * kMillisecond;
  options.separate_stderr = true;
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = MustRun({"sh", "-c", "echo started; sleep 30 & sleep 30 >&2; wait"}, options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.output, "started\n");
  // The bound is loose on purpose; without the group kill the call would last the full 30 seconds.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ProcessTest, DeadlineDoesNotWaitForADescendantThatLeftTheGroup) {
  ProcessOptions options;
  options.timeout = 200 * kMillisecond;
  const auto start = std::chrono::steady_clock::now();
  // The escaped sleep keeps standard output open long after the deadline.
  const ProcessResult r = MustRun({"sh", "-c", "setsid sleep 30 & echo $!; sleep 30"}, options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(took, std::chrono::seconds(10));
  int64_t escaped = 0;
  // Only pids above 1 are signaled, because a failed parse leaves 0, and kill with 0 would hit the
  // test's own process group.
  if (ParseDecimal(TrimSpace(r.output), escaped) && escaped > 1) ::kill(static_cast<pid_t>(escaped), SIGKILL);
  EXPECT_GT(escaped, 1) << r.output;
}

TEST(ProcessTest, ExplicitPathRunsThatFileUnderTheGivenName) {
  ProcessOptions options;
  options.path = "/bin/sh";
  // options.path chooses the file to run, and argv[0] still reaches the child, here as the shell's
  // $0.
  const ProcessResult r = MustRun({"custom-name", "-c", "echo $0"}, options);
  EXPECT_EQ(r.output, "custom-name\n");
}

TEST(ProcessTest, LookPathFindsExecutablesInAbsolutePathEntriesOnly) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/meshkeep-lookpath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  fs::create_directory(dir / "rel");
  auto make = [](const fs::path& p, fs::perms perms) {
    std::ofstream(p).put('\n');
    fs::permissions(p, perms);
  };
  make(dir / "mk-tool", fs::perms::owner_all);
  make(dir / "mk-plain", fs::perms::owner_read | fs::perms::owner_write);
  make(dir / "rel" / "mk-rel", fs::perms::owner_all);
  const char* old = ::getenv("PATH");
  const std::string saved = old ? old : "";
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  ::setenv("PATH", ("rel::" + dir.string() + "/:/usr/bin").c_str(), 1);

  auto found = LookPath("mk-tool");
  auto plain = LookPath("mk-plain");
  auto missing = LookPath("nft-meshkeep-missing");
  auto relative = LookPath("mk-rel");  // only in the relative entry "rel"
  auto sh = LookPath("sh");

  ::setenv("PATH", saved.c_str(), 1);
  fs::current_path(cwd);
  fs::remove_all(dir);

  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (dir / "mk-tool").string());
  // A file without execute permission is reported the same way as a missing one.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), R"(exec: "mk-plain": executable file not found in $PATH)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(exec: "nft-meshkeep-missing": executable file not found in $PATH)");
  EXPECT_FALSE(relative);
  ASSERT_TRUE(sh);
  EXPECT_EQ(*sh, "/usr/bin/sh");
  // A name containing a slash is checked as a path instead of being searched for in PATH.
  EXPECT_TRUE(LookPath("/bin/sh"));
  EXPECT_FALSE(LookPath("/nonexistent/tool"));
}

}  // namespace
}  // namespace meshkeep::base
