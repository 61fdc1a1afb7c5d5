// The recording start (start_recording_pipeline, finish_recording_start),
// the background tasks the flows own, and the installation of the flows.
// The stop is in shutdown.cpp, the device reactions in device_events.cpp.
#include "audio/session/flows.hpp"

#include <time.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "audio/persistence/transcript_gap.hpp"
#include "audio/persistence/truth_writer.hpp"
#include "audio/recordings/recordings.hpp"
#include "audio/session/abandoned_tasks.hpp"
#include "audio/session/notices.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/recording_manager.hpp"
#include "audio/session/recording_state.hpp"
#include "audio/session/runtime_errors.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/start.hpp"
#include "audio/session/stop.hpp"
#include "audio/session/transcript_history.hpp"
#include "audio/transcription/task.hpp"
#include "core/log.hpp"
#include "core/time_format.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "database/finalize.hpp"
#include "database/folder_path.hpp"
#include "database/repositories/meeting.hpp"
#include "database/titles.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::recording_commands";
constexpr const char* kNoMicrophone = "No Microphone";
constexpr const char* kNoSystemAudio = "No System Audio";
constexpr const char* kDefaultProvider = "localWhisper";
constexpr const char* kModelUserMessage =
    "Recording cannot start: No transcription models are available. Please download a model to enable transcription.";
constexpr const char* kDatabaseNotReady =
    "Recording cannot start before the meeting database is set up. Finish setting up Corvane first.";

std::uint64_t epoch_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Optional values in log lines: "Some(5)" / "Some(\"zoom\")", or "None".
std::string optional_number(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// What the user reads when the pre-recording check refuses: the fixed
// download hint when a model is missing, else the check's own reason (a
// missing key or address is not fixed by downloading a model).
std::string validation_user_message(const std::string& error) {
  if (text::ascii_lower(error).find("model") != std::string::npos) return kModelUserMessage;
  return "Recording cannot start: " + first_line(error);
}
}  // namespace

// ---- helpers ----

std::string default_meeting_title(std::chrono::system_clock::time_point now) {
  return format_local_time(now, "Meeting %Y-%m-%d_%H-%M-%S");
}

std::string new_meeting_title(std::chrono::system_clock::time_point now) {
  return database::humanize_meeting_title(default_meeting_title(now));
}

bool live_precompute_allowed(bool auto_save, bool diarization_enabled) {
  if (!auto_save || !diarization_enabled) return false;
  const char* v = std::getenv("CORVANE_DISABLE_LIVE_PRECOMPUTE");
  if (!v) return true;
  std::string s(v);
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  const std::string l = text::ascii_lower(s);
  return !(l == "1" || l == "true");
}

// ---- TaskGroup ----

TaskGroup::~TaskGroup() { stop(); }

void TaskGroup::spawn(std::function<void()> task) {
  Shared& g = *shared_;
  std::lock_guard lk(g.mu);
  reap_locked();
  if (g.stopping) return;
  auto done = std::make_shared<bool>(false);
  auto let_go = std::make_shared<bool>(false);
  g.threads.push_back({std::thread([shared = shared_, task = std::move(task), done, let_go] {
                         try {
                           task();
                         } catch (const std::exception& e) {
                           CV_ERROR(kLog, "a recording task failed: {}", e.what());
                         }
                         bool release = false;
                         {
                           std::lock_guard lk(shared->mu);
                           *done = true;
                           release = *let_go;
                         }
                         if (release) release_exit_for_thread();
                       }),
                       done, let_go});
}

void TaskGroup::reap_locked() {
  auto& threads = shared_->threads;
  for (auto it = threads.begin(); it != threads.end();) {
    if (*it->done && it->thread.joinable()) {
      it->thread.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::stop() {
  Shared& g = *shared_;
  std::list<Entry> all;
  {
    std::lock_guard lk(g.mu);
    g.stopping = true;
    all.swap(g.threads);
  }
  g.cv.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& e : all) {
    if (!e.thread.joinable()) continue;
    if (e.thread.get_id() == self) {
      // The flows end inside this task: it finishes as the task returns, and
      // the program's exit waits for it (what it ends may still be running).
      hold_exit_for_thread();
      {
        std::lock_guard lk(g.mu);
        *e.let_go = true;
      }
      e.thread.detach();
    } else {
      e.thread.join();
    }
  }
}

bool TaskGroup::wait_for(std::chrono::milliseconds d) {
  Shared& g = *shared_;
  std::unique_lock lk(g.mu);
  return !g.cv.wait_for(lk, d, [&g] { return g.stopping; });
}

bool TaskGroup::stopping() const {
  std::lock_guard lk(shared_->mu);
  return shared_->stopping;
}

// ---- RecordingFlows ----

RecordingFlows::RecordingFlows(std::shared_ptr<SessionServices> services, FlowDeps deps)
    : s_(std::move(services)), d_(std::move(deps)) {
  if (!d_.budgets.reopen_wait) d_.budgets.reopen_wait = capture::restart_backoff;
}

RecordingFlows::~RecordingFlows() {
  tasks_.stop();
  detach_listener();
}

void RecordingFlows::install() {
  std::weak_ptr<RecordingFlows> weak = weak_from_this();
  auto& f = s_->flows;
  f.start_recording_pipeline = [weak](const SessionStartArgs& a) -> Result<std::shared_ptr<StartedRecording>> {
    auto self = weak.lock();
    if (!self) return Error::unavailable("The recording start flow is not available");
    return self->start_recording_pipeline(a);
  };
  f.finish_recording_start = [weak](const std::shared_ptr<StartedRecording>& r, const SessionStartArgs& a) -> Status {
    auto self = weak.lock();
    if (!self) return Error::unavailable("The recording start flow is not available");
    return self->finish_recording_start(r, a);
  };
  f.shutdown_recording = [weak](const std::string& path) -> Result<std::optional<StopNoOpReason>> {
    auto self = weak.lock();
    if (!self) return Error::unavailable("The recording stop flow is not available");
    return self->shutdown_recording(path);
  };
  f.reopen_track_stream = [weak](std::weak_ptr<RecordingState> state, capture::TrackKind track) {
    if (auto self = weak.lock()) self->reopen_track(std::move(state), track);
  };
  f.stop_after_runtime_error = [weak] {
    if (auto self = weak.lock()) self->stop_after_runtime_error();
  };
}

void RecordingFlows::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  if (s_->events) s_->events->emit(name, payload);
}

std::shared_ptr<RecordingManager> RecordingFlows::current_manager() const {
  return std::dynamic_pointer_cast<RecordingManager>(s_->slot->get());
}

// ---- the start ----

Result<std::shared_ptr<StartedRecording>> RecordingFlows::start_recording_pipeline(const SessionStartArgs& args) {
  // Without the database the meeting would have no row: refuse before anything opens.
  if (!d_.database || !d_.database()) {
    CV_WARN(kLog, "A recording start was refused: the meeting database is not open");
    return Error::unavailable(kDatabaseNotReady);
  }

  // 1. The diarization snapshot, read once for the whole start.
  bool diarization = false;
  if (d_.diarization_enabled) {
    if (auto r = d_.diarization_enabled())
      diarization = *r;
    else
      CV_WARN(kLog, "[snapshot] Failed to read speaker diarization effective gate ({}); defaulting diarization snapshot to disabled",
              r.error().message);
  }

  // 2-3. The pre-recording check.
  CV_INFO(kLog, "Validating transcription model availability before starting recording...");
  if (d_.validate_transcription) {
    if (auto v = d_.validate_transcription(diarization); !v) {
      CV_ERROR(kLog, "Model validation failed: {}", v.error().message);
      emit("transcription-error", {{"error", v.error().message},
                                   {"userMessage", validation_user_message(v.error().message)},
                                   {"actionable", true}});
      return v.error();
    }
  }
  CV_INFO(kLog, "Transcription model validation passed");

  // 4. Announced before any device is looked up or opened.
  if (s_->events)
    if (auto sent = s_->events->deliver("recording-starting", {{"message", "Recording initialization started"}}); !sent)
      return Error::failed(sent.error().message);

  // 5. Named devices are resolved now; a named microphone that is not there gives way to the default input.
  std::optional<StartDevices> requested;
  if (args.devices) {
    auto r = resolve_start_devices(d_.devices, args.devices->first, args.devices->second);
    if (!r) return Error{r.error().kind, "Failed to start recording: " + r.error().message};
    requested = std::move(*r);
  }

  // 6-9. The manager and its session details.
  CV_INFO(kLog, "Starting async recording initialization");
  if (!d_.new_manager) return Error::unavailable("Failed to start recording: no recording manager");
  auto manager = d_.new_manager();
  bool auto_save = true;
  if (d_.auto_save) {
    if (auto r = d_.auto_save()) {
      auto_save = *r;
      CV_INFO(kLog, "Loaded recording preferences: auto_save={}", auto_save);
    } else {
      CV_WARN(kLog, "Failed to load recording preferences, defaulting to auto_save=true: {}", r.error().message);
    }
  }
  const std::string name = args.meeting_name ? *args.meeting_name : untitled_meeting_name();
  manager->set_meeting_name(name);
  if (d_.recordings_root) manager->set_recordings_root(d_.recordings_root());

  // 10. What the recording state reports reaches the user from now on.
  auto state = manager->recording_state();
  state->set_runtime_error_sink(make_runtime_error_sink(s_, state));
  state->set_track_status_sink(make_track_status_sink(s_->events));

  // 11. Speaker identification.
  std::optional<config::SpeakerIdentificationConfig> speaker;
  if (d_.speaker_identification) {
    if (auto r = d_.speaker_identification()) {
      speaker = *r;
      CV_INFO(kLog, "Speaker ID config: enabled={}, method={}, hysteresis={}", speaker->enabled,
              speaker->detection_method, speaker->rms_hysteresis);
    } else {
      CV_WARN(kLog, "Failed to load speaker ID config, using defaults: {}", r.error().message);
    }
  }

  // 12-13. The settings frozen for the recording.
  RecordingSettings settings;
  settings.provider = kDefaultProvider;
  if (!d_.transcript_config) {
    CV_WARN(kLog, "[snapshot] No transcript config - defaulting to '{}'", kDefaultProvider);
  } else if (auto r = d_.transcript_config(); !r) {
    CV_WARN(kLog, "[snapshot] Failed to read transcript config ({}), defaulting to '{}'", r.error().message,
            kDefaultProvider);
  } else if (!*r) {
    CV_WARN(kLog, "[snapshot] No transcript config - defaulting to '{}'", kDefaultProvider);
  } else {
    settings.provider = (*r)->provider;
    settings.model = (*r)->model;
    CV_INFO(kLog, "[snapshot] Provider at recording start: '{}'", settings.provider);
  }
  if (d_.custom_words) {
    if (auto words = d_.custom_words()) {
      for (const auto& w : words->words) settings.custom_words.push_back(w.word);
      settings.custom_words_enabled = words->enabled;
    }
  }
  if (d_.language) settings.language = d_.language();
  settings.diarization_enabled = diarization;
  settings.speaker_identification = speaker && speaker->enabled;

  // 14. Live diarization staging: the pipeline's mixed audio is diarized as it comes.
  if (live_precompute_allowed(auto_save, diarization)) {
    Result<LiveStaging> staging = s_->start_live_staging ? s_->start_live_staging()
                                                         : Result<LiveStaging>(Error::unavailable("no live precompute in this build"));
    if (!staging) {
      CV_WARN(kLog, "[diarization-staging] failed to start live precompute ({}); falling back to cold-batch on stop",
              staging.error().message);
    } else {
      CV_INFO(kLog, "[diarization-staging] live precompute recorder started");
      manager->set_live_staging(std::move(*staging));
    }
  }

  // 16. The start snapshot, and the provider and diarization locked for the stop.
  StartSnapshotRequest request;
  request.settings = settings;
  request.diarization_gate = diarization;
  request.speaker_identification = speaker ? (speaker->enabled ? 1 : 0) : 2;
  auto snapshot = s_->owner->start_snapshot(std::move(request));
  RecordingSettingsSnapshot locked{snapshot->request.settings.provider, std::chrono::system_clock::now(),
                                   snapshot->request.settings.diarization_enabled};
  CV_INFO(kLog, "[snapshot] Recording settings locked: provider='{}', diarization_enabled={}", locked.provider,
          locked.diarization_enabled);
  state->set_settings_snapshot(std::move(locked));

  // 17-18. The meeting id of this start and the snapshot's switches.
  if (auto id = s_->session->active_meeting_id()) manager->set_meeting_id(*id);
  manager->adopt_start_snapshot(snapshot);

  // The per-recording transcription counters and flags, before any speech
  // can be queued (the pipeline may mark a channel degraded at its start).
  if (d_.reset_transcription) d_.reset_transcription();

  // 19. Capture.
  std::optional<devices::AudioDevice> mic, system;
  if (requested) {
    mic = requested->microphone;
    system = requested->system;
  } else {
    CV_INFO("app_lib::audio::recording_manager", "Starting recording with default devices");
    if (auto m = default_input_device(d_.devices)) {
      CV_INFO("app_lib::audio::recording_manager", "Using default microphone: {}", pseudonymize_device_name(m->name));
      mic = std::move(*m);
    } else {
      CV_WARN("app_lib::audio::recording_manager", "No default microphone available: {}", m.error().message);
    }
    if (auto o = default_output_device(d_.devices)) {
      CV_INFO("app_lib::audio::recording_manager", "Using default system audio: {}", pseudonymize_device_name(o->name));
      system = std::move(*o);
    } else {
      CV_WARN("app_lib::audio::recording_manager", "No default system audio available: {}", o.error().message);
    }
    if (!mic) return Error::unavailable("Failed to start recording: No microphone device available");
  }
  auto speech = manager->start_recording(mic, system, auto_save, speaker);
  if (!speech) return Error{speech.error().kind, "Failed to start recording: " + speech.error().message};

  // 21. The devices actually recording, as the server names them.
  auto started = std::make_shared<StartedRecording>();
  auto mic_dev = state->microphone_device();
  auto sys_dev = state->system_device();
  started->device_names = {mic_dev ? mic_dev->name : kNoMicrophone, sys_dev ? sys_dev->name : kNoSystemAudio};
  started->manager = std::move(manager);
  started->speech = std::move(*speech);
  return started;
}

// ---- finishing the start ----

Status RecordingFlows::finish_recording_start(const std::shared_ptr<StartedRecording>& started,
                                              const SessionStartArgs& args) {
  auto manager = started->manager;
  auto state = manager->recording_state();
  auto device_events = manager->take_device_events();

  // 2. A recording whose folder could not be made tells the user now.
  const auto folder = manager->meeting_folder();
  if (manager->auto_save() && manager->meeting_title() && !folder && s_->events)
    emit_recording_notice(*s_->events, audio_folder_unwritable_notice());

  // 3-4. The truth copy (it closes the feed itself when it does not run).
  {
    std::optional<persistence::TruthStartSnapshot> snap;
    if (auto current = s_->owner->current_start_snapshot())
      snap = persistence::TruthStartSnapshot{manager->truth_writer_enabled(), to_string(current->session_key)};
    persistence::TruthStartRequest req;
    req.recording_folder = folder;
    req.local_data_dir = d_.local_data_dir;
    req.meeting_id = s_->session->active_meeting_id();
    req.auto_save = manager->auto_save();
    persistence::NoticeSink notices;
    if (s_->events) notices = make_notice_sink(s_->events);
    try {
      auto truth = persistence::start_truth_writer(state->truth_feed(), snap, req,
                                                   persistence::posix_truth_file_factory(), notices);
      if (truth) manager->set_truth(std::move(*truth));
    } catch (const std::exception& e) {
      CV_WARN(kLog, "[TRUTH] the truth writer start did not finish ({}): truth writer off for this session", e.what());
      state->truth_feed()->close();
    }
  }

  // 5. The manager becomes the current recording before the owner learns that capture is live.
  if (auto old = s_->slot->publish(manager))
    CV_WARN(kLog, "A recording manager was still published; it is replaced");

  // 6. Device events.
  if (device_events) {
    std::weak_ptr<RecordingState> weak = state;
    std::weak_ptr<RecordingFlows> self = weak_from_this();
    tasks_.spawn([self, device_events, weak] {
      if (auto f = self.lock()) f->process_device_events(device_events, weak);
    });
  }

  // 7. Capture is live.
  CV_INFO(kLog, "Capture is live: telling the session owner (Recording, heartbeat armed)");
  const bool reissue = s_->owner->confirm_start_succeeded();

  // 8. Origin binding: a start from a meeting offer is bound to the offered application.
  OriginBinding origin;
  if (s_->detection.binding_for_start) origin = s_->detection.binding_for_start(args.detection_generation);
  CV_INFO(kLog, "[recording-origin] bound={} detection_generation={} current_gen={} tracked={}",
          origin.bound.value_or("manual"), optional_number(args.detection_generation),
          optional_number(origin.current_generation), optional_text(origin.tracked));
  s_->session->set_recording_origin(origin.bound);

  // 9. Background jobs pause while the recording runs.
  if (d_.job_pause_watcher)
    d_.job_pause_watcher();
  else
    CV_WARN(kLog, "JobManager state unavailable; skipping recording pause watcher");

  // 12. The transcription task on the speech channel. The speech it is sent
  // is kept beside the meeting's files as it goes, so that a run killed
  // before its stop leaves behind what was never transcribed.
  if (d_.start_transcription) {
    std::shared_ptr<persistence::TranscriptionQueueJournal> journal;
    if (folder) journal = persistence::TranscriptionQueueJournal::open(*folder);
    struct TaskRef {
      std::mutex mu;
      std::weak_ptr<transcription::TranscriptionTask> task;  // guarded by mu
    };
    auto ref = std::make_shared<TaskRef>();
    if (journal)
      s_->session->set_queued_span_sink([journal, ref](double start, double end) {
        std::shared_ptr<transcription::TranscriptionTask> task;
        {
          std::lock_guard lk(ref->mu);
          task = ref->task.lock();
        }
        journal->queued(start, end, task ? task->completed() : 0);
      });
    else
      s_->session->set_queued_span_sink(nullptr);
    auto tally = std::make_shared<UntranscribedTally>(s_->session);
    // A segment left untranscribed while the recording runs is a failed
    // request: the user is told (once per recording, as every session audio
    // error), and it stays the meeting's transcript gap.
    std::weak_ptr<RecordingState> recording = manager->recording_state();
    auto task = d_.start_transcription(std::move(started->speech), [tally, recording](std::uint64_t n) {
      tally->add(n);
      if (auto state = recording.lock(); state && state->is_recording())
        state->session_audio_error(capture::AudioError::TranscriptionFailed);
    });
    {
      std::lock_guard lk(ref->mu);
      ref->task = task;
    }
    std::lock_guard lk(task_mu_);
    task_ = std::move(task);
    tally_ = std::move(tally);
    journal_ = std::move(journal);
  }

  // 13. Every live segment is kept in the meeting's transcript files, once:
  // a listener an earlier recording left registered goes first.
  if (detach_listener()) CV_INFO(kLog, "Unregistered previous transcript-update listener");
  if (d_.listen_transcript_updates) {
    auto handler = make_transcript_history_listener(manager->saver(), *s_->slot, manager);
    auto unlisten = d_.listen_transcript_updates(std::move(handler));
    std::lock_guard lk(listener_mu_);
    unlisten_ = std::move(unlisten);
    CV_INFO(kLog, "Transcript-update event listener registered for history persistence");
  }

  // 14-15. The meeting row, with the folder this start created.
  const auto meeting_id = s_->session->active_meeting_id();
  insert_recording_row(manager, meeting_id);

  // 16. Announced with the devices actually recording.
  nlohmann::ordered_json payload = {{"meetingId", meeting_id ? nlohmann::ordered_json(*meeting_id) : nlohmann::ordered_json(nullptr)},
                            {"message", "Recording started successfully"},
                            {"devices", {started->device_names.first, started->device_names.second}},
                            {"workers", 1},
                            {"start_time", epoch_ms_now()}};
  if (s_->events)
    if (auto sent = s_->events->deliver("recording-started", payload); !sent)
      CV_WARN(kLog, "[START] recording-started emit failed for meeting {} ({}); the recording is live and carries on",
              meeting_id.value_or("None"), sent.error().message);

  // 17-18.
  if (s_->shell.refresh_tray_soon) s_->shell.refresh_tray_soon();
  if (reissue) {
    auto services = s_;
    s_->run_detached([services] { reissue_auto_stop(*services); });
  }
  return ok_status();
}

std::string RecordingFlows::untitled_meeting_name() {
  if (auto pool = d_.database ? d_.database() : nullptr) {
    auto next = database::meetings::next_numbered_meeting_title(pool);
    if (next) return *next;
    // The recording matters more than its name: it starts under the time's.
    CV_WARN(kLog, "No numbered title for the new meeting ({}); naming it by the time", next.error().text());
  }
  return new_meeting_title(std::chrono::system_clock::now());
}

void RecordingFlows::insert_recording_row(const std::shared_ptr<RecordingManager>& manager,
                                          const std::optional<std::string>& meeting_id) {
  auto pool = d_.database ? d_.database() : nullptr;
  if (!pool) return;
  if (!meeting_id) {
    CV_WARN(kLog, "[MEETING_ROW] no meeting id at Start; no row inserted");
    return;
  }
  const auto name = manager->meeting_title().value_or(new_meeting_title(std::chrono::system_clock::now()));
  const std::string title = database::humanize_legacy_meeting_title(name).value_or(name);
  std::optional<std::string> folder_path;
  if (auto folder = manager->meeting_folder()) {
    const auto root = d_.recordings_root ? d_.recordings_root() : manager->recordings_root();
    folder_path = database::folder_path_for_storage(folder->string(), root);
  }
  if (auto r = database::meetings::insert_meeting_row(pool, *meeting_id, title, folder_path, "recording"); !r) {
    // The stop's finalisation writes the row from the meeting folder.
    CV_WARN(kLog, "[MEETING_ROW] failed to insert the recording row for {} ({}); the recording continues", *meeting_id,
            r.error().text());
    return;
  }
  CV_INFO(kLog, "[MEETING_ROW] inserted the recording row for {}", *meeting_id);
  if (s_->events)
    if (auto sent = s_->events->deliver("meeting-created", {{"meetingId", *meeting_id}}); !sent)
      CV_WARN(kLog, "[MEETING_ROW] meeting-created emit failed for {} ({}); the recording carries on", *meeting_id,
              sent.error().message);
}

bool RecordingFlows::detach_listener() {
  std::function<void()> unlisten;
  {
    std::lock_guard lk(listener_mu_);
    unlisten = std::exchange(unlisten_, nullptr);
  }
  if (!unlisten) return false;
  unlisten();
  return true;
}

void RecordingFlows::stop_after_runtime_error() {
  auto r = stop_recording_session(*s_, StartOrigin::FatalError,
                                  StopOptions{"recording-stop-complete", nlohmann::ordered_json(true), false});
  if (!r) CV_ERROR(kLog, "auto-stop after fatal recording error failed: {}", r.error().message);
}

}  // namespace corvane::audio::session
