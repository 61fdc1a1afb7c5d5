#pragma once
// The job manager's side of an import or a retranscription.
//
// The heavy work of such a job runs in a worker (src/imports) that the job's
// start routine launches; the worker never calls the manager. It reports
// through a `BatchRunLink` made when the job is enqueued: its progress, and
// once, how it ended. `ImportJob` and `RetranscribeJob` are the two runners:
// their run() forwards the progress to the job's channel, maps the worker's
// end to the job's result, carries pause and cancel requests to the worker
// through the kind's flags (WorkerControl, EngineCallFlags) and, once a
// cancelled worker has not stopped within the drain budget, gives the run up.
//
// A run given up is final: the job is recorded cancelled, and the worker,
// whenever it ends, learns that nobody took its result (finish() answers
// false) and must undo what it made. A change the worker makes to stored data
// goes through `while_claimed`, which the runner cannot give the run up
// across, so a job recorded cancelled never has its meeting created or
// changed afterwards.
//
// Thread-safe; run() blocks the manager's run thread (see jobs/runner.hpp).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "jobs/runner.hpp"
#include "jobs/types.hpp"

namespace corvane::jobs {

class WorkerControl;
class EngineCallFlags;

// How a batch worker ended: its outcome, or the failure text ("Import
// cancelled" / "Retranscription cancelled" when it stopped on a cancel).
using BatchWorkerEnd = std::variant<JobOutcome, std::string>;

class BatchRunLink {
 public:
  using Clock = std::chrono::steady_clock;

  // ---- the worker's side ----
  // Queued for the runner; dropped once the runner has ended.
  void progress(ProgressReport report);
  // How the work ended. Answers true when the runner takes it; false when the
  // run was given up (or ended) before, or a result was already reported:
  // then nobody will see it, and the worker undoes what it made.
  bool finish(BatchWorkerEnd end);
  // The worker is gone without reporting (its thread ended); the runner then
  // answers the "pipeline closed" failure. Idempotent; ignored after finish.
  void close();
  // Runs `change` while the run is still claimed: the runner cannot give the
  // run up meanwhile. False (and `change` not run) once it was given up.
  bool while_claimed(const std::function<void()>& change);
  bool given_up() const;
  // Seconds since the run was given up (0 when it was not).
  double seconds_since_give_up() const;

  // ---- the runner's side ----
  enum class Wake { Cancelled, Ended, Closed, Progress };
  // Waits until the token fires, the worker ended or closed, or a progress
  // report is queued; tested in that order.
  Wake wait(const CancelToken& token);
  std::optional<ProgressReport> take_progress();
  // Waits until the worker ended or closed, or `deadline` passed (false).
  bool wait_end(Clock::time_point deadline);
  // The result, when one was reported.
  std::optional<BatchWorkerEnd> result() const;
  // Gives the run up unless a result is there; answers whether it was given up.
  bool give_up();
  // The runner has answered: later progress goes nowhere.
  void detach_runner();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ProgressReport> progress_;       // guarded by mu_
  std::optional<BatchWorkerEnd> result_;      // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  bool runner_gone_ = false;                  // guarded by mu_
  std::optional<Clock::time_point> gave_up_;  // guarded by mu_
};

// What both runners are made of.
struct BatchJobSpec {
  JobParams manifest;  // the retry manifest (its kind is the job's kind)
  std::string display_title;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> meeting_id;  // retranscription: the meeting
  JobOrigin origin = JobOrigin::Desktop;
  ResourceClass resource_class = ResourceClass::LocalWhisper;
  std::shared_ptr<BatchRunLink> link;
  std::shared_ptr<WorkerControl> workers;
  std::shared_ptr<EngineCallFlags> engine_calls;  // null: none
  // How long a cancelled worker may take to stop before the run is given up.
  std::chrono::milliseconds drain_budget{30'000};
};

class BatchJob : public JobRunner {
 public:
  explicit BatchJob(BatchJobSpec spec);
  ~BatchJob() override;

  JobKind kind() const override;
  ResourceClass resource_class() const override { return spec_.resource_class; }
  JobSnapshot initial_snapshot() const override;
  bool is_retryable() const override { return true; }
  JobRunResult run(CancelToken token, ProgressSender progress) override;
  void request_pause() override;
  void request_resume() override;
  bool is_pausable() const override { return true; }
  Status wait_until_parked(std::chrono::milliseconds timeout) override;

 private:
  BatchJobKind batch_kind() const;
  const char* log_target() const;
  const char* log_name() const;  // "import" / "retranscription"
  JobRunResult map_end(const BatchWorkerEnd& end) const;
  JobRunResult drain(BatchRunLink& link);

  BatchJobSpec spec_;
  std::mutex link_mu_;
  std::shared_ptr<BatchRunLink> unclaimed_link_;  // guarded by link_mu_; taken by the first run()
};

// The two runners (twins; they differ in their kind, texts and mapping of a
// worker's cancellation).
class ImportJob final : public BatchJob {
 public:
  using BatchJob::BatchJob;
};
class RetranscribeJob final : public BatchJob {
 public:
  using BatchJob::BatchJob;
};

inline constexpr const char* kImportCancelledText = "Import cancelled";
inline constexpr const char* kRetranscriptionCancelledText = "Retranscription cancelled";

}  // namespace corvane::jobs
