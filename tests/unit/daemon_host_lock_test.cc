#include "daemon/host_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"

namespace meshkeep::daemon {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(HostLockTest, OneHolderAtATimeNamedByPid) {
  TempDir dir;
  const std::string runtime = dir / "run";  // created on demand
  {
    auto first = HostLock::Acquire(runtime);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(ReadFile(runtime + "/daemon.lock"), std::to_string(getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(stat(runtime.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // flock conflicts between open files even within one process, so this
    // stands for a second daemon.
    auto second = HostLock::Acquire(runtime);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "another meshkeep daemon is running (pid " + std::to_string(getpid()) + ")");

    // Moving keeps the lock held.
    HostLock moved = std::move(*first);
    EXPECT_FALSE(HostLock::Acquire(runtime));
  }
  // Released with its holder; a stale pid in the file does not matter.
  auto again = HostLock::Acquire(runtime);
  ASSERT_TRUE(again) << again.error().message();
}

TEST(HostLockTest, WithoutAPidTheMessageStillNamesTheCause) {
  TempDir dir;
  auto first = HostLock::Acquire(dir.path());
  ASSERT_TRUE(first);
  // The holder between taking the lock and writing its pid.
  ASSERT_EQ(truncate((dir / "daemon.lock").c_str(), 0), 0);
  auto second = HostLock::Acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another meshkeep daemon is running");
}

TEST(HostLockTest, UnusableDirectoryIsAnError) {
  TempDir dir;
  testing::WriteFile(dir / "file", "x");
  auto lock = HostLock::Acquire(dir / "file");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message().rfind("host lock " + (dir / "file") + "/daemon.lock: open", 0), 0u)
      << lock.error().message();
}

}  // namespace
}  // namespace meshkeep::daemon
