#pragma once
// Where the summary providers are reached: the API bases of the cloud LLM
// services, the default Ollama server, and the hosted summary service with
// its two access keys. They are settings with the services' public
// addresses as defaults, read from "summary_providers.json" in the app data
// folder (a missing file or key keeps the default), so that another address
// (a company proxy, a test server) can stand in. The hosted service has no
// default address or keys: until they are configured it is "not configured".
// Key values may be stored sealed (core/secret_seal.hpp); they are opened
// here and never logged.
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace corvane::summary {

inline constexpr const char* kProvidersFile = "summary_providers.json";

struct ProviderEndpoints {
  std::string openai_base = "https://api.openai.com";
  std::string anthropic_base = "https://api.anthropic.com";
  std::string groq_base = "https://api.groq.com";
  std::string openrouter_base = "https://openrouter.ai";
  std::string ollama_endpoint = "http://localhost:11434";
  std::string hosted_base_url;  // the backend's root; "/functions/v1" is appended
  std::string hosted_anon_key;  // sent as "apikey" and as the bearer credential
  std::string hosted_api_key;   // sent as "X-Summary-API-Key"
};

// The settings of `app_data_dir` (the defaults when the file does not
// exist). Fails when the file exists but cannot be read, is not a JSON
// object, holds a value that is not a text, or holds a key that does not open:
// "Failed to read summary provider settings: {reason}".
[[nodiscard]] Result<ProviderEndpoints> load_provider_endpoints(const std::filesystem::path& app_data_dir);

}  // namespace corvane::summary
