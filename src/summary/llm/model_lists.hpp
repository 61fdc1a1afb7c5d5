#pragma once
// The model lists of the cloud LLM services (OpenAI, Groq, Anthropic,
// OpenRouter) for the settings screen's model pickers: the strict readers of
// their replies, the filters that keep chat models, the records the UI
// receives, and the 72-hour cache of each provider's last list, tied to the
// key that fetched it by a hash (the key itself is never kept).
//
// Fetches are blocking (call from a worker) and go through the shared HTTP
// client (10 s). The caches are safe to use from any thread; their locks are
// held only to copy or replace a list, never across a request.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane {
class HttpClient;
}

namespace corvane::summary::llm {

// ---- records sent to the UI (members in this order, null when absent) ----

struct OpenAIModel {
  std::string id;
  bool operator==(const OpenAIModel&) const = default;
};
struct GroqModel {
  std::string id;
  std::optional<std::string> owned_by;
  bool operator==(const GroqModel&) const = default;
};
struct AnthropicModel {
  std::string id;
  std::optional<std::string> display_name;
  bool operator==(const AnthropicModel&) const = default;
};
struct OpenRouterModel {
  std::string id;
  std::string name;  // "Unknown" when the service gives none
  std::optional<std::uint32_t> context_length;
  std::optional<std::string> prompt_price;  // the service's text, unchanged
  std::optional<std::string> completion_price;
  bool operator==(const OpenRouterModel&) const = default;
};

void to_json(nlohmann::ordered_json& j, const OpenAIModel& m);
void to_json(nlohmann::ordered_json& j, const GroqModel& m);
void to_json(nlohmann::ordered_json& j, const AnthropicModel& m);
void to_json(nlohmann::ordered_json& j, const OpenRouterModel& m);

// ---- readers and conversions: the whole reply or nothing ----
// InvalidInput with a description of the first problem when the body is not
// the service's list (not JSON, trailing text, a member twice, a required
// member missing, a wrong type, an integer out of range).

[[nodiscard]] Result<std::vector<OpenAIModel>> read_openai_models(std::string_view body);
[[nodiscard]] Result<std::vector<GroqModel>> read_groq_models(std::string_view body);
[[nodiscard]] Result<std::vector<AnthropicModel>> read_anthropic_models(std::string_view body);
[[nodiscard]] Result<std::vector<OpenRouterModel>> read_openrouter_models(std::string_view body);

// Chat-model filters, on the Unicode lower-cased id.
bool is_openai_chat_model(std::string_view id);
bool is_groq_chat_model(std::string_view id);
bool is_anthropic_chat_model(std::string_view id);

// "API error ({status}): {message}" with the message of the error body
// (`error.message`, else `error` as text, else `message`), or "API returned
// status {status}".
std::string format_api_error(long status, std::string_view body);

// SipHash-1-3 (keys zero) of the key's bytes followed by 0xFF.
std::uint64_t hash_api_key(std::string_view trimmed_key);

// ---- the four list commands' bodies, with their caches ----

// Base addresses of the services (settings; only the paths are fixed).
struct ProviderBases {
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string groq = "https://api.groq.com";
  std::string openrouter = "https://openrouter.ai";
};

inline constexpr std::chrono::seconds kModelListLifetime{259'200};  // 72 hours

class ProviderModelLists {
 public:
  struct Collaborators {
    // The services' base addresses, asked at every fetch (a failure fails the
    // fetch with its text). Unset: the public ones.
    std::function<Result<ProviderBases>()> bases;
    // The client requests go through. Unset: the shared client.
    std::shared_ptr<const HttpClient> http;
    // The clock the cache ages by (tests move it). Unset: steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now;
  };
  ProviderModelLists();
  explicit ProviderModelLists(Collaborators c);
  ~ProviderModelLists();
  ProviderModelLists(const ProviderModelLists&) = delete;
  ProviderModelLists& operator=(const ProviderModelLists&) = delete;

  // A fresh list for the same key (trimmed) is served from the cache; else
  // the service is asked, and a non-empty filtered list replaces the cache.
  // Groq, OpenAI and Anthropic need a key; OpenRouter takes one when given.
  [[nodiscard]] Result<std::vector<GroqModel>> groq(const std::optional<std::string>& api_key);
  [[nodiscard]] Result<std::vector<OpenAIModel>> openai(const std::optional<std::string>& api_key);
  [[nodiscard]] Result<std::vector<AnthropicModel>> anthropic(const std::optional<std::string>& api_key);
  [[nodiscard]] Result<std::vector<OpenRouterModel>> openrouter(const std::optional<std::string>& api_key);

  // Replaces the base addresses' source (the app's provider settings, wired
  // once the areas are registered).
  void set_bases(std::function<Result<ProviderBases>()> bases);

  void clear_groq();
  void clear_openai();
  void clear_anthropic();
  void clear_openrouter();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::summary::llm
