#pragma once
// The managed state of the audio devices area, reachable by other areas
// through the app's state registry.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/devices/level_monitor.hpp"
#include "audio/devices/power_watch.hpp"

namespace corvane::audio::devices {

// A detector of other applications' audio output. The sound server offers
// nothing of the kind here: a started detector never reports.
struct SystemAudioDetector {};

// The managed slot of the system-audio detector; filled while monitoring.
struct SystemAudioDetectorSlot {
  std::mutex mu;
  std::optional<SystemAudioDetector> detector;
};

struct AudioDevicesState {
  std::shared_ptr<LevelMonitor> levels;
  std::shared_ptr<PowerWatch> power;
  // The effective value of the `device_observer` feature flag, read once at
  // start-up (by default from the data folder's feature flags). Unset: the
  // catalogue runs.
  std::function<std::optional<std::string>()> device_observer_flag;
};

}  // namespace corvane::audio::devices
