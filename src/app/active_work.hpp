#pragma once
// Hooks through which the quit guard and the exit clean-up ask the areas
// that own long-running work about it. The app core manages one ActiveWork
// before the areas register; an area sets the hooks it owns in its register
// function (single-threaded, before any command runs). Unset hooks mean
// "no such work".
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app {

// One job as the quit guard logs it ("Import", "Queued", ...).
struct JobSummary {
  std::string id;
  std::string kind;
  std::string state;
  float progress = 0;
  bool active = false;  // Queued, Running, Pausing, Paused, Resuming or Cancelling
};

struct ActiveWork {
  // Background jobs (the job manager): the number of active jobs.
  std::function<std::size_t()> active_job_count;
  // Cancels every job (the manager-wide cancellation).
  std::function<void()> cancel_all_jobs;
  // Every job, active or not (optional; the quit guard logs one line per job).
  std::function<std::vector<JobSummary>()> list_jobs;
  // Whether a recording is in progress (the recording session owner). When
  // unset, the session phase word (core/process_flags.hpp) decides.
  std::function<bool()> is_recording;
};

// Hooks of other areas that the app core's own commands call. Set by their
// owners in their register functions; unset hooks mean the subsystem does
// not exist in this build.
struct AppHooks {
  // Empty the cached model lists of the cloud LLM providers.
  std::function<void()> clear_openai_models_cache;
  std::function<void()> clear_anthropic_models_cache;
  std::function<void()> clear_groq_models_cache;
  std::function<void()> clear_openrouter_models_cache;
  // Clears the Whisper engine's rolling prompt and detected language;
  // returns false when no engine exists yet.
  std::function<bool()> reset_whisper_language_context;
  // Shows, restores and focuses the main window (the desktop host).
  std::function<void()> show_main_window;
  // The desktop host's open-file dialog with one filter (its name and the
  // extensions without dot): the chosen file, or nothing when cancelled.
  // Unset in runs without a window.
  std::function<std::optional<std::string>(const std::string& filter_name, const std::vector<std::string>& extensions)>
      pick_file;
};

}  // namespace corvane::app
