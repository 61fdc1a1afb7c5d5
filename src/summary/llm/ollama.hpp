#pragma once
// The Ollama client: the models a server offers (over HTTP with brief
// retries, falling back to the `ollama list` command for the default local
// server), deleting and pulling models with progress, and a model's context
// size from its details, cached for 300 s.
//
// An endpoint is the server's base URL; absent means the default local
// server. A given endpoint must begin with "http://" or "https://" (every
// request checks it, so no other scheme is ever fetched). Every call blocks:
// run it on a worker. Nothing here keeps state between calls except the
// metadata caches and the set of models being pulled, each behind its own
// lock that is never held across a request.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::summary::llm {

inline constexpr std::string_view kOllamaDefaultEndpoint = "http://localhost:11434";

// A model as the UI sees it.
struct OllamaModel {
  std::string name;
  std::string id;
  std::string size;  // "4.3 GB"
  std::string modified;
  bool operator==(const OllamaModel&) const = default;
};
void to_json(nlohmann::ordered_json& j, const OllamaModel& m);

// "512 B", "1.5 KB", "1024.0 KB" for 1,048,575 bytes, "4.3 GB" (one decimal,
// an exact half to the even digit). A negative count reads "n B".
std::string format_model_size(std::int64_t bytes);

// The server's list reply, read strictly (summary/llm/strict_json.hpp).
[[nodiscard]] Result<std::vector<OllamaModel>> read_ollama_models(std::string_view body);

// Absent, empty, or http://localhost:11434 / http://127.0.0.1:11434 after
// trimming blanks and trailing slashes.
bool is_default_local_endpoint(const std::optional<std::string>& endpoint);

// "Invalid endpoint: URL must start with http:// or https://. Please check
// the URL format." for a non-empty endpoint of another scheme.
[[nodiscard]] Status check_endpoint(const std::optional<std::string>& endpoint);

// Limits of the listing (tests shorten them).
struct OllamaListLimits {
  std::chrono::milliseconds attempt{3000};
  std::chrono::milliseconds overall{5000};
  std::chrono::milliseconds first_pause{300};  // doubled after each attempt
};

// The models of the server: up to three HTTP attempts within 5 s; when they
// fail and the endpoint is the default local one, `ollama list` (found on
// PATH) answers instead.
[[nodiscard]] Result<std::vector<OllamaModel>> list_ollama_models(const std::optional<std::string>& endpoint,
                                                                  const OllamaListLimits& limits = {});
// `ollama list`, its table read: the header skipped, lines of four fields or more.
[[nodiscard]] Result<std::vector<OllamaModel>> list_ollama_models_via_cli();

[[nodiscard]] Status delete_ollama_model(const std::string& model, const std::optional<std::string>& endpoint);

// ---- pulls ----

// One pull's outcome, reported as events by the command: whole percent
// values (each change), then completion or the error text.
struct PullEvents {
  std::function<void(unsigned percent)> progress;
  std::function<void()> complete;
  std::function<void(const std::string& error)> error;
};

// The set of models being pulled (one pull per model at a time).
class OllamaPulls {
 public:
  // Streams the server's status lines (600 s for the whole exchange) and
  // reports through `events`. "Model {m} is already being downloaded" while
  // a pull of that model runs (no request, no event).
  [[nodiscard]] Status pull(const std::string& model, const std::optional<std::string>& endpoint,
                            const PullEvents& events);
  bool pulling(const std::string& model) const;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> downloading_;  // guarded by mu_
};

// Reads pull status lines from a stream cut into arbitrary pieces.
class PullProgressReader {
 public:
  explicit PullProgressReader(PullEvents events) : events_(std::move(events)) {}
  // Consumes one piece; an "error" line ends the pull: its text ("Ollama
  // error: ...") is the error and nothing more is read.
  Status feed(std::string_view piece);
  // The stream ended: a last line without its line feed is read too. An
  // error when the pull did not end with the server's "success" status.
  Status finish();

 private:
  Status line(std::string_view text);
  PullEvents events_;
  std::string buffer_;
  unsigned last_ = 0;
  bool succeeded_ = false;
};

// ---- model details (context size) ----

struct OllamaModelMetadata {
  std::string model_name;
  std::string family;
  std::string parameter_size;
  std::uint64_t context_size = 0;
  bool operator==(const OllamaModelMetadata&) const = default;
};

// Answers kept per "model::endpoint" ("model::default" without an endpoint)
// for their lifetime (an entry exactly that old is stale).
class ModelMetadataCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ModelMetadataCache(std::chrono::seconds lifetime = std::chrono::seconds(300), Clock now = {});
  std::optional<OllamaModelMetadata> fresh(const std::string& key) const;
  void store(const std::string& key, OllamaModelMetadata m);

 private:
  struct Entry {
    OllamaModelMetadata metadata;
    std::chrono::steady_clock::time_point cached_at;
  };
  std::chrono::steady_clock::time_point now() const;
  std::chrono::seconds lifetime_;
  Clock now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

// The context size the server's details give (model_info keys, then the
// Modelfile's num_ctx, then a default by family), from the cache when fresh.
// A server that answers with an error status gives the family defaults
// (kept in the cache when the status said the model is not there, 4xx).
[[nodiscard]] Result<OllamaModelMetadata> fetch_ollama_model_metadata(ModelMetadataCache& cache,
                                                                      const std::string& model,
                                                                      const std::optional<std::string>& endpoint);
OllamaModelMetadata fallback_model_metadata(const std::string& model);
std::uint64_t family_context_size(std::string_view name);
std::optional<std::uint64_t> context_size_from_model_info(const nlohmann::ordered_json& model_info, std::string_view family);
std::optional<std::uint64_t> parse_modelfile_num_ctx(std::string_view modelfile);

// The context size the settings screen shows: 4000 when the details cannot be had.
inline constexpr std::uint64_t kOllamaContextFallback = 4000;

}  // namespace corvane::summary::llm
