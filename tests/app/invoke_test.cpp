#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "notifications/settings.hpp"
#include "support/fake_notify_server.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

using namespace corvane;

extern char** environ;

namespace {

// The reply is the last line; events the program's start emits while the
// command runs (first launch, for one) may come before it.
std::string reply_line(const std::string& out) {
  if (out.size() < 2) return out;
  const auto cut = out.rfind('\n', out.size() - 2);
  return cut == std::string::npos ? out : out.substr(cut + 1);
}

TEST(CorvaneInvoke, UnknownCommandIsReportedAndExitsTwo) {
  test::IsolatedHome home;
  auto r = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "no_such_command_here", "{}"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(reply_line(r.out), "{\"error\":\"Command no_such_command_here not found\"}\n") << r.out;
}

TEST(CorvaneInvoke, RunsARealCommand) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  auto r = test::run_process({tool, "get_language_preference"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(reply_line(r.out), "{\"ok\":\"auto\"}\n");

  // Each run is a fresh process: the preference lives in memory only.
  r = test::run_process({tool, "set_language_preference", R"({"language":"de"})"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(reply_line(r.out), "{\"ok\":null}\n");
  r = test::run_process({tool, "get_language_preference", "{}"});
  EXPECT_EQ(reply_line(r.out), "{\"ok\":\"auto\"}\n");

  // Argument errors are replies, not failures of the tool.
  r = test::run_process({tool, "set_language_preference", "{}"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(reply_line(r.out),
            "{\"error\":\"invalid args `language` for command `set_language_preference`: command "
            "set_language_preference missing required key language\"}\n");

  r = test::run_process({tool, "get_language_preference", "{oops"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(reply_line(r.out), "{\"error\":\"the payload is not valid JSON\"}\n");

  // A key given twice is refused, as the window's messages are, never read
  // as its last copy: an argument, or a member inside one (a change set).
  struct Twice {
    const char* command;
    const char* payload;
    const char* refusal;
  };
  for (const auto& c : {Twice{"set_language_preference", R"({"language":"de","language":"fr"})",
                              "invalid args `language` for command `set_language_preference`: duplicate field "
                              "`language`"},
                        Twice{"commit_meeting_speaker_changes",
                              R"({"meetingId":"m","changes":{"tags":[],"merges":[],"tags":[]}})",
                              "invalid args `changes` for command `commit_meeting_speaker_changes`: duplicate field "
                              "`tags`"},
                        Twice{"api_save_transcript",
                              R"({"meetingId":"meeting-1","meetingTitle":"T","transcripts":[{"id":"a","id":"b","text":"t"}]})",
                              "invalid args `transcripts` for command `api_save_transcript`: duplicate field `id`"}}) {
    r = test::run_process({tool, c.command, c.payload});
    EXPECT_EQ(r.exit_code, 0) << c.payload << r.err;
    EXPECT_EQ(reply_line(r.out), nlohmann::json({{"error", c.refusal}}).dump() + "\n") << c.payload;
  }
}

TEST(CorvaneInvoke, PrintsEventsBeforeTheReplyAndNothingAfter) {
  test::IsolatedHome home;
  // Creating the database emits "database-initialized" before it answers.
  auto r = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "initialize_fresh_database"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<nlohmann::json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines.back(), (nlohmann::json{{"ok", nullptr}}));
  bool seen = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].contains("event")) << r.out;
    seen = seen || lines[i]["event"] == "database-initialized";
  }
  EXPECT_TRUE(seen) << r.out;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A first launch with the API switched on: the gateway's start waits for the
// database that onboarding creates. When the run ends soon after (here the
// one command), the exit stops that waiting start too; it never goes on to
// the library after the exit closed it.
TEST(CorvaneInvoke, TheExitEndsAGatewayStartStillWaitingForTheLibrary) {
  test::IsolatedHome home;
  std::filesystem::create_directories(home.app_data());
  ASSERT_TRUE(write_file_atomically(home.app_data() / "gateway_config.json",
                                    R"({"enabled": true, "port": 0, "tls_port": 0})"));
  auto r = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "initialize_fresh_database"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(reply_line(r.out), "{\"ok\":null}\n");
  const std::string log = read_text(home.app_data() / "logs" / "Corvane Pro.log");
  const auto end = log.find("Application cleanup complete");
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_EQ(log.find("closed pool"), std::string::npos) << log.substr(end);
  EXPECT_EQ(log.find("failed to ensure gateway schema"), std::string::npos) << log.substr(end);
}

// The recording-started notice is queued, so that a slow notification server
// never holds up the start. The log says it was shown only once it was, and
// says why when it could not be (no notification server on the bus).
TEST(CorvaneInvoke, TheRecordingNoticeIsLoggedAsShownOnlyOnceItWas) {
  CORVANE_REQUIRE_SERVICE(test::have_pulseaudio(), "PulseAudio");
  test::IsolatedHome home;
  test::HttpServer stt([](const test::SeenRequest& r) {
    test::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = r.method == "GET" ? R"({"data":[{"id":"whisper-1"}]})" : R"({"text":"","segments":[]})";
    return reply;
  });
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  ASSERT_EQ(reply_line(test::run_process({tool, "initialize_fresh_database"}).out), "{\"ok\":null}\n");
  const nlohmann::json config = {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", stt.base()}};
  ASSERT_NE(test::run_process({tool, "api_save_transcript_config", config.dump()}).out.find("\"ok\""),
            std::string::npos);
  notifications::NotificationSettings settings;
  settings.consent_given = true;
  settings.system_permission_granted = true;
  settings.notification_preferences.show_recording_started = true;
  ASSERT_TRUE(notifications::NotificationSettingsStore::create()->save(settings));
  const auto log_file = home.app_data() / "logs" / "Corvane Pro.log";
  const std::string shown = "Successfully showed recording started notification";
  const std::string failed = "Failed to show recording started notification: ";

  auto start = [&] {
    const auto from = read_text(log_file).size();
    auto r = test::run_process({tool, "start_recording", R"({"meetingName":"Weekly sync"})"}, {}, 120000);
    EXPECT_EQ(reply_line(r.out), "{\"ok\":null}\n") << r.err;
    return read_text(log_file).substr(from);
  };
  {
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const std::string log = start();
    EXPECT_NE(log.find(failed), std::string::npos) << log;
    EXPECT_EQ(log.find(shown), std::string::npos) << log;
  }
  test::FakeNotifyServer server;
  ASSERT_TRUE(server.ok()) << "python3-dbusmock's notification daemon did not start";
  const std::string log = start();
  ASSERT_TRUE(server.wait_for_notify(1)) << server.log();
  EXPECT_NE(log.find(shown), std::string::npos) << log;
  EXPECT_EQ(log.find(failed), std::string::npos) << log;
}

// CorvanePro started with the test's environment; killed if the test ends
// before it has exited.
class Program {
 public:
  Program() {
    const auto program = (test::bin_dir() / "CorvanePro").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits until the program has written its session marker.
  bool wait_started(const test::IsolatedHome& home) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string mine = "{\"pid\":" + std::to_string(pid_) + ",";
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_text(home.app_data() / "session.json").rfind(mine, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // SIGTERM, then the exit status (-1 when it did not exit in time).
  int terminate() {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    pid_t done = 0;
    while (std::chrono::steady_clock::now() < deadline && (done = waitpid(pid_, &status, WNOHANG)) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = 0;
};

// Starts CorvanePro in an isolated home and stops it with SIGTERM.
TEST(CorvanePro, ExitsCleanlyOnSigterm) {
  CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
  test::IsolatedHome home;
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  Program app;
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(app.wait_started(home));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(app.terminate(), 0);
  // The exit clean-up ran to its end: the session marker says so.
  EXPECT_NE(read_text(home.app_data() / "session.json").find("\"ended_clean\":true"), std::string::npos);
}

// Without a session bus there is no hand-over between launches: the data
// folder's lock keeps a second program out, and corvane-invoke runs beside
// the program without touching its crash evidence.
TEST(CorvanePro, OneProcessPerDataFolderWithoutASessionBus) {
  CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
  test::IsolatedHome home;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());
  Program app;
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(app.wait_started(home));
  const std::string marker = read_text(home.app_data() / "session.json");
  const std::string holder = "process " + std::to_string(app.pid());

  auto second = test::run_process({(test::bin_dir() / "CorvanePro").string()}, {}, 30000);
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(holder), std::string::npos) << second.err;

  auto invoke = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "get_language_preference"});
  EXPECT_EQ(invoke.exit_code, 0) << invoke.err;
  EXPECT_EQ(invoke.out, "{\"ok\":\"auto\"}\n");
  EXPECT_NE(invoke.err.find("is running on this data folder (the data folder is in use by " + holder),
            std::string::npos)
      << invoke.err;

  // Neither the refused program nor the tool rewrote the running program's marker.
  EXPECT_EQ(read_text(home.app_data() / "session.json"), marker);
  // The web view keeps no data of its own beside the app's folders.
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".local/share/CorvanePro"));
  EXPECT_FALSE(std::filesystem::exists(home.home() / ".cache/CorvanePro"));

  EXPECT_EQ(app.terminate(), 0);
  EXPECT_NE(read_text(home.app_data() / "session.json").find("\"ended_clean\":true"), std::string::npos);
}

// Whatever stands at the data folder's lock path, the program holds its
// folder: corvane-invoke started beside it runs as a tool beside the folder's
// owner (never as the owner, which would run the launch recovery on the
// program's live meetings), a link there is never followed (the file it
// names stays as it was) and a pipe there is never read (nothing waits on
// it).
TEST(CorvanePro, HoldsItsDataFolderWhateverStandsAtTheLockPath) {
  CORVANE_REQUIRE_SERVICE(test::have_display(), "Xvfb display");
  namespace fs = std::filesystem;
  // For "a file the user may not open": a lock file left by another account
  // (a `sudo` run), which root, who may open any file, meets as an
  // immutable one.
  using KeptFromUs = std::unique_ptr<test::UndeletableFile>;
  struct Case {
    const char* name;
    // Puts the thing at `lock`; `own` is a file of the user's outside the folder.
    std::function<void(const fs::path& lock, const fs::path& own, KeptFromUs& kept)> make;
    bool while_running = false;  // in place of the program's own lock file, once it runs
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& lock, const fs::path&, KeptFromUs&) { fs::create_directory(lock); }},
      {"a link to a missing file",
       [](const fs::path& lock, const fs::path& own, KeptFromUs&) { fs::create_symlink(own, lock); }},
      {"a link to a file of the user's",
       [](const fs::path& lock, const fs::path& own, KeptFromUs&) {
         ASSERT_TRUE(write_file_atomically(own, "my own notes\n"));
         fs::create_symlink(own, lock);
       }},
      {"a second name of a file of the user's",
       [](const fs::path& lock, const fs::path& own, KeptFromUs&) {
         ASSERT_TRUE(write_file_atomically(own, "my own notes\n"));
         fs::create_hard_link(own, lock);
       }},
      {"a named pipe",
       [](const fs::path& lock, const fs::path&, KeptFromUs&) {
         fs::remove(lock);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       },
       true},
      {"a file the user may not open",
       [](const fs::path& lock, const fs::path&, KeptFromUs& kept) {
         ASSERT_TRUE(write_file_atomically(lock, "4242\n"));
         if (::geteuid() == 0) {
           kept = std::make_unique<test::UndeletableFile>(lock);
           ASSERT_TRUE(kept->ok());
         } else {
           fs::permissions(lock, fs::perms::none);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::IsolatedHome home;
    test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok());
    ASSERT_TRUE(create_private_dirs(home.app_data()));
    KeptFromUs kept;  // released before the home folder goes
    const fs::path lock = home.app_data() / "instance.lock";
    const fs::path own = home.home() / "notes.txt";
    if (!c.while_running) c.make(lock, own, kept);
    if (::testing::Test::HasFatalFailure()) return;
    std::error_code ec;
    const bool own_existed = fs::exists(own, ec);
    const std::string own_text = own_existed ? read_text(own) : "";

    Program app;
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(app.wait_started(home));
    if (c.while_running) c.make(lock, own, kept);
    if (::testing::Test::HasFatalFailure()) return;
    auto invoke = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "get_language_preference"}, {},
                                    30000);
    EXPECT_EQ(invoke.exit_code, 0) << invoke.err;
    EXPECT_EQ(reply_line(invoke.out), "{\"ok\":\"auto\"}\n") << invoke.err;
    EXPECT_NE(invoke.err.find("is running on this data folder"), std::string::npos) << invoke.err;
    EXPECT_EQ(fs::exists(own, ec), own_existed);
    if (own_existed) {
      EXPECT_EQ(read_text(own), own_text);
    }
    EXPECT_EQ(app.terminate(), 0);
    const std::string log = read_text(home.app_data() / "logs" / "Corvane Pro.log");
    EXPECT_EQ(log.find("going on without the lock"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(fs::exists(own, ec), own_existed);
    if (own_existed) {
      EXPECT_EQ(read_text(own), own_text);
    }
  }
}

}  // namespace
