/*
 * Runs one recording by joining capture streams, a pipeline, a saver and a device monitor around
 * one shared RecordingState. A start connects to the sound server, starts the saver (which holds
 * the callbacks that start the pipeline and mark the state as recording), then opens the streams
 * and last the monitor; a failure once the saver has been asked to start goes through undo_start.
 * The stop is split into steps for the caller to sequence: monitor, streams, flush, pipeline,
 * resources, save. Session details, streams and the server connection have separate mutexes, and
 * the slow calls (connecting, opening a device, starting or stopping the saver) are made without
 * holding them.
 */
#include "audio/session/recording_manager.hpp"

#include <thread>

#include "audio/capture/channel_flags.hpp"
#include "audio/capture/live_branch.hpp"
#include "audio/persistence/capture_gaps.hpp"
#include "audio/persistence/disk_space.hpp"
#include "audio/persistence/folder_audio.hpp"
#include "audio/persistence/queue_monitor.hpp"
#include "audio/persistence/save_ledger.hpp"
#include "audio/session/notices.hpp"
#include "audio/session/owner.hpp"
#include "core/log.hpp"
#include "core/process_clock.hpp"
#include "core/redact.hpp"
#include "platform/pulse/pulse_client.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::recording_manager";
constexpr const char* kStreamLog = "app_lib::audio::stream";
constexpr std::chrono::milliseconds kSettleAfterSaverStart{50};
constexpr const char* kPulseAppName = "Corvane recording";
using capture::TrackKind;

// What a start puts into a new meeting folder before any audio arrives.
constexpr const char* kStartLayout[] = {".checkpoints", ".checkpoints_mic", ".checkpoints_system",
                                        ".checkpoints_mic_post_aec"};

// Removes a meeting folder that a failed start made, when it holds nothing
// but the empty layout and metadata.json. Anything else keeps the folder.
void discard_unused_meeting_folder(const fs::path& folder) {
  std::error_code ec;
  for (const char* sub : kStartLayout) {
    fs::remove(folder / sub, ec);  // fails (and stays) unless empty
  }
  // With the empty subfolders gone, any entry other than metadata.json counts as content. One file
  // inside .checkpoints, for example, makes the removal above fail, so .checkpoints is still
  // listed here and the whole folder stays.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename() != "metadata.json") {
      CV_INFO(kLog, "The meeting folder of the failed start keeps content; left in place: {}",
              redact_path_for_log(folder));
      return;
    }
  }
  fs::remove(folder / "metadata.json", ec);
  // Not recursive: a file that appeared after the scan makes this fail, and the folder stays.
  if (fs::remove(folder, ec))
    CV_INFO(kLog, "Removed the meeting folder of the failed start: {}", redact_path_for_log(folder));
}

std::string device_log_name(const std::optional<devices::AudioDevice>& d) {
  return d ? pseudonymize_device_name(d->name) : std::string("none");
}
}  // namespace

// The queue monitor reads the recording's switches through a weak share.
struct RecordingManager::Activity final : persistence::RecordingActivity {
  explicit Activity(std::weak_ptr<RecordingState> s) : state(std::move(s)) {}
  bool is_recording() const override {
    // Once the state is gone the lock yields null, and the monitor reads the recording as neither
    // running nor paused.
    auto s = state.lock();
    return s && s->is_recording();
  }
  bool is_paused() const override {
    auto s = state.lock();
    return s && s->is_paused();
  }
  std::weak_ptr<RecordingState> state;
};

// Fills in the real sound server, device observer and disk query. The code below copes with each
// of them being unset: without `connect` a start is refused, without `monitor_source` devices are
// not watched, and without `free_space` the saver gets no disk check.
ManagerOptions ManagerOptions::system(std::shared_ptr<EventSink> events) {
  ManagerOptions o;
  o.events = std::move(events);
  o.connect = []() -> Result<std::shared_ptr<platform::pulse::PulseClient>> {
    auto c = platform::pulse::PulseClient::connect(kPulseAppName);
    if (!c) return c.error();
    return std::shared_ptr<platform::pulse::PulseClient>(std::move(*c));
  };
  o.monitor_source = [](const std::optional<std::string>& device_observer) {
    return devices::make_default_monitor_source(device_observer);
  };
  o.free_space = [](const fs::path& p) { return persistence::free_space_at_path(p); };
  return o;
}

std::shared_ptr<RecordingManager> RecordingManager::create(ManagerOptions options) {
  return std::shared_ptr<RecordingManager>(new RecordingManager(std::move(options)));
}

// Builds the parts in the order they depend on each other: the streams need the state and the
// registry, and the hooks need the state and the activity object. No device or server is touched
// until start_recording.
RecordingManager::RecordingManager(ManagerOptions options) : options_(std::move(options)) {
  state_ = RecordingState::create(options_.clock);
  activity_ = std::make_shared<Activity>(state_);
  registry_ = capture::ResourceRegistry::create();
  streams_ = std::make_unique<capture::AudioStreamManager>(state_, registry_);
  registry_guard_ = std::make_unique<capture::SessionResourceGuard>(registry_);

  // Every armed stream joins the capture-gap tracking of this recording.
  std::weak_ptr<const void> id = state_;
  // The registry logs the summary lines of the trackers it retires.
  state_->set_stream_armed_hook([id](TrackKind track, std::uint32_t rate, std::uint16_t channels,
                                     const std::shared_ptr<capture::CaptureStats>& stats) {
    (void)persistence::capture_gaps().register_stream(id, track, stats, rate, channels);
  });
  // What the tracks miss while the recording is paused is not audio lost.
  state_->set_pause_hook(
      [id](bool paused) { persistence::capture_gaps().set_paused(id, paused, process_clock_ms()); });

  // The hooks hold the state weakly, so a hook kept longer than the recording does not prolong its
  // life; a sender that arrives too late is dropped.
  std::weak_ptr<RecordingState> weak = state_;
  capture::PipelineHooks hooks;
  hooks.set_pipeline_sender = [weak](Sender<capture::PipelineChunk> s) {
    if (auto st = weak.lock()) st->set_pipeline_sender(std::move(s));
  };
  if (options_.events) hooks.notice_sink = make_notice_sink(options_.events);
  // A weak share of an object this manager owns, so the queue monitor sees it expire with the
  // manager.
  std::weak_ptr<const persistence::RecordingActivity> activity = activity_;
  hooks.arm_queue_gauges = [activity](std::uint64_t now_ms) { persistence::queue_monitor().reset(activity, now_ms); };
  pipeline_ = std::make_unique<capture::AudioPipelineManager>(std::move(hooks), options_.pipeline);

  persistence::RecordingSaverCollaborators c;
  // This callback and the next capture a bare `this`, so they may run only while the manager and
  // its pipeline_ exist.
  c.start_pipeline = [this](persistence::SaverPipelineStart ps) { return start_pipeline(std::move(ps)); };
  c.begin_recording = [this] { return begin_recording_state(); };
  c.events = options_.events;
  c.default_recordings_root = options_.default_recordings_root;
  c.free_space = options_.free_space;
  if (options_.free_space) {
    // Shared because a std::function can be copied: all copies of the check then use the same
    // record of warnings.
    auto flags = std::make_shared<persistence::DiskWarningFlags>();  // one recording's warnings, saver thread only
    c.disk_space_check = [flags](std::optional<std::uint64_t> free, const persistence::NoticeSink& sink) {
      persistence::truth_disk_low(*flags, free, sink);
    };
  }
  c.ledger = persistence::SaveLedger::process_ledger();
  c.ffmpeg = options_.ffmpeg;
  saver_ = std::make_shared<persistence::RecordingSaver>(std::move(c));
  if (options_.events) saver_->set_notice_sink(make_notice_sink(options_.events));
}

// Producers end before their consumers: the streams before the pipeline they feed, the pipeline
// before the saver that takes its output. Changing this order could leave a running part sending
// to one that is already destroyed.
RecordingManager::~RecordingManager() {
  // What the stop did not end ends here, in the order of the recording's parts.
  state_->reset();
  {
    // The stream manager is moved out under the lock and stopped outside it. A concurrent
    // active_streams() or take_stream() then finds streams_ null and answers 0 or nullptr instead
    // of waiting for the devices to close.
    std::unique_ptr<capture::AudioStreamManager> streams;
    {
      std::lock_guard lk(streams_mu_);
      streams = std::move(streams_);
    }
    if (streams) streams->stop_all_streams();  // microphone first
    persistence::capture_gaps().end_capture(std::weak_ptr<const void>(state_), process_clock_ms());
  }
  pipeline_.reset();
  saver_.reset();
  if (monitor_) monitor_->stop();
  monitor_.reset();
  registry_guard_.reset();  // released with "session_end"
}

// ---- session details ----

void RecordingManager::set_meeting_name(std::string name) {
  // The name, root and id are each kept twice: in the saver, and here under mu_ for the getters.
  // The saver is called before mu_ is taken, so whatever it locks is not nested inside mu_.
  saver_->set_meeting_name(name);
  std::lock_guard lk(mu_);
  meeting_name_ = std::move(name);
}

void RecordingManager::set_recordings_root(fs::path root) {
  saver_->set_recordings_folder(root);
  std::lock_guard lk(mu_);
  recordings_root_ = std::move(root);
}

void RecordingManager::set_meeting_id(std::string id) {
  saver_->set_meeting_id(id);
  std::lock_guard lk(mu_);
  meeting_id_ = std::move(id);
}

namespace {

// metadata.json's name for where a flag's value came from.
std::string metadata_flag_source(config::FlagSource s) {
  switch (s) {
    case config::FlagSource::ManagedPolicy: return "ManagedPolicy";
    case config::FlagSource::EnvOverride: return "EnvOverride";
    case config::FlagSource::LocalFile: return "LocalFile";
    case config::FlagSource::Default: return "Default";
  }
  return "Default";
}

// How the recording is captured, as far as the start knows: channel mode is
// the speaker identification setting (none when it could not be read), and
// live transcription is taken to run until the pipeline says its speech
// detector could not start. The flags in force are the boolean flags that are
// on and every number or text flag (those always apply a value).
persistence::MetadataCapture metadata_capture(const StartSnapshot& snapshot) {
  constexpr std::uint8_t kSpeakerIdOff = 0, kSpeakerIdOn = 1;
  persistence::MetadataCapture c;
  // Any value other than 0 or 1 passes both tests and leaves channel_mode unset.
  if (snapshot.request.speaker_identification == kSpeakerIdOn) c.channel_mode = true;
  if (snapshot.request.speaker_identification == kSpeakerIdOff) c.channel_mode = false;
  c.live_transcription = true;
  for (const auto& f : snapshot.flags.flags) {
    // get_if<bool> gives null for a number or text flag, so such a flag is listed whatever its
    // value, a number 0 included.
    if (const auto* on = std::get_if<bool>(&f.value); on && !*on) continue;
    c.flags.push_back({std::string(config::flag_name(f.flag)), metadata_flag_source(f.source)});
  }
  return c;
}

}  // namespace

// Has to run before start_recording to shape that recording: start_pipeline reads the mixer switch
// from state_, and the monitor setup reads the observer flag from snapshot_. A null snapshot
// changes nothing.
void RecordingManager::adopt_start_snapshot(std::shared_ptr<const StartSnapshot> snapshot) {
  if (!snapshot) return;
  const auto& f = snapshot->flags;
  auto flag_or = [&](config::Flag flag, bool otherwise) {
    // Flags are found by their enum value, so a short list means the flag was not loaded. For a
    // flag numbered 4, a list of 4 entries ends at index 3 and the fallback is returned. A flag
    // that holds no boolean falls back as well.
    if (f.flags.size() <= static_cast<std::size_t>(flag)) return otherwise;
    const auto* b = std::get_if<bool>(&f.get(flag).value);
    return b ? *b : otherwise;
  };
  state_->set_feature_switches(flag_or(config::Flag::TrackRestart, true), flag_or(config::Flag::MixerSampleClock, true),
                               flag_or(config::Flag::SleepPause, true));
  // Unlike the three switches above, which fall back to on, this one falls back to off.
  const bool truth = flag_or(config::Flag::TruthWriter, false);
  truth_writer_.store(truth);
  persistence::SaverStartSnapshot saver_snapshot;
  saver_snapshot.session_key = to_string(snapshot->session_key);
  const auto& settings = snapshot->request.settings;
  persistence::MetadataTranscription tx;
  tx.provider = settings.provider;
  tx.model = settings.model;
  tx.language = settings.language;
  tx.custom_words_enabled = settings.custom_words_enabled;
  tx.custom_words = settings.custom_words;
  saver_snapshot.transcription = tx;
  saver_snapshot.capture = metadata_capture(*snapshot);
  saver_snapshot.truth_writer = truth;
  saver_->set_start_snapshot(std::move(saver_snapshot));
  std::lock_guard lk(mu_);
  snapshot_ = std::move(snapshot);
}

std::shared_ptr<const StartSnapshot> RecordingManager::start_snapshot() const {
  std::lock_guard lk(mu_);
  return snapshot_;
}

// ---- start ----

Status RecordingManager::begin_recording_state() {
  state_->begin_recording();
  return ok_status();
}

// Reached through the saver's start_pipeline callback, not called directly by start_recording. It
// moves the saver's channels into the pipeline's outputs, adds the session's own settings and
// starts the pipeline.
Status RecordingManager::start_pipeline(persistence::SaverPipelineStart ps) {
  capture::PipelineStart start;
  start.outputs.transcription = std::move(ps.channels.speech);
  start.outputs.mixed = std::move(ps.channels.mixed);
  start.outputs.mic = std::move(ps.channels.mic);
  start.outputs.system = std::move(ps.channels.system);
  start.outputs.mic_post_aec = std::move(ps.channels.mic_post_aec);
  {
    std::lock_guard lk(mu_);
    // Copied here once, so a staging set later does not reach the running pipeline. The seal half
    // stays in live_staging_ until take_live_staging_seal() fetches it.
    start.outputs.live_precompute = live_staging_.push;
  }
  start.mic = {ps.mic_name, ps.mic_kind};
  start.system = {ps.system_name, ps.system_kind};
  start.sample_rate = ps.sample_rate;
  start.mixer_sample_clock = state_->mixer_sample_clock();
  {
    std::lock_guard lk(mu_);
    // start_recording stored this value before it started the saver.
    start.speaker_config = speaker_;
  }
  // The degraded-channel flags of the last recording must not label this one.
  capture::reset_channel_flags();
  CORVANE_CHECK(pipeline_->start(std::move(start)));
  // The metadata assumed live transcription would run; only a started pipeline can tell. No reason
  // for being off means it is on, and this overwrites the assumption.
  saver_->update_metadata_live_transcription(!pipeline_->live_off_reason());
  return ok_status();
}

// A requested microphone must open, or the start is undone. A system stream that fails is only
// logged, as long as another stream is open: with both requested and system failing, the recording
// goes on with 1 stream; with system alone requested, 0 are open and the start fails.
Result<Receiver<capture::PipelineChunk>> RecordingManager::start_recording(
    std::optional<devices::AudioDevice> microphone, std::optional<devices::AudioDevice> system, bool auto_save,
    std::optional<config::SpeakerIdentificationConfig> speaker_identification) {
  CV_INFO(kLog, "Starting recording manager (auto_save: {})", auto_save);
  auto_save_.store(auto_save);
  {
    std::lock_guard lk(mu_);
    speaker_ = std::move(speaker_identification);
  }
  // This return and the next need no undo, since neither the saver nor any stream has been started
  // yet.
  if (!options_.connect) return Error::unavailable("No sound server connection is available");
  auto pulse = options_.connect();
  if (!pulse) return Error::unavailable("Cannot reach the sound server: " + pulse.error().message);
  {
    std::lock_guard lk(pulse_mu_);
    pulse_ = std::move(*pulse);
  }

  // Noted before the saver runs, so that undo_start can tell a folder made by this start from one
  // that was already there.
  const auto folder_before = saver_->meeting_folder();
  // mu_ must not be held across this call: start_pipeline, reached through the saver's callback,
  // locks mu_ itself and would block for good.
  auto speech = saver_->start(microphone ? std::optional<std::string>(microphone->name) : std::nullopt,
                              system ? std::optional<std::string>(system->name) : std::nullopt, auto_save);
  if (!speech) {
    undo_start(folder_before);
    return speech.error();
  }
  // Blocks the calling thread for 50 ms before the first device is opened.
  std::this_thread::sleep_for(kSettleAfterSaverStart);

  const auto backend = capture::capture_backend_config();
  CV_INFO(kStreamLog, "Starting audio streams with backend: {}", capture::to_string(backend));
  // One context serves both streams, so they share the same server connection, state and registry.
  const auto ctx = capture_context();
  if (microphone) {
    CV_INFO(kStreamLog, "Creating microphone stream: {} (backend: {})", pseudonymize_device_name(microphone->name),
            capture::to_string(backend));
    auto stream = capture::AudioStream::create(ctx, *microphone, TrackKind::Microphone);
    if (!stream) {
      CV_ERROR(kStreamLog, "Failed to create microphone stream: {}", stream.error().message);
      undo_start(folder_before);
      return stream.error();
    }
    // The device as the server lists it: the name that later events and reports use.
    state_->set_microphone_device(std::make_shared<const devices::AudioDevice>((*stream)->device()));
    {
      // Only the hand-over is locked, not the opening above, so a slow device does not hold up
      // active_streams().
      std::lock_guard lk(streams_mu_);
      streams_->set_stream(std::move(*stream));
    }
    CV_INFO(kStreamLog, "Microphone stream created successfully");
  } else {
    CV_INFO(kStreamLog, "No microphone device specified, skipping microphone stream");
  }
  if (system) {
    CV_INFO(kStreamLog, "Creating system audio stream: {} (backend: {})", pseudonymize_device_name(system->name),
            capture::to_string(backend));
    auto stream = capture::AudioStream::create(ctx, *system, TrackKind::System);
    if (stream) {
      state_->set_system_device(std::make_shared<const devices::AudioDevice>((*stream)->device()));
      {
        std::lock_guard lk(streams_mu_);
        streams_->set_stream(std::move(*stream));
      }
      CV_INFO(kStreamLog, "System audio stream created with {} backend", capture::to_string(backend));
    } else {
      CV_WARN(kStreamLog, "Failed to create system audio stream: {}", stream.error().message);
    }
  } else {
    CV_INFO(kStreamLog, "No system device specified, skipping system audio stream");
  }
  const std::size_t open = active_streams();
  if (open == 0) {
    undo_start(folder_before);
    return Error::unavailable("No audio streams could be created");
  }
  // The system device is recorded only once its stream has opened, so a requested device without a
  // record means the open failed. The state is told only here, when it is certain that the start
  // goes on.
  if (system && !state_->system_device()) state_->track_open_failed(TrackKind::System);

  if (options_.monitor_source) {
    std::optional<std::string> device_observer;
    {
      std::lock_guard lk(mu_);
      const auto flag = static_cast<std::size_t>(config::Flag::DeviceObserver);
      // Without a snapshot, or with a flag list too short to hold this flag, the name stays unset
      // and the source factory gets nullopt.
      if (snapshot_ && snapshot_->flags.flags.size() > flag)
        device_observer = snapshot_->flags.text(config::Flag::DeviceObserver);
    }
    auto source = options_.monitor_source(device_observer);
    if (source) {
      monitor_ = std::make_unique<devices::DeviceMonitor>(std::move(source), options_.monitor_timings);
      std::optional<devices::AudioDevice> mic_dev, sys_dev;
      // Taken from the state rather than from the arguments: these are the names the server lists,
      // and a track whose stream did not open is passed as absent.
      if (auto m = state_->microphone_device()) mic_dev = *m;
      if (auto s = state_->system_device()) sys_dev = *s;
      auto started = monitor_->start(mic_dev, sys_dev);
      // A monitor that cannot start does not fail the recording. Capture continues, and
      // device_events_ is not set, so the caller finds no event channel to take.
      if (!started) {
        CV_WARN(kLog, "Failed to start device monitoring: {}", started.error().message);
      } else {
        std::lock_guard lk(mu_);
        device_events_ = monitor_->events();
        CV_INFO(kLog, "Device monitoring started");
      }
    }
  }
  CV_INFO(kLog, "Recording manager started successfully with {} active streams (microphone {}, system {})", open,
          device_log_name(microphone), device_log_name(system));
  return std::move(*speech);
}

// A failed start leaves nothing running: the streams, the pipeline and the
// saver's threads end, and a meeting folder the start made is removed when
// nothing was written into it.
void RecordingManager::undo_start(const std::optional<fs::path>& folder_before) {
  CV_WARN(kLog, "The recording start failed; undoing what it started");
  {
    std::lock_guard lk(streams_mu_);
    // Capture ends first so that no new audio enters the pipeline while it is being joined.
    streams_->stop_all_streams();
  }
  state_->stop_recording();
  // The wait is limited to pipeline_join. An empty outcome means it ran out, and the undo carries
  // on regardless.
  if (auto outcome = pipeline_->stop(options_.pipeline_join); !outcome)
    CV_WARN(kLog, "The pipeline thread did not end within {} ms; it ends on its own",
            options_.pipeline_join.count());
  // Read before the reset because only the saver knows the folder. The folder is removed after the
  // reset, when the saver's threads no longer write to it.
  const auto folder = saver_->meeting_folder();
  // A fresh saver that was never started: the old one's threads end with it.
  saver_.reset();
  // If the saver had no folder before and has one now, this start made it and it may go. If the
  // path is the same as before, it belongs to something earlier and is kept.
  if (folder && folder != folder_before) discard_unused_meeting_folder(*folder);
  persistence::RecordingSaverCollaborators c;
  c.events = options_.events;
  // saver_ is replaced rather than left null because getters such as meeting_folder() dereference
  // it without a check.
  saver_ = std::make_shared<persistence::RecordingSaver>(std::move(c));
}

// ---- reading ----

std::optional<std::string> RecordingManager::meeting_title() const {
  std::lock_guard lk(mu_);
  return meeting_name_;
}

void RecordingManager::set_meeting_title(std::string title) { set_meeting_name(std::move(title)); }

std::optional<fs::path> RecordingManager::meeting_folder() const { return saver_->meeting_folder(); }

std::vector<TranscriptHistorySegment> RecordingManager::transcript_segments() const {
  return saver_->transcript_segments();
}

std::optional<std::string> RecordingManager::meeting_id() const {
  std::lock_guard lk(mu_);
  return meeting_id_;
}

fs::path RecordingManager::recordings_root() const {
  std::lock_guard lk(mu_);
  return recordings_root_;
}

std::size_t RecordingManager::active_streams() const {
  std::lock_guard lk(streams_mu_);
  if (!streams_) return 0;
  return (streams_->stream(TrackKind::Microphone) ? 1 : 0) + (streams_->stream(TrackKind::System) ? 1 : 0);
}

// Hands the channel over once: a second call gets null, as does a call made before monitoring has
// started.
std::shared_ptr<devices::DeviceEventChannel> RecordingManager::take_device_events() {
  std::lock_guard lk(mu_);
  return std::exchange(device_events_, nullptr);
}

void RecordingManager::set_live_staging(LiveStaging staging) {
  std::lock_guard lk(mu_);
  live_staging_ = std::move(staging);
}

std::function<void(const std::optional<fs::path>&)> RecordingManager::take_live_staging_seal() {
  std::lock_guard lk(mu_);
  // Only the seal is taken, and only the first caller gets it; the push function stays in place.
  return std::exchange(live_staging_.seal, nullptr);
}

void RecordingManager::set_truth(persistence::TruthStarted started) {
  std::lock_guard lk(mu_);
  truth_ = std::move(started);
}

std::optional<persistence::TruthStarted> RecordingManager::take_truth() {
  std::lock_guard lk(mu_);
  // The slot is emptied, so only one caller can finish what set_truth() stored.
  return std::exchange(truth_, std::nullopt);
}

// ---- stream replacement ----

std::shared_ptr<platform::pulse::PulseClient> RecordingManager::sound_server() {
  // Held through the whole check and reconnect, so two threads that both see a lost connection do
  // not each open a new one: the second waits, then finds the fresh client. pulse_mu_ covers just
  // the pointer, so other users of pulse_ are not held up by a slow connect.
  std::lock_guard reconnecting(reconnect_mu_);
  std::shared_ptr<platform::pulse::PulseClient> current;
  {
    std::lock_guard lk(pulse_mu_);
    current = pulse_;
  }
  // Returns null when no start has connected yet. A lost connection is also returned as it is when
  // there is no way to make a new one.
  if (!current || current->connected() || !options_.connect) return current;
  auto fresh = options_.connect();
  if (!fresh) {
    CV_WARN(kStreamLog, "[TRACK] the sound server connection was lost and cannot be made again yet: {}",
            fresh.error().message);
    // The lost client is returned, not null, so a non-null result does not prove that the server
    // can be reached.
    return current;
  }
  CV_INFO(kStreamLog, "[TRACK] the sound server connection was lost; connected to the sound server again");
  std::lock_guard lk(pulse_mu_);
  pulse_ = std::move(*fresh);
  return pulse_;
}

// Asks the server for its endpoint list and discards it; only the answer matters. `limit` bounds
// that query, not the reconnect that sound_server() may make first.
Status RecordingManager::sound_server_answers(std::chrono::milliseconds limit) {
  auto pulse = sound_server();
  if (!pulse) return Error::unavailable("no sound server connection");
  auto listed = pulse->list_endpoints(limit);
  if (!listed) return listed.error();
  return ok_status();
}

capture::CaptureContext RecordingManager::capture_context() {
  std::weak_ptr<RecordingState> weak = state_;
  capture::LiveBranchHooks live;
  live.send_to_pipeline = [weak](capture::PipelineChunk c) -> Status {
    auto s = weak.lock();
    // A stream can outlast the recording for a moment; its chunk is then refused with an error
    // instead of being sent.
    if (!s) return Error::unavailable("Audio pipeline not ready - no recording");
    return s->send_to_pipeline(std::move(c));
  };
  live.pipeline_lost = [weak](capture::AudioError kind) {
    if (auto s = weak.lock()) s->pipeline_lost(kind);
  };
  return capture::CaptureContext{sound_server(), state_, registry_, capture::live_branch_starter(std::move(live)),
                                 options_.track};
}

// Ownership passes to the caller, so dropping the result destroys the stream. Null also when the
// manager is already being torn down.
std::unique_ptr<capture::AudioStream> RecordingManager::take_stream(TrackKind track) {
  std::lock_guard lk(streams_mu_);
  return streams_ ? streams_->take_stream(track) : nullptr;
}

void RecordingManager::install_microphone_stream(std::unique_ptr<capture::AudioStream> stream,
                                                 devices::AudioDevice device, std::optional<std::string> output_name) {
  {
    std::lock_guard lk(streams_mu_);
    // During teardown the new stream is destroyed on return, and neither the monitor nor the state
    // hears of the device.
    if (!streams_) return;
    streams_->set_stream(std::move(stream));
  }
  // Has to come before the last line, which moves `device` and its name away.
  if (monitor_) monitor_->post_hot_swap(device.name, std::move(output_name));
  state_->set_microphone_device(std::make_shared<const devices::AudioDevice>(std::move(device)));
}

// Replaces just the stream: unlike the microphone version, it leaves the monitor and the recorded
// system device untouched.
void RecordingManager::install_system_stream(std::unique_ptr<capture::AudioStream> stream) {
  std::lock_guard lk(streams_mu_);
  if (streams_) streams_->set_stream(std::move(stream));
}

// ---- stop ----

bool RecordingManager::stop_device_monitor() {
  // False means there is no monitor at all. One whose start failed still counts as present and
  // gives true, and so does a repeated call, because monitor_ is kept.
  if (!monitor_) return false;
  monitor_->stop();
  return true;
}

// The stream manager itself stays, so streams can still be queried, taken or installed afterwards;
// only the destructor gives it up.
void RecordingManager::stop_all_streams() {
  {
    std::lock_guard lk(streams_mu_);
    if (streams_) streams_->stop_all_streams();
  }
  // A track left without a stream misses audio until here, not after.
  persistence::capture_gaps().end_capture(std::weak_ptr<const void>(state_), process_clock_ms());
}

RecordingManager::Flush RecordingManager::flush_pipeline(std::chrono::milliseconds limit) {
  // Without a valid input sender the flush request cannot be delivered, so the call returns at
  // once instead of waiting out `limit`.
  if (!pipeline_->input_sender().valid()) return Flush::NotSent;
  return pipeline_->flush(limit) ? Flush::Acknowledged : Flush::TimedOut;
}

// Leaves the recording state first, then joins the pipeline. An empty result means the thread did
// not end within pipeline_join; otherwise the status is what the pipeline's stop reported.
std::optional<Status> RecordingManager::end_pipeline() {
  state_->stop_recording();
  return pipeline_->stop(options_.pipeline_join);
}

// The registry guard stays in place, so the destructor still makes its own "session_end" release
// later.
std::vector<std::string> RecordingManager::release_resources() { return registry_->release("stop"); }

bool RecordingManager::main_track_save_failed() const {
  // Only channel 0 counts here: a failure on another channel does not make this true, and a
  // channel without counters is passed over.
  for (const auto& [channel, counters] : saver_->save_counters())
    if (channel == 0 && counters && counters->save_failed.load()) return true;
  return false;
}

Result<std::optional<std::string>> RecordingManager::stop_and_save() {
  CV_DEBUG(kLog, "Saving recording with transcript chunks");
  std::optional<double> duration;
  // Frozen durations win over the running clock: if 90.0 was frozen and recording_duration() now
  // says 95.0, the saver gets 90.0. If neither is known, it gets no duration.
  if (auto fin = state_->final_durations())
    duration = fin->first;
  else
    duration = state_->recording_duration();
  CV_INFO(kLog, "Recording duration from state: {}s", duration ? fmt::format("Some({})", *duration) : "None");

  // Three results are possible: an error, success without a path (nothing was saved), and success
  // with the path. The metrics below are written in all three cases.
  auto saved = saver_->stop(duration);
  if (!saved)
    CV_ERROR(kLog, "Failed to save recording: {}", saved.error().message);
  else if (!*saved)
    CV_DEBUG(kLog, "Recording not saved (auto-save disabled or no audio data)");
  else
    CV_INFO(kLog, "Recording saved successfully to: {}", redact_for_log(**saved));

  persistence::RecordingTimes times;
  times.frozen = state_->final_durations();
  // A missing duration becomes 0.0 in the metrics, whereas the saver was given no value.
  times.live_wall_s = state_->recording_duration().value_or(0.0);
  times.live_paused_s = state_->total_pause_secs();
  times.start_ms = state_->capture_start_ms();
  std::vector<std::pair<persistence::SaveChannel, const persistence::SaveCounters*>> counters;
  // Keeps the counters alive: the list below stores raw pointers to them, which must stay valid
  // until the metrics call returns.
  const auto held = saver_->save_counters();
  // The upper bound keeps the cast within the channels passed to the metrics: channel 3 is
  // included, channel 4 is skipped, and so is a channel without counters.
  for (const auto& [channel, c] : held)
    if (c && channel <= 3) counters.emplace_back(static_cast<persistence::SaveChannel>(channel), c.get());
  persistence::save_reliability_metrics(std::weak_ptr<const void>(state_), times, counters, std::nullopt);
  CV_DEBUG(kLog, "Recording save operation completed");
  return saved;
}

}  // namespace corvane::audio::session
