// A recording started while an import transcribes: the start pauses the
// import at its next unit, the recording runs on the virtual devices of the
// test sound server, and the import finishes after the stop. Recordings
// stopped while another program holds the database locked, and a start
// that finds it held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "fixture.hpp"
#include "support/background_process.hpp"
#include "support/database_lock.hpp"
#include "support/http_server.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RecordingDuringImport : public ImportApp {};

TEST_F(RecordingDuringImport, TheImportPausesAndFinishesAfterTheStop) {
  CORVANE_REQUIRE_SERVICE(have_pulseaudio(), "PulseAudio");
  // The recording transcribes through a stand-in service; the import uses the local engine.
  HttpServer stt([](const SeenRequest& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = r.method == "GET" ? R"({"data":[{"id":"whisper-1"}]})"
                                   : R"({"text":"Live words","segments":[],"words":[]})";
    return reply;
  });
  auto saved = call("api_save_transcript_config",
                    {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", stt.base()}});
  ASSERT_TRUE(saved.ok) << saved.value;

  // The import is held at its first unit until the recording start has asked it to pause.
  HeldWorker worker(
      *hub,
      [](std::string_view name, const json& p) {
        return name == "import-progress" && p["stage"] == "transcribing" &&
               p["message"].get<std::string>().rfind("Transcribing segment", 0) == 0;
      },
      60s);
  auto r = call("start_import_audio_command",
                {{"sourcePath", two_minute_mp3().string()}, {"title", "During a recording"}, {"model", kModel}});
  ASSERT_TRUE(r.ok) << r.value;
  const std::string id = r.value["jobId"];
  ASSERT_TRUE(worker.wait_held());
  app::Outcome started;
  std::thread starter([&] { started = call("start_recording", {{"meetingName", "Live"}}); });
  EXPECT_TRUE(wait_state(id, "pausing", 20s));
  worker.release();
  starter.join();
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_TRUE(wait_state(id, "paused", 20s));
  EXPECT_EQ(call("is_recording").value, true);

  // While the recording runs the import stays parked.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(job(id)["state"], "paused");
  EXPECT_TRUE(events->named("import-complete").empty());

  auto stopped = call("stop_recording", {{"args", {{"save_path", ""}}}});
  ASSERT_TRUE(stopped.ok) << stopped.value;
  auto done = wait_job(id, 180s);
  EXPECT_EQ(done["state"], "succeeded") << done;
  std::vector<std::string> states;
  for (const auto& e : events->all()) {
    if (e.payload.is_object() && e.payload.value("id", "") == id) {
      if (e.name == "job-paused") states.push_back("paused:" + e.payload["state"].get<std::string>());
      if (e.name == "job-resumed" || e.name == "job-completed") states.push_back(e.name);
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"paused:pausing", "paused:paused", "job-resumed", "job-completed"}));
}

class RecordingStop : public ImportApp {
 protected:
  void SetUp() override {
    ImportApp::SetUp();
    if (HasFatalFailure()) return;
    auto saved = call("api_save_transcript_config",
                      {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", stt.base()}});
    ASSERT_TRUE(saved.ok) << saved.value;
  }
  fs::path db() { return home.app_data() / "meeting_minutes.sqlite"; }
  // A recording with speech on the virtual microphone; its meeting id.
  std::string record(const std::string& name) {
    events->clear();
    auto started = call("start_recording", {{"meetingName", name}});
    EXPECT_TRUE(started.ok) << started.value;
    EXPECT_TRUE(events->wait_for("meeting-created", nullptr, 30s));
    auto created = events->named("meeting-created");
    if (created.empty()) return {};
    auto played = run_process({"paplay", "--device=corvane_mic_feed", speech.string()}, {}, 120000);
    EXPECT_EQ(played.exit_code, 0) << played.err;
    return created.back().payload["meetingId"];
  }
  // The stop, as the window asks for it; the meeting folder it reports.
  fs::path stop_recording() {
    auto stopped = call("stop_recording", {{"args", {{"save_path", ""}}}});
    EXPECT_TRUE(stopped.ok) << stopped.value;
    EXPECT_EQ(stopped.value["outcome"], "stopped") << stopped.value;
    auto ev = events->named("recording-stopped");
    if (ev.empty() || !ev.back().payload["folder_path"].is_string()) return {};
    return ev.back().payload["folder_path"].get<std::string>();
  }
  std::string row(const std::string& meeting) {
    return sql("SELECT status || '|' || (SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + meeting +
               "') FROM meetings WHERE id = '" + meeting + "'");
  }
  static std::size_t folder_segments(const fs::path& folder) {
    auto text = read_file(folder / "transcripts.json");
    if (!text) return 0;
    return nlohmann::json::parse(*text)["segments"].size();
  }
  std::vector<std::string> notice_codes() {
    std::vector<std::string> out;
    for (const auto& e : events->named("recording-notice")) out.push_back(e.payload["code"]);
    return out;
  }

  HttpServer stt{[](const SeenRequest& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = r.method == "GET" ? R"({"data":[{"id":"whisper-1"}]})"
                                   : R"({"text":"Live words","segments":[],"words":[]})";
    return reply;
  }};
  fs::path speech = speech_wav("locked-stop", "Good morning everyone, let us review the quarterly numbers today.");
  TempDir work;
};

TEST_F(RecordingStop, ALockShorterThanTheWaitIsWaitedFor) {
  CORVANE_REQUIRE_SERVICE(have_pulseaudio(), "PulseAudio");
  const std::string meeting = record("Short lock");
  ASSERT_FALSE(meeting.empty());
  // Held past the database's own busy time-out (5 s) from the moment the
  // stop comes to the meeting's rows, well inside the stop's wait.
  DatabaseLock lock(db(), work.path());
  ASSERT_TRUE(lock.held());
  std::thread releaser([&] {
    events->wait_for("recording-stopped", nullptr, 300s);
    std::this_thread::sleep_for(7s);
    lock.release();
  });
  const fs::path folder = stop_recording();
  releaser.join();
  ASSERT_FALSE(folder.empty());
  const std::size_t segments = folder_segments(folder);
  EXPECT_GT(segments, 0u);
  EXPECT_EQ(row(meeting), "completed|" + std::to_string(segments) + ";");
  auto codes = notice_codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "meeting_library_pending"), 0);
  EXPECT_FALSE(fs::exists(home.app_data() / "pending-finalize" / (meeting + ".json")));
}

TEST_F(RecordingStop, ALockPastTheWaitLeavesTheMeetingInItsFolderUntilTheDatabaseIsFree) {
  CORVANE_REQUIRE_SERVICE(have_pulseaudio(), "PulseAudio");
  // Freed while the program runs: its own retry completes the meeting.
  {
    const std::string meeting = record("Locked at the stop");
    ASSERT_FALSE(meeting.empty());
    DatabaseLock lock(db(), work.path());
    ASSERT_TRUE(lock.held());
    const fs::path folder = stop_recording();
    ASSERT_FALSE(folder.empty());

    // The user is told, in the notice and in the stop's last event.
    auto codes = notice_codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "meeting_library_pending"), 1) << testing::PrintToString(codes);
    auto finished = events->named("recording-stopping-finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].payload["meetingId"], meeting);
    EXPECT_NE(finished[0].payload.value("message", "").find("couldn't add this meeting to the library"),
              std::string::npos)
        << finished[0].payload;
    // The folder keeps it all; the library has nothing of it yet.
    const std::size_t segments = folder_segments(folder);
    EXPECT_GT(segments, 0u);
    EXPECT_EQ(nlohmann::json::parse(*read_file(folder / "metadata.json"))["status"], "completed");
    EXPECT_EQ(row(meeting), "recording|0;");
    EXPECT_TRUE(fs::exists(home.app_data() / "pending-finalize" / (meeting + ".json")));

    lock.release();
    EXPECT_TRUE(eventually([&] { return row(meeting) == "completed|" + std::to_string(segments) + ";"; }, 60s))
        << row(meeting);
    EXPECT_TRUE(eventually([&] { return !fs::exists(home.app_data() / "pending-finalize" / (meeting + ".json")); },
                           10s));
  }
  // Still locked when the program ends: the next launch completes it.
  {
    const std::string meeting = record("Locked until the next launch");
    ASSERT_FALSE(meeting.empty());
    TempDir second;
    DatabaseLock lock(db(), second.path());
    ASSERT_TRUE(lock.held());
    const fs::path folder = stop_recording();
    ASSERT_FALSE(folder.empty());
    const std::size_t segments = folder_segments(folder);
    EXPECT_GT(segments, 0u);
    stop();
    EXPECT_EQ(row(meeting), "recording|0;");
    lock.release();
    start();
    EXPECT_EQ(row(meeting), "completed|" + std::to_string(segments) + ";");
    EXPECT_FALSE(fs::exists(home.app_data() / "pending-finalize" / (meeting + ".json")));
  }
}

// A meeting left pending at the stop, and another program that holds the
// library as the program starts again, past the open's own busy time-out
// (5 s): the start waits for it, says so, and once it lets go goes on to
// its end, the pending meeting finalised.
TEST_F(RecordingStop, ALibraryHeldAsTheProgramStartsIsWaitedForAndThePendingMeetingFinalised) {
  CORVANE_REQUIRE_SERVICE(have_pulseaudio(), "PulseAudio");
  const std::string meeting = record("Pending at the next start");
  ASSERT_FALSE(meeting.empty());
  const fs::path pending = home.app_data() / "pending-finalize" / (meeting + ".json");
  std::size_t segments = 0;
  {
    TempDir at_stop;
    DatabaseLock lock(db(), at_stop.path());
    ASSERT_TRUE(lock.held());
    const fs::path folder = stop_recording();
    ASSERT_FALSE(folder.empty());
    segments = folder_segments(folder);
    EXPECT_GT(segments, 0u);
    stop();
  }
  ASSERT_TRUE(fs::exists(pending));
  EXPECT_EQ(row(meeting), "recording|0;");

  TempDir at_start;
  DatabaseLock lock(db(), at_start.path());
  ASSERT_TRUE(lock.held());
  const fs::path log = home.app_data() / "logs" / "Corvane Pro.log";
  auto log_text = [&] { return read_file(log).value_or(""); };
  const std::size_t before = log_text().size();
  std::atomic<bool> started{false};
  std::thread starter([&] {
    start();
    started = true;
  });
  const std::string waiting = "is in use by another program (sqlite3 (process " + std::to_string(lock.pid()) +
                              ")); waiting up to 120 s for it";
  EXPECT_TRUE(eventually([&] { return log_text().find(waiting, before) != std::string::npos; }, 60s))
      << log_text().substr(before);
  // Past the busy time-out that used to end the start.
  std::this_thread::sleep_for(8s);
  EXPECT_FALSE(started.load()) << "the start went on under the lock";
  EXPECT_EQ(row(meeting), "recording|0;");
  lock.release();
  starter.join();
  ASSERT_TRUE(running) << log_text().substr(before);
  EXPECT_NE(log_text().find("The library file is free again after", before), std::string::npos);
  EXPECT_EQ(row(meeting), "completed|" + std::to_string(segments) + ";");
  EXPECT_FALSE(fs::exists(pending));
}

}  // namespace
}  // namespace corvane::test
