#pragma once
// The summary service: the background run that turns one meeting's
// transcript into its stored summary. A run registers itself (cancelling an
// older run of the meeting), resolves the provider with its key, endpoint
// and token budget, generates (the processor; the hosted service; or the
// processor under the built-in pause guard), checks the output, and writes
// the summary with a write only the run owning the meeting's summary row
// can make; in the same transaction an automatic meeting title is replaced
// by the summary's own. A failure restores the previous summary when there
// was one; a cancellation is recorded by the run itself.
//
// The service owns the run threads: one per run, started by `start`,
// joined by `stop` (which cancels every run first) and by the destructor.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane {
class EventSink;
}
namespace corvane::app {
class AppState;
}
namespace corvane::database {
class Pool;
}
namespace corvane::jobs {
class JobManager;
}

namespace corvane::summary {

class SummaryTaskRegistry;
struct SummaryServices;
namespace templates {
class TemplateStore;
}

// The parameters of one run, as its starter hands them over.
struct SummaryRunRequest {
  std::string meeting_id;
  std::string transcript;
  std::string provider_name;  // as stored or requested ("openai", "builtin-ai", ...)
  std::string model_name;
  std::string custom_prompt;
  std::string template_id;
  std::string email;      // hosted service only
  std::string device_id;  // hosted service only
  std::string language;   // lower case
  std::string run_id;     // the "processId" of its progress events
  std::string attempt_id;  // the summary row's current_attempt as the starter wrote it
  // Filled with the registration number right after registering (the gateway's starter).
  std::shared_ptr<std::atomic<std::uint64_t>> operation_slot;
  // Called on the run's thread once the run is over: nothing when it
  // returned, the failure's description when it ended by an unhandled
  // failure (and recorded nothing). Unset: nothing is called.
  std::function<void(const std::optional<std::string>& crash)> on_end;
};

class SummaryService {
 public:
  struct Collaborators {
    std::filesystem::path app_data_dir;  // empty: unknown
    std::shared_ptr<EventSink> events;
    std::shared_ptr<SummaryTaskRegistry> registry;
    std::shared_ptr<const templates::TemplateStore> templates;
    std::shared_ptr<SummaryServices> services;  // hooks of other areas
    // The managed AppState (its credit cache), or null before the database is up.
    std::function<std::shared_ptr<app::AppState>()> app_state;
    // The job manager, or null (nothing is paused for a built-in run).
    std::function<std::shared_ptr<jobs::JobManager>()> job_manager;
    // A recording is starting, running or stopping.
    std::function<bool()> recording_busy;
    // Runs a task once after a delay, off the calling thread.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> schedule;
  };

  explicit SummaryService(Collaborators c);
  ~SummaryService();
  SummaryService(const SummaryService&) = delete;
  SummaryService& operator=(const SummaryService&) = delete;

  // Starts the run on a thread of its own and returns at once. Refused
  // (false, nothing started) once `stop` has been called.
  bool start(std::shared_ptr<database::Pool> pool, SummaryRunRequest request);
  // The run itself, on the calling thread.
  void process_transcript_background(const std::shared_ptr<database::Pool>& pool, const SummaryRunRequest& request);
  // Cancels every run and joins the run threads.
  void stop();
  // Waits until no run thread is left (tests); false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

  SummaryTaskRegistry& registry() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::summary
