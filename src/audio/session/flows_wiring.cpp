// The program's collaborators of the recording flows: the configuration
// files, the recordings preferences, the meeting database, the
// transcription area, the job manager and the event hub. Wired once at registration; each reads its area
// when called, so areas that register later are found.
#include <nlohmann/json.hpp>

#include <mutex>

#include "analytics/analytics.hpp"
#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "audio/recordings/recordings.hpp"
#include "audio/session/flows.hpp"
#include "audio/session/recording_manager.hpp"
#include "audio/session/recording_state.hpp"
#include "audio/session/session_record.hpp"
#include "audio/transcription/drain.hpp"
#include "audio/transcription/selection.hpp"
#include "audio/transcription/services.hpp"
#include "audio/transcription/task.hpp"
#include "config/config_files.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "database/database_manager.hpp"
#include "database/launch_services.hpp"
#include "jobs/manager.hpp"

namespace corvane::audio::session {

namespace tx = audio::transcription;

namespace {
constexpr const char* kLog = "app_lib::audio::recording_commands";

// The recordings folder the database's LaunchServices resolves (its default without them).
fs::path program_recordings_root(app::AppContext& ctx) {
  // The launch services are looked up on each call, so the folder follows whatever is registered
  // at that moment; a default-constructed set stands in when there is none.
  auto launch = ctx.states().get<database::LaunchServices>();
  return launch ? launch->recordings_root() : database::LaunchServices{}.recordings_root();
}
}  // namespace

std::function<std::function<void()>(std::function<void(const nlohmann::ordered_json&)>)> transcript_updates_of(
    std::shared_ptr<EventSink> events) {
  // The returned function shares ownership of the sink, so a later registration can still reach
  // it. The unregister function made further down holds the hub only weakly.
  return [events](std::function<void(const nlohmann::ordered_json&)> handler) -> std::function<void()> {
    auto hub = std::dynamic_pointer_cast<EventHub>(events);
    // A callable that does nothing is returned rather than an empty std::function, which would
    // throw std::bad_function_call when invoked.
    if (!hub) return [] {};
    const int id = hub->subscribe(
        [handler = std::move(handler)](std::string_view name, const nlohmann::ordered_json& payload) {
          if (name == "transcript-update") handler(payload);
        });
    std::weak_ptr<EventHub> weak = hub;
    return [weak, id] {
      // Once the hub is gone there is nothing left to unsubscribe from, and the call does nothing.
      if (auto h = weak.lock()) h->unsubscribe(id);
    };
  };
}

void reset_whisper_for_recording(const tx::EngineSlots& engines) {
  auto whisper = engines.get(tx::LocalEngineKind::Whisper);
  if (!whisper) {
    CV_WARN(kLog, "WhisperEngine not initialized \u2014 transcription state reset skipped");
    return;
  }
  whisper->reset_session_state();
  CV_INFO(kLog, "WhisperEngine transcription state reset for new recording session");
}

void unload_recording_model(const tx::EngineSlots& engines, const std::string& provider) {
  // The log texts of one engine. `before` and `unloaded` are format strings that take the model
  // name, so each needs exactly one placeholder; the other two are logged as they stand.
  struct Texts {
    tx::LocalEngineKind kind;
    const char* unloading;
    const char* no_engine;
    const char* before;
    const char* unloaded;
  };
  static constexpr Texts kParakeet{tx::LocalEngineKind::Parakeet, "Unloading Parakeet model...",
                                   "No Parakeet engine found to unload model",
                                   "Current Parakeet model before unload: '{}'",
                                   "Parakeet model '{}' unloaded successfully"};
  static constexpr Texts kWhisper{tx::LocalEngineKind::Whisper, "Unloading Whisper model...",
                                  "No Whisper engine found to unload model", "Current Whisper model before unload: '{}'",
                                  "Whisper model '{}' unloaded successfully"};
  // The comparison is exact and case-sensitive: "parakeet" picks the Parakeet engine, while
  // "Parakeet" or an empty text picks Whisper.
  const Texts& t = provider == "parakeet" ? kParakeet : kWhisper;
  CV_INFO(kLog, "{}", t.unloading);
  auto engine = engines.get(t.kind);
  if (!engine) {
    CV_WARN(kLog, "{}", t.no_engine);
    return;
  }
  // Read before the unload because both log lines below name the model; an engine that reports no
  // current model is logged as "unknown".
  const auto model = engine->current_model().value_or("unknown");
  // fmt::runtime is needed because the format string is chosen while the program runs, so fmt
  // cannot check it at compile time.
  CV_INFO(kLog, fmt::runtime(t.before), model);
  // Dropping the loaded model frees it: an unload cannot fail.
  engine->unload_model();
  CV_INFO(kLog, fmt::runtime(t.unloaded), model);
}

std::shared_ptr<RecordingFlows> install_program_flows(app::AppContext& ctx, std::shared_ptr<SessionServices> s) {
  app::AppContext* c = &ctx;  // the context outlives every recording
  const fs::path dir = ctx.app_data_dir();
  // Looked up anew on each use and null while the transcription area is not registered, so each
  // closure below tests the result before using it.
  auto transcription = [c]() { return c->states().get<tx::TranscriptionContext>(); };

  FlowDeps d;
  d.diarization_enabled = [dir] { return config::load_speaker_diarization_config(dir); };
  d.validate_transcription = [transcription](bool diarization) -> Status {
    auto t = transcription();
    if (!t) return Error::unavailable("Transcription is not available in this build");
    // The user's choice must be readable: recording with another engine than
    // the one chosen (say, because its stored key no longer opens) would hide
    // the failure until the transcript is missing.
    if (auto read = t->services().config(); !read)
      return Error{read.error().kind, "The transcription settings cannot be read: " + read.error().message};
    return tx::validate_transcription_setup(t->services(), diarization);
  };
  d.auto_save = [dir]() -> Result<bool> { return recordings::PreferencesStore(dir).load().auto_save; };
  d.recordings_root = [c] { return program_recordings_root(*c); };
  d.speaker_identification = [dir] { return config::load_speaker_identification_config(dir); };
  // Three results are kept apart: a failed read is passed on as an error, a missing area or
  // configuration is a success holding nothing, and a stored configuration becomes a choice.
  d.transcript_config = [transcription]() -> Result<std::optional<TranscriptChoice>> {
    auto t = transcription();
    if (!t) return std::optional<TranscriptChoice>();
    CORVANE_TRY(config, t->services().config());
    if (!config) return std::optional<TranscriptChoice>();
    TranscriptChoice choice{config->provider, std::nullopt};
    // An empty model text counts as no model: provider "parakeet" with model "" gives {"parakeet",
    // nullopt}.
    if (!config->model.empty()) choice.model = config->model;
    return std::optional<TranscriptChoice>(std::move(choice));
  };
  d.custom_words = [dir] { return config::load_custom_words_config(dir); };
  // Unlike the lookups made inside the closures, this one runs once, during installation. A
  // preference registered later is not picked up, and the answer then stays "auto".
  d.language = [language = ctx.states().get<app::LanguagePreference>()] {
    return std::optional<std::string>(language ? language->get() : "auto");
  };
  d.feature_flags = [dir] { return config::feature_flags(config::FlagSources{dir}); };
  d.devices = DeviceDirectory::system();
  auto events = ctx.events_ptr();
  d.new_manager = [events, c] {
    // Built afresh for each recording, since the options are moved into the manager they create.
    auto options = ManagerOptions::system(events);
    options.default_recordings_root = [c] { return program_recordings_root(*c); };
    return RecordingManager::create(std::move(options));
  };
  d.local_data_dir = dir;
  d.launch = ctx.states().get<database::LaunchServices>();
  // Asked on each call, so a database opened after installation is found; either the state or its
  // database may still be missing.
  d.database = [c]() -> std::shared_ptr<database::Pool> {
    auto state = c->states().get<app::AppState>();
    if (!state || !state->db()) return nullptr;
    return state->db()->pool();
  };
  d.reset_transcription = [transcription] {
    // The shared counters are cleared even without a transcription area; only the Whisper reset
    // needs its engines.
    tx::reset_transcription_session_state();
    if (auto t = transcription()) reset_whisper_for_recording(*t->engines());
  };
  // `session` and `slot` are plain pointers copied from the services, so the closures below own
  // neither: both objects must outlive the flows and the transcription tasks carrying these hooks.
  auto* session = s->session;
  auto* slot = s->slot;
  d.start_transcription = [transcription, session, slot](Receiver<capture::PipelineChunk> speech,
                                                          std::function<void(std::uint64_t)> add_untranscribed)
      -> std::shared_ptr<tx::TranscriptionTask> {
    auto t = transcription();
    if (!t) return nullptr;
    tx::SessionHooks hooks;
    hooks.push_transcribed_span = [session](double a, double b) { session->push_queued_span(a, b); };
    hooks.add_untranscribed_chunks = std::move(add_untranscribed);
    // The engine is chosen with the recording's own diarization flag (locked
    // at its start): it decides whether Whisper times its words. Set here,
    // not at registration, because the transcription area registers after
    // this one.
    auto services = t->services();
    // `services` is a copy, so this replacement affects only the task being started and leaves the
    // area's shared services unchanged.
    services.recording_diarization = [slot] {
      auto state = slot->current_recording_state();
      auto locked = state ? state->settings_snapshot() : std::nullopt;
      // False without a current recording or before its settings are frozen; true only when the
      // frozen settings have diarization on.
      return locked && locked->diarization_enabled;
    };
    return tx::TranscriptionTask::start(std::move(services), std::move(hooks), std::move(speech));
  };
  d.job_pause_watcher = [c] {
    if (auto jobs = c->states().get<jobs::JobManager>())
      jobs->spawn_recording_pause_watcher();
  };
  d.listen_transcript_updates = transcript_updates_of(events);
  d.unload_model = [transcription](const std::string& provider) {
    if (auto t = transcription())
      unload_recording_model(*t->engines(), provider);
    else
      unload_recording_model(tx::EngineSlots{}, provider);  // no engines in this run: says so
  };

  d.meeting_ended = analytics::track_meeting_ended;
  // Holding `s` here makes no ownership cycle, because the services refer back to the flows only
  // weakly. The member is tested at call time, so it may be filled after installation.
  d.summary_model = [s]() -> Result<std::pair<std::string, std::string>> {
    if (!s->summary_model) return Error::unavailable("no summary model configuration in this run");
    return s->summary_model();
  };

  // The dependencies are moved in here, so each one must be set above. The object has to be owned
  // by a shared_ptr before `install`, which hands out weak references to it.
  auto flows = std::make_shared<RecordingFlows>(s, std::move(d));
  flows->install();
  // The context's share keeps the flows alive after the caller drops the returned pointer; without
  // it the weakly held bodies would expire.
  ctx.states().manage(flows);

  return flows;
}

}  // namespace corvane::audio::session
