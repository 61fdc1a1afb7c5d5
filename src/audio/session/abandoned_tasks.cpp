// Transcription tasks a stop left behind, and the tally that counts their
// segments once.
#include "audio/session/abandoned_tasks.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/session/session_record.hpp"
#include "audio/transcription/task.hpp"
#include "core/log.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::recording_commands";

struct Abandoned {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;  // guarded by mu
};

Abandoned& abandoned() {
  // Never destroyed: a detached thread may still report to it while the
  // process's static objects are torn down.
  static auto* a = new Abandoned;
  return *a;
}
}  // namespace

void UntranscribedTally::add(std::uint64_t n) {
  if (n && open_.load() && session_) session_->add_incomplete_chunks(n);
}

bool abandon_transcription_task(std::shared_ptr<transcription::TranscriptionTask> task) {
  if (!task) return true;
  if (task->finished()) {
    task.reset();  // nothing runs: the join is immediate
    return true;
  }
  auto& a = abandoned();
  {
    std::lock_guard lk(a.mu);
    ++a.running;
  }
  // Detached on purpose: the engine call the task's worker is inside may
  // take as long as the engine takes, and nothing may wait for it but the
  // program's exit, which is bounded.
  std::thread([task = std::move(task)]() mutable {
    task.reset();
    CV_INFO(kLog, "[TX_DRAIN] the abandoned transcription task has ended");
    auto& a = abandoned();
    {
      std::lock_guard lk(a.mu);
      --a.running;
    }
    a.cv.notify_all();
  }).detach();
  return false;
}

std::size_t abandoned_transcription_tasks() {
  auto& a = abandoned();
  std::lock_guard lk(a.mu);
  return a.running;
}

void wait_for_abandoned_transcription() {
  auto& a = abandoned();
  std::unique_lock lk(a.mu);
  a.cv.wait(lk, [&] { return a.running == 0; });
}

namespace {
// Registered when the first thread is let go, so after the libraries that
// thread still uses (the speech detector's runtime among them): it runs
// before their static objects are destroyed.
void wait_for_let_go_threads_at_exit() {
  auto& a = abandoned();
  std::unique_lock lk(a.mu);
  if (!a.cv.wait_for(lk, kLetGoExitWait, [&] { return a.running == 0; }))
    CV_WARN(kLog, "the process ends while {} recording thread(s) still run", a.running);
}
}  // namespace

void hold_exit_for_thread() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(wait_for_let_go_threads_at_exit); });
  auto& a = abandoned();
  std::lock_guard lk(a.mu);
  ++a.running;
}

void release_exit_for_thread() {
  auto& a = abandoned();
  {
    std::lock_guard lk(a.mu);
    --a.running;
  }
  a.cv.notify_all();
}

}  // namespace corvane::audio::session
