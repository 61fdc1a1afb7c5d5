#include "app/process.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "app_api/active_work.hpp"
#include "app_api/dispatcher.hpp"
#include "app/wiring.hpp"
#include "core/crash_evidence.hpp"
#include "core/log.hpp"
#include "core/logging_setup.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "database/finalize.hpp"
#include "database/library_wait.hpp"
#include "platform/process/file_locks.hpp"

namespace corvane::app {

bool RunningApp::finish_recording(std::string_view why, std::chrono::milliseconds bound) {
  auto work = ctx ? ctx->states().get<ActiveWork>() : nullptr;
  if (!work || !work->stop_recording_for_exit) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // On a thread of its own: a stop that overruns is left running, and the
  // caller ends the process without waiting for it.
  auto result = std::make_shared<std::promise<bool>>();
  auto finished = result->get_future();
  std::thread([work, result, why = std::string(why), deadline] {
    bool stopped = false;
    try {
      stopped = work->stop_recording_for_exit(why, kExitDrainWindow, deadline);
    } catch (const std::exception& e) {
      CV_ERROR("app_lib", "The recording's stop at exit failed: {}", e.what());
    }
    result->set_value(stopped);
  }).detach();
  // A little past the deadline, so that a stop ending right at it counts.
  if (finished.wait_until(deadline + std::chrono::seconds(1)) != std::future_status::ready) {
    CV_ERROR("app_lib", "The recording's stop did not end within {} s of the exit request ({}); ending without it",
             std::chrono::duration_cast<std::chrono::seconds>(bound).count(), why);
    return false;
  }
  return finished.get();
}

void RunningApp::shutdown(std::chrono::milliseconds runtime_grace) {
  if (shut_down_) return;
  shut_down_ = true;
  if (ctx) left_behind_ = !ctx->run_exit_steps();
  if (left_behind_) {
    // A step still runs on the runtime or its own thread; joining the
    // runtime could wait for it forever.
    log::shutdown_logging();
    return;
  }
  if (runtime) {
    // Tasks still running on the runtime get a bounded time to finish.
    auto rt = runtime;
    auto done = std::make_shared<std::promise<void>>();
    auto stopped = done->get_future();
    std::thread([rt, done] {
      rt->stop();
      done->set_value();
    }).detach();
    if (stopped.wait_for(runtime_grace) != std::future_status::ready) {
      const auto busy = rt->stats().busy_workers;
      CV_WARN("app_lib", "{} runtime task(s) still running {} ms after the exit steps; ending without them", busy,
              runtime_grace.count());
      left_behind_ = true;
    }
  }
  log::shutdown_logging();
}

RunningApp::~RunningApp() {
  shutdown();
  // An audio rebuild calls this run's launch services: it ends before the
  // context does (the program itself ends without destructors under one).
  database::join_audio_rebuilds();
}

void keep_new_files_private() {
  constexpr mode_t kOwnerOnly = 077;  // no bit for the group or others
  ::umask(kOwnerOnly);
}

namespace {

// The crash-evidence marker: written as the first start-up step, marked
// clean as the last exit step.
void register_session_marker(AppContext& ctx) {
  ctx.add_startup_step({startup_order::kSessionMarker, "session marker", false, [](AppContext& c) {
                          crash::start_session_marker(c.app_data_dir());
                          return true;
                        }});
  // Written at the start of the setup, before any service below has started.
  ctx.add_startup_step({startup_order::kSessionMarker + 1, "setup banner", false, [](AppContext&) {
                          CV_INFO("app_lib", "Application setup complete");
                          return true;
                        }});
  ctx.add_exit_step({exit_order::kSessionMarker, "clean-end marker", [](AppContext& c) {
                       crash::mark_clean_end(c.app_data_dir());
                       return true;
                     }});
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;
// How often the wait for the data folder looks again.
constexpr std::chrono::milliseconds kFolderLookEvery{250};

// The process that owns the data folder, as its lock file names it.
std::optional<platform::process::LockHolder> folder_owner(const std::filesystem::path& data) {
  if (auto pid = DataFolderLock::recorded_holder(data)) return platform::process::process_of(*pid);
  return std::nullopt;
}

// "corvane-invoke (process 4242)", or the lock's own words when its file
// names no process.
std::string folder_holder(const std::filesystem::path& data, const Error& refused) {
  if (auto owner = folder_owner(data)) return platform::process::describe_holders({*owner});
  return refused.message;
}

// Another copy of the desktop program owns the folder (one the desktop's
// single-instance hand-over did not reach: no session bus): a second copy
// is refused at once rather than waiting for the first to end.
bool owned_by_the_program(const std::filesystem::path& data) {
  auto owner = folder_owner(data);
  return owner && owner->name == "CorvanePro";
}

// The desktop program started while another process owns the data folder:
// the window says so and the start waits for the folder, as long as it
// waits for a busy library. The lock, or why there is none: Conflict when
// the wait ended first (the window then says so), Cancelled when the user
// or a signal stopped it.
Result<DataFolderLock> wait_for_folder(const std::filesystem::path& data, const FolderWait& wait, Error refused) {
  const auto total = database::library_wait();
  const auto deadline = Clock::now() + total;
  std::optional<std::string> shown;
  for (;;) {
    const std::string holder = folder_holder(data, refused);
    if (Clock::now() >= deadline) {
      // Not logged: the log file lies in the folder another process owns.
      std::fprintf(stderr, "Corvane Pro: the data folder %s stayed in use by %s for %lld s; not starting.\n",
                   data.c_str(), holder.c_str(), static_cast<long long>(total.count()));
      wait.show({StartupNotice::Kind::FolderLocked, data, holder, total, {}});
      return Error::conflict("the data folder stayed in use by " + holder);
    }
    if (shown != holder) {
      if (!shown)
        std::fprintf(stderr, "Corvane Pro: the data folder %s is in use by %s; waiting up to %lld s for it\n",
                     data.c_str(), holder.c_str(), static_cast<long long>(total.count()));
      const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
      wait.show({StartupNotice::Kind::FolderBusy, data, holder, total, std::max(left, std::chrono::seconds(0))});
      shown = holder;
    }
    if (!wait.pause(kFolderLookEvery)) return Error::cancelled("the start was stopped while the data folder was in use");
    auto again = DataFolderLock::acquire(data);
    if (again || !again.error().is(ErrorKind::Conflict)) return again;
    refused = again.error();
  }
}

std::unique_ptr<RunningApp> start(std::shared_ptr<EventSink> events, DataFolderUse use,
                                  const std::function<void(AppContext&)>* attach_host,
                                  const FolderWait* folder_wait) {
  auto data = app_data_dir();
  crash::process_entry(data);
  if (!data) {
    std::fprintf(stderr, "Corvane Pro: cannot resolve the app data folder (set HOME or XDG_DATA_HOME)\n");
    return nullptr;
  }
  if (auto made = create_private_dirs(*data); !made) {
    std::fprintf(stderr, "Corvane Pro: cannot create the app data folder: %s\n", made.error().message.c_str());
    return nullptr;
  }
  // Before anything writes to the folder (the log file included).
  auto app = std::make_unique<RunningApp>();
  bool owner_running = false;
  auto lock = DataFolderLock::acquire(*data);
  if (!lock && lock.error().is(ErrorKind::Conflict) && use == DataFolderUse::Exclusive && folder_wait &&
      folder_wait->show && folder_wait->pause &&
      !owned_by_the_program(*data)) {
    lock = wait_for_folder(*data, *folder_wait, lock.error());
    if (!lock && !lock.error().is(ErrorKind::Io)) return nullptr;  // the window said why (or the user stopped it)
  }
  std::string lock_file_problem;
  if (lock) {
    lock_file_problem = lock->file_problem();
    app->data_folder_lock.emplace(std::move(*lock));
  } else if (lock.error().is(ErrorKind::Conflict)) {
    if (use == DataFolderUse::Exclusive) {
      std::fprintf(stderr,
                   "Corvane Pro is already running for the data folder %s (%s); not starting a second copy.\n",
                   data->c_str(), lock.error().message.c_str());
      return nullptr;
    }
    owner_running = true;
    app->owner = lock.error().message;
    std::fprintf(stderr,
                 "Corvane Pro is running on this data folder (%s); its launch work (recovery of its meetings, "
                 "jobs, sweeps, gateway) is left to it.\n",
                 lock.error().message.c_str());
  } else {
    // Without the lock, a tool started beside the program would take the
    // folder for its own and run the launch recovery on its live meetings;
    // a tool without it cannot tell whether the program runs.
    std::fprintf(stderr, "Corvane Pro: the data folder %s cannot be locked (%s); not starting.\n", data->c_str(),
                 lock.error().message.c_str());
    if (folder_wait && folder_wait->show)
      folder_wait->show({StartupNotice::Kind::FolderUnlockable, *data, {}, {}, {}, lock.error().message, {}});
    return nullptr;
  }
  if (auto logging = log::init_file_logging(*data); !logging)
    std::fprintf(stderr, "Corvane Pro: the log file cannot be opened (%s); logging to stderr\n",
                 logging.error().message.c_str());
  if (!lock_file_problem.empty())
    CV_WARN("app_lib", "The data folder is locked, but its lock file does not name this process ({}); a process "
                       "the folder refuses is not told which one holds it",
            redact_for_log(lock_file_problem));
  app->runtime = std::make_shared<Runtime>();
  app->ctx = std::make_unique<AppContext>(*data, std::move(events), app->runtime);
  // The marker is the desktop program's: a window-free run never starts or
  // ends one, so the evidence of a program that crashed stays for its next
  // start, and a running program's marker stays its own.
  if (use == DataFolderUse::Exclusive) register_session_marker(*app->ctx);
  app->ctx->set_beside_owner(owner_running);
  register_all_areas(*app->ctx);
  wire_areas(*app->ctx);
  if (attach_host && *attach_host) (*attach_host)(*app->ctx);
  if (!app->ctx->run_startup(/*with_window=*/attach_host != nullptr)) {
    std::fprintf(stderr, "Corvane Pro: start-up failed; see the log\n");
    app->shutdown();
    return nullptr;
  }
  return app;
}

}  // namespace

std::unique_ptr<RunningApp> start_headless(std::shared_ptr<EventSink> events, DataFolderUse use) {
  return start(std::move(events), use, nullptr, nullptr);
}

std::unique_ptr<RunningApp> start_with_window(std::shared_ptr<EventSink> events,
                                              const std::function<void(AppContext&)>& attach_host,
                                              const FolderWait& folder_wait) {
  return start(std::move(events), DataFolderUse::Exclusive, &attach_host, &folder_wait);
}

}  // namespace corvane::app
