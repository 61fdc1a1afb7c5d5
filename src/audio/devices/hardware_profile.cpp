/*
 * Measures what the machine offers for computing and condenses it into a performance tier.
 * detect_hardware_profile counts the usable CPUs, probes Vulkan, reads a memory figure from the
 * environment and passes all three to performance_tier; hardware_profile does this once and hands
 * out the stored result. The Vulkan loader is opened at run time, so a machine without it simply
 * gets a profile without a GPU. The state shared between calls is that stored profile and a GPU
 * kind label, which a probe sets on the way and a mutex guards.
 */
#include "audio/devices/hardware_profile.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sched.h>
#include <vulkan/vulkan_core.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/log.hpp"

namespace corvane::audio::devices {

namespace {
constexpr const char* kTarget = "app_lib::audio::hardware_detector";

std::mutex g_label_mu;
std::optional<std::string> g_label;

// The first label stays for the life of the process; a later probe, even of another library, does
// not replace it.
void set_label_once(const std::string& label) {
  std::lock_guard lk(g_label_mu);
  if (!g_label) g_label = label;
}
}  // namespace

std::string_view to_string(GpuType t) {
  switch (t) {
    case GpuType::None: return "None";
    case GpuType::Metal: return "Metal";
    case GpuType::Cuda: return "Cuda";
    case GpuType::Vulkan: return "Vulkan";
    case GpuType::OpenCL: return "OpenCL";
  }
  return "None";
}

std::string_view to_string(PerformanceTier t) {
  switch (t) {
    case PerformanceTier::Low: return "Low";
    case PerformanceTier::Medium: return "Medium";
    case PerformanceTier::High: return "High";
    case PerformanceTier::Ultra: return "Ultra";
  }
  return "Low";
}

std::string HardwareProfile::debug_text() const {
  return fmt::format(
      "HardwareProfile {{ cpu_cores: {}, has_gpu_acceleration: {}, gpu_type: {}, memory_gb: {}, performance_tier: {} }}",
      cpu_cores, has_gpu_acceleration, to_string(gpu_type), memory_gb, to_string(performance_tier));
}

// Works in stages: load the library, create an instance, list the devices, judge one of them. Each
// stage records its success in the result, so the caller can see how far the probe got, and
// `detail` says why it stopped.
VulkanProbe probe_vulkan(const char* library) {
  VulkanProbe p;
  // RTLD_NOW resolves every function at load, so a broken library fails here and not at a later
  // call; RTLD_LOCAL keeps its symbols out of other libraries' lookups.
  void* lib = dlopen(library ? library : "libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlerror clears its message once read, so the pointer is kept instead of calling it twice.
    const char* e = dlerror();
    p.detail = e ? e : "libvulkan.so.1 not found";
    return p;
  }
  p.library_loaded = true;
  auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
  auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(dlsym(lib, "vkDestroyInstance"));
  PFN_vkCreateInstance create =
      get_proc ? reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance")) : nullptr;
  // Checked before anything is created, so no instance can exist without the function that
  // destroys it.
  if (!get_proc || !destroy || !create) {
    p.detail = "loader entry points missing";
    dlclose(lib);
    return p;
  }
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "ggml-vulkan";
  app.applicationVersion = 1;
  app.pEngineName = nullptr;
  app.engineVersion = 0;
  // Asks for Vulkan 1.2; the features query used below is core only from 1.1 on.
  app.apiVersion = VK_MAKE_API_VERSION(0, 1, 2, 0);
  VkInstanceCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ci.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  VkResult r = create(&ci, nullptr, &instance);
  if (r != VK_SUCCESS || instance == VK_NULL_HANDLE) {
    p.detail = fmt::format("vkCreateInstance failed ({})", static_cast<int>(r));
    dlclose(lib);
    return p;
  }
  p.instance_created = true;
  // The lambda lets the device stage stop early with a plain return and still reach the destroy
  // and dlclose calls below.
  [&] {
    auto enumerate =
        reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get_proc(instance, "vkEnumeratePhysicalDevices"));
    if (!enumerate) {
      p.detail = "vkEnumeratePhysicalDevices missing";
      return;
    }
    std::uint32_t count = 0;
    // With a null array the call only reports how many devices there are; the second call fills
    // the array.
    if (enumerate(instance, &count, nullptr) != VK_SUCCESS || count == 0) {
      p.detail = "no physical devices";
      return;
    }
    std::vector<VkPhysicalDevice> devices(count);
    // Goes in as the array's capacity and comes back as the number written, hence the resize to
    // the smaller value.
    std::uint32_t fetched = count;
    if (enumerate(instance, &fetched, devices.data()) != VK_SUCCESS) {
      p.detail = "physical devices could not be read";
      return;
    }
    devices.resize(std::min(count, fetched));
    p.device_count = static_cast<std::uint32_t>(devices.size());
    auto props_fn =
        reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get_proc(instance, "vkGetPhysicalDeviceProperties"));
    auto feats_fn =
        reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(get_proc(instance, "vkGetPhysicalDeviceFeatures2"));
    if (!props_fn || !feats_fn) {
      p.detail = "device property queries missing";
      return;
    }
    struct Info {
      VkPhysicalDeviceType type;
      std::uint32_t api;
      bool storage16;
    };
    std::vector<Info> infos;
    for (auto d : devices) {
      VkPhysicalDeviceProperties props{};
      props_fn(d, &props);
      bool s16 = false;
      // Devices older than 1.1 are not asked for features and keep s16 false, which makes them
      // unusable below.
      if (props.apiVersion >= VK_MAKE_API_VERSION(0, 1, 1, 0)) {
        VkPhysicalDevice16BitStorageFeatures f16{};
        f16.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
        VkPhysicalDeviceFeatures2 f2{};
        f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        // The driver fills f16 only because it hangs on this chain, and recognises it by its
        // sType.
        f2.pNext = &f16;
        feats_fn(d, &f2);
        s16 = f16.storageBuffer16BitAccess == VK_TRUE;
      }
      infos.push_back({props.deviceType, props.apiVersion, s16});
    }
    bool any_discrete = false;
    for (auto& i : infos) any_discrete = any_discrete || i.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    // One discrete device anywhere decides the label; otherwise the first device alone does, so a
    // CPU device followed by an integrated one gives "unknown".
    std::string label = any_discrete ? "discrete"
                        : infos.front().type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? "integrated"
                                                                                       : "unknown";
    p.kind_label = label;
    set_label_once(label);
    // The first discrete device is taken, or else the first one listed, and only that device is
    // judged for `usable`.
    const Info* chosen = &infos.front();
    for (auto& i : infos)
      if (i.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) {
        chosen = &i;
        break;
      }
    p.usable = chosen->storage16 && chosen->type != VK_PHYSICAL_DEVICE_TYPE_CPU &&
               chosen->api >= VK_MAKE_API_VERSION(0, 1, 1, 0);
    if (!p.usable) p.detail = "the chosen device lacks the needed features or is a CPU device";
  }();
  // The instance goes first, because `destroy` points into the library that dlclose may unload.
  destroy(instance, nullptr);
  dlclose(lib);
  return p;
}

// Falls back to 8 when the text is missing, empty, not purely digits after one optional plus, or
// above 255: "+16" and "016" give 16, "16GB" and "300" give 8, and "0" stays 0.
std::uint8_t parse_memory_gb(const char* value) {
  if (!value) return 8;
  std::string s(value);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty()) return 8;
  // Leading zeros are digits like any other: only the value must fit a byte.
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 8;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Testing at each digit keeps v at 255 or less before the next multiplication, so it never
    // passes 2559 and cannot overflow however long the text is.
    if (v > 255) return 8;
  }
  return static_cast<std::uint8_t>(v);
}

// With a GPU, 12 GB and 6 cores give High and anything less Medium; without one, 8 cores and 16 GB
// give Medium and anything less Low. Ultra is not returned here.
PerformanceTier performance_tier(bool usable_gpu, std::uint8_t cpu_cores, std::uint8_t memory_gb) {
  if (usable_gpu) return memory_gb >= 12 && cpu_cores >= 6 ? PerformanceTier::High : PerformanceTier::Medium;
  return cpu_cores >= 8 && memory_gb >= 16 ? PerformanceTier::Medium : PerformanceTier::Low;
}

HardwareProfile detect_hardware_profile() {
  HardwareProfile hp;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this thread may run on, not those installed: pinned to 4 of 16, it reports 4.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    // The field is one byte, so without the cap 256 CPUs would wrap to 0.
    hp.cpu_cores = static_cast<std::uint8_t>(std::min(n > 0 ? n : 4, 255));
  } else {
    hp.cpu_cores = 4;
  }
  VulkanProbe probe = probe_vulkan();
  CV_INFO(kTarget, "Vulkan probe: libvulkan.so.1 {}, instance={}, devices={}, usable={}{}{}",
          probe.library_loaded ? "loaded" : "not found", probe.instance_created, probe.device_count, probe.usable,
          probe.kind_label ? ", kind=" + *probe.kind_label : std::string(),
          probe.detail.empty() ? std::string() : " (" + probe.detail + ")");
  // The memory size is not measured. With MEMORY_GB unset it is 8, which is too little for High
  // with a GPU or Medium without one.
  hp.memory_gb = parse_memory_gb(std::getenv("MEMORY_GB"));
  hp.gpu_type = probe.usable ? GpuType::Vulkan : GpuType::None;
  hp.has_gpu_acceleration = probe.usable;
  hp.performance_tier = performance_tier(probe.usable, hp.cpu_cores, hp.memory_gb);
  return hp;
}

const HardwareProfile& hardware_profile() {
  // A function-local static is initialised once even when threads race, and later callers wait for
  // the first. Changing MEMORY_GB afterwards has no effect on this profile.
  static const HardwareProfile profile = [] {
    HardwareProfile p = detect_hardware_profile();
    CV_INFO(kTarget, "Detected hardware profile: {}", p.debug_text());
    return p;
  }();
  return profile;
}

// Starts no probe itself: the label is empty until one has listed a device. The copy is made under
// the lock.
std::optional<std::string> gpu_kind_label() {
  std::lock_guard lk(g_label_mu);
  return g_label;
}

}  // namespace corvane::audio::devices
