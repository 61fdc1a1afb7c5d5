#pragma once
// SidecarManager: the owner of one local summary engine process,
// `quillet-helper`, spoken to in JSON lines over its standard input and
// output (summary/llm/protocol.hpp).
//
// The manager starts the process for the model file a request needs (or
// reuses the running one), writes request and control lines and reads reply
// lines, pings it every 30 s, stops it after an idle period, and stops it on
// demand: gracefully (the shutdown line, then a kill after 3 s) or at once
// while it generates. A destroyed manager stops its process too: no engine
// outlives its owner.
//
// Threads: the calling threads (generations; they block, so call from a
// worker) and one monitor thread per manager, which runs the health and idle
// checks and a graceful shutdown, and which starts every process (the engine
// is bound to it by a parent-death signal, so it must be a thread that lives
// as long as the manager). Reply lines carry no request identity, so at most
// one exchange is outstanding at a time: a generation holds the manager's
// exchange lock from its start check to its reply, and a ping runs only when
// it can take that lock. A ping that fails or times out stops the process,
// so a late pong can never be read as a generation's answer.
//
// Locks, always taken in this order: exchange, then lifecycle (start and
// stop), then the short state lock.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::jobs {
class CancelToken;
}

namespace corvane::summary::llm {

// Periods and limits of the engine process (tests shorten them).
struct SidecarTimings {
  std::chrono::milliseconds health_period{30'000};
  std::chrono::milliseconds ping_timeout{5'000};
  std::chrono::milliseconds idle_period{60'000};
  std::chrono::milliseconds exit_grace{3'000};
  std::chrono::milliseconds graceful_poll{500};
  std::chrono::milliseconds graceful_limit{600'000};
};

inline constexpr std::chrono::seconds kGenerateTimeLimit{900};
inline constexpr std::uint64_t kDefaultIdleTimeoutSecs = 300;
// The engine runs below the program's priority.
inline constexpr int kEngineNice = 10;
inline constexpr std::string_view kHelperName = "quillet-helper";

// Where the engine executable may be: the override variable, and the folder
// of the running program. Nothing else (no build folders, no name guessing).
struct HelperSearch {
  std::optional<std::string> override_path;         // CORVANE_QUILLET_HELPER
  std::optional<std::filesystem::path> program_dir;  // folder of /proc/self/exe
  std::optional<std::string> target;                 // TARGET
};
HelperSearch current_helper_search();

// The override when it names an existing file; else, beside the program and
// then in ../libexec/corvane-pro (an installed program), each time
// "quillet-helper-{target}" (TARGET, default x86_64-unknown-linux-gnu), then
// "quillet-helper". The not-found text tells the user what to do.
inline constexpr const char* kInstalledHelperDir = "libexec/corvane-pro";
[[nodiscard]] Result<std::filesystem::path> locate_quillet_helper(const HelperSearch& where);
std::string helper_not_found_message();

// QUILLET_IDLE_TIMEOUT: an unsigned decimal with an optional "+"; anything
// else (absent, empty, a sign, a unit, an overflow) gives 300.
std::uint64_t parse_idle_timeout(std::optional<std::string_view> value);

struct SidecarConfig {
  std::filesystem::path engine_path;
  std::uint64_t idle_timeout_secs = kDefaultIdleTimeoutSecs;
  SidecarTimings timings;
};

class SidecarManager {
 public:
  // Finds the executable and reads the idle limit; starts no process.
  [[nodiscard]] static Result<std::shared_ptr<SidecarManager>> create(const SidecarTimings& timings = {});
  explicit SidecarManager(SidecarConfig config);
  ~SidecarManager();  // shutdown, then the monitor thread ends
  SidecarManager(const SidecarManager&) = delete;
  SidecarManager& operator=(const SidecarManager&) = delete;

  // The right to use the engine's pipes for one exchange (a generation's
  // start check, request and reply). Released when dropped.
  class Exchange {
   public:
    Exchange(Exchange&&) noexcept;
    Exchange& operator=(Exchange&&) = delete;
    ~Exchange();

   private:
    friend class SidecarManager;
    explicit Exchange(SidecarManager* owner) : owner_(owner) {}
    SidecarManager* owner_;
  };
  // Waits while another exchange or a ping uses the pipes. Cancelled when
  // the token fires while waiting.
  [[nodiscard]] Result<Exchange> begin_exchange(const jobs::CancelToken* cancel = nullptr);

  // Makes sure a healthy process runs for `model` (compared component by
  // component); otherwise stops what runs and starts it anew.
  [[nodiscard]] Status ensure_running(Exchange& exchange, const std::filesystem::path& model);
  // Writes one line and returns the next reply line, trimmed. A reply not in
  // within `limit` stops the process (TimedOut, "Request timed out after
  // 900s"); the token firing first ends the wait with Cancelled (the caller
  // decides what becomes of the process).
  [[nodiscard]] Result<std::string> send_request(Exchange& exchange, std::string_view line,
                                                 std::chrono::milliseconds limit,
                                                 const jobs::CancelToken* cancel = nullptr);

  // Stops the process, if any, and clears the state; never fails. With a
  // request in flight, or after `set_force_kill`, the process is killed at
  // once; else a healthy engine gets the shutdown line and `exit_grace` to
  // end before it is killed.
  void shutdown();
  // The next shutdown kills without the shutdown line (a cancelled generation).
  void set_force_kill();
  // Waits (on the monitor thread) for requests in flight to end, at most
  // `graceful_limit`, then shuts down. Returns at once.
  void begin_graceful_shutdown();
  // The graceful shutdown has run.
  bool graceful_shutdown_done() const;

  bool healthy() const;
  std::uint32_t active_requests() const;
  std::optional<pid_t> engine_pid() const;
  std::optional<std::filesystem::path> current_model() const;
  const std::filesystem::path& engine_path() const;
  std::uint64_t idle_timeout_secs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::summary::llm
