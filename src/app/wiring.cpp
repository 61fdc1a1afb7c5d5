// Connects what one area offers to the collaborators another area asks for,
// once every area has registered (single-threaded, before the start-up
// steps run). The only place where areas meet: each area declares what it
// needs as a struct of functions in its own state (database::LaunchServices,
// recordings::StorageServices, jobs::JobManager::Probes) and the app fills it
// here.
#include "app/wiring.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "analytics/analytics.hpp"
#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "audio/capture/engine_gate.hpp"
#include "audio/persistence/audio_server.hpp"
#include "audio/persistence/rebuild.hpp"
#include "audio/recordings/commands.hpp"
#include "audio/recordings/services.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/services.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/stop.hpp"
#include "audio/transcription/services.hpp"
#include "config/feature_flags.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "database/database_manager.hpp"
#include "database/launch_services.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/settings.hpp"
#include "detection/service.hpp"
#include "detection/state.hpp"
#include "diarize/diarize.hpp"
#include "gateway/analytics.hpp"
#include "gateway/service.hpp"
#include "imports/service.hpp"
#include "jobs/engine_call_flags.hpp"
#include "jobs/manager.hpp"
#include "jobs/worker_control.hpp"
#include "meetings/services.hpp"
#include "notifications/center.hpp"
#include "notifications/commands.hpp"
#include "notifications/handlers.hpp"
#include "notifications/notices.hpp"
#include "notifications/services.hpp"
#include "parakeet_engine/services.hpp"
#include "settings/api_keys.hpp"
#include "settings/commands.hpp"
#include "settings/user_context.hpp"
#include "shell/presence.hpp"
#include "shell/shell.hpp"
#include "shell/start_requests.hpp"
#include "shell/tray.hpp"
#include "speakers/live_staging.hpp"
#include "speakers/service.hpp"
#include "summary/llm/builtin_engine.hpp"
#include "summary/llm/catalog.hpp"
#include "summary/llm/commands.hpp"
#include "summary/llm/model_lists.hpp"
#include "summary/llm/ollama.hpp"
#include "summary/endpoints.hpp"
#include "summary/hosted.hpp"
#include "summary/services.hpp"
#include "whisper_engine/state.hpp"

namespace corvane::app {

namespace {

log::Level to_level(diarize::LogLevel l) {
  switch (l) {
    case diarize::LogLevel::Error: return log::Level::Error;
    case diarize::LogLevel::Warn: return log::Level::Warn;
    case diarize::LogLevel::Info: return log::Level::Info;
    case diarize::LogLevel::Debug: return log::Level::Debug;
    case diarize::LogLevel::Trace: return log::Level::Trace;
  }
  return log::Level::Trace;
}

// Starting, Recording or Stopping in the session owner's phase word.
bool recording_phase_active() {
  const auto phase = static_cast<SessionPhase>(session_phase_code(SESSION_PHASE.load()));
  return phase == SessionPhase::Starting || phase == SessionPhase::Recording || phase == SessionPhase::Stopping;
}

// A recording is starting, active or stopping: either flag bit of the
// session phase word, or the phase Stopping; or the recording area's own
// answer.
bool recording_busy(AppContext& ctx) {
  auto word = SESSION_PHASE.load();
  if (word & (kSessionRecordingFlag | kSessionStartInFlightFlag)) return true;
  if (session_phase_code(word) == static_cast<std::uint8_t>(SessionPhase::Stopping)) return true;
  auto aw = ctx.states().get<ActiveWork>();
  return aw && aw->is_recording && aw->is_recording();
}

// An import, a re-transcription or any live diarization holds a move, a
// retention sweep or a delete-all back.
bool background_work_running(AppContext& ctx) {
  if (auto speakers = ctx.states().get<speakers::SpeakerService>(); speakers && speakers->active_runs() > 0) return true;
  auto manager = ctx.states().get<jobs::JobManager>();
  if (!manager) return false;
  return manager->worker_control()->batch_work_in_progress() || manager->has_live_job_of(jobs::JobKind::Diarization);
}

void wire_jobs(AppContext& ctx) {
  auto probes = ctx.states().get<jobs::JobManager::Probes>();
  if (!probes) return;
  AppContext* c = &ctx;
  probes->recording_busy = [c] { return recording_busy(*c); };
  probes->summary_generating = [c] {
    auto hooks = c->states().get<AppHooks>();
    return hooks && hooks->summary_generating && hooks->summary_generating();
  };
  probes->force_quit_requested = [] { return FORCE_QUIT.load(); };
  // A paused import or retranscription gives the batch-job slot back and
  // leaves a note of the local models it had loaded, for its resume.
  probes->release_engine = [c](jobs::BatchJobKind kind) {
    auto t = c->states().get<audio::transcription::TranscriptionContext>();
    if (t) audio::capture::release_engine_for_pause(kind, *t->engines());
  };
}

// The speaker diarization service as the import and retranscription jobs
// call it after saving their transcript.
imports::SpeakerFunctions import_speaker_functions(const std::shared_ptr<speakers::SpeakerService>& service) {
  std::weak_ptr<speakers::SpeakerService> weak = service;
  imports::SpeakerFunctions f;
  f.run_diarization = [weak](imports::DiarizeCall call) -> Result<imports::DiarizeSummary> {
    auto svc = weak.lock();
    if (!svc) return Error::unavailable("The speaker diarization service has shut down");
    speakers::DiarizeRequest req;
    req.meeting_id = call.meeting_id;
    req.meeting_folder = call.meeting_folder;
    for (const auto& w : call.words) req.words.push_back({w.word, w.start_sec, w.end_sec, w.confidence});
    req.cancel = call.stop;
    if (call.progress)
      req.progress = [p = call.progress](speakers::DiarizationProgress d) {
        p(static_cast<std::uint8_t>(d.kind), d.percent);
      };
    CORVANE_TRY(out, svc->run_diarization_for_meeting(call.step, std::move(req)));
    return imports::DiarizeSummary{out.speaker_count, out.assigned_rows, out.rejected_embeddings,
                                   out.total_embeddings, out.artifact_present};
  };
  f.load_locked_artifact = [weak](const std::filesystem::path& folder) -> std::optional<imports::LockedArtifact> {
    auto svc = weak.lock();
    if (!svc) return std::nullopt;
    auto artifact = svc->load_locked_artifact(folder);
    if (!artifact) return std::nullopt;
    imports::LockedArtifact locked;
    locked.speaker_count = artifact->meeting_speakers.size();
    locked.value = std::make_shared<speakers::DiarizationArtifact>(std::move(*artifact));
    return locked;
  };
  f.reattribute = [weak](const std::string& meeting_id, const std::string& step,
                         const imports::LockedArtifact& locked) -> Result<imports::ReattributeSummary> {
    auto svc = weak.lock();
    if (!svc) return Error::unavailable("The speaker diarization service has shut down");
    const auto& artifact = *std::static_pointer_cast<const speakers::DiarizationArtifact>(locked.value);
    CORVANE_TRY(out, svc->reattribute_meeting_speakers(meeting_id, step, artifact));
    return imports::ReattributeSummary{out.attributed, out.total};
  };
  f.emit_degraded = [weak](const std::string& meeting_id, const std::string& reason) {
    if (auto svc = weak.lock()) svc->emit_diarization_degraded(meeting_id, reason);
  };
  return f;
}

// Imports and retranscriptions: the settings' keys and base URL, the summary
// service, the recording session's deleted-meeting list and analytics.
void wire_imports(AppContext& ctx) {
  auto service = ctx.states().get<imports::ImportService>();
  if (!service) return;
  AppContext* c = &ctx;
  auto settings = [c]() -> Result<std::unique_ptr<settings::ProviderSettings>> {
    auto state = c->states().get<AppState>();
    if (!state || !state->db()) return Error::unavailable(kAppStateNotManaged);
    return std::make_unique<settings::ProviderSettings>(state->db()->pool(), c->app_data_dir());
  };
  auto cancel_summary = ctx.states().get<meetings::MeetingServices>();
  service->update_services([&](imports::ImportServices& s) {
    s.api_key = [settings](const std::string& provider) -> Result<std::optional<std::string>> {
      CORVANE_TRY(stored, settings());
      CORVANE_TRY(key, stored->transcript_api_key(provider));
      if (key.empty()) return std::optional<std::string>{};
      return std::optional<std::string>(std::move(key));
    };
    s.openai_compatible_base_url = [settings]() -> Result<std::optional<std::string>> {
      CORVANE_TRY(stored, settings());
      CORVANE_TRY(store, stored->load_transcription_store());
      return store.base_url;
    };
    if (cancel_summary && cancel_summary->cancel_summary_generation)
      s.cancel_summary_generation = [f = cancel_summary->cancel_summary_generation](const std::string& id) { f(id); };
    s.mark_recently_deleted = [](const std::string& id) {
      audio::session::RecordingSessionInfo::global().mark_recently_deleted(id);
    };
    s.track_diarization = [](const imports::DiarizationUsage& u) {
      using U = imports::DiarizationUsage;
      analytics::DiarizationRunTelemetry run;
      run.source = u.source == U::Source::Import ? analytics::DiarizationSource::Import
                                                 : analytics::DiarizationSource::Retranscription;
      run.attempt = u.attempt == U::Attempt::Initial ? analytics::DiarizationAttempt::Initial
                    : u.attempt == U::Attempt::Retry ? analytics::DiarizationAttempt::Retry
                                                     : analytics::DiarizationAttempt::Rerun;
      analytics::DiarizationRunOutcome out;
      out.speaker_count = u.speaker_count;
      out.assigned_segment_count = u.assigned_rows;
      switch (u.status) {
        case U::Status::Success: out.status = analytics::DiarizationResultKind::Success; break;
        case U::Status::Degraded: out.status = analytics::DiarizationResultKind::Degraded; break;
        case U::Status::Failed: out.status = analytics::DiarizationResultKind::Failed; break;
        case U::Status::Cancelled: out.status = analytics::DiarizationResultKind::Cancelled; break;
      }
      using R = analytics::DiarizationOutcomeReason;
      out.reason = u.reason == "no_speakers_found"        ? R::NoSpeakersFound
                   : u.reason == "partial_embedding_loss" ? R::PartialEmbeddingLoss
                   : u.reason == "reattribute_failed"     ? R::ReattributeFailed
                   : u.reason == "diarization_failed"     ? R::DiarizationFailed
                   : u.reason == "cancelled"              ? R::Cancelled
                                                          : R::Completed;
      analytics::track_speaker_diarization_session_finished(run, out);
    };
    s.track_speaker_edits_reset = [](std::uint64_t n) { analytics::track_speaker_edits_reset(n); };
    if (auto speakers = c->states().get<speakers::SpeakerService>())
      s.speakers = import_speaker_functions(speakers);
  });
}

// Every local decode stops when the import or retranscription that has an
// engine call in flight was asked to pause or cancel. The engines get the
// jobs area's check as a callable (lock-free, allocation-free), not its flags.
void wire_engines(AppContext& ctx) {
  auto engine_calls = ctx.states().get<jobs::EngineCallFlags>();
  if (!engine_calls) return;
  auto check = [engine_calls] { return engine_calls->abort_requested(); };
  if (auto whisper = ctx.states().get<whisper_engine::WhisperState>()) {
    auto services = whisper->services();
    services.batch_job_abort = check;
    whisper->set_services(std::move(services));
  }
  if (auto parakeet = ctx.states().get<parakeet_engine::ParakeetServices>()) parakeet->engine_options.abort = check;
}

void wire_database(AppContext& ctx) {
  auto launch = ctx.states().get<database::LaunchServices>();
  if (!launch) return;
  recordings::provide_launch_services(ctx, *launch);
  launch->is_recording_in_progress = recording_phase_active;
  // The launch's flags (the config area's start-up step), else a fresh load.
  AppContext* c = &ctx;
  launch->core_finalize_enabled = [c] {
    auto flags = c->states().get<config::FeatureFlags>();
    if (flags) return flags->boolean(config::Flag::CoreFinalize);
    return config::feature_flags(config::FlagSources{c->app_data_dir()}).boolean(config::Flag::CoreFinalize);
  };
  // Interrupted meetings get their audio back once the database is up (on a
  // thread of its own, which may outlive the app: it holds no reference).
  std::weak_ptr<database::LaunchServices> weak = launch;
  std::weak_ptr<EventSink> events = ctx.events_ptr();
  launch->render_truth_for_interrupted = [weak, events, dir = ctx.app_data_dir()](
                                             std::shared_ptr<database::Pool> pool,
                                             std::filesystem::path root) -> std::string {
    auto services = weak.lock();
    if (!services) return "skipped: the app is closing";
    // The window shows each rebuilt meeting with its new length.
    const auto rebuilt = [events](const std::string& id) {
      if (auto sink = events.lock()) audio::persistence::announce_rebuilt_meeting(*sink, id);
    };
    return audio::persistence::rebuild_interrupted_meetings(pool, root, dir, *services, rebuilt);
  };
  // Recording finalisation skips meetings deleted during this run and asks
  // which meeting is being recorded: the recording session's record keeps both.
  launch->is_recently_deleted = [](std::string_view id) {
    return audio::session::RecordingSessionInfo::global().is_recently_deleted(id);
  };
  launch->is_active_recording_meeting = [](std::string_view id) {
    return audio::session::SessionOwner::global().is_recording_meeting(id);
  };
}

void wire_recordings(AppContext& ctx) {
  auto storage = ctx.states().get<recordings::StorageServices>();
  if (!storage) return;
  AppContext* c = &ctx;
  storage->background_work_running = [c] { return background_work_running(*c); };
  // A saved recordings folder is the audio file server's folder from the next request on.
  storage->set_audio_server_allowed_dir = [](const std::filesystem::path& root) {
    audio::persistence::set_audio_server_allowed_dir(root.string());
  };
  // Storage events go to the same analytics sink as the database's.
  storage->track_event = [c](const std::string& name, const recordings::EventProps& props) {
    if (auto launch = c->states().get<database::LaunchServices>()) launch->track(name, {props.begin(), props.end()});
  };
}

void wire_meetings(AppContext& ctx) {
  auto services = ctx.states().get<meetings::MeetingServices>();
  if (!services) return;
  AppContext* c = &ctx;
  services->background_work_running = [c] { return background_work_running(*c); };
  // The recording session's record keeps the meetings deleted during this run.
  services->mark_recently_deleted = [](const std::string& id) {
    audio::session::RecordingSessionInfo::global().mark_recently_deleted(id);
  };
  services->unmark_recently_deleted = [](const std::string& id) {
    audio::session::RecordingSessionInfo::global().unmark_recently_deleted(id);
  };
}

void wire_session(AppContext& ctx) {
  auto session = ctx.states().get<audio::session::SessionServices>();
  if (!session) return;
  AppContext* c = &ctx;
  // A UI start first waits for paused or cancelled local-engine jobs to let
  // go. The job manager is made by a start-up step after the wiring: it is
  // looked up at each start.
  session->wait_for_engine_idle = [c](std::chrono::milliseconds bound) {
    if (auto manager = c->states().get<jobs::JobManager>()) {
      // Running jobs pause at their next unit and let the engine go; the
      // recording's pause watcher resumes them after the stop.
      manager->pause_for_recording_start(
          [&] { audio::capture::wait_for_local_engine_idle(*manager->worker_control(), bound); });
    }
  };
  if (auto launch = ctx.states().get<database::LaunchServices>()) {
    std::weak_ptr<database::LaunchServices> weak = launch;
    session->track_event = [weak](const std::string& name, const std::map<std::string, std::string>& props) {
      if (auto services = weak.lock()) services->track(name, props);
    };
  }
  // The meeting-end report names the stored summary model.
  session->summary_model = [c]() -> Result<std::pair<std::string, std::string>> {
    auto state = c->states().get<AppState>();
    if (!state || !state->db()) return Error::unavailable("the database is not open");
    CORVANE_TRY(config, settings::ProviderSettings(state->db()->pool(), c->app_data_dir()).model_config());
    if (!config) return Error::not_found("no summary model configured");
    return std::pair{config->provider, config->model};
  };
}

// Notices reach the recording session, the jobs, the tray (once the desktop
// shell provides it), analytics and the hosted backend; the recording flows
// show their notices through the notification area.
void wire_notifications(AppContext& ctx) {
  auto n = ctx.states().get<notifications::NotificationServices>();
  if (!n) return;
  AppContext* c = &ctx;
  n->diarization_in_progress = [c] {
    auto manager = c->states().get<jobs::JobManager>();
    return manager && manager->has_live_job_of(jobs::JobKind::Diarization);
  };
  n->track_event = [](const std::string& name, const std::map<std::string, std::string>& props) {
    analytics::track_event_background(name, props);
  };
  if (auto session = ctx.states().get<audio::session::SessionServices>()) {
    std::weak_ptr<audio::session::SessionServices> weak = session;
    // The tray menu's Stop; a stop that stopped nothing is not a success.
    n->stop_recording = [weak]() -> Result<std::string> {
      auto s = weak.lock();
      if (!s) return Error::unavailable("The recording session is not available");
      auto r = audio::session::stop_recording_session(
          *s, StartOrigin::TrayItem, audio::session::StopOptions{"recording-stop-complete", nlohmann::ordered_json(true), false});
      if (!r) return r.error();
      if (r->outcome.no_op) return Error::conflict("No recording was stopped: " + to_json_value(*r->outcome.no_op).get<std::string>());
      return r->save_path;
    };
    n->bound_app = [weak]() -> std::optional<std::string> {
      auto s = weak.lock();
      return s && s->session ? s->session->recording_origin() : std::nullopt;
    };
    // The tray's rebuild is the desktop shell's (looked up at each call: the shell fills it during start-up).
    n->update_tray_menu = [weak] {
      if (auto s = weak.lock(); s && s->shell.refresh_tray_soon) s->shell.refresh_tray_soon();
    };
    session->shell.show_recording_started_notification = [c](const std::optional<std::string>& name, bool say_shown) {
      return notifications::show_recording_started_notification(*c, name, say_shown);
    };
    session->shell.show_recording_stopped_notification = [c](bool say_shown) {
      return notifications::show_recording_stopped_notification(*c, say_shown);
    };
  }
  // The Telegram relay: the hosted backend's settings (the summaries' own),
  // the signed-in user and the stored summary model.
  n->hosted_backend = [c]() -> Result<notifications::HostedBackend> {
    auto endpoints = summary::load_provider_endpoints(c->app_data_dir());
    if (!endpoints) return endpoints.error();
    auto connection = summary::hosted_connection(*endpoints);
    if (!connection) return Error::unavailable(notifications::kTelegramNotConfigured);
    return notifications::HostedBackend{connection->functions_base, connection->anon_key, connection->api_key};
  };
  n->user_identity = [c] {
    auto s = c->states().get<summary::SummaryServices>();
    if (!s || !s->user_identity) return notifications::UserIdentity{};
    auto who = s->user_identity();
    return notifications::UserIdentity{who.email, who.device_id};
  };
  n->summary_model_row = [c]() -> Result<std::optional<std::pair<std::string, std::string>>> {
    auto state = c->states().get<AppState>();
    if (!state || !state->db()) return Error::unavailable(kAppStateNotManaged);
    auto row = database::settings::get_settings(state->db()->pool());
    if (!row) return Error::failed(row.error().text());
    if (!*row) return std::optional<std::pair<std::string, std::string>>();
    return std::optional(std::pair{(*row)->provider, (*row)->model});
  };
  n->meetings_count = [c]() -> Result<std::int64_t> {
    auto state = c->states().get<AppState>();
    if (!state || !state->db()) return Error::unavailable(kAppStateNotManaged);
    auto count = database::meetings::count_meetings(state->db()->pool());
    if (!count) return Error::failed(count.error().text());
    return *count;
  };
}

// A listener of the app's events that ends with the context (the hub may
// outlive it). Each is managed as a state of its own type.
template <class Tag>
struct HubSubscription {
  std::shared_ptr<EventHub> hub;
  int id = -1;
  ~HubSubscription() {
    if (hub) hub->unsubscribe(id);
  }
};

// The tray (and what keeps the recording in sight) follows the recording
// through the session's phase events, and a start from a notification shows
// its progress in the tray at once. The listener holds both weakly and never
// waits.
struct TrayFollowsSession;

void wire_tray(AppContext& ctx) {
  auto shell = ctx.states().get<shell::Shell>();
  if (!shell || !shell->tray) return;
  std::weak_ptr<shell::Tray> weak = shell->tray;
  if (auto n = ctx.states().get<notifications::NotificationServices>()) {
    n->set_tray_intermediate_state = [weak](bool starting) {
      if (auto tray = weak.lock())
        tray->show_progress(starting ? shell::RecordingPhase::Starting : shell::RecordingPhase::Stopping);
    };
  }
  auto hub = std::dynamic_pointer_cast<EventHub>(ctx.events_ptr());
  if (!hub) return;
  auto follower = std::make_shared<HubSubscription<TrayFollowsSession>>();
  follower->hub = hub;
  std::weak_ptr<shell::RecordingPresence> presence = shell->presence;
  follower->id = hub->subscribe([weak, presence](std::string_view name, const nlohmann::ordered_json&) {
    if (auto tray = weak.lock()) tray->follow_session_event(name);
    if (auto p = presence.lock()) p->follow_session_event(name);
  });
  ctx.states().manage(follower);
}

// The shell's start-up failures (the hotkey's refused or failed start) reach
// the user as the notification area's system-error notice, under the user's
// notification settings (consent, permission, the system-errors switch).
void wire_system_error_notice(AppContext& ctx) {
  auto hooks = ctx.states().get<AppHooks>();
  if (!hooks || !ctx.states().get<notifications::NotificationServices>()) return;
  AppContext* c = &ctx;
  // The notice's own title ("Corvane Error") is the one every caller passes.
  hooks->show_system_error_notice = [c](const std::string&, const std::string& body) {
    return notifications::show_system_error_notification(*c, body);
  };
  hooks->show_system_error_through_manager = [c](const std::string& body) -> std::optional<Status> {
    auto center = c->states().get<notifications::NotificationCenter>();
    if (!center) return std::nullopt;
    return center->show_system_error_through_manager(body);
  };
}

// Notices and recordings reach meeting detection's tracking; the recording
// flows bind a start from an offer and re-arm the detector after its stop.
void wire_detection(AppContext& ctx) {
  auto detection = ctx.states().get<detection::Detection>();
  auto state = ctx.states().get<detection::DetectionState>();
  if (!detection || !state) return;
  if (auto n = ctx.states().get<notifications::NotificationServices>()) {
    n->detection.start_tracking_after_start = [detection](std::optional<std::string> choice) {
      detection->start_tracking_after_start(std::move(choice));
    };
    n->detection.stop_tracking = [state] { state->stop_tracking(); };
    n->detection.tracked_app = [state]() -> std::optional<notifications::DetectedApp> {
      auto t = state->tracked_app();
      if (!t) return std::nullopt;
      return notifications::DetectedApp{t->bundle_id, t->name};
    };
    n->detection.probe_mic_usage = [detection]() -> Result<std::vector<notifications::DetectedApp>> {
      CORVANE_TRY(apps, detection->probe_mic_usage());
      std::vector<notifications::DetectedApp> out;
      for (auto& a : apps) out.push_back({std::move(a.bundle_id), std::move(a.name)});
      return out;
    };
  }
  if (auto session = ctx.states().get<audio::session::SessionServices>()) {
    session->detection.binding_for_start = [state](std::optional<std::uint64_t> generation) {
      audio::session::OriginBinding b;
      b.bound = state->binding_for_start(generation);
      b.current_generation = state->detection_generation.load();
      if (auto tracked = state->tracked_app()) b.tracked = tracked->bundle_id;
      return b;
    };
    session->detection.recording_stopped = [state] { state->after_recording_stopped(); };
    session->detection.stop_while_idle = [state] { state->after_stop_while_idle(); };
  }
}

// A refused UI start reaches whoever asked the front end for a recording
// ("tray-start-recording"): the tray's menu leaves "Starting...", an
// offer's Start stops waiting (a countdown's tells the user), and the
// meeting-end tracking it armed is released. Every such request is kept
// for the main window until its page takes it (or it expires, refused the
// same way).
struct StartRequestsFollowEvents;

void wire_start_requests(AppContext& ctx) {
  auto shell = ctx.states().get<shell::Shell>();
  auto hub = std::dynamic_pointer_cast<EventHub>(ctx.events_ptr());
  if (shell && shell->start_requests && hub) {
    std::weak_ptr<shell::StartRequests> weak = shell->start_requests;
    auto follower = std::make_shared<HubSubscription<StartRequestsFollowEvents>>();
    follower->hub = hub;
    follower->id = hub->subscribe([weak](std::string_view name, const nlohmann::ordered_json& payload) {
      if (auto requests = weak.lock()) requests->follow_event(name, payload);
    });
    ctx.states().manage(follower);
  }
  auto session = ctx.states().get<audio::session::SessionServices>();
  if (!session) return;
  std::weak_ptr<shell::Tray> tray;
  if (shell) tray = shell->tray;
  std::weak_ptr<notifications::NotificationCenter> center = ctx.states().get<notifications::NotificationCenter>();
  std::weak_ptr<detection::Detection> detection = ctx.states().get<detection::Detection>();
  session->shell.start_refused = [tray, center, detection](std::optional<std::uint64_t> generation,
                                                           const std::string& why) {
    if (auto t = tray.lock()) t->start_refused(why);
    if (auto c = center.lock()) c->handlers().start_refused(why);
    if (auto d = detection.lock()) d->start_refused(generation);
  };
}

// The speaker diarization service: re-attribution after a transcript save,
// the preview clip's one-file grant, its usage events, and the recording's
// staging of the pipeline's mixed audio.
void wire_speakers(AppContext& ctx) {
  auto service = ctx.states().get<speakers::SpeakerService>();
  if (!service) return;
  AppContext* c = &ctx;
  std::weak_ptr<speakers::SpeakerService> weak = service;
  if (auto meetings = ctx.states().get<meetings::MeetingServices>()) {
    meetings->reattribute_after_save = [weak](const std::shared_ptr<database::Pool>&, const std::string& meeting_id,
                                              const std::filesystem::path& dir) {
      meetings::ReattributeOutcome out;
      auto s = weak.lock();
      if (!s) return out;
      auto r = s->reattribute_from_artifact_file(meeting_id, dir);
      if (!r) {
        out.kind = meetings::ReattributeOutcome::Kind::Failed;
        out.error = r.error().message;
      } else if (r->artifact_present && r->total > 0) {
        out.kind = meetings::ReattributeOutcome::Kind::Wrote;
        out.attributed = r->attributed;
      }
      return out;
    };
  }
  auto& deps = service->deps();
  deps.allow_asset_file = [c](const std::filesystem::path& file) -> Status {
    auto meetings = c->states().get<meetings::MeetingServices>();
    if (!meetings || !meetings->allow_asset_path) return Error::unavailable("no web view to grant the file to");
    return meetings->allow_asset_path(file, /*recursive=*/false);
  };
  deps.track_event = [](const std::string& name, const std::map<std::string, std::string>& props) {
    analytics::track_event_background(name, props);
  };
  if (auto session = ctx.states().get<audio::session::SessionServices>()) {
    session->start_live_staging = [weak]() -> Result<audio::session::LiveStaging> {
      auto s = weak.lock();
      if (!s) return Error::unavailable("the speaker diarization service has shut down");
      CORVANE_TRY(recorder, s->start_live_staging());
      audio::session::LiveStaging staging;
      staging.push = [recorder](audio::capture::PipelineChunk chunk) {
        recorder->push(std::move(chunk.samples), chunk.sample_rate);
      };
      staging.seal = [recorder](const std::optional<std::filesystem::path>& folder) { recorder->seal(folder); };
      return staging;
    };
  }
}

}  // namespace

void wire_areas(AppContext& ctx) {
  // Transcription reads the stored configuration (row, key and store file) through the settings store.
  if (auto transcription = ctx.states().get<audio::transcription::TranscriptionContext>()) {
    AppContext* c = &ctx;  // the context outlives every recording and command
    transcription->set_config_reader([c]() -> Result<std::optional<audio::transcription::TranscriptConfig>> {
      auto state = c->states().get<AppState>();
      if (!state) return Error::unavailable(kAppStateNotManaged);
      settings::ProviderSettings stored(state->db()->pool(), c->app_data_dir());
      CORVANE_TRY(config, stored.transcript_config());
      return std::optional<audio::transcription::TranscriptConfig>(std::move(config));
    });
    // ... and the user's language preference, which the app core keeps.
    if (auto language = ctx.states().get<LanguagePreference>())
      transcription->set_language_preference([language] { return language->get(); });
  }

  // A saved summary model configuration lets the running local engine finish and stop.
  if (auto settings_services = ctx.states().get<settings::SettingsServices>()) {
    if (auto engine = ctx.states().get<summary::llm::BuiltinEngine>()) {
      settings_services->detach_summary_engine = [weak = std::weak_ptr<summary::llm::BuiltinEngine>(engine)] {
        if (auto e = weak.lock()) e->detach_for_graceful_shutdown();
      };
    }
  }

  // Summary generation runs prompts on the local engine and sizes its budgets
  // from the built-in catalogue and from what an Ollama server reports.
  if (auto summary = ctx.states().get<summary::SummaryServices>()) {
    if (auto engine = ctx.states().get<summary::llm::BuiltinEngine>()) {
      summary->builtin_generate = [weak = std::weak_ptr<summary::llm::BuiltinEngine>(engine)](
                                      const std::filesystem::path&, const std::string& model,
                                      const std::string& system, const std::string& user,
                                      const std::optional<jobs::CancelToken>& cancel) -> Result<std::string> {
        auto e = weak.lock();
        if (!e) return Error::unavailable("The built-in AI engine has shut down");
        return e->generate(model, system, user, cancel ? &*cancel : nullptr);
      };
    }
    summary->builtin_context_size = [](const std::string& model) -> std::optional<std::uint32_t> {
      auto def = summary::llm::find_builtin_model(model);
      if (!def) return std::nullopt;
      return def->context_size;
    };
    if (auto ollama = ctx.states().get<summary::llm::OllamaState>()) {
      summary->ollama_context_size = [weak = std::weak_ptr<summary::llm::OllamaState>(ollama)](
                                         const std::string& model,
                                         const std::optional<std::string>& endpoint) -> Result<std::uint32_t> {
        auto o = weak.lock();
        if (!o) return Error::unavailable("Ollama model metadata is not available");
        CORVANE_TRY(meta, summary::llm::fetch_ollama_model_metadata(o->summary_cache, model, endpoint));
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(meta.context_size, UINT32_MAX));
      };
    }
  }

  // The cloud model lists ask the provider addresses the summaries use.
  if (auto lists = ctx.states().get<summary::llm::ProviderModelLists>()) {
    lists->set_bases([dir = ctx.app_data_dir()]() -> Result<summary::llm::ProviderBases> {
      CORVANE_TRY(e, summary::load_provider_endpoints(dir));
      return summary::llm::ProviderBases{e.openai_base, e.anthropic_base, e.groq_base, e.openrouter_base};
    });
  }

  // The diarization engine logs through the app's logger under its own targets.
  diarize::set_log_callback([](diarize::LogLevel level, std::string_view target, std::string_view message) {
    const auto l = to_level(level);
    if (log::enabled(l, target)) log::write(l, target, "unknown", 0, message);
  });
  wire_jobs(ctx);
  wire_imports(ctx);
  wire_engines(ctx);
  wire_database(ctx);
  wire_recordings(ctx);
  wire_meetings(ctx);
  wire_session(ctx);
  wire_notifications(ctx);
  wire_tray(ctx);
  wire_system_error_notice(ctx);
  wire_detection(ctx);
  wire_start_requests(ctx);
  wire_speakers(ctx);

  // Usage events of the database and recordings storage go to analytics in
  // the background; the gateway's /health shows the webhook totals that
  // analytics counts.
  if (auto launch = ctx.states().get<database::LaunchServices>()) {
    launch->track_event = [](const std::string& name, const std::map<std::string, std::string>& props) {
      analytics::track_event_background(name, props);
    };
  }
  // The Whisper engine's usage event (the acceleration a model load ended with) likewise.
  if (auto whisper = ctx.states().get<whisper_engine::WhisperState>()) {
    auto services = whisper->services();
    services.track_event = [](std::string_view name, const std::map<std::string, std::string>& props) {
      analytics::track_event_background(std::string(name), props);
    };
    whisper->set_services(std::move(services));
  }
  // Summary generation's usage events (failures, results, chunked and cut-off runs) likewise.
  if (auto summary = ctx.states().get<summary::SummaryServices>()) {
    summary->track_event = [](const std::string& name, std::map<std::string, std::string> props) {
      analytics::track_event_background(name, std::move(props));
    };
    // The user the hosted services know: the profile's e-mail and this
    // installation's device identifier (the Telegram relay reads the same).
    summary->user_identity = [who = std::make_shared<settings::UserContextSource>(ctx.app_data_dir())] {
      auto c = who->get();
      return summary::UserIdentity{std::move(c.email), std::move(c.device_id)};
    };
  }
  if (auto gateway = ctx.states().get<gateway::GatewayService>()) {
    gateway->set_webhook_totals([] {
      const auto t = analytics::webhook_totals();
      return gateway::WebhookTotals{t.events_dropped, t.deliveries_failed};
    });
    gateway::webhooks::WebhookUsage usage;
    usage.track_event = [](const std::string& name, const std::map<std::string, std::string>& props) {
      analytics::track_event_background(name, props);
    };
    usage.events_dropped = [](std::uint64_t n) { analytics::track_webhook_events_dropped(n); };
    usage.delivery_failed = [](const std::string& id) { analytics::track_webhook_delivery_failed(id); };
    gateway->set_webhook_usage(std::move(usage));
    // The bus names the meeting being recorded on the events that carry no
    // meeting id of their own ("transcript-update", the pause and resume).
    gateway->set_active_meeting([] { return audio::session::RecordingSessionInfo::global().active_meeting_id(); });
    // The gateway's automation_ usage events go the same way.
    gateway::set_automation_event_sink([](const std::string& name, const gateway::UsageProps& props) {
      analytics::track_event_background(name, analytics::Properties(props.begin(), props.end()));
    });
  }
}

}  // namespace corvane::app
