#pragma once
// The per-recording device monitor: watches the recording's microphone and
// system-audio output and reports what happens to them as DeviceEvent values
// on a channel (a tracked device disappeared for longer than a grace period,
// came back, the default input or output changed, the device set changed).
// It never stops or switches streams itself.
//
// Observer mode follows the device catalogue's snapshots; legacy poll mode
// lists the device names itself every 2 s or 5 s.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/catalog.hpp"

namespace corvane::audio::devices {

enum class MonitoredDeviceType { Microphone, SystemAudio };
std::string_view to_string(MonitoredDeviceType t);  // "Microphone" / "SystemAudio"

enum class DefaultRole { Microphone, System };

struct DeviceEvent {
  enum class Kind {
    DeviceDisconnected,
    DeviceReconnected,
    DeviceListChanged,
    DefaultInputDeviceChanged,
    DefaultOutputDeviceChanged,
    DefaultRoleChanged,
  };
  Kind kind = Kind::DeviceListChanged;
  std::string device_name;  // Disconnected / Reconnected: the tracked name
  MonitoredDeviceType device_type = MonitoredDeviceType::Microphone;
  std::string new_device_name;  // Default*Changed
  DefaultRole role = DefaultRole::Microphone;

  // The variant and its fields, e.g. `DeviceDisconnected { device_name: "x", device_type: Microphone }`.
  std::string debug_text() const;
};

// The receiving end of a monitor's event channel.
class DeviceEventChannel {
 public:
  void send(DeviceEvent ev);
  // Waits up to `timeout` for the next event.
  std::optional<DeviceEvent> receive(std::chrono::milliseconds timeout);
  std::vector<DeviceEvent> drain();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DeviceEvent> queue_;
};

// Where the monitor gets device names and whether it may follow the catalogue.
class MonitorDeviceSource {
 public:
  virtual ~MonitorDeviceSource() = default;
  // Names of all devices, inputs and outputs alike.
  virtual Result<std::vector<std::string>> list_device_names() = 0;
  // The catalogue to follow, or null for the legacy poll.
  virtual std::shared_ptr<DeviceCatalog> observer_catalog() = 0;
};

// The default source: the legacy listing, and the process catalogue unless
// the `device_observer` flag says otherwise ("observer" when it gives no text).
std::shared_ptr<MonitorDeviceSource> make_default_monitor_source(std::optional<std::string> device_observer_flag);
// A source that follows the given catalogue (tests, or callers holding their own).
std::shared_ptr<MonitorDeviceSource> make_catalog_monitor_source(std::shared_ptr<DeviceCatalog> catalog);

struct MonitorTimings {
  std::chrono::milliseconds grace{4000};
  std::chrono::milliseconds bluetooth_grace{6000};
  std::chrono::milliseconds legacy_fast{2000};
  std::chrono::milliseconds legacy_slow{5000};
  std::chrono::milliseconds stop_wait{2000};
  // The observer's clock for the graces (tests move it by hand); it still
  // looks at the catalog at least every 100 ms.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class DeviceMonitor {
 public:
  explicit DeviceMonitor(std::shared_ptr<MonitorDeviceSource> source, MonitorTimings timings = {});
  ~DeviceMonitor();  // signals the stop; does not wait
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  std::shared_ptr<DeviceEventChannel> events() const { return events_; }

  // Starts watching; "No devices to monitor" when both are absent. A second
  // start while a task is held only warns.
  Result<bool> start(const std::optional<AudioDevice>& microphone, const std::optional<AudioDevice>& system_audio);
  // The owner replaced the microphone stream: track these names from the next evaluation on.
  void post_hot_swap(std::string microphone, std::optional<std::string> system_audio);
  // Signals the stop and waits for the task, at most `stop_wait`.
  void stop();

  struct Shared;
  struct HotSwapSlot;

 private:
  std::shared_ptr<MonitorDeviceSource> source_;
  MonitorTimings timings_;
  std::shared_ptr<DeviceEventChannel> events_;
  std::shared_ptr<HotSwapSlot> swap_;
  std::shared_ptr<Shared> shared_;  // the running task's state; null when no task is held
};

}  // namespace corvane::audio::devices
