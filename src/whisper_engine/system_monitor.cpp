/*
 * Reads memory and CPU counters from procfs and cgroup files and turns them into percentages,
 * limit checks and a worker count. The source remembers the last CPU counters, since usage exists
 * only as the difference between two readings. SystemMonitor calls the source under its exclusive
 * lock and keeps the resulting snapshot. Queries take that snapshot under a shared lock and pass
 * it through the free functions, so they do no file access and are only as fresh as the last
 * refresh.
 */
#include "whisper_engine/system_monitor.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/input_file.hpp"
#include "core/log.hpp"

namespace corvane::whisper_engine {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kLog = "app_lib::whisper_engine::system_monitor";
// Shifting right by 20 divides by 1,048,576 and drops the remainder: 8,589,934,592 bytes give
// 8192.
constexpr unsigned kMiBShift = 20;

std::optional<std::uint64_t> read_number_file(const fs::path& p) {
  InputFile in(p);
  std::string word;
  // cgroup v2 writes "max" where no limit is set. That, a missing file and an empty one all count
  // as no value, as does text that stoull rejects.
  if (!(in >> word) || word == "max") return std::nullopt;
  try {
    return std::stoull(word);
  } catch (...) {
    return std::nullopt;
  }
}

// Per-CPU jiffies: (busy + idle, idle).
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

// Keeps state between calls and has no lock of its own, so calls must not overlap. SystemMonitor
// ensures this with its exclusive lock.
class ProcfsSource final : public SystemInfoSource {
 public:
  ProcfsSource(fs::path proc, fs::path cgroup) : proc_(std::move(proc)), cgroup_(std::move(cgroup)) {}

  SystemSnapshot read_all() override {
    // Memory goes first because read_cpu() returns the whole stored snapshot, which then carries
    // both new figures.
    read_memory();
    return read_cpu();
  }

  SystemSnapshot read_cpu() override {
    auto now = read_cpu_times();
    // Usage stays 0 where there is nothing to compare with: on the first reading, or when the
    // number of CPUs has changed since the last one.
    snap_.cpu_usage_percent.assign(now.size(), 0.0f);
    if (now.size() == last_.size()) {
      for (std::size_t i = 0; i < now.size(); ++i) {
        // The counters are unsigned, so a value that went backwards is clamped to a difference of
        // 0 instead of wrapping round. With 200 jiffies passed and 50 of them idle, usage is (200
        // - 50) * 100 / 200 = 75 %.
        const auto dt = now[i].total - std::min(now[i].total, last_[i].total);
        const auto di = now[i].idle - std::min(now[i].idle, last_[i].idle);
        if (dt > 0) snap_.cpu_usage_percent[i] = static_cast<float>(dt - std::min(dt, di)) * 100.0f / static_cast<float>(dt);
      }
    }
    // Stored even when the CPU counts differed, so the next reading has a matching base again.
    last_ = std::move(now);
    return snap_;
  }

 private:
  void read_memory() {
    InputFile in(proc_ / "meminfo");
    std::string key, unit;
    std::uint64_t value = 0;
    std::uint64_t total = 0, available = 0;
    while (in >> key >> value) {
      // Takes the rest of the line, the unit if there is one. Some meminfo lines have none, and
      // reading it with >> would swallow the next key.
      std::getline(in, unit);
      // meminfo gives these values in units of 1024 bytes.
      if (key == "MemTotal:") total = value * 1024;
      if (key == "MemAvailable:") available = value * 1024;
    }
    // A cgroup limit below the machine's memory is what this process may use.
    if (auto limit = cgroup_memory_limit(); limit && *limit < total) {
      // An unreadable usage counts as 0, which leaves the whole limit available, still capped by
      // what the machine has free.
      const std::uint64_t used = cgroup_memory_usage().value_or(0);
      total = *limit;
      // total is already the limit here. On a 16 GiB machine with 8 GiB available, a 4 GiB limit
      // and 3 GiB used, this gives min(8, 4 - 3) = 1 GiB. The inner min stops the subtraction from
      // wrapping when usage exceeds the limit.
      available = std::min(available, total - std::min(total, used));
    }
    snap_.total_memory_bytes = total;
    snap_.available_memory_bytes = std::min(available, total);
  }

  // The process's cgroup folder (v2 "0::/path"), or the v1 memory hierarchy root.
  fs::path cgroup_dir(bool v2) const {
    InputFile in(proc_ / "self" / "cgroup");
    std::string line;
    while (std::getline(in, line)) {
      // relative_path() drops the leading slash. Appending an absolute path with the / operator
      // would replace cgroup_ altogether.
      if (v2 && line.rfind("0::", 0) == 0) return cgroup_ / fs::path(line.substr(3)).relative_path();
      if (!v2) {
        // v1 lines look like "4:memory:/app". Here a is 1 and b is 8, so the six characters
        // between them name the controller and the rest after b is the path.
        auto a = line.find(':'), b = line.find(':', a + 1);
        if (a != std::string::npos && b != std::string::npos && line.substr(a + 1, b - a - 1) == "memory")
          return cgroup_ / "memory" / fs::path(line.substr(b + 1)).relative_path();
      }
    }
    // An empty path tells the callers that this hierarchy has no entry for the process.
    return {};
  }
  std::optional<std::uint64_t> cgroup_memory_limit() const {
    // v2 is tried first, and a missing or "max" value falls through to v1, since on a mixed setup
    // the memory controller may be in the v1 tree.
    if (auto d = cgroup_dir(true); !d.empty())
      if (auto v = read_number_file(d / "memory.max")) return v;
    // An unlimited v1 group reports a huge number instead of "max". read_memory() ignores it
    // because it is not below the machine's total.
    if (auto d = cgroup_dir(false); !d.empty()) return read_number_file(d / "memory.limit_in_bytes");
    return std::nullopt;
  }
  std::optional<std::uint64_t> cgroup_memory_usage() const {
    if (auto d = cgroup_dir(true); !d.empty())
      if (auto v = read_number_file(d / "memory.current")) return v;
    if (auto d = cgroup_dir(false); !d.empty()) return read_number_file(d / "memory.usage_in_bytes");
    return std::nullopt;
  }

  std::vector<CpuTimes> read_cpu_times() const {
    std::vector<CpuTimes> out;
    InputFile in(proc_ / "stat");
    std::string line;
    while (std::getline(in, line)) {
      // "cpuN user nice system idle iowait irq softirq steal ..." (the aggregate "cpu " line is skipped).
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
      std::istringstream fields(line.substr(line.find(' ')));
      std::uint64_t v = 0;
      CpuTimes t;
      // Stops after steal, the eighth field. The guest times that follow are already contained in
      // user and nice and would be counted twice.
      for (int i = 0; i < 8 && fields >> v; ++i) {
        t.total += v;
        if (i == 3 || i == 4) t.idle += v;  // idle, iowait
      }
      out.push_back(t);
    }
    return out;
  }

  fs::path proc_;
  fs::path cgroup_;
  SystemSnapshot snap_;
  std::vector<CpuTimes> last_;
};

// Saturating float-to-count conversion: negative or not-a-number gives 0.
std::uint64_t to_count(float v) {
  if (!(v > 0)) return 0;
  // Converting a float that is out of range to an integer is undefined, so large values and
  // infinity are caught before the cast.
  if (v >= static_cast<float>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::unique_ptr<SystemInfoSource> procfs_source(fs::path proc, fs::path cgroup_root) {
  return std::make_unique<ProcfsSource>(std::move(proc), std::move(cgroup_root));
}

ordered_json to_ordered_json(const SystemResources& r) {
  // JSON has no notation for not-a-number or infinity, so such figures are written as null.
  auto f = [](float v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); };
  ordered_json j;
  j["memory_used_percent"] = f(r.memory_used_percent);
  j["cpu_usage_percent"] = f(r.cpu_usage_percent);
  j["cpu_temperature_celsius"] = r.cpu_temperature_celsius ? f(*r.cpu_temperature_celsius) : ordered_json(nullptr);
  j["available_memory_mb"] = r.available_memory_mb;
  j["total_memory_mb"] = r.total_memory_mb;
  j["cpu_cores"] = r.cpu_cores;
  return j;
}

ordered_json to_ordered_json(const ResourceCheck& c) {
  ordered_json j;
  j["can_proceed"] = c.can_proceed;
  j["memory_ok"] = c.memory_ok;
  j["cpu_ok"] = c.cpu_ok;
  j["temperature_ok"] = c.temperature_ok;
  j["warnings"] = c.warnings;
  return j;
}

std::optional<std::string> ResourceCheck::blocking_reason() const {
  // Several limits can be broken at once, but only the first in this order is reported. The
  // warnings list carries them all.
  if (!memory_ok) return "Memory usage too high";
  if (!temperature_ok) return "CPU temperature too high";
  if (!cpu_ok) return "CPU usage too high";
  return std::nullopt;
}

SystemResources resources_from(const SystemSnapshot& s) {
  SystemResources r;
  const std::uint64_t total = s.total_memory_bytes;
  const std::uint64_t used = total - std::min(total, s.available_memory_bytes);
  r.memory_used_percent = static_cast<float>(used) / static_cast<float>(total) * 100.0f;
  float sum = -0.0f;
  for (float u : s.cpu_usage_percent) sum += u;
  // The plain mean over all CPUs: 100, 50, 0 and 50 give 50 %. An empty list gives not-a-number.
  r.cpu_usage_percent = sum / static_cast<float>(s.cpu_usage_percent.size());
  r.available_memory_mb = (total - used) >> kMiBShift;
  r.total_memory_mb = total >> kMiBShift;
  r.cpu_cores = s.cpu_usage_percent.size();
  return r;
}

ResourceCheck check_resources(const SystemResources& r, const MonitorLimits& limits) {
  ResourceCheck c;
  // The comparison is strict, so a value exactly at the limit passes. The three checks are
  // independent, and any one of them clears can_proceed.
  if (r.memory_used_percent > limits.max_memory_percent) {
    c.can_proceed = c.memory_ok = false;
    c.warnings.push_back(fmt::format("Memory usage too high: {:.1f}% > {:.1f}%", r.memory_used_percent,
                                     limits.max_memory_percent));
    CV_WARN(kLog, "Memory constraint violated: {:.1f}%", r.memory_used_percent);
  }
  if (r.cpu_usage_percent > limits.max_cpu_percent) {
    c.can_proceed = c.cpu_ok = false;
    c.warnings.push_back(
        fmt::format("CPU usage too high: {:.1f}% > {:.1f}%", r.cpu_usage_percent, limits.max_cpu_percent));
    CV_WARN(kLog, "CPU constraint violated: {:.1f}%", r.cpu_usage_percent);
  }
  // An absent temperature passes the check, and resources_from() leaves it absent.
  if (r.cpu_temperature_celsius && *r.cpu_temperature_celsius > limits.max_temperature_celsius) {
    c.can_proceed = c.temperature_ok = false;
    c.warnings.push_back(fmt::format("CPU temperature too high: {:.1f}°C > {:.1f}°C", *r.cpu_temperature_celsius,
                                     limits.max_temperature_celsius));
    CV_WARN(kLog, "Temperature constraint violated: {:.1f}°C", *r.cpu_temperature_celsius);
  }
  return c;
}

std::size_t safe_worker_count(const SystemResources& r, const MonitorLimits& limits) {
  // With the default limits and 2000 MB available, 0.7 * 2000 / 512 is about 2.7, which to_count()
  // cuts to 2 workers.
  const float by_memory_f = (limits.max_memory_percent / 100.0f) * static_cast<float>(r.available_memory_mb) /
                            static_cast<float>(limits.worker_memory_mb);
  const std::uint64_t by_memory = to_count(by_memory_f);
  std::uint64_t count = std::min<std::uint64_t>(r.cpu_cores, by_memory);
  // Little memory must not stop the work altogether: 700 MB gives about 0.96, cut to 0, and still
  // allows one worker.
  if (count == 0) count = 1;
  count = std::min<std::uint64_t>(count, SystemMonitor::kMaxWorkers);
  CV_INFO(kLog, "Calculated safe worker count: {} (memory: {}, cpu: {}, capped at 4)", count, by_memory, r.cpu_cores);
  return static_cast<std::size_t>(count);
}

SystemMonitor::SystemMonitor(std::unique_ptr<SystemInfoSource> source, MonitorLimits limits)
    : source_(std::move(source)), limits_(limits) {
  CV_INFO(kLog, "Initializing system monitor");
  // Serves as the base for the next CPU reading, so its own CPU figures are all 0.
  snapshot_ = source_->read_all();
}

Result<SystemResources> SystemMonitor::get_current_resources() const {
  SystemResources r;
  {
    // Only the calculation is done under the lock; logging happens after it is released.
    std::shared_lock lk(mu_);
    r = resources_from(snapshot_);
  }
  CV_DEBUG(kLog, "Current resources: Memory: {:.1f}%, CPU: {:.1f}%, Temp: {}°C", r.memory_used_percent,
           r.cpu_usage_percent, "None");
  return r;
}

Result<ResourceCheck> SystemMonitor::check_resource_constraints() const {
  CORVANE_TRY(r, get_current_resources());
  // limits_ is read without the lock because it does not change after construction.
  return check_resources(r, limits_);
}

Result<std::size_t> SystemMonitor::calculate_safe_worker_count() const {
  CORVANE_TRY(r, get_current_resources());
  return safe_worker_count(r, limits_);
}

void SystemMonitor::refresh(std::chrono::milliseconds cpu_window) {
  // The exclusive lock is held through the sleep as well, so readers wait for the full window. In
  // return, no one sees the snapshot between the two readings, and no other refresh moves the base
  // counters.
  std::unique_lock lk(mu_);
  snapshot_ = source_->read_all();
  std::this_thread::sleep_for(cpu_window);
  // Usage now covers the time slept, while the memory figures are those of the read_all() before
  // it.
  snapshot_ = source_->read_cpu();
}

void SystemMonitor::refresh_now() {
  std::unique_lock lk(mu_);
  // The base is whatever reading came last, so very frequent calls measure very short spans.
  snapshot_ = source_->read_all();
}

}  // namespace corvane::whisper_engine
