/*
 * Builds the fixed list of built-in models, joining each download address from a configurable base
 * and a fixed path. The bases come from the environment at every call, so a lookup by name
 * rebuilds the whole list and sees the current settings. A base that is empty yields an empty
 * primary address or no fallback, never a bare path.
 */
#include "summary/llm/catalog.hpp"

#include <cstdlib>

namespace corvane::summary::llm {

namespace {

constexpr std::string_view kDefaultHub = "https://huggingface.co";
constexpr std::string_view kDefaultPublisher = "bartowski";

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset and gives the fallback.
  return v && *v ? std::string(v) : std::string(fallback);
}

// base + path, or nothing when the endpoint has no base.
std::string on(const std::string& base, std::string_view path) {
  if (base.empty()) return {};
  // The paths start with "/", so trailing slashes of the base are dropped: "x//" with "/models/f"
  // gives "x/models/f".
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  return url;
}

// Turns the empty string from on() into nullopt, so that a fallback address is either usable or
// absent.
std::optional<std::string> optional_on(const std::string& base, std::string_view path) {
  auto url = on(base, path);
  if (url.empty()) return std::nullopt;
  return url;
}

// Wraps the single stop string into the list that SamplingDefaults holds. The initializer is
// positional, so the order must follow the struct's fields.
SamplingDefaults sampling(std::string stop, float temperature, std::int32_t top_k, float top_p, float presence,
                          float repeat, std::int32_t last_n) {
  return {{std::move(stop)}, temperature, top_k, top_p, presence, repeat, last_n};
}

}  // namespace

ModelSources model_sources() {
  // Positional as well: hub, mirror, host, publisher. Swapping two of these strings would still
  // compile.
  return {env_or("CORVANE_MODEL_HUB_URL", kDefaultHub), env_or("CORVANE_MODEL_MIRROR_URL", ""),
          env_or("CORVANE_MODEL_HOST_URL", ""), env_or("CORVANE_MODEL_HUB_PUBLISHER", kDefaultPublisher)};
}

std::vector<BuiltinModelDef> builtin_model_catalog() { return builtin_model_catalog(model_sources()); }

std::vector<BuiltinModelDef> builtin_model_catalog(const ModelSources& s) {
  // The leading slash is needed because on() strips the slashes at the end of the base.
  const std::string publisher = "/" + s.community_publisher;
  std::vector<BuiltinModelDef> c;
  // The Qwen entries download from the hub first and fall back to the mirror, so without a mirror
  // base they have no fallback.
  c.push_back({"qwen3.5:2b", "Qwen 3.5 2B (Balanced)", "Qwen3.5-2B-Q4_K_M.gguf", "qwen3.5_nonthinking",
               on(s.hub, "/unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf"),
               sampling("<|im_end|>", 0.2f, 20, 0.8f, 0.3f, 1.05f, 256),
               "Balanced Qwen 3.5 model for built-in summaries. Higher quality with modest local requirements.",
               "Qwen", optional_on(s.mirror, "/Assets/models/Summay/Qwen3.5-2B-Q4_K_M.gguf"), 1270, 32768});
  // With top_k 1 only the likeliest token remains, and the penalties of 0 and 1 have no effect, so
  // the output is greedy.
  c.push_back({"qwen3.5:4b", "Qwen 3.5 4B (High Quality)", "Qwen3.5-4B-Q4_K_M.gguf", "qwen3.5_nonthinking",
               on(s.hub, "/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf"),
               sampling("<|im_end|>", 0.0f, 1, 1.0f, 0.0f, 1.0f, 0),
               "High-quality Qwen 3.5 model for built-in summaries. Best local Qwen option in the current lineup.",
               "Qwen", optional_on(s.mirror, "/Assets/models/Summay/Qwen3.5-4B-Q4_K_M.gguf"), 2614, 32768});
  // The Gemma entries go the other way round: host first, then the hub. With no host base set,
  // download_url is empty and only the hub fallback is filled. The remote file name there may
  // differ from gguf_file, which is the name resolve_model_path looks for on disk.
  c.push_back({"gemma3:4b", "Gemma 3 4B (Balanced)", "gemma-3-4b-it-Q4_K_M.gguf", "gemma3",
               on(s.host, "/models/gemma-3-4b-it-Q4_K_M.gguf"),
               sampling("<end_of_turn>", 0.1f, 20, 0.88f, 0.0f, 1.0f, 0),
               "Balanced model. Great quality/speed trade-off. Requires ~3.5GB RAM.", "Google",
               optional_on(s.hub, publisher + "/google_gemma-3-4b-it-GGUF/resolve/main/google_gemma-3-4b-it-Q4_K_M.gguf"),
               2374, 32768});
  c.push_back({"gemma3:1b", "Gemma 3 1B (Fast)", "gemma-3-1b-it-Q8_0.gguf", "gemma3",
               on(s.host, "/models/gemma-3-1b-it-Q8_0.gguf"),
               sampling("<end_of_turn>", 0.1f, 20, 0.88f, 0.0f, 1.0f, 0),
               "Fastest model. Runs on any hardware with ~1GB RAM. Good for quick summaries.", "Google",
               optional_on(s.hub, publisher + "/google_gemma-3-1b-it-GGUF/resolve/main/gemma-3-1b-it-Q8_0.gguf"),
               1019, 32768});
  return c;
}

std::optional<BuiltinModelDef> find_builtin_model(std::string_view name) {
  // The loop walks a temporary list that belongs to this call, so the matching entry can be moved
  // out instead of copied.
  for (auto& m : builtin_model_catalog())
    if (m.name == name) return std::move(m);
  return std::nullopt;
}

std::string unknown_model_error(std::string_view name) { return "Unknown model: " + std::string(name); }

std::filesystem::path summary_models_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "models" / "summary";
}

SizeWindow size_window(std::uint64_t size_mb) {
  const double s = static_cast<double>(size_mb);
  // The casts cut off the fraction: 1019 MiB gives 917.1 and 1120.9, so the window is 917 to 1120.
  return {static_cast<std::uint64_t>(s * 0.9), static_cast<std::uint64_t>(s * 1.1)};
}

}  // namespace corvane::summary::llm
