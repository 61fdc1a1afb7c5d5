#pragma once
// The import and retranscription entry points, and the owner of their
// workers. One `ImportService` per program, managed state
// (AppContext::states()); the UI commands, the gateway's host bridge and the
// job retry all go through it.
//
// `enqueue_import` and `start_retranscription` check what can be checked at
// once (the provider, the source file, the meeting's folder, a recording
// that is finishing saving) and queue a job with the job manager. When the
// job's turn comes its start routine claims the kind's in-progress flag and
// the batch-job slot (each waited for at most 30 s) and starts the worker on
// a thread this service owns; the worker reports through the job's link and
// the legacy events, and gives the flag and the slot back when it ends.
//
// Thread-safe. `stop` (the exit step) waits a bounded time for the workers.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "imports/batch_run.hpp"
#include "imports/services.hpp"
#include "jobs/types.hpp"

namespace corvane::jobs {
class BatchRunLink;
class JobManager;
}  // namespace corvane::jobs

namespace corvane::imports {

class JobJournal;

struct ImportRequest {
  std::string source_path;
  std::string title;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  jobs::JobOrigin origin = jobs::JobOrigin::Desktop;
  bool retry = false;  // a retry of a failed or cancelled import
};

struct RetranscriptionRequest {
  std::string meeting_id;
  std::optional<std::string> meeting_folder_path;  // when given, it must be the meeting's folder
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> display_title;
  std::optional<double> span_start_s;
  bool retry = false;
};

// {"message": "Import enqueued", "jobId": ...}
nlohmann::ordered_json import_started_json(const jobs::JobId& id);
// {"meeting_id": ..., "message": "Retranscription enqueued", "jobId": ...}
nlohmann::ordered_json retranscription_started_json(const std::string& meeting_id, const jobs::JobId& id);

class ImportService : public std::enable_shared_from_this<ImportService> {
 public:
  struct Options {
    std::chrono::milliseconds start_wait{30'000};  // each of a start routine's two waits
    std::chrono::milliseconds start_poll{100};
    std::chrono::milliseconds drain_budget{30'000};  // a cancelled worker's time to stop
    PauseTimings pause;
  };

  explicit ImportService(ImportServices services);
  ImportService(ImportServices services, Options options);
  ~ImportService();  // stops (bounded) and detaches what is still running
  ImportService(const ImportService&) = delete;
  ImportService& operator=(const ImportService&) = delete;

  // Start-up and wiring (before the first job), and tests.
  void update_services(const std::function<void(ImportServices&)>& edit);
  ImportServices services() const;
  void set_options(Options options);

  // Queues an import; the job id, or the refusal the user reads.
  [[nodiscard]] Result<jobs::JobId> enqueue_import(const ImportRequest& request);
  // Queues a retranscription; the job id, or the refusal.
  [[nodiscard]] Result<jobs::JobId> start_retranscription(const RetranscriptionRequest& request);

  // The start-up pass over the journal of workers an earlier run left.
  std::size_t reconcile_interrupted_jobs();
  // The transcript changes a killed run left between its folder and its
  // library (settle_interrupted_changes); the meetings put back.
  std::size_t settle_interrupted_changes();
  // Before the exit cancels every job: the import and retranscription jobs
  // still waiting in the queue (no worker journals them) are journaled, so
  // that the next start lists them as failed, to be retried, like those the
  // exit stops while they run. Answers how many.
  std::size_t journal_queued_jobs();
  // The user is done with a job (dismissed, cleared, retried): its journal
  // entry, if any, goes, so that no later start lists it again.
  void forget_journaled_job(const jobs::JobId& id);
  // Waits up to `bound` for the running workers; answers whether all ended.
  bool stop(std::chrono::milliseconds bound);
  // Cloud requests that cancelled or paused workers abandoned and that have
  // not come back yet (nobody waits for their answer).
  std::size_t abandoned_requests_in_flight() const;
  // Workers running now.
  std::size_t running_workers() const;

 private:
  struct Worker;
  [[nodiscard]] Status claim(jobs::JobKind kind);
  [[nodiscard]] Status start_import_worker(const jobs::JobId& id, const ImportRequest& request,
                                           const std::string& scope_id, std::shared_ptr<jobs::BatchRunLink> link);
  [[nodiscard]] Status start_retranscription_worker(const jobs::JobId& id, const RetranscriptionRequest& request,
                                                    const std::string& scope_id,
                                                    std::shared_ptr<jobs::BatchRunLink> link);
  void import_worker(jobs::JobId id, ImportRequest request, std::string scope_id,
                     std::shared_ptr<jobs::BatchRunLink> link);
  void retranscription_worker(jobs::JobId id, RetranscriptionRequest request, std::string scope_id,
                              std::shared_ptr<jobs::BatchRunLink> link);
  // A worker's last step: its journal entry goes, unless the program's exit
  // stopped it (see stopped_by_exit in service.cpp).
  void end_journal_entry(const jobs::JobId& id, bool kept_for_next_start);
  void spawn(std::function<void()> body);
  void reap();
  void keep(std::list<std::future<void>> stragglers);

  mutable std::mutex mu_;
  ImportServices services_;  // guarded by mu_
  Options options_;          // guarded by mu_
  std::unique_ptr<JobJournal> journal_;

  mutable std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by workers_mu_
  std::list<std::future<void>> stragglers_;     // guarded by workers_mu_: abandoned cloud requests
};

}  // namespace corvane::imports
