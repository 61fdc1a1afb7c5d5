#pragma once
// Hooks through which the quit guard and the exit clean-up ask the areas
// that own long-running work about it. The app core manages one ActiveWork
// before the areas register; an area sets the hooks it owns in its register
// function (single-threaded, before any command runs). Unset hooks mean
// "no such work".
#include <cstddef>
#include <functional>

namespace corvane::app {

struct ActiveWork {
  // Background jobs (the job manager).
  std::function<std::size_t()> active_job_count;
  std::function<void()> cancel_all_jobs;
  // Whether a recording is in progress (the recording session owner).
  std::function<bool()> is_recording;
};

}  // namespace corvane::app
