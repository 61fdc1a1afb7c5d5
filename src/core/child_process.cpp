/*
 * Starts a program with its standard streams on pipes or /dev/null, and either leaves it to an
 * owner to feed and wait for, or runs it to its end. `spawn` prepares the descriptors, signal
 * state and environment, then keeps the parent's pipe ends in a `ChildProcess`. `run_child` builds
 * on it: two threads empty the output pipes while the calling thread writes input, then waits in
 * short slices that check the deadline and the cancel flag. Those threads write straight into the
 * result, so they are joined before it is returned. The `reaped_` flag is shared by the wait and
 * kill paths and stops them from using a process id that has been given back.
 */
#include "core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a waiting run looks at its cancel flag.
constexpr milliseconds kCancelTick{100};
// After the child is reaped, how long its output pipes may stay open (held by
// a grandchild) before the drain threads give up on them.
constexpr milliseconds kDrainGrace{2000};

std::string errno_text(int e) { return std::strerror(e); }

// Resets the descriptor to -1, so closing twice is harmless and cannot hit an unrelated file that
// was later given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Blocks SIGPIPE on this thread while a pipe is written, so that writing to
// a child that has gone away fails with EPIPE instead of ending the program.
// A SIGPIPE raised meanwhile is taken off the thread before the mask is restored.
class SigpipeBlock {
 public:
  // Notes whether a SIGPIPE was already pending before this guard blocks the signal. Such a signal
  // belongs to other code and must stay pending.
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    // Only a signal caused by our own write is consumed. It has to go before the old mask returns,
    // because unblocking with it still pending would deliver it. The zero timeout makes the call
    // return at once when nothing is pending.
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

// Gives -1 when the system call is unavailable or fails; waiting then falls back to short sleeps
// and killing to the plain process id.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Reads one pipe to its end (or until `abort_fd` fires), keeping at most
// `limit` bytes.
void drain_pipe(int fd, int abort_fd, std::size_t limit, std::string& into) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {abort_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The abort is checked before the data, so a grandchild that keeps writing cannot hold this
    // thread here.
    if (fds[1].revents) return;
    // A hang-up without data must still lead to a read, since only a read returning 0 confirms the
    // end of the pipe.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      if (r == 0) return;
      // With a limit of 10, 8 bytes kept and 5 just read, room is 2 and the other 3 bytes are
      // dropped. Later reads get room 0 but still empty the pipe. The comparison keeps the
      // unsigned subtraction from wrapping.
      std::size_t room = into.size() < limit ? limit - into.size() : 0;
      into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(r)));
    }
  }
}

}  // namespace

std::string describe_command(const ChildCommand& cmd) {
  std::string s = cmd.program;
  for (const auto& a : cmd.args) {
    s += ' ';
    s += a;
  }
  return s;
}

std::string ChildResult::status_text() const {
  // The two flags come first because a run stopped by `run_child` carries exit code -1 and signal
  // 0, which would otherwise read as "exit code -1".
  if (timed_out) return "time limit exceeded";
  if (cancelled) return "cancelled";
  if (signal != 0) return "signal " + std::to_string(signal);
  return "exit code " + std::to_string(exit_code);
}

// A child that calls exit(3) gives code 3 and signal 0; one ended by SIGKILL gives code -1 and
// signal 9. Any other status leaves `into` as it was.
void decode_wait_status(int status, ChildResult& into) {
  if (WIFEXITED(status)) {
    into.exit_code = WEXITSTATUS(status);
    into.signal = 0;
  } else if (WIFSIGNALED(status)) {
    into.exit_code = -1;
    into.signal = WTERMSIG(status);
  }
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ChildCommand& cmd, const Options& options) {
  // Starting at -1 lets `close_all` run after a partial failure: pipes that were never made are
  // skipped.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
      (options.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    // Saved first, because the closes that follow may overwrite errno.
    int e = errno;
    close_all();
    return Error::io("cannot create pipes: " + errno_text(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.pipe_stdin) {
    // The copy made by dup2 does not inherit close-on-exec, so descriptor 0 survives into the
    // program while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  } else if (!options.inherit_stderr) {
    // With neither a pipe nor this action, descriptor 2 is left alone and the child shares this
    // program's standard error.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with default signal handling and nothing blocked,
  // whatever this thread has masked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of its own, so that a kill reaches whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  // posix_spawn ignores an attribute whose flag is not named here, so a new attribute above needs
  // its flag added too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // The pointers borrow the strings of `cmd`, which must stay unchanged until posix_spawn returns.
  // The two extra slots are for the program name and the closing null.
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The environment: ours, with the extra entries replacing same-named ones.
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // The name keeps its "=" so that only whole names match: "PATH=/bin" gives "PATH=", which an
    // extra entry "PATHS=x" does not replace.
    const auto name = eq == std::string_view::npos ? entry : entry.substr(0, eq + 1);
    bool replaced = false;
    for (const auto& x : options.extra_env) replaced = replaced || std::string_view(x).substr(0, name.size()) == name;
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& x : options.extra_env) envp.push_back(const_cast<char*>(x.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so `rc` is used for the message and not errno.
  if (rc != 0) {
    close_all();
    return Error::io(errno_text(rc));
  }
  if (options.nice != 0) {
    // getpriority may return -1 as a valid niceness, so errno, cleared beforehand, is what tells
    // failure from success.
    errno = 0;
    int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), current + options.nice);
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->pidfd_ = open_pidfd(pid);
  // The child's ends must be closed here. While this process held a write end of the output pipes,
  // reading them would never reach the end, even after the child had gone.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  child->in_ = in[1];
  child->out_ = out[0];
  child->err_ = err[0];
  // Only our end becomes non-blocking, which `write_stdin_some` relies on to keep its time limit.
  // The child's read end is a separate open description and still blocks.
  if (child->in_ >= 0) ::fcntl(child->in_, F_SETFL, ::fcntl(child->in_, F_GETFL) | O_NONBLOCK);
  return child;
}

ChildProcess::~ChildProcess() {
  kill();
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  close_fd(pidfd_);
}

void ChildProcess::close_stdin() { close_fd(in_); }

Result<std::size_t> ChildProcess::write_stdin_some(std::string_view bytes, milliseconds wait) {
  if (in_ < 0) return Error::io("standard input is closed");
  SigpipeBlock guard;
  std::size_t done = 0;
  auto deadline = Clock::now() + wait;
  // The deadline is looked at only when the pipe is full, so even a zero `wait` gets one attempt.
  while (done < bytes.size()) {
    ssize_t w = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{in_, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return Error::io(errno_text(errno));
      continue;
    }
    // A write that returns 0 without an error is reported as EIO. Bytes accepted earlier in this
    // call are not reported once an error is returned.
    int e = w < 0 ? errno : EIO;
    if (e == EPIPE) guard.raised();
    return Error::io(errno_text(e));
  }
  return done;
}

Status ChildProcess::write_stdin(std::string_view bytes, milliseconds stall) {
  while (!bytes.empty()) {
    CORVANE_TRY(n, write_stdin_some(bytes, stall));
    // `stall` applies to each round, not to the whole transfer. If a child never reads and the
    // input exceeds the pipe, a 1000 ms stall fails after about 2000 ms: the first round counts
    // the bytes that filled the pipe, the second none.
    if (n == 0) return Error::timed_out("the child took no input for " + std::to_string(stall.count()) + " ms");
    bytes.remove_prefix(n);
  }
  return ok_status();
}

std::optional<int> ChildProcess::wait_for(milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (reaped_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      // Not our child any more (reaped elsewhere): nothing left to wait for.
      reaped_ = true;
      return status_;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      // The pidfd becomes readable when the child ends; the loop then goes back to waitpid to
      // collect the status.
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // No pidfd on this kernel: look again shortly.
      std::this_thread::sleep_for(std::min(left, milliseconds(10)));
    }
  }
}

// Signals the child alone, not its group as `kill` does, and leaves `reaped_` unset so that the
// owner still collects the status.
void ChildProcess::signal_kill() const {
  if (reaped_ || pid_ <= 0) return;
#ifdef SYS_pidfd_send_signal
  // Through the pidfd the signal can never reach a process that reused the id.
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    return;
  }
#endif
  ::kill(pid_, SIGKILL);
}

void ChildProcess::kill() {
  // Until it is reaped, an ended child keeps its process id reserved. After that the id may belong
  // to another process, so nothing may be sent to it.
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the child's whole process group
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = status;
}

Result<ChildResult> run_child(const ChildCommand& cmd, std::optional<std::string_view> input, const RunLimits& limits) {
  ChildProcess::Options opts;
  opts.pipe_stdin = input.has_value();
  opts.nice = limits.nice;
  CORVANE_TRY(child, ChildProcess::spawn(cmd, opts));
  if (limits.on_started) limits.on_started(child->pid());

  ChildResult result;
  int abort_fd = ::eventfd(0, EFD_CLOEXEC);
  // Returning here destroys `child`, whose destructor kills and reaps the process.
  if (abort_fd < 0) return Error::io("eventfd: " + errno_text(errno));
  std::mutex drain_mu;
  std::condition_variable drain_cv;
  int drained = 0;  // guarded by drain_mu
  auto reader = [&](int fd, std::string& into) {
    return std::thread([&, fd] {
      drain_pipe(fd, abort_fd, limits.max_output_bytes, into);
      std::lock_guard lk(drain_mu);
      ++drained;
      drain_cv.notify_all();
    });
  };
  // Both readers start before any input is written. Otherwise a child blocked on a full output
  // pipe would stop reading its input, and both sides would wait for each other.
  std::thread out_reader = reader(child->stdout_fd(), result.out);
  std::thread err_reader = reader(child->stderr_fd(), result.err);

  const auto deadline = Clock::now() + limits.timeout;
  auto cancelled = [&] { return limits.cancel && limits.cancel->load(); };
  auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
  bool stop = false;

  if (input) {
    std::string_view rest = *input;
    while (!rest.empty()) {
      if (cancelled()) {
        result.cancelled = stop = true;
        break;
      }
      if (left().count() <= 0) {
        result.timed_out = stop = true;
        break;
      }
      // Slices of at most 100 ms keep the cancel flag and the deadline in view while the child is
      // slow to read.
      auto w = child->write_stdin_some(rest, std::min(left(), kCancelTick));
      if (!w) {
        // A failed write does not end the run: a child may stop reading early and still finish, so
        // its exit status is collected below.
        result.write_error = w.error().message;
        break;
      }
      rest.remove_prefix(*w);
    }
    // Closing the pipe gives the child its end of input; a program that reads to the end would
    // otherwise wait until the time limit.
    child->close_stdin();
  }

  while (!stop) {
    if (cancelled()) {
      result.cancelled = stop = true;
      break;
    }
    auto l = left();
    if (l.count() <= 0) {
      result.timed_out = stop = true;
      break;
    }
    if (auto st = child->wait_for(std::min(l, kCancelTick))) {
      decode_wait_status(*st, result);
      break;
    }
  }
  if (stop) {
    child->kill();
    // The SIGKILL sent here is not reported as the child's own signal; the flag set above tells
    // why the run ended.
    result.exit_code = -1;
    result.signal = 0;
  }

  // The pipes reach their end once the child is gone; a grandchild that kept
  // them open gets a short grace before the drain threads are told to stop.
  {
    std::unique_lock lk(drain_mu);
    drain_cv.wait_for(lk, kDrainGrace, [&] { return drained == 2; });
  }
  // Nobody reads the eventfd, so it stays readable and this one write wakes both threads. If they
  // have already finished it has no effect.
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(abort_fd, &one, sizeof one);
  // Both threads use locals of this call by reference, so they must end before the descriptor is
  // closed and the result is returned.
  out_reader.join();
  err_reader.join();
  ::close(abort_fd);
  return result;
}

}  // namespace corvane
