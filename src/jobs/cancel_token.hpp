#pragma once
// A cancellation token shared by value. Cancelling is synchronous and
// idempotent; a child token is cancelled with its parent. Runners check it
// (cancelled(), or wait_for() to sleep until it fires) and may register a
// callback that runs once when it fires.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvane::jobs {

class CancelToken {
 public:
  CancelToken();  // a fresh root token

  // A token cancelled when this one is (and on its own).
  CancelToken child() const;

  void cancel() const;
  bool cancelled() const;

  // Sleeps until the token is cancelled or the duration has passed; answers
  // whether it is cancelled.
  bool wait_for(std::chrono::milliseconds d) const;

  // Calls `fn` once when the token is cancelled: at once (on this thread)
  // when it already is, else on the thread that cancels it. Answers an id
  // for remove_callback (0 when it ran at once).
  std::uint64_t on_cancel(std::function<void()> fn) const;
  void remove_callback(std::uint64_t id) const;

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace corvane::jobs
