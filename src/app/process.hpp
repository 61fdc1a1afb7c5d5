#pragma once
// Building and tearing down the back end of the desktop program, shared by
// the program itself and by window-free runs (corvane-invoke, tests).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "core/data_folder_lock.hpp"

namespace corvane::app {

// How long the runtime's tasks still running at the end get to finish
// after the exit steps, in a window-free run (its caller may still wait on
// them).
inline constexpr std::chrono::milliseconds kRuntimeGrace{5000};
// The same once the user quit the desktop program: the window is gone and
// the exit steps closed the library, so what those tasks do (a command
// waiting on a slow service, typically) reaches nobody; the quit waits for
// them no longer than this.
inline constexpr std::chrono::milliseconds kQuitRuntimeGrace{250};

struct RunningApp {
  // Declared first so that it is released last, after everything below.
  std::optional<DataFolderLock> data_folder_lock;
  std::shared_ptr<Runtime> runtime;
  std::unique_ptr<AppContext> ctx;
  // A run beside the data folder's owner (DataFolderUse::Shared): who that
  // is, as the refused lock names it ("the data folder is in use by process
  // 4242"). Empty when this run owns the folder.
  std::string owner;
  // Stops a recording in progress before the program ends (see
  // kExitStopBound); `why` names what asked, for the log. True when no stop
  // runs any more; false when the stop overran the bound and still runs:
  // then the process must end without its exit steps (std::_Exit), leaving
  // the meeting to the next launch's recovery.
  bool finish_recording(std::string_view why, std::chrono::milliseconds bound = kExitStopBound);
  // Runs the exit steps and stops the runtime, whose tasks still running
  // get `runtime_grace` to finish (window-free runs: kRuntimeGrace). Safe to
  // call twice.
  void shutdown(std::chrono::milliseconds runtime_grace = kRuntimeGrace);
  // True after shutdown() when an exit step overran its limit and still
  // runs: end the process with std::_Exit rather than returning from main.
  bool left_work_behind() const { return left_behind_; }
  ~RunningApp();

 private:
  bool shut_down_ = false;
  bool left_behind_ = false;
};

// Called first by each program's entry: every file and folder the program
// and its child processes create (FFmpeg writes the meetings' audio) is the
// user's alone from its creation, whatever umask the program was started
// with. Files the user asks for in places of their own (exports, the
// desktop entry) set their mode themselves.
void keep_new_files_private();

// How a start treats an app data folder that another process owns (holds its
// lock, see core/data_folder_lock.hpp).
enum class DataFolderUse {
  // The desktop program: a second owner is refused with a message.
  Exclusive,
  // corvane-invoke: runs beside a running owner, leaving it its launch
  // steps (owner-only start-up steps, the database's launch maintenance);
  // it never starts or ends the crash-evidence session marker.
  Shared,
};

// Resolves the app data folder, takes its lock, starts logging, registers
// every area and runs the start-up steps that need no window. Returns null
// after printing the reason to stderr when start-up cannot go on.
std::unique_ptr<RunningApp> start_headless(std::shared_ptr<EventSink> events,
                                           DataFolderUse use = DataFolderUse::Exclusive);

// How the desktop program's start shows, in its window, a data folder that
// another process owns as it starts (corvane-invoke running a command, most
// often): the start waits for it as for a busy library (the same wait,
// database::library_wait()), the window saying who holds it, and says why
// the program cannot start when the wait ends first.
struct FolderWait {
  std::function<void(const StartupNotice&)> show;
  // Waits about that long while the window answers; false when the user or
  // a signal stopped the start.
  std::function<bool(std::chrono::milliseconds)> pause;
};

// The desktop program's start: the same, except that `attach_host` connects
// the window host's facilities (tray, windows, shortcut) to the areas after
// their wiring, and every start-up step runs, those that need a window too.
std::unique_ptr<RunningApp> start_with_window(std::shared_ptr<EventSink> events,
                                              const std::function<void(AppContext&)>& attach_host,
                                              const FolderWait& folder_wait);

}  // namespace corvane::app
