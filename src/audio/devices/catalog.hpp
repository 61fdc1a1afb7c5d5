#pragma once
// The device catalogue: a ready list of the sound server's devices for the
// whole process. One thread owns it: it waits for change notifications from
// the server, lets a burst settle for 250 ms, rebuilds the list and publishes
// it as an immutable snapshot with a generation number. Readers take the
// latest snapshot; without one within 2 seconds they list the server
// directly (the legacy listing).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices/device_types.hpp"
#include "audio/devices/enumeration.hpp"

namespace corvane::audio::devices {

struct CatalogDevice {
  std::string id;    // the server's unique name of the device
  std::string name;  // the name people see
  bool is_output = false;
  bool is_default = false;
  bool is_default_comm = false;  // the server has no such role: always false
  bool present = true;
  std::uint8_t transport = kTransportOther;  // 1 Bluetooth, 2 USB, 5 other
  DeviceKind kind = DeviceKind::Unknown;
};

struct CatalogSnapshot {
  std::vector<CatalogDevice> devices;
  std::uint64_t generation = 0;  // 0: nothing built yet
};

// Where the catalogue gets its device list and its change notifications.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  virtual Result<std::vector<CatalogDevice>> snapshot() = 0;
  // Starts calling `notify` on every device change; fails when it cannot
  // (the catalogue then rebuilds only on refresh requests).
  [[nodiscard]] virtual Status watch(std::function<void()> notify) = 0;
};

// The sound server as a snapshot source (keeps one connection, re-made when lost).
std::unique_ptr<SnapshotSource> make_pulse_snapshot_source();

struct CatalogStats {
  std::uint64_t os_events = 0;
  std::uint64_t rebuilds = 0;
  std::uint64_t rebuilds_in_flight_max = 0;
  std::uint64_t rebuilds_queued_max = 0;
  std::uint64_t legacy_fallbacks = 0;
  std::uint64_t generation = 0;
};

class DeviceCatalog {
 public:
  DeviceCatalog(std::string name, std::unique_ptr<SnapshotSource> source,
                std::chrono::milliseconds debounce = std::chrono::milliseconds(250));
  ~DeviceCatalog();  // stops the catalogue thread
  DeviceCatalog(const DeviceCatalog&) = delete;
  DeviceCatalog& operator=(const DeviceCatalog&) = delete;

  // Starts the catalogue thread ("device-catalog-" + name) and asks for the
  // first snapshot. False (logged) when the thread did not start.
  bool start();

  const std::string& name() const { return name_; }
  // Counts a device change of the server and wakes the catalogue thread.
  void notify_os_event();
  // Wakes the catalogue thread without counting a device change.
  void request_refresh();

  // The latest snapshot and the version of the cell that holds it (every
  // publication raises the version).
  std::shared_ptr<const CatalogSnapshot> current(std::uint64_t* version = nullptr) const;
  // Waits until the cell's version differs from `seen_version` or the
  // deadline passes; returns true on a change and updates `seen_version`.
  bool wait_for_update(std::uint64_t& seen_version, std::chrono::steady_clock::time_point deadline) const;
  // Waits up to `timeout` for a snapshot with a generation above 0.
  std::shared_ptr<const CatalogSnapshot> wait_for_first(std::chrono::milliseconds timeout) const;

  void count_legacy_fallback() { legacy_fallbacks_.fetch_add(1); }
  CatalogStats stats() const;
  // "device_opens{source=catalog}={} catalog_rebuilds_in_flight_max={} ..."
  std::string stats_text() const;

 private:
  void run();
  void wake(bool os_event);
  void publish(std::vector<CatalogDevice> devices);

  const std::string name_;
  std::unique_ptr<SnapshotSource> source_;
  const std::chrono::milliseconds debounce_;

  mutable std::mutex cell_mu_;
  mutable std::condition_variable cell_cv_;
  std::shared_ptr<const CatalogSnapshot> snapshot_;
  std::uint64_t version_ = 0;

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_flag_ = false;
  bool stopping_ = false;

  std::atomic<std::uint64_t> os_events_{0}, rebuilds_{0}, in_flight_{0}, in_flight_max_{0}, queued_max_{0},
      legacy_fallbacks_{0};
  std::thread thread_;
};

// ---- the process-wide catalogue ----

// Starts the process catalogue unless `device_observer_flag` is "legacy" or
// it already runs. `source` defaults to the sound server.
void start_device_catalog(const std::optional<std::string>& device_observer_flag,
                          std::unique_ptr<SnapshotSource> source = nullptr);
// The process catalogue, or null when off or not started.
std::shared_ptr<DeviceCatalog> device_catalog();
// Empties the process-wide slot; the catalogue thread ends when the last
// holder lets go (at exit, before the process tears down).
void stop_device_catalog();

// Readers: from the catalogue's snapshot, else (no catalogue, or no
// snapshot within 2 s) from the legacy listing.
Result<std::vector<AudioDevice>> list_devices_via_catalog(const std::shared_ptr<DeviceCatalog>& catalog);
// Whether a present device of that type has exactly that name (no suffix
// trimming, no substring match).
Result<bool> catalog_device_present(const std::shared_ptr<DeviceCatalog>& catalog, const std::string& name,
                                    DeviceType type);

inline constexpr std::chrono::milliseconds kCatalogReaderWait{2000};

}  // namespace corvane::audio::devices
