#pragma once
#include <unistd.h>
// Helpers shared by the test binaries.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.hpp"

namespace corvane::test {

// A fresh temporary folder, removed with its content at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points HOME and every XDG base folder into a temporary folder, so that the
// program's app data folder is private to the test.
class IsolatedHome {
 public:
  IsolatedHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path app_data() const;

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A D-Bus session bus of the test's own, set as DBUS_SESSION_BUS_ADDRESS for
// the scope (so a program's single-instance name is private to the test).
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  bool ok() const { return pid_ > 0; }

 private:
  int pid_ = -1;
  std::unique_ptr<ScopedEnv> env_;
};

// Records every emitted event; tests wait for one by name.
class CapturingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::string ordered_text;  // compact payload as emitted, members in the emitter's order
  };
  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override;
  // An event named in refuse() is not recorded, and deliver() answers
  // "the window is gone" for it, as a window that is gone does.
  Status deliver(std::string_view name, const nlohmann::ordered_json& payload) noexcept override;
  void refuse(std::string name);
  std::vector<Event> events() const;
  std::vector<Event> named(std::string_view name) const;
  // Waits up to `timeout_ms` for `count` events of that name (only a failing
  // test waits it out, so it is long enough for a machine whose every core is busy).
  bool wait_for(std::string_view name, std::size_t count = 1, int timeout_ms = 30000) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> refused_;  // guarded by mu_
};

// Test services started by scripts/test. Under them (CORVANE_TEST_SERVICES
// set, as scripts/test and scripts/services do) nothing a test needs may be
// missing: a missing service, or a tool scripts/setup installs, fails the
// test. Run without them, such a test is skipped with a message naming what
// it needs.
bool have_pulseaudio();
bool have_display();
bool have_session_bus();
bool under_test_services();
#define CORVANE_REQUIRE(check, what)                                                                  \
  do {                                                                                                \
    if (!(check)) {                                                                                   \
      if (::corvane::test::under_test_services())                                                     \
        GTEST_FAIL() << "needs " << what << " (scripts/setup installs it, scripts/test starts it)";    \
      else                                                                                            \
        GTEST_SKIP() << "needs " << what;                                                             \
    }                                                                                                 \
  } while (0)
#define CORVANE_REQUIRE_SERVICE(check, what) CORVANE_REQUIRE(check, "the " what " test service (run through scripts/test)")

// The tests that drive the real window and speak into its microphone: they
// need the display, the sound server, WebKitWebDriver and espeak-ng.
class SpeakingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_SERVICE(have_display(), "Xvfb display");
    CORVANE_REQUIRE_SERVICE(have_pulseaudio(), "PulseAudio");
    CORVANE_REQUIRE(access("/usr/bin/WebKitWebDriver", X_OK) == 0, "WebKitWebDriver (webkit2gtk-driver)");
    CORVANE_REQUIRE(access("/usr/bin/espeak-ng", X_OK) == 0, "espeak-ng");
  }
};

// A phrase spoken by espeak-ng: a 16-bit mono WAV (22,050 Hz), made once per
// run and kept for the other tests of the run (in the test services' folder,
// else in the system's temporary folder), so a loaded machine does not make
// it fail. None when espeak-ng is not installed; when it is and the phrase
// cannot be made, the calling test fails.
std::optional<std::filesystem::path> spoken_phrase(const std::string& text, int words_per_minute = 150);

// A name made unique to this test process (several test binaries share one
// sound server).
inline std::string unique_name(const std::string& stem) { return stem + "_" + std::to_string(::getpid()); }

// A sound-server module loaded for the scope (`pactl load-module ...`) and
// unloaded when it ends. `ok()` tells whether it loaded; `error()` is pactl's
// message when it did not.
class PulseModule {
 public:
  explicit PulseModule(std::vector<std::string> args);
  ~PulseModule();
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;
  void load();
  void unload();
  bool ok() const { return !index_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::vector<std::string> args_;
  std::string index_;
  std::string error_;
};

// Lowers the process's file size limit to `bytes` for the scope: a write
// past it fails (the signal it would raise is ignored), so a test can make a
// write fail part-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t old_current_ = 0;
};

// Paths of the source tree and of the built programs.
std::filesystem::path source_dir();
std::filesystem::path bin_dir();
std::filesystem::path fixture(const std::string& rel);
// The cache that scripts/setup fills (models and the like).
std::filesystem::path setup_cache_dir();

// Writes mono samples as a 16-bit PCM WAV file (clamped to [-1, 1]).
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate = 16000);

// Runs a program with an argument vector (no shell); returns its exit status
// and captures standard output and error.
struct ProcessResult {
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
};
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& stdin_text = {},
                          int timeout_ms = 60000);

// Sets a file's or a folder's attribute for the scope, as `chattr +i` or
// `chattr +a` would: for root, which may change any folder, the attribute
// itself; for a user, who may not set it, the folder (the folder itself, or
// the one that holds the file) loses its write permission instead. ok()
// tells whether it could be made so (the attributes need a file system
// that keeps them).
class EntryAttribute {
 public:
  enum Kind { Immutable, AppendOnly };
  EntryAttribute(std::filesystem::path entry, Kind kind);
  ~EntryAttribute();
  EntryAttribute(const EntryAttribute&) = delete;
  EntryAttribute& operator=(const EntryAttribute&) = delete;
  bool ok() const { return ok_; }

 private:
  bool set(bool on) const;
  std::filesystem::path folder() const;
  std::filesystem::path entry_;
  Kind kind_;
  bool as_root_ = false;
  bool ok_ = false;
};

// Makes a file impossible to delete for the scope (its immutable attribute,
// or, for a user, the write permission of its folder).
class UndeletableFile : public EntryAttribute {
 public:
  explicit UndeletableFile(std::filesystem::path file) : EntryAttribute(std::move(file), Immutable) {}
};

// A listening TCP socket on 127.0.0.1 with a free port (close-on-exec).
// `stop()` (also run by the destructor) shuts it down, which ends a thread
// blocked in accept().
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;
  void stop();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A media file's length in seconds (ffprobe's format duration); -1 when it
// cannot be read.
double media_seconds(const std::filesystem::path& file);

// The load averages over 1, 5 and 15 minutes (/proc/loadavg), for the tables
// benchmarks print.
std::string load_average();

// An environment variable's value as a whole number above 0, else `fallback`.
int env_int(const char* name, int fallback);

// Runs SQL on a database file; every value of every row, each followed by
// ';' ("NULL" for NULL), and "<error ...>" when a statement fails.
std::string sqlite_query(const std::filesystem::path& db, const std::string& sql);

// Runs `build/bin/corvane-invoke COMMAND PAYLOAD` in the current environment
// (an IsolatedHome points it at a private app data folder) and returns its
// answer line: {"ok": value} or {"error": value}.
nlohmann::json invoke_command(const std::string& command, const nlohmann::json& payload = nlohmann::json::object());

}  // namespace corvane::test
