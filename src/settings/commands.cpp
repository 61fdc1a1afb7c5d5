/*
 * Turns settings requests from the front end into reads and writes of the stored configuration, or
 * into HTTP calls with a ten-second limit. Each command takes its arguments from the request, does
 * its work through a ProviderSettings built for that one call or through send_once, and folds the
 * Result into an Outcome. Most errors become Outcome::failure. The custom OpenAI commands instead
 * report theirs inside a successful Outcome, in a record with its own "success" member. The
 * profile commands share one path: backend_base_url picks the address, then send_backend_request
 * sends, checks the status and parses the reply. Addresses and reply bodies are masked before they
 * are logged.
 */
#include "settings/commands.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "core/atomic_file.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"
#include "database/database_manager.hpp"
#include "database/text.hpp"
#include "settings/api_keys.hpp"
#include "settings/external_url.hpp"

namespace corvane::settings {

using json = nlohmann::ordered_json;
using app::Outcome;
using app::Request;

namespace {

constexpr const char* kLog = "app_lib::api::api";
constexpr const char* kDefaultBackend = "http://127.0.0.1:5167";  // the local profile backend
// Appended to the backend address by the two connection checks, which look only for an answer and
// do not read the page.
constexpr const char* kBackendProbePath = "/docs";
// Every request to an outside service of this area ends within this time.
constexpr std::chrono::milliseconds kRequestTimeout{10'000};
// Keeps the answer to the connection test short, since only the status of the reply counts.
constexpr int kTestMaxTokens = 5;

// The argument of the connection test.
struct TestConnectionRequest {
  std::string endpoint;
  std::string api_key;
  std::string model;
};
// Found by the JSON library through the argument type, so req.arg<TestConnectionRequest> ends up
// here. All three members are required; "apiKey" is the wire name of api_key.
void from_json(const json& v, TestConnectionRequest& r) {
  rec::ObjectReader o(v, "TestCustomOpenAIConnectionRequest", {"endpoint", "apiKey", "model"});
  r.endpoint = o.req("endpoint", rec::read_string);
  r.api_key = o.req("apiKey", rec::read_string);
  r.model = o.req("model", rec::read_string);
}
// The argument of the configuration save (same members as the stored record).
struct SaveConfigRequest {
  // Wrapped in a type of its own so that the argument gets its own from_json, which passes its own
  // record name to the shared reader.
  CustomOpenAIConfig config;
};
// Uses the database layer's reader, so the argument and the stored record keep the same members
// without a second list here.
void from_json(const json& v, SaveConfigRequest& r) {
  r.config = database::settings::read_custom_openai_config(v, "SaveCustomOpenAIConfigRequest");
}

// Builds a new object for each call from the shared database pool and the data directory. Callers
// may drop it at the end of the statement, because the results they keep are values of their own.
std::shared_ptr<ProviderSettings> provider_settings(Request& req) {
  auto state = req.state<app::AppState>("state");
  return std::make_shared<ProviderSettings>(state->db()->pool(), req.ctx().app_data_dir());
}

// Falls back to an empty SettingsServices when none is registered, so the result is never null.
// The hooks in it may still be empty, and callers must test one before calling it.
std::shared_ptr<SettingsServices> services(Request& req) {
  auto s = req.ctx().states().get<SettingsServices>();
  return s ? s : std::make_shared<SettingsServices>();
}

// "Some(\"<masked url>\")" or "None", the log form of an optional endpoint.
// {"success":..,"data":..,"error":..}
json command_result(bool success, json data, const std::optional<std::string>& error) {
  // All three members are written every time, with "error" as null when there is none, so the
  // front end can read them without checking that they exist.
  return json{{"success", success}, {"data", std::move(data)}, {"error", error ? json(*error) : json(nullptr)}};
}

// Goes through the stored text form and back, so the reply has the same member names as the saved
// record. The configuration passed in already has its key opened, so that is the form the caller
// receives.
json custom_config_json(const CustomOpenAIConfig& c) {
  return json::parse(database::settings::serialize_custom_openai_config(c));
}

// A client of this area's own, with the area's time limit.
Result<HttpResponse> send_once(const HttpRequest& request) {
  // A client that cannot be created returns its error from here, so callers handle it exactly like
  // a request that failed.
  CORVANE_TRY(client, HttpClient::create(kRequestTimeout));
  return client->send(request);
}

}  // namespace

std::string status_line(long status) { return http_status_line(status); }

Result<std::string> backend_base_url(const std::filesystem::path& app_data_dir) {
  auto fail = [](const std::string& why) {
    return Error::invalid("Failed to read profile backend settings: " + why);
  };
  const auto file = app_data_dir / kProfileBackendFile;
  std::error_code ec;
  // An empty directory would turn the file name into a path relative to the working directory, so
  // it is tested first. With the error_code overload a failed check does not throw; it reads as
  // "not there" and gives the default.
  if (app_data_dir.empty() || !std::filesystem::exists(file, ec)) return std::string(kDefaultBackend);
  auto text = read_file(file);
  if (!text) return fail(text.error().message);
  // With exceptions off, malformed text gives a discarded value, which the next line turns into an
  // ordinary error.
  const json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return fail(std::string(kProfileBackendFile) + " does not hold a JSON object");
  auto it = j.find("base_url");
  if (it == j.end() || it->is_null()) return std::string(kDefaultBackend);
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) return fail("\"base_url\" is not an address");
  return it->get<std::string>();
}

// Returns the parsed JSON of a 2xx reply. The other outcomes are errors: an unsupported method, a
// failed transfer, another status, or a body that is not JSON. The returned texts keep the full
// detail, while the log gets a masked form, so a caller that logs such an error must mask it
// again.
Result<json> send_backend_request(const std::string& base, const std::optional<std::string>& auth_token,
                                  const std::string& path, const std::string& method,
                                  const std::optional<std::string>& body,
                                  const std::map<std::string, std::string>& extra_headers) {
  CV_INFO(kLog, "Using server URL: {}", redact_url(base));
  const std::string url = base + path;
  CV_INFO(kLog, "Making {} request to: {}", method, redact_url(url));
  // The comparison is exact, so "get" is refused. Nothing has been sent at this point.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
    return Error::invalid("Unsupported HTTP method: " + method);
  HttpRequest request;
  request.method = method;
  request.url = url;
  if (auth_token) {
    // Logs only that a token is present, not the token.
    CV_INFO(kLog, "Adding authorization header");
    request.headers.emplace_back("Authorization", "Bearer " + *auth_token);
  } else {
    CV_WARN(kLog, "No auth token provided, making unauthenticated request");
  }
  request.headers.emplace_back("Content-Type", "application/json");
  // Extra headers are appended, not merged: a second "Content-Type" given here would stand beside
  // the first instead of replacing it.
  for (const auto& [name, value] : extra_headers) request.headers.emplace_back(name, value);
  if (body) request.body = *body;
  auto r = send_once(request);
  if (!r) {
    CV_ERROR(kLog, "Request failed: {}", redact_urls(r.error().message));
    // Keeps the kind of the original error, so callers can still tell the causes apart; only the
    // text gains a prefix.
    return Error{r.error().kind, "Request failed: " + r.error().message};
  }
  CV_INFO(kLog, "Response status: {}", status_line(r->status));
  // Anything outside 200 to 299 is a failure, so a 304 that reaches this line is reported as an
  // error just like a 404 or 500.
  if (r->status < 200 || r->status >= 300) {
    std::string message = "HTTP " + status_line(r->status) + ": " + r->body;
    // The body can carry tokens or personal data: the log gets it masked.
    CV_ERROR(kLog, "HTTP {}: {}", status_line(r->status), redact_secrets(r->body));
    return Error::failed(message);
  }
  // A successful body is logged by its length only, because it holds profile data.
  CV_INFO(kLog, "Response body: {} chars", database::char_count(r->body));
  json parsed;
  try {
    parsed = rec::parse_json(r->body);
  } catch (const RecordError& e) {
    std::string message = std::string("Failed to parse JSON: ") + e.what();
    // The parser's text quotes a little of the body: the log gets it masked.
    CV_ERROR(kLog, "{}", redact_secrets(message));
    return Error::invalid(message);
  }
  return parsed;
}

namespace commands {

Outcome get_model_config(Request& req) {
  CV_INFO(kLog, "api_get_model_config called (native)");
  auto cfg = provider_settings(req)->model_config();  // logs what it found
  if (!cfg) return Outcome::failure(cfg.error().message);
  // Two layers are opened here: the Result was checked above, and an empty optional means no
  // settings row exists. That is not an error, and the front end receives null.
  if (!*cfg) return Outcome::success(nullptr);
  return Outcome::success(json(**cfg));
}

// Checks the model, saves, and only then lets go of the running summary engine, so a refused or
// failed save leaves the engine as it was.
Outcome save_model_config(Request& req) {
  auto provider = req.arg<std::string>("provider");
  auto model = req.arg<std::string>("model");
  auto whisper = req.arg<std::string>("whisperModel");
  auto api_key = req.opt_arg<std::string>("apiKey");
  auto endpoint = req.opt_arg<std::string>("ollamaEndpoint");
  CV_INFO(kLog, "api_save_model_config called (native): provider='{}', model='{}', whisperModel='{}', ollamaEndpoint={}",
          provider, model, whisper, endpoint_for_log(endpoint));
  // A model of only blanks counts as empty. "custom-openai" is exempt because its model is kept in
  // the custom configuration, separate from this argument.
  if (database::is_blank(model) && provider != "custom-openai") {
    CV_ERROR(kLog, "Validation failed: Cannot save config with empty model for provider: {}", provider);
    return Outcome::failure("Model cannot be empty for provider '" + provider +
                            "'. Please select a model before saving.");
  }
  auto settings = provider_settings(req);
  auto saved = settings->save_model_config(provider, model, whisper, endpoint, api_key);
  if (!saved) {
    CV_ERROR(kLog, "Failed to save model configuration: {}", saved.error().message);
    return Outcome::failure(saved.error().message);
  }
  // The hook is copied out of the services object, which may be a temporary that ends with this
  // expression. Without a registered hook the step is skipped.
  if (auto detach = services(req)->detach_summary_engine) detach();
  CV_INFO(kLog, "Successfully saved model configuration to database");
  return Outcome::success(json{{"message", "Model configuration saved successfully"}, {"status", "success"}});
}

Outcome get_api_key(Request& req) {
  auto provider = req.arg<std::string>("provider");
  CV_INFO(kLog, "api_get_api_key called (native) for provider '{}'", provider);
  auto key = provider_settings(req)->summary_api_key(provider);
  if (!key) {
    CV_ERROR(kLog, "Failed to get API key for provider '{}': {}", provider, key.error().message);
    return Outcome::failure(key.error().message);
  }
  CV_INFO(kLog, "Successfully retrieved API key for provider '{}'.", provider);
  // A provider without a key gives an empty string, not null. A stored key that does not open has
  // already left through the failure branch above.
  return Outcome::success(key->value_or(""));
}

Outcome delete_api_key(Request& req) {
  auto provider = req.arg<std::string>("provider");
  CV_INFO(kLog, "log_api_delete_api_key called (native) for provider '{}'", provider);
  auto r = provider_settings(req)->delete_api_key(provider);
  if (!r) {
    CV_ERROR(kLog, "Failed to delete API key for provider '{}': {}", provider, r.error().message);
    return Outcome::failure(r.error().message);
  }
  CV_INFO(kLog, "Successfully deleted API key for provider '{}'.", provider);
  return Outcome::success(nullptr);
}

Outcome get_transcript_api_key(Request& req) {
  auto provider = req.arg<std::string>("provider");
  CV_INFO(kLog, "api_get_transcript_api_key called (native) for provider '{}'", provider);
  auto key = provider_settings(req)->transcript_api_key(provider);
  if (!key) {
    CV_ERROR(kLog, "Failed to get transcript API key for provider '{}': {}", provider, key.error().message);
    return Outcome::failure(key.error().message);
  }
  // No fallback is needed here, because transcript_api_key already gives "" for a provider without
  // a key.
  return Outcome::success(*key);
}

Outcome save_transcript_config(Request& req) {
  auto provider = req.arg<std::string>("provider");
  auto model = req.arg<std::string>("model");
  // An absent "apiKey" and an empty one are passed on as different values: the empty string asks
  // for the stored key to be cleared.
  auto api_key = req.opt_arg<std::string>("apiKey");
  auto base_url = req.opt_arg<std::string>("baseUrl");
  auto sample_rate = req.opt_arg<std::uint32_t>("sampleRate");
  auto interim = req.opt_arg<bool>("emitInterimResults");
  CV_INFO(kLog, "api_save_transcript_config called (native) for provider '{}'", provider);
  // The row, its key and the store file are changed as one step inside this call, so nothing has
  // to be undone here when it fails.
  auto r = provider_settings(req)->save_transcript_config(provider, model, api_key, base_url, sample_rate, interim);
  if (!r) return Outcome::failure(r.error().message);
  CV_INFO(kLog, "Successfully saved transcript configuration.");
  return Outcome::success(
      json{{"status", "success"}, {"message", "Transcript configuration saved successfully"}});
}

Outcome get_transcript_config(Request& req) {
  CV_INFO(kLog, "api_get_transcript_config called (native)");
  auto cfg = provider_settings(req)->transcript_config();  // logs what it found
  if (!cfg) return Outcome::failure(cfg.error().message);
  return Outcome::success(json(*cfg));
}

// Sends one tiny chat request with the values from the form, without reading or saving the stored
// configuration. The Outcome and the outer "success" are true even when the server refuses; the
// verdict is the "success" inside "data". A 401, for instance, gives an outer true and an inner
// false with the status and the masked body.
Outcome test_custom_openai_connection(Request& req) {
  auto request = req.arg<TestConnectionRequest>("request");
  CV_INFO(kLog, "Testing Custom OpenAI connection to: {}", redact_url(request.endpoint));
  const auto start = std::chrono::steady_clock::now();
  std::string endpoint = request.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  HttpRequest http;
  http.method = "POST";
  http.url = endpoint + "/chat/completions";
  http.headers = {{"Authorization", "Bearer " + request.api_key}, {"Content-Type", "application/json"}};
  // json::array is spelled out so that the single message stays a one-element array, the form the
  // chat API expects for "messages".
  http.body = json{{"max_tokens", kTestMaxTokens},
                   {"messages", json::array({json{{"content", "test"}, {"role", "user"}}})},
                   {"model", request.model}}
                  .dump();
  auto r = send_once(http);
  // Taken before the result is examined, so failed attempts report their time too. It covers
  // creating the client as well as the transfer.
  const auto latency = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  json test;
  if (!r) {
    // Masked once and used for both the log and the reply, so unlike the backend commands, the
    // front end sees the masked text here.
    std::string reason = redact_urls(r.error().message);
    CV_ERROR(kLog, "Connection test failed: {}", reason);
    test = json{{"success", false}, {"error", "Connection failed: " + reason}, {"latencyMs", latency}};
  } else if (r->status >= 200 && r->status < 300) {
    CV_INFO(kLog, "Connection test successful ({}ms)", latency);
    test = json{{"success", true}, {"error", nullptr}, {"latencyMs", latency}};
  } else {
    std::string body = redact_secrets(r->body);
    CV_WARN(kLog, "Connection test failed: {} - {}", status_line(r->status), body);
    test = json{{"success", false},
                {"error", "Server returned " + status_line(r->status) + ": " + body},
                {"latencyMs", latency}};
  }
  return Outcome::success(command_result(true, std::move(test), std::nullopt));
}

Outcome get_custom_openai_config(Request& req) {
  CV_INFO(kLog, "Getting Custom OpenAI configuration");
  auto cfg = provider_settings(req)->custom_openai_config();
  if (!cfg) {
    CV_ERROR(kLog, "Failed to get Custom OpenAI configuration: {}", cfg.error().message);
    // The failure travels inside a successful Outcome, so callers must look at "success" in the
    // record; a rejected command is not the signal here.
    return Outcome::success(command_result(false, nullptr, "Failed to get configuration: " + cfg.error().message));
  }
  if (!*cfg) {
    CV_DEBUG(kLog, "No Custom OpenAI configuration found");
    // Having nothing stored is a normal state: "success" is true and "data" is null, which sets it
    // apart from the failed read above.
    return Outcome::success(command_result(true, nullptr, std::nullopt));
  }
  CV_DEBUG(kLog, "Custom OpenAI configuration found");
  return Outcome::success(command_result(true, custom_config_json(**cfg), std::nullopt));
}

Outcome save_custom_openai_config(Request& req) {
  auto request = req.arg<SaveConfigRequest>("request");
  CV_INFO(kLog, "Saving Custom OpenAI configuration");
  auto r = provider_settings(req)->save_custom_openai_config(request.config);
  if (!r) {
    CV_ERROR(kLog, "Failed to save Custom OpenAI configuration: {}", r.error().message);
    return Outcome::success(command_result(false, nullptr, "Failed to save configuration: " + r.error().message));
  }
  CV_INFO(kLog, "Custom OpenAI configuration saved successfully");
  return Outcome::success(command_result(true, nullptr, std::nullopt));
}

// Any HTTP answer counts as a working connection, even a 404 or 500, and the status is only quoted
// in the message. Only a bad settings file or a request without a reply is a failure.
Outcome debug_backend_connection(Request& req) {
  CV_DEBUG(kLog, "=== DEBUG: Testing backend connection ===");
  auto configured = backend_base_url(req.ctx().app_data_dir());
  if (!configured) return Outcome::failure(configured.error().message);
  const std::string& base = *configured;
  CV_INFO(kLog, "Using server URL: {}", redact_url(base));
  const std::string url = base + kBackendProbePath;
  CV_DEBUG(kLog, "Testing connection to: {}", redact_url(url));
  auto r = send_once(HttpRequest{"GET", url, {}, {}});
  if (!r) {
    std::string message = "Backend connection failed: " + r.error().message;
    CV_ERROR(kLog, "{}", redact_urls(message));
    return Outcome::failure(message);
  }
  CV_DEBUG(kLog, "Backend responded with status: {}", status_line(r->status));
  return Outcome::success("Backend connection successful! Status: " + status_line(r->status) + ", URL: " + base);
}

// Same probe and same rule for success as debug_backend_connection, but it can carry the caller's
// token, and its success text leaves out the address.
Outcome test_backend_connection(Request& req) {
  auto token = req.opt_arg<std::string>("authToken");
  CV_DEBUG(kLog, "Testing backend connection...");
  auto configured = backend_base_url(req.ctx().app_data_dir());
  if (!configured) return Outcome::failure(configured.error().message);
  const std::string& base = *configured;
  CV_INFO(kLog, "Using server URL: {}", redact_url(base));
  CV_DEBUG(kLog, "Testing connection to: {}", redact_url(base));
  HttpRequest http{"GET", base + kBackendProbePath, {}, {}};
  if (token) http.headers.emplace_back("Authorization", "Bearer " + *token);
  auto r = send_once(http);
  if (!r) {
    std::string message = "Failed to connect to backend: " + r.error().message;
    CV_DEBUG(kLog, "{}", redact_urls(message));
    return Outcome::failure(message);
  }
  CV_DEBUG(kLog, "Backend responded with status: {}", status_line(r->status));
  return Outcome::success("Backend is reachable. Status: " + status_line(r->status));
}

namespace {
// One profile request to the configured backend; its JSON reply or error text.
Outcome profile_request(Request& req, const std::string& path, const std::string& method,
                        const std::optional<std::string>& body) {
  // The token comes with each request and is optional; without one the profile call goes out
  // unauthenticated.
  auto token = req.opt_arg<std::string>("authToken");
  auto base = backend_base_url(req.ctx().app_data_dir());
  if (!base) return Outcome::failure(base.error().message);
  auto reply = send_backend_request(*base, token, path, method, body, {});
  if (!reply) return Outcome::failure(reply.error().message);
  return Outcome::success(std::move(*reply));
}
}  // namespace

Outcome get_profile(Request& req) { return profile_request(req, "/get-profile", "GET", std::nullopt); }

Outcome save_profile(Request& req) {
  // The profile is passed on as the front end sent it, with no look at its fields here. The
  // ordered JSON type keeps its members in their original order.
  return profile_request(req, "/save-profile", "POST", req.arg<json>("profile").dump());
}

Outcome update_profile(Request& req) {
  return profile_request(req, "/update-profile", "POST", req.arg<json>("profile").dump());
}

// Validation comes first, so a refused address never reaches the desktop hook, and the hook gets
// the value returned by the validator, not the raw argument.
Outcome open_external_url(Request& req) {
  auto url = req.arg<std::string>("url");
  auto checked = validate_external_url(url);
  if (!checked) return Outcome::failure(checked.error().message);
  // Copied by value, because the services object may be a temporary that is gone after this line.
  // An empty hook means there is no desktop to open the address in, and this is reported as a
  // failure.
  auto open = services(req)->open_url;
  if (!open) return Outcome::failure("Failed to open URL: no desktop session to open it in");
  auto r = open(*checked);
  if (!r) return Outcome::failure("Failed to open URL: " + r.error().message);
  return Outcome::success(nullptr);
}

}  // namespace commands

}  // namespace corvane::settings
