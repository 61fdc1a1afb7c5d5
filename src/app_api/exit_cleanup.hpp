#pragma once
// The exit clean-up, run once after the quit guard let the exit through:
// exit steps before the job drain (heartbeat flush), the job drain through
// the ActiveWork hooks, the later steps (database checkpoint, summary
// engine), then the clean-end marker. Every
// step is bounded in time; failures are logged as failures and never stop
// the exit.
#include <chrono>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace corvane::app {

class AppContext;

struct ExitOptions {
  int drain_polls = 50;
  std::chrono::milliseconds drain_interval{200};
};

enum class DrainOutcome { NoJobManager, Drained, SkippedForceQuit, TimedOut };

struct ExitReport {
  struct Line {
    log::Level level;
    std::string text;
  };
  std::vector<Line> lines;  // what the sequence logged, in order
  DrainOutcome drain = DrainOutcome::NoJobManager;
  std::vector<std::string> failed_steps;  // steps that failed or timed out
  // A step overran its time limit and still runs on its own thread: the
  // process should end without running destructors under it.
  bool left_behind = false;
};

ExitReport run_exit_sequence(AppContext& ctx, const ExitOptions& options = {});

}  // namespace corvane::app
