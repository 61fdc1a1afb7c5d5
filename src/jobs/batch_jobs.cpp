/*
 * Carries progress and one final result from a worker to the thread blocked in run(), under one
 * mutex and condition variable per link. run() claims the link, loops on wait() to forward
 * reports, and turns the end into a job result through map_end(). A cancelled token sends it to
 * drain(), which sets the kind's flags and waits out the budget. finish() and give_up() exclude
 * each other under that mutex, so whichever comes first settles whether the worker's result
 * counts.
 */
#include "jobs/batch_jobs.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/log.hpp"
#include "jobs/engine_call_flags.hpp"
#include "jobs/worker_control.hpp"

namespace corvane::jobs {

namespace {
constexpr auto kParkPoll = std::chrono::milliseconds(100);
}

// ---------------------------------------------------------------- the link

void BatchRunLink::progress(ProgressReport report) {
  {
    std::lock_guard lk(mu_);
    if (runner_gone_ || result_ || closed_) return;
    progress_.push_back(std::move(report));
  }
  cv_.notify_all();
}

// A result is still accepted after close(), as closed_ is not tested here; wait() then reports
// Ended rather than Closed.
bool BatchRunLink::finish(BatchWorkerEnd end) {
  {
    std::lock_guard lk(mu_);
    if (result_ || gave_up_ || runner_gone_) return false;
    result_ = std::move(end);
  }
  cv_.notify_all();
  return true;
}

void BatchRunLink::close() {
  {
    std::lock_guard lk(mu_);
    if (result_) return;
    closed_ = true;
  }
  cv_.notify_all();
}

// `change` runs with mu_ held, which is what makes give_up() wait for it. It must not call back
// into this link, since the mutex is not recursive, and a long change holds up the runner for as
// long.
bool BatchRunLink::while_claimed(const std::function<void()>& change) {
  std::lock_guard lk(mu_);
  if (gave_up_ || runner_gone_) return false;
  change();
  return true;
}

bool BatchRunLink::given_up() const {
  std::lock_guard lk(mu_);
  return gave_up_.has_value() || runner_gone_;
}

double BatchRunLink::seconds_since_give_up() const {
  std::lock_guard lk(mu_);
  if (!gave_up_) return 0.0;
  return std::chrono::duration<double>(Clock::now() - *gave_up_).count();
}

BatchRunLink::Wake BatchRunLink::wait(const CancelToken& token) {
  // Registered before mu_ is taken, because on an already cancelled token the callback runs at
  // once on this thread and locks mu_ itself. Its empty lock keeps the notify from falling between
  // the waiter's test and its sleep, where it would be lost.
  auto id = token.on_cancel([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  Wake wake;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return token.cancelled() || result_ || closed_ || !progress_.empty(); });
    if (token.cancelled()) wake = Wake::Cancelled;
    else if (result_) wake = Wake::Ended;
    else if (closed_) wake = Wake::Closed;
    else wake = Wake::Progress;
  }
  token.remove_callback(id);
  return wake;
}

std::optional<ProgressReport> BatchRunLink::take_progress() {
  std::lock_guard lk(mu_);
  if (progress_.empty()) return std::nullopt;
  auto r = std::move(progress_.front());
  progress_.pop_front();
  return r;
}

bool BatchRunLink::wait_end(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return result_.has_value() || closed_; });
}

std::optional<BatchWorkerEnd> BatchRunLink::result() const {
  std::lock_guard lk(mu_);
  return result_;
}

bool BatchRunLink::give_up() {
  std::lock_guard lk(mu_);
  if (result_) return false;
  gave_up_ = Clock::now();
  return true;
}

void BatchRunLink::detach_runner() {
  std::lock_guard lk(mu_);
  runner_gone_ = true;
  progress_.clear();
}

// ---------------------------------------------------------------- the runners

BatchJob::BatchJob(BatchJobSpec spec) : spec_(std::move(spec)), unclaimed_link_(spec_.link) {}

BatchJob::~BatchJob() {
  // A job that never ran (cancelled or removed while queued) lets go of its
  // link here, so that a worker that reports later reaches nobody.
  std::shared_ptr<BatchRunLink> link;
  {
    std::lock_guard lk(link_mu_);
    link.swap(unclaimed_link_);
  }
  if (link) link->detach_runner();
}

JobKind BatchJob::kind() const { return kind_of(spec_.manifest); }

BatchJobKind BatchJob::batch_kind() const {
  return kind() == JobKind::Import ? BatchJobKind::Import : BatchJobKind::Retranscription;
}

const char* BatchJob::log_target() const {
  return kind() == JobKind::Import ? "app_lib::jobs::import_job" : "app_lib::jobs::retranscription_job";
}

const char* BatchJob::log_name() const { return kind() == JobKind::Import ? "import" : "retranscription"; }

JobSnapshot BatchJob::initial_snapshot() const {
  JobSnapshot s;
  s.kind = kind();
  s.state = JobState::Queued;
  s.resource_class = spec_.resource_class;
  s.display_title = spec_.display_title;
  s.provider = spec_.provider;
  s.model = spec_.model;
  s.meeting_id = spec_.meeting_id;
  s.stage = "queued";
  s.progress = 0.0f;
  s.retry_manifest = spec_.manifest;
  s.is_retryable = true;
  // Retranscriptions have no origin of their own.
  s.origin = kind() == JobKind::Import ? spec_.origin : JobOrigin::Desktop;
  s.created_at = now_utc();
  return s;
}

void BatchJob::request_pause() {
  spec_.workers->of(kind()).pause_requested.store(true);
  if (spec_.engine_calls) spec_.engine_calls->set_pause_requested(batch_kind(), true);
}

void BatchJob::request_resume() {
  spec_.workers->of(kind()).pause_requested.store(false);
  if (spec_.engine_calls) spec_.engine_calls->set_pause_requested(batch_kind(), false);
}

// A worker that is not in progress counts as parked. The flags are tested before the deadline, so
// a zero timeout still gets one look. With 250 ms the looks fall at about 0, 100, 200 and 300 ms,
// and the last one times out.
Status BatchJob::wait_until_parked(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto& f = spec_.workers->of(kind());
  for (;;) {
    if (f.parked.load() || !f.in_progress.load()) return Unit{};
    // A cancelled worker never parks: it ends.
    if (f.cancel_requested.load()) return Error::cancelled("job was cancelled");
    if (std::chrono::steady_clock::now() >= deadline)
      return Error::timed_out(fmt::format("timed out waiting for {} to park", log_name()));
    std::this_thread::sleep_for(kParkPoll);
  }
}

JobRunResult BatchJob::map_end(const BatchWorkerEnd& end) const {
  if (const auto* outcome = std::get_if<JobOutcome>(&end)) return RunCompleted{*outcome};
  const auto& text = std::get<std::string>(end);
  // Either kind's own cancellation ends the job cancelled, drained or not.
  const char* cancelled = kind() == JobKind::Import ? kImportCancelledText : kRetranscriptionCancelledText;
  // The text must equal that of the job's own kind: an import that ends with "Retranscription
  // cancelled" is a failure.
  if (text == cancelled) return RunCancelled{};
  return RunFailed{text};
}

JobRunResult BatchJob::run(CancelToken token, ProgressSender progress) {
  std::shared_ptr<BatchRunLink> link;
  {
    std::lock_guard lk(link_mu_);
    // The swap leaves the member null, so a second run() fails below instead of sharing the link,
    // and the destructor has nothing left to detach.
    link.swap(unclaimed_link_);
  }
  if (!link)
    return RunFailed{kind() == JobKind::Import ? "ImportJob run called twice" : "RetranscribeJob run called twice"};

  // Runs on every way out of run(), so later progress is dropped and a later finish() answers
  // false.
  struct Detach {
    BatchRunLink& l;
    ~Detach() { l.detach_runner(); }
  } detach{*link};

  // The worker's last steps ("complete") reach the job before its end does.
  auto forward_queued = [&] {
    while (auto r = link->take_progress()) (void)progress.offer(std::move(*r));
  };
  for (bool cancelled = false; !cancelled;) {
    switch (link->wait(token)) {
      case BatchRunLink::Wake::Cancelled:
        cancelled = true;
        break;
      case BatchRunLink::Wake::Ended:
        forward_queued();
        return map_end(*link->result());
      case BatchRunLink::Wake::Closed:
        forward_queued();
        return RunFailed{kind() == JobKind::Import ? "Import pipeline closed without reporting a result"
                                                   : "Retranscription pipeline closed without reporting a result"};
      case BatchRunLink::Wake::Progress:
        // Takes one report per wake-up, so a cancel is noticed between two reports and not after
        // the whole backlog.
        if (auto r = link->take_progress()) (void)progress.offer(std::move(*r));
        break;
    }
  }
  return drain(*link);
}

JobRunResult BatchJob::drain(BatchRunLink& link) {
  // The worker leaves a pause point and sees the cancel at its next check.
  auto& flags = spec_.workers->of(kind());
  // Cancel is set before pause is cleared, so a worker released from its pause point already finds
  // the cancel.
  flags.cancel_requested.store(true);
  flags.pause_requested.store(false);
  if (spec_.engine_calls) {
    spec_.engine_calls->set_cancel_requested(batch_kind(), true);
    spec_.engine_calls->set_pause_requested(batch_kind(), false);
  }
  const auto deadline = BatchRunLink::Clock::now() + spec_.drain_budget;
  if (link.wait_end(deadline)) {
    if (auto end = link.result()) return map_end(*end);
    return RunCancelled{};  // closed without a result while draining
  }
  // give_up() refuses only when a result is there, so the dereference holds. With a 30 s budget,
  // an outcome reported just after the wait expires but before this call still ends the job as
  // completed, although it was cancelled.
  if (!link.give_up()) return map_end(*link.result());  // it ended right at the deadline
  CV_WARN(log_target(), "{}: cancellation drain timed out after {}s \u2014 declaring Cancelled with worker still in flight",
          log_name(), std::chrono::duration_cast<std::chrono::seconds>(spec_.drain_budget).count());
  return RunCancelled{};
}

}  // namespace corvane::jobs
