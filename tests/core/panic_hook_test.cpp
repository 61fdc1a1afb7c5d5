// Crash files written in-process (no handler installed): naming, repeats,
// size cap, pruning, payload excerpt, and the start banner.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/banner.hpp"
#include "core/logging_setup.hpp"
#include "core/panic_hook.hpp"
#include "core/panic_hook_internal.hpp"
#include "support/test_support.hpp"

namespace corvane::crash {
namespace {
namespace fs = std::filesystem;
using corvane::test::TempDir;

// A file that cannot be opened comes back as an empty string, so tests that need the file assert
// its existence first. Binary mode keeps the bytes as they are on disk.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder that does not exist gives an empty list. The order of directory_iterator is
// unspecified, so the names are sorted by byte value to let tests address them by index.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Counts lines rather than occurrences: the comparison adds 0 or 1 per line however often the tag
// stands in it.
std::size_t panic_lines(const fs::path& log) {
  std::stringstream ss(read_all(log));
  std::size_t n = 0;
  for (std::string line; std::getline(ss, line);) n += line.find("[PANIC]") != std::string::npos;
  return n;
}

TEST(Banner, TokensAndFields) {
  // Each run of white space becomes one underscore and the ends are trimmed; text with nothing
  // left falls back to "unknown".
  EXPECT_EQ(banner_token("  Debian GNU/Linux\t12  (bookworm) "), "Debian_GNU/Linux_12_(bookworm)");
  EXPECT_EQ(banner_token(""), "unknown");
  EXPECT_EQ(banner_token(" \n "), "unknown");
  const std::string& b = app_start_banner();
  EXPECT_TRUE(std::regex_match(b, std::regex(R"(\[APP_START\] version=1\.11\.2 git_sha=[0-9a-f]{12} profile=(release|debug) )"
                                             R"(os=linux os_version=\S+ arch=x86_64 pid=\d+ emulated=unknown)")))
      << b;
  // The pattern above accepts any number as the pid, so this ties it to the running process. The
  // spaces on both sides keep pid 12 from matching inside 123.
  EXPECT_NE(b.find(" pid=" + std::to_string(getpid()) + " "), std::string::npos);
  // Equal addresses show that the banner is one string object handed out again, not text rebuilt
  // at each call.
  EXPECT_EQ(&b, &app_start_banner());
}

TEST(CrashFileParts, NameExcerptAndBudget) {
  // The first argument is milliseconds since the epoch in UTC: 1735813800123 is 2025-01-02
  // 10:30:00 plus 123 ms. The second is the pid, placed last in the name.
  EXPECT_EQ(detail::crash_file_name(1735813800123LL, 42), "crash-20250102T103000.123Z-42.txt");
  EXPECT_EQ(detail::crash_file_name(0, 1), "crash-19700101T000000.000Z-1.txt");

  // The excerpt ends just before the first double quote or backtick, so quoted data stays out of
  // the crash record; the space before the quote is kept.
  EXPECT_EQ(panic_payload_excerpt(R"(cannot open "x.db": busy)"), "cannot open ");
  EXPECT_EQ(panic_payload_excerpt("value `x` bad"), "value ");
  EXPECT_EQ(panic_payload_excerpt(std::string(500, 'a')), std::string(160, 'a'));
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";  // two bytes each
  // The limit is 160 characters, not bytes: 200 two-byte characters are cut to 160, which is 320
  // bytes.
  EXPECT_EQ(panic_payload_excerpt(wide).size(), 320u);
  EXPECT_EQ(panic_payload_excerpt(""), "");

  // The two-byte character occupies bytes 1 and 2. A budget of 2 would split it, so the result
  // backs up to 1; a budget of 3 takes it whole.
  EXPECT_EQ(fit_to_byte_budget("h\xC3\xA9llo", 2), 1u);
  EXPECT_EQ(fit_to_byte_budget("h\xC3\xA9llo", 3), 3u);
  EXPECT_EQ(fit_to_byte_budget("hello", 10), 5u);
  EXPECT_EQ(fit_to_byte_budget("hello", 0), 0u);
}

TEST(CrashFileParts, PruneKeepsTheFiveNewest) {
  TempDir dir;
  for (int i = 1; i <= 7; ++i) {
    std::ofstream(dir.path() / ("crash-2025010" + std::to_string(i) + "T000000.000Z-1.txt")) << "x";
  }
  // Neither name ends in lower-case ".txt", so these two must survive although their dates are the
  // oldest, and must not use up any of the five places.
  std::ofstream(dir.path() / "crash-20200101T000000.000Z-1.TXT") << "x";
  std::ofstream(dir.path() / "crash-20200101T000000.000Z-1.log") << "x";
  prune_crash_files(dir.path());
  const auto names = names_in(dir.path());
  // Five kept crash files plus the two others; days 01 and 02 are gone. "TXT" sorts before "log"
  // because upper-case letters have lower byte values.
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names[0], "crash-20200101T000000.000Z-1.TXT");
  EXPECT_EQ(names[1], "crash-20200101T000000.000Z-1.log");
  EXPECT_EQ(names[2], "crash-20250103T000000.000Z-1.txt");
  EXPECT_EQ(names[6], "crash-20250107T000000.000Z-1.txt");
  prune_crash_files(dir.path() / "missing");  // nothing to list: no effect
}

// Each test gets a log and a crash folder of its own under a temporary directory. The tests also
// use different source locations, so the repeat limit met in one cannot swallow the first panic of
// another.
class RecordedPanics : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logging = log::init_file_logging(dir_.path());
    ASSERT_TRUE(logging) << logging.error().message;
    // Only the path is set here. The folder itself does not exist until a panic is recorded or a
    // test creates it.
    detail::configure_hook_state(crashes());
  }
  void TearDown() override {
    // These settings are made through free functions and would outlive the fixture object, so the
    // fixed time and the folder are taken back before logging is closed.
    detail::set_crash_time_for_tests(0);
    detail::configure_hook_state(std::nullopt);
    log::shutdown_logging();
  }
  fs::path crashes() const { return dir_.path() / "logs/crashes"; }
  fs::path log_file() const { return dir_.path() / "logs/Corvane Pro.log"; }
  TempDir dir_;
};

TEST_F(RecordedPanics, FileContentAndLogLine) {
  // With the time fixed, the test can work out the file name from the same milliseconds and its
  // own pid.
  detail::set_crash_time_for_tests(1735813800123LL);
  ASSERT_TRUE(detail::record_panic("src/core/a.cpp:10", "index out of range for \"meetings\""));
  const fs::path file = crashes() / detail::crash_file_name(1735813800123LL, getpid());
  ASSERT_TRUE(fs::exists(file));
  const std::string content = read_all(file);
  const std::string head = app_start_banner() +
                           "\ncaught=unknown\nthread=main\nlocation=src/core/a.cpp:10\n"
                           "payload=index out of range for \nbacktrace:\n";
  EXPECT_EQ(content.substr(0, head.size()), head);
  // Stack frames differ between builds, so only the start of frame 0 is checked, while everything
  // above it is compared exactly.
  EXPECT_TRUE(std::regex_search(content.substr(head.size()), std::regex(R"(^   0: )")));
  EXPECT_EQ(content.back(), '\n');

  std::stringstream ss(read_all(log_file()));
  std::string found;
  for (std::string line; std::getline(ss, line);) {
    if (auto at = line.find("[PANIC]"); at != std::string::npos) found = line;
  }
  EXPECT_NE(found.find("[ERROR][app_lib::crash_evidence::hook]"), std::string::npos) << found;
  EXPECT_NE(found.find("] [PANIC] caught=unknown thread=main location=src/core/a.cpp:10 payload=index out of range "
                       "for "),
            std::string::npos)
      << found;
}

TEST_F(RecordedPanics, SameLocationOnceAMinute) {
  EXPECT_TRUE(detail::record_panic("src/core/b.cpp:1", "first"));
  // Repeats are judged by location alone: a different message from the same line is still refused
  // and adds no log line.
  EXPECT_FALSE(detail::record_panic("src/core/b.cpp:1", "second"));
  EXPECT_FALSE(detail::record_panic("src/core/b.cpp:1", "third"));
  EXPECT_EQ(panic_lines(log_file()), 1u);
  EXPECT_TRUE(detail::record_panic("src/core/b.cpp:2", "other location"));
  // Moves the remembered panics 60 seconds into the past, which ends the quiet period without a
  // real wait. The log then holds three lines: first, other location, a minute later.
  detail::age_recent_panics(60);
  EXPECT_TRUE(detail::record_panic("src/core/b.cpp:1", "a minute later"));
  EXPECT_EQ(panic_lines(log_file()), 3u);
}

TEST_F(RecordedPanics, FileNeverGrowsPast64KiB) {
  // Both panics must land in the file prepared below, and they do so only while time and pid give
  // the same name.
  detail::set_crash_time_for_tests(1735813800999LL);
  const fs::path file = crashes() / detail::crash_file_name(1735813800999LL, getpid());
  fs::create_directories(crashes());
  { std::ofstream(file, std::ios::binary) << std::string(65000, 'x'); }
  // The file starts at 65000 bytes, so 536 are left before the cap of 65536 and the record is cut
  // to fit.
  ASSERT_TRUE(detail::record_panic("src/core/c.cpp:1", "grows"));
  EXPECT_EQ(fs::file_size(file), 65536u);
  // A new line number is needed, or the call would be refused as a repeat. With no room left it
  // still returns true and the file stays as it is.
  ASSERT_TRUE(detail::record_panic("src/core/c.cpp:2", "full"));
  EXPECT_EQ(fs::file_size(file), 65536u);
}

TEST_F(RecordedPanics, WriteKeepsFiveFiles) {
  fs::create_directories(crashes());
  for (int i = 1; i <= 6; ++i) {
    std::ofstream(crashes() / ("crash-2020010" + std::to_string(i) + "T000000.000Z-1.txt")) << "x";
  }
  // Six old files and the new one make seven. The new file counts towards the five, so only days
  // 03 to 06 remain beside it.
  ASSERT_TRUE(detail::record_panic("src/core/d.cpp:1", "prunes"));
  const auto names = names_in(crashes());
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "crash-20200103T000000.000Z-1.txt");
}

TEST_F(RecordedPanics, NoCrashFolderStillLogs) {
  detail::configure_hook_state(std::nullopt);
  // True means that the panic was recorded, not that a crash file exists; here the log line is the
  // whole record.
  ASSERT_TRUE(detail::record_panic("src/core/e.cpp:1", "no folder"));
  EXPECT_FALSE(fs::exists(crashes()));
  EXPECT_EQ(panic_lines(log_file()), 1u);
}

TEST_F(RecordedPanics, UncreatableFolderStillLogs) {
  // A regular file under the folder's name makes creating the directory fail, and the panic must
  // neither replace that file nor lose its log line.
  std::ofstream(dir_.path() / "logs/crashes") << "a file in the folder's place";
  ASSERT_TRUE(detail::record_panic("src/core/f.cpp:1", "blocked"));
  EXPECT_TRUE(fs::is_regular_file(crashes()));
  EXPECT_EQ(panic_lines(log_file()), 1u);
}

}  // namespace
}  // namespace corvane::crash
