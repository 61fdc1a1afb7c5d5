// The one atomic file writer: what a reader finds after each way a write ends;
// and the one whole-file reader, whose failures say why.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

#include "core/atomic_file.hpp"
#include "support/test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir / "metadata.json";
  AtomicWriteOptions opts;
  opts.temp_name = ".metadata.json.tmp";
  ASSERT_TRUE(write_file_atomically(target, "first", opts));
  ASSERT_TRUE(write_file_atomically(target, "second, longer", opts));
  EXPECT_EQ(contents(target), "second, longer");
  ASSERT_TRUE(write_file_atomically(target, "", opts));
  EXPECT_EQ(fs::file_size(target), 0u);
  // A temporary file left by an interrupted write goes with the next write.
  { std::ofstream(dir / ".metadata.json.tmp") << "half a wr"; }
  ASSERT_TRUE(write_file_atomically(target, "third", opts));
  EXPECT_EQ(contents(target), "third");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"metadata.json"}));
  // The default unique temporary name leaves nothing behind either.
  ASSERT_TRUE(write_file_atomically(dir / "other.json", "x"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"metadata.json", "other.json"}));
}

TEST(AtomicWrite, AFailedWriteLeavesTheTargetAsItWas) {
  test::TempDir dir;
  const fs::path target = dir / "diarization.json";
  ASSERT_TRUE(write_file_atomically(target, "kept"));
  AtomicWriteOptions opts;
  opts.temp_name = ".diarization.json.tmp";
  // A leftover temporary path that is a folder cannot be cleared.
  fs::create_directory(dir / ".diarization.json.tmp");
  auto blocked = write_file_atomically(target, "new", opts);
  ASSERT_FALSE(blocked);
  // The system's text alone: the caller says what it was writing.
  EXPECT_EQ(blocked.error().message, "Is a directory (os error 21)");
  EXPECT_EQ(blocked.error().os_error, EISDIR);
  EXPECT_EQ(contents(target), "kept");
  fs::remove(dir / ".diarization.json.tmp");
  // A target that is a folder: the rename fails and the temporary file goes.
  fs::create_directory(dir / "folder");
  auto onto_folder = write_file_atomically(dir / "folder", "new", opts);
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().at_rename);
  EXPECT_EQ(onto_folder.error().message, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"diarization.json", "folder"}));
  // The missing folders a write is asked to make fail with the system's text too.
  AtomicWriteOptions making = opts;
  making.create_parent = true;
  auto below_a_file = write_file_atomically(dir / "diarization.json" / "sub" / "x.json", "new", making);
  ASSERT_FALSE(below_a_file);
  EXPECT_EQ(below_a_file.error().message, "Not a directory (os error 20)");
  EXPECT_EQ(contents(target), "kept");
  // No file to replace: nothing is created anywhere.
  for (const char* bad : {"", "/"}) {
    auto r = write_file_atomically(bad, "x", opts);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string("Missing parent directory for ") + bad);
  }
  EXPECT_FALSE(fs::exists("/.diarization.json.tmp"));
}

// A writer that dies part-way through a large write (a save of an export
// killed; here the file-size limit's SIGXFSZ ends it mid-write, as
// abruptly) leaves the old file and nothing beside it. A hidden temporary
// that an older writer left goes with the next write of that file once its
// process is gone; a live writer's stays, and so does what is not ours.
TEST(AtomicWrite, AWriterKilledPartWayLeavesNoTemporaryBehind) {
  test::TempDir dir;
  const fs::path target = dir / "minutes.txt";
  ASSERT_TRUE(write_file_atomically(target, "the old minutes"));
  const std::string big(8 << 20, 'x');
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)write_file_atomically(target, big);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was to die mid-write: " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(contents(target), "the old minutes");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"minutes.txt"}));

  struct Leftover {
    std::string name;
    bool goes;
  };
  const std::string dead = std::to_string(writer), alive = std::to_string(::getpid());
  const std::vector<Leftover> leftovers = {
      {".minutes.txt.tmp-" + dead + "-3", true},
      {".minutes.txt.tmp-" + alive + "-7", false},  // a write of this process under way
      {".minutes.txt.tmp-" + dead + "-x", false},   // not a name of ours
      {".minutes.txt.tmp-" + dead, false},
      {".notes.txt.tmp-" + dead + "-0", false},  // another file's: its own next write
  };
  for (const auto& l : leftovers) std::ofstream(dir / l.name) << "half a write";
  fs::create_directory(dir / (".minutes.txt.tmp-" + dead + "-9"));  // a folder is never ours
  ASSERT_TRUE(write_file_atomically(target, "the new minutes"));
  EXPECT_EQ(contents(target), "the new minutes");
  for (const auto& l : leftovers) EXPECT_EQ(fs::exists(dir / l.name), !l.goes) << l.name;
  EXPECT_TRUE(fs::is_directory(dir / (".minutes.txt.tmp-" + dead + "-9")));
}

// Every byte comes back; a path with nothing at it, one below a file and a
// folder in the file's place each fail with their own OS error, never as a
// short or empty text.
TEST(ReadWholeFile, AnswersTheBytesOrWhyNot) {
  test::TempDir dir;
  const std::string bytes = std::string("a\0b\n", 4) + std::string(40000, 'x');
  { std::ofstream(dir / "data", std::ios::binary) << bytes; }
  auto whole = read_whole_file(dir / "data");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, bytes);
  EXPECT_EQ(read_file(dir / "data").value_or(""), bytes);
  { std::ofstream(dir / "empty"); }
  EXPECT_EQ(read_whole_file(dir / "empty").value_or("x"), "");

  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    int os_error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir / "missing", ENOENT, "cannot open file: No such file or directory"},
      {dir / "data" / "below", ENOTDIR, "cannot open file: Not a directory"},
      {dir / "folder", EISDIR, "cannot read file: Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = read_whole_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().os_error, c.os_error) << c.path;
    EXPECT_EQ(r.error().message, c.message) << c.path;
    auto io = read_file(c.path);
    ASSERT_FALSE(io) << c.path;
    EXPECT_TRUE(io.error().is(ErrorKind::Io));
    EXPECT_EQ(io.error().message, c.message);
  }
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace corvane
