// The host bridge: configuration sections on real files, UI event names, and
// recording control against a real session owner with stand-in capture
// flows, its notices reaching a stand-in notification server on a private
// session bus.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "audio/session/active_recording.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/recording_state.hpp"
#include "audio/session/session_record.hpp"
#include "gateway/host/bridge.hpp"
#include "gateway/host/recording_control.hpp"
#include "notifications/center.hpp"
#include "notifications/settings.hpp"
#include "support/fake_notify_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::host;
using namespace corvane::audio::session;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A text as the notification server logs it: in double quotes.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Goes through text to leave the ordered type behind: ordered_json compares objects member by
// member in their stored order, while json ignores order, so two sections with the same members in
// a different order come out equal.
json plain(const nlohmann::ordered_json& j) { return json::parse(j.dump()); }

TEST(HostConfigSections, ReadReplaceAndAnswerWhatWasStored) {
  test::TempDir dir;
  // The folder is still empty, so the expected values below are the section's defaults. A change
  // to a default has to be made here too.
  auto vad = read_config_section(dir.path(), "vad");
  ASSERT_TRUE(vad);
  EXPECT_EQ(plain(*vad), json::parse(R"({"enabled":true,"prefill_frames":14,"onset_frames":1,"hangover_frames":14,
                                         "speech_threshold":0.3,"silence_threshold":0.2,"redemption_time_ms":500})"));
  EXPECT_FALSE(fs::exists(dir.path() / "vad_config.json")) << "a read creates no file";

  // Names are matched exactly: a different case or a trailing space is enough to be refused. The
  // body is invalid as well, yet the error speaks of the name, so the name has to be checked
  // before the body.
  for (const char* name : {"VAD", "vad ", "", "gateway"}) {
    auto r = replace_config_section(dir.path(), name, json("not an object"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(r.error().wire_message(), std::string("unknown config section '") + name + "'");
  }
  // A body missing a member is refused and leaves the file alone.
  auto partial = replace_config_section(dir.path(), "vad", json{{"enabled", false}});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().status(), 422);
  EXPECT_FALSE(fs::exists(dir.path() / "vad_config.json"));

  // The answer is what was stored: the delays held to their bounds.
  json detection = plain(*read_config_section(dir.path(), "meeting-detection"));
  // Both delays start outside their range: 1 is raised to 3 and 1000 is lowered to 300. The
  // request succeeds with changed values instead of being refused, so a caller has to take the
  // answer, not its own body, as the new state.
  detection["auto_record_start_delay_seconds"] = 1;
  detection["auto_record_end_delay_seconds"] = 1000;
  auto stored = replace_config_section(dir.path(), "meeting-detection", detection);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ((*stored)["auto_record_start_delay_seconds"], 3);
  EXPECT_EQ((*stored)["auto_record_end_delay_seconds"], 300);
  // A second read has to agree with the answer, which shows that the bounded values reached the
  // file and were not merely put into the reply.
  EXPECT_EQ(plain(*read_config_section(dir.path(), "meeting-detection")), plain(*stored));

  auto diar = replace_config_section(dir.path(), "diarization", json{{"enabled", true}});
  ASSERT_TRUE(diar);
  EXPECT_EQ(plain(*diar), json({{"enabled", true}}));
  // A file that is not JSON: a read failure the client sees as internal.
  std::ofstream(dir.path() / "audio_player.json") << "{broken";
  // A damaged file does not fall back to defaults as an absent one does. The status is 500 and not
  // 422, because the fault lies in the stored file and not in the request.
  auto broken = read_config_section(dir.path(), "audio-player");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status(), 500);
}

TEST(HostEvents, EventNamesAreCheckedBeforeEmitting) {
  // Accepted besides plain letters are the hyphen, slash, colon, underscore and letters outside
  // ASCII. A space, a dot and the empty name are refused.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{{"integrations-api-state", true},
                                                                          {"a/b:c_d", true},
                                                                          {"évènement", true},
                                                                          {"has space", false},
                                                                          {"", false},
                                                                          {"dot.name", false}})
    EXPECT_EQ(valid_event_name(name), ok) << name;
}

TEST(HostCaptureSessions, OnlyTheCanonicalFormIsAKey) {
  // The form is "cs-" followed by a lowercase hyphenated UUID, 3 + 36 = 39 characters. The refused
  // list varies one thing at a time: uppercase digits, braces, no prefix, no hyphens, nothing at
  // all, and the prefix alone.
  const std::string key = "cs-0123abcd-4567-89ab-cdef-0123456789ab";
  EXPECT_TRUE(parse_capture_session_key(key));
  for (const std::string bad :
       {"cs-0123ABCD-4567-89ab-cdef-0123456789ab", "cs-{0123abcd-4567-89ab-cdef-0123456789ab}",
        "0123abcd-4567-89ab-cdef-0123456789ab", "cs-0123abcd456789abcdef0123456789ab", "", "cs-"})
    EXPECT_FALSE(parse_capture_session_key(bad)) << bad;
}

// A running recording as the start flow publishes it.
class StubRecording final : public ActiveRecording {
 public:
  explicit StubRecording(std::shared_ptr<RecordingState> s) : state_(std::move(s)) {}
  std::shared_ptr<RecordingState> recording_state() const override { return state_; }
  std::optional<std::string> meeting_title() const override { return std::nullopt; }
  void set_meeting_title(std::string) override {}
  std::optional<fs::path> meeting_folder() const override { return std::nullopt; }
  std::vector<TranscriptHistorySegment> transcript_segments() const override { return {}; }

 private:
  std::shared_ptr<RecordingState> state_;
};

// Recording control over a real session owner; the capture flows are stand-ins.
struct RecordingControlFixture : ::testing::Test {
  // Declared ahead of the two environment overrides because their initialisers call dir.path(),
  // and members are initialised in declaration order.
  test::TempDir dir;
  test::FakeNotifyServer notifications{"body"};
  // With both XDG folders inside the temporary directory, settings looked up through them stay
  // apart from those of the user running the tests.
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  test::ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "data").string()};
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<SessionServices> s = std::make_shared<SessionServices>();
  std::atomic<std::uint64_t> word{0};
  RecordingSessionInfo info;
  CurrentRecordingSlot slot;
  // Built in SetUp from info and word. Being declared after them, it is destroyed before them.
  std::unique_ptr<SessionOwner> owner;
  std::shared_ptr<jobs::WorkerControl> workers = std::make_shared<jobs::WorkerControl>();
  // The callbacks hold this lock to write overlays and usage, and last_usage holds it to read.
  std::mutex mu;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> usage;
  int overlays = 0;
  std::shared_ptr<notifications::NotificationCenter> center;
  // Declared last and so destroyed first, while the members its callbacks reach through the
  // captured fixture pointer still exist.
  RecordingControl rc;

  void SetUp() override {
    CORVANE_REQUIRE(notifications.ok(), "dbus-daemon and python3-dbusmock for a notification server");
    auto notices = std::make_shared<notifications::NotificationServices>();
    notices->events = sink;
    center = std::make_shared<notifications::NotificationCenter>(notices);
    owner = std::make_unique<SessionOwner>(SessionOwner::Collaborators{}, info, word, std::chrono::steady_clock::now());
    s->events = sink;
    // The services receive raw pointers to the owner, info and slot. The fixture keeps ownership,
    // so the owner has to be created before this line and not be replaced afterwards without
    // setting the pointer again.
    s->owner = owner.get();
    s->session = &info;
    s->slot = &slot;
    s->app_data_dir = dir.path();
    // Succeeds with a null recording: there is no capture to hand over, and the finishing flow
    // below ignores that argument.
    s->flows.start_recording_pipeline = [](const SessionStartArgs&) -> Result<std::shared_ptr<StartedRecording>> {
      return std::shared_ptr<StartedRecording>();
    };
    // The state is already recording when the slot receives it, so a reader of the slot does not
    // meet a recording that has not begun. The owner is told of the success last.
    s->flows.finish_recording_start = [this](const std::shared_ptr<StartedRecording>&, const SessionStartArgs&) {
      auto rec = std::make_shared<StubRecording>(RecordingState::create());
      rec->recording_state()->begin_recording();
      slot.publish(rec);
      owner->confirm_start_succeeded();
      return ok_status();
    };
    // The owner gets both commands, in this order, whether or not the slot held a recording. Only
    // the answer differs: no reason after a real stop, NotRecording for an empty slot. The
    // explicit std::optional gives the two branches of the conditional a common type.
    s->flows.shutdown_recording = [this](const std::string&) -> Result<std::optional<StopNoOpReason>> {
      auto rec = slot.take();
      if (rec) rec->recording_state()->stop_recording();
      owner->dispatch(SessionCommand::of(SessionCommand::Kind::CaptureReleased));
      owner->dispatch(SessionCommand::of(SessionCommand::Kind::StopFinished));
      return rec ? std::nullopt : std::optional(StopNoOpReason::NotRecording);
    };
    // 400ms keeps the timeout case quick; a test that needs a longer wait builds a new control
    // from control_deps.
    rc = make_recording_control(control_deps(400ms));
  }
  // `engine_wait`: how long a start waits for a held engine.
  RecordingControlDeps control_deps(std::chrono::milliseconds engine_wait) {
    RecordingControlDeps deps;
    deps.session = s;
    // "Desk Mic" is the one device that exists here; any other name makes a start fail.
    deps.devices.input_present = [](const std::string& name) -> Result<bool> { return name == "Desk Mic"; };
    deps.workers = [this] { return workers; };
    deps.engine_wait = engine_wait;
    // Short against the 400ms bound, leaving room for about 20 checks before the wait runs out.
    deps.engine_poll = 20ms;
    // The notices the program's host shows: the notification area's.
    deps.started_notice = [this](const std::optional<std::string>& label) {
      return center->announce_recording_started(label);
    };
    deps.stopped_notice = [this] { return center->show_recording_stopped_notification(); };
    deps.show_overlay = [this] {
      std::lock_guard lk(mu);
      ++overlays;
      return ok_status();
    };
    deps.track_event = [this](const std::string& n, const std::map<std::string, std::string>& p) {
      std::lock_guard lk(mu);
      usage.emplace_back(n, p);
    };
    return deps;
  }
  // Searches from the newest event back, so a later result hides earlier ones of the same name. An
  // event that was not recorded gives an empty map, on which at() would throw.
  std::map<std::string, std::string> last_usage(const std::string& name) {
    std::lock_guard lk(mu);
    for (auto it = usage.rbegin(); it != usage.rend(); ++it)
      if (it->first == name) return it->second;
    return {};
  }
};

TEST_F(RecordingControlFixture, StartIsAnnouncedAndStopClaimsTheCaptureSessionOnce) {
  // The first argument is the device, the third the meeting title and the fourth who started it,
  // as the notice text below shows.
  auto unknown = rc.start({std::string("USB Headset"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_gateway_error().wire_message(), "requested audio device not found: USB Headset");

  auto started = rc.start({std::string("Desk Mic"), std::nullopt, std::string("Standup"), std::string("notes-bot")});
  ASSERT_TRUE(started) << started.error().text;
  // rfind limited to position 0 is a prefix test: it gives 0 only when the text begins with
  // "meeting-".
  EXPECT_EQ(started->rfind("meeting-", 0), 0u);
  EXPECT_TRUE(rc.is_busy());
  EXPECT_TRUE(rc.is_recording_meeting(*started));
  EXPECT_EQ(rc.snapshot().state, "recording");
  // Announced although the notification settings (defaults: off) would stay silent.
  ASSERT_TRUE(notifications.wait_for_notify(1));
  EXPECT_NE(notifications.notify_calls()[0].find(quoted("Corvane")), std::string::npos) << notifications.log();
  EXPECT_NE(
      notifications.notify_calls()[0].find(quoted("Recording started for meeting: Standup (started by notes-bot)")),
      std::string::npos)
      << notifications.log();
  // One overlay after two calls to start: the one refused for its device showed none.
  EXPECT_EQ(overlays, 1);
  EXPECT_EQ(last_usage("recording_start_result"), (std::map<std::string, std::string>{{"outcome", "ok"}}));

  auto second = rc.start({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Recording already in progress");

  // A malformed key gets the same wording as one that is no longer current, and the recording goes
  // on, since the next stop still finds it.
  auto malformed = rc.stop(std::string("CS-NOT-A-KEY"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text,
            "stop targets capture session CS-NOT-A-KEY, which is no longer the current recording");
  // Without a key, stop takes whichever recording is current and returns the key it claimed.
  auto stopped = rc.stop(std::nullopt);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopping);
  ASSERT_TRUE(stopped->capture_session);
  EXPECT_EQ(stopped->capture_session->size(), 39u);
  auto again = rc.stop(*stopped->capture_session);
  ASSERT_FALSE(again) << "a capture session is stopped once";
  // The lookup takes the newest event, so a differing result recorded by the refused second stop
  // would fail here.
  EXPECT_EQ(last_usage("recording_stop_result"),
            (std::map<std::string, std::string>{{"outcome", "ok"}, {"still_recording", "false"}}));
  // With nothing running, a stop without a key succeeds and says stopping is false, while a stop
  // naming a finished session is an error.
  EXPECT_FALSE(rc.stop(std::nullopt)->stopping) << "nothing left to stop";
  EXPECT_EQ(notifications.notify_calls().size(), 1u) << "the stopped notice follows the settings (off)";

  // With the stopped notice switched on in the settings, saved where the
  // settings page saves them, it shows.
  auto store = notifications::NotificationSettingsStore::create();
  ASSERT_TRUE(store) << store.error().message;
  // The center was built in SetUp, before this save, so the third notice depends on it picking up
  // the settings after its construction.
  notifications::NotificationSettings on;
  on.notification_preferences.show_recording_stopped = true;
  ASSERT_TRUE(store->save(on));
  // Started without a title, so the second notice carries the general text instead of a meeting
  // name.
  ASSERT_TRUE(rc.start({}));
  ASSERT_TRUE(notifications.wait_for_notify(2));
  EXPECT_NE(notifications.notify_calls()[1].find(
                quoted("Recording has started. Please inform others in the meeting that you are recording.")),
            std::string::npos)
      << notifications.log();
  ASSERT_TRUE(rc.stop(std::nullopt));
  ASSERT_TRUE(notifications.wait_for_notify(3));
  EXPECT_NE(notifications.notify_calls()[2].find(quoted("Recording has stopped")), std::string::npos)
      << notifications.log();
}

TEST_F(RecordingControlFixture, AStartWaitsForTheEngineAndGoesOnWhenTheWaitRunsOut) {
  // A paused import that never parks holds the local engine past the bound:
  // the start still goes ahead, as the window's start does.
  workers->of(jobs::JobKind::Import).pause_requested = true;
  {
    // Opened before the start so that the wait's lines are caught. The block ends it before the
    // second half opens its own capture and counts again.
    test::LogCapture log;
    auto started = rc.start({std::nullopt, std::nullopt, std::string("Held"), std::nullopt});
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_TRUE(rc.is_busy());
    EXPECT_EQ(rc.snapshot().state, "recording");
    // Running out of time is not treated as an error: the snapshot keeps none and no
    // recording-error event is sent.
    EXPECT_EQ(rc.snapshot().last_error, std::nullopt);
    EXPECT_TRUE(sink->named("recording-error").empty());
    EXPECT_EQ(last_usage("recording_start_result"), (std::map<std::string, std::string>{{"outcome", "ok"}}));
    EXPECT_EQ(overlays, 1) << "a start after the wait is announced";
    // The 400ms bound is logged in whole seconds, hence 0s. Only the import flag is set, so the
    // other two read false.
    EXPECT_EQ(log.count("wait_for_local_engine_idle: in-flight job not yet drained (import_pause=true "
                        "retr_pause=false cancel=false); waiting up to 0s"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("wait_for_local_engine_idle: timed out after 0s — proceeding anyway"), 1u) << log.text();
  }
  // The recording has to end first, or the next start would be refused as already in progress.
  ASSERT_TRUE(rc.stop(std::nullopt));

  // Released during the wait: the start goes ahead at once. The wait is
  // long, so that the release, made once the start is seen waiting, comes
  // inside it.
  rc = make_recording_control(control_deps(60s));
  test::LogCapture log;
  // A second thread is needed because rc.start blocks this one while it waits. The import's pause
  // request is still set from the first half; setting parked is what ends the wait.
  std::thread release([this, &log] {
    EXPECT_TRUE(log.wait_for("waiting up to 60s"));
    workers->of(jobs::JobKind::Import).parked = true;
  });
  auto second = rc.start({});
  // Joined before the assertion on purpose: a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable terminates the program.
  release.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(rc.is_busy());
  EXPECT_EQ(log.count("wait_for_local_engine_idle: drained, recording can start"), 1u) << log.text();
  // Together with the drained line this shows that the release, not the 60s bound, ended the wait.
  EXPECT_EQ(log.count("timed out"), 0u) << log.text();
  EXPECT_EQ(last_usage("recording_start_result").at("outcome"), "ok");
  ASSERT_TRUE(rc.stop(std::nullopt));
}

// An owner that an error left unusable is reported as broken, never as an
// idle recorder that could start.
TEST_F(RecordingControlFixture, ARecorderLeftBrokenIsReportedAsBroken) {
  EXPECT_EQ(rc.snapshot().state, "idle");
  // The failed lock is marked first and a command dispatched after it; the phase is checked once
  // both are done.
  owner->mark_lock_failed();
  (void)owner->dispatch(SessionCommand::of(SessionCommand::Kind::CaptureReleased));
  ASSERT_EQ(owner->phase(), SessionPhase::Poisoned);
  EXPECT_EQ(rc.snapshot().state, "broken");
  // A broken recorder also counts as busy, so a caller that asks only this does not take it for
  // free.
  EXPECT_TRUE(rc.is_busy());
}

}  // namespace
