// The session marker, the previous-session verdict and the newest-file scan,
// in-process and across real runs of a helper program that ends cleanly, is
// killed, or crashes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/banner.hpp"
#include "core/crash_evidence.hpp"
#include "core/crash_evidence_internal.hpp"
#include "core/logging_setup.hpp"
#include "support/test_support.hpp"

// Passed to posix_spawn below, so the helper runs with this process's environment as it stands at
// that moment.
extern char** environ;

namespace corvane::crash {
namespace {
namespace fs = std::filesystem;
using detail::Marker;
using corvane::test::IsolatedHome;
using corvane::test::TempDir;

// A file that cannot be opened reads as an empty string, which parse_marker refuses, so a missing
// marker shows up as an unreadable one.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each hit is cut to start at the needle, which drops whatever the logger puts before it; that is
// what lets tests compare a whole verdict line exactly. A line counts once, from its first
// occurrence, and hits keep file order, so back() is the latest.
std::vector<std::string> lines_with(const fs::path& file, const std::string& needle) {
  std::vector<std::string> out;
  std::stringstream ss(read_all(file));
  for (std::string line; std::getline(ss, line);) {
    if (auto at = line.find(needle); at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

std::uint64_t now_s() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void set_mtime(const fs::path& p, std::uint64_t unix_s) {
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unix_s));
  // last_write_time takes file_clock times, whose epoch need not be the Unix one, so the value has
  // to be converted from system_clock.
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

void touch(const fs::path& p, std::uint64_t unix_s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  // Set after the write, because writing the content would move the time to now.
  set_mtime(p, unix_s);
}

constexpr const char* kHint = " os_hint=coredumpctl_list_or_journalctl";

// ---------------------------------------------------------------------------

TEST(SessionMarkerFile, CompactJsonInFixedKeyOrder) {
  // The fields are pid, start time, version, ended_clean, consecutive_unclean and recording, the
  // same order the JSON keys must have.
  Marker m{1234, 1700000000, "1.11.2", false, 2, true};
  EXPECT_EQ(detail::marker_to_json(m),
            R"({"pid":1234,"start_unix_s":1700000000,"version":"1.11.2","ended_clean":false,"consecutive_unclean":2,"recording":true})");
  EXPECT_EQ(detail::parse_marker(detail::marker_to_json(m)), m);
}

// Reading is all or nothing: one bad field makes the whole marker unreadable instead of falling
// back to a default. Unknown extra keys and trailing whitespace are tolerated, while a repeated or
// missing key, a wrong type or trailing text is not.
TEST(SessionMarkerFile, StrictReading) {
  // Left without its closing brace so that rows can append further keys before closing it, or use
  // it as it is for the truncated case.
  const std::string ok =
      R"({"pid":1,"start_unix_s":2,"version":"v","ended_clean":true,"consecutive_unclean":3,"recording":false)";
  struct Row {
    std::string text;
    bool readable;
  };
  // The array rows give the six values by position, in the key order, and five or seven values are
  // refused. The pid 4294967296 is 2^32, one more than an unsigned 32-bit field can hold.
  const std::vector<Row> rows = {
      {ok + "}", true},
      {ok + "}  \n", true},
      {ok + R"(,"extra":{"nested":[1,2]}})", true},
      {R"([1,2,"v",true,3,false])", true},
      {R"([1,2,"v",true,3])", false},
      {R"([1,2,"v",true,3,false,7])", false},
      {ok, false},                                  // truncated
      {ok + "} x", false},                          // text after the object
      {ok + R"(,"pid":1})", false},                 // repeated key
      {R"({"pid":-1,"start_unix_s":2,"version":"v","ended_clean":true,"consecutive_unclean":3,"recording":false})", false},
      {R"({"pid":4294967296,"start_unix_s":2,"version":"v","ended_clean":true,"consecutive_unclean":3,"recording":false})", false},
      {R"({"pid":1.5,"start_unix_s":2,"version":"v","ended_clean":true,"consecutive_unclean":3,"recording":false})", false},
      {R"({"pid":1,"start_unix_s":2,"version":"v","ended_clean":"yes","consecutive_unclean":3,"recording":false})", false},
      {R"({"pid":1,"start_unix_s":2,"version":"v","ended_clean":true,"recording":false})", false},  // missing key
      {"\xff", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(detail::parse_marker(r.text).has_value(), r.readable) << r.text;
}

// Nothing here creates the "nested" folder, so write_marker_file has to make the missing parent
// itself. Once it succeeds the temporary sibling must be gone, having been renamed into place.
TEST(SessionMarkerFile, WrittenThroughTemporarySibling) {
  TempDir dir;
  const fs::path marker = dir.path() / "nested/session.json";
  auto written = detail::write_marker_file(marker, Marker{1, 2, "v", false, 0, false});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir.path() / "nested/session.json.tmp"));
  // A folder in the marker's place makes the rename fail; the error is returned.
  const fs::path blocked = dir.path() / "blocked/session.json";
  fs::create_directories(blocked / "inner");
  auto refused = detail::write_marker_file(blocked, Marker{});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(NewestMatchingEntry, NewestByLastWriteTime) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  touch(logs / "a.log", 1000);
  touch(logs / "b.log", 3000);
  touch(logs / "c.log", 2000);
  touch(logs / "later.txt", 9000);
  fs::create_directories(logs / "crashes");
  // Set only after the files and the subfolder are in place, since adding an entry to a folder
  // changes that folder's own time. At 8000 it is newer than b.log, as later.txt is at 9000, yet
  // neither name ends in .log.
  set_mtime(logs / "crashes", 8000);
  auto hit = detail::newest_matching_entry({logs}, "", ".log", 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->path.filename(), "b.log");
  EXPECT_DOUBLE_EQ(hit->mtime_s, 3000);
  // The last argument is the earliest time accepted: b.log at 3000 is the newest log and still
  // falls short of 3001.
  EXPECT_FALSE(detail::newest_matching_entry({logs}, "", ".log", 3001));
  EXPECT_FALSE(detail::newest_matching_entry({dir.path() / "missing"}, "", ".log", 0));
  // Folders match too, and the prefix is case-sensitive.
  fs::create_directories(logs / "core.app.dir");
  set_mtime(logs / "core.app.dir", 5000);
  // The missing folder comes first in the list to show that it is skipped and the search goes on
  // to the next one. An empty suffix matches whatever the name ends with.
  hit = detail::newest_matching_entry({dir.path() / "missing", logs}, "core.app.", "", 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->path.filename(), "core.app.dir");
  EXPECT_FALSE(detail::newest_matching_entry({logs}, "Core.", "", 0));
}

// ---------------------------------------------------------------------------
// The verdict, in-process

class Verdict : public ::testing::Test {
 protected:
  // The current marker and the overrides are state of the process, not of the fixture, so each
  // test has to start by clearing what an earlier one may have left. Logging starts first because
  // run_start reads the verdict back from the log file. The report folder points into the
  // temporary one, which keeps real system reports out of the result.
  void SetUp() override {
    auto logging = log::init_file_logging(dir_.path());
    ASSERT_TRUE(logging) << logging.error().message;
    detail::reset_current_marker_for_tests();
    detail::set_last_log_write_for_tests(std::nullopt);
    detail::set_os_report_dirs_for_tests(std::vector<fs::path>{dir_.path() / "reports"});
  }
  // Undoes the process-wide state before dir_ is destroyed with the fixture, so that neither the
  // marker nor the log still refers to a folder that is being removed.
  void TearDown() override {
    detail::reset_current_marker_for_tests();
    detail::set_os_report_dirs_for_tests(std::nullopt);
    detail::set_last_log_write_for_tests(std::nullopt);
    log::shutdown_logging();
  }
  // Plants the marker of an earlier run by writing the file directly, without touching the current
  // marker kept in memory. It must be called before run_start, which reads this file and then puts
  // its own in its place.
  void previous(const Marker& m) {
    std::ofstream(marker()) << detail::marker_to_json(m);
  }
  // Returns the newest verdict line from its tag onward, or an empty string when none was logged,
  // so a missing verdict fails the comparison instead of reading past an empty list.
  std::string run_start() {
    start_session_marker(dir_.path());
    auto lines = lines_with(dir_.path() / "logs/Corvane Pro.log", "[PREV_SESSION]");
    return lines.empty() ? std::string() : lines.back();
  }
  // Reads the marker as it is on disk now. An unreadable one is recorded as a failure, and the
  // default Marker lets the caller's remaining checks run without dereferencing an empty optional.
  Marker written() {
    auto m = detail::parse_marker(read_all(marker()));
    EXPECT_TRUE(m);
    return m.value_or(Marker{});
  }
  fs::path marker() const { return dir_.path() / "session.json"; }
  TempDir dir_;
};

TEST_F(Verdict, FirstRunEver) {
  EXPECT_EQ(run_start(),
            std::string("[PREV_SESSION] verdict=unknown last_log_s=unknown boot_after_start=unknown "
                        "consecutive_unclean=0 during_recording=false kind=none panic_record=none os_report=none") +
                kHint);
  const Marker m = written();
  EXPECT_EQ(m.pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(m.version, "1.11.2");
  EXPECT_FALSE(m.ended_clean);
  EXPECT_FALSE(m.recording);
  EXPECT_EQ(m.consecutive_unclean, 0u);
  // The start time is taken inside run_start, a little before now_s() is called here, so five
  // seconds of slack keep a slow machine from failing the test.
  EXPECT_NEAR(static_cast<double>(m.start_unix_s), static_cast<double>(now_s()), 5);
  // The banner comes first.
  EXPECT_EQ(lines_with(dir_.path() / "logs/Corvane Pro.log", "[APP_START]").size(), 1u);
}

// A clean end resets the count of unclean ends, here from 3 to 0. The last log write at start +
// 5.7 is reported as whole seconds since the start, rounded down to 5.
TEST_F(Verdict, AfterACleanEnd) {
  const std::uint64_t start = now_s() - 10;
  previous(Marker{77, start, "1.11.2", true, 3, false});
  detail::set_last_log_write_for_tests(static_cast<double>(start) + 5.7);
  touch(dir_.path() / "reports" / (detail::os_report_prefix() + "1.x"), start + 1);  // not scanned after a clean end
  EXPECT_EQ(run_start(),
            std::string("[PREV_SESSION] verdict=clean last_log_s=5 boot_after_start=false consecutive_unclean=0 "
                        "during_recording=false kind=none panic_record=none os_report=none") +
                kHint);
  EXPECT_EQ(written().consecutive_unclean, 0u);
}

TEST_F(Verdict, AfterAnUncleanEndWhileRecording) {
  const std::uint64_t start = now_s() - 10;
  // The count starts at its largest value to show that it stays there; a plain increment would
  // wrap to 0 and make a long run of unclean ends look like none.
  previous(Marker{77, start, "1.11.2", false, std::numeric_limits<std::uint32_t>::max(), true});
  detail::set_last_log_write_for_tests(static_cast<double>(start) - 1);  // older than the run: unknown
  const fs::path crashes = dir_.path() / "logs/crashes";
  touch(crashes / "crash-old.txt", start - 5);
  touch(crashes / "crash-b.txt", start + 1);
  touch(crashes / "crash-c.txt", start + 2);
  touch(crashes / "crash-d.TXT", start + 3);
  touch(dir_.path() / "reports" / (detail::os_report_prefix() + "1000.boot.77.x"), start + 1);
  touch(dir_.path() / "reports/core.SomeOtherApp.1000.boot.5.x", start + 4);
  EXPECT_EQ(run_start(), "[PREV_SESSION] verdict=not_clean last_log_s=unknown boot_after_start=false "
                         "consecutive_unclean=4294967295 during_recording=true kind=unknown "
                         "panic_record=crash-c.txt os_report=" +
                             detail::os_report_prefix() + "1000.boot.77.x" + kHint);
  EXPECT_EQ(written().consecutive_unclean, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(Verdict, MachineStartedAfterThePreviousRun) {
  // A start at 1000 seconds after the Unix epoch lies before any real boot, so the machine must
  // count as restarted since. The count goes from 1 to 2, and the kind is none where the killed
  // process further down gets unknown.
  previous(Marker{77, 1000, "1.11.2", false, 1, false});
  const std::string line = run_start();
  EXPECT_NE(line.find("verdict=not_clean"), std::string::npos) << line;
  EXPECT_NE(line.find("boot_after_start=true consecutive_unclean=2 during_recording=false kind=none"),
            std::string::npos)
      << line;
}

// Only the pid is wrong here, yet the valid ended_clean=true is not used either: the verdict is
// the same as when there is no marker at all.
TEST_F(Verdict, MalformedMarkerCountsAsNone) {
  std::ofstream(marker())
      << R"({"pid":-5,"start_unix_s":2,"version":"v","ended_clean":true,"consecutive_unclean":3,"recording":false})";
  EXPECT_NE(run_start().find("verdict=unknown"), std::string::npos);
}

// Deleting the marker between steps turns its existence into a probe: if the file is back, the
// call wrote it, and if not, the call found nothing changed. The marker is rewritten from memory,
// which is why the earlier fields survive the deletion.
TEST_F(Verdict, UpdatesWriteOnlyOnChange) {
  set_session_recording(true);  // before the start: nothing to update
  EXPECT_FALSE(fs::exists(marker()));
  run_start();
  fs::remove(marker());
  set_session_recording(true);
  ASSERT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(written().recording);
  fs::remove(marker());
  set_session_recording(true);  // unchanged: no write
  EXPECT_FALSE(fs::exists(marker()));
  mark_session_clean_end();
  ASSERT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(written().ended_clean);
  EXPECT_TRUE(written().recording);  // the clean end leaves the flag as it was
  fs::remove(marker());
  mark_session_clean_end();
  EXPECT_FALSE(fs::exists(marker()));
}

// Without a folder there is no previous marker to judge, so the start logs one warning and no
// verdict line. The later clean end must cope with a session that was never started and must not
// create a file.
TEST_F(Verdict, NoAppDataFolder) {
  start_session_marker(std::nullopt);
  EXPECT_EQ(lines_with(dir_.path() / "logs/Corvane Pro.log",
                       "crash evidence: the app data folder did not resolve, no session marker this run")
                .size(),
            1u);
  EXPECT_TRUE(lines_with(dir_.path() / "logs/Corvane Pro.log", "[PREV_SESSION]").empty());
  mark_session_clean_end();
  EXPECT_FALSE(fs::exists(marker()));
}

// ---------------------------------------------------------------------------
// Real runs of the helper program

std::string child_path() { return (corvane::test::bin_dir() / "crash_child").string(); }

// Starts the helper, waits for its "ready" line and kills it with SIGKILL.
void run_and_kill(const std::vector<std::string>& args) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe's write end, and its copy of the read end is
  // closed because only this process reads.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> all = {child_path()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go straight into the strings of "all", so that vector must not grow or be
  // changed between here and the spawn. The null pointer added after the loop ends the list, as
  // posix_spawn requires.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // This process has to drop its own write end: otherwise a helper that died before printing
  // "ready" would leave the read below waiting for an end of file that never comes.
  close(out[1]);
  std::string got;
  char buf[64];
  ssize_t n = 0;
  while (got.find("ready\n") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, n);
  close(out[0]);
  EXPECT_NE(got.find("ready"), std::string::npos);
  // SIGKILL cannot be caught, so the helper gets no chance to mark a clean end or write a crash
  // file. Sent only after "ready", which the helper prints once its marker and recording flag are
  // set.
  kill(pid, SIGKILL);
  int status = 0;
  // Collects the child, so it is certainly gone before the caller reads the marker or starts the
  // next run.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Runs that share a home append to one log, so the last verdict belongs to the latest start, and
// it describes the run before that one.
std::string last_verdict(const IsolatedHome& home) {
  auto lines = lines_with(home.app_data() / "logs/Corvane Pro.log", "[PREV_SESSION]");
  return lines.empty() ? std::string() : lines.back();
}

// Each start judges the run before it, so results lag by one: the first has nothing to judge, the
// second sees a clean end, the one after the kill sees an unclean end, and the last sees that
// run's clean end, with the count back at 0.
TEST(SessionAcrossRuns, CleanExitThenKilledProcess) {
  IsolatedHome home;
  auto r = corvane::test::run_process({child_path(), "clean"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(last_verdict(home).find("verdict=unknown"), std::string::npos);

  r = corvane::test::run_process({child_path(), "clean"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(last_verdict(home).find("verdict=clean "), std::string::npos) << last_verdict(home);
  EXPECT_TRUE(std::regex_search(last_verdict(home), std::regex(R"(last_log_s=\d+ )"))) << last_verdict(home);

  run_and_kill({"hang", "--recording"});
  // Read before the next start, which replaces the marker with its own.
  auto m = detail::parse_marker(read_all(home.app_data() / "session.json"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->ended_clean);
  EXPECT_TRUE(m->recording);

  r = corvane::test::run_process({child_path(), "clean"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string v = last_verdict(home);
  EXPECT_NE(v.find("verdict=not_clean "), std::string::npos) << v;
  // A killed process leaves no crash file, so the panic record is none and the kind stays unknown;
  // the recording flag comes from the marker of the killed run.
  EXPECT_NE(v.find("consecutive_unclean=1 during_recording=true kind=unknown panic_record=none"), std::string::npos)
      << v;

  r = corvane::test::run_process({child_path(), "clean"});
  EXPECT_NE(last_verdict(home).find("verdict=clean "), std::string::npos);
  EXPECT_NE(last_verdict(home).find("consecutive_unclean=0 "), std::string::npos);
}

// One way for the helper to die and what its crash file must then say. The action is both the
// helper's argument and, with hyphens replaced, the test's name.
struct CrashCase {
  const char* action;
  int signal;
  const char* thread;
  const char* location_prefix;
  const char* payload;  // the whole payload line, or its start when it ends with '*'
};

class CrashFiles : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashFiles, CrashingChildLeavesACrashFile) {
  const CrashCase& c = GetParam();
  IsolatedHome home;
  auto r = corvane::test::run_process({child_path(), c.action});
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own handler runs after ours and ends the process with its report.
  EXPECT_TRUE(r.signal == c.signal || r.exit_code != 0) << r.err;
#else
  EXPECT_EQ(r.signal, c.signal) << r.err;
#endif

  const fs::path crashes = home.app_data() / "logs/crashes";
  std::vector<fs::path> files;
  if (fs::exists(crashes)) {
    for (const auto& e : fs::directory_iterator(crashes)) files.push_back(e.path());
  }
  // Exactly one file per crash, also when process entry ran twice and when the fault was on a
  // second thread.
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(crash-\d{8}T\d{6}\.\d{3}Z-\d+\.txt)"))) << name;

  const std::string content = read_all(files[0]);
  // The file may not exceed 64 KiB, which limits how much backtrace it can hold.
  EXPECT_LE(content.size(), 65536u);
  std::vector<std::string> lines;
  {
    std::stringstream ss(content);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
  }
  // Seven is the shortest complete file: the banner, caught, thread, location, payload, the
  // backtrace heading and at least one frame. The checks below index these lines directly, so this
  // one has to stop the test.
  ASSERT_GE(lines.size(), 7u) << content;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[APP_START\] version=1\.11\.2 git_sha=\S+ profile=\S+ )"
                                                    R"(os=linux os_version=\S+ arch=\S+ pid=\d+ emulated=unknown)")))
      << lines[0];
  EXPECT_EQ(lines[1], "caught=unknown");
  EXPECT_EQ(lines[2], std::string("thread=") + c.thread);
  // rfind with position 0 can match only at the very start, so it serves as a prefix test; an
  // empty prefix accepts any location.
  EXPECT_EQ(lines[3].rfind(std::string("location=") + c.location_prefix, 0), 0u) << lines[3];
  const std::string payload = std::string("payload=") + c.payload;
  // A trailing '*' in the table is a marker of this test, not part of the payload: it is cut off
  // and the rest compared as a prefix. Without one the line must match in full.
  if (payload.back() == '*') {
    EXPECT_EQ(lines[4].rfind(payload.substr(0, payload.size() - 1), 0), 0u) << lines[4];
  } else {
    EXPECT_EQ(lines[4], payload);
  }
  EXPECT_EQ(lines[5], "backtrace:");
  EXPECT_TRUE(std::regex_search(lines[6], std::regex(R"(^\s+0: )"))) << lines[6];
  EXPECT_EQ(content.back(), '\n');

  // The "[PANIC]" line reached the log before the process ended.
  const auto panic = lines_with(home.app_data() / "logs/Corvane Pro.log", "[PANIC]");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(panic[0].rfind(std::string("[PANIC] caught=unknown thread=") + c.thread + " location=", 0), 0u)
      << panic[0];

  // The next start names the crash file in its verdict.
  r = corvane::test::run_process({child_path(), "clean"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string v = last_verdict(home);
  EXPECT_NE(v.find("verdict=not_clean"), std::string::npos) << v;
  EXPECT_NE(v.find("panic_record=" + name), std::string::npos) << v;
}

// In the "throw" row the payload has no '*', so the line must end right after "cannot open ": the
// helper's message goes on with a quoted file name, and nothing from the quote onward may appear.
// The "abort" row leaves the location open.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashFiles,
    ::testing::Values(CrashCase{"abort", SIGABRT, "main", "", "fatal signal SIGABRT*"},
                      CrashCase{"segv", SIGSEGV, "main", "crash_child+0x", "fatal signal SIGSEGV code=1 addr=0x0"},
                      CrashCase{"throw", SIGABRT, "main", "std::terminate", "cannot open "},
                      CrashCase{"throw-reinstalled", SIGABRT, "main", "std::terminate", "after a second installation"},
                      CrashCase{"thread-segv", SIGSEGV, "corvane-worker", "crash_child+0x", "fatal signal SIGSEGV*"}),
    [](const auto& info) {
      // GoogleTest does not accept hyphens in parameter names, so "thread-segv" becomes
      // "thread_segv".
      std::string n = info.param.action;
      for (auto& ch : n) {
        if (ch == '-') ch = '_';
      }
      return n;
    });

}  // namespace
}  // namespace corvane::crash
