/*
 * Turns a model file into a whisper.cpp context, trying the GPU first when it is wished for, and
 * describes the outcome as properties of a usage event. create_whisper_context works through the
 * two functions of a ContextBackend, so the order of attempts stays apart from the library calls
 * that library_context_backend supplies. A GPU context counts as working once a decoding state
 * could be created on it; otherwise its error travels on inside the CPU result. The text of such
 * an error is what acceleration_properties reduces to a short code. The log sinks and the kept
 * alignment heads are process-wide.
 */
#include "whisper_engine/context.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/log.hpp"
#include "core/unicode_text.hpp"

namespace corvane::whisper_engine {

namespace {

constexpr const char* kLog = "app_lib::whisper_engine::whisper_engine";
constexpr const char* kLibraryLog = "app_lib::whisper_engine::whisper_cpp";

using audio::devices::GpuType;
using audio::devices::PerformanceTier;

// The library's own log lines go to ours: errors as warnings, the rest at Debug.
void library_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A text made up of line breaks alone is empty by now and would log as a blank entry.
  if (line.empty()) return;
  if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) {
    CV_WARN(kLibraryLog, "{}", line);
  } else {
    CV_DEBUG(kLibraryLog, "{}", line);
  }
}

// Without the backends loaded, context creation ends the process instead of failing.
void prepare_library() {
  // Concurrent first callers wait until the one running the lambda has finished, so none goes on
  // to create a context while backends are still loading. The log sinks are set first so that
  // messages from the loading already reach our log.
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(&library_log, nullptr);
    ggml_log_set(&library_log, nullptr);
    ggml_backend_load_all();
  });
}

whisper_alignment_heads_preset to_library(DtwPreset p) {
  switch (p) {
    case DtwPreset::TinyEn: return WHISPER_AHEADS_TINY_EN;
    case DtwPreset::Tiny: return WHISPER_AHEADS_TINY;
    case DtwPreset::BaseEn: return WHISPER_AHEADS_BASE_EN;
    case DtwPreset::Base: return WHISPER_AHEADS_BASE;
    case DtwPreset::SmallEn: return WHISPER_AHEADS_SMALL_EN;
    case DtwPreset::Small: return WHISPER_AHEADS_SMALL;
    case DtwPreset::MediumEn: return WHISPER_AHEADS_MEDIUM_EN;
    case DtwPreset::Medium: return WHISPER_AHEADS_MEDIUM;
    case DtwPreset::LargeV1: return WHISPER_AHEADS_LARGE_V1;
    case DtwPreset::LargeV2: return WHISPER_AHEADS_LARGE_V2;
    case DtwPreset::LargeV3: return WHISPER_AHEADS_LARGE_V3;
  }
  // Reached just for a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new preset has no case.
  return WHISPER_AHEADS_NONE;
}

// The library keeps a pointer to custom heads for the context's life: they
// must outlive it. Only the large-v3-turbo heads are ever asked for; other
// lists are kept here for the life of the process.
const whisper_ahead* stable_heads(const std::vector<AlignmentHead>& heads) {
  static std::mutex mu;
  // Holding the lists through unique_ptr means that growing `kept` moves the pointers and not the
  // head arrays, so a data() address handed out earlier stays valid.
  static std::vector<std::unique_ptr<std::vector<whisper_ahead>>> kept;
  std::lock_guard lk(mu);
  // Search and insertion happen under the same lock, so two threads asking for the same new list
  // share one copy. The order of heads counts: the same heads in another order are kept as a
  // second list.
  for (const auto& k : kept)
    if (k->size() == heads.size() &&
        std::equal(k->begin(), k->end(), heads.begin(),
                   [](const whisper_ahead& a, const AlignmentHead& b) {
                     return a.n_text_layer == b.text_layer && a.n_head == b.head;
                   }))
      return k->data();
  auto v = std::make_unique<std::vector<whisper_ahead>>();
  for (const auto& h : heads) v->push_back({h.text_layer, h.head});
  kept.push_back(std::move(v));
  return kept.back()->data();
}

whisper_context_params context_params(const WhisperContextOptions& o, bool use_gpu) {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = use_gpu;
  p.gpu_device = 0;
  p.dtw_n_top = -1;
  // An active flag without a mode takes the plain branch, since an empty dtw_mode must not be
  // dereferenced.
  if (o.dtw_active && o.dtw_mode) {
    p.dtw_token_timestamps = true;
    // This overrides options.flash_attention: whisper.cpp takes DTW times from the cross-attention
    // weights, which flash attention does not give out.
    p.flash_attn = false;
    p.dtw_mem_size = kDtwMemoryBytes;
    if (const auto* preset = std::get_if<DtwPreset>(&*o.dtw_mode)) {
      p.dtw_aheads_preset = to_library(*preset);
    } else {
      const auto& heads = std::get<std::vector<AlignmentHead>>(*o.dtw_mode);
      p.dtw_aheads_preset = WHISPER_AHEADS_CUSTOM;
      p.dtw_aheads = whisper_aheads{heads.size(), stable_heads(heads)};
    }
  } else {
    p.dtw_token_timestamps = false;
    p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    p.dtw_mem_size = kDefaultDtwMemoryBytes;
    p.flash_attn = o.flash_attention;
  }
  return p;
}

bool contains_any(const std::string& s, std::initializer_list<std::string_view> pieces) {
  return std::any_of(pieces.begin(), pieces.end(), [&](std::string_view p) { return s.find(p) != std::string::npos; });
}

}  // namespace

WhisperContext::~WhisperContext() {
  if (ctx_) whisper_free(ctx_);
}

ContextBackend library_context_backend() {
  ContextBackend b;
  b.create = [](const std::string& path, const WhisperContextOptions& options, bool use_gpu) -> Result<ContextHandle> {
    // c_str() ends at the first null byte, so "a\0b" would open the file "a". Such a path is
    // refused with the position of that byte, here 1.
    if (path.find('\0') != std::string::npos)
      return Error::invalid("A null byte was detected in a user-provided string. Index: " +
                            std::to_string(path.find('\0')));
    prepare_library();
    // No decoding state is made here, so success means that the model loaded and not yet that the
    // device can run it; probe_state tests that.
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), context_params(options, use_gpu));
    if (!ctx) return Error::failed("Failed to create a new whisper context.");
    return std::make_shared<WhisperContext>(ctx);
  };
  b.probe_state = [](const ContextHandle& ctx) -> Status {
    whisper_state* st = ctx && ctx->raw() ? whisper_init_state(ctx->raw()) : nullptr;
    if (!st) return Error::failed("Failed to create a whisper state on the GPU.");
    whisper_free_state(st);
    return ok_status();
  };
  return b;
}

Result<CreatedContext> create_whisper_context(const ContextBackend& backend, bool gpu_wish,
                                              const std::string& model_path, const WhisperContextOptions& options) {
  if (!gpu_wish) {
    CORVANE_TRY(ctx, backend.create(model_path, options, false));
    return CreatedContext{std::move(ctx), false, std::nullopt};
  }
  std::optional<Error> gpu_error;
  if (auto gpu = backend.create(model_path, options, true)) {
    // A device may hold the model and still fail when a state's buffers are allocated. Probing now
    // brings that out while a CPU retry is still possible.
    auto probe = backend.probe_state(*gpu);
    if (probe) return CreatedContext{std::move(*gpu), true, std::nullopt};
    gpu_error = probe.error();  // the GPU context is released here
  } else {
    gpu_error = gpu.error();
  }
  // Both ways to this line have set gpu_error. The handle `gpu` ended with the if statement, so a
  // context that failed its probe is not held by us while the CPU one loads.
  CV_WARN(kLog, "Whisper GPU initialization failed; retrying on CPU: {}", gpu_error->message);
  CORVANE_TRY(ctx, backend.create(model_path, options, false));
  return CreatedContext{std::move(ctx), false, std::move(gpu_error)};
}

std::string_view acceleration_error_code(std::string_view error_text) {
  const std::string t = text::ascii_lower(error_text);
  // The first match wins, so order matters: "no device memory" also contains "no device" and would
  // be reported as no_device if memory were tested later. "Failed to create a whisper state on the
  // GPU." matches no group and gives gpu_init_failed.
  if (contains_any(t, {"out of memory", "out of device memory", "out_of_device_memory", "no device memory", "oom",
                       "allocat"}))
    return "out_of_memory";
  if (contains_any(t, {"device lost", "device_lost"})) return "device_lost";
  if (contains_any(t, {"no device", "no usable", "not found"})) return "no_device";
  if (contains_any(t, {"unsupported", "not supported"})) return "unsupported";
  return "gpu_init_failed";
}

std::string gpu_class_text(GpuType gpu_type, const std::optional<std::string>& probed_kind) {
  switch (gpu_type) {
    case GpuType::None: return "none";
    case GpuType::Metal: return "integrated";
    case GpuType::Cuda: return "discrete";
    case GpuType::Vulkan:
    case GpuType::OpenCL: return probed_kind.value_or("unknown");
  }
  return "unknown";
}

std::map<std::string, std::string> acceleration_properties(GpuType gpu_type, std::string_view gpu_class,
                                                           PerformanceTier tier, bool gpu_active,
                                                           const std::optional<std::string>& error_text,
                                                           std::string_view model_label) {
  std::map<std::string, std::string> p;
  p["feature_area"] = "whisper_acceleration";
  if (gpu_active) {
    // The enumerator's number is the index, so these names must follow the order of GpuType and
    // cover its values. The same holds for `tiers` and PerformanceTier below.
    static constexpr std::string_view names[] = {"unknown", "metal", "cuda", "vulkan", "opencl"};
    p["backend"] = std::string(names[static_cast<int>(gpu_type)]);
    p["status"] = "gpu";
  } else {
    p["backend"] = "cpu";
    // An error text means that a GPU attempt came before the CPU; without one the CPU was the
    // first choice.
    p["status"] = error_text ? "cpu_fallback" : "cpu_only";
  }
  p["gpu_class"] = std::string(gpu_class);
  static constexpr std::string_view tiers[] = {"low", "medium", "high", "ultra"};
  p["perf_tier"] = std::string(tiers[static_cast<int>(tier)]);
  p["model"] = std::string(model_label);
  // The event gets one of the fixed codes; the error text itself is not put into the properties.
  if (error_text) p["error_code"] = std::string(acceleration_error_code(*error_text));
  return p;
}

}  // namespace corvane::whisper_engine
