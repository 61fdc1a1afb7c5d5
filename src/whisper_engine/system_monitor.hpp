#pragma once
// How much of the machine the parallel Whisper workers may use: one
// snapshot of memory and per-CPU load, three fixed limits (memory 70 %, CPU
// 80 %, temperature 85 °C) and the safe worker count (512 MB per worker, at
// most 4). The snapshot is read from procfs, memory bounded by the process's
// cgroup limit where there is one; no temperature is read. One monitor lives
// in the parallel processing state; every method may be called from any
// thread (readers share the snapshot's lock, a refresh holds it alone).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace corvane::whisper_engine {

// What a reading of the machine gives.
struct SystemSnapshot {
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;
  // Per logical CPU, in percent, between the two latest CPU readings (0 after the first).
  std::vector<float> cpu_usage_percent;
};

// The machine as the monitor reads it. Called under the monitor's write lock.
class SystemInfoSource {
 public:
  virtual ~SystemInfoSource() = default;
  // Memory and CPU counters now.
  virtual SystemSnapshot read_all() = 0;
  // CPU counters only; memory as last read.
  virtual SystemSnapshot read_cpu() = 0;
};

// /proc/meminfo and /proc/stat under `proc`, and the cgroup's memory limit
// under `cgroup_root` (v2 memory.max/memory.current, or v1's limit and usage).
std::unique_ptr<SystemInfoSource> procfs_source(std::filesystem::path proc = "/proc",
                                                std::filesystem::path cgroup_root = "/sys/fs/cgroup");

struct SystemResources {
  float memory_used_percent = 0;
  float cpu_usage_percent = 0;
  std::optional<float> cpu_temperature_celsius;  // never read: always absent
  std::uint64_t available_memory_mb = 0;
  std::uint64_t total_memory_mb = 0;
  std::size_t cpu_cores = 0;
};
nlohmann::ordered_json to_ordered_json(const SystemResources& r);

struct ResourceCheck {
  bool can_proceed = true;
  bool memory_ok = true;
  bool cpu_ok = true;
  bool temperature_ok = true;
  std::vector<std::string> warnings;
  // The broken limit that stops processing: memory, then temperature, then CPU.
  std::optional<std::string> blocking_reason() const;
};
nlohmann::ordered_json to_ordered_json(const ResourceCheck& c);

struct MonitorLimits {
  std::uint64_t worker_memory_mb = 512;
  float max_memory_percent = 70.0f;
  float max_cpu_percent = 80.0f;
  float max_temperature_celsius = 85.0f;
};

// The arithmetic, on a given snapshot.
SystemResources resources_from(const SystemSnapshot& s);
ResourceCheck check_resources(const SystemResources& r, const MonitorLimits& limits);
// min(cores, 70 % of available / 512 MB), at least 1, at most 4.
std::size_t safe_worker_count(const SystemResources& r, const MonitorLimits& limits);

class SystemMonitor {
 public:
  static constexpr std::size_t kMaxWorkers = 4;

  // Takes the first reading.
  explicit SystemMonitor(std::unique_ptr<SystemInfoSource> source = procfs_source(), MonitorLimits limits = {});
  const MonitorLimits& limits() const { return limits_; }
  bool refresh_enabled() const { return true; }

  // The figures of the last refresh (no new reading).
  [[nodiscard]] Result<SystemResources> get_current_resources() const;
  [[nodiscard]] Result<ResourceCheck> check_resource_constraints() const;
  [[nodiscard]] Result<std::size_t> calculate_safe_worker_count() const;

  // A full reading, a pause of `cpu_window`, then a CPU reading, all under
  // the write lock: CPU usage over that window.
  void refresh(std::chrono::milliseconds cpu_window = std::chrono::milliseconds(200));
  // One reading; CPU usage since the previous one (for periodic checks).
  void refresh_now();

 private:
  std::unique_ptr<SystemInfoSource> source_;  // guarded by mu_
  MonitorLimits limits_;
  mutable std::shared_mutex mu_;
  SystemSnapshot snapshot_;  // guarded by mu_
};

}  // namespace corvane::whisper_engine
