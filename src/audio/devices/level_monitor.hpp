#pragma once
// The level meter: while it runs it records each requested device (an
// input, or an output through its monitor) and emits "audio-levels" every
// 100 ms with the real RMS and peak level of the last interval, one record
// per requested name.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/devices/enumeration.hpp"
#include "core/event_sink.hpp"

namespace corvane::audio::devices {

struct DeviceLevel {
  std::string device_name;
  std::string device_type = "input";
  float rms_level = 0.0f;
  float peak_level = 0.0f;
  bool is_active = false;
};
void to_json(nlohmann::ordered_json& j, const DeviceLevel& l);

// Above this RMS a device counts as active.
inline constexpr float kActiveLevel = 0.1f;

class LevelMonitor {
 public:
  explicit LevelMonitor(std::shared_ptr<EventSink> events,
                        std::chrono::milliseconds tick = std::chrono::milliseconds(100));
  ~LevelMonitor();  // stops
  LevelMonitor(const LevelMonitor&) = delete;
  LevelMonitor& operator=(const LevelMonitor&) = delete;

  // Stops a running meter, then opens one record stream per requested device
  // (a name is looked up among the inputs first, then the outputs) and starts
  // emitting. Fails, with nothing running, when a name matches no device
  // (the error names the missing devices) or the
  // sound server cannot be reached. An empty list emits empty level lists.
  Result<bool> start(const std::vector<std::string>& device_names);
  void stop();
  bool running() const;

  struct Impl;

 private:
  std::shared_ptr<EventSink> events_;
  std::chrono::milliseconds tick_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
};

}  // namespace corvane::audio::devices
