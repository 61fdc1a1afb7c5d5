#pragma once
// Sleep and wake notifications from systemd-logind over the system D-Bus.
//
// The watch listens for logind's PrepareForSleep signal and holds a "delay"
// sleep inhibitor, so that the handler can finish its work (pausing a
// recording) before the machine sleeps: on PrepareForSleep(true) the handler
// runs and then the inhibitor is released; on PrepareForSleep(false) a new
// inhibitor is taken and the handler runs. The handler runs on the watch's
// own thread, one event at a time, in arrival order.
//
// While a recording runs the program also holds a "delay" shutdown
// inhibitor (`hold_shutdown`): on PrepareForShutdown(true) the handler runs
// (it stops and saves the recording) and then that inhibitor is released.
// logind waits for it at most its InhibitDelayMaxUSec (5 s unless the
// system sets another), which the watch reads and logs when it takes the
// lock; past it the shutdown goes on and ends the program with SIGTERM.
//
// The system bus address is the usual one (DBUS_SYSTEM_BUS_ADDRESS, else the
// standard socket), so tests can point the watch at a private bus.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane::platform::power {

// Linux reports no "dark" wakes: every resume counts as a full wake.
struct PowerEvent {
  enum class Kind { WillSleep, Wake, WillShutdown };
  Kind kind = Kind::WillSleep;
  bool full = true;  // meaningful for Wake only
};

class LogindWatch {
 public:
  using Handler = std::function<void(const PowerEvent&)>;

  struct Options {
    std::string thread_name = "corvane-power";
    std::string who = "Corvane Pro";
    std::string why = "Pause the recording before the computer sleeps";
    std::string shutdown_why = "Stop and save the recording before the computer shuts down";
    std::chrono::milliseconds call_timeout{5000};
  };

  // Connects to the system bus, subscribes to PrepareForSleep, takes the
  // delay inhibitor (a logind that cannot give one is logged, not fatal) and
  // starts the thread. Fails (Unavailable) when there is no system bus to
  // connect to; then nothing is started.
  [[nodiscard]] static Result<std::unique_ptr<LogindWatch>> start(Handler handler, const Options& options);
  [[nodiscard]] static Result<std::unique_ptr<LogindWatch>> start(Handler handler) {
    return start(std::move(handler), Options{});
  }

  ~LogindWatch();  // stops the thread and releases the inhibitor
  LogindWatch(const LogindWatch&) = delete;
  LogindWatch& operator=(const LogindWatch&) = delete;

  bool inhibitor_held() const;

  // Takes (true) or releases (false) the delay shutdown inhibitor, on the
  // watch's thread: the caller never waits for logind.
  void hold_shutdown(bool hold);

  struct Impl;

 private:
  explicit LogindWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform::power
