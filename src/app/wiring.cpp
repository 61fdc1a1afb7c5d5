// Hooks between areas that cannot see each other: set once at start, after
// every area has registered.
#include "app/wiring.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "analytics/analytics.hpp"
#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "audio/persistence/audio_server.hpp"
#include "audio/recordings/recordings.hpp"
#include "audio/transcription/services.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "database/database_manager.hpp"
#include "database/launch_services.hpp"
#include "diarize/log.hpp"
#include "gateway/service.hpp"
#include "settings/api_keys.hpp"
#include "settings/commands.hpp"
#include "summary/llm/builtin_engine.hpp"
#include "summary/llm/catalog.hpp"
#include "summary/llm/commands.hpp"
#include "summary/llm/ollama.hpp"
#include "summary/services.hpp"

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

  // The diarization engine logs through the app's logger under its own targets.
  diarize::set_log_callback([](diarize::LogLevel level, std::string_view target, std::string_view message) {
    const auto l = to_level(level);
    if (log::enabled(l, target)) log::write(l, target, "unknown", 0, message);
  });

  // The other edition's import shares the process-wide storage slot and the
  // recording test with the rest of the app.
  auto& services = database::launch_services();
  static std::mutex slot_mu;
  static std::optional<ExclusiveStorageOp::Guard> held;
  services.try_claim_storage_slot = [](int kind) {
    auto guard = ExclusiveStorageOp::try_acquire(static_cast<StorageOpKind>(kind));
    if (!guard) return false;
    std::lock_guard lk(slot_mu);
    held.emplace(std::move(*guard));
    return true;
  };
  services.release_storage_slot = [] {
    std::lock_guard lk(slot_mu);
    held.reset();
  };
  // A saved recordings folder is the audio file server's folder from the next request on.
  recordings::storage_hooks().set_audio_server_allowed_dir = [](const std::filesystem::path& root) {
    audio::persistence::set_audio_server_allowed_dir(root.string());
  };
  services.is_recording_in_progress = [] {
    const auto phase = static_cast<SessionPhase>(session_phase_code(SESSION_PHASE.load()));
    return phase == SessionPhase::Starting || phase == SessionPhase::Recording || phase == SessionPhase::Stopping;
  };

  // Usage events of the database and recordings storage go to analytics in
  // the background; the gateway's /health shows the webhook totals that
  // analytics counts.
  services.track_event = [](const std::string& name, const std::map<std::string, std::string>& props) {
    analytics::track_event_background(name, props);
  };
  // Summary generation's usage events (failures, results, chunked and cut-off runs) likewise.
  if (auto summary = ctx.states().get<summary::SummaryServices>()) {
    summary->track_event = [](const std::string& name, std::map<std::string, std::string> props) {
      analytics::track_event_background(name, std::move(props));
    };
  }
  if (auto gateway = ctx.states().get<gateway::GatewayService>()) {
    gateway->set_webhook_totals([] {
      const auto t = analytics::webhook_totals();
      return gateway::WebhookTotals{t.events_dropped, t.deliveries_failed};
    });
  }
}

}  // namespace corvane::app
