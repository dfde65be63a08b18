/*
 * Checks how FormatLogLine renders one event and how StderrIsJournal decides whether standard
 * error goes to the journal. A journal line starts with a syslog priority prefix and has no
 * timestamp. A terminal line starts with a local date and time and then the level word. Both kinds
 * always end in exactly one newline.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace meshkeep::base {
namespace {

using ::testing::MatchesRegex;

// The syslog priorities are info 6, warning 4 and error 3; the time argument does not show up in
// journal output.
TEST(LogTest, JournalLinesCarryTheSyslogPriority) {
  struct Row {
    LogLevel level;
    std::string want;
  };
  const Row rows[] = {
      {LogLevel::kInfo, "<6>peer added\n"},
      {LogLevel::kWarning, "<4>peer added\n"},
      {LogLevel::kError, "<3>peer added\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    // The third argument picks journal formatting.
    EXPECT_EQ(FormatLogLine(r.level, "peer added", true, 1700000000), r.want);
  }
}

TEST(LogTest, TerminalLinesCarryLocalTimeAndLevel) {
  // The pattern fixes only the shape of the date and time, not their value, so the test passes in
  // any time zone.
  EXPECT_THAT(FormatLogLine(LogLevel::kInfo, "start", false, 1700000000),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO start\n"));
  EXPECT_THAT(FormatLogLine(LogLevel::kWarning, "x", false, 0), MatchesRegex(".* WARN x\n"));
  EXPECT_THAT(FormatLogLine(LogLevel::kError, "x", false, 0), MatchesRegex(".* ERROR x\n"));
}

TEST(LogTest, OneEventIsOneLine) {
  // A trailing newline is not doubled; inner line breaks (from a peer's text)
  // cannot start a forged line of their own.
  EXPECT_EQ(FormatLogLine(LogLevel::kInfo, "done\n", true, 0), "<6>done\n");
  // Each \n and each \r becomes a space, so "\r\n" turns into two spaces and the text "<3>" stays
  // inside the info line.
  EXPECT_EQ(FormatLogLine(LogLevel::kInfo, "a\n<3>forged\r\nb", true, 0), "<6>a <3>forged  b\n");
  EXPECT_EQ(FormatLogLine(LogLevel::kInfo, "", true, 0), "<6>\n");
}

// JOURNAL_STREAM is expected to hold "device:inode" of the journal stream. StderrIsJournal returns
// true only when that matches standard error's own fstat identity. The test saves the variable and
// puts it back at the end.
TEST(LogTest, JournalIsRecognisedOnlyWhenStandardErrorIsThatStream) {
  const char* saved = getenv("JOURNAL_STREAM");
  const std::string old = saved != nullptr ? saved : "";
  struct stat st {};
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);

  setenv("JOURNAL_STREAM", mine.c_str(), 1);
  EXPECT_TRUE(StderrIsJournal());
  // A child whose standard error was redirected inherits the variable.
  setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)).c_str(), 1);
  EXPECT_FALSE(StderrIsJournal());
  // Empty text, a missing device or inode, and trailing junk after the number are all rejected
  // rather than partly parsed.
  for (const char* bad : {"", "garbage", "1:", ":2", "1:2x"}) {
    SCOPED_TRACE(bad);
    setenv("JOURNAL_STREAM", bad, 1);
    EXPECT_FALSE(StderrIsJournal());
  }
  unsetenv("JOURNAL_STREAM");
  // An unset variable means no journal.
  EXPECT_FALSE(StderrIsJournal());
  if (saved != nullptr) setenv("JOURNAL_STREAM", old.c_str(), 1);
}

}  // namespace
}  // namespace meshkeep::base
