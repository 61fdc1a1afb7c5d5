/*
 * Implements a cancellation flag that copies of a token share, with blocking waits and callbacks
 * that run once on the cancelling thread. A child hooks a callback into its parent, so cancelling
 * passes down but not up. Callbacks run outside the lock and may therefore use the token
 * themselves.
 */
#include "jobs/cancel_token.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace corvane::jobs {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // Starts at 1 because on_cancel() returns 0 for a callback that already ran.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // A child unhooks itself from its parent when it goes away.
  std::weak_ptr<State> parent;
  std::uint64_t parent_callback = 0;
  ~State() {
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(parent_callback);
    }
  }
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto c = std::make_shared<State>();
  std::weak_ptr<State> weak = c;
  // The parent keeps only a weak link, so dropped children cost nothing but
  // an empty callback.
  auto id = on_cancel([weak] {
    if (auto s = weak.lock()) CancelToken(s).cancel();
  });
  // Zero means the parent was already cancelled, so there is no hook to remember or remove.
  if (id == 0) {
    c->cancelled = true;
  } else {
    c->parent = s_;
    c->parent_callback = id;
  }
  return CancelToken(c);
}

void CancelToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard lk(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    // Emptying the map under the lock means a callback is either taken here or, if registered
    // later, run directly by on_cancel().
    run.swap(s_->callbacks);
  }
  s_->cv.notify_all();
  for (auto& [id, fn] : run) {
    try {
      fn();
    } catch (...) {
    }
  }
}

bool CancelToken::cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

bool CancelToken::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock lk(s_->mu);
  // True means cancelled, false that the time ran out first.
  return s_->cv.wait_for(lk, d, [&] { return s_->cancelled; });
}

std::uint64_t CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      auto id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  try {
    fn();
  } catch (...) {
  }
  return 0;
}

void CancelToken::remove_callback(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace corvane::jobs
