// The real start and stop flows (RecordingFlows, through the dispatcher's
// recording commands and the session owner) around a real recording manager
// on the test sound server's virtual devices, a real database and a real
// transcription task. The speech engine stands in for a slow local model:
// its first call blocks until the test lets it go, and it holds its model
// while it decodes, as the real engines do.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <set>
#include <fstream>
#include <future>
#include <thread>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/capture/aec/processor.hpp"
#include "audio/capture/vad/speech_segment.hpp"
#include "audio/persistence/meeting_folder.hpp"
#include "audio/persistence/mp4.hpp"
#include "audio/persistence/transcript_gap.hpp"
#include "audio/session/abandoned_tasks.hpp"
#include "audio/session/flows.hpp"
#include "audio/session/notices.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/recording_manager.hpp"
#include "audio/session/session_record.hpp"
#include "audio/transcription/drain.hpp"
#include "audio/transcription/task.hpp"
#include "config/config_files.hpp"
#include "config/records.hpp"
#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "database/db_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/background_process.hpp"
#include "support/http_server.hpp"
#include "support/private_pulse.hpp"
#include "support/small_filesystem.hpp"
#include "support/test_support.hpp"
#include "support/usage_analytics.hpp"

namespace corvane::app {
void register_audio_session(AppContext& ctx);
}

using namespace corvane;
using namespace corvane::audio::session;
using namespace std::chrono_literals;
using nlohmann::json;
namespace tx = corvane::audio::transcription;
namespace cap = corvane::audio::capture;
namespace fs = std::filesystem;
namespace persistence = corvane::audio::persistence;

namespace {

// A local model whose first decode takes until the test releases it (or
// `give_up` passes). Like the real engines it holds its model while it
// decodes, so an unload waits for the call.
class SlowEngine final : public tx::LocalSpeechEngine {
 public:
  tx::LocalEngineKind kind() const override { return tx::LocalEngineKind::Parakeet; }
  bool is_model_loaded() override { return true; }
  std::optional<std::string> current_model() override { return "slow-model"; }
  LoadedProbe probe_loaded_model() override { return {true, "slow-model"}; }
  Result<std::vector<tx::EngineModel>> discover_models() override { return std::vector<tx::EngineModel>{}; }
  Result<bool> load_model(const std::string&, std::optional<bool>) override { return false; }
  void unload_model() override {
    std::lock_guard model(model_mu_);
    unloads.fetch_add(1);
  }
  void reset_session_state() override {}
  void append_prompt_context(const std::string&) override {}
  void set_detected_language(const std::optional<std::string>&) override {}
  Result<tx::EngineTranscript> transcribe(std::vector<float>, std::optional<std::string>) override {
    std::lock_guard model(model_mu_);
    const int call = calls.fetch_add(1) + 1;
    if (call == 1) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, give_up, [this] { return released_; });
    }
    returned.fetch_add(1);
    if (failing.count(call)) return Error::failed("decoder crashed");
    tx::EngineTranscript t;
    t.text = "segment " + std::to_string(call);
    if (timed_words) t.words = std::vector<WordTiming>{{"segment", 0.1, 0.5, 0.9f}};
    return t;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::chrono::milliseconds give_up{60'000};
  std::set<int> failing;  // the calls (from 1) that fail; set before the recording starts
  bool timed_words = false;  // answers carry word timings
  std::atomic<int> calls{0}, returned{0}, unloads{0};

 private:
  std::mutex model_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
};

// How far ahead of time the test services' microphone sink has rendered
// (pactl's "Latency" of corvane_mic_feed), in microseconds.
std::optional<std::uint64_t> mic_feed_latency_us() {
  const auto listed = test::run_process({"pactl", "list", "sinks"});
  const auto at = listed.out.find("Name: corvane_mic_feed");
  if (at == std::string::npos) return std::nullopt;
  const auto latency = listed.out.find("Latency: ", at);
  if (latency == std::string::npos) return std::nullopt;
  return std::strtoull(listed.out.c_str() + latency + 9, nullptr, 10);
}

// Blocks the pipeline's detector and canceller until the test lets them go.
class StuckCanceller final : public cap::aec::EchoCanceller {
 public:
  explicit StuckCanceller(std::shared_future<void> release) : release_(std::move(release)) {}
  std::vector<float> process(std::span<const float> mic, std::span<const float>) override {
    release_.wait();
    return {mic.begin(), mic.end()};
  }

 private:
  std::shared_future<void> release_;
};

class StuckDetector final : public cap::vad::SpeechDetector {
 public:
  explicit StuckDetector(std::shared_future<void> release) : release_(std::move(release)) {}
  Result<std::vector<cap::vad::SpeechSegment>> process_audio(std::span<const float> s) override {
    release_.wait();
    seen_ += s.size();
    return std::vector<cap::vad::SpeechSegment>{};
  }
  Result<std::vector<cap::vad::SpeechSegment>> flush() override { return std::vector<cap::vad::SpeechSegment>{}; }
  std::uint64_t input_samples_seen() const override { return seen_; }
  bool speaking() const override { return false; }

 private:
  std::shared_future<void> release_;
  std::uint64_t seen_ = 0;
};

class StopFlow : public test::DbFixture {
 public:
  void SetUp() override {
    CORVANE_REQUIRE_SERVICE(test::have_pulseaudio(), "PulseAudio");
    DbFixture::SetUp();
    root = dir_.path() / "recordings";
    fs::create_directories(root);
    fs::create_directories(dir_.path() / "appdata");
    hub->subscribe([sink = sink](std::string_view name, const nlohmann::ordered_json& payload) {
      sink->emit(name, payload);
    });
    ctx = std::make_unique<app::AppContext>(dir_.path() / "appdata", hub, std::make_shared<Runtime>(2));
    app::register_audio_session(*ctx);
    app::manage_app_state(*ctx, std::make_shared<app::AppState>(manager_));
    s = ctx->states().get<SessionServices>();
    SessionOwner::Collaborators collaborators;
    collaborators.load_feature_flags = [data = dir_.path() / "appdata"] {  // the defaults: truth copy on
      return config::feature_flags(config::FlagSources{data});
    };
    // Each start lets the notices of the one before come again, as in the program.
    collaborators.clear_sent_notices = [] { clear_sent_recording_notices(); };
    owner = std::make_unique<SessionOwner>(std::move(collaborators), info, word, std::chrono::steady_clock::now());
    s->owner = owner.get();
    s->session = &info;
    s->slot = &slot;
    s->spawn = nullptr;
    s->sleep = nullptr;
    s->wait_for_engine_idle = nullptr;
    s->recordings_root = [this] { return root; };
    engines->install(tx::LocalEngineKind::Parakeet, engine);
  }
  void TearDown() override {
    if (engine) engine->release();
    if (released) released->set_value();
    std::weak_ptr<RecordingFlows> ended = flows;
    flows.reset();
    // A task of the flows (a track's reopen after its device went) may hold
    // them a while longer: the owner and the slot they use outlive them.
    for (int i = 0; i < 3000 && !ended.expired(); ++i) std::this_thread::sleep_for(10ms);
    ctx.reset();
    analytics::install_analytics(nullptr);
    wait_for_abandoned_transcription();
    if (!IsSkipped()) DbFixture::TearDown();
  }

  // The flows with the program's shape: a real manager on the default
  // devices, a real transcription task fed `segments` one-second segments.
  void install(bool stuck_pipeline, int segments) {
    FlowDeps d;
    d.database = [this] { return pool_; };
    d.recordings_root = [this] { return root; };
    // The settings files the program reads at the start, from the data folder.
    d.custom_words = [data = dir_.path() / "appdata"] { return config::load_custom_words_config(data); };
    d.speaker_identification = [data = dir_.path() / "appdata"] {
      return config::load_speaker_identification_config(data);
    };
    if (diarization) d.diarization_enabled = [] { return Result<bool>(true); };
    d.devices = DeviceDirectory::system();
    if (default_input) {  // a computer whose only microphone is this one
      d.devices.defaults = [name = *default_input, server = d.devices.defaults]() -> Result<DeviceDirectory::Defaults> {
        CORVANE_TRY(defaults, server());
        defaults.input = name;
        return defaults;
      };
    }
    auto events = std::static_pointer_cast<EventSink>(hub);
    d.listen_transcript_updates = transcript_updates_of(events);  // live segments reach the saver
    std::shared_future<void> gate;
    if (stuck_pipeline) {
      released.emplace();
      gate = released->get_future().share();
    }
    d.new_manager = [this, events, stuck_pipeline, gate] {
      auto options = ManagerOptions::system(events);
      if (!device_monitor) options.monitor_source = nullptr;
      options.default_recordings_root = [p = root] { return p; };
      if (stuck_pipeline) {
        options.pipeline_join = 300ms;
        options.pipeline.vad = [gate](std::uint32_t, bool, const cap::vad::SmoothedVadConfig&, std::uint32_t)
            -> Result<std::unique_ptr<cap::vad::SpeechDetector>> {
          return std::unique_ptr<cap::vad::SpeechDetector>(std::make_unique<StuckDetector>(gate));
        };
        options.pipeline.echo_canceller = [gate](std::uint32_t) -> Result<std::unique_ptr<cap::aec::EchoCanceller>> {
          return std::unique_ptr<cap::aec::EchoCanceller>(std::make_unique<StuckCanceller>(gate));
        };
      }
      return RecordingManager::create(std::move(options));
    };
    d.start_transcription = [this, segments](Receiver<cap::PipelineChunk> speech,
                                             std::function<void(std::uint64_t)> add_untranscribed) {
      held_speech = std::move(speech);  // the pipeline's own segments are not needed here
      auto [feed, input] = make_channel<cap::PipelineChunk>();
      for (int i = 0; i < segments; ++i) {
        cap::PipelineChunk c;
        c.samples.assign(16000, 0.1f);
        c.sample_rate = 16000;
        c.timestamp = i;
        c.chunk_id = static_cast<std::uint64_t>(i);
        feed.send(std::move(c));
      }
      tx::TranscriptionServices services;
      services.engines = engines;
      services.events = hub;
      services.read_config = [this] {
        // A damaged settings store can throw out of the read.
        if (settings_throw) throw std::runtime_error("the settings store is damaged");
        tx::TranscriptConfig c = tx::default_transcript_config();
        c.provider = "parakeet";
        return Result<std::optional<tx::TranscriptConfig>>(std::optional<tx::TranscriptConfig>(c));
      };
      tx::SessionHooks hooks;
      hooks.add_untranscribed_chunks = std::move(add_untranscribed);
      hooks.push_transcribed_span = [this](double a, double b) { info.push_queued_span(a, b); };
      return std::shared_ptr<tx::TranscriptionTask>(tx::TranscriptionTask::start(services, hooks, std::move(input)));
    };
    d.unload_model = [this](const std::string&) { engine->unload_model(); };
    d.meeting_ended = analytics::track_meeting_ended;  // as the program reports it
    d.local_data_dir = dir_.path() / "appdata";  // the truth copy's staging
    // A stuck pipeline never acknowledges its flush: only then is the wait
    // for it shortened (a working one processes its audio at the machine's pace).
    if (stuck_pipeline) d.budgets.flush = 300ms;
    d.budgets.drain_after_stuck_pipeline = 1000ms;
    d.budgets.drain_per_chunk = 30'000ms;
    d.budgets.drain_minimum = 60'000ms;
    flows = std::make_shared<RecordingFlows>(s, std::move(d));
    flows->install();
  }

  json stop_recording() {
    return invoke("stop_recording", {{"args", {{"save_path", (dir_.path() / "take.wav").string()}}}});
  }
  json invoke(const std::string& name, json payload = json::object()) {
    auto o = ctx->dispatcher().invoke(name, std::move(payload));
    EXPECT_TRUE(o.ok) << name << ": " << o.value;
    return o.value;
  }

  // The program's event hub; the test reads what passes through it.
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<tx::EngineSlots> engines = std::make_shared<tx::EngineSlots>();
  std::shared_ptr<SlowEngine> engine = std::make_shared<SlowEngine>();
  std::unique_ptr<app::AppContext> ctx;
  std::shared_ptr<SessionServices> s;
  std::shared_ptr<RecordingFlows> flows;
  std::atomic<std::uint64_t> word{0};
  RecordingSessionInfo info;
  CurrentRecordingSlot slot;
  std::unique_ptr<SessionOwner> owner;
  fs::path root;
  Receiver<cap::PipelineChunk> held_speech;
  std::optional<std::promise<void>> released;
  std::optional<std::string> default_input;  // the computer's default microphone, when not the server's
  bool diarization = false;     // speaker diarization on at the start (the live staging runs)
  bool settings_throw = false;  // the transcription task's settings read throws
  bool device_monitor = false;  // the recording runs its device monitor
  // The usage analytics service on this computer, switched on and with its
  // user identified: the stop's meeting-end report goes to it.
  std::atomic<int> usage_status{200};
  test::HttpServer usage_service{[this](const test::SeenRequest&) {
    return test::Reply{.status = usage_status.load(), .body = "{}"};
  }};
  std::shared_ptr<analytics::Analytics> usage = test::install_consenting_analytics(usage_service.base());

  // The properties of the meeting-end usage report, which the stop sends
  // without waiting for it (null when none came).
  json wait_for_meeting_end_report() {
    json found;
    test::eventually([&] {
      for (const auto& r : usage_service.requests()) {
        auto body = json::parse(r.body, nullptr, false);
        if (body.is_object() && body.value("event", "") == "meeting_ended") found = body["properties"];
      }
      return !found.is_null();
    }, 30s);
    return found;
  }
};

// "End now" while the engine is inside a slow call: the stop goes on at
// once (the engine has not answered when the stop ends), every segment left
// is counted once, and the engine's late answer adds nothing.
TEST_F(StopFlow, EndNowEndsTheStopAndCountsEachSegmentOnce) {
  constexpr int kSegments = 6;
  install(false, kSegments);
  ASSERT_EQ(invoke("start_recording", {{"meetingName", "Slow engine"}}), nullptr);
  // The worker is inside the engine with its first segment; the rest wait.
  for (int i = 0; i < 500 && engine->calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(engine->calls.load(), 1);
  std::this_thread::sleep_for(1500ms);  // some audio reaches the savers

  const auto begun = std::chrono::steady_clock::now();
  auto stop = std::async(std::launch::async, [this] { return stop_recording(); });
  // The user presses "End now" once the drain waits.
  while (!tx::end_transcription_drain()) {
    ASSERT_EQ(stop.wait_for(10ms), std::future_status::timeout) << "the stop ended before its drain";
  }
  ASSERT_EQ(stop.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(stop.get(), (json{{"outcome", "stopped"}}));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  std::printf("[END_NOW] the stop took %lld ms (End now as soon as the drain waited), the engine call still running\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(engine->returned.load(), 0) << "the stop waited for the engine call";
  EXPECT_EQ(engine->unloads.load(), 0) << "the unload would wait for the call the engine is in";
  EXPECT_TRUE(sink->wait_for("recording-stopping-finished"));

  const auto incomplete = sink->named("recording-transcript-incomplete");
  ASSERT_EQ(incomplete.size(), 1u);
  EXPECT_EQ(incomplete[0].payload["incompleteChunks"], kSegments);
  EXPECT_EQ(abandoned_transcription_tasks(), 1u);

  // The program's exit waits for it, bounded: the exit goes on without it
  // (and ends without destructors under the running call).
  const auto exit_begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx->run_exit_steps()) << "work must be reported left behind";
  EXPECT_LT(std::chrono::steady_clock::now() - exit_begun, 10s);

  // The engine answers late: the abandoned task ends, and counts nothing more.
  engine->release();
  wait_for_abandoned_transcription();
  EXPECT_EQ(info.incomplete_chunks(), 0u);
  EXPECT_EQ(engine->returned.load(), 1);
}

// A clean stop of a real recording: the final files hold what the savers
// saved, every track's file is as long as the mix, and the truth tracks,
// no longer needed, leave the meeting folder. Started without a name, the
// meeting carries one name in the library, the recorder, its folder and
// its metadata, and the metadata says how it was transcribed and captured:
// the default custom words (on), word timings, the flags in force.
TEST_F(StopFlow, ACleanStopVerifiesTheAudioAndDropsTheTruthTracks) {
  // The test services' microphone is a sink's monitor, and an idle sink
  // renders up to 2 s ahead: a stream opened on it gets its first block only
  // when the sink renders again (later still on a busy machine), and the
  // stop rightly counts what a stream's start takes beyond a second as audio
  // not recorded. Silence played into that sink at a low latency keeps it
  // rendering as a real microphone delivers, from the moment it is opened.
  test::BackgroundProcess feeding({"pacat", "--playback", "--latency-msec=20", "--device=corvane_mic_feed", "/dev/zero"},
                                  dir_.path() / "feeding.log");
  ASSERT_TRUE(test::eventually([] { return mic_feed_latency_us().value_or(~0ull) < 100'000; }))
      << "the microphone's sink still renders ahead: " << mic_feed_latency_us().value_or(0) << " us";
  config::init_default_config_files(dir_.path() / "appdata");
  engine->timed_words = true;
  install(false, 1);
  test::LogCapture logs;
  ASSERT_TRUE(logs.ok());
  engine->release();
  // Numbered past the library's highest: no time in the name, no twin in the same minute.
  exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('older', 'Meeting 4', '2026-01-01T09:00:00Z', "
       "'2026-01-01T09:00:00Z')");
  // The saved microphone is unplugged: the recording takes the default input.
  ASSERT_EQ(invoke("start_recording", {{"micDeviceName", "Headset unplugged since last time"}}), nullptr);
  const json name = invoke("get_recording_meeting_name");
  ASSERT_TRUE(name.is_string()) << name;
  EXPECT_EQ(name, "Meeting 5");
  const std::string id = *info.active_meeting_id();
  EXPECT_EQ(scalar("SELECT title FROM meetings WHERE id = '" + id + "'"), name.get<std::string>());
  const fs::path made = invoke("get_meeting_folder_path").get<std::string>();
  EXPECT_EQ(made.filename().string().rfind(persistence::sanitize_folder_name(name.get<std::string>()) + "_", 0), 0u)
      << made;
  std::this_thread::sleep_for(3000ms);
  bool truth_staged = false;  // the raw copy runs while the meeting does
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "appdata"))
    truth_staged = truth_staged || e.path().filename() == "audio_truth_mic.wav";
  EXPECT_TRUE(truth_staged);
  EXPECT_EQ(stop_recording(), (json{{"outcome", "stopped"}}));
  const auto stopped = sink->named("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].payload["audio_save"], "saved");
  // The usage report counts the segment the recording's transcription finished.
  const auto report = wait_for_meeting_end_report();
  EXPECT_EQ(report.value("chunks_processed", ""), "1") << report;
  EXPECT_TRUE(logs.wait_for("Metrics tracked successfully for meeting end"));
  const fs::path folder = stopped[0].payload["folder_path"].get<std::string>();
  const auto mixed = persistence::mp4_duration_seconds(folder / "audio.mp4");
  ASSERT_TRUE(mixed);
  EXPECT_GT(*mixed, 0.5);
  for (const char* track : {"audio_mic.mp4", "audio_system.mp4"}) {
    const auto lasts = persistence::mp4_duration_seconds(folder / track);
    ASSERT_TRUE(lasts) << track;
    EXPECT_NEAR(*lasts, *mixed, 0.2) << track;
  }
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_NE(e.path().filename().string().rfind("audio_truth_", 0), 0u) << e.path();
  EXPECT_FALSE(fs::exists(folder / "truth-session.json"));
  std::ifstream in(folder / "metadata.json");
  const auto meta = json::parse(in);
  EXPECT_EQ(meta["status"], "completed");
  EXPECT_FALSE(meta.contains("truth")) << meta.dump();
  EXPECT_EQ(meta["meeting_name"], name) << meta.dump();
  EXPECT_EQ(scalar("SELECT title FROM meetings WHERE id = '" + id + "'"), name.get<std::string>());
  const json decode = meta["transcription"]["decode"];
  json default_words = json::array();
  for (const auto& w : config::default_custom_words_config().words) default_words.push_back(w.word);
  EXPECT_EQ(decode["custom_words"], (json{{"enabled", true}, {"words", default_words}})) << meta.dump();
  EXPECT_EQ(decode["word_timings"], true) << meta.dump();
  ASSERT_TRUE(meta.contains("capture")) << meta.dump();
  const json capture = meta["capture"];
  EXPECT_EQ(capture["channel_mode"], true) << capture.dump();  // speaker identification is on by default
  EXPECT_EQ(capture["live_transcription"], true) << capture.dump();
  std::set<std::string> flags;
  for (const auto& f : capture["flags"]) {
    EXPECT_EQ(f["source"], "Default") << f.dump();
    flags.insert(f["name"].get<std::string>());
  }
  EXPECT_TRUE(flags.count("truth_writer")) << capture.dump();  // on by default
  const auto defaults = config::feature_flags(config::FlagSources{dir_.path() / "appdata"});
  for (const auto& f : defaults.flags)
    if (const auto* on = std::get_if<bool>(&f.value); on && !*on)
      EXPECT_FALSE(flags.count(std::string(config::flag_name(f.flag)))) << "off, yet listed: " << config::flag_name(f.flag);
}

// A start from a meeting offer whose detection generation is current is
// bound to the tracked application, and the log says so in full; the stop
// seals the staged diarization into the meeting folder and says where the
// meeting's row is written.
TEST_F(StopFlow, AnOfferedStartIsBoundAndItsStopSealsTheStagedDiarization) {
  diarization = true;
  install(false, 1);
  engine->release();
  s->detection.binding_for_start = [](std::optional<std::uint64_t> generation) {
    OriginBinding b;  // meeting detection tracks "zoom" under generation 7
    if (generation == 7u) b.bound = "zoom";
    b.current_generation = 7;
    b.tracked = "zoom";
    return b;
  };
  std::mutex seal_mu;
  std::optional<std::optional<fs::path>> sealed;  // guarded by seal_mu
  s->start_live_staging = [&]() -> Result<LiveStaging> {
    LiveStaging staging;
    staging.push = [](cap::PipelineChunk) {};
    staging.seal = [&](const std::optional<fs::path>& folder) {
      std::lock_guard lk(seal_mu);
      sealed = folder;
    };
    return staging;
  };
  test::LogCapture logs;
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(invoke("start_recording_with_devices_and_meeting", {{"meetingName", "Offered"}, {"detectionGeneration", 7}}),
            nullptr);
  EXPECT_EQ(info.recording_origin(), std::optional<std::string>("zoom"));
  EXPECT_EQ(logs.count("[recording-origin] bound=zoom detection_generation=Some(7) current_gen=Some(7) "
                       "tracked=Some(\"zoom\")"),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count("Unregistered previous transcript-update listener"), 0u);
  const fs::path folder = invoke("get_meeting_folder_path").get<std::string>();
  EXPECT_EQ(stop_recording(), (json{{"outcome", "stopped"}}));
  {
    std::lock_guard lk(seal_mu);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, std::optional<fs::path>(folder));
  }
  EXPECT_EQ(logs.count("[diarization-staging] sealing live precompute recorder after pipeline flush"), 1u);
  EXPECT_EQ(logs.count("Database row is written by finalize_at_stop below; the frontend save replaces only the "
                       "transcript rows"),
            1u);
  EXPECT_EQ(logs.count("Unregistered transcript-update event listener"), 1u);
  EXPECT_EQ(info.recording_origin(), std::nullopt);
}

// The recording's transcription task ends abnormally before it took its
// segments: the stop says why, counts every segment as untranscribed and
// keeps them as the meeting's transcript gap. The usage service refusing
// the meeting-end report too is logged as such.
TEST_F(StopFlow, AFailedTranscriptionTaskLeavesItsSegmentsAsTheMeetingsGap) {
  constexpr int kSegments = 3;
  settings_throw = true;
  usage_status = 503;
  install(false, kSegments);
  test::LogCapture logs;
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(invoke("start_recording", {{"meetingName", "Broken settings"}}), nullptr);
  const fs::path folder = invoke("get_meeting_folder_path").get<std::string>();
  ASSERT_TRUE(logs.wait_for("Transcription task failed: the settings store is damaged"));
  EXPECT_EQ(stop_recording(), (json{{"outcome", "stopped"}}));
  EXPECT_EQ(logs.count("Transcription task completed with error: the settings store is damaged"), 1u) << logs.text();
  const auto incomplete = sink->named("recording-transcript-incomplete");
  ASSERT_EQ(incomplete.size(), 1u);
  EXPECT_EQ(incomplete[0].payload["incompleteChunks"], kSegments);
  const auto gaps = persistence::read_transcript_gap_info(folder).gaps;
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].reason, persistence::kGapTranscriptionFailed);
  EXPECT_EQ(gaps[0].chunks, static_cast<std::uint64_t>(kSegments));
  EXPECT_DOUBLE_EQ(gaps[0].start_s, 0.0);
  EXPECT_DOUBLE_EQ(gaps[0].end_s, 3.0);
  EXPECT_TRUE(logs.wait_for("Failed to track metrics: the service answered HTTP 503"));
  EXPECT_EQ(logs.count("Metrics tracked successfully for meeting end"), 0u);
}

// A microphone of its own is unplugged twice and comes back each time: at
// 3 s for 2 s and at 12 s for 8 s, stopped at 24 s. The save notice counts
// all the microphone audio that is missing, not only what the last stream
// missed, and each capture-gap summary line is logged once.
TEST_F(StopFlow, AMicrophoneUnpluggedTwiceCountsAllItsMissingAudio) {
  const std::string feed = test::unique_name("gap_feed"), mic_name = test::unique_name("Gap_Mic");
  test::PulseModule feed_sink({"module-null-sink", "sink_name=" + feed});
  test::PulseModule mic({"module-remap-source", "source_name=" + test::unique_name("gap_mic"),
                         "master=" + feed + ".monitor", "source_properties=device.description=" + mic_name});
  ASSERT_TRUE(feed_sink.ok() && mic.ok()) << mic.error();
  default_input = mic_name;  // unplugged, there is no other microphone to fall back to
  install(false, 0);
  engine->release();
  test::LogCapture logs;
  json started;
  ASSERT_TRUE(test::eventually([&] {  // the device list learns of the new microphone shortly
    started = ctx->dispatcher().invoke("start_recording", {{"meetingName", "Unplugged"}}).value;
    return started.is_null();
  }, 15s)) << started;
  const auto begun = std::chrono::steady_clock::now();
  auto at = [&](std::chrono::milliseconds t) { std::this_thread::sleep_until(begun + t); };
  at(3s);
  mic.unload();
  at(5s);
  mic.load();
  at(12s);
  mic.unload();
  at(20s);
  mic.load();
  at(24s);
  const auto recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_EQ(stop_recording(), (json{{"outcome", "stopped"}}));

  std::optional<json> notice;
  for (const auto& n : sink->named("recording-notice"))
    if (n.payload["code"] == "audio_saved_partially") notice = n.payload;
  ASSERT_TRUE(notice) << logs.text();
  const std::string message = (*notice)["reason"];
  std::printf("[UNPLUGGED] %s (recorded %.1f s)\n", message.c_str(), recorded);
  ASSERT_EQ(message.rfind("About ", 0), 0u) << message;
  const long seconds = std::stol(message.substr(6));
  EXPECT_GE(seconds, 10) << message << "\n" << logs.text();  // the two unplugged stretches at least
  EXPECT_LE(static_cast<double>(seconds), recorded + 1) << message;

  // The next recording retires this one's trackers: one summary line each.
  // Its microphone misses nothing: no notice.
  const auto notices = sink->named("recording-notice").size();
  const std::size_t logged_before = logs.text().size();
  ASSERT_EQ(invoke("start_recording"), nullptr);
  ASSERT_TRUE(logs.wait_for("[CAPTURE_GAP] summary ch=sys")) << logs.text();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(stop_recording(), (json{{"outcome", "stopped"}}));
  const auto after = sink->named("recording-notice");
  for (std::size_t i = notices; i < after.size(); ++i)
    EXPECT_NE(after[i].payload["code"], "audio_saved_partially") << after[i].payload;
  const std::string log = logs.text().substr(logged_before);
  for (const char* line : {"[CAPTURE_GAP] summary ch=mic", "[CAPTURE_GAP] summary ch=sys"}) {
    std::size_t count = 0;
    for (std::size_t p = 0; (p = log.find(line, p)) != std::string::npos; ++p) ++count;
    EXPECT_EQ(count, 1u) << line << "\n" << log;
  }
}

// The engine fails on some segments while recording: the stop records each
// run of them in the meeting's metadata.json as a stretch whose speech was
// never transcribed, and the library holds the lines of the others.
TEST_F(StopFlow, SegmentsTheEngineFailedOnBecomeTheMeetingsTranscriptGaps) {
  constexpr int kSegments = 6;  // one second each, segment i at i s
  engine->failing = {2, 3, 5};  // segments 1 and 2, then 4
  install(false, kSegments);
  engine->release();
  ASSERT_EQ(invoke("start_recording", {{"meetingName", "Flaky engine"}}), nullptr);
  const std::string id = *info.active_meeting_id();
  const fs::path folder = invoke("get_meeting_folder_path").get<std::string>();
  ASSERT_TRUE(test::eventually([&] { return engine->returned.load() == kSegments; }, 30s));
  std::this_thread::sleep_for(2000ms);  // audio reaches the savers

  EXPECT_EQ(stop_recording(), (json{{"outcome", "stopped"}}));
  const auto gaps = persistence::read_transcript_gap_info(folder).gaps;
  ASSERT_EQ(gaps.size(), 2u);
  const std::vector<std::pair<double, double>> spans = {{gaps[0].start_s, gaps[0].end_s},
                                                        {gaps[1].start_s, gaps[1].end_s}};
  EXPECT_EQ(spans, (std::vector<std::pair<double, double>>{{1, 3}, {4, 5}}));
  EXPECT_EQ(gaps[0].chunks, 2u);
  EXPECT_DOUBLE_EQ(gaps[0].speech_s, 2.0);
  for (const auto& g : gaps) EXPECT_EQ(g.reason, persistence::kGapTranscriptionFailed);
  EXPECT_EQ(scalar("SELECT group_concat(transcript, '|') FROM (SELECT transcript FROM transcripts WHERE meeting_id = '" +
                   id + "' ORDER BY sequence_id)"),
            "segment 1|segment 4|segment 6");
  // The user was told while recording, once.
  std::vector<json> told;
  for (const auto& n : sink->named("recording-notice"))
    if (n.payload["code"] == "session_audio_error") told.push_back(n.payload);
  ASSERT_EQ(told.size(), 1u) << testing::PrintToString(told);
  EXPECT_EQ(told[0]["reason"], "Speech transcription failed. Recording continues.");
}

// The recording's device monitor follows the `device_observer` flag of the
// recording's start, as the device catalogue does: set to "legacy" in the
// data folder's flags file, it polls the device list instead of following
// the catalogue.
TEST_F(StopFlow, TheDeviceMonitorTakesTheDeviceObserverFlagOfTheStart) {
  std::ofstream(dir_.path() / "appdata" / "feature_flags.json") << R"({"device_observer": "legacy"})";
  device_monitor = true;
  install(false, 0);
  engine->release();
  test::LogCapture logs;
  ASSERT_EQ(invoke("start_recording", {{"meetingName", "Legacy devices"}}), nullptr);
  EXPECT_TRUE(logs.wait_for("Device monitoring started", 1, 10000)) << logs.text();
  EXPECT_EQ(logs.count("[DEVICE_MONITOR] device_observer=legacy catalog=off (legacy poll)"), 1u) << logs.text();
  EXPECT_EQ(stop_recording(), (json{{"outcome", "stopped"}}));
}

// Two reopens of the system track at once (the supervisor's, and another
// while the first waits on a stalled sound server): the second gives way to
// the first without a word, and the track is said to be reopened once, when
// the first has opened its stream after the server ran again and caught up.
TEST_F(StopFlow, ASecondSystemReopenGivesWayToTheOneUnderWay) {
  CORVANE_REQUIRE(access("/usr/bin/pulseaudio", X_OK) == 0, "pulseaudio");
  test::PrivatePulse server(dir_.path() / "pulse");
  ASSERT_TRUE(server.ok()) << server.log();
  test::ScopedEnv on_server("PULSE_SERVER", server.server());
  install(false, 0);
  engine->release();
  test::LogCapture logs;
  ASSERT_EQ(invoke("start_recording", {{"meetingName", "Reopens"}}), nullptr);
  auto state = slot.current_recording_state();
  ASSERT_TRUE(state);
  std::this_thread::sleep_for(500ms);  // both tracks deliver

  // The server stops: the first reopen waits for it to answer.
  auto stalled = std::async(std::launch::async, [&] { server.stall(6s); });
  state->report_track_failure(cap::TrackKind::System, cap::AudioError::StreamFailed);
  ASSERT_TRUE(logs.wait_for("[TRACK] reopening the system stream", 1, 5000)) << logs.text();
  flows->reopen_track(state, cap::TrackKind::System);
  stalled.get();
  ASSERT_TRUE(logs.wait_for("[TRACK] system recovered", 1, 30000)) << logs.text();
  const std::string log = logs.text();
  EXPECT_EQ(logs.count("[TRACK] reopening the system stream"), 1u) << "the second reopen gave way\n" << log;
  EXPECT_EQ(logs.count("[TRACK] system reopened; waiting for its first packet"), 1u) << log;
  EXPECT_GT(log.find("[TRACK] system reopened"), log.find("[TRACK] the sound server stood still"))
      << "said to be reopened only once the stream was there\n" << log;
  EXPECT_EQ(stop_recording(), (json{{"outcome", "stopped"}}));
}

// The recordings folder's disk fills up mid-recording and stays full past
// the stop: transcripts.json is never written, yet every segment received
// reaches the library at the stop, the log says so truthfully, and the
// user is told where the transcript is kept.
TEST_F(StopFlow, AFullDiskKeepsTheReceivedTranscriptInTheLibrary) {
  test::SmallFilesystem disk(16 * 1024 * 1024);
  ASSERT_TRUE(disk.ok()) << disk.error();
  root = disk.path() / "recordings";
  fs::create_directories(root);
  test::LogCapture logs;
  constexpr int kSegments = 3;
  install(false, kSegments);  // the first segment waits in the engine
  ASSERT_EQ(invoke("start_recording", {{"meetingName", "Full disk"}}), nullptr);
  const std::string id = *info.active_meeting_id();
  const fs::path folder = invoke("get_meeting_folder_path").get<std::string>();
  std::this_thread::sleep_for(1000ms);  // audio reaches the savers
  ASSERT_GT(disk.fill(), 0u);
  engine->release();  // the transcript arrives once the disk is full
  ASSERT_TRUE(test::eventually([&] { return sink->named("transcript-update").size() >= kSegments; }, 30s));
  ASSERT_TRUE(logs.wait_for("Failed to write incremental transcript update", kSegments)) << logs.text();

  EXPECT_EQ(stop_recording(), (json{{"outcome", "stopped"}}));
  EXPECT_FALSE(fs::exists(folder / "transcripts.json"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + id + "'"), std::to_string(kSegments));
  EXPECT_EQ(scalar("SELECT group_concat(transcript, '|') FROM (SELECT transcript FROM transcripts WHERE meeting_id = '" +
                   id + "' ORDER BY sequence_id)"),
            "segment 1|segment 2|segment 3");
  const std::string log = logs.text();
  EXPECT_EQ(log.find("transcripts preserved"), std::string::npos) << "the log claims what was not kept";
  EXPECT_NE(log.find("[STOP] transcripts.json was not written; the 3 transcript segments held in memory are kept in "
                     "the library (3 rows added)"),
            std::string::npos)
      << log;
  std::vector<std::string> codes;
  for (const auto& n : sink->named("recording-notice")) codes.push_back(n.payload["code"]);
  EXPECT_NE(std::find(codes.begin(), codes.end(), "transcript_kept_in_library"), codes.end())
      << testing::PrintToString(codes);

  // The space comes back: the library still holds the transcript, once.
  disk.release();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcripts WHERE meeting_id = '" + id + "'"), std::to_string(kSegments));
}

// A pipeline that never answers: the real stop flow still completes in
// bounded time, saves, and names what it left running.
using RecordingManagerStop = StopFlow;
TEST_F(RecordingManagerStop, AStuckPipelineLeavesTheStopBounded) {
  install(true, 0);
  engine->release();
  test::LogCapture logs;
  ASSERT_EQ(invoke("start_recording", {{"meetingName", "Stuck pipeline"}}), nullptr);
  std::this_thread::sleep_for(2000ms);  // audio reaches the stuck detector

  const auto begun = std::chrono::steady_clock::now();
  auto stop = std::async(std::launch::async, [this] { return stop_recording(); });
  ASSERT_EQ(stop.wait_for(60s), std::future_status::ready) << "the stop did not end";
  EXPECT_EQ(stop.get(), (json{{"outcome", "stopped"}}));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(sink->wait_for("recording-stopping-finished"));
  EXPECT_EQ(sink->named("recording-stopped").size(), 1u);
  EXPECT_TRUE(logs.wait_for("leaving running: the pipeline thread"));
  EXPECT_FALSE(phase_word::capture_live(word.load()));
}

}  // namespace
