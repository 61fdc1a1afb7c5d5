// Commands whose bodies live in the app core.
#include <nlohmann/json.hpp>

#include "app_api/active_work.hpp"
#include "app/app_commands.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "app_api/quit_guard.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"

namespace corvane::app {

using json = nlohmann::ordered_json;

namespace {
constexpr const char* kRoot = "app_lib";
constexpr const char* kDiagnostics = "app_lib::diagnostics::commands";
constexpr const char* kInstallReason = "Install after your recording ends.";
}  // namespace

// phase_word carries the phase and, for Settling, the time that phase ends; now_us must come from
// the same clock as that time. With an end of 5000000, a now_us of 4999999 is refused and 5000000
// is allowed, as the end itself counts as over.
json install_update_check(std::uint64_t phase_word, std::uint64_t now_us) {
  bool ok = false;
  switch (static_cast<SessionPhase>(session_phase_code(phase_word))) {
    case SessionPhase::Idle: ok = true; break;
    case SessionPhase::Settling: ok = now_us >= settling_end_us(phase_word); break;
    // Refusing by default means a phase added later blocks installation until it gets a case of
    // its own.
    default: ok = false; break;  // Starting, Recording, Stopping, Poisoned and unknown codes
  }
  json j = json::object();
  j["ok"] = ok;
  j["reason"] = ok ? json(nullptr) : json(kInstallReason);
  return j;
}

json transcription_status(const TranscriptionProgress& p) {
  json j = json::object();
  // The guard keeps the subtraction from going below zero when completed is ahead of queued. In an
  // active run, 7 queued and 4 completed give 3 in the queue and processing true; 4 and 5 give 0
  // and false. An inactive run gives 0 and false whatever its counts.
  j["chunks_in_queue"] = (p.active && p.queued >= p.completed) ? p.queued - p.completed : 0;
  j["is_processing"] = p.active && p.completed < p.queued;
  j["last_activity_ms"] = 0;
  // The stretches the recording's transcription failed on so far (the live
  // view shows them to a page that opens mid-recording).
  json stretches = json::array();
  // Each inner list is a string and a value, so the JSON library builds an object from them rather
  // than nested arrays. The list is filled even when p.active is false.
  for (const auto& s : p.untranscribed)
    stretches.push_back({{"startS", s.start_s}, {"endS", s.end_s}, {"speechS", s.speech_s}, {"chunks", s.chunks},
                         {"error", s.error}});
  j["untranscribed"] = std::move(stretches);
  return j;
}

Outcome log_update_check(std::string_view outcome, const std::optional<std::string>& current,
                         const std::optional<std::string>& offered, const std::optional<std::string>& error) {
  // Admits just three words, which is what lets outcome go into the log line below as it is;
  // rejected text is passed through sanitize_log_value before it is echoed back.
  if (outcome != "update_available" && outcome != "up_to_date" && outcome != "failed")
    return Outcome::failure("unknown update check outcome: " + sanitize_log_value(outcome, "empty"));
  auto opt = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::optional<std::string_view>(std::string_view());
  };
  std::string line = "[UPDATER] check outcome=" + std::string(outcome) +
                     " current=" + sanitize_log_value(opt(current), "unknown") +
                     " offered=" + sanitize_log_value(opt(offered), "none");
  // An error passed with another outcome is left out: "up_to_date" plus an error logs no reason.
  if (outcome == "failed" && error) line += " reason=" + sanitize_log_value(std::string_view(*error), "unknown");
  // The line goes in as an argument, not as the format, so braces in a reported value are not read
  // as placeholders.
  CV_INFO(kDiagnostics, "{}", line);
  return Outcome::success(nullptr);
}

bool clear_provider_models_cache(const AppHooks& hooks, std::string_view provider) {
  // Points at the hook to run and tells two cases apart below: null means an unknown provider,
  // while a pointer to an empty function means a known provider whose hook was not set.
  // "custom-openai" shares the "openai" cache, and "claude" maps to the Anthropic one.
  const std::function<void()>* clear = nullptr;
  if (provider == "openai" || provider == "custom-openai") clear = &hooks.clear_openai_models_cache;
  else if (provider == "claude") clear = &hooks.clear_anthropic_models_cache;
  else if (provider == "groq") clear = &hooks.clear_groq_models_cache;
  else if (provider == "openrouter") clear = &hooks.clear_openrouter_models_cache;
  else if (provider == "ollama" || provider == "hosted" || provider == "builtin-ai") return false;
  if (!clear) {
    CV_DEBUG(kRoot, "No model cache for provider: {}", sanitize_log_value(provider, "empty"));
    return false;
  }
  if (*clear) (*clear)();
  CV_INFO(kRoot, "Cleared model cache for provider: {}", provider);
  // True says the provider has a cache hook assigned above, not that the hook was set and ran.
  return true;
}

// Handlers look up their states when a command runs, not here, so hooks may be set after this
// registration. Those that use AppHooks accept a missing object or an unset hook and still report
// success.
void register_app_core(AppContext& ctx) {
  // ---- language preference ----
  ctx.add_command({"get_language_preference", Mode::Async, [](Request& r) {
                     std::string value = r.state<LanguagePreference>("state")->get();
                     CV_INFO(kRoot, "Retrieved language preference: {}", value);
                     return Outcome::success(value);
                   }});
  ctx.add_command({"set_language_preference", Mode::Async, [](Request& r) {
                     auto language = r.arg<std::string>("language");
                     CV_INFO(kRoot, "Setting language preference to: {}", language);
                     // The reset depends on the result of set: when it returns false the command
                     // ends here, still successful, and the Whisper context stays as it was.
                     if (!r.state<LanguagePreference>("state")->set(language)) return Outcome::success(nullptr);
                     auto hooks = r.ctx().states().get<AppHooks>();
                     if (!hooks || !hooks->reset_whisper_language_context) return Outcome::success(nullptr);
                     if (hooks->reset_whisper_language_context())
                       CV_INFO(kRoot, "[T2c] Engine prompt accumulator + detected language reset on language change");
                     return Outcome::success(nullptr);
                   }});

  // ---- quit ----
  ctx.add_command({"force_quit_app", Mode::Async, [](Request& r) {
                     CV_INFO("app_lib::quit_guard", "Force quit confirmed by user — exiting app");
                     // Raised before the exit is requested, so code that runs during the exit
                     // already finds it set.
                     FORCE_QUIT.store(true);
                     if (auto exits = r.ctx().states().get<ExitController>())
                       exits->request_exit(0, true, "force_quit_app (quitting confirmed in the app)");
                     return Outcome::success(nullptr);
                   }});

  // ---- console window: this program never has one on Linux ----
  ctx.add_command({"hide_console", Mode::Sync, [](Request&) { return Outcome::failure("No console window found"); }});
  ctx.add_command(
      {"show_console", Mode::Sync, [](Request&) { return Outcome::failure("Failed to allocate console"); }});
  ctx.add_command(
      {"toggle_console", Mode::Sync, [](Request&) { return Outcome::failure("Failed to allocate console"); }});

  // ---- model list caches of the cloud providers ----
  ctx.add_command({"clear_provider_models_cache", Mode::Sync, [](Request& r) {
                     auto provider = r.arg<std::string>("provider");
                     auto hooks = r.ctx().states().get<AppHooks>();
                     // Either arm yields a temporary AppHooks that lives until the call returns,
                     // which covers the pointer the function keeps into it. The result is dropped,
                     // so the command succeeds for unknown providers too.
                     clear_provider_models_cache(hooks ? *hooks : AppHooks{}, provider);
                     return Outcome::success(nullptr);
                   }});
  ctx.add_command({"clear_llm_models_cache", Mode::Sync, [](Request& r) {
                     auto hooks = r.ctx().states().get<AppHooks>();
                     if (hooks) {
                       // Walks addresses so the std::function objects are not copied; unset ones
                       // are skipped because calling an empty one throws std::bad_function_call.
                       for (auto* f : {&hooks->clear_openai_models_cache, &hooks->clear_anthropic_models_cache,
                                       &hooks->clear_groq_models_cache, &hooks->clear_openrouter_models_cache})
                         if (*f) (*f)();
                     }
                     CV_INFO(kRoot, "All LLM model caches cleared");
                     return Outcome::success(nullptr);
                   }});

  // ---- status queries ----
  ctx.add_command({"is_builtin_summary_generating_command", Mode::Sync,
                   [](Request& r) {
                     auto hooks = r.ctx().states().get<AppHooks>();
                     // Evaluated left to right: a missing hooks object or an unset hook gives
                     // false without a call.
                     return Outcome::success(hooks && hooks->summary_generating && hooks->summary_generating());
                   }});
  ctx.add_command({"can_install_update", Mode::Sync, [](Request&) {
                     // One load gives the phase and its settling end together; loading twice could
                     // pair the phase of one state with the end of another.
                     auto word = SESSION_PHASE.load();
                     return Outcome::success(install_update_check(word, session_clock_now_us()));
                   }});
  ctx.add_command({"get_transcription_status", Mode::Sync, [](Request& r) {
                     auto hooks = r.ctx().states().get<AppHooks>();
                     TranscriptionProgress p;
                     if (hooks && hooks->transcription_progress) p = hooks->transcription_progress();
                     return Outcome::success(transcription_status(p));
                   }});
  ctx.add_command({"log_update_check", Mode::Sync, [](Request& r) {
                     auto outcome = r.arg<std::string>("outcome");
                     auto current = r.opt_arg<std::string>("currentVersion");
                     auto offered = r.opt_arg<std::string>("offeredVersion");
                     auto error = r.opt_arg<std::string>("error");
                     return log_update_check(outcome, current, offered, error);
                   }});
}

}  // namespace corvane::app

