#pragma once
// What the desktop program's areas share at run time: the app data folder,
// the event stream, the managed state registry, the async runtime and the
// command dispatcher. Each area registers its commands and start-up steps
// through `void register_<area>(AppContext&)` (see cmake/CorvaneArea.cmake).
// Part of corvane_app_api, the library every area links; it knows no area.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_api/state_registry.hpp"
#include "core/event_sink.hpp"

namespace corvane {
class Runtime;
}

namespace corvane::app {

class AppContext;
class Dispatcher;
struct CommandSpec;

// Start-up steps run in ascending order. The numbers follow the setup order
// of the desktop program; areas pick the slot of their step. Slots whose
// owner is still being built say who fills them.
namespace startup_order {
inline constexpr int kSessionMarker = 100;
inline constexpr int kFeatureFlags = 150;
inline constexpr int kDevices = 200;
inline constexpr int kGatewayConfig = 300;
// Installs the bundled diarization models (the speaker diarization service).
inline constexpr int kDiarizationModels = 400;
inline constexpr int kJobManager = 500;
inline constexpr int kJobsSpillSweep = 510;  // right after the job manager
inline constexpr int kTray = 600;
// Starts the notification system in the background and registers its
// handlers and desktop identity (src/notifications fills it).
inline constexpr int kNotifications = 700;
// The three engine steps, in this order: the Whisper folders and engine,
// the parakeet folders and engine, the summary model manager.
inline constexpr int kWhisperEngine = 800;
inline constexpr int kParakeetEngine = 810;
inline constexpr int kSummaryModelManager = 820;
inline constexpr int kEngines = kWhisperEngine;  // the first of the three
inline constexpr int kDatabase = 900;
inline constexpr int kGatewaySchema = 1000;
inline constexpr int kGatewayStart = 1100;
// Refreshes the MCP entries of the desktop AI clients after the gateway
// started (the command-line client's MCP integration fills it).
inline constexpr int kMcpRefresh = 1150;
inline constexpr int kHostedCredits = 1200;
inline constexpr int kConfigDefaults = 1300;
inline constexpr int kTemplates = 1400;
inline constexpr int kShortcut = 1500;
// Starts meeting detection in the background when its configuration asks
// for it (src/detection fills it).
inline constexpr int kDetection = 1600;
}  // namespace startup_order

struct StartupStep {
  int order = 0;
  std::string name;
  bool needs_window = false;  // skipped by window-free runs (corvane-invoke, tests)
  // Returns false when the step failed in a way that must end start-up
  // (only the app data folder and the database start do).
  std::function<bool(AppContext&)> run;
  // The step acts on what the data folder's running program owns (its live
  // meetings, jobs, spill files, gateway, detection, client entries): only
  // the folder's owner runs it, never a run beside that program.
  bool owner_only = false;
};

namespace exit_order {
inline constexpr int kHeartbeat = 100;
inline constexpr int kJobDrain = 200;
inline constexpr int kSummaryRuns = 250;  // before the database closes: runs record their cancellation
inline constexpr int kDatabase = 300;
inline constexpr int kSummaryEngine = 400;
inline constexpr int kAnalytics = 450;  // after the jobs and the summary engine stopped reporting
inline constexpr int kSessionMarker = 500;
}  // namespace exit_order

// Steps run at exit in ascending order (after the quit guard let the exit
// through). The app core drains background jobs itself between kHeartbeat
// and kDatabase, through the ActiveWork hooks. `run` returns true when the step did its work, false when it
// failed, was skipped or timed out; the exit sequence logs which.
struct ExitStep {
  int order = 0;
  std::string name;
  std::function<bool(AppContext&)> run;
  // Longest wait for the step; an overrunning step is logged and left behind.
  int timeout_ms = 15000;
};

class AppContext {
 public:
  AppContext(std::filesystem::path app_data_dir, std::shared_ptr<EventSink> events,
             std::shared_ptr<Runtime> runtime);
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  EventSink& events() { return *events_; }
  std::shared_ptr<EventSink> events_ptr() { return events_; }
  StateRegistry& states() { return states_; }
  Runtime& runtime() { return *runtime_; }
  Dispatcher& dispatcher() { return *dispatcher_; }

  void add_command(CommandSpec spec);
  void add_startup_step(StartupStep step);
  void add_exit_step(ExitStep step);

  // A run beside the program that owns the data folder (corvane-invoke
  // while CorvanePro runs): the owner-only start-up steps are skipped, and
  // the database opens without its launch maintenance. Set before start-up.
  void set_beside_owner(bool beside) { beside_owner_ = beside; }
  bool beside_owner() const { return beside_owner_; }

  // Runs the registered start-up steps in order; with `with_window` false the
  // steps that need a window are skipped, beside the owner the owner-only ones. Returns false when a step that
  // must succeed failed (the rest are then not run).
  bool run_startup(bool with_window);
  // The exit clean-up (app/exit_cleanup.hpp) with the default budgets.
  // Returns false when a step overran its limit and was left running.
  bool run_exit_steps();
  std::vector<ExitStep> exit_steps() const { return exit_; }
  // An exit step that leaves work running on threads of its own (a cloud
  // request nobody waits for any more, a worker past its bound) names it
  // here; the exit then ends the process without destructors under it.
  void leave_running(std::string what);
  std::vector<std::string> left_running() const;
  // The thread of an exit step that overran its limit: it uses this
  // context, so the context keeps it and, should it be destroyed after all
  // (a run inside a test, which starts the program again), waits for it
  // before anything of the context goes.
  void keep_step_thread(std::thread thread);

 private:
  std::filesystem::path app_data_dir_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<Runtime> runtime_;
  StateRegistry states_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<StartupStep> startup_;
  std::vector<ExitStep> exit_;
  bool beside_owner_ = false;
  mutable std::mutex left_mu_;
  std::vector<std::string> left_running_;  // guarded by left_mu_
  std::vector<std::thread> step_threads_;  // guarded by left_mu_
};

}  // namespace corvane::app
