#pragma once
// whisper.cpp contexts: creation from a model file (GPU first with a probe
// state, then a CPU retry), and the usage event that tells which
// acceleration a model load ended with. The library's calls sit behind
// `ContextBackend` so the GPU branches can be exercised on a machine
// without a GPU. Creation blocks on file and device work; call it from a
// worker thread.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/devices/hardware_profile.hpp"
#include "core/result.hpp"
#include "whisper_engine/dtw_preset.hpp"

struct whisper_context;

namespace corvane::whisper_engine {

// Owns one whisper.cpp context (freed with the last handle). `raw` is null
// only for stand-ins made by tests.
class WhisperContext {
 public:
  explicit WhisperContext(whisper_context* ctx) : ctx_(ctx) {}
  ~WhisperContext();
  WhisperContext(const WhisperContext&) = delete;
  WhisperContext& operator=(const WhisperContext&) = delete;
  whisper_context* raw() const { return ctx_; }

 private:
  whisper_context* ctx_;
};
using ContextHandle = std::shared_ptr<WhisperContext>;

struct WhisperContextOptions {
  std::optional<DtwMode> dtw_mode;  // the caller sets it whenever dtw_active is set
  bool dtw_active = false;
  bool flash_attention = false;
};

// DTW working memory: 256 MiB with DTW, else the library's 128 MiB.
inline constexpr std::size_t kDtwMemoryBytes = 268'435'456;
inline constexpr std::size_t kDefaultDtwMemoryBytes = 134'217'728;

struct ContextBackend {
  // A context from the model file, with the GPU on or off.
  std::function<Result<ContextHandle>(const std::string& path, const WhisperContextOptions&, bool use_gpu)> create;
  // Creates and frees one decoding state on the context (proves the GPU works).
  std::function<Status(const ContextHandle&)> probe_state;
};
// The real library. Loads ggml's backends once, before the first context.
ContextBackend library_context_backend();

struct CreatedContext {
  ContextHandle context;
  bool gpu_active = false;
  std::optional<Error> gpu_error;  // why the GPU attempt failed, when it did
};

// GPU wished: a GPU context proven by a probe state, else (Warning "Whisper
// GPU initialization failed; retrying on CPU: {}") a CPU context carrying the
// GPU error. No GPU wished: a CPU context. Fails with the CPU attempt's error.
[[nodiscard]] Result<CreatedContext> create_whisper_context(const ContextBackend& backend, bool gpu_wish,
                                                            const std::string& model_path,
                                                            const WhisperContextOptions& options);

// The properties of the "whisper_acceleration_resolved" usage event:
// feature_area, backend, gpu_class, status, perf_tier, model, and
// error_code when an error text is given.
std::map<std::string, std::string> acceleration_properties(audio::devices::GpuType gpu_type,
                                                           std::string_view gpu_class,
                                                           audio::devices::PerformanceTier tier, bool gpu_active,
                                                           const std::optional<std::string>& error_text,
                                                           std::string_view model_label);
// "out_of_memory", "device_lost", "no_device", "unsupported" or "gpu_init_failed".
std::string_view acceleration_error_code(std::string_view error_text);
// "none", "integrated" (Metal), "discrete" (Cuda), else the probed Vulkan device kind or "unknown".
std::string gpu_class_text(audio::devices::GpuType gpu_type, const std::optional<std::string>& probed_kind);

}  // namespace corvane::whisper_engine
