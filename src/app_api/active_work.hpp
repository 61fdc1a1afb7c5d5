#pragma once
// Hooks through which the quit guard and the exit clean-up ask the areas
// that own long-running work about it. The app core manages one ActiveWork
// before the areas register; an area sets the hooks it owns in its register
// function (single-threaded, before any command runs). Unset hooks mean
// "no such work".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <vector>

#include "core/result.hpp"

namespace corvane::app {

// The transcription language the user chose: in memory only, "auto" at
// every start, any text accepted. Managed by the app core; the
// transcription reads it (ctx.states().get<LanguagePreference>()). Any thread.
class LanguagePreference {
 public:
  std::string get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  // Answers whether the stored text changed.
  bool set(std::string language) {
    std::lock_guard lk(mu_);
    bool changed = value_ != language;
    value_ = std::move(language);
    return changed;
  }

 private:
  mutable std::mutex mu_;
  std::string value_ = "auto";  // guarded by mu_
};

// One job as the quit guard logs it ("Import", "Queued", ...).
struct JobSummary {
  std::string id;
  std::string kind;
  std::string state;
  float progress = 0;
  bool active = false;  // Queued, Running, Pausing, Paused, Resuming or Cancelling
};

// The program's end when asked from outside (a termination signal, the
// computer shutting down, corvane-invoke's end): a recording in progress is
// stopped through the stop flow first. Its wait for the transcription ends
// kExitDrainWindow after the request, so that the audio is saved in time;
// the whole stop is waited for at most kExitStopBound (systemd kills a unit
// or a session that has not ended 90 s after its SIGTERM, by default).
inline constexpr std::chrono::milliseconds kExitDrainWindow{3000};
inline constexpr std::chrono::milliseconds kExitStopBound{60000};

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
  // The program is ending: stops a recording in progress (or starting)
  // through the stop flow, ending its transcription wait `drain_window` after
  // the call. True once no stop runs any more (stopped, or its failure
  // logged); false when `deadline` passed first and the stop still runs.
  // Blocks. Unset: this run cannot record.
  std::function<bool(std::string_view why, std::chrono::milliseconds drain_window,
                     std::chrono::steady_clock::time_point deadline)>
      stop_recording_for_exit;
};

// A stretch of the running recording whose transcription failed.
struct UntranscribedSpan {
  double start_s = 0;
  double end_s = 0;
  double speech_s = 0;
  std::uint64_t chunks = 0;
  std::string error;  // what the last of its chunks failed with
};

// A live transcription task's progress, as its owner reports it.
struct TranscriptionProgress {
  bool active = false;         // a recording's transcription task runs
  std::uint64_t queued = 0;    // chunks it queued so far
  std::uint64_t completed = 0;  // chunks it finished
  std::vector<UntranscribedSpan> untranscribed;  // in recording order
};

// What the start-up waits for outside the program, or why it cannot go on,
// as the window shows it.
struct StartupNotice {
  enum class Kind {
    LibraryBusy,       // another program holds the library: the start waits for it
    LibraryLocked,     // it held it past the whole wait: the program cannot start
    FolderBusy,        // another process owns the data folder (corvane-invoke): the start waits for it
    FolderLocked,      // it owned it past the whole wait: the program cannot start
    FolderUnlockable,  // the data folder cannot be locked (`detail` says why): the program cannot start
    LibraryDamaged,    // the library file is damaged (`detail`: what the engine found); left as it is
    LibraryNoAccess,   // the program may not read or change the library file or its folder (`detail`)
    LibraryFailed,     // the library could not be opened for another reason (`detail`)
  };
  Kind kind = Kind::LibraryBusy;
  std::filesystem::path file;  // the library file, or the data folder
  std::string holder;          // who holds it, "sqlite3 (process 4242)"; empty when the system does not say
  std::chrono::seconds wait{0};  // how long the start waits for it in all
  std::chrono::seconds left{0};  // LibraryBusy: what is left of that
  std::string detail;            // what went wrong, in the system's or the engine's words
  std::filesystem::path kept;    // where copies of the library's side files were kept; empty when none
};

// Hooks of other areas that the app core's own commands call. Set by their
// owners in their register functions; unset hooks mean the subsystem does
// not exist in this build.
struct AppHooks {
  // Transcription: the live task's progress. Unset: no task runs.
  std::function<TranscriptionProgress()> transcription_progress;
  // Built-in summary engine: whether it is generating. Unset: it is not.
  std::function<bool()> summary_generating;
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
  // Notifications (src/notifications fills it): shows a system-error notice
  // with `title` and `body` (critical priority, no timeout, with sound) when
  // the user's notification settings allow system errors; an error when it
  // could not be shown. Unset: the notification system is not ready.
  std::function<Status(const std::string& title, const std::string& body)> show_system_error_notice;
  // The same notice ("Corvane Error", `body`) through the notification
  // manager that start-up stored, on the calling thread: none when no
  // manager is stored (none is made for it), else the manager's answer.
  // Unset: the notification system is not in this run.
  std::function<std::optional<Status>(const std::string& body)> show_system_error_through_manager;
  // The start-up's window (the desktop host sets both before the start-up
  // steps run; unset in runs without a window). Called on the start-up's
  // thread. Shows what the start waits for, or why it cannot start, in the
  // main window.
  std::function<void(const StartupNotice&)> show_startup_notice;
  // Waits about `for_how_long` while the window stays alive; false when the
  // user closed the window or the program was asked to end meanwhile: the
  // start then stops waiting.
  std::function<bool(std::chrono::milliseconds for_how_long)> pause_startup;
};

}  // namespace corvane::app
