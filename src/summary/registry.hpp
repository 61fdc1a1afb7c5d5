#pragma once
// The registry of running summaries: per meeting the one run in flight, with
// its cancellation token and registration number. A second run for a meeting
// cancels the first; cancel requests (the cancel command, meeting deletion,
// the gateway) find the run here; status reads ask whether a run is live;
// and a run asks whether it is still the meeting's current one before it
// writes its outcome.
//
// One instance lives in the application's managed state. All operations
// are thread-safe, never fail and hold the one lock only for a map lookup
// and at most one change (cancelling a token under it only marks the token).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "jobs/cancel_token.hpp"

namespace corvane::summary {

class SummaryTaskRegistry {
 public:
  SummaryTaskRegistry();
  ~SummaryTaskRegistry();
  SummaryTaskRegistry(const SummaryTaskRegistry&) = delete;
  SummaryTaskRegistry& operator=(const SummaryTaskRegistry&) = delete;

  // Registers a new run for the meeting (cancelling the run it replaces) and
  // hands it a fresh token; registration numbers start at 1 and only grow.
  std::pair<std::uint64_t, jobs::CancelToken> register_summary_task(const std::string& meeting_id);
  // Removes the meeting's entry only when it still carries `registration`.
  void cleanup_summary_task(const std::string& meeting_id, std::uint64_t registration);
  // Cancels the meeting's run (its entry stays until the run cleans up);
  // false when none is registered.
  bool cancel_summary_generation(const std::string& meeting_id);
  bool is_summary_task_running(const std::string& meeting_id) const;
  // True when the meeting has no entry or its entry carries `registration`.
  bool is_summary_run_current(const std::string& meeting_id, std::uint64_t registration) const;
  // Cancels every run (application exit).
  void cancel_all_summaries();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::summary
