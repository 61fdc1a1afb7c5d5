// One process per data folder: the lock file's flock, as other processes see it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/data_folder_lock.hpp"
#include "support/test_support.hpp"

namespace corvane {
namespace {

// util-linux flock(1) in non-blocking mode: 0 when it got the lock, 1 when
// another process holds it.
int flock_probe(const std::filesystem::path& dir) {
  return test::run_process({"flock", "-n", (dir / kDataFolderLockName).string(), "true"}).exit_code;
}

TEST(DataFolderLock, HeldForTheObjectsLifeAndSeenByOtherProcesses) {
  test::TempDir dir;
  {
    auto lock = DataFolderLock::acquire(dir.path());
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(flock_probe(dir.path()), 1);
    // A second taker (another open file, as in another process) is refused
    // and told who holds the folder.
    auto second = DataFolderLock::acquire(dir.path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrorKind::Conflict));
    EXPECT_EQ(second.error().message, "the data folder is in use by process " + std::to_string(::getpid()));
    // Moving the lock keeps it held.
    DataFolderLock moved = std::move(*lock);
    EXPECT_EQ(flock_probe(dir.path()), 1);
  }
  EXPECT_EQ(flock_probe(dir.path()), 0);
  EXPECT_TRUE(DataFolderLock::acquire(dir.path()));
}

TEST(DataFolderLock, MissingFolderIsAnIoError) {
  test::TempDir dir;
  auto lock = DataFolderLock::acquire(dir.path() / "absent");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is(ErrorKind::Io)) << lock.error().message;
}

}  // namespace
}  // namespace corvane
