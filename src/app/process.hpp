#pragma once
// Building and tearing down the back end of the desktop program, shared by
// the program itself and by window-free runs (corvane-invoke, tests).
#include <memory>

#include "app/app_context.hpp"

namespace corvane::app {

struct RunningApp {
  std::shared_ptr<Runtime> runtime;
  std::unique_ptr<AppContext> ctx;
  // Runs the exit steps and stops the runtime. Safe to call twice.
  void shutdown();
  // True after shutdown() when an exit step overran its limit and still
  // runs: end the process with std::_Exit rather than returning from main.
  bool left_work_behind() const { return left_behind_; }
  ~RunningApp();

 private:
  bool shut_down_ = false;
  bool left_behind_ = false;
};

// Resolves the app data folder, starts logging, registers every area and runs
// the start-up steps that need no window. Returns null after printing the
// reason to stderr when start-up cannot go on.
std::unique_ptr<RunningApp> start_headless(std::shared_ptr<EventSink> events);

}  // namespace corvane::app
