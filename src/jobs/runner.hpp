#pragma once
// The interface every job kind implements for the job manager, and what the
// manager hands to a runner while it runs.
//
// A runner's run() is called once, on a thread the manager owns for that run
// (never on the async runtime), and may block. It must check its cancel
// token (cancelled(), wait_for(), on_cancel()) and answer Cancelled soon
// after it fires. A runner that does not is given a bounded grace period;
// after it the job is recorded cancelled, the queue moves on, and whatever
// the runner answers later is discarded.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "jobs/cancel_token.hpp"
#include "jobs/types.hpp"

namespace corvane::jobs {

// How a run ended.
struct RunCompleted {
  JobOutcome outcome;
};
struct RunFailed {
  std::string error;
};
struct RunCancelled {};
using JobRunResult = std::variant<RunCompleted, RunFailed, RunCancelled>;

// The sending end of a job's bounded progress channel (32 places). offer()
// never waits: a report is dropped when the channel is full or closed (the
// manager closes it when run() returns). Copies share the channel.
class ProgressSender {
 public:
  struct Channel;
  ProgressSender() = default;
  explicit ProgressSender(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
  // Answers whether the report was queued.
  bool offer(ProgressReport report) const;
  bool offer(std::string stage, float progress, std::optional<std::string> message = std::nullopt) const {
    return offer(ProgressReport{std::move(stage), progress, std::move(message)});
  }

 private:
  std::shared_ptr<Channel> c_;
};

class JobRunner {
 public:
  virtual ~JobRunner() = default;

  virtual JobKind kind() const = 0;
  virtual ResourceClass resource_class() const = 0;
  // The job's first snapshot (stage "queued", progress 0, state queued, ...).
  // The manager overwrites id, state, createdAt, startedAt, finishedAt and
  // isRetryable when it enqueues the job.
  virtual JobSnapshot initial_snapshot() const = 0;
  virtual bool is_retryable() const { return true; }

  // The job's work; see the file comment.
  virtual JobRunResult run(CancelToken token, ProgressSender progress) = 0;

  // Ask the kind's worker to park at its next pause point / withdraw that.
  virtual void request_pause() = 0;
  virtual void request_resume() = 0;
  virtual bool is_pausable() const { return true; }
  // Blocks until the worker has parked (or has no work in progress); fails
  // (TimedOut) when the time-out passes first, (Cancelled) "job was
  // cancelled" when the job was cancelled instead of parking.
  virtual Status wait_until_parked(std::chrono::milliseconds timeout) = 0;

  // The meeting under which enqueue folds a new job into a live one
  // (diarization jobs answer their meeting id).
  virtual std::optional<std::string> dedup_meeting_id() const { return std::nullopt; }
};

// A one-shot start routine called with the job id once the job's turn has
// come and before its runner runs; a failure fails the job with its message.
// It may block (start routines bound their own waits).
using JobStarter = std::function<Status(const JobId&)>;

}  // namespace corvane::jobs
