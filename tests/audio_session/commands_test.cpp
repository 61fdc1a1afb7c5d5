// The recording commands through the dispatcher, with stand-in start and
// stop flows around a real recording state, a real database and real
// folders: start and stop, the queries, pause and resume, the meeting folder
// and saved-transcript commands and the audio file commands, with the
// confinement of the paths the front end passes.
#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/session/commands.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/start.hpp"
#include "audio/session/stop.hpp"
#include "core/runtime.hpp"
#include "database/db_fixture.hpp"
#include "fakes.hpp"
#include "support/test_support.hpp"
#include "support/user_locale.hpp"

namespace corvane::app {
// Declared by hand, since SetUp calls it directly. It has to run before the fixture asks the
// context for SessionServices, because that lookup relies on what it registers.
void register_audio_session(AppContext& ctx);
}

using namespace corvane;
using namespace corvane::audio::session;
using namespace std::chrono_literals;
using nlohmann::json;
using audio::session::testing::FakeActiveRecording;
namespace fs = std::filesystem;

namespace {

// Drives the commands by name through the dispatcher, as the front end would. The handlers read
// their collaborators from the shared SessionServices, whose start and stop flows are replaced by
// lambdas acting on this fixture's slot, owner and session info. A test therefore steers a command
// by setting a field such as start_error beforehand, and judges it by the returned value, the
// captured events and the fixture's own state.
class Commands : public test::DbFixture {
 public:
  // The base goes first because dir_ and manager_ come from it. Registration precedes the
  // SessionServices lookup, and the overrides come last, so they replace whatever registration put
  // there.
  void SetUp() override {
    DbFixture::SetUp();
    root = dir_.path() / "recordings";
    fs::create_directories(root);
    // The app data folder is a sibling of the recordings folder, which lets a test tell by parent
    // path whether a file was meant for one or the other.
    ctx = std::make_unique<app::AppContext>(dir_.path() / "appdata", sink, std::make_shared<Runtime>(2));
    app::register_audio_session(*ctx);
    app::manage_app_state(*ctx, std::make_shared<app::AppState>(manager_));
    // The commands hold the same SessionServices object, so a change made through s, even in the
    // middle of a test, takes effect at the next command.
    s = ctx->states().get<SessionServices>();
    // The phase word is an atomic and cannot be copied, so the owner works on the fixture's own
    // one. That is what lets tests read the phase straight from it. Both info and word are
    // declared before owner and so outlive it.
    owner = std::make_unique<SessionOwner>(SessionOwner::Collaborators{}, info, word, std::chrono::steady_clock::now());
    // The services get plain pointers to fixture members from here on. They stay valid as long as
    // the fixture does, so nothing may run a command after the test object is gone.
    s->owner = owner.get();
    s->session = &info;
    s->slot = &slot;
    s->spawn = nullptr;  // background tasks inline
    s->sleep = nullptr;
    s->wait_for_engine_idle = nullptr;
    // Keeps the event name and its reason. The at() call throws when an event has no reason
    // property, so such an event would show up as an exception instead of an empty string.
    s->track_event = [this](const std::string& name, const std::map<std::string, std::string>& props) {
      analytics.emplace_back(name, props.at("reason"));
    };
    // Reads root at the time of the call, so a test can move the recordings folder between two
    // commands simply by assigning root.
    s->recordings_root = [this] { return root; };
    s->shell.refresh_tray_soon = [this] { ++tray_refreshes; };
    // First half of a start. The arguments are stored before the error check, so they can be
    // examined for a failed start as well. The new recording is parked in starting and not yet
    // published, and the returned handle is null because the finish step below works from starting
    // instead.
    s->flows.start_recording_pipeline = [this](const SessionStartArgs& a) -> Result<std::shared_ptr<StartedRecording>> {
      last_args = a;
      if (start_error) return Error::failed(*start_error);
      starting = std::make_shared<FakeActiveRecording>(RecordingState::create());
      starting->title = a.meeting_name;
      // The name is fixed whatever the title, and the folder is not created on disk. Tests compare
      // against this exact path.
      starting->folder = root / "Weekly sync_2025-03-07_14-05";
      return std::shared_ptr<StartedRecording>();
    };
    // Second half of a start. The recording state is running before the slot shows it, and the
    // owner is told last, so by the time the start counts as succeeded there is a live recording
    // to query, pause or stop.
    s->flows.finish_recording_start = [this](const std::shared_ptr<StartedRecording>&, const SessionStartArgs&) {
      starting->recording_state()->begin_recording();
      slot.publish(starting);
      owner->confirm_start_succeeded();
      return ok_status();
    };
    // The save path is stored first, so save_paths counts the calls that reached this flow,
    // failing ones included. An injected error returns before the slot is emptied or the owner is
    // told anything, which leaves the recording running, as a failed stop that still captures
    // would.
    s->flows.shutdown_recording = [this](const std::string& save_path) -> Result<std::optional<StopNoOpReason>> {
      save_paths.push_back(save_path);
      if (stop_error) return Error::failed(*stop_error);
      auto rec = slot.take();
      if (rec) rec->recording_state()->stop_recording();
      // Both messages are sent even when the slot was empty: first that capture is released, then
      // that the stop is done. Without them the owner would not learn that the stop it began has
      // ended.
      owner->dispatch(SessionCommand::of(SessionCommand::Kind::CaptureReleased));
      owner->dispatch(SessionCommand::of(SessionCommand::Kind::StopFinished));
      return rec ? std::nullopt : std::optional(StopNoOpReason::NotRecording);
    };
  }
  // The context goes first because its app state was built from manager_, which belongs to the
  // base fixture.
  void TearDown() override {
    ctx.reset();
    DbFixture::TearDown();
  }
  // Returns the raw outcome, success or failure. Tests that check the order of members in an
  // answer use this one, since its value keeps the order the command wrote.
  app::Outcome invoke(const std::string& name, json payload = json::object()) {
    return ctx->dispatcher().invoke(name, std::move(payload));
  }
  // A failure is recorded but does not end the test, and the value is returned regardless. The
  // conversion to json sorts object members by key, so this helper suits comparison by content and
  // not by order.
  json ok(const std::string& name, json payload = json::object()) {
    auto o = invoke(name, std::move(payload));
    EXPECT_TRUE(o.ok) << name << ": " << o.value;
    return o.value;
  }
  // The counterpart of ok(): expects a refusal and returns its message. An error that is not a
  // string comes back as its JSON text, so a comparison fails readably instead of throwing.
  std::string error(const std::string& name, json payload = json::object()) {
    auto o = invoke(name, std::move(payload));
    EXPECT_FALSE(o.ok) << name << " succeeded: " << o.value;
    return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
  }
  // Answers from the owner's phase word and not from the slot, so it shows what the owner believes
  // about capture.
  bool live() const { return phase_word::capture_live(word.load()); }
  // Creates missing parent folders and replaces the content of an existing file.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // Collects the events the commands emit. Tests clear it between steps when they count events,
  // and can make it refuse one by name.
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::unique_ptr<app::AppContext> ctx;
  std::shared_ptr<SessionServices> s;
  std::atomic<std::uint64_t> word{0};
  RecordingSessionInfo info;
  CurrentRecordingSlot slot;
  std::unique_ptr<SessionOwner> owner;
  fs::path root;
  // The recording between the two halves of a start: made by the pipeline step, published by the
  // finish step. It keeps its value afterwards.
  std::shared_ptr<FakeActiveRecording> starting;
  // Empty until a start reaches the pipeline step, so resetting it and finding it filled proves
  // that the command got that far.
  std::optional<SessionStartArgs> last_args;
  // Setting one makes the matching flow fail with that text until it is reset.
  std::optional<std::string> start_error, stop_error;
  std::vector<std::string> save_paths;
  std::vector<std::pair<std::string, std::string>> analytics;
  int tray_refreshes = 0;
};

// Walks one recording from idle through start, pause, resume and stop. The steps build on each
// other, so a step inserted in the middle changes what the later ones see.
TEST_F(Commands, RecordingLifecycle) {
  // Built as a map: the members in key order.
  EXPECT_EQ(invoke("get_recording_state").value.dump(),
            R"({"active_duration":null,"current_pause_duration":null,"is_active":false,"is_paused":false,)"
            R"("is_recording":false,"is_stopping":false,"recording_duration":null,"total_pause_duration":0.0})");
  // The same answer compared by content. With nothing recorded the durations are null, while the
  // total pause is the number 0.0.
  EXPECT_EQ(ok("get_recording_state"), (json{{"active_duration", nullptr},
                                             {"current_pause_duration", nullptr},
                                             {"is_active", false},
                                             {"is_paused", false},
                                             {"is_recording", false},
                                             {"is_stopping", false},
                                             {"recording_duration", nullptr},
                                             {"total_pause_duration", 0.0}}));
  // Without a recording these queries succeed with null; they do not report an error.
  for (const char* name : {"get_recording_meeting_id", "get_recording_meeting_name", "get_meeting_folder_path"})
    EXPECT_EQ(ok(name), nullptr) << name;
  EXPECT_EQ(ok("get_transcript_history"), json::array());

  EXPECT_EQ(ok("start_recording", {{"meetingName", "Weekly sync"}}), nullptr);
  ASSERT_TRUE(last_args);
  EXPECT_EQ(last_args->origin, StartOrigin::MainWindow);
  ASSERT_TRUE(last_args->devices);  // start_recording always hands a device pair
  // The idle queries above asked for no tray refresh; the one counted here comes from the start.
  EXPECT_EQ(tray_refreshes, 1);
  EXPECT_EQ(ok("is_recording"), true);
  EXPECT_EQ(ok("get_recording_meeting_id"), *info.active_meeting_id());
  EXPECT_EQ(ok("get_recording_meeting_name"), "Weekly sync");
  EXPECT_EQ(ok("get_meeting_folder_path"), (root / "Weekly sync_2025-03-07_14-05").string());
  auto state = ok("get_recording_state");
  EXPECT_EQ(state["is_active"], true);
  EXPECT_TRUE(state["recording_duration"].is_number());

  // A refused second start is an error to its caller alone. The running recording is unaffected,
  // so the UI gets no recording-error event, unlike the failures in StartFailures.
  EXPECT_EQ(error("start_recording"), "Failed to start recording: Recording already in progress");
  EXPECT_TRUE(sink->named("recording-error").empty());

  EXPECT_EQ(ok("pause_recording"), nullptr);
  // Repeating a pause is refused, not ignored, and the same holds for a resume. The single
  // recording-resumed event below shows that the refused call announced nothing.
  EXPECT_EQ(error("pause_recording"), "Recording is already paused");
  EXPECT_EQ(ok("is_recording_paused"), true);
  state = ok("get_recording_state");
  EXPECT_EQ(state["is_paused"], true);
  EXPECT_EQ(state["is_active"], false);
  EXPECT_TRUE(state["current_pause_duration"].is_number());
  EXPECT_EQ(ok("resume_recording"), nullptr);
  EXPECT_EQ(error("resume_recording"), "Recording is not paused");
  EXPECT_EQ(sink->named("recording-paused").at(0).payload, (json{{"message", "Recording paused"}}));
  EXPECT_EQ(sink->named("recording-resumed").size(), 1u);

  // The exports folder does not exist yet; the command is expected to create the parent of the
  // requested path.
  const fs::path save = dir_.path() / "exports" / "take.wav";
  EXPECT_EQ(ok("stop_recording", {{"args", {{"save_path", save.string()}}}}), (json{{"outcome", "stopped"}}));
  EXPECT_TRUE(fs::is_directory(save.parent_path()));
  ASSERT_EQ(save_paths.size(), 1u);
  // The stop flow receives a path directly in the app data folder and not the take.wav the caller
  // asked for. Code in the flow must not assume that it sees the caller's path.
  EXPECT_EQ(fs::path(save_paths[0]).parent_path(), dir_.path() / "appdata");
  EXPECT_TRUE(sink->named("recording-stop-initiated").empty());  // not from the main window
  EXPECT_EQ(ok("is_recording"), false);
  EXPECT_EQ(ok("get_recording_state")["is_active"], false);
  // Settling after the stop: a second stop is a no-op without reaching the owner.
  EXPECT_EQ(ok("stop_recording", {{"args", {save.string()}}}), (json{{"outcome", "no_op"}, {"reason", "not_recording"}}));
  // Still one: the second stop was answered before the stop flow, whose first act is to add to
  // this list.
  EXPECT_EQ(save_paths.size(), 1u);
}

// Checks what the start commands turn their payload into. The origin is honoured by
// start_recording_with_devices_and_meeting alone and is matched with case, falling back to the
// main window. An intent 5 s old is accepted, while one 31 s old is refused.
TEST_F(Commands, UiStartArguments) {
  // Both clocks are read once, up front, because the table's intents are fixed wall times. A case
  // that runs later sees an older intent, and begun is what allows for that.
  const auto begun = std::chrono::steady_clock::now();
  const auto wall_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  struct Case {
    const char* name;
    const char* command;
    json payload;
    StartOrigin origin;
    bool devices;
    std::optional<std::chrono::milliseconds> intent_age;  // none: no intent
  };
  const std::vector<Case> cases = {
      {"no devices", "start_recording_with_devices", json::object(), StartOrigin::MainWindow, false, std::nullopt},
      {"origin ignored", "start_recording_with_devices", {{"micDeviceName", "USB"}, {"origin", "tray"}},
       StartOrigin::MainWindow, true, std::nullopt},
      {"tray", "start_recording_with_devices_and_meeting", {{"origin", "tray"}}, StartOrigin::TrayItem, false,
       std::nullopt},
      {"capitalised tray", "start_recording_with_devices_and_meeting", {{"origin", "Tray"}}, StartOrigin::MainWindow,
       false, std::nullopt},
      {"deep link", "start_recording_with_devices_and_meeting", {{"origin", "deep_link"}}, StartOrigin::DeepLink,
       false, std::nullopt},
      {"5 s old intent", "start_recording_with_devices_and_meeting", {{"intentAtMs", wall_ms - 5000}},
       StartOrigin::MainWindow, false, 5000ms},
      {"intent in the future", "start_recording_with_devices_and_meeting", {{"intentAtMs", wall_ms + 60000}},
       StartOrigin::MainWindow, false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    last_args.reset();
    // Taken ahead of the command, so it is slightly earlier than the moment at which the command
    // converts the intent to steady time.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ok(c.command, c.payload), nullptr);
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(last_args);
    EXPECT_EQ(last_args->origin, c.origin);
    EXPECT_EQ(last_args->devices.has_value(), c.devices);
    ASSERT_EQ(last_args->intent_at.has_value(), c.intent_age.has_value());
    if (c.intent_age) {
      // The intent's age when the case began, grown by the time the cases
      // before it took (whatever the machine's speed), give or take the
      // clocks' rounding.
      const auto age = before - *last_args->intent_at;
      // With the 5 s intent and 200 ms spent on earlier cases, age is about 5200 ms, within the
      // range from 4000 ms to just over 6200 ms. An intent in the future becomes the command's own
      // now, which is later than before, so its age is a little under zero and needs the lower
      // margin.
      EXPECT_GT(age, *c.intent_age - 1000ms);
      EXPECT_LT(age, *c.intent_age + (after - begun) + 1000ms);
    }
    // Clears away the started recording. Without emptying the slot and resetting the owner, the
    // next case would be refused because a recording is already in progress.
    slot.take();
    owner->reset_for_tests();
  }
  // Requests too old to be honoured are refused as expired (unprefixed),
  // also one older than the monotonic clock (1970).
  for (std::uint64_t intent : {wall_ms - 31000, std::uint64_t{0}})
    EXPECT_EQ(error("start_recording_with_devices_and_meeting", {{"intentAtMs", intent}}),
              "Start request expired. Press Start again.");
}

TEST_F(Commands, StartHelpers) {
  // The cut falls before the carriage return, so a Windows line ending leaves no stray character
  // in the message.
  EXPECT_EQ(first_line("Device busy\r\nmore"), "Device busy");
  EXPECT_EQ(first_line("one line"), "one line");
  EXPECT_EQ(first_line(""), "");
  const auto now = std::chrono::steady_clock::time_point(100s);
  // 6000 - 1000 is 5000 ms of age, so the intent lies 5 s before now on the steady clock.
  EXPECT_EQ(intent_from_wall_ms(1000, 6000, now), now - 5s);
  // An intent 3 s ahead of the wall clock is held at now, so an age cannot turn negative.
  EXPECT_EQ(intent_from_wall_ms(9000, 6000, now), now);
  // Older than the clock can represent: the earliest instant, which the owner expires.
  EXPECT_EQ(intent_from_wall_ms(0, UINT64_MAX, now), std::chrono::steady_clock::time_point::min());
}

// A start that fails is reported once, and leaves neither a start in flight nor an active meeting.
TEST_F(Commands, StartFailures) {
  // The caller gets the full error text, while the event carries just its first line. The two
  // fields differ in the case with a multi-line error.
  struct Case {
    const char* name;
    // Receives the fixture as an argument, so the table can be built before any case has changed
    // it.
    std::function<void(Commands&)> setup;
    std::string error, event_message;
  };
  const std::vector<Case> cases = {
      {"pipeline error", [](Commands& t) { t.start_error = "Device busy\r\nmore detail"; },
       "Device busy\r\nmore detail", "Device busy"},
      {"the finish step throws",
       [](Commands& t) {
         // The pipeline step has succeeded by then but nothing is in the slot. The exception has
         // to be turned into an ordinary error, and the begun start has to be undone.
         t.s->flows.finish_recording_start = [](const std::shared_ptr<StartedRecording>&,
                                                const SessionStartArgs&) -> Status { throw std::runtime_error("boom"); };
       },
       "Recording start failed: boom", "Recording start failed: boom"},
      {"no start flow", [](Commands& t) { t.s->flows = {}; }, "The recording start flow is not available",
       "The recording start flow is not available"},
  };
  // Kept as a copy because two of the cases overwrite the flows; the loop puts the working ones
  // back before each setup.
  const SessionFlows flows = s->flows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s->flows = flows;
    start_error.reset();
    // The check for exactly one event below is per case, so events of earlier cases must go first.
    sink->clear();
    c.setup(*this);
    EXPECT_EQ(error("start_recording_with_devices"), c.error);
    auto events = sink->named("recording-error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["message"], c.event_message);
    // The event still names the meeting the start was meant for, although the session has no
    // active meeting any more.
    EXPECT_TRUE(events[0].payload["meetingId"].is_string());
    EXPECT_EQ(word.load(), 0u);  // Idle, no start in flight, no capture
    EXPECT_EQ(info.active_meeting_id(), std::nullopt);
    // The owner remembers the shortened text, the same one the event shows.
    EXPECT_EQ(owner->last_error(), c.event_message);
  }
}

TEST_F(Commands, StopNoOpsAndFailures) {
  // A stop while the start still runs is refused by the owner and told to the UI.
  ASSERT_TRUE(owner->begin_start(StartOrigin::MainWindow, std::nullopt).ok());
  EXPECT_EQ(ok("stop_recording", {{"args", {{"save_path", "x.wav"}}}}),
            (json{{"outcome", "no_op"}, {"reason", "start_in_progress"}}));
  // The refusal is a successful command, so the event and the analytics entry are what make it
  // visible. The empty save_paths confirms that the stop flow did not run.
  EXPECT_EQ(sink->named("recording-stop-noop").size(), 1u);
  EXPECT_EQ(analytics, (std::vector<std::pair<std::string, std::string>>{{"recording_stop_noop", "start_in_progress"}}));
  EXPECT_TRUE(save_paths.empty());
  // Drops the unfinished start; otherwise the start below would be refused.
  owner->reset_for_tests();

  // A failing stop body: its error, the event with the capture flag, and an owner that is not left Stopping.
  ASSERT_EQ(ok("start_recording"), nullptr);
  // From here the stop flow fails before it touches the slot, which is why the event can report
  // still_recording as true.
  stop_error = "disk full";
  EXPECT_EQ(error("stop_recording", {{"args", {{"save_path", "x.wav"}}}}), "disk full");
  EXPECT_EQ(sink->named("recording-stop-failed").at(0).payload, (json{{"message", "disk full"}, {"still_recording", true}}));
  // An owner stuck in Stopping would block later stops. The tray stop further down succeeds on
  // this same recording.
  EXPECT_NE(owner->phase(), SessionPhase::Stopping);

  // Another origin announces its stop and gets its completion event after the body.
  stop_error.reset();
  sink->clear();
  // The request gives a completion event and no file name, so the session makes up a name
  // beginning with "recording-".
  auto r = stop_recording_session(*s, StartOrigin::TrayItem, {"recording-stop-complete", std::nullopt, false});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->outcome.no_op);
  EXPECT_EQ(fs::path(r->save_path).filename().string().rfind("recording-", 0), 0u);
  auto events = sink->events();
  // Exactly two events, and their order matters: the announcement precedes the stop body and the
  // completion follows it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "recording-stop-initiated");
  EXPECT_EQ(events[1].name, "recording-stop-complete");
  EXPECT_EQ(events[1].payload, true);
}

// The meeting-detection auto-stop refused during the start, sent again once it succeeded.
TEST_F(Commands, ReissuedAutoStop) {
  int focused = 0;
  // Counts calls through a reference to a local variable, so this callback must not be invoked
  // after the test body ends.
  s->shell.focus_main_window = [&] {
    ++focused;
    return ok_status();
  };
  ASSERT_TRUE(owner->begin_start(StartOrigin::Detection, std::nullopt).ok());
  // The result is ok although nothing stopped: a refusal is reported as a no-op outcome. The owner
  // keeps the request in mind for later.
  ASSERT_TRUE(stop_recording_session(*s, StartOrigin::Detection, {}).ok());  // refused: still starting
  // The flows are called directly because the owner has already begun this start; going through
  // the start command would begin a second one.
  ASSERT_TRUE(s->flows.start_recording_pipeline(SessionStartArgs{}).ok());
  ASSERT_TRUE(s->flows.finish_recording_start(nullptr, {}).ok());  // confirms the start: re-issue due
  // Discards what the refused stop emitted, so the list below holds the events of the repeated
  // stop alone.
  sink->clear();
  reissue_auto_stop(*s);
  // Can be checked at once because spawn is null and background work runs inline.
  EXPECT_FALSE(live());
  EXPECT_EQ(focused, 1);
  std::vector<std::string> names;
  for (const auto& e : sink->events()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"recording-stop-initiated", "recording-stop-complete"}));
}

TEST_F(Commands, PauseRefusalsAndAnUndeliveredEvent) {
  EXPECT_EQ(error("pause_recording"), "No recording is currently active");
  // A state conflict means that the request does not fit the current state, such as pausing when
  // nothing records or resuming when nothing is paused. The missing recording object further down
  // is a different kind of failure and does not set the flag.
  EXPECT_TRUE(recording_control_outcome(pause_recording(*s)).state_conflict);
  EXPECT_EQ(ok("is_recording_paused"), false);

  ASSERT_EQ(ok("start_recording"), nullptr);
  // The owner still counts the session as recording while the slot is empty, the gap that arises
  // during a stop. The refusal text differs from the one for no recording at all.
  auto running = slot.take();  // the stop flow has taken the recording out
  EXPECT_EQ(error("resume_recording"), "No recording manager found");
  EXPECT_FALSE(recording_control_outcome(resume_recording(*s)).state_conflict);
  slot.publish(running);
  EXPECT_TRUE(recording_control_outcome(resume_recording(*s)).state_conflict);  // "Recording is not paused"

  // The pause took effect: an event that cannot be delivered does not turn it into a failure.
  sink->refuse("recording-paused");
  // The start has already refreshed the tray, so the check below compares with this count and not
  // with zero.
  const int refreshes = tray_refreshes;
  EXPECT_EQ(ok("pause_recording"), nullptr);
  // Read from the recording state itself, since the returned null alone would not prove that the
  // pause happened.
  EXPECT_TRUE(running->recording_state()->is_paused());
  // The tray is refreshed even though the window event was refused, so one failed notification
  // does not hold back the other.
  EXPECT_EQ(tray_refreshes, refreshes + 1);
  EXPECT_TRUE(sink->named("recording-paused").empty()) << "the window refused the event";
}

TEST_F(Commands, RenamingTheRunningMeeting) {
  EXPECT_EQ(error("set_recording_meeting_name", {{"meetingName", "Retro"}}), "No active recording manager");
  ASSERT_EQ(ok("start_recording", {{"meetingName", "Weekly sync"}}), nullptr);
  // The session makes the id when the start begins. The row added later must use the same id, or
  // the rename would not find it.
  const std::string id = *info.active_meeting_id();
  // No row yet: the rename is refused and nothing is renamed.
  EXPECT_EQ(error("set_recording_meeting_name", {{"meetingName", "Retro"}}),
            "Failed to rename the meeting: the meeting has no row yet");
  EXPECT_EQ(ok("get_recording_meeting_name"), "Weekly sync");
  EXPECT_TRUE(sink->named("meeting-title-updated").empty()) << "a refused rename announces nothing";
  add_meeting(id, "Weekly sync", "2025-03-07T14:05:40Z", "recording");
  EXPECT_EQ(ok("set_recording_meeting_name", {{"meetingName", "Retro"}}), nullptr);
  EXPECT_EQ(ok("get_recording_meeting_name"), "Retro");
  // The title is changed in the database as well as in the running recording, so both places are
  // checked.
  EXPECT_EQ(scalar("SELECT title FROM meetings WHERE id = '" + id + "'"), "Retro");
  // The pages showing the meeting follow the new title.
  ASSERT_EQ(sink->named("meeting-title-updated").size(), 1u);
  EXPECT_EQ(sink->named("meeting-title-updated").at(0).payload, (json{{"meetingId", id}, {"title", "Retro"}}));
  // The folder keeps the name it was made with.
  EXPECT_EQ(ok("get_meeting_folder_path"), (root / "Weekly sync_2025-03-07_14-05").string());
}

// Sets the local time zone for the scope.
class ScopedZone {
 public:
  // The C library keeps its own copy of the zone rules, so tzset must follow the change of TZ or
  // local times would still use the old zone.
  explicit ScopedZone(const char* zone) : env_(std::in_place, "TZ", zone) { tzset(); }
  ~ScopedZone() {
    // Ends the override first, so that the tzset below reads the restored value.
    env_.reset();
    tzset();
  }

 private:
  // Optional so that the destructor can end it early. A plain member would be restored after the
  // destructor body, too late for tzset.
  std::optional<test::ScopedEnv> env_;
};

TEST_F(Commands, ReadSavedTranscripts) {
  // In names of this form the sign is reversed: GMT-1 lies east of Greenwich, so 14:05:40Z is
  // shown as 15:05:40.
  ScopedZone zone("Etc/GMT-1");  // one hour ahead of UTC
  const fs::path folder = root / "Weekly sync_2025-03-07_14-05";
  // Leaves an absent value out of the object instead of writing null, as the reader has to cope
  // with missing members.
  auto seg = [](std::string id, std::optional<int> seq, std::optional<double> start, std::string ts) {
    json j = {{"id", id}, {"text", "t " + id}, {"timestamp", ts}};
    if (seq) j["sequence_id"] = *seq;
    if (start) j["audio_start_time"] = *start;
    return j;
  };
  write(folder / "transcripts.json",
        json{{"version", "1.0"},
             {"last_updated", "2025-03-07T14:06:00+00:00"},
             {"total_segments", 5},
             {"segments",
              {seg("seg_0", 0, 1.5, "2025-03-07T14:05:40Z"), seg("imp_1", std::nullopt, 2.0, "x"),
               seg("seg_1", 1, std::nullopt, "1970-01-01T00:00:00Z"), seg("imp_2", std::nullopt, 3.0, "x"),
               seg("seg_2", 2, 4.0, "not a time"), seg("seg_3", 3, 5.0, "1969-12-31T23:59:59.500Z")}}}
            .dump(2));
  // Of six segments the two without a sequence_id are dropped, leaving four. The last of them lies
  // 0.5 s before 1970: rounded down that is -1 s, or 23:59:59 UTC, hence 00:59:59 local. Rounding
  // toward zero would give 01:00:00.
  auto got = ok("read_saved_transcripts", {{"folderPath", folder.string()}});
  ASSERT_EQ(got.size(), 4u) << got;
  EXPECT_EQ(got[0]["display_time"], "15:05:40");
  EXPECT_EQ(got[0]["wall_clock_rfc3339"], "2025-03-07T14:05:40Z");
  EXPECT_EQ(got[0]["confidence"], 1.0);
  // seg_1 has no audio_start_time, and the gap is filled with 0.0.
  EXPECT_EQ(got[1]["audio_start_time"], 0.0);
  EXPECT_EQ(got[1]["display_time"], "01:00:00");
  // A timestamp that cannot be parsed is shown as it stands; the segment is kept and the read does
  // not fail.
  EXPECT_EQ(got[2]["display_time"], "not a time");
  // Half a second before 1970 is still the last second of 1969 on the clock.
  EXPECT_EQ(got[3]["display_time"], "00:59:59");
  EXPECT_FALSE(got[0].contains("speaker"));
  // A row is a record: its members in the record's order, as the window receives them.
  auto rows = invoke("read_saved_transcripts", {{"folderPath", folder.string()}}).value;
  // A result of 0 from rfind with position 0 means that the text starts with this prefix. The rows
  // come from invoke because ok() would have sorted their members.
  EXPECT_EQ(rows[1].dump().rfind(R"({"id":"seg_1","text":")", 0), 0u) << rows[1].dump();
  EXPECT_NE(rows[1].dump().find(R"("audio_start_time":0.0,"audio_end_time":)"), std::string::npos) << rows[1].dump();
  // A relative folder is taken under the recordings folder; a missing file is an empty list.
  EXPECT_EQ(ok("read_saved_transcripts", {{"folderPath", "Weekly sync_2025-03-07_14-05"}}).size(), 4u);
  EXPECT_EQ(ok("read_saved_transcripts", {{"folderPath", "Empty_2025-03-07_14-05"}}), json::array());

  // A file that exists but does not parse is an error, unlike a missing file, so damaged
  // transcripts are not mistaken for none.
  write(folder / "transcripts.json", "{ not json");
  EXPECT_EQ(error("read_saved_transcripts", {{"folderPath", folder.string()}})
                .rfind("Failed to read transcripts.json from " + folder.string() + ": ", 0),
            0u);
}

// Front-end paths reach only the recordings folder, or a folder the database
// keeps for a meeting.
TEST_F(Commands, FolderCommandsAreConfined) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  // A valid, empty transcript file, so a refusal below can come from the folder's location and not
  // from its content.
  write(elsewhere / "transcripts.json", R"({"version":"1.0","last_updated":"x","total_segments":0,"segments":[]})");
  // The link's own path lies under the root while its target does not, so comparing path text
  // alone would let it through.
  fs::create_symlink(elsewhere, root / "linked_2025-03-07_14-05");
  struct Case {
    const char* name;
    std::string path;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"outside, absolute", elsewhere.string(), false},
           {"outside, climbing", "../elsewhere", false},
           {"a link below the root", (root / "linked_2025-03-07_14-05").string(), false},
           {"inside", (root / "m").string(), true},
       }) {
    SCOPED_TRACE(c.name);
    auto o = invoke("read_saved_transcripts", {{"folderPath", c.path}});
    EXPECT_EQ(o.ok, c.allowed) << o.value;
    if (!c.allowed)
      EXPECT_EQ(o.value, "Failed to read transcripts.json from " + c.path + ": the folder is outside the recordings folder");
    // This command fails for the permitted folder too, having nothing to recover there. The check
    // therefore looks at which message comes back: the outside-the-folder text must appear exactly
    // for the refused paths.
    auto r = invoke("recover_audio_from_checkpoints", {{"meetingFolderPath", c.path}});
    ASSERT_FALSE(r.ok);  // nothing to recover in any of them
    EXPECT_EQ(r.value.get<std::string>().rfind("Meeting folder is outside the recordings folder: ", 0) == 0,
              !c.allowed)
        << r.value;
  }
  // A relative name is resolved against the recordings folder, and the message shows the resolved
  // path.
  EXPECT_EQ(error("recover_audio_from_checkpoints", {{"meetingFolderPath", "missing"}}),
            "Meeting folder does not exist: " + (root / "missing").string());

  // A folder the database keeps for a meeting may lie elsewhere.
  add_meeting("m-1", "Old", "2025-03-07T14:05:40Z", "completed", "'" + elsewhere.string() + "'");
  // The loop above refused this very path. The added meeting row is what changes the answer, and
  // the empty segment list shows that the file was read.
  EXPECT_EQ(ok("read_saved_transcripts", {{"folderPath", elsewhere.string()}}), json::array());
  // But a link below the root stays refused, even when the database names it.
  add_meeting("m-2", "Linked", "2025-03-07T14:05:40Z", "completed", "'linked_2025-03-07_14-05'");
  const std::string linked = (root / "linked_2025-03-07_14-05").string();
  EXPECT_EQ(error("read_saved_transcripts", {{"folderPath", linked}}),
            "Failed to read transcripts.json from " + linked + ": the folder is outside the recordings folder");
  // A transcripts.json that is a link is refused before it is read.
  const fs::path inside = root / "Inside_2025-03-07_14-05";
  // A real folder inside the root, so the folder check passes and the link named transcripts.json
  // alone causes the refusal.
  fs::create_directories(inside);
  fs::create_symlink(elsewhere / "transcripts.json", inside / "transcripts.json");
  EXPECT_EQ(error("read_saved_transcripts", {{"folderPath", inside.string()}}),
            "Failed to read transcripts.json from " + inside.string() + ": transcripts.json is a link; it is not read");
}

// Finds a meeting's folder from its title and start time. A folder one minute off is accepted, one
// three minutes off is not. When several are in reach, a single one must match the title; two
// matches give null instead of a guess.
TEST_F(Commands, MeetingFolderFromMetadata) {
  // No time zone is set here, and this instant is expected to match the stamp 14-05, so folder
  // stamps are compared in UTC.
  const std::int64_t t = 1741356340000;  // 2025-03-07T14:05:40Z
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    // These rows tell whose folder it is. One whose row carries the wanted title is found even if
    // its name is an old title, while a lone folder whose row carries another title is refused.
    std::vector<std::pair<std::string, std::string>> rows;  // (title, folder) kept by the database
    std::string title;
    std::int64_t start;
    std::optional<std::string> found;
  };
  // The last entry uses the largest 64-bit time, which no calendar date can hold; the command must
  // answer null there and not fail or wrap around.
  const std::vector<Case> cases = {
      {"exact minute", {"Weekly sync_2025-03-07_14-05"}, {}, "Weekly sync", t, "Weekly sync_2025-03-07_14-05"},
      {"a minute later", {"Weekly sync_2025-03-07_14-06"}, {}, "Weekly sync", t, "Weekly sync_2025-03-07_14-06"},
      {"three minutes later", {"Weekly sync_2025-03-07_14-08"}, {}, "Weekly sync", t, std::nullopt},
      {"renamed after the folder was made", {"Weekly sync_2025-03-07_14-05"}, {{"Retro", "Weekly sync_2025-03-07_14-05"}},
       "Retro", t, "Weekly sync_2025-03-07_14-05"},
      {"a lone folder of another meeting", {"Weekly sync_2025-03-07_14-05"},
       {{"Weekly sync", "Weekly sync_2025-03-07_14-05"}}, "Retro", t, std::nullopt},
      {"several, one with the title", {"Weekly sync_2025-03-07_14-05", "Standup_2025-03-07_14-06"}, {}, "Weekly sync",
       t, "Weekly sync_2025-03-07_14-05"},
      {"several, none with the title", {"Weekly sync_2025-03-07_14-05", "Standup_2025-03-07_14-06"}, {}, "Retro", t,
       std::nullopt},
      {"several with the title", {"Weekly sync_2025-03-07_14-04", "Weekly sync_2025-03-07_14-06"}, {}, "Weekly sync", t,
       std::nullopt},
      {"a plain prefix", {"Team meeting_2025-03-07_14-05", "Other_2025-03-07_14-06"}, {}, "Team", t,
       "Team meeting_2025-03-07_14-05"},
      {"an empty title never matches several", {"A_2025-03-07_14-05", "B_2025-03-07_14-06"}, {}, "", t, std::nullopt},
      {"a start beyond any date", {"Weekly sync_2025-03-07_14-05"}, {}, "Weekly sync", INT64_MAX, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recordings folder per case, picked up by the recordings_root lambda at the next
    // command. Folders left by earlier cases would otherwise count as candidates.
    root = dir_.path() / ("r" + std::to_string(n++));
    for (const auto& f : c.folders) fs::create_directories(root / f);
    // Rows of earlier cases would claim the same folder names for other titles and change the
    // result.
    exec("DELETE FROM meetings");
    for (const auto& [title, folder] : c.rows)
      add_meeting("m-" + title + std::to_string(n), title, "2025-03-07T14:05:40Z", "completed", "'" + folder + "'");
    auto got = ok("get_meeting_folder_path_from_metadata", {{"meetingName", c.title}, {"startTime", c.start}});
    if (c.found)
      EXPECT_EQ(got, (root / *c.found).string());
    else
      EXPECT_EQ(got, nullptr);
  }
}

TEST_F(Commands, ReadAudioFile) {
  // The explicit length fixes the content at three bytes. The last byte must come back as 255,
  // which shows that bytes are read as unsigned numbers.
  write(root / "m" / "audio.mp4", std::string("\x01\x02\xff", 3));
  write(dir_.path() / "secret.wav", "secret");
  // A link inside the recordings folder to a file outside it. It gets its own message, distinct
  // from a path that leads outside directly.
  fs::create_symlink(dir_.path() / "secret.wav", root / "m" / "link.wav");
  write(dir_.path() / "empty" / "x", "");
  EXPECT_EQ(ok("read_audio_file", {{"filePath", (root / "m" / "audio.mp4").string()}}), (json{1, 2, 255}));
  // A relative path is taken under the recordings folder, so it names the same file as the
  // absolute one above.
  EXPECT_EQ(ok("read_audio_file", {{"filePath", "m/audio.mp4"}}), (json{1, 2, 255}));
  // The path with ".." begins with the text of the root but resolves outside it, so it must be
  // refused just like the direct path.
  struct Case {
    std::string path, error;
  };
  for (const auto& c : std::vector<Case>{
           {(dir_.path() / "secret.wav").string(), "Failed to read audio file: the file is outside the recordings folder"},
           {(root / ".." / "secret.wav").string(), "Failed to read audio file: the file is outside the recordings folder"},
           {(root / "m" / "link.wav").string(), "Failed to read audio file: the path leads through a link"},
           {(root / "m").string(), "Failed to read audio file: Is a directory"},
           {(root / "m" / "gone.mp4").string(), "Failed to read audio file: No such file or directory"},
       })
    EXPECT_EQ(error("read_audio_file", {{"filePath", c.path}}), c.error) << c.path;
  // Files above the cap are refused.
  auto big = read_audio_file(root / "m" / "audio.mp4", root, 2);
  // The cap is an argument here, so a file of three bytes against a limit of two is enough to
  // reach the refusal.
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "Failed to read audio file: the file has 3 bytes, more than the 2 bytes allowed");
}

TEST_F(Commands, UniqueFilePath) {
  // With both meeting.mp4 and meeting (1).mp4 taken, the next free name is meeting (2).mp4; the
  // number goes before the extension.
  write(root / "meeting.mp4", "");
  write(root / "meeting (1).mp4", "");
  // A leading dot starts the name and not an extension, so the number is added at the end, giving
  // ".env (1)".
  write(root / ".env", "");
  write(root / "notes", "");
  // Written for the sake of its folder. The query for "exports/" shows that a trailing slash is
  // dropped and that an existing folder counts as taken.
  write(root / "exports" / "a.txt", "");
  struct Case {
    std::string path, expected;
  };
  for (const auto& c : std::vector<Case>{
           {(root / "new name.wav").string(), (root / "new name.wav").string()},
           {(root / "meeting.mp4").string(), (root / "meeting (2).mp4").string()},
           {(root / ".env").string(), (root / ".env (1)").string()},
           {(root / "notes").string(), (root / "notes (1)").string()},
           {(root / "exports").string() + "/", (root / "exports (1)").string()},
       })
    EXPECT_EQ(ok("get_unique_file_path", {{"filePath", c.path}}), c.expected);
  // The root has no file name to which a number could be added.
  EXPECT_EQ(error("get_unique_file_path", {{"filePath", "/"}}), "Invalid file path");
}

// A stored transcription key that no longer opens (its key file is lost)
// refuses the start, naming the provider, through the program's own wiring.
TEST(StartRefusals, AnUnreadableKeyRefusesTheStartNamingItsProvider) {
  // Gives this test its own home folder, which it needs because it uses the program's real wiring
  // and not the Commands fixture.
  test::IsolatedHome home;
  ASSERT_EQ(test::invoke_command("initialize_fresh_database"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(test::invoke_command("api_save_transcript_config",
                                   {{"provider", "openai"}, {"model", "whisper-1"}, {"apiKey", "sk-test-key"}})
                  .contains("ok"));
  // remove() returns true if there was a file to delete, so this also proves that saving the
  // configuration had created the key file.
  ASSERT_TRUE(fs::remove(home.app_data() / "secrets.key"));
  auto r = test::invoke_command("start_recording", {{"meetingName", "Standup"}});
  // The refusal comes back as a value under "error", so the text can be searched for what it must
  // and must not contain.
  ASSERT_TRUE(r.contains("error")) << r;
  const std::string text = r["error"];
  EXPECT_NE(text.find("provider 'openai'"), std::string::npos) << text;
  EXPECT_NE(text.find("secrets.key"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-test-key"), std::string::npos) << "the key itself is never shown";
}

// Covers two separate name checks that use different keywords and may disagree. "Beats Studio" is
// not Bluetooth for audio_output_info but is for bluetooth_or_wired, and "Sony WH-1000XM4" is the
// reverse. Small spelling changes count too: "Bt Speaker" passes the first check, "BT-Speaker"
// does not.
TEST(OutputNames, KindsByKeyword) {
  struct Case {
    std::string name;
    bool bluetooth;
    std::string type, wired;
  };
  for (const auto& c : std::vector<Case>{
           {"Sony WH-1000XM4", true, "Unknown", "Wired"},
           {"Headset Earphone", true, "Headphones", "Wired"},
           {"Speakers (High Definition Audio)", false, "Speaker", "Wired"},
           {"Wireless Speaker", true, "Speaker", "Bluetooth"},
           {"Beats Studio", false, "Unknown", "Bluetooth"},
           {"USB Headset", true, "Headphones", "Wired"},
           {"Bt Speaker", true, "Speaker", "Bluetooth"},
           {"BT-Speaker", false, "Speaker", "Wired"},
       }) {
    SCOPED_TRACE(c.name);
    auto info = audio_output_info(c.name, 48000u);
    EXPECT_EQ(info["is_bluetooth"], c.bluetooth);
    EXPECT_EQ(info["device_type"], c.type);
    EXPECT_EQ(bluetooth_or_wired(c.name), c.wired);
  }
  // An unknown sample rate is passed on as null and not as 0.
  EXPECT_EQ(audio_output_info("x", std::nullopt)["sample_rate"], nullptr);
  // Without the user's language rules: a Turkish locale lowers no I to a dotless one.
  test::ScopedIcuLocale turkish("tr", "TR");
  // If the locale could not be set, the checks below would pass without proving anything, so the
  // test stops here.
  ASSERT_TRUE(turkish.ok());
  EXPECT_EQ(audio_output_info("WIRELESS SPEAKER", 48000u)["is_bluetooth"], true);
  EXPECT_EQ(bluetooth_or_wired("WIRELESS SPEAKER"), "Bluetooth");
  EXPECT_EQ(bluetooth_or_wired("AIRPODS"), "Bluetooth");
}

}  // namespace
