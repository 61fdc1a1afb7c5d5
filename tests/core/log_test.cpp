// The log file: name, line format, levels and filter, rotation.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/log_format.hpp"
#include "core/logging_setup.hpp"
#include "support/test_support.hpp"

namespace corvane::log {
namespace {
namespace fs = std::filesystem;
using corvane::test::ScopedEnv;
using corvane::test::TempDir;

// Binary mode gives the bytes back unchanged, so sizes and escapes can be compared exactly. A file
// that cannot be opened reads as an empty string, which shows up as a failed line count in the
// caller.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A newline at the end of the text adds no empty last entry, and a last line without one still
// counts. With one newline per record, the size is therefore the number of records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// The underscore in the prefix keeps the current file, "Corvane Pro.log", out. Names with a
// zero-padded date sort by age, oldest first; undated names with the same prefix are returned too.
std::vector<std::string> rotated_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("Corvane Pro_", 0) == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Logging is process-wide: each test opens its own folder and closes it again.
class LogFile : public ::testing::Test {
 protected:
  // The rotation limit is process-wide like the log itself, so a small limit set by one test is
  // replaced here before the next test opens its file.
  void TearDown() override {
    shutdown_logging();
    set_rotation_limit_for_tests(0);
  }
  // The variable is set only while init_file_logging runs, so the mode has to be picked there and
  // kept afterwards. The default, nullopt, hides a value from the developer's own shell. A failed
  // ASSERT here leaves only this helper; the calling test goes on.
  void open(std::optional<std::string> debug_env = std::nullopt) {
    ScopedEnv env("CORVANE_DEBUG_LOG", debug_env);
    auto logging = init_file_logging(dir_.path());
    ASSERT_TRUE(logging) << logging.error().message;
  }
  fs::path folder() const { return dir_.path() / "logs"; }
  fs::path current() const { return folder() / "Corvane Pro.log"; }
  // As a fixture member it is new for each test and is destroyed after TearDown, when the log has
  // already been shut down.
  TempDir dir_;
};

TEST(LogFormat, LineLayout) {
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 mean January 2025. With tm_isdst at
  // -1, mktime works out daylight saving itself.
  const std::tm when{.tm_sec = 5, .tm_min = 4, .tm_hour = 3, .tm_mday = 2, .tm_mon = 0, .tm_year = 125, .tm_isdst = -1};
  // mktime normalizes the struct it is given, hence the copy of the const value.
  std::tm copy = when;
  // The time is built from local fields and printed as local time, so the expected text holds in
  // any time zone. The 7 ms added here must come out padded, as ".007".
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&copy)) + std::chrono::milliseconds(7);
  EXPECT_EQ(format_log_line(Level::Info, "app_lib::audio::pipeline", "src/audio/pipeline.cpp", 42, "started", t),
            "[2025-01-02 03:04:05.007][INFO][app_lib::audio::pipeline][src/audio/pipeline.cpp:42] started");
  // A null source file is allowed and is written as "unknown".
  EXPECT_EQ(format_log_line(Level::Warn, "x", nullptr, 0, "m", t), "[2025-01-02 03:04:05.007][WARN][x][unknown:0] m");
  // Absolute source paths and message paths are redacted; secrets and URL
  // queries never reach the line.
  EXPECT_EQ(format_log_line(Level::Error, "app_lib::a", "/home/dev/src/a.cpp", 1,
                            "key sk-abcdefghijklmnop for https://h.example/v1?key=abc in /home/ann/x", t),
            "[2025-01-02 03:04:05.007][ERROR][app_lib::a][/home/<user>/src/a.cpp:1] key [redacted] for "
            "https://h.example/v1?<redacted> in /home/<user>/x");
  // The word is replaced in the target, the source file and the message alike.
  EXPECT_EQ(format_log_line(Level::Debug, "app_lib::analytics::client", "analytics.cpp", 3, "analytics queued", t),
            "[2025-01-02 03:04:05.007][DEBUG][app_lib::metrics::client][metrics.cpp:3] metrics queued");
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

TEST(LogFormat, ControlCharactersNeverBreakTheLine) {
  // The stamp does not matter here, since the checks below look only at the text after it.
  const auto t = std::chrono::system_clock::time_point{};
  struct Case {
    std::string_view in, out;
  };
  // The third input needs its length, 10, because a plain literal would end at the NUL. In the
  // last one the euro sign contains the byte 0x82, which taken alone falls in the C1 control
  // range; it must stay, so characters have to be judged whole and not byte by byte.
  for (const auto& c : std::vector<Case>{
           {"plain text", "plain text"},
           {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
           {std::string_view("nul\0x\x1b[2J\x7f", 10), "nul\\x00x\\x1b[2J\\x7f"},
           {"next\xc2\x85line\xe2\x80\xa8sep\xe2\x80\xa9par", "next\\u0085line\\u2028sep\\u2029par"},
           {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // other characters stay
       }) {
    EXPECT_EQ(escape_control_characters(c.in), c.out) << c.in;
  }
  // Every field is escaped, not only the message: a forged second record
  // stays inside the first.
  const std::string line = format_log_line(Level::Info, "app_lib::x\n[ERROR]", "a\nb.cpp", 1,
                                           "user said: ok\n[2025-01-01 00:00:00.000][ERROR][app_lib][x.cpp:1] forged", t);
  // The formatter adds no line end of its own either, so a single newline anywhere in the result
  // is a failure.
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_NE(line.find("[app_lib::x\\n[ERROR]][a\\nb.cpp:1] user said: ok\\n[2025"), std::string::npos) << line;
}

// The unit is the largest one that fits at least once, and the rest becomes a fraction without
// trailing zeros: 247'123 ns gives 247.123 with microseconds, 1'000'001 ns gives 1.000001ms.
// Seconds are the top unit here, so 62 s does not turn into minutes.
TEST(LogFormat, DurationsInTheLargestWholeUnit) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    std::string_view text;
  };
  for (const auto& c : std::vector<Case>{{0, "0ns"},
                                         {999, "999ns"},
                                         {1'000, "1\u00b5s"},
                                         {247'123, "247.123\u00b5s"},
                                         {1'234'000, "1.234ms"},
                                         {1'000'001, "1.000001ms"},
                                         {1'500'000'000, "1.5s"},
                                         {62'000'000'000, "62s"}})
    EXPECT_EQ(log::duration_text(nanoseconds(c.ns)), c.text) << c.ns;
}

// Only "1" and "true" in any letter case select debug. Spaces are not trimmed, and a null pointer
// stands for an unset variable.
TEST(LogLevels, DebugEnvironmentValue) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true},      {"true", true},   {"TRUE", true},  {"True", true},  {"tRuE", true},
      {"true ", false}, {" true", false}, {"yes", false},  {"0", false},    {"", false},
      {"11", false},    {nullptr, false}, {"tru\xff", false},
  };
  for (const auto& [value, debug] : cases) {
    // Streaming a null char pointer is undefined, so the unset case gets a text of its own.
    EXPECT_EQ(debug_log_value_selects_debug(value), debug) << (value ? value : "(unset)");
  }
}

// The filter is checked on configurations passed in, without opening a log, so no fixture is
// needed. A rule for a target also covers what lies below it after "::", which is why
// app_lib::api::transcript_edit is held to warnings in normal mode while app_lib::apix passes at
// Info.
TEST(LogLevels, NormalAndDebugTables) {
  struct Row {
    Level level;
    const char* target;
    bool normal;
    bool debug;
  };
  const std::vector<Row> rows = {
      {Level::Info, "app_lib::api::transcript_edit", false, true},
      {Level::Warn, "app_lib::api::transcript_edit", true, true},
      {Level::Info, "app_lib::apix", true, true},  // not below app_lib::api
      {Level::Info, "app_lib::audio::pipeline", true, true},
      {Level::Debug, "app_lib::audio::pipeline", false, true},
      {Level::Trace, "app_lib::audio::pipeline", false, true},
      {Level::Error, "app_lib::analytics", false, true},
      {Level::Error, "app_lib::analytics::client", false, true},
      {Level::Info, "http", false, true},
      {Level::Warn, "http", true, true},
      {Level::Debug, "http", false, false},
      {Level::Info, "diarize::vbx", true, true},
      {Level::Debug, "diarize::vbx", false, true},
      {Level::Trace, "diarize::vbx", false, false},
      {Level::Trace, "whisper", false, true},
      {Level::Debug, "gtk", false, false},
      {Level::Info, "gtk", false, true},
      {Level::Debug, "ort", false, true},
      {Level::Trace, "ort", false, false},
      {Level::Off, "app_lib::x", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(record_passes(level_config(false), r.level, r.target), r.normal)
        << "normal " << level_name(r.level) << " " << r.target;
    EXPECT_EQ(record_passes(level_config(true), r.level, r.target), r.debug)
        << "debug " << level_name(r.level) << " " << r.target;
  }
}

// Six records are logged and four arrive: the debug record and the library's info record are
// dropped. The file is read while logging is still open, so records must reach it without waiting
// for shutdown.
TEST_F(LogFile, WritesOnlyEnabledRecordsToTheNamedFile) {
  open();
  EXPECT_FALSE(is_debug_logging());
  CV_INFO("app_lib::core::test", "hello {}", 1);
  CV_DEBUG("app_lib::core::test", "dropped debug");
  CV_INFO("http", "dropped info of a library");
  CV_WARN("http", "library warning");
  CV_INFO("app_lib::core::test", "token {}", "Bearer abcdef123456");
  CV_INFO("app_lib::core::test", "name {}", "two\nlines");
  const auto lines = lines_of(read_all(current()));
  ASSERT_EQ(lines.size(), 4u);
  // The source path may have any prefix before log_test.cpp, because it depends on how the build
  // names the file.
  const std::regex shape(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[INFO\]\[app_lib::core::test\]\[[^\]]*log_test\.cpp:\d+\] hello 1$)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  EXPECT_NE(lines[1].find("[WARN][http]"), std::string::npos);
  EXPECT_NE(lines[2].find("] token [redacted]"), std::string::npos) << lines[2];
  EXPECT_EQ(read_all(current()).find("abcdef123456"), std::string::npos);
  EXPECT_NE(lines[3].find("] name two\\nlines"), std::string::npos) << lines[3];
  // Disabled records are not even formatted.
  EXPECT_FALSE(enabled(Level::Debug, "app_lib::core::test"));
}

// The variable is already restored when these records are logged, so the mode must have been kept
// from opening. The exact count of two also means that opening writes no record itself.
TEST_F(LogFile, DebugModeFromEnvironment) {
  open("TRUE");
  EXPECT_TRUE(is_debug_logging());
  CV_DEBUG("diarize::segmentor", "debug of the diarization engine");
  CV_TRACE("app_lib::core::test", "trace of the app");
  EXPECT_EQ(lines_of(read_all(current())).size(), 2u);
}

// TearDown shuts logging down a second time after this test, so shutdown_logging has to accept a
// repeated call.
TEST_F(LogFile, FallbackAfterShutdownKeepsOnlyWarnings) {
  open();
  shutdown_logging();
  EXPECT_FALSE(enabled(Level::Info, "app_lib::x"));
  EXPECT_TRUE(enabled(Level::Warn, "app_lib::x"));
  EXPECT_TRUE(enabled(Level::Error, "anything"));
}

// The file starts with 990 bytes and the limit is 1000, so the first record no longer fits: the
// old file is moved away first and the record opens a new one. This works only if the size found
// at opening counts towards the limit.
TEST_F(LogFile, AppendsToAnExistingFileAndRotatesBeforeTheLimit) {
  fs::create_directories(folder());
  { std::ofstream(current()) << std::string(990, 'x'); }
  // Six rotated files from earlier runs; the oldest two go at the next rotation.
  for (int i = 0; i < 6; ++i) {
    std::ofstream(folder() / ("Corvane Pro_2020-01-0" + std::to_string(i + 1) + "_00-00-00.log")) << "old\n";
  }
  // It shares the prefix but has no date, so it must neither count among the kept files nor be
  // deleted.
  std::ofstream(folder() / "Corvane Pro_notadate.log") << "other\n";
  set_rotation_limit_for_tests(1000);
  open();
  CV_INFO("app_lib::core::test", "first line after start");

  const auto current_lines = lines_of(read_all(current()));
  // The old content has no line end, so a record appended to it would also read as one line; the
  // comparison with 990 bytes below is what proves the split.
  ASSERT_EQ(current_lines.size(), 1u);
  EXPECT_NE(current_lines[0].find("first line after start"), std::string::npos);

  const auto names = rotated_names(folder());
  std::vector<std::string> dated;
  for (const auto& n : names) {
    if (std::regex_match(n, std::regex(R"(Corvane Pro_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)"))) dated.push_back(n);
  }
  // Six old files and the new one make seven; five stay, so those of 01 and 02 are gone. Index 0
  // is then 03, index 3 is 06, and index 4 is the file just rotated.
  ASSERT_EQ(dated.size(), 5u);
  EXPECT_EQ(dated[0], "Corvane Pro_2020-01-03_00-00-00.log");
  EXPECT_EQ(dated[3], "Corvane Pro_2020-01-06_00-00-00.log");
  EXPECT_EQ(read_all(folder() / dated[4]), std::string(990, 'x'));
  EXPECT_TRUE(fs::exists(folder() / "Corvane Pro_notadate.log"));
}

// The message alone is 200 bytes against a limit of 50. Rotating an empty file would gain nothing,
// so the record is written whole; the next record finds the file over the limit and causes the one
// rotation.
TEST_F(LogFile, EmptyFileTakesAnOversizedRecordWhole) {
  set_rotation_limit_for_tests(50);
  open();
  std::string big;
  for (int i = 0; i < 100; ++i) big += "y ";
  CV_INFO("app_lib::core::test", "{}", big);
  EXPECT_TRUE(rotated_names(folder()).empty());
  EXPECT_GT(fs::file_size(current()), 200u);
  CV_INFO("app_lib::core::test", "next");
  EXPECT_EQ(rotated_names(folder()).size(), 1u);
  EXPECT_EQ(lines_of(read_all(current())).size(), 1u);
}

// Each record takes more than 70 bytes, so two do not fit in 120 and the second and third each
// cause a rotation.
TEST_F(LogFile, RapidRotationsLoseNoLine) {
  // Rotations within one second reuse the date name; the older file is kept
  // as ".bak" and at most five dated files stay.
  set_rotation_limit_for_tests(120);
  open();
  for (int i = 0; i < 3; ++i) CV_INFO("app_lib::core::test", "line {}", i);
  std::size_t total = 0;
  // All files in the folder are counted, whatever their names, so the sum is 3 whether the
  // rotations share a second and leave a ".bak" or fall into two seconds.
  for (const auto& e : fs::directory_iterator(folder())) total += lines_of(read_all(e.path())).size();
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(lines_of(read_all(current())).size(), 1u);
}

// Four threads with 250 records each must give 1000 whole lines. Order between threads is not
// checked, and joining first makes sure that every write is done before the file is read.
TEST_F(LogFile, ConcurrentWritersNeverInterleave) {
  open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) CV_INFO("app_lib::core::test", "writer {} line {} end", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = lines_of(read_all(current()));
  ASSERT_EQ(lines.size(), 1000u);
  const std::regex shape(R"(^\[[^\]]+\]\[INFO\]\[app_lib::core::test\]\[[^\]]+\] writer \d line \d+ end$)");
  // ASSERT stops at the first broken line instead of reporting up to a thousand.
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

// A plain file named "logs" blocks the folder, and the failure must come back as an error with a
// message, not as an exception.
TEST(LogFileErrors, UnwritableFolderIsReported) {
  TempDir dir;
  std::ofstream(dir.path() / "logs") << "a file where the folder should be";
  auto logging = init_file_logging(dir.path());
  ASSERT_FALSE(logging);
  EXPECT_FALSE(logging.error().message.empty());
}

}  // namespace
}  // namespace corvane::log
