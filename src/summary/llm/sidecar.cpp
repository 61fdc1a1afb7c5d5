#include "summary/llm/sidecar.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "jobs/cancel_token.hpp"
#include "summary/llm/protocol.hpp"

namespace corvane::summary::llm {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* kLog = "app_lib::summary::summary_engine::sidecar";
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultTarget = "x86_64-unknown-linux-gnu";
// How long the shutdown line may wait for the engine to take it.
constexpr milliseconds kShutdownLineStall{1000};
// How often a wait for the pipes looks at its cancellation token.
constexpr milliseconds kExchangeWaitTick{100};
constexpr std::size_t kReadChunk = 64 * 1024;

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string seconds_text(milliseconds d) { return std::to_string(d.count() / 1000) + "s"; }

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit code: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status: " + std::to_string(status);
}

// An eventfd that wakes a blocked read (a cancellation). Shared with the
// token's callback, which may still run while the exchange ends.
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// Whole lines from the engine's standard output.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // One line without its line feed; at the end of the stream the bytes read
  // so far, when there are some. TimedOut at the deadline, Cancelled when
  // `wake_fd` (may be -1) fires.
  Result<std::string> read_line(Clock::time_point deadline, int wake_fd) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) {
        if (!buf_.empty()) return std::exchange(buf_, {});
        return Error::unavailable("Sidecar closed stdout (process may have crashed)");
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Error::timed_out("deadline has elapsed");
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::io(std::string("Failed to read response from stdout: ") + std::strerror(errno));
      }
      if (wake_fd >= 0 && fds[1].revents) return Error::cancelled("cancelled");
      if (n == 0 || !fds[0].revents) continue;
      char chunk[kReadChunk];
      const ssize_t r = ::read(fd_, chunk, sizeof chunk);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error::io(std::string("Failed to read response from stdout: ") + std::strerror(errno));
      }
      if (r == 0) eof_ = true;
      buf_.append(chunk, static_cast<std::size_t>(r));
    }
  }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// One started engine process with its pipes.
struct Engine {
  std::unique_ptr<ChildProcess> child;
  std::mutex write_mu;  // one whole line at a time on its input
  std::mutex read_mu;   // one whole line at a time from its output
  LineReader reader;
  fs::path model;
  Engine(std::unique_ptr<ChildProcess> c, fs::path m)
      : child(std::move(c)), reader(child->stdout_fd()), model(std::move(m)) {}
};

}  // namespace

HelperSearch current_helper_search() {
  HelperSearch s;
  if (const char* v = std::getenv("CORVANE_QUILLET_HELPER")) s.override_path = v;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) s.program_dir = exe.parent_path();
  if (const char* t = std::getenv("TARGET"); t && *t) s.target = t;
  return s;
}

std::string helper_not_found_message() {
  return "quillet-helper binary not found. It is installed beside the Corvane Pro program; reinstall Corvane Pro, "
         "or set CORVANE_QUILLET_HELPER env var.";
}

Result<fs::path> locate_quillet_helper(const HelperSearch& where) {
  if (where.override_path && !where.override_path->empty()) {
    fs::path p(*where.override_path);
    std::error_code ec;
    if (fs::exists(p, ec)) {
      CV_INFO(kLog, "Using quillet-helper from CORVANE_QUILLET_HELPER: {}", redact_path_for_log(p));
      return p;
    }
  }
  if (where.program_dir) {
    CV_DEBUG(kLog, "Searching for quillet-helper relative to executable: {}", redact_path_for_log(*where.program_dir));
    const std::string target = where.target.value_or(std::string(kDefaultTarget));
    // Beside the program (a build tree), then where an installed program's
    // helpers live: <prefix>/libexec/corvane-pro next to <prefix>/bin.
    for (const fs::path& dir : {*where.program_dir, where.program_dir->parent_path() / kInstalledHelperDir}) {
      const bool beside = dir == *where.program_dir;
      const fs::path exact = dir / (std::string(kHelperName) + "-" + target);
      if (is_executable_file(exact)) {
        if (beside) CV_INFO(kLog, "Found exact match next to executable: {}", redact_path_for_log(exact));
        else CV_INFO(kLog, "Found the helper program: {}", redact_path_for_log(exact));
        return exact;
      }
      if (beside) CV_DEBUG(kLog, "Attempting fuzzy match in exe dir: {}", redact_path_for_log(dir));
      const fs::path plain = dir / kHelperName;
      if (is_executable_file(plain)) {
        if (beside) CV_INFO(kLog, "Found fuzzy match next to executable: {}", redact_path_for_log(plain));
        else CV_INFO(kLog, "Found the helper program: {}", redact_path_for_log(plain));
        return plain;
      }
    }
  }
  return Error::not_found(helper_not_found_message());
}

std::uint64_t parse_idle_timeout(std::optional<std::string_view> value) {
  if (!value) return kDefaultIdleTimeoutSecs;
  return text::parse_decimal_u64(*value).value_or(kDefaultIdleTimeoutSecs);
}

struct SidecarManager::Impl {
  SidecarConfig cfg;

  std::timed_mutex exchange_mu;  // one exchange on the pipes at a time
  std::mutex lifecycle_mu;       // starts and stops
  mutable std::mutex state_mu;   // the fields below it
  std::shared_ptr<Engine> engine;                // guarded by state_mu
  Clock::time_point last_activity = Clock::now();  // guarded by state_mu

  std::atomic<bool> healthy{false};
  std::atomic<bool> shutdown_requested{false};
  std::atomic<bool> force_kill{false};
  std::atomic<std::uint32_t> active{0};

  // The monitor thread and what it is asked to do.
  std::mutex mon_mu;
  std::condition_variable mon_cv;
  bool stop = false;                         // guarded by mon_mu
  bool armed = false;                        // a process runs: the checks tick; guarded by mon_mu
  Clock::time_point next_health, next_idle;  // guarded by mon_mu
  bool graceful = false;                     // guarded by mon_mu
  std::atomic<bool> graceful_done{false};
  Clock::time_point graceful_start;                 // guarded by mon_mu
  std::deque<std::function<void()>> tasks;          // guarded by mon_mu
  std::thread monitor;

  explicit Impl(SidecarConfig c) : cfg(std::move(c)) {}

  std::shared_ptr<Engine> current() const {
    std::lock_guard lk(state_mu);
    return engine;
  }
  void touch() {
    std::lock_guard lk(state_mu);
    last_activity = Clock::now();
  }
  // Returns whether the checks were running.
  bool arm(bool on) {
    bool was;
    {
      std::lock_guard lk(mon_mu);
      was = std::exchange(armed, on);
      next_health = next_idle = Clock::now();  // the first ticks come at once
    }
    mon_cv.notify_all();
    return was;
  }

  // Runs `fn` on the monitor thread and waits for it: processes are started
  // there, so that their parent-death signal follows the manager's life and
  // not that of whichever thread asked for the start.
  Result<std::unique_ptr<ChildProcess>> spawn(const ChildCommand& cmd, const ChildProcess::Options& opts) {
    std::promise<Result<std::unique_ptr<ChildProcess>>> done;
    auto result = done.get_future();
    {
      std::lock_guard lk(mon_mu);
      tasks.emplace_back([&] { done.set_value(ChildProcess::spawn(cmd, opts)); });
    }
    mon_cv.notify_all();
    return result.get();
  }

  // `by_idle_check`: the idle check stops the engine itself.
  void shutdown(bool by_idle_check = false) {
    std::lock_guard lc(lifecycle_mu);
    shutdown_requested = true;
    // The counter is read before the one-shot kill request is taken.
    const bool in_flight = active.load() > 0;
    const bool generating = force_kill.exchange(false) || in_flight;
    std::shared_ptr<Engine> e;
    {
      std::lock_guard lk(state_mu);
      e = std::move(engine);
    }
    if (arm(false)) {  // the two checks end with this engine
      CV_DEBUG(kLog, "Health check loop: shutdown flag set, exiting");
      CV_DEBUG(kLog, "Health check loop exited");
      if (!by_idle_check) CV_DEBUG(kLog, "Idle check loop: shutdown flag set, exiting");
      CV_DEBUG(kLog, "Idle check loop exited");
    }
    if (e && healthy && !generating) {
      std::lock_guard w(e->write_mu);
      (void)e->child->write_stdin(std::string(kShutdownLine) + "\n", kShutdownLineStall);
    }
    if (e) {
      if (generating) {
        CV_INFO(kLog,
                "Sidecar shutdown during generation: killing directly (no stdin message will be observed mid-decode)");
        e->child->kill();
      } else if (auto status = e->child->wait_for(cfg.timings.exit_grace)) {
        CV_INFO(kLog, "Sidecar exited with status: {}", exit_status_text(*status));
      } else {
        CV_WARN(kLog, "Sidecar didn't exit gracefully, killing");
        e->child->kill();
      }
    }
    // The pipes close when the last holder of the engine lets go of it.
    healthy = false;
    CV_INFO(kLog, "Sidecar shutdown complete");
  }

  Status ping(Engine& e) {
    {
      std::lock_guard w(e.write_mu);
      auto st = e.child->write_stdin(std::string(kPingLine) + "\n", cfg.timings.ping_timeout);
      if (!st) return st.error();
    }
    std::lock_guard r(e.read_mu);
    auto line = e.reader.read_line(Clock::now() + cfg.timings.ping_timeout, -1);
    if (!line) return line.error();
    return check_pong(trim(*line));
  }

  void health_tick() {
    if (!healthy) {
      CV_DEBUG(kLog, "Health check loop: sidecar unhealthy, skipping ping");
      return;
    }
    // A request holds the pipes: no ping now.
    std::unique_lock ex(exchange_mu, std::try_to_lock);
    if (!ex.owns_lock() || active.load() > 0) return;
    auto e = current();
    if (!e) return;
    CV_DEBUG(kLog, "Health check: sending ping");
    auto st = ping(*e);
    if (st) return;
    CV_WARN(kLog, "Health check failed: {}", st.error().message);
    healthy = false;
    // Its answer may still come: the engine is replaced, so that no late
    // line can be taken for a later request's reply.
    shutdown();
  }

  void idle_tick() {
    if (active.load() > 0) {
      touch();
      return;
    }
    std::unique_lock ex(exchange_mu, std::try_to_lock);
    if (!ex.owns_lock()) {  // a generation is between its start check and its request
      touch();
      return;
    }
    Clock::time_point since;
    {
      std::lock_guard lk(state_mu);
      if (!engine) return;
      since = last_activity;
    }
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
    CV_DEBUG(kLog, "Idle check: {}s since last activity", idle);
    if (static_cast<std::uint64_t>(idle) > cfg.idle_timeout_secs) {
      CV_INFO(kLog, "Sidecar idle for {}s (timeout: {}s), shutting down", idle, cfg.idle_timeout_secs);
      shutdown(/*by_idle_check=*/true);
    }
  }

  // One look of the graceful shutdown; true once it has shut down.
  bool graceful_step(Clock::time_point started) {
    // A generation between its start check and its request holds the pipes
    // without being counted yet: it is waited for too, and counted once (its
    // request, once sent, is the same generation).
    std::unique_lock ex(exchange_mu, std::try_to_lock);
    const auto n = std::max<std::uint32_t>(active.load(), ex.owns_lock() ? 0 : 1);
    if (n == 0) {
      CV_INFO(kLog, "No active requests, proceeding with shutdown");
    } else if (Clock::now() - started > cfg.timings.graceful_limit) {
      CV_WARN(kLog, "Timed out waiting for active requests ({} active), forcing shutdown", n);
    } else {
      CV_DEBUG(kLog, "Waiting for {} active requests to complete...", n);
      return false;
    }
    shutdown();  // kills at once when requests are still active
    return true;
  }

  void run_monitor() {
    std::unique_lock lk(mon_mu);
    for (;;) {
      if (stop) return;
      if (!tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lk.unlock();
        task();
        lk.lock();
        continue;
      }
      const auto now = Clock::now();
      if (graceful && !graceful_done) {
        const auto started = graceful_start;
        lk.unlock();
        const bool done = graceful_step(started);
        lk.lock();
        if (done) {
          graceful_done = true;
        } else {
          mon_cv.wait_for(lk, cfg.timings.graceful_poll);
        }
        continue;
      }
      if (armed && !graceful && now >= next_health) {
        next_health = now + cfg.timings.health_period;
        lk.unlock();
        health_tick();
        lk.lock();
        continue;
      }
      if (armed && !graceful && now >= next_idle) {
        next_idle = now + cfg.timings.idle_period;
        lk.unlock();
        idle_tick();
        lk.lock();
        continue;
      }
      if (armed && !graceful)
        mon_cv.wait_until(lk, std::min(next_health, next_idle));
      else
        mon_cv.wait(lk);
    }
  }
};

Result<std::shared_ptr<SidecarManager>> SidecarManager::create(const SidecarTimings& timings) {
  CORVANE_TRY(path, locate_quillet_helper(current_helper_search()));
  const char* idle_env = std::getenv("QUILLET_IDLE_TIMEOUT");
  SidecarConfig cfg{path, parse_idle_timeout(idle_env ? std::optional<std::string_view>(idle_env) : std::nullopt),
                    timings};
  CV_INFO(kLog, "SidecarManager initialized with idle timeout: {}s", cfg.idle_timeout_secs);
  CV_INFO(kLog, "Helper binary path: {}", redact_path_for_log(cfg.engine_path));
  return std::make_shared<SidecarManager>(std::move(cfg));
}

SidecarManager::SidecarManager(SidecarConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  impl_->monitor = std::thread([this] { impl_->run_monitor(); });
}

SidecarManager::~SidecarManager() {
  // Stop a running engine first: it is bound to the monitor thread's life.
  // With none running there is nothing to stop (and nothing to report).
  if (impl_->current()) impl_->shutdown();
  {
    std::lock_guard lk(impl_->mon_mu);
    impl_->stop = true;
  }
  impl_->mon_cv.notify_all();
  impl_->monitor.join();
  CV_DEBUG(kLog, "SidecarManager dropped");
}

SidecarManager::Exchange::Exchange(Exchange&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

SidecarManager::Exchange::~Exchange() {
  if (owner_) owner_->impl_->exchange_mu.unlock();
}

Result<SidecarManager::Exchange> SidecarManager::begin_exchange(const jobs::CancelToken* cancel) {
  if (!cancel) {
    impl_->exchange_mu.lock();
    return Exchange(this);
  }
  for (;;) {
    if (cancel->cancelled()) return Error::cancelled("cancelled while waiting for the engine");
    if (impl_->exchange_mu.try_lock_for(kExchangeWaitTick)) return Exchange(this);
  }
}

Status SidecarManager::ensure_running(Exchange&, const fs::path& model) {
  if (auto e = impl_->current(); e && e->model == model && impl_->healthy) {
    CV_DEBUG(kLog, "Sidecar already running with correct model");
    impl_->touch();
    return ok_status();
  }
  impl_->shutdown();

  CV_INFO(kLog, "Spawning quillet-helper sidecar");
  CV_INFO(kLog, "Model path: {}", redact_path_for_log(model));
  ChildCommand cmd{impl_->cfg.engine_path.string(), {}};
  ChildProcess::Options opts;
  opts.pipe_stdin = true;
  opts.pipe_stdout = true;
  opts.pipe_stderr = false;
  opts.inherit_stderr = true;
  opts.nice = kEngineNice;
  opts.extra_env = {"QUILLET_IDLE_TIMEOUT=" + std::to_string(impl_->cfg.idle_timeout_secs),
                    "QUILLET_PARENT_PID=" + std::to_string(::getpid())};
  // No lock is held while the monitor thread starts the process: a shutdown
  // running there meanwhile must not wait for us.
  auto child = impl_->spawn(cmd, opts);
  if (!child) {
    CV_ERROR(kLog, "Failed to spawn quillet-helper at {}: {}", redact_path_for_log(impl_->cfg.engine_path),
             child.error().message);
    return Error::unavailable("Failed to spawn quillet-helper at " + impl_->cfg.engine_path.string());
  }
  std::lock_guard lc(impl_->lifecycle_mu);
  {
    std::lock_guard lk(impl_->state_mu);
    impl_->engine = std::make_shared<Engine>(std::move(*child), model);
    impl_->last_activity = Clock::now();
  }
  impl_->healthy = true;
  impl_->shutdown_requested = false;
  CV_INFO(kLog, "Sidecar spawned successfully");
  impl_->arm(true);
  return ok_status();
}

Result<std::string> SidecarManager::send_request(Exchange&, std::string_view line, milliseconds limit,
                                                 const jobs::CancelToken* cancel) {
  // Counted from before the engine is looked up until the outcome is settled
  // (a shutdown meanwhile kills instead of sending the shutdown line).
  struct ActiveRequest {
    Impl& impl;
    explicit ActiveRequest(Impl& i) : impl(i) { ++impl.active; }
    ~ActiveRequest() {
      --impl.active;
      impl.mon_cv.notify_all();
    }
  } guard(*impl_);

  auto e = impl_->current();
  if (!e) return Error::unavailable("Sidecar not running");
  // An engine whose pipes failed is not reused: the next start check replaces it.
  auto broken = [&](Error err) {
    impl_->healthy = false;
    return err;
  };
  {
    std::lock_guard w(e->write_mu);
    if (auto st = e->child->write_stdin(line, limit); !st) {
      CV_ERROR(kLog, "Failed to write request to stdin: {}", st.error().message);
      return broken(Error::io("Failed to write request to stdin"));
    }
    if (auto st = e->child->write_stdin("\n", limit); !st) {
      CV_ERROR(kLog, "Failed to write newline: {}", st.error().message);
      return broken(Error::io("Failed to write newline"));
    }
  }

  auto wake = std::make_shared<WakeFd>();
  std::uint64_t callback = 0;
  if (cancel) callback = cancel->on_cancel([wake] { wake->signal(); });
  Result<std::string> reply = [&]() -> Result<std::string> {
    std::lock_guard r(e->read_mu);
    return e->reader.read_line(Clock::now() + limit, cancel ? wake->fd() : -1);
  }();
  if (cancel && callback) cancel->remove_callback(callback);

  if (reply) {
    impl_->touch();
    return trim(*reply);
  }
  if (reply.error().is(ErrorKind::TimedOut)) {
    CV_ERROR(kLog, "Request timeout after {}, shutting down sidecar", seconds_text(limit));
    impl_->shutdown();
    return Error::timed_out("Request timed out after " + seconds_text(limit));
  }
  if (reply.error().is(ErrorKind::Cancelled)) return reply.error();
  return broken(reply.error());
}

void SidecarManager::shutdown() { impl_->shutdown(); }

void SidecarManager::set_force_kill() { impl_->force_kill = true; }

void SidecarManager::begin_graceful_shutdown() {
  CV_INFO(kLog, "Initiating graceful shutdown of sidecar");
  impl_->shutdown_requested = true;
  {
    std::lock_guard lk(impl_->mon_mu);
    if (impl_->graceful) return;
    impl_->graceful = true;
    impl_->graceful_start = Clock::now();
  }
  impl_->mon_cv.notify_all();
}

bool SidecarManager::graceful_shutdown_done() const { return impl_->graceful_done; }
bool SidecarManager::healthy() const { return impl_->healthy; }
std::uint32_t SidecarManager::active_requests() const { return impl_->active; }

std::optional<pid_t> SidecarManager::engine_pid() const {
  auto e = impl_->current();
  if (!e) return std::nullopt;
  return e->child->pid();
}

std::optional<fs::path> SidecarManager::current_model() const {
  auto e = impl_->current();
  if (!e) return std::nullopt;
  return e->model;
}

const fs::path& SidecarManager::engine_path() const { return impl_->cfg.engine_path; }
std::uint64_t SidecarManager::idle_timeout_secs() const { return impl_->cfg.idle_timeout_secs; }

}  // namespace corvane::summary::llm
