#include "summary/endpoints.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/atomic_file.hpp"
#include "core/secret_seal.hpp"

namespace corvane::summary {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

Result<ProviderEndpoints> load_provider_endpoints(const fs::path& app_data_dir) {
  ProviderEndpoints e;
  if (app_data_dir.empty()) return e;
  const fs::path file = app_data_dir / kProvidersFile;
  auto fail = [](const std::string& why) {
    return Error::invalid("Failed to read summary provider settings: " + why);
  };
  std::error_code ec;
  if (!fs::exists(file, ec)) return e;
  auto text = read_file(file);
  if (!text) return fail(text.error().message);
  json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return fail(std::string(kProvidersFile) + " does not hold a JSON object");

  const std::pair<const char*, std::string*> addresses[] = {{"openai_base_url", &e.openai_base},
                                                            {"anthropic_base_url", &e.anthropic_base},
                                                            {"groq_base_url", &e.groq_base},
                                                            {"openrouter_base_url", &e.openrouter_base},
                                                            {"ollama_endpoint", &e.ollama_endpoint},
                                                            {"hosted_base_url", &e.hosted_base_url}};
  for (auto [key, field] : addresses) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string("\"") + key + "\" is not a text");
    *field = it->get<std::string>();
  }
  SecretSeal seal(app_data_dir);
  const std::pair<const char*, std::string*> keys[] = {{"hosted_anon_key", &e.hosted_anon_key},
                                                       {"hosted_api_key", &e.hosted_api_key}};
  for (auto [key, field] : keys) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string("\"") + key + "\" is not a text");
    auto opened = seal.open(it->get<std::string>());
    if (!opened) return fail(std::string("\"") + key + "\" cannot be used: " + opened.error().message);
    *field = std::move(*opened);
  }
  return e;
}

}  // namespace corvane::summary
