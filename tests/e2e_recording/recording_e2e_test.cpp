// CorvanePro records a meeting end to end under the test services: a fresh
// data folder, a recording started through the gateway with a token,
// espeak-ng speech on the virtual microphone and on the virtual speakers,
// live "transcript-update" events from a stand-in transcription service on
// 127.0.0.1, pause and resume and stop from the page, then the meeting row
// (sqlite3) and its folder (audio.mp4 of the right length, the per-track
// files, transcripts.json). The same program answers a second start with
// 409 and logs the stop phases in order. A second run is killed mid-recording
// and relaunched: the meeting comes back as interrupted, its audio recovered.
// A second recording in the first program loses its microphone midway and
// carries on; a third is paused by the computer's sleep. The recording route
// reports what a recording met: a full disk, a library held at the stop.
// Termination signals and the computer's shutdown stop and save a recording
// before the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
#include "program.hpp"
#include "support/background_process.hpp"
#include "support/database_lock.hpp"
#include "support/small_filesystem.hpp"
#include "support/test_support.hpp"
#include "whisper_engine/model_file.hpp"

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
using test::media_seconds;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::eventually;
using test::free_loopback_port;

using namespace test::recording;

using RecordingEndToEnd = test::SpeakingWindowTest;

TEST_F(RecordingEndToEnd, StartThroughTheGatewayLiveTranscriptPauseStopThenMicrophoneUnpluggedAndSleep) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok() && data.system_bus.ok());
  ASSERT_TRUE(data.logind.ok()) << data.logind.error();
  ASSERT_TRUE(data.error.empty()) << data.error;
  test::TempDir work;

  // The program, driven by WebDriver so the page can pause and stop and hear events.
  const int driver_port = free_loopback_port();
  BackgroundProcess driver({"WebKitWebDriver", "--port=" + std::to_string(driver_port)}, work.path() / "webdriver.log");
  const std::string wd = "http://127.0.0.1:" + std::to_string(driver_port);
  ASSERT_TRUE(eventually([&] { return http("GET", wd + "/status").body.contains("value"); }, 30s));
  json options = {{"binary", (test::bin_dir() / "CorvanePro").string()}, {"args", json::array({"--automation"})}};
  json session = http("POST", wd + "/session", {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}}).body;
  ASSERT_TRUE(session.contains("value") && session["value"].contains("sessionId")) << session.dump();
  const std::string s = wd + "/session/" + session["value"]["sessionId"].get<std::string>();
  auto script = [&](const std::string& js) {
    return http("POST", s + "/execute/sync", {{"script", js}, {"args", json::array()}}).body["value"];
  };
  auto invoke = [&](const std::string& command, const json& args) {
    return http("POST", s + "/execute/async",
                {{"script", "const done = arguments[arguments.length - 1];"
                            "window.__corvane.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: e}));"},
                 {"args", json::array({command, args})}})
        .body["value"];
  };
  auto events_named = [&](const std::string& name) {
    json all = script("return window.__e2eEvents || [];");
    std::vector<json> out;
    for (auto& e : all)
      if (e[0] == name) out.push_back(e[1]);
    return out;
  };

  ASSERT_TRUE(eventually([&] { return script("return document.getElementById('status').textContent") == "Ready"; }, 60s))
      << script("return document.body.innerText");
  script("window.__e2eEvents = []; window.__corvane.listen('*', (n, p) => window.__e2eEvents.push([n, p])); return null;");
  ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();

  // Start: answered "starting" with the meeting id once the session owner
  // granted it; the recording wait then reports capture live.
  const auto start_requested = std::chrono::steady_clock::now();
  Reply start = data.start_recording();
  ASSERT_EQ(start.status, 200) << start.body.dump() << "\n" << data.log_text();
  EXPECT_EQ(start.body["state"], "starting");
  ASSERT_TRUE(start.body["active_meeting_id"].is_string()) << start.body.dump();
  const std::string meeting = start.body["active_meeting_id"];
  ASSERT_TRUE(eventually([&] {
    return http("GET", data.base() + "/v1/recording", nullptr, data.token).body.value("state", "") == "recording";
  }, 30s)) << data.log_text();

  // A second start while recording is refused.
  Reply second = data.start_recording();
  EXPECT_EQ(second.status, 409) << second.body.dump();
  EXPECT_EQ(second.body["error"]["code"], "conflict") << second.body.dump();

  // The recording row exists while recording (written once capture is live),
  // and "recording-started" names the devices recording.
  EXPECT_TRUE(eventually([&] {
    return data.status_of(meeting) == "recording";
  }, 10s));
  ASSERT_TRUE(eventually([&] { return !events_named("recording-started").empty(); }, 10s));
  const json started_event = events_named("recording-started").front();
  EXPECT_EQ(started_event["meetingId"], meeting);
  EXPECT_EQ(started_event["devices"], json::array({"Virtual_Microphone", "Virtual_Speaker"})) << started_event.dump();

  // Speech on both tracks; the stand-in service's text comes back live.
  {
    Speech mic(work.path(), "mic", "Good morning everyone, let us review the quarterly numbers today.", "corvane_mic_feed");
    Speech room(work.path(), "room", "Thank you. The revenue grew by ten percent this quarter.", "corvane_speaker");
    mic.wait();
    room.wait();
  }
  ASSERT_TRUE(eventually([&] { return !events_named("transcript-update").empty(); }, 45s))
      << "no live transcript; stand-in requests: " << data.stt.requests().size() << "\n" << data.log_text();
  EXPECT_EQ(events_named("transcript-update").front()["text"], kStandInText);

  // Pause and resume.
  EXPECT_TRUE(invoke("pause_recording", json::object()).contains("ok"));
  const auto pause_answered = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke("is_recording_paused", json::object()), json({{"ok", true}}));
  std::this_thread::sleep_for(2s);
  const auto resume_requested = std::chrono::steady_clock::now();
  EXPECT_TRUE(invoke("resume_recording", json::object()).contains("ok"));
  EXPECT_EQ(invoke("is_recording_paused", json::object()), json({{"ok", false}}));
  std::this_thread::sleep_for(1s);

  // Stop from the page.
  json stopped = invoke("stop_recording", {{"args", {{"save_path", ""}}}});
  const auto stop_answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump() << "\n" << data.log_text();

  // The meeting row and its folder.
  ASSERT_TRUE(eventually([&] { return data.status_of(meeting) == "completed"; }, 60s))
      << sql(data.database(), "SELECT * FROM meetings") << "\n" << data.log_text();
  auto folder = data.folder_of(meeting);
  ASSERT_TRUE(folder) << sql(data.database(), "SELECT folder_path FROM meetings");
  const double seconds = media_seconds(*folder / "audio.mp4");
  // A bound that holds at any machine speed (half a second for the encoder's
  // and the mixer's framing): no more than can have been captured, from the
  // start's request to the stop's answer, less the shortest the pause can
  // have lasted. (When the first audio arrives after the start is a figure,
  // the reliability report's startup_s, not a bound.)
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  const double at_most = secs(stop_answered - start_requested) - secs(resume_requested - pause_answered);
  EXPECT_GT(seconds, 0.0);
  EXPECT_LT(seconds, at_most + 0.5) << "captured at most " << at_most << " s";
  // The per-track files lie on the meeting's timeline: as long as the mix.
  for (const char* track : {"audio_mic.mp4", "audio_system.mp4"})
    EXPECT_NEAR(media_seconds(*folder / track), seconds, 0.25) << track;
  // The final audio holds what was saved: the raw truth tracks are gone.
  for (const auto& e : fs::directory_iterator(*folder))
    EXPECT_NE(e.path().filename().string().rfind("audio_truth_", 0), 0u) << e.path();
  auto transcripts = json::parse(read_file(*folder / "transcripts.json").value_or(""), nullptr, false);
  ASSERT_FALSE(transcripts.is_discarded());
  EXPECT_NE(transcripts.dump().find(kStandInText), std::string::npos) << transcripts.dump();

  // The stop's phases, each once and in order, then their timings.
  const std::string log = data.log_text();
  std::vector<std::string> phases;
  for (std::size_t at = 0; (at = log.find("[STOP_PHASE] name=", at)) != std::string::npos;) {
    at += 18;
    phases.push_back(log.substr(at, log.find_first_of(" \n", at) - at));
  }
  const std::vector<std::string> order = {
      "GuardAcquired", "OverlayHide",   "StoppingStarted", "ManagerTaken", "IsRecordingFalse", "MonitorStop",
      "StreamsStopped", "FlushAcked",   "PipelineExited",  "DiarizationSealed", "DrainStarted", "DrainDone",
      "ModelUnloaded", "MetricsDone",   "SaveStarted",     "AudioFinalized", "SaveDone",     "StoppedEmitted",
      "DbSeeded",      "GuardDropped",  "StoppingFinished", "StopComplete"};
  EXPECT_EQ(phases, order);
  const auto timing = log.find("[STOP_TIMING] total_ms=");
  EXPECT_NE(timing, std::string::npos);
  EXPECT_GT(timing, log.find("[STOP_PHASE] name=StoppingFinished"));
  EXPECT_EQ(log.find(data.token), std::string::npos) << "the token never reaches the log";

  // The same program again: a microphone of its own, unplugged mid-recording.
  // The track reports its status and the recording carries on to a saved meeting.
  const std::string feed = test::unique_name("e2e_usb_feed"), mic_name = test::unique_name("E2E_USB_Mic");
  test::PulseModule usb_feed({"module-null-sink", "sink_name=" + feed});
  auto usb_mic = std::make_unique<test::PulseModule>(std::vector<std::string>{
      "module-remap-source", "source_name=" + test::unique_name("e2e_usb_mic"), "master=" + feed + ".monitor",
      "source_properties=device.description=" + mic_name});
  ASSERT_TRUE(usb_feed.ok() && usb_mic->ok()) << usb_mic->error();
  // The program's device list learns of the new microphone shortly.
  Reply unplug_start;
  auto unplug_requested = std::chrono::steady_clock::now();
  eventually([&] {
    unplug_requested = std::chrono::steady_clock::now();
    return (unplug_start = data.start_recording({{"mic_device_name", mic_name}})).status != 400;
  }, 15s);
  ASSERT_EQ(unplug_start.status, 200) << unplug_start.body.dump() << "\n" << data.log_text();
  const std::string unplugged_meeting = unplug_start.body["active_meeting_id"];
  ASSERT_TRUE(eventually([&] { return events_named("recording-started").size() == 2; }, 10s));
  EXPECT_EQ(events_named("recording-started").back()["devices"][0], mic_name);
  std::this_thread::sleep_for(1500ms);
  usb_mic.reset();  // unloads the module: the microphone is gone
  ASSERT_TRUE(eventually([&] { return !events_named("recording-track-status").empty(); }, 20s)) << data.log_text();
  const json track_status = events_named("recording-track-status").front();
  EXPECT_NE(track_status.dump().find("mic"), std::string::npos) << track_status.dump();
  {
    Speech room(work.path(), "room2", "We carry on without the headset.", "corvane_speaker");
    room.wait();
  }
  EXPECT_EQ(invoke("is_recording", json::object()), json({{"ok", true}}));
  json stopped_again = invoke("stop_recording", {{"args", {{"save_path", ""}}}});
  const auto unplugged_stop_answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopped_again.contains("ok")) << stopped_again.dump() << "\n" << data.log_text();
  ASSERT_TRUE(eventually([&] { return data.status_of(unplugged_meeting) == "completed"; }, 60s));
  auto unplugged_folder = data.folder_of(unplugged_meeting);
  ASSERT_TRUE(unplugged_folder);
  // The recording went on without the microphone to the stop: the mix and
  // the system track on one timeline, never longer than the recording.
  const double unplugged_mix = media_seconds(*unplugged_folder / "audio.mp4");
  EXPECT_GT(unplugged_mix, 0.0);
  EXPECT_LT(unplugged_mix, secs(unplugged_stop_answered - unplug_requested) + 0.5);
  EXPECT_NEAR(media_seconds(*unplugged_folder / "audio_system.mp4"), unplugged_mix, 0.25);

  // Once more: the computer goes to sleep mid-recording. The recording
  // pauses, and after the wake it stays paused with the notice of the sleep.
  Reply sleep_start = data.start_recording();
  ASSERT_EQ(sleep_start.status, 200) << sleep_start.body.dump();
  ASSERT_TRUE(eventually([&] { return events_named("recording-started").size() == 3; }, 10s));
  std::this_thread::sleep_for(1s);
  const auto paused_events = events_named("recording-paused").size();
  data.logind.prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return events_named("recording-paused").size() == paused_events + 1; }, 10s))
      << data.log_text();
  EXPECT_EQ(invoke("is_recording_paused", json::object()), json({{"ok", true}}));
  std::this_thread::sleep_for(1s);
  data.logind.prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : events_named("recording-notice"))
      if (n["code"] == "paused_after_sleep") return true;
    return false;
  }, 10s)) << data.log_text();
  EXPECT_EQ(invoke("is_recording_paused", json::object()), json({{"ok", true}})) << "it stays paused after the wake";
  EXPECT_TRUE(invoke("resume_recording", json::object()).contains("ok"));
  json stopped_after_sleep = invoke("stop_recording", {{"args", {{"save_path", ""}}}});
  EXPECT_TRUE(stopped_after_sleep.contains("ok")) << stopped_after_sleep.dump();
  http("DELETE", s);
}

// A killed recording: the relaunch finds the meeting interrupted and gives
// it back every track, whole: what the truth tracks hold is in the rebuilt
// audio (they go once it is checked against them, and the folder says so).
// How much a kill loses is a figure of bench_crash.
TEST_F(RecordingEndToEnd, KilledMidRecordingAndRelaunchedTheMeetingIsInterruptedWithItsAudio) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  test::TempDir work;
  const std::string app = (test::bin_dir() / "CorvanePro").string();
  // No flags file: the truth copy is on by default, raw tracks written as they come.

  std::string meeting;
  {
    BackgroundProcess first({app}, work.path() / "first.log");
    ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
    Reply start = data.start_recording();
    ASSERT_EQ(start.status, 200) << start.body.dump() << "\n" << data.log_text();
    meeting = start.body["active_meeting_id"];
    ASSERT_TRUE(eventually([&] {
      return http("GET", data.base() + "/v1/recording", nullptr, data.token).body.value("state", "") == "recording";
    }, 30s)) << data.log_text();
    {
      Speech mic(work.path(), "mic", "This part of the meeting must survive a crash of the program.", "corvane_mic_feed");
      mic.wait();
    }
    std::this_thread::sleep_for(1s);
    first.end(SIGKILL);
  }
  EXPECT_EQ(data.status_of(meeting), "recording");
  // What the microphone's truth track holds, waiting in the data folder.
  double truth = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data.app_data() / "truth-staging", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "audio_truth_mic.wav")
      truth = static_cast<double>(fs::file_size(it->path()) - 60) / 32000;
  ASSERT_GT(truth, 0);

  BackgroundProcess second({app}, work.path() / "second.log");
  ASSERT_TRUE(eventually([&] { return data.status_of(meeting) == "interrupted"; }, 60s))
      << sql(data.database(), "SELECT id, status, folder_path FROM meetings") << "\n" << data.log_text();
  auto folder = data.folder_of(meeting);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(eventually([&] { return media_seconds(*folder / "audio.mp4") > 0; }, 60s)) << data.log_text();
  // The folder says the rebuild is done and was checked against the truth
  // tracks, which then went.
  json meta;
  const json::json_pointer checked("/truth/checked_at");
  ASSERT_TRUE(eventually([&] {
    meta = json::parse(read_file(*folder / "metadata.json").value_or(""), nullptr, false);
    return meta.is_object() && meta.contains(checked);
  }, 60s)) << meta.dump() << "\n" << data.log_text();
  EXPECT_EQ(meta["status"], "interrupted");
  EXPECT_EQ(meta["truth"]["kept"], false);
  EXPECT_FALSE(fs::exists(*folder / "audio_truth_mic.wav"));
  // What the microphone's truth track holds is in the rebuilt audio, and each
  // track's own file, the echo-cancelled one too, lies on the same timeline.
  const double mix = media_seconds(*folder / "audio.mp4");
  EXPECT_GE(mix + 0.05, truth);
  for (const char* track : {"audio_mic.mp4", "audio_system.mp4", "audio_mic_post_aec.mp4"})
    EXPECT_NEAR(media_seconds(*folder / track), mix, 0.25) << track;
}

// GET /v1/recording reports the error the recording met: the recordings
// folder's file system full mid-recording (a small tmpfs of its own), then
// another program holding the library as a recording stops. A warning that
// space runs short is no error, and the next start clears what was met.
TEST_F(RecordingEndToEnd, TheRecordingRouteReportsAFullDiskAndALockedLibrary) {
  test::SmallFilesystem disk(64ull << 20);
  ASSERT_TRUE(disk.ok()) << disk.error();
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  // The recordings folder in the music folder, on the small file system.
  ASSERT_TRUE(data.set_music_folder(disk.path()));
  test::TempDir work;
  BackgroundProcess program({(test::bin_dir() / "CorvanePro").string()}, work.path() / "program.log");
  ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
  auto recording = [&] { return http("GET", data.base() + "/v1/recording", nullptr, data.token).body; };
  auto in_state = [&](const std::string& state) {
    return eventually([&] { return recording().value("state", "") == state; }, 60s);
  };
  auto stop = [&] {
    EXPECT_EQ(http("POST", data.base() + "/v1/recording/stop", json::object(), data.token).status, 200);
  };
  EXPECT_EQ(recording(), json({{"state", "idle"}, {"active_meeting_id", nullptr}, {"last_error", nullptr}}));

  // The disk fills while the recording runs; the recording carries on.
  Reply start = data.start_recording();
  ASSERT_EQ(start.status, 200) << start.body.dump() << "\n" << data.log_text();
  ASSERT_TRUE(in_state("recording")) << data.log_text();
  {
    Speech mic(work.path(), "before", "The disk still has room for this sentence.", "corvane_mic_feed");
    mic.wait();
  }
  // The small file system is under the low-space mark from the start: a warning, not an error.
  EXPECT_TRUE(recording()["last_error"].is_null()) << recording().dump();
  ASSERT_GT(disk.fill(), 0u);
  {
    Speech mic(work.path(), "full", "Nothing of this sentence fits on the disk any more.", "corvane_mic_feed");
    mic.wait();
  }
  ASSERT_TRUE(eventually([&] { return recording()["last_error"].is_string(); }, 60s))
      << recording().dump() << "\n" << data.log_text();
  const json met = recording();
  EXPECT_EQ(met["state"], "recording");
  EXPECT_NE(met["last_error"].get<std::string>().find("Check the recordings folder and free space."), std::string::npos)
      << met.dump();
  stop();
  ASSERT_TRUE(in_state("idle")) << data.log_text();
  EXPECT_TRUE(recording()["last_error"].is_string()) << "what the recording met stays until the next start";
  disk.release();

  // Another program takes the library while the next recording runs, and
  // holds it through the stop.
  start = data.start_recording();
  ASSERT_EQ(start.status, 200) << start.body.dump() << "\n" << data.log_text();
  const std::string locked_meeting = start.body["active_meeting_id"];
  ASSERT_TRUE(in_state("recording")) << data.log_text();
  EXPECT_TRUE(recording()["last_error"].is_null()) << "the start cleared it: " << recording().dump();
  {
    test::TempDir held;
    test::DatabaseLock lock(data.database(), held.path());
    ASSERT_TRUE(lock.held());
    {
      Speech mic(work.path(), "locked", "The library is held by another program now.", "corvane_mic_feed");
      mic.wait();
    }
    stop();
    ASSERT_TRUE(eventually([&] { return recording()["last_error"].is_string(); }, 120s))
        << recording().dump() << "\n" << data.log_text();
    const std::string text = recording()["last_error"];
    EXPECT_NE(text.find("another program is holding the database"), std::string::npos) << text;
  }
  // Let go, the meeting reaches the library; the next start clears the error.
  ASSERT_TRUE(eventually([&] {
    return data.status_of(locked_meeting) == "completed";
  }, 60s)) << data.log_text();
  ASSERT_TRUE(in_state("idle"));
  start = data.start_recording();
  ASSERT_EQ(start.status, 200) << start.body.dump();
  ASSERT_TRUE(in_state("recording")) << data.log_text();
  EXPECT_TRUE(recording()["last_error"].is_null()) << recording().dump();
  stop();
  EXPECT_TRUE(in_state("idle"));
}

// A termination signal (what a logout, a shutdown or `systemctl --user stop`
// sends) is no question to the user: the recording stops through the stop
// flow, its audio and transcript saved and its meeting completed, then the
// program ends, its exit clean. A transcription service that stopped
// answering does not hold the end back: the wait for it ends and what it did
// not transcribe is the meeting's transcript gap. While the program records,
// a shutdown waits for it through logind's delay inhibitor, and the shutdown
// notice itself stops and saves the recording.
TEST_F(RecordingEndToEnd, TerminationSignalsAndTheShutdownNoticeStopAndSaveTheRecording) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok() && data.system_bus.ok());
  ASSERT_TRUE(data.logind.ok()) << data.logind.error();
  ASSERT_TRUE(data.error.empty()) << data.error;
  test::TempDir work;
  const std::string app = (test::bin_dir() / "CorvanePro").string();
  const auto silent = [](const test::SeenRequest& r) {
    test::Reply reply = stand_in_service(r);
    if (r.method != "GET") reply.stall_after = 0;  // the request is taken, never answered
    return reply;
  };
  const auto record = [&](const std::string& name) {
    return record_speech(data, work.path(), name, "Good morning everyone, let us review the quarterly numbers today.");
  };
  // The meeting's folder holds its saved audio and no leftovers of the recording.
  const auto expect_saved = [&](const std::string& id) {
    auto folder = data.folder_of(id);
    ASSERT_TRUE(folder) << sql(data.database(), "SELECT id, status, folder_path FROM meetings");
    EXPECT_GT(media_seconds(*folder / "audio.mp4"), 1.0);
    for (const auto& e : fs::directory_iterator(*folder)) {
      const std::string file = e.path().filename().string();
      EXPECT_FALSE(file.ends_with(".partial") || file.rfind("audio_truth_", 0) == 0) << e.path();
    }
  };

  struct Case {
    int signal;
    const char* name;
    bool service_answers;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM", true}, Case{SIGHUP, "SIGHUP", false}, Case{SIGINT, "SIGINT", true}}) {
    SCOPED_TRACE(c.name);
    data.stt.set_handler(c.service_answers ? test::HttpServer::Handler(stand_in_service) : test::HttpServer::Handler(silent));
    BackgroundProcess program({app}, work.path() / (std::string(c.name) + ".log"));
    const std::string meeting = record(c.name);
    ASSERT_FALSE(meeting.empty()) << data.log_text();
    EXPECT_TRUE(eventually([&] { return data.logind.inhibitor_held("shutdown"); }, 10s))
        << "a shutdown waits for a running recording";
    if (!c.service_answers) ASSERT_TRUE(data.stt.wait_for(1, 30s)) << "the speech reached the silent service";
    if (c.signal == SIGTERM) {
      // corvane-invoke beside the recording program leaves its live meeting
      // alone (the saved folder below has no leftovers of a launch's
      // recovery), with the data folder's lock file deleted too: it reads,
      // and refuses what would change the library, the meeting or the
      // recording, saying why.
      fs::remove(data.home.app_data() / "instance.lock");
      const std::string title = sql(data.database(), "SELECT title FROM meetings WHERE id = '" + meeting + "'");
      const auto beside = [&](const std::string& command, const json& args) {
        return test::run_process({(test::bin_dir() / "corvane-invoke").string(), command, args.dump()}, {}, 120000);
      };
      auto read = beside("get_language_preference", json::object());
      EXPECT_EQ(read.exit_code, 0) << read.err;
      EXPECT_NE(read.out.find("{\"ok\":\"auto\"}"), std::string::npos) << read.out;
      EXPECT_NE(read.err.find("is running on this data folder"), std::string::npos) << read.err;
      EXPECT_EQ(data.status_of(meeting), "recording");
      const json transcript = json::array(
          {{{"id", "t1"}, {"text", "overwritten"}, {"timestamp", "00:00"}, {"audio_start_time", 0.0}, {"audio_end_time", 1.0}}});
      for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
               {"api_save_transcript", {{"meetingId", meeting}, {"meetingTitle", "Overwritten"}, {"transcripts", transcript}}},
               {"api_delete_meeting", {{"meetingId", meeting}, {"deleteFiles", false}}},
               {"api_delete_meeting", {{"meetingId", meeting}, {"deleteFiles", true}}},
               {"start_recording", json::object()},
               {"stop_recording", {{"args", {{"save_path", ""}}}}}}) {
        SCOPED_TRACE(command);
        auto refused = beside(command, args);
        EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
        EXPECT_NE(refused.out.find("{\"error\":\"Corvane Pro is running on this data folder (the data folder is in use by "),
                  std::string::npos) << refused.out;
        EXPECT_NE(refused.out.find(command + " would change what it holds"), std::string::npos) << refused.out;
      }
      EXPECT_EQ(data.status_of(meeting), "recording");
      EXPECT_EQ(sql(data.database(), "SELECT title FROM meetings WHERE id = '" + meeting + "'"), title);
    }

    ASSERT_EQ(kill(program.pid(), c.signal), 0);
    // The end is bounded by the program's own limits, well inside this wait.
    ASSERT_TRUE(eventually([&] { return !program.running(); }, 180s)) << data.log_text();
    EXPECT_EQ(data.status_of(meeting), "completed") << data.log_text();
    expect_saved(meeting);
    auto folder = data.folder_of(meeting);
    ASSERT_TRUE(folder);
    if (c.service_answers) {
      const std::string transcripts = read_file(*folder / "transcripts.json").value_or("");
      EXPECT_NE(transcripts.find(kStandInText), std::string::npos) << transcripts;
    } else {
      auto meta = json::parse(read_file(*folder / "metadata.json").value_or(""), nullptr, false);
      ASSERT_TRUE(meta.is_object());
      ASSERT_TRUE(meta.contains("transcript_gaps")) << meta.dump();
      EXPECT_FALSE(meta["transcript_gaps"].empty()) << meta.dump();
    }
    EXPECT_NE(read_file(data.home.app_data() / "session.json").value_or("").find("\"ended_clean\":true"),
              std::string::npos);
  }

  // The shutdown notice: logind asks, the recording stops and saves while
  // the shutdown waits, then the program lets it go (and lives on until the
  // shutdown's own SIGTERM).
  data.stt.set_handler(stand_in_service);
  BackgroundProcess program({app}, work.path() / "shutdown.log");
  const std::string meeting = record("shutdown");
  ASSERT_FALSE(meeting.empty()) << data.log_text();
  ASSERT_TRUE(eventually([&] { return data.logind.inhibitor_held("shutdown"); }, 10s)) << data.log_text();
  EXPECT_EQ(data.logind.last_mode(), "shutdown:delay");
  data.logind.prepare_for_shutdown(true);
  ASSERT_TRUE(eventually([&] { return data.status_of(meeting) == "completed"; }, 120s)) << data.log_text();
  EXPECT_TRUE(eventually([&] { return !data.logind.inhibitor_held("shutdown"); }, 30s)) << "released after the stop";
  expect_saved(meeting);
  EXPECT_TRUE(program.running());
  const std::string log = data.log_text();
  EXPECT_NE(log.find("a shutdown waits up to 5000 ms for the recording's stop"), std::string::npos);
}

// A termination signal a moment after a start: the program ends, and the
// library keeps no empty meeting. A start that got no sound before the
// stop leaves nothing (no row, no folder), one that did is a completed
// meeting with its audio; none is left "interrupted" for the next start.
TEST_F(RecordingEndToEnd, ASignalRightAfterAStartLeavesNoEmptyMeeting) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  test::TempDir work;
  const std::string app = (test::bin_dir() / "CorvanePro").string();
  const fs::path recordings = data.home.home() / "corvane-recordings";
  const auto expect_no_empty_meeting = [&] {
    std::size_t rows = 0;
    std::istringstream ids(sql(data.database(), "SELECT id FROM meetings"));
    for (std::string id; std::getline(ids, id);) {
      ++rows;
      EXPECT_EQ(data.status_of(id), "completed") << id << "\n" << data.log_text();
      auto folder = data.folder_of(id);
      ASSERT_TRUE(folder) << id;
      EXPECT_TRUE(fs::exists(*folder / "audio.mp4")) << *folder;
    }
    std::size_t folders = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recordings, ec)) folders += e.is_directory();
    EXPECT_EQ(folders, rows) << "a folder for each meeting, and none besides";
  };
  for (const auto after : {300ms, 0ms, 600ms}) {
    SCOPED_TRACE(std::to_string(after.count()) + " ms after the start");
    BackgroundProcess program({app}, work.path() / ("program-" + std::to_string(after.count()) + ".log"));
    ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
    Reply start = data.start_recording();
    ASSERT_EQ(start.status, 200) << start.body.dump();
    std::this_thread::sleep_for(after);
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return !program.running(); }, 120s)) << data.log_text();
    expect_no_empty_meeting();
  }
  // The next start finds nothing to recover.
  BackgroundProcess next({app}, work.path() / "next.log");
  ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
  expect_no_empty_meeting();
}

// Started under an open umask (000), the programs still keep every file and
// folder they make to the user alone: the data folder, its models,
// templates and uploads, a recorded meeting's audio (written by FFmpeg),
// its metadata and transcripts, and an imported meeting.
TEST_F(RecordingEndToEnd, UnderAnOpenUmaskEveryFileAndFolderIsTheUsersAlone) {
  const mode_t before = ::umask(0);
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { ::umask(mask); }
  } restore{before};
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  test::TempDir work;
  {
    BackgroundProcess program({(test::bin_dir() / "CorvanePro").string()}, work.path() / "program.log");
    const std::string meeting = record_speech(data, work.path(), "mic", "Every file of this meeting is mine alone.");
    ASSERT_FALSE(meeting.empty()) << data.log_text();
    ASSERT_EQ(http("POST", data.base() + "/v1/recording/stop", json::object(), data.token).status, 200);
    ASSERT_TRUE(eventually([&] { return data.status_of(meeting) == "completed"; }, 60s)) << data.log_text();
    auto wav = test::spoken_phrase("An imported recording of the same meeting.", 170);
    ASSERT_TRUE(wav);
    Reply job = upload(data.base() + "/v1/jobs/import?filename=imported.wav", read_file(*wav).value_or(""), data.token);
    ASSERT_EQ(job.status, 202) << job.body.dump();
    const std::string id = job.body.value("job_id", "");
    ASSERT_TRUE(eventually([&] {
      return http("GET", data.base() + "/v1/jobs/" + id, nullptr, data.token).body.value("state", "") == "succeeded";
    }, 120s)) << data.log_text();
  }
  for (const fs::path& top : {data.home.app_data(), data.home.home() / "corvane-recordings"}) {
    ASSERT_TRUE(fs::is_directory(top)) << top;
    std::size_t seen = 0;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) continue;
      ++seen;
      EXPECT_EQ(st.st_mode & 077, 0u) << it->path() << " is " << std::oct << (st.st_mode & 0777);
    }
    EXPECT_GT(seen, 10u) << top;
  }
}

// corvane-invoke while no program runs: it owns the data folder for its
// run. Its launch recovers the meeting of a program that was killed while
// recording, and that audio rebuild runs to its end before the tool exits; a
// recording its command started is stopped through the stop flow when it
// ends; and the
// crash evidence is left for the next start of the program, which reports
// the killed run.
TEST_F(RecordingEndToEnd, CorvaneInvokeAloneRecoversToTheEndStopsItsRecordingAndKeepsTheCrashEvidence) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  test::TempDir work;
  const std::string app = (test::bin_dir() / "CorvanePro").string();

  std::string killed;
  {
    BackgroundProcess first({app}, work.path() / "first.log");
    killed = record_speech(data, work.path(), "mic", "This part of the meeting must survive a crash of the program.");
    ASSERT_FALSE(killed.empty()) << data.log_text();
    first.end(SIGKILL);
  }
  const std::string marker = read_file(data.home.app_data() / "session.json").value_or("");
  ASSERT_NE(marker.find("\"ended_clean\":false"), std::string::npos) << marker;

  auto invoked =
      test::run_process({(test::bin_dir() / "corvane-invoke").string(), "start_recording", "{}"}, {}, 300000);
  ASSERT_EQ(invoked.exit_code, 0) << invoked.out << invoked.err;
  ASSERT_NE(invoked.out.find("{\"ok\":null}"), std::string::npos) << invoked.out << invoked.err;

  // Right as the tool has ended: the killed meeting is rebuilt whole.
  EXPECT_EQ(data.status_of(killed), "interrupted");
  auto folder = data.folder_of(killed);
  ASSERT_TRUE(folder);
  EXPECT_GT(media_seconds(*folder / "audio.mp4"), 1.0) << data.log_text();
  auto meta = json::parse(read_file(*folder / "metadata.json").value_or(""), nullptr, false);
  EXPECT_TRUE(meta.is_object() && meta.contains("truth")) << meta.dump();
  // The tool's own recording went through the stop flow as the tool ended
  // (it ended before its first audio arrived: nothing was recorded, and no
  // meeting stays "recording" or is kept empty for it).
  EXPECT_EQ(sql(data.database(), "SELECT COUNT(*) FROM meetings WHERE id != '" + killed + "' AND status != 'completed'"),
            "0")
      << sql(data.database(), "SELECT id, status FROM meetings") << "\n" << data.log_text();
  const std::string log = data.log_text();
  EXPECT_NE(log.find("[EXIT] corvane-invoke is ending: the recording stops"), std::string::npos) << log;
  EXPECT_NE(log.find("[EXIT] the recording is stopped"), std::string::npos) << log;
  // The killed run's marker is as it left it; the program's next start judges it.
  EXPECT_EQ(read_file(data.home.app_data() / "session.json").value_or(""), marker);
  BackgroundProcess next({app}, work.path() / "next.log");
  EXPECT_TRUE(eventually([&] { return data.log_text().find("[PREV_SESSION] verdict=not_clean") != std::string::npos; }, 60s))
      << data.log_text();
}

// Ending the program while an import's cloud request is in flight (the
// job cancelled first, or not): the request is abandoned within the exit's
// own bounds instead of being waited for until its timeout, so the program
// is gone soon after its clean-up and a new start is accepted. The imports
// the exit ended (the one running, the one waiting behind it) are there
// after the new start, failed and retryable with their uploads, and a retry
// makes the meeting; the one the user cancelled stays gone.
TEST_F(RecordingEndToEnd, EndingWhileAnImportsCloudRequestIsInFlightDoesNotWaitForIt) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  data.stt.set_handler([](const test::SeenRequest& r) {
    test::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = R"({"data":[{"id":"whisper-1"}]})";
    if (r.method != "GET") reply.stall_after = 0;  // taken, never answered
    return reply;
  });
  test::TempDir work;
  const std::string app = (test::bin_dir() / "CorvanePro").string();
  auto wav = test::spoken_phrase("Please import this short recording of our planning meeting.", 170);
  ASSERT_TRUE(wav);
  const std::string audio = read_file(*wav).value_or("");
  ASSERT_FALSE(audio.empty());
  const auto count = [&](const std::string& line) {
    const std::string log = data.log_text();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::string left = "Left running at exit: 1 abandoned cloud transcription request(s)";

  std::string stopped_by_exit, waiting, cancelled_by_user;
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "import cancelled first" : "import running");
    BackgroundProcess program({app}, work.path() / (cancelled ? "cancelled.log" : "running.log"));
    ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << data.log_text();
    const auto posts = [&] {
      std::size_t n = 0;
      for (const auto& r : data.stt.requests()) n += r.method == "POST";
      return n;
    };
    const std::size_t before = posts();
    Reply job = upload(data.base() + "/v1/jobs/import?filename=planning.wav", audio, data.token);
    ASSERT_EQ(job.status, 202) << job.body.dump() << "\n" << data.log_text();
    const std::string id = job.body.value("job_id", "");
    ASSERT_FALSE(id.empty()) << job.body.dump();
    ASSERT_TRUE(eventually([&] { return posts() > before; }, 60s)) << "the import's request reached the service\n"
                                                                    << data.log_text();
    if (cancelled) {
      Reply cancel = http("POST", data.base() + "/v1/jobs/" + id + "/cancel", json::object(), data.token);
      EXPECT_EQ(cancel.status / 100, 2) << cancel.status;
    }
    (cancelled ? cancelled_by_user : stopped_by_exit) = id;
    if (!cancelled) {
      // A second upload waits behind the first; the exit ends it too.
      Reply next = upload(data.base() + "/v1/jobs/import?filename=planning-2.wav", audio, data.token);
      ASSERT_EQ(next.status, 202) << next.body.dump();
      waiting = next.body.value("job_id", "");
    }
    const std::size_t left_before = count(left);
    ASSERT_EQ(kill(program.pid(), cancelled ? SIGTERM : SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return !program.running(); }, 120s)) << data.log_text();
    // The program ended with the request still unanswered (the service never
    // answers it), naming it as left behind: it did not wait for the
    // request's own timeout, which would have answered it.
    EXPECT_EQ(count(left), left_before + 1) << data.log_text();
    EXPECT_EQ(count("Request timed out"), 0u) << data.log_text();
  }
  // A new start right away is the folder's owner, not a refused second copy.
  data.stt.set_handler(stand_in_service);
  auto second = std::make_unique<BackgroundProcess>(std::vector<std::string>{app}, work.path() / "again.log");
  ASSERT_TRUE(eventually([&] { return data.gateway_up(); }, 60s)) << read_file(work.path() / "again.log").value_or("");
  EXPECT_TRUE(second->running());
  const auto job = [&](const std::string& id) { return http("GET", data.base() + "/v1/jobs/" + id, nullptr, data.token); };
  EXPECT_EQ(job(cancelled_by_user).status, 404) << job(cancelled_by_user).body.dump();
  for (const auto& id : {waiting, stopped_by_exit}) {
    const Reply kept = job(id);
    ASSERT_EQ(kept.status, 200) << data.log_text();
    EXPECT_EQ(kept.body["state"], "failed") << kept.body.dump();
    EXPECT_EQ(kept.body["is_retryable"], true) << kept.body.dump();
  }
  Reply retried = http("POST", data.base() + "/v1/jobs/" + stopped_by_exit + "/retry", json::object(), data.token);
  ASSERT_EQ(retried.status, 200) << retried.body.dump() << "\n" << data.log_text();
  const std::string retry = retried.body.value("job_id", "");
  json done;
  ASSERT_TRUE(eventually([&] {
    done = job(retry).body;
    return done.value("state", "") == "succeeded" || done.value("state", "") == "failed";
  }, 120s)) << done.dump();
  ASSERT_EQ(done["state"], "succeeded") << done.dump() << "\n" << data.log_text();
  ASSERT_TRUE(done["meeting_id"].is_string()) << done.dump();
  EXPECT_EQ(data.status_of(done["meeting_id"]), "completed");
}

// With speaker diarization switched on, a live recording on the local
// Whisper engine keeps the model the pre-recording check loaded with word
// timing, and every line it transcribes carries its words' times (the
// speakers are later matched word by word). A generated model stands in for
// a real one: its words mean nothing, its times are real.
TEST_F(RecordingEndToEnd, WithSpeakerDiarizationOnLiveWhisperLinesCarryTheirWordTimes) {
  DataFolder data;
  ASSERT_TRUE(data.bus.ok());
  ASSERT_TRUE(data.error.empty()) << data.error;
  test::TempDir work;
  const fs::path models = data.app_data() / "models" / "custom";
  fs::create_directories(models);
  test::WhisperModelShape shape;
  shape.weight_spread = 0.4f;  // confident texts, so the lines pass the confidence filter
  shape.token_embedding_spread = 0.5f;
  test::write_whisper_model(models / "ggml-tiny-test.bin", shape);
  ASSERT_TRUE(write_file_atomically(data.app_data() / "speaker_diarization_config.json", R"({"enabled": true})"));
  auto saved = test::run_process({(test::bin_dir() / "corvane-invoke").string(), "api_save_transcript_config",
                                  json{{"provider", "localWhisper"}, {"model", "custom:ggml-tiny-test.bin"}}.dump()},
                                 {}, 120000);
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;

  BackgroundProcess app({(test::bin_dir() / "CorvanePro").string()}, work.path() / "app.log");
  const std::string meeting =
      record_speech(data, work.path(), "mic", "Good morning everyone. Let us start with the roadmap for next quarter.");
  ASSERT_FALSE(meeting.empty()) << data.log_text();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(http("POST", data.base() + "/v1/recording/stop", json::object(), data.token).status, 200);
  ASSERT_TRUE(eventually([&] { return data.status_of(meeting) == "completed"; }, 300s)) << data.log_text();
  // The model was loaded once, by the check, and kept.
  const std::string log = data.log_text();
  EXPECT_EQ(log.find("before loading"), std::string::npos) << log.substr(log.find("Unloading current model"), 300);
  auto folder = data.folder_of(meeting);
  ASSERT_TRUE(folder);
  auto transcript = json::parse(read_file(*folder / "transcripts.json").value_or(""), nullptr, false);
  ASSERT_TRUE(transcript.is_object() && transcript["segments"].is_array()) << transcript.dump();
  ASSERT_FALSE(transcript["segments"].empty()) << log;
  for (const auto& segment : transcript["segments"])
    EXPECT_TRUE(segment.contains("words") && segment["words"].is_array() && !segment["words"].empty())
        << segment.dump();
}

}  // namespace
