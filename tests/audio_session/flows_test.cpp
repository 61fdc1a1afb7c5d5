// The pieces of the start and stop flows that need no sound server: the
// choice of the start's devices, the live transcript history, the start
// helpers, and the gateway's recording start route (its refusals, and that a
// start that later fails is answered as a failure).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "audio/persistence/recording_saver.hpp"
#include "audio/session/flows.hpp"
#include "audio/session/gateway_start.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/recording_manager.hpp"
#include "audio/capture/aec/processor.hpp"
#include "audio/capture/vad/speech_segment.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/start_devices.hpp"
#include "audio/session/transcript_history.hpp"
#include "audio/transcription/engine.hpp"
#include "fakes.hpp"
#include "gateway/state.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace corvane::audio::session;
namespace persistence = corvane::audio::persistence;
namespace devices = corvane::audio::devices;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

DeviceDirectory directory(std::optional<std::string> input, std::optional<std::string> output,
                          std::vector<std::string> present, bool listing_fails = false) {
  DeviceDirectory d;
  d.defaults = [input, output]() -> Result<DeviceDirectory::Defaults> { return DeviceDirectory::Defaults{input, output}; };
  d.input_present = [present, listing_fails](const std::string& name) -> Result<bool> {
    if (listing_fails) return Error::unavailable("the sound server is gone");
    return std::find(present.begin(), present.end(), name) != present.end();
  };
  return d;
}

TEST(StartDevices, AnAbsentRequestedMicrophoneGivesWayToTheDefaultInputAndSystemIsTheDefaultOutput) {
  const auto dir = directory("Built-in Mic", "Speakers", {"Built-in Mic", "USB Headset"});
  struct Case {
    std::optional<std::string> mic, system;
    std::optional<std::string> want_mic, want_system;
  };
  const std::vector<Case> cases{
      {"USB Headset", std::nullopt, "USB Headset", "Speakers"},
      {std::nullopt, std::nullopt, "Built-in Mic", "Speakers"},
      // A requested system device never replaces the default output.
      {std::nullopt, "HDMI Out", "Built-in Mic", "Speakers"},
      // Exact names only: a missing or differently cased microphone gives way to the default input.
      {"usb headset", std::nullopt, "Built-in Mic", "Speakers"},
      {"Gone Mic", "HDMI Out", "Built-in Mic", "Speakers"},
  };
  for (const auto& c : cases) {
    auto r = resolve_start_devices(dir, c.mic, c.system);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->microphone ? std::optional(r->microphone->name) : std::nullopt, c.want_mic);
    EXPECT_EQ(r->system ? std::optional(r->system->name) : std::nullopt, c.want_system);
  }
  // When the devices cannot be listed the stream's own lookup decides; no defaults: no tracks.
  auto r = resolve_start_devices(directory(std::nullopt, std::nullopt, {}, true), "Some Mic", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->microphone->name, "Some Mic");
  EXPECT_FALSE(r->system);
  r = resolve_start_devices(directory(std::nullopt, std::nullopt, {}), std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->microphone);
  EXPECT_FALSE(r->system);
  // An absent microphone and no default input either: the recording runs without one.
  r = resolve_start_devices(directory(std::nullopt, "Speakers", {}), "Gone Mic", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->microphone);
  EXPECT_EQ(r->system->name, "Speakers");
  r = resolve_start_devices(directory(std::nullopt, std::nullopt, {}), std::nullopt, std::nullopt);
  EXPECT_FALSE(r->system);
  EXPECT_EQ(default_output_device(directory(std::nullopt, std::nullopt, {})).error().message,
            "No default output device found");
}

json update(double start, double duration) {
  return {{"text", "hello there"},      {"timestamp", "14:05:09"}, {"source", "Audio"},
          {"sequence_id", 17},          {"chunk_start_time", start}, {"is_partial", false},
          {"confidence", 0.85},         {"audio_start_time", start}, {"audio_end_time", start + duration},
          {"duration", duration}};
}

TEST(TranscriptHistory, UpdatesBecomeHeldSegmentsAndNoneIsLostInSilence) {
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1741356309));
  auto seg = history_segment_from_update(update(12.5, 2.0), wall);
  ASSERT_TRUE(seg) << seg.error().message;
  EXPECT_EQ(seg->id, "seg_17");
  EXPECT_EQ(seg->display_time, "14:05:09");
  EXPECT_EQ(seg->timestamp, "2025-03-07T14:05:09+00:00");
  EXPECT_DOUBLE_EQ(seg->audio_end_time, 14.5);
  EXPECT_FALSE(seg->speaker);

  auto missing = update(1, 1);
  missing.erase("confidence");
  EXPECT_NE(history_segment_from_update(missing, wall).error().message.find("missing field `confidence`"),
            std::string::npos);

  // The listener keeps a segment whose duration the emitter wrote as null
  // (it was not finite), and says so; an unreadable payload is logged.
  persistence::RecordingSaver saver{persistence::RecordingSaverCollaborators{}};
  auto shared = std::shared_ptr<persistence::RecordingSaver>(&saver, [](auto*) {});
  CurrentRecordingSlot slot;
  auto listener = make_transcript_history_listener(shared, slot, {});
  test::LogCapture logs;
  auto with_null = update(3, 1);
  with_null["duration"] = nullptr;
  listener(nlohmann::ordered_json::parse(with_null.dump()));
  listener(nlohmann::ordered_json::parse(R"({"text": "no numbers at all"})"));
  listener(nlohmann::ordered_json::parse(update(5, 1).dump()));
  const auto held = saver.transcript_segments();
  ASSERT_EQ(held.size(), 1u);  // the same sequence id: the second replaced the first
  EXPECT_DOUBLE_EQ(held[0].audio_start_time, 5);
  EXPECT_TRUE(logs.wait_for("kept with 0 for them"));
  EXPECT_TRUE(logs.wait_for("could not be read and is not kept"));
}

TEST(StartHelpers, LabelsTitlesAndTheLivePrecomputeSwitch) {
  EXPECT_EQ(notification_label("Standup", "laptop"), "Standup (started by laptop)");
  EXPECT_EQ(notification_label(std::nullopt, "laptop"), "started by laptop");
  EXPECT_EQ(notification_label("Standup", std::nullopt), "Standup");
  EXPECT_EQ(notification_label("", "laptop"), " (started by laptop)");
  EXPECT_EQ(notification_label(std::nullopt, std::nullopt), std::nullopt);

  test::ScopedEnv tz("TZ", "UTC");
  tzset();
  EXPECT_EQ(default_meeting_title(std::chrono::system_clock::time_point(std::chrono::seconds(1741338303))),
            "Meeting 2025-03-07_09-05-03");
  EXPECT_EQ(new_meeting_title(std::chrono::system_clock::time_point(std::chrono::seconds(1741338303))),
            "New Meeting \u00B7 9:05 AM");

  struct Case {
    std::optional<std::string> env;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {" TRUE ", false}, {"1", false}, {"yes", true}, {"0", true}}) {
    test::ScopedEnv env("CORVANE_DISABLE_LIVE_PRECOMPUTE", c.env);
    EXPECT_EQ(live_precompute_allowed(true, true), c.allowed) << c.env.value_or("unset");
  }
  EXPECT_FALSE(live_precompute_allowed(false, true));
  EXPECT_FALSE(live_precompute_allowed(true, false));
}

// A local engine as the stop and the start reach it: its loaded model, unloads and resets.
class CountingEngine final : public corvane::audio::transcription::LocalSpeechEngine {
 public:
  CountingEngine(corvane::audio::transcription::LocalEngineKind kind, std::string model)
      : kind_(kind), model_(std::move(model)) {}
  corvane::audio::transcription::LocalEngineKind kind() const override { return kind_; }
  bool is_model_loaded() override { return true; }
  std::optional<std::string> current_model() override { return model_; }
  LoadedProbe probe_loaded_model() override { return {true, model_}; }
  Result<std::vector<corvane::audio::transcription::EngineModel>> discover_models() override {
    return std::vector<corvane::audio::transcription::EngineModel>{};
  }
  Result<bool> load_model(const std::string&, std::optional<bool>) override { return false; }
  void unload_model() override { ++unloads; }
  void reset_session_state() override { ++resets; }
  void append_prompt_context(const std::string&) override {}
  void set_detected_language(const std::optional<std::string>&) override {}
  Result<corvane::audio::transcription::EngineTranscript> transcribe(std::vector<float>,
                                                                     std::optional<std::string>) override {
    return Error::unavailable("not used here");
  }
  int unloads = 0, resets = 0;

 private:
  corvane::audio::transcription::LocalEngineKind kind_;
  std::string model_;
};

// A recording manager on the sound server's devices, its meeting folder under `root`.
std::shared_ptr<RecordingManager> manager_in(const fs::path& root, const std::string& name, const std::string& id) {
  auto options = ManagerOptions::system(std::make_shared<test::CapturingSink>());
  options.monitor_source = nullptr;
  options.default_recordings_root = [root] { return root; };
  auto manager = RecordingManager::create(std::move(options));
  manager->set_meeting_name(name);
  manager->set_recordings_root(root);
  manager->set_meeting_id(id);
  return manager;
}

}  // namespace

// After the drain the stop unloads the model of the provider the recording
// locked: only the exact id "parakeet" is the Parakeet engine. Before the
// transcription starts, the Whisper engine's session state is cleared
// whatever the provider.
TEST(RecordingModelSteps, UnloadTheLockedProvidersModelAndResetWhisperEveryStart) {
  namespace tx = corvane::audio::transcription;
  auto whisper = std::make_shared<CountingEngine>(tx::LocalEngineKind::Whisper, "base");
  auto parakeet = std::make_shared<CountingEngine>(tx::LocalEngineKind::Parakeet, "parakeet-tdt");
  tx::EngineSlots slots;
  slots.install(tx::LocalEngineKind::Whisper, whisper);
  slots.install(tx::LocalEngineKind::Parakeet, parakeet);
  struct Case {
    std::string provider;
    bool parakeet;
  };
  for (const auto& c : std::vector<Case>{{"parakeet", true}, {"Parakeet", false}, {"localWhisper", false}, {"", false}}) {
    test::LogCapture logs;
    ASSERT_TRUE(logs.ok());
    const int w = whisper->unloads, p = parakeet->unloads;
    unload_recording_model(slots, c.provider);
    EXPECT_EQ(parakeet->unloads - p, c.parakeet ? 1 : 0) << c.provider;
    EXPECT_EQ(whisper->unloads - w, c.parakeet ? 0 : 1) << c.provider;
    const std::string name = c.parakeet ? "Parakeet" : "Whisper";
    const std::string model = c.parakeet ? "parakeet-tdt" : "base";
    EXPECT_EQ(logs.count("Unloading " + name + " model..."), 1u) << logs.text();
    EXPECT_EQ(logs.count("Current " + name + " model before unload: '" + model + "'"), 1u);
    EXPECT_EQ(logs.count(name + " model '" + model + "' unloaded successfully"), 1u);
  }
  {
    test::LogCapture logs;
    ASSERT_TRUE(logs.ok());
    reset_whisper_for_recording(slots);
    EXPECT_EQ(whisper->resets, 1);
    EXPECT_EQ(parakeet->resets, 0);
    EXPECT_EQ(logs.count("WhisperEngine transcription state reset for new recording session"), 1u) << logs.text();
  }
  tx::EngineSlots none;
  test::LogCapture logs;
  ASSERT_TRUE(logs.ok());
  reset_whisper_for_recording(none);
  unload_recording_model(none, "parakeet");
  EXPECT_EQ(logs.count("WhisperEngine not initialized \u2014 transcription state reset skipped"), 1u) << logs.text();
  EXPECT_EQ(logs.count("No Parakeet engine found to unload model"), 1u);
}

// Which devices a start opens: a missing microphone is skipped, a microphone
// that fails fails the start, a system device that fails only marks its
// track failed, and no device at all opens nothing. A failed start leaves
// nothing behind: no stream and no meeting folder.
TEST(RecordingManagerStart, StreamsOpenedForEachDeviceChoice) {
  CORVANE_REQUIRE_SERVICE(test::have_pulseaudio(), "PulseAudio");
  using Device = std::optional<devices::AudioDevice>;
  const Device mic = devices::AudioDevice{"Virtual_Microphone", devices::DeviceType::Input};
  const Device bad_mic = devices::AudioDevice{"No Such Microphone", devices::DeviceType::Input};
  const Device speaker = devices::AudioDevice{"Virtual_Speaker", devices::DeviceType::Output};
  const Device bad_speaker = devices::AudioDevice{"No Such Speaker", devices::DeviceType::Output};
  struct Case {
    const char* name;
    Device microphone, system;
    std::optional<std::string> error;  // none: the start succeeds
    std::size_t streams;
    bool system_failed_at_open;
  };
  const std::vector<Case> cases{
      {"system only", std::nullopt, speaker, std::nullopt, 1, false},
      {"both", mic, speaker, std::nullopt, 2, false},
      {"a system device that fails", mic, bad_speaker, std::nullopt, 1, true},
      {"a microphone that fails", bad_mic, speaker, "", 0, false},
      {"no device", std::nullopt, std::nullopt, "No audio streams could be created", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    test::LogCapture logs;
    auto manager = manager_in(root.path(), "Devices", "meeting-devices");
    std::mutex mu;
    std::vector<corvane::audio::capture::TrackStatusEvent> statuses;
    manager->recording_state()->set_track_status_sink([&](const corvane::audio::capture::TrackStatusEvent& e) {
      std::lock_guard lk(mu);
      statuses.push_back(e);
    });
    auto speech = manager->start_recording(c.microphone, c.system, true, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(speech);
      if (!c.error->empty()) {
        EXPECT_EQ(speech.error().message, *c.error);
      }
      EXPECT_TRUE(fs::is_empty(root.path())) << "the meeting folder of a failed start is removed";
    } else {
      ASSERT_TRUE(speech) << speech.error().message;
      EXPECT_NE(logs.text().find(fmt::format("Recording manager started successfully with {} active streams", c.streams)),
                std::string::npos);
    }
    EXPECT_EQ(manager->active_streams(), c.streams);
    bool system_failed = false;
    {
      std::lock_guard lk(mu);
      for (const auto& e : statuses)
        system_failed |= e.track == corvane::audio::capture::TrackKind::System &&
                         e.state == corvane::audio::capture::TrackRestartStatus::Failed;
    }
    EXPECT_EQ(system_failed, c.system_failed_at_open);
    if (speech) {
      manager->stop_device_monitor();
      manager->stop_all_streams();
      manager->flush_pipeline(std::chrono::seconds(5));
      (void)manager->end_pipeline();
      (void)manager->stop_and_save();
    }
  }
}

// The recording's mixed audio reaches the live diarization staging set
// before the start, and only the seal is left for the stop.
TEST(RecordingManagerStaging, MixedAudioReachesTheStagingHook) {
  CORVANE_REQUIRE_SERVICE(test::have_pulseaudio(), "PulseAudio");
  test::TempDir root;
  auto manager = manager_in(root.path(), "Staged", "meeting-staged");
  std::atomic<std::uint64_t> samples{0};
  std::atomic<std::uint32_t> rate{0};
  std::optional<std::optional<fs::path>> sealed;
  LiveStaging staging;
  staging.push = [&](corvane::audio::capture::PipelineChunk c) {
    samples += c.samples.size();
    rate = c.sample_rate;
  };
  staging.seal = [&](const std::optional<fs::path>& folder) { sealed = folder; };
  manager->set_live_staging(std::move(staging));
  auto speech = manager->start_recording(devices::AudioDevice{"Virtual_Microphone", devices::DeviceType::Input},
                                         devices::AudioDevice{"Virtual_Speaker", devices::DeviceType::Output}, true,
                                         std::nullopt);
  ASSERT_TRUE(speech) << speech.error().message;
  for (int i = 0; i < 100 && samples.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  manager->stop_device_monitor();
  manager->stop_all_streams();
  manager->flush_pipeline(std::chrono::seconds(5));
  (void)manager->end_pipeline();
  EXPECT_GT(samples.load(), 0u);
  EXPECT_EQ(rate.load(), 16000u);
  auto seal = manager->take_live_staging_seal();
  ASSERT_TRUE(seal);
  EXPECT_FALSE(manager->take_live_staging_seal());  // once
  seal(manager->meeting_folder());
  ASSERT_TRUE(sealed && *sealed);
  EXPECT_EQ(sealed->value().parent_path(), root.path());
  (void)manager->stop_and_save();
}

// A track's reopen waits while its recording is not yet the current one.
// The owner lets go of the flows meanwhile, and the recording then stops:
// the reopen task, holding the last share, ends the flows on its own thread,
// which the flows' task group must let go rather than join.
TEST(RecordingFlowsTasks, AReopenHoldingTheLastShareEndsTheFlowsOnItsOwnThread) {
  auto services = SessionServices::make_default(nullptr);
  CurrentRecordingSlot slot;  // nothing published: the reopen waits for it
  services->slot = &slot;
  auto flows = std::make_shared<RecordingFlows>(services, FlowDeps{});
  std::weak_ptr<RecordingFlows> weak = flows;
  auto state = RecordingState::create();
  state->begin_recording();

  flows->reopen_track(state, corvane::audio::capture::TrackKind::System);
  auto until = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(until([&] { return flows.use_count() > 1; })) << "the reopen task holds the flows";
  flows.reset();
  state->stop_recording();  // the reopen gives up and drops its share
  EXPECT_TRUE(until([&] { return weak.expired(); })) << "the flows ended with the task";
}
