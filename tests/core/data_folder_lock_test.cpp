// One process per data folder: the folder's and the lock file's flock, as
// other processes see them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/data_folder_lock.hpp"
#include "support/test_support.hpp"

namespace corvane {
namespace {

// util-linux flock(1) in non-blocking mode on a file or a folder: 0 when it
// got the lock, 1 when another process holds it.
int flock_probe(const std::filesystem::path& path) {
  return test::run_process({"flock", "-n", path.string(), "true"}).exit_code;
}

TEST(DataFolderLock, HeldForTheObjectsLifeAndSeenByOtherProcesses) {
  test::TempDir dir;
  {
    auto lock = DataFolderLock::acquire(dir.path());
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(flock_probe(dir.path()), 1);
    EXPECT_EQ(flock_probe(dir.path() / kDataFolderLockName), 1);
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
  EXPECT_EQ(flock_probe(dir.path() / kDataFolderLockName), 0);
  EXPECT_TRUE(DataFolderLock::acquire(dir.path()));
}

// The lock file deleted (or replaced) under its holder: the folder stays
// held, so a second taker is refused all the same and creates no new file;
// once the holder lets go, the next one takes the folder and a fresh file.
TEST(DataFolderLock, ARemovedLockFileLeavesTheFolderHeld) {
  test::TempDir dir;
  const auto file = dir.path() / kDataFolderLockName;
  {
    auto lock = DataFolderLock::acquire(dir.path());
    ASSERT_TRUE(lock) << lock.error().message;
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(replaced ? "replaced" : "removed");
      std::filesystem::remove(file);
      if (replaced) {
        ASSERT_TRUE(write_file_atomically(file, "1\n"));
      }
      auto second = DataFolderLock::acquire(dir.path());
      ASSERT_FALSE(second);
      EXPECT_TRUE(second.error().is(ErrorKind::Conflict));
      EXPECT_EQ(second.error().message, replaced ? "the data folder is in use by process 1"
                                                 : "the data folder is in use by another process");
      EXPECT_EQ(std::filesystem::exists(file), replaced);
    }
  }
  auto next = DataFolderLock::acquire(dir.path());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(read_file(file).value_or(""), std::to_string(::getpid()) + "\n");
}

// A lock file held by a process that locks only the file (a file system
// that cannot lock a folder) keeps a second taker out too.
TEST(DataFolderLock, AHolderOfTheFileAloneIsRespected) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomically(dir.path() / kDataFolderLockName, "4242\n"));
  // Another open file of it, as another process has (flock's locks belong to the open file).
  const int held = ::open((dir.path() / kDataFolderLockName).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto lock = DataFolderLock::acquire(dir.path());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "the data folder is in use by process 4242");
  ::close(held);
  EXPECT_EQ(flock_probe(dir.path()), 0) << "a refused taker keeps no lock on the folder";
}

TEST(DataFolderLock, MissingFolderIsAnIoError) {
  test::TempDir dir;
  auto lock = DataFolderLock::acquire(dir.path() / "absent");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is(ErrorKind::Io)) << lock.error().message;
}

}  // namespace
}  // namespace corvane
