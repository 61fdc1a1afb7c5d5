/*
 * Keeps one entry per meeting, each with a registration number and a cancellation token. A run
 * registers first, its token is cancelled by a later registration or an explicit request, and the
 * run removes its own entry at the end, with the number telling old and new runs apart. Tokens are
 * copied out under the lock and cancelled after it is released, since their callbacks may call
 * back into the registry.
 */
#include "summary/registry.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"

namespace corvane::summary {

namespace {
constexpr const char* kLog = "app_lib::summary::service";
}

struct SummaryTaskRegistry::Impl {
  struct Entry {
    std::uint64_t registration = 0;
    jobs::CancelToken token;
  };
  std::atomic<std::uint64_t> next{1};
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> runs;  // guarded by mu
};

SummaryTaskRegistry::SummaryTaskRegistry() : impl_(std::make_unique<Impl>()) {}
SummaryTaskRegistry::~SummaryTaskRegistry() = default;

std::pair<std::uint64_t, jobs::CancelToken> SummaryTaskRegistry::register_summary_task(const std::string& meeting_id) {
  jobs::CancelToken token;
  const std::uint64_t id = impl_->next.fetch_add(1);
  std::optional<jobs::CancelToken> previous;
  {
    std::lock_guard lk(impl_->mu);
    // try_emplace leaves an existing entry untouched, so the old token can be saved before it is
    // overwritten. The new entry is in place before the old run is cancelled, so that run already
    // finds itself superseded when it reacts.
    auto [it, inserted] = impl_->runs.try_emplace(meeting_id, Impl::Entry{id, token});
    if (!inserted) {
      previous = it->second.token;
      it->second = Impl::Entry{id, token};
    }
  }
  // Cancelled outside the lock: a token runs its callbacks on this thread.
  if (previous) {
    CV_WARN(kLog, "Cancelling previous in-flight summary for meeting {} (duplicate api_process_transcript call)",
            meeting_id);
    previous->cancel();
  }
  CV_DEBUG(kLog, "Registered cancellation token #{} for meeting: {}", id, meeting_id);
  return {id, token};
}

void SummaryTaskRegistry::cleanup_summary_task(const std::string& meeting_id, std::uint64_t registration) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->runs.find(meeting_id);
  // The number protects a newer run: if run 1 was replaced by run 2, cleanup with 1 finds 2 and
  // erases nothing.
  if (it != impl_->runs.end() && it->second.registration == registration) {
    impl_->runs.erase(it);
    CV_INFO(kLog, "Cleaned up cancellation token #{} for meeting: {}", registration, meeting_id);
    return;
  }
  CV_DEBUG(kLog, "Skipping cleanup of cancellation token #{} for meeting {} (superseded by a newer registration)",
           registration, meeting_id);
}

bool SummaryTaskRegistry::cancel_summary_generation(const std::string& meeting_id) {
  std::optional<jobs::CancelToken> token;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->runs.find(meeting_id);
    if (it != impl_->runs.end()) token = it->second.token;
  }
  if (!token) {
    CV_DEBUG(kLog, "No active summary to cancel for meeting: {}", meeting_id);
    return false;
  }
  CV_INFO(kLog, "Cancelling summary generation for meeting: {}", meeting_id);
  token->cancel();
  return true;
}

bool SummaryTaskRegistry::is_summary_task_running(const std::string& meeting_id) const {
  std::lock_guard lk(impl_->mu);
  return impl_->runs.count(meeting_id) > 0;
}

bool SummaryTaskRegistry::is_summary_run_current(const std::string& meeting_id, std::uint64_t registration) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->runs.find(meeting_id);
  // A missing entry counts as current because a run removes its own entry before it asks; only a
  // different number means another run took over.
  return it == impl_->runs.end() || it->second.registration == registration;
}

void SummaryTaskRegistry::cancel_all_summaries() {
  // Copied first, so no token callback runs while the lock is held.
  std::vector<jobs::CancelToken> tokens;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, e] : impl_->runs) tokens.push_back(e.token);
  }
  for (auto& t : tokens) t.cancel();
}

}  // namespace corvane::summary
