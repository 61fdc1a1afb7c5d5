#pragma once
// The job manager: the one process-wide table of background jobs and the
// single global queue in which they run one at a time.
//
// Every job gets a driver on the async runtime: it waits its turn on the
// queue (first come, first served), waits until no recording, built-in
// summary or cancelled worker needs the machine, calls the job's start
// routine, marks the job running, runs the runner on a thread of its own,
// records the terminal state, emits its event and only then lets the next
// job start. A progress pump per running job carries the runner's reports
// to the table and to "job-progress", at most one every 200 ms.
//
// All methods are thread-safe. The table's lock is held only for short
// sections, never across a callback or an event emission. Methods that wait
// (cancel_and_wait_terminal, pause_and_wait_parked, has_cancelling_jobs,
// shutdown) block the calling thread on a condition variable and are always
// bounded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jobs/cancel_token.hpp"
#include "jobs/runner.hpp"
#include "jobs/types.hpp"

namespace boost::asio {
class io_context;
}
namespace corvane {
class EventSink;
}

namespace corvane::jobs {

// Why a diarization was submitted.
enum class DiarizationAttempt : std::uint8_t { Initial = 0, Retry = 1, Rerun = 2 };
std::string_view to_string(DiarizationAttempt a);  // "initial", "retry", "rerun"

struct DiarizationRequest {
  std::string meeting_id;
  std::optional<std::uint64_t> requested_speaker_count;
  JobOrigin origin = JobOrigin::Desktop;
  DiarizationAttempt attempt = DiarizationAttempt::Initial;
};

// Plug-in points of the job kinds whose runners live in other areas.
// Builds the diarization runner of a request (it resolves the meeting's
// folder), or refuses with the text the user reads.
using DiarizationRunnerFactory = std::function<Result<std::shared_ptr<JobRunner>>(const DiarizationRequest&)>;
// Starts the same work again from a retry manifest (builds the runner and
// its start routine and enqueues them); answers the new job id or the
// refusal.
class JobManager;
class WorkerControl;
class EngineCallFlags;
using RetryEnqueuer = std::function<Result<JobId>(JobManager&, const JobParams&)>;
// Queues a new import on behalf of `origin` (the gateway submits with
// JobOrigin::Agent); answers the new job id or the refusal.
using ImportSubmitter = std::function<Result<JobId>(const ImportParams&, JobOrigin origin)>;

// What enqueue() adds to the table.
struct EnqueueRequest {
  std::shared_ptr<JobRunner> runner;
  // Called with the job id once its turn has come, before the runner runs.
  // Empty: none.
  JobStarter starter;
  // Refuse the job (Conflict) when a live diarization of the same meeting was
  // asked for another speaker count than `speaker_count`.
  bool refuse_conflicting_diarization = false;
  std::optional<std::uint64_t> speaker_count;
};

class JobManager {
 public:
  struct Options {
    std::chrono::milliseconds resource_poll{100};
    // A cancelled worker that is still draining holds the next job back at
    // most this long; then the job starts anyway (with a warning).
    std::chrono::milliseconds drain_wait_limit{60'000};
    // A runner that has not answered this long after its job was cancelled
    // is abandoned: the job ends cancelled and its late answer is discarded.
    std::chrono::milliseconds cancel_grace{40'000};
    std::chrono::milliseconds progress_interval{200};
    std::chrono::milliseconds pause_ack_poll{250};
    std::chrono::milliseconds wait_poll{100};
    int shutdown_polls = 50;
    std::chrono::milliseconds shutdown_poll_interval{200};
    std::chrono::milliseconds watcher_tick{1000};
    std::chrono::milliseconds watcher_gate_poll{500};
  };

  // What the manager asks of other areas. Unset probes answer false.
  struct Probes {
    // A recording is starting, active or stopping.
    std::function<bool()> recording_busy;
    // The built-in summary engine is generating.
    std::function<bool()> summary_generating;
    // The user confirmed quitting despite active work.
    std::function<bool()> force_quit_requested;
    // Releases the local transcription engine held by a paused batch job.
    std::function<void(BatchJobKind)> release_engine;
    // An ended job the user is done with: dismissed, cleared, removed, or
    // superseded by its retry. Called without the table's lock.
    std::function<void(const JobId&)> job_released;
  };

  JobManager(boost::asio::io_context& io, std::shared_ptr<EventSink> events);
  // `engine_calls`: the process's engine-call flags (the jobs area's managed
  // state, whose check the engines were handed); null: a fresh object.
  JobManager(boost::asio::io_context& io, std::shared_ptr<EventSink> events, Options options,
             std::shared_ptr<EngineCallFlags> engine_calls = nullptr);
  // Cancels every job, stops delivering events and joins the runner threads
  // that end within a short bound (the others are left to end by themselves).
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  void set_probes(Probes probes);
  // Changes some probes and keeps the others.
  void update_probes(const std::function<void(Probes&)>& edit);

  // The pause and cancel flags this manager shares with the workers of its
  // jobs' runners (see jobs/worker_control.hpp).
  std::shared_ptr<WorkerControl> worker_control() const;
  // The engine-call mark and the pause and cancel requests that the speech
  // engines' batch-job abort check reads (see jobs/engine_call_flags.hpp).
  std::shared_ptr<EngineCallFlags> engine_call_flags() const;

  // Job kinds plug in here once their runners exist.
  void set_diarization_factory(DiarizationRunnerFactory factory);
  DiarizationRunnerFactory diarization_factory() const;
  void set_retry_enqueuer(JobKind kind, RetryEnqueuer enqueuer);  // Import or Retranscription
  RetryEnqueuer retry_enqueuer(JobKind kind) const;
  void set_import_submitter(ImportSubmitter submitter);
  ImportSubmitter import_submitter() const;
  // The probes the commands consult.
  bool recording_busy() const;
  bool summary_generating() const;

  // ---- enqueue and queries ----
  // Answers the new job, or the live job of the same meeting the request was
  // folded into (diarization); a refusal stores nothing.
  [[nodiscard]] Result<JobId> enqueue(EnqueueRequest request);
  // A job without a start routine and without a conflict check (never refused).
  JobId enqueue(std::shared_ptr<JobRunner> runner);
  // Conflict: "A diarization is already running for this meeting. Cancel it first."
  [[nodiscard]] Status check_diarization_conflict(const std::string& meeting_id,
                                                  std::optional<std::uint64_t> requested_speaker_count) const;
  // Serialises retries; the lock is free again when the guard goes away.
  std::unique_lock<std::mutex> retry_guard();

  std::optional<JobSnapshot> get(const JobId& id) const;
  // The job was retried as `new_id`: it is released (Probes::job_released).
  void set_superseded_by(const JobId& id, const JobId& new_id);
  void set_meeting_id(const JobId& id, const std::string& meeting_id);
  bool has_active_or_paused_job() const;
  bool has_live_retranscription_for_meeting(const std::string& meeting_id) const;
  bool has_live_import_for_meeting(const std::string& meeting_id) const;
  std::optional<std::uint64_t> preserved_speaker_count(const JobId& id) const;
  bool has_local_whisper_active() const;
  // Whether a job of `kind` is live (queued, running, paused or stopping).
  bool has_live_job_of(JobKind kind) const;
  // Every job, newest first (ties by id).
  std::vector<JobSnapshot> list() const;
  // Jobs in a live state.
  std::size_t live_count() const;

  // A job that was still live when an earlier run of the program ended (its
  // kind journals such jobs): added to the table with its snapshot and no
  // driver, then demoted by reconciliation like any orphan (failed, with
  // "job-failed"), so that it can be retried. Answers its id.
  JobId restore_interrupted(std::shared_ptr<JobRunner> runner, JobSnapshot snapshot);

  // ---- running and cancelling ----
  // Asks a queued, running, pausing, paused or resuming job to stop.
  void cancel(const JobId& id);
  // Demotes live jobs whose driver has ended without finishing them.
  void reconcile_orphans();

  // ---- pausing and resuming ----
  // Running, pausable job -> pausing; answers its kind, else nothing.
  std::optional<JobKind> pause(const JobId& id);
  // The full pause step: pause, release the engine of a batch job, emit
  // "job-paused" (pausing) and watch for the worker to park. Answers
  // whether the job was paused.
  bool pause_and_release(const JobId& id);
  // Succeeds also for unknown or not paused jobs; a refusal (Conflict) says
  // what holds the job back.
  [[nodiscard]] Status resume(const JobId& id);
  std::vector<JobId> pause_all_pausable() const;
  struct PauseWait {
    bool paused = false;
    Status parked;           // a failed park wait leaves the job pausing
    bool cancelled = false;  // `caller` fired during the park wait (the job stays pausing)
  };
  // With `caller`, the park wait ends early when that token fires.
  PauseWait pause_and_wait_parked(const JobId& id, std::chrono::milliseconds timeout,
                                  std::optional<CancelToken> caller = std::nullopt);
  void set_paused_for_recording(std::vector<JobId> ids);
  std::vector<JobId> take_paused_for_recording();
  // Starts the watcher that keeps jobs paused while a recording is busy and
  // resumes them after it (one per recording start).
  void spawn_recording_pause_watcher();
  // A recording is about to start: pauses every running pausable job (its
  // worker parks at its next pause point and gives the engine up), calls
  // `wait_parked` (the start's bounded wait for the workers) and hands the
  // jobs to the recording's pause watcher, which resumes them after the
  // recording. Should no recording follow (the start failed), they are
  // resumed once no recording is busy. Answers the ids it paused.
  std::vector<JobId> pause_for_recording_start(const std::function<void()>& wait_parked);

  // ---- waits, removal, exit ----
  // Succeeds once the job is terminal or gone; TimedOut: "timed out waiting
  // for job {id} to reach terminal state".
  [[nodiscard]] Status cancel_and_wait_terminal(const JobId& id, std::chrono::milliseconds timeout);
  // Whether cancelled work was still draining at the time-out; nothing when
  // `caller` fired first.
  std::optional<bool> has_cancelling_jobs(std::chrono::milliseconds timeout,
                                          std::optional<CancelToken> caller = std::nullopt);
  void dismiss(const JobId& id);
  void clear_completed();
  void force_remove(const JobId& id);
  // Cancels every job at once (no state change by itself).
  void cancel_all();
  // Whether cancel_all (the program's exit) has been called.
  bool all_cancelled() const;
  // The exit drain: cancels every job and, unless force-quit was requested,
  // waits for the live jobs to end within the poll budget. Answers true when
  // no live job was left, false when the drain was skipped or gave up.
  bool shutdown();

  struct Core;

 private:
  friend struct TestAccess;
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::jobs
