#pragma once
// Child programs (FFmpeg and other helpers), started with an argument vector
// through posix_spawn and never through a shell.
//
// Every descriptor of this program is opened close-on-exec, so the child
// inherits only the three standard streams set up here. `run_child` runs a
// program to completion: the calling thread feeds its standard input while
// two threads of the call drain standard output and error, so no pipe can
// fill up and stall either side; every run has a time limit, and a run that
// overruns it or is cancelled kills the child and reaps it before returning.
// `ChildProcess` is the long-lived form (one encoder fed for a whole
// recording): its owner reads and writes the pipes itself, and the child is
// killed and reaped when the owner drops it.
//
// Both block; call them from a thread that may wait (a worker or a thread of
// the owner), never from a capture callback or an async runtime worker.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane {

struct ChildCommand {
  std::string program;            // absolute path of the executable
  std::vector<std::string> args;  // arguments after the program name
};
// "program arg1 arg2 ..." for log lines (no quoting; not for a shell).
std::string describe_command(const ChildCommand& cmd);

struct RunLimits {
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  // When it becomes true the child is killed and the run ends as cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // Output kept per stream; the rest is read and dropped (the child never stalls).
  std::size_t max_output_bytes = 4u << 20;
  int nice = 0;  // added to the child's scheduling niceness (0: unchanged)
  // Told the child's process id as soon as it is started, on the calling
  // thread; by the time run_child returns, the child has been reaped.
  std::function<void(pid_t)> on_started;
};

struct ChildResult {
  int exit_code = -1;  // -1 when the child ended by a signal
  int signal = 0;      // the signal that ended it, 0 otherwise
  bool timed_out = false;
  bool cancelled = false;
  std::string out;
  std::string err;
  // Feeding standard input failed (the child closed it before reading everything).
  std::optional<std::string> write_error;
  bool exited_ok() const { return exit_code == 0 && !timed_out && !cancelled; }
  // "exit code 1", "signal 9", "time limit exceeded", "cancelled".
  std::string status_text() const;
};

// Runs the program to completion. `input` absent: standard input reads from
// /dev/null. Fails (Io) only when the child cannot be started; everything
// after that is reported in the ChildResult.
Result<ChildResult> run_child(const ChildCommand& cmd, std::optional<std::string_view> input, const RunLimits& limits);

// A started child with pipes to its three standard streams.
class ChildProcess {
 public:
  struct Options {
    bool pipe_stdin = true;   // false: /dev/null
    bool pipe_stdout = true;  // false: /dev/null
    bool pipe_stderr = true;  // false: /dev/null, or this program's own with inherit_stderr
    bool inherit_stderr = false;
    int nice = 0;
    // "NAME=value" entries added to (or replacing those of) this program's environment.
    std::vector<std::string> extra_env;
  };
  static Result<std::unique_ptr<ChildProcess>> spawn(const ChildCommand& cmd, const Options& options);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Pipe ends owned by this object (-1 when not piped or closed). The stdin
  // end is non-blocking; the other two are blocking.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();

  // Writes what the pipe takes within `wait`: the number of bytes written (0
  // when the pipe stayed full). Io error when the child closed its end.
  // Never raises SIGPIPE.
  Result<std::size_t> write_stdin_some(std::string_view bytes, std::chrono::milliseconds wait);
  // Writes all of `bytes`; TimedOut when the child took nothing for `stall`.
  Status write_stdin(std::string_view bytes, std::chrono::milliseconds stall);

  // Waits for the child to end; the wait status, or none on a time-out.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL and reap; a no-op when it has already been reaped.
  void kill();
  // SIGKILL without reaping; safe from another thread than the owner's (the
  // owner's next write, wait or kill then sees the child gone).
  void signal_kill() const;
  bool reaped() const { return reaped_; }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int pidfd_ = -1;
  std::atomic<bool> reaped_{false};
  int status_ = 0;
};

// Exit code or signal of a wait status, as ChildResult fills them.
void decode_wait_status(int status, ChildResult& into);

}  // namespace corvane
