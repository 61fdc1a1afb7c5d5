#pragma once
// The Linux microphone-use detector: asks the sound server (PulseAudio, or
// PipeWire through pipewire-pulse) which clients record from a microphone.
// Capture endpoints are the sources that are not monitors of an output;
// their record streams (source outputs) that are not corked are the active
// sessions. Each session's process comes from its application.process.id;
// /proc gives the executable (the stream's application.process.binary when
// /proc cannot be read) and the start time; the application's .desktop entry
// and the icon theme give its name and icon.
//
// A detector that is watched subscribes its connection to the server's
// record-stream changes (each new connection, once it is made by the next
// scan), so that a stream that opens, uncorks or ends is reported at once.
//
// What it learned about a process is cached for 60 s and checked against
// the process's start time, so a reused process id is looked up again. The
// program itself and every process it started are never reported.
//
// `detect_mic_apps` blocks (the sound server's answers, /proc, icon
// rendering); calls may overlap. Log target
// "app_lib::detection::platform::pulse".
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "detection/platform.hpp"

namespace corvane::platform::pulse {
class PulseClient;
}

namespace corvane::detection {

inline constexpr const char* kPulsePlatformName = "Linux (PulseAudio)";

struct PulseDetectorOptions {
  std::function<std::uint64_t()> phase_word;  // unset: the program's SESSION_PHASE
  pid_t own_pid = 0;                          // 0: this process
  std::chrono::seconds cache_lifetime{60};
  // The name and icon of an executable (unset: the desktop's entries and icon theme).
  std::function<std::optional<std::string>(const std::string& executable)> desktop_name;
  std::function<std::optional<std::string>(const std::string& executable, const std::string& stream_icon)> icon;
};

class PulseDetector final : public PlatformDetector {
 public:
  explicit PulseDetector(PulseDetectorOptions options = {});
  ~PulseDetector() override;

  [[nodiscard]] Result<std::vector<DetectedAppInfo>> detect_mic_apps(
      const std::vector<std::string>& ignored_patterns) override;
  std::string platform_name() const override { return kPulsePlatformName; }
  void reinitialize() override;
  void watch_changes(std::function<void()> on_change) override;

  std::size_t cached_processes() const;

 private:
  struct Cached {
    std::optional<std::uint64_t> start_ticks;
    std::string bundle_id;
    std::string name;
    std::optional<std::string> icon_path;
    std::chrono::steady_clock::time_point cached_at;
  };
  Result<std::shared_ptr<platform::pulse::PulseClient>> client();
  std::optional<DetectedAppInfo> resolve(pid_t pid, const std::string& stream_binary, const std::string& stream_icon,
                                         const std::vector<std::string>& ignored);
  bool recording_active_or_starting() const;

  // The watcher's function, shared with the server's callbacks, which may
  // outlive this detector's interest (and the detector).
  struct ChangeSlot {
    std::mutex mu;
    std::function<void()> on_change;  // guarded by mu
  };

  PulseDetectorOptions opts_;
  std::shared_ptr<ChangeSlot> changes_ = std::make_shared<ChangeSlot>();
  std::mutex client_mu_;
  std::shared_ptr<platform::pulse::PulseClient> client_;  // guarded by client_mu_
  bool client_watched_ = false;  // guarded by client_mu_: client_'s subscription was asked for
  mutable std::shared_mutex cache_mu_;
  std::unordered_map<pid_t, Cached> cache_;  // guarded by cache_mu_
};

}  // namespace corvane::detection
