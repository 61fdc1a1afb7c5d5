#pragma once
// What the machine offers the speech engines: logical processors, whether a
// Vulkan GPU with the needed features is present, the memory to assume
// (MEMORY_GB, default 8) and a coarse tier. Probed once per process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::audio::devices {

enum class GpuType { None, Metal, Cuda, Vulkan, OpenCL };
enum class PerformanceTier { Low, Medium, High, Ultra };
std::string_view to_string(GpuType t);
std::string_view to_string(PerformanceTier t);

struct HardwareProfile {
  std::uint8_t cpu_cores = 4;
  bool has_gpu_acceleration = false;
  GpuType gpu_type = GpuType::None;
  std::uint8_t memory_gb = 8;
  PerformanceTier performance_tier = PerformanceTier::Low;
  // `HardwareProfile { cpu_cores: 8, has_gpu_acceleration: false, ... }`
  std::string debug_text() const;
};

// What the Vulkan probe saw, for the log and the tests.
struct VulkanProbe {
  bool library_loaded = false;
  bool instance_created = false;
  std::uint32_t device_count = 0;
  bool usable = false;
  std::optional<std::string> kind_label;  // "discrete", "integrated", "unknown" once devices were read
  std::string detail;                     // why the probe stopped, when it did
};

// Probes the Vulkan loader (libvulkan.so.1, or `library` when given) at run time.
VulkanProbe probe_vulkan(const char* library = nullptr);

// "MEMORY_GB" as an unsigned 8-bit number ("+" allowed), else 8.
std::uint8_t parse_memory_gb(const char* value);
PerformanceTier performance_tier(bool usable_gpu, std::uint8_t cpu_cores, std::uint8_t memory_gb);

HardwareProfile detect_hardware_profile();
// Computed on first use, then kept for the life of the process.
const HardwareProfile& hardware_profile();
// The GPU kind label of the first probe that read the devices, if any.
std::optional<std::string> gpu_kind_label();

}  // namespace corvane::audio::devices
