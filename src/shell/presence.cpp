/*
 * Joins bursts of triggers into a single loop of looks, each of which may show the pill. Without a
 * spawn function the loop runs on the caller's thread.
 */
#include "shell/presence.hpp"

#include "core/log.hpp"
#include "shell/overlay.hpp"

namespace corvane::shell {

namespace {
constexpr const char* kLog = "app_lib::overlay";
}  // namespace

RecordingPresence::RecordingPresence(Deps deps) : d_(std::move(deps)) {}

void RecordingPresence::follow_session_event(std::string_view name) {
  if (name == "recording-started") request();
}

void RecordingPresence::main_window_changed() { request(); }

void RecordingPresence::request() {
  {
    std::lock_guard lk(mu_);
    if (busy_) {
      again_ = true;
      return;
    }
    busy_ = true;
  }
  // Holding a shared_ptr keeps the object alive until the loop ends.
  auto run = [self = shared_from_this()] {
    for (;;) {
      self->look();
      // Locked only after the look: a request made meanwhile is seen here as again_, and a later
      // one finds busy_ false and starts a new loop.
      std::lock_guard lk(self->mu_);
      if (!self->again_) {
        self->busy_ = false;
        return;
      }
      self->again_ = false;
    }
  };
  if (d_.spawn)
    d_.spawn(std::move(run));
  else
    run();
}

void RecordingPresence::look() {
  if (!d_.overlay || !d_.recording || !d_.main_window_in_front) return;
  if (d_.overlay->shown() || !d_.recording()) return;
  const auto in_front = d_.main_window_in_front();
  if (!in_front || *in_front) return;
  CV_INFO(kLog, "A recording runs and the main window is not in front: showing the pill");
  if (auto st = d_.overlay->show(); !st) CV_WARN(kLog, "The pill could not be shown: {}", st.error().message);
}

}  // namespace corvane::shell
