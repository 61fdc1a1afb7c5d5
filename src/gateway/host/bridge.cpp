/*
 * Builds the table of callbacks through which the gateway reaches the rest of the program: jobs,
 * notifications, recordings, settings, summaries, models and MCP clients. Callbacks that need the
 * job manager, the notification center or the speaker, summary or MCP services look them up in the
 * app's state registry at each call, so an absent service gives a refusal or a neutral answer at
 * that moment. The recording session is the exception: it is fetched once while the table is
 * built. Failures from those services are turned into gateway errors that separate a bad request,
 * a conflict and an internal fault. Settings sections and the model list are handled by free
 * functions that the callbacks wrap.
 */
#include "gateway/host/bridge.hpp"

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "analytics/analytics.hpp"
#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "audio/capture/engine_gate.hpp"
#include "audio/devices/catalog.hpp"
#include "audio/recordings/deletion.hpp"
#include "audio/session/services.hpp"
#include "audio/session/session_record.hpp"
#include "audio/session/start_devices.hpp"
#include "config/config_files.hpp"
#include "config/neighbours.hpp"
#include "config/records_json.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "database/database_manager.hpp"
#include "gateway/event_bus.hpp"
#include "gateway/host/recording_control.hpp"
#include "gateway/state.hpp"
#include "gateway/tls_cert.hpp"
#include "jobs/commands.hpp"
#include "jobs/manager.hpp"
#include "notifications/center.hpp"
#include "parakeet_engine/engine_slot.hpp"
#include "speakers/service.hpp"
#include "summary/llm/catalog.hpp"
#include "summary/provider.hpp"
#include "summary/registry.hpp"
#include "summary/service.hpp"
#include "summary/templates/store.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace corvane::gateway::host {

namespace {
constexpr const char* kLog = "app_lib::gateway::host";
namespace cfg = corvane::config;
namespace fs = std::filesystem;

GatewayError no_job_manager() { return GatewayError::internal("job manager not initialized"); }
constexpr const char* kNoNotifications = "Notifications are not available in this run";

// An empty folder is refused because joining it with a name would give a relative path, which the
// system would resolve against the current working directory.
HostResult<fs::path> data_file(const fs::path& dir, const std::string& name) {
  if (dir.empty()) return GatewayError::internal("Failed to get app data directory: unknown app data folder");
  return dir / name;
}

// A failed load is answered as internal: the caller sent only a section name, so there is nothing
// in the request for it to correct. Compare saved(), which puts a failed write on the request.
template <class T>
HostResult<nlohmann::ordered_json> section_value(const Result<T>& loaded) {
  if (!loaded) return GatewayError::internal(loaded.error().message);
  return cfg::to_json_value(*loaded);
}

// Converts the body to the section's own type before anything is written. A body that does not
// convert is the caller's error and carries the converter's message.
template <class Dto>
HostResult<Dto> decode(const nlohmann::ordered_json& body) {
  auto d = cfg::from_json_value<Dto>(body);
  if (!d) return GatewayError::invalid_request(d.error().message);
  return std::move(d).value();
}

// Drops the error kind and keeps the text: whatever made the write fail, the answer is an invalid
// request.
HostStatus saved(const Status& st) {
  if (!st) return GatewayError::invalid_request(st.error().message);
  return Unit{};
}

GatewayError unknown_section(const std::string& section) {
  return GatewayError::invalid_request("unknown config section '" + section + "'");
}

// The speaker service's refusals: a key that names no speaker by its kind,
// the others by their text.
GatewayError speaker_error(const Error& e) {
  // The text comparisons below depend on the exact wording of the speaker service. If a message is
  // reworded there without a change here, it falls through to the internal error at the end.
  const std::string& text = e.message;
  if (e.is(corvane::ErrorKind::NotFound)) return GatewayError::not_found(text);
  // Searching backwards from position 0 makes rfind a prefix test: "display name is too long"
  // matches, while "the display name is too long" does not.
  if (text == "meetingId must not be empty" || text.rfind("display name", 0) == 0)
    return GatewayError::invalid_request(text);
  if (text == "Speaker Diarization is disabled in Settings.")
    return GatewayError::coded_forbidden("diarization_disabled", text);
  return GatewayError::internal(text);
}

// A job that already ended cannot be cancelled, paused or resumed: the
// refusal names its state rather than answering success for nothing done.
HostStatus require_unfinished_job(jobs::JobManager& m, const std::string& id, std::string_view verb) {
  // An id without a snapshot passes, so the caller's next step decides what an unknown job means.
  // The state is read at one moment only: the job may still end between this check and the action
  // that follows it.
  auto snap = m.get(id);
  if (!snap || !jobs::is_terminal(snap->state)) return Unit{};
  return GatewayError::coded_conflict("job_finished", "job " + id + " has already ended (" +
                                                          std::string(jobs::to_string(snap->state)) +
                                                          "); it cannot be " + std::string(verb));
}

// The ModelDto form of a Parakeet catalogue row: its catalogue has speed
// labels but no accuracy ones.
nlohmann::ordered_json parakeet_model_dto(const parakeet_engine::ParakeetModelInfo& m) {
  // The ordered JSON type keeps keys in the order they are inserted, so the order of these lines
  // is the order in the answer.
  nlohmann::ordered_json j;
  j["name"] = m.name;
  j["size_mb"] = m.size_mb;
  j["accuracy"] = "Unknown";
  j["speed"] = m.speed;
  j["status"] = to_ordered_json(m.status);
  j["description"] = m.description;
  j["is_custom"] = false;
  return j;
}
}  // namespace

HostResult<nlohmann::ordered_json> list_model_dtos(audio::transcription::EngineSlots& slots) {
  namespace tx = audio::transcription;
  auto made = slots.ensure(tx::LocalEngineKind::Whisper);
  // The cast gives null when the slot holds an engine of another type, so a single null test below
  // covers both that case and a failed ensure. The log line then tells the two apart.
  auto whisper = made ? std::dynamic_pointer_cast<whisper_engine::WhisperEngine>(*made) : nullptr;
  if (!whisper) {
    CV_WARN(kLog, "gateway models: no Whisper engine: {}", made ? "the slot holds another engine" : made.error().message);
    return GatewayError::service_unavailable("Whisper engine not initialized");
  }
  // Created as an array up front, so that finding no models yields an empty list rather than a
  // JSON null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : whisper->discover_model_infos()) out.push_back(whisper_engine::model_dto_json(m));
  // The other local engine's models follow; without that engine the Whisper list still answers.
  if (auto parakeet = slots.ensure(tx::LocalEngineKind::Parakeet); !parakeet)
    CV_WARN(kLog, "gateway models: the Parakeet models are left out: {}", parakeet.error().message);
  else if (auto engine = parakeet_engine::engine_in_slot(slots))
    for (const auto& m : engine->discover_models()) out.push_back(parakeet_model_dto(m));
  return out;
}

// Accepts letters and digits of any script plus the four listed marks, and refuses an empty name.
// For example "summary-updated" passes, while "summary updated" fails at the space.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // U8_NEXT works with signed 32-bit offsets and moves i past a whole code point each time, so the
  // loop must not advance i itself.
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(name.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(name.data(), i, len, c);
    // U8_NEXT reports ill-formed UTF-8 as a negative value. It has to be caught before the
    // character class lookup, which expects a code point.
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!u_isalnum(c)) return false;
  }
  return true;
}

// Loading needs no detector, so that parameter is unnamed. A section added here also needs a
// branch in replace_config_section, which calls this function to build its answer.
HostResult<nlohmann::ordered_json> read_config_section(const fs::path& dir, const std::string& section,
                                                       cfg::MeetingDetectionApplier*) {
  if (section == "vad") return section_value(cfg::read_vad_config(dir));
  if (section == "diarization") return section_value(cfg::read_speaker_diarization_config(dir));
  if (section == "speaker-identification") return section_value(cfg::load_speaker_identification_config(dir));
  if (section == "meeting-detection") return section_value(cfg::load_meeting_detection_config(dir));
  if (section == "global-shortcut") return section_value(cfg::load_global_shortcut_config(dir));
  if (section == "audio-player") return section_value(cfg::load_audio_player_config(dir));
  if (section == "custom-words") return section_value(cfg::load_custom_words_config(dir));
  if (section == "initial-prompt") return section_value(cfg::load_initial_prompt_config(dir));
  return unknown_section(section);
}

// Runs in three steps: decode the body, write the section, read it back. A body that does not
// decode returns before the write, so the stored section stays as it was.
HostResult<nlohmann::ordered_json> replace_config_section(const fs::path& dir, const std::string& section,
                                                          const nlohmann::ordered_json& body,
                                                          cfg::MeetingDetectionApplier* detector) {
  // Starts as success only to have a value. Each known section overwrites it with the result of
  // its write, and an unknown one returns from the last branch.
  HostStatus st = Unit{};
  if (section == "vad") {
    CORVANE_TRY(r, decode<cfg::VadPutDto>(body));
    st = saved(cfg::write_vad_config(dir, r));
  } else if (section == "diarization") {
    CORVANE_TRY(r, decode<cfg::DiarizationReplaceDto>(body));
    st = saved(cfg::save_speaker_diarization_config(dir, r));
  } else if (section == "speaker-identification") {
    CORVANE_TRY(r, decode<cfg::SpeakerIdentificationPutDto>(body));
    st = saved(cfg::save_speaker_identification_config(dir, r));
  } else if (section == "meeting-detection") {
    CORVANE_TRY(r, decode<cfg::MeetingDetectionPutDto>(body));
    // The one section whose write also receives the detector. The pointer may be null when no
    // applier is registered.
    st = saved(cfg::save_meeting_detection_config(dir, r, detector));
  } else if (section == "global-shortcut") {
    CORVANE_TRY(r, decode<cfg::GlobalShortcutPutDto>(body));
    st = saved(cfg::save_global_shortcut_config_file(dir, r));
  } else if (section == "audio-player") {
    CORVANE_TRY(r, decode<cfg::AudioPlayerPutDto>(body));
    st = saved(cfg::write_audio_player_config(dir, r));
  } else if (section == "custom-words") {
    CORVANE_TRY(r, decode<cfg::CustomWordsPutDto>(body));
    st = saved(cfg::write_custom_words_config(dir, r));
  } else if (section == "initial-prompt") {
    CORVANE_TRY(r, decode<cfg::InitialPromptPutDto>(body));
    st = saved(cfg::write_initial_prompt_config(dir, r));
  } else {
    return unknown_section(section);
  }
  // Must come before the read-back: otherwise a refused write would be answered with the old
  // values as if they had been accepted.
  if (!st) return st.error();
  // The answer is what was stored: what every later read shows (bounded
  // delays, normalised labels), not the body as sent.
  return read_config_section(dir, section, detector);
}

// The callbacks keep a plain pointer to the context, so the context must outlive the returned host
// and its copies. The data folder and the event sink are captured by value here, so a later change
// of either in the context is not seen.
GatewayHost make_gateway_host(app::AppContext& ctx) {
  app::AppContext* app = &ctx;
  const fs::path dir = ctx.app_data_dir();
  auto events = ctx.events_ptr();
  // Looked up at each call rather than captured, so a job manager registered after the host was
  // built is still found.
  auto manager = [app] { return app->states().get<jobs::JobManager>(); };
  // Yields null when the app state or its database is absent, so callers need only one test.
  auto pool = [app]() -> std::shared_ptr<database::Pool> {
    auto state = app->states().get<app::AppState>();
    if (!state || !state->db()) return nullptr;
    return state->db()->pool();
  };
  // Fetched once, unlike the job manager. The session must be registered before this function
  // runs, or the host is left without recording control and overlay for its whole life.
  auto session = ctx.states().get<audio::session::SessionServices>();
  auto spawn = [app](std::function<void()> task) { app->runtime().post(std::move(task)); };

  GatewayHost h;
  h.fetch_jobs = [manager]() -> HostResult<std::vector<jobs::JobSnapshot>> {
    auto m = manager();
    if (!m) return no_job_manager();
    return m->list();
  };
  // There are two levels of absence: an error means there is no job manager to ask, while an empty
  // optional inside a successful result means there is no such job.
  h.fetch_job = [manager](const std::string& id) -> HostResult<std::optional<jobs::JobSnapshot>> {
    auto m = manager();
    if (!m) return no_job_manager();
    return m->get(id);
  };
  h.start_diarization_job = [manager](const std::string& meeting,
                                      std::optional<std::uint64_t> speakers) -> HostResult<std::string> {
    auto m = manager();
    if (!m) return no_job_manager();
    // Requests from the gateway are marked as coming from an agent and as a rerun, whatever the
    // meeting's earlier diarization was.
    jobs::DiarizationRequest req{meeting, speakers, jobs::JobOrigin::Agent, jobs::DiarizationAttempt::Rerun};
    auto id = jobs::submit_diarization_job(*m, req);
    if (!id) return host_refusal_from_message(id.error().message);
    return *id;
  };
  h.start_import_job = [manager](const ImportJobRequest& r) -> HostResult<std::string> {
    // The default is settled before the check below, so the check and the submitted job see the
    // same provider.
    const std::string provider = r.provider.value_or("localWhisper");
    // Only local engine providers are held back, and only in the Stopping phase; an import through
    // another provider goes ahead. The phase is read once, so this does not hold off a recording
    // that starts stopping just afterwards.
    if (audio::capture::is_local_engine_provider(provider) &&
        session_phase_code(SESSION_PHASE.load()) == static_cast<std::uint8_t>(SessionPhase::Stopping))
      return host_refusal_from_message(
          "Cannot start audio import while a recording is finishing saving. Wait for the recording to finish, then "
          "start the import.");
    auto m = manager();
    if (!m) return host_refusal_from_message("JobManager unavailable");
    // The submitter is supplied by another area and may be unset, so it is tested before being
    // called.
    auto submit = m->import_submitter();
    if (!submit) return GatewayError::internal("audio import is not available in this build");
    auto id = submit(jobs::ImportParams{r.source_path, r.title, r.language, r.model, provider}, jobs::JobOrigin::Agent);
    if (!id) {
      // A file that is not audio is the caller's to fix, and says so.
      if (id.error().is(corvane::ErrorKind::InvalidInput)) return GatewayError::invalid_request(id.error().message);
      return host_refusal_from_message(id.error().message);
    }
    // An empty id would leave the caller with a job it could not look up or cancel, so it counts
    // as a failure even though the submit succeeded.
    if (id->empty()) return host_refusal_from_message("audio import was accepted but returned no job id");
    return *id;
  };
  // The optional string carries the id of the new job for the two retry kinds. It stays empty for
  // cancel, pause and resume, which act on the job already named.
  h.job_action = [manager](const std::string& id, const JobAction& a) -> HostResult<std::optional<std::string>> {
    auto m = manager();
    if (!m) return no_job_manager();
    switch (a.kind) {
      case JobActionKind::Cancel:
        // This check is the only source of a refusal here. Once it passes, the request is answered
        // as done without waiting for the job to reach its final state.
        CORVANE_CHECK(require_unfinished_job(*m, id, "cancelled"));
        m->cancel(id);
        return std::optional<std::string>();
      case JobActionKind::Pause: {
        CORVANE_CHECK(require_unfinished_job(*m, id, "paused"));
        // A false result does not say why, so the state is read again below. For example, a job
        // that was running at the first check but completed before this call is then refused as
        // finished, not as unpausable.
        if (m->pause_and_release(id)) return std::optional<std::string>();
        // Ended meanwhile, or in a state that cannot pause now; pausing or paused already is no failure.
        CORVANE_CHECK(require_unfinished_job(*m, id, "paused"));
        // A job that has no snapshot any more is also let through as success; the conflict needs a
        // known state other than Pausing or Paused.
        auto snap = m->get(id);
        if (snap && snap->state != jobs::JobState::Pausing && snap->state != jobs::JobState::Paused)
          return GatewayError::coded_conflict("not_pausable", "job " + id + " is " +
                                                                  std::string(jobs::to_string(snap->state)) +
                                                                  " and cannot be paused now");
        return std::optional<std::string>();
      }
      case JobActionKind::Resume: {
        CORVANE_CHECK(require_unfinished_job(*m, id, "resumed"));
        if (auto st = m->resume(id); !st) return host_refusal_from_message(st.error().message);
        return std::optional<std::string>();
      }
      case JobActionKind::Retry: {
        // There is no unfinished-job check on the retry paths: the jobs module decides whether
        // this id can be retried, and its message becomes the refusal.
        auto next = jobs::retry_job(*m, id);
        if (!next) return host_refusal_from_message(next.error().message);
        return std::optional<std::string>(*next);
      }
      case JobActionKind::RetryDiarization: {
        auto next = jobs::retry_diarization_job(*m, id, a.meeting_id);
        if (!next) return host_refusal_from_message(next.error().message);
        return std::optional<std::string>(*next);
      }
    }
    // Each case above returns, so this is reached only if the kind holds a value outside the
    // listed ones.
    return std::optional<std::string>();
  };
  h.import_in_progress = [manager](const std::string& meeting) -> HostResult<bool> {
    auto m = manager();
    if (!m) return no_job_manager();
    return m->has_live_import_for_meeting(meeting);
  };

  // A bad name or a missing sink drops the event silently, since this callback has no result
  // through which to report it.
  h.emit_ui_event = [events](const std::string& name, const nlohmann::ordered_json& payload) {
    if (valid_event_name(name) && events) events->emit(name, payload);
  };
  // Uses deliver rather than emit because the caller is told whether the event got through; having
  // no sink counts as not delivered.
  h.notify_summary_updated = [events](const std::string& meeting) {
    if (!events) return false;
    return events->deliver("summary-updated", nlohmann::ordered_json{{"meetingId", meeting}}).ok();
  };

  h.app_data_file = [dir](const std::string& name) { return data_file(dir, name); };
  // Both paths come from one folder, so it is checked here once instead of through data_file,
  // which builds a single path.
  h.tls_material_paths = [dir]() -> HostResult<std::pair<fs::path, fs::path>> {
    if (dir.empty()) return GatewayError::internal("Failed to get app data directory: unknown app data folder");
    auto p = gateway_tls_paths(dir);
    return std::pair{p.cert, p.key};
  };
  h.token_file_path = [dir] { return data_file(dir, "gateway-token"); };
  h.agent_imports_dir = [dir] { return data_file(dir, "agent-imports"); };

  // The notification area shows both: a recording another program started
  // is always announced (no notification setting silences it); the stopped
  // notice follows the user's settings. Both are awaited by the gateway's
  // recording tasks.
  h.notify_recording_started = [app](const std::optional<std::string>& label) -> HostStatus {
    auto center = app->states().get<notifications::NotificationCenter>();
    if (!center) return GatewayError::internal(kNoNotifications);
    if (auto st = center->announce_recording_started(label); !st) return GatewayError::internal(st.error().message);
    return Unit{};
  };
  h.notify_recording_stopped = [app]() -> HostStatus {
    auto center = app->states().get<notifications::NotificationCenter>();
    if (!center) return GatewayError::internal(kNoNotifications);
    if (auto st = center->show_recording_stopped_notification(); !st) return GatewayError::internal(st.error().message);
    return Unit{};
  };
  // Capturing the session by value shares its ownership, so the session services live at least as
  // long as this callback. The shell's function is tested as well, because a session may exist
  // without an overlay.
  h.open_recording_overlay = [session]() -> HostStatus {
    if (!session || !session->shell.show_recording_overlay)
      return GatewayError::internal("The recording overlay is not available in this session");
    if (auto st = session->shell.show_recording_overlay(); !st) return GatewayError::internal(st.error().message);
    return Unit{};
  };

  h.list_audio_devices = []() -> HostResult<std::vector<HostAudioDevice>> {
    auto devices = audio::devices::list_devices_via_catalog(audio::devices::device_catalog());
    if (!devices) {
      const Error& e = devices.error();
      // No sound server to ask is the machine's state, not a fault of ours: say which service is missing.
      if (e.is(corvane::ErrorKind::Unavailable) || e.is(corvane::ErrorKind::TimedOut))
        return GatewayError::service_unavailable("The sound server (PulseAudio or PipeWire) cannot be reached (" +
                                                 e.message + "); start it and try again.");
      return GatewayError::internal(e.message);
    }
    std::vector<HostAudioDevice> out;
    for (const auto& d : *devices) out.push_back({d.name, std::string(audio::devices::to_string(d.device_type))});
    return out;
  };
  // There is no error channel here: an empty path means that no recordings location is registered,
  // and callers must test for it before joining names to it.
  h.recordings_root = [app]() -> fs::path {
    if (auto roots = app->states().get<cfg::RecordingsRootSource>()) return roots->recordings_root();
    return {};
  };
  h.capture_usage_event = [](const std::string& name, const std::map<std::string, std::string>& props) {
    analytics::track_event_background(name, analytics::Properties(props.begin(), props.end()));
  };

  h.apply_speaker_labels = [app](const std::string& meeting, const std::vector<SpeakerLabel>& labels) -> HostStatus {
    auto speakers = app->states().get<speakers::SpeakerService>();
    if (!speakers) return GatewayError::internal("the speaker service is not available");
    std::vector<speakers::SpeakerTag> tags;
    for (const auto& l : labels) tags.push_back({l.cluster_key, l.display_name});
    // With unknown keys refused, a label for a cluster the meeting does not have is reported to
    // the caller instead of being skipped.
    if (auto st = speakers->apply_meeting_speaker_tags(meeting, tags, false, /*refuse_unknown_keys=*/true); !st)
      return speaker_error(st.error());
    return Unit{};
  };
  // The same rules as the meeting delete command: a folder in an earlier
  // recordings location goes with its meeting too.
  h.check_meeting_folder_removable = [app](const fs::path& folder, const std::string& meeting_id) -> HostStatus {
    auto roots = app->states().get<cfg::RecordingsRootSource>();
    if (!roots) return GatewayError::internal("the recordings folder is not available");
    if (auto valid = recordings::validate_explicit_meeting_folder(folder, roots->recordings_root(), meeting_id); !valid)
      return GatewayError::coded_conflict("folder_not_removable", valid.error().message);
    return Unit{};
  };
  // Failures here are internal errors, even when the folder itself is the reason. A caller that
  // wants the coded conflict has to call check_meeting_folder_removable with the same folder and
  // meeting first.
  h.delete_meeting_folder = [app](const fs::path& folder, const std::string& meeting_id) -> HostStatus {
    auto roots = app->states().get<cfg::RecordingsRootSource>();
    if (!roots) return GatewayError::internal("the recordings folder is not available");
    if (auto st = recordings::delete_meeting_folder_explicit(folder, roots->recordings_root(), meeting_id); !st)
      return GatewayError::internal(st.error().message);
    return Unit{};
  };
  h.mark_folder_deleted = [app](const fs::path& folder, bool set) -> HostResult<bool> {
    auto roots = app->states().get<cfg::RecordingsRootSource>();
    if (!roots) return GatewayError::internal("the recordings folder is not available");
    // Below the recordings root no link is ever written through; a kept
    // folder elsewhere is marked where it is, as the delete command does.
    const fs::path root = roots->recordings_root();
    // With a root of /data/rec, the folder /data/rec/a is written under confinement to that root,
    // while /old/a gets no confinement. The root itself is not strictly inside, so it falls in the
    // second group.
    const std::optional<fs::path> confine =
        recordings::is_strictly_inside_root(folder, root) ? std::optional<fs::path>(root) : std::nullopt;
    auto written = recordings::update_folder_tombstone(folder, set, confine);
    // A refusal for what the folder is stays until the user changes it.
    if (!written && written.error().is(corvane::ErrorKind::InvalidInput))
      return GatewayError::coded_conflict("folder_not_markable", recordings::refused_tombstone_text(written.error()));
    if (!written) return GatewayError::internal(written.error().message);
    return *written;
  };
  // The recently deleted ids live in a process-wide object, not in the app's state registry, so
  // this pair works without any registered service.
  h.mark_recently_deleted = [](const std::string& id) {
    audio::session::RecordingSessionInfo::global().mark_recently_deleted(id);
  };
  h.unmark_recently_deleted = [](const std::string& id) {
    audio::session::RecordingSessionInfo::global().unmark_recently_deleted(id);
  };

  // Only an EventHub can be subscribed to; with another kind of sink, or none, no events are
  // forwarded. Call it once per bus, since a second call would add a second listener and send each
  // event twice.
  h.bridge_app_events = [events](std::shared_ptr<EventBus> bus) {
    auto hub = std::dynamic_pointer_cast<EventHub>(events);
    if (!hub || !bus) return;
    // For the life of the program, as the listener ids are not kept.
    hub->subscribe([bus](std::string_view name, const nlohmann::ordered_json& payload) {
      // App events without a gateway form convert to nothing and are dropped here. The listener
      // shares ownership of the bus, so the bus stays alive while the subscription does.
      if (auto ev = gateway_event_from_app_event(name, payload)) bus->send(std::move(*ev));
    });
  };

  h.read_config_section = [app, dir](const std::string& section) {
    // The local shared pointer keeps the detector alive during the call, since only a raw pointer
    // is passed on.
    auto detector = app->states().get<cfg::MeetingDetectionApplier>();
    return read_config_section(dir, section, detector.get());
  };
  h.replace_config_section = [app, dir](const std::string& section, const nlohmann::ordered_json& body) {
    auto detector = app->states().get<cfg::MeetingDetectionApplier>();
    return replace_config_section(dir, section, body, detector.get());
  };

  // Checks the database pool and the service before building the run, so a refusal at this point
  // means nothing was started and on_end will not be called.
  h.start_summary_regeneration = [app, pool](const SummaryRunRequest& r) -> HostStatus {
    auto p = pool();
    if (!p) return GatewayError::internal("app state is not available");
    auto service = app->states().get<summary::SummaryService>();
    if (!service) return GatewayError::internal("the summary service is not available");
    summary::SummaryRunRequest run;
    run.meeting_id = r.meeting_id;
    run.transcript = r.transcript;
    run.provider_name = r.provider;
    run.model_name = r.model;
    run.template_id = r.template_id;
    run.language = r.language;
    // Each call gets a fresh run id, while the caller's own operation id travels separately as the
    // attempt id.
    run.run_id = uuid_v4();
    run.attempt_id = r.operation_id;
    // Shared between the run and its end callback: the run's registration number is stored here,
    // and the callback reads it later.
    run.operation_slot = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (r.on_end) {
      // Read after the run: a registration newer than its own means a newer
      // run owns the meeting (the slot holds 0, never handed out, until the
      // run registered).
      // The service is held weakly: the run's own thread must never hold its last reference.
      std::weak_ptr<summary::SummaryService> weak = service;
      // The callback outlives this call, so it copies what it needs instead of referring to the
      // request.
      run.on_end = [on_end = r.on_end, weak, meeting = r.meeting_id, slot = run.operation_slot](
                       const std::optional<std::string>& crash) {
        SummaryRunEnd end;
        end.crashed = crash.has_value();
        end.detail = crash.value_or("");
        // For example, if this run registered as 4 and a newer one for the same meeting as 5, the
        // registry is asked about 4 and the caller learns that its run is no longer the current
        // one.
        end.registration = slot->load();
        if (auto svc = weak.lock())
          end.registration_current = svc->registry().is_summary_run_current(meeting, end.registration);
        on_end(end);
      };
    }
    if (!service->start(std::move(p), std::move(run))) return GatewayError::internal("the summary service has stopped");
    return Unit{};
  };
  // A missing template store gives an empty list, which the caller cannot tell from a store
  // without templates.
  h.summary_templates = [app]() -> std::vector<std::string> {
    auto store = app->states().get<summary::templates::TemplateStore>();
    return store ? store->list_templates() : std::vector<std::string>{};
  };
  h.summary_task_running = [app](const std::string& meeting) {
    auto service = app->states().get<summary::SummaryService>();
    return service && service->registry().is_summary_task_running(meeting);
  };
  // False covers both a missing service and a registry that reports nothing cancelled.
  h.cancel_summary = [app](const std::string& meeting) {
    auto service = app->states().get<summary::SummaryService>();
    return service && service->registry().cancel_summary_generation(meeting);
  };
  // Only the built-in provider has a catalogue to check against. Other providers, and names that
  // do not parse as a provider, pass here, so success does not prove that the model exists.
  h.check_summary_model = [](const std::string& provider, const std::string& model) -> HostStatus {
    auto parsed = summary::parse_llm_provider(provider);
    if (!parsed || *parsed != summary::LLMProvider::BuiltInAI) return Unit{};
    if (!summary::llm::find_builtin_model(model))
      return GatewayError::invalid_request("unknown summary model '" + model + "'");
    return Unit{};
  };

  h.list_models = [app]() -> HostResult<nlohmann::ordered_json> {
    auto slots = app->states().get<audio::transcription::EngineSlots>();
    // Uses the same kind and text as list_model_dtos, so a caller sees one answer whether the
    // slots or the engine are missing.
    if (!slots) return GatewayError::service_unavailable("Whisper engine not initialized");
    return list_model_dtos(*slots);
  };

  // Must stay below the notification, overlay and usage callbacks: the block copies them out of h,
  // and a copy taken before they were assigned would be empty and throw when called.
  if (session) {
    RecordingControlDeps deps;
    deps.session = session;
    deps.devices = audio::session::DeviceDirectory::system();
    // A missing job manager becomes a null worker control, which the recording control has to
    // allow for.
    deps.workers = [manager]() -> std::shared_ptr<jobs::WorkerControl> {
      auto m = manager();
      return m ? m->worker_control() : nullptr;
    };
    deps.spawn = spawn;
    // Adapts a gateway status to the plain status type used by the recording control. Only the
    // message survives; the gateway error's kind and code are lost.
    deps.started_notice = [notice = h.notify_recording_started](const std::optional<std::string>& label) -> Status {
      auto st = notice(label);
      if (!st) return Error::failed(st.error().message);
      return ok_status();
    };
    deps.stopped_notice = [notice = h.notify_recording_stopped]() -> Status {
      auto st = notice();
      if (!st) return Error::failed(st.error().message);
      return ok_status();
    };
    // Holds its own copy of the overlay callback, so replacing h.open_recording_overlay later does
    // not change what the recording control calls.
    deps.show_overlay = [overlay = h.open_recording_overlay]() -> Status {
      auto st = overlay();
      if (!st) return Error::failed(st.error().message);
      return ok_status();
    };
    deps.track_event = h.capture_usage_event;
    h.recording = make_recording_control(std::move(deps));
  } else {
    CV_WARN(kLog, "gateway host: the recording session is not registered; recording control answers as absent");
  }
  // The MCP client operations: the integration's own flows, which that area
  // registers (it sits above the gateway), looked up at each call.
  auto mcp = [app] { return app->states().get<McpClientOperations>(); };
  const auto no_mcp = [] { return GatewayError::internal("the MCP client integration is not available"); };
  h.detect_mcp_clients = [mcp, no_mcp]() -> HostResult<std::vector<DetectedMcpClient>> {
    auto ops = mcp();
    // Both the operations object and the single function are tested, because an integration may
    // register only some of them.
    if (!ops || !ops->detect) return no_mcp();
    return ops->detect();
  };
  h.grant_mcp_client = [mcp, no_mcp](const std::string& client, std::uint32_t options) -> HostStatus {
    auto ops = mcp();
    if (!ops || !ops->grant) return no_mcp();
    return ops->grant(client, options);
  };
  h.mcp_client_token_status = [mcp, no_mcp](const std::string& client) -> HostResult<std::optional<McpScope>> {
    auto ops = mcp();
    if (!ops || !ops->token_status) return no_mcp();
    return ops->token_status(client);
  };
  h.uninstall_mcp_client = [mcp, no_mcp](const std::string& client) -> HostStatus {
    auto ops = mcp();
    if (!ops || !ops->uninstall) return no_mcp();
    return ops->uninstall(client);
  };
  // Refreshing is optional: there is no result to return, so without the integration the call does
  // nothing.
  h.refresh_mcp_clients = [mcp] {
    if (auto ops = mcp(); ops && ops->refresh) ops->refresh();
  };
  return h;
}

}  // namespace corvane::gateway::host
