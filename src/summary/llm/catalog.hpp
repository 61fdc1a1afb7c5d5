#pragma once
// The built-in summary models: a fixed catalogue of four GGUF models that the
// local summary engine runs, with their files, expected sizes, context sizes,
// prompt families, sampling defaults and download addresses. Compiled in; the
// user cannot change it. Read by summary generation (context sizes), the
// built-in engine's generation, the model manager, downloads and commands.
// Pure functions, safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::summary::llm {

struct SamplingDefaults {
  std::vector<std::string> stop_tokens;
  float temperature = 0.0f;
  std::int32_t top_k = 1;
  float top_p = 1.0f;
  float presence_penalty = 0.0f;
  float repeat_penalty = 1.0f;
  std::int32_t penalty_last_n = 0;
  bool operator==(const SamplingDefaults&) const = default;
};

struct BuiltinModelDef {
  std::string name;           // the key everywhere, matched exactly ("qwen3.5:2b")
  std::string display_name;
  std::string gguf_file;      // file name inside the summary models folder
  std::string prompt_format;  // prompt family ("qwen3.5_nonthinking", "gemma3")
  std::string download_url;   // primary address; empty: no download source
  SamplingDefaults sampling;
  std::string description;
  std::string provider_name;
  std::optional<std::string> fallback_url;
  std::uint64_t size_mb = 0;        // expected size in MiB
  std::uint32_t context_size = 0;   // tokens
  bool operator==(const BuiltinModelDef&) const = default;
};

// Base addresses of the three download endpoints (settings; each overridable
// through the environment so that tests and mirrors can point elsewhere):
//   CORVANE_MODEL_HUB_URL      the model hub (default https://huggingface.co)
//   CORVANE_MODEL_MIRROR_URL   the maker's model mirror (default: none)
//   CORVANE_MODEL_HOST_URL     the maker's model host (default: none)
//   CORVANE_MODEL_HUB_PUBLISHER  the community publisher of the Gemma files
// An address on an endpoint without a base is left out (empty primary, or no
// fallback).
struct ModelSources {
  std::string hub;
  std::string mirror;
  std::string host;
  std::string community_publisher;
};
ModelSources model_sources();

// The four entries in catalogue order (the order model lists sort by); a
// fresh copy on every call.
std::vector<BuiltinModelDef> builtin_model_catalog();
std::vector<BuiltinModelDef> builtin_model_catalog(const ModelSources& sources);

// The entry whose name equals `name` byte for byte; no folding, no trimming.
std::optional<BuiltinModelDef> find_builtin_model(std::string_view name);

// "Unknown model: " + name.
std::string unknown_model_error(std::string_view name);

// The model the settings screen recommends.
inline constexpr std::string_view kRecommendedModel = "qwen3.5:2b";

// The summary models folder inside the app data folder: models/summary.
std::filesystem::path summary_models_dir(const std::filesystem::path& app_data_dir);

// The accepted size window of a model file, in whole MiB: 90 % to 110 % of
// the catalogue size, each truncated toward zero.
struct SizeWindow {
  std::uint64_t lower_mib = 0;
  std::uint64_t upper_mib = 0;
  bool contains(std::uint64_t mib) const { return mib >= lower_mib && mib <= upper_mib; }
};
SizeWindow size_window(std::uint64_t size_mb);
inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline std::uint64_t whole_mib(std::uint64_t bytes) { return bytes / kMiB; }

}  // namespace corvane::summary::llm
