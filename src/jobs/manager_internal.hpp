#pragma once
// Internals of the job manager shared by its source files (not for other areas).
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "core/event_sink.hpp"
#include "jobs/engine_call_flags.hpp"
#include "jobs/manager.hpp"
#include "jobs/queue.hpp"
#include "jobs/worker_control.hpp"

namespace corvane::jobs {

inline constexpr const char* kLogManager = "app_lib::jobs::manager";
inline constexpr const char* kLogScheduler = "app_lib::jobs::scheduler";
inline constexpr const char* kLogCommands = "app_lib::jobs::commands";

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The bounded progress channel between a runner and its pump.
struct ProgressSender::Channel {
  static constexpr std::size_t kCapacity = 32;
  std::mutex mu;
  std::deque<ProgressReport> items;
  bool closed = false;
  std::function<void()> notify;  // wakes the pump; cleared when the pump ends

  bool offer(ProgressReport r);
  std::optional<ProgressReport> try_pop();
  bool closed_and_empty();
  void close();
  // Closes the channel and forgets the pump (the manager is going away).
  void detach();
};

// The outcome of one run thread, as the driver sees it.
struct StarterFailed {
  std::string error;
};
struct RunPanicked {
  std::string what;
};
using ThreadResult = std::variant<JobRunResult, StarterFailed, RunPanicked>;

// Shared between a run thread and its driver.
struct RunSlot {
  std::mutex mu;
  bool done = false;
  bool abandoned = false;
  std::optional<ThreadResult> result;
  std::function<void()> on_done;  // posts the driver's completion handler
  JobId id;
  JobKind kind = JobKind::Import;
  std::shared_ptr<ProgressSender::Channel> channel;
  std::atomic<bool> thread_finished{false};
};

struct Driver;

struct Record {
  JobSnapshot snap;
  CancelToken token;
  std::shared_ptr<JobRunner> runner;
  std::mutex starter_mu;
  JobStarter starter;              // guarded by starter_mu; empty: none (or already taken)
  std::shared_ptr<Driver> driver;  // the job's driver task
};

struct JobManager::Core : std::enable_shared_from_this<JobManager::Core> {
  Core(boost::asio::io_context& io, std::shared_ptr<EventSink> events, Options opt)
      : io(io), events(std::move(events)), opt(opt) {}
  ~Core() {
    for (auto& [slot, t] : threads)
      if (t.joinable()) t.detach();
  }

  boost::asio::io_context& io;
  std::shared_ptr<EventSink> events;
  Options opt;

  mutable std::mutex probes_mu;
  Probes probes;
  DiarizationRunnerFactory diarization_factory;
  RetryEnqueuer import_retry;
  RetryEnqueuer retranscription_retry;
  ImportSubmitter import_submitter;
  bool recording_busy() const;
  bool summary_generating() const;
  bool force_quit() const;
  void release_engine(BatchJobKind k) const;
  void released(const std::vector<JobId>& ids) const;  // Probes::job_released, for each

  // The job table, in insertion order.
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Record>> jobs;  // guarded by mu
  // Notified (with mu) whenever a job changes state or leaves the table.
  std::condition_variable state_cv;
  std::shared_ptr<Record> find_locked(const JobId& id) const;  // caller holds mu
  void notify_state_change();

  JobQueue queue;

  // The pause and cancel flags of the workers (handed to the runners).
  std::shared_ptr<WorkerControl> workers = std::make_shared<WorkerControl>();
  // What the speech engines' batch-job abort check reads (for the runs and job control).
  std::shared_ptr<EngineCallFlags> engine_calls = std::make_shared<EngineCallFlags>();
  CancelToken shutdown_token;
  std::mutex retry_mu;
  std::mutex pfr_mu;
  std::vector<JobId> paused_for_recording;

  // Run threads, and how many of them outlived their job.
  std::mutex threads_mu;
  std::condition_variable threads_cv;                                   // a run thread finished (with threads_mu)
  std::list<std::pair<std::shared_ptr<RunSlot>, std::thread>> threads;  // guarded by threads_mu
  std::atomic<int> abandoned_runs{0};
  std::atomic<bool> stopped{false};
  void reap_threads();
  void stop();

  // ---- the job events, in the order the manager decided them
  // A change of the table and its event are queued together, under `mu`
  // (queue_event), so a report checked against a job that is still live is
  // queued before the job's end, and one checked after it is dropped. The
  // queue is delivered outside every lock, by one thread at a time.
  std::mutex events_mu;
  std::condition_variable events_cv;                                  // a batch was delivered (with events_mu)
  // One queued event; `on_failure` (when set) logs a delivery the sink
  // refused, with the sink's error text.
  struct Outgoing {
    std::string name;
    nlohmann::ordered_json payload;
    std::function<void(const std::string& error)> on_failure;
  };
  std::deque<Outgoing> outbox;                                        // guarded by events_mu
  std::uint64_t events_queued = 0;                                    // guarded by events_mu
  std::uint64_t events_delivered = 0;                                 // guarded by events_mu
  std::optional<std::thread::id> delivering;                          // guarded by events_mu
  // Queues one event; the caller may hold `mu`. Nothing is called here.
  // Without `on_failure` a refused delivery goes unreported here.
  void queue_event(std::string_view name, nlohmann::ordered_json payload,
                   std::function<void(const std::string& error)> on_failure = {});
  // Delivers the queue (unless the manager has stopped); returns once what
  // was queued before the call has reached the sink. Called with no lock
  // held. A listener that emits while its thread delivers returns at once:
  // its event follows when the listener is done.
  void flush_events();
  // queue_event, then flush_events.
  void emit(std::string_view name, nlohmann::ordered_json payload,
            std::function<void(const std::string& error)> on_failure = {});

  Result<JobId> enqueue(EnqueueRequest request);
  Status conflict_scan_locked(const std::string& meeting_id, std::optional<std::uint64_t> count) const;
  // Records a terminal state; answers the snapshot when the job was live.
  // `message` (when given) is the one the job ends with: an import's warning.
  std::optional<JobSnapshot> finish_job(const JobId& id, JobState state, std::optional<std::string> error,
                                        std::optional<std::string> meeting_id,
                                        std::optional<std::string> message = std::nullopt);
  void mark_running(const JobId& id);
  void emit_progress(const JobId& id, const ProgressReport& r);
  void cancel(const JobId& id);
  void reconcile_orphans();
  // `announce`: queue "job-paused" (pausing) with the change.
  std::optional<JobKind> pause(const JobId& id, bool announce = false);
  bool pause_and_release(const JobId& id);
  Status resume(const JobId& id);
  std::vector<JobId> pause_all_pausable() const;
  void spawn_pause_ack_watch(const JobId& id, JobKind kind);
  void spawn_recording_pause_watcher();
  std::vector<JobId> take_paused_for_recording();
  std::vector<JobId> pause_for_recording_start(const std::function<void()>& wait_parked);
};

// The driver of one job; its handlers run on its own strand.
struct Driver : std::enable_shared_from_this<Driver> {
  Driver(std::shared_ptr<JobManager::Core> core, JobId id, std::shared_ptr<JobRunner> runner, CancelToken token,
         JobKind kind);
  enum class Phase { Waiting, Locked, Resource, Running, Done };

  std::shared_ptr<JobManager::Core> core;
  JobId id;
  std::shared_ptr<JobRunner> runner;
  CancelToken token;
  JobKind kind;
  Strand strand;
  boost::asio::steady_timer timer;
  boost::asio::steady_timer grace;
  Phase phase = Phase::Waiting;
  bool holds_lock = false;
  bool grace_armed = false;
  bool drain_logged = false;
  bool drain_limit_logged = false;
  std::optional<std::chrono::steady_clock::time_point> drain_since;
  std::atomic<std::uint64_t> cancel_cb{0};
  std::shared_ptr<RunSlot> slot;
  // The run's progress pump has passed on its last report: the job's end is
  // recorded only then, so no report of the run follows its terminal event.
  bool pump_ended = false;
  std::atomic<bool> ended{false};  // the driver has finished (reconciliation reads it)

  void start();
  void abort();  // forced removal: drop the driver where it waits
  // Test seam: end the driver without finishing its job.
  void lose();

 private:
  void on_cancelled();
  void on_lock();
  void resource_pass();
  void start_run();
  void on_pump_ended();
  void on_run_done();
  void on_grace();
  void end();
  void finish_cancelled();
};

}  // namespace corvane::jobs
