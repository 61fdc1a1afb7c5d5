#pragma once
// The settings screen's UI commands: the summary model and its keys, the
// transcription provider and its keys, the custom OpenAI-compatible endpoint
// with its connection test, the local backend probes, the profile requests
// and external links.
// Bodies run on the runtime's worker threads (asynchronous commands) and take
// no lock of their own; keys never reach a log line.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane::app {
class AppContext;
class Request;
struct Outcome;
}  // namespace corvane::app

namespace corvane::settings {

// What the settings commands need of other areas, filled by their owners
// (managed state; every member optional).
struct SettingsServices {
  // Summary engine: release the running local engine for a graceful
  // shutdown after a model configuration save. Unset: nothing runs.
  std::function<void()> detach_summary_engine;
  // Desktop host: open an http(s) URL with the default browser. Unset (a
  // window-free run): "Failed to open URL: no desktop session to open it in".
  std::function<Status(const std::string& url)> open_url;
};

// The setting that says where the local profile backend listens:
// {"base_url": "http://127.0.0.1:5167"} in the app data folder (a missing
// file or key keeps that default).
inline constexpr const char* kProfileBackendFile = "profile_backend.json";

// The profile backend's base address of the settings in `app_data_dir`;
// fails when the file exists but cannot be read or holds no usable address:
// "Failed to read profile backend settings: {reason}".
[[nodiscard]] Result<std::string> backend_base_url(const std::filesystem::path& app_data_dir);

// One request to the profile backend at `base` + `path`: `method` is GET,
// POST, PUT or DELETE; the reply parsed as JSON, or the error text.
// Time-limited like every outside request.
Result<nlohmann::ordered_json> send_backend_request(const std::string& base, const std::optional<std::string>& auth_token,
                                            const std::string& path, const std::string& method,
                                            const std::optional<std::string>& body,
                                            const std::map<std::string, std::string>& extra_headers);

// "404 Not Found"; "<unknown status code>" stands for an unknown phrase.
std::string status_line(long status);

namespace commands {
app::Outcome get_model_config(app::Request& req);
app::Outcome save_model_config(app::Request& req);
app::Outcome get_api_key(app::Request& req);
app::Outcome delete_api_key(app::Request& req);
app::Outcome get_transcript_api_key(app::Request& req);
app::Outcome save_transcript_config(app::Request& req);
app::Outcome get_transcript_config(app::Request& req);
app::Outcome test_custom_openai_connection(app::Request& req);
app::Outcome get_custom_openai_config(app::Request& req);
app::Outcome save_custom_openai_config(app::Request& req);
app::Outcome debug_backend_connection(app::Request& req);
app::Outcome test_backend_connection(app::Request& req);
// The profile of the local backend: GET "/get-profile"; the profile (any
// JSON value under `profile`) POSTed to "/save-profile" or "/update-profile".
app::Outcome get_profile(app::Request& req);
app::Outcome save_profile(app::Request& req);
app::Outcome update_profile(app::Request& req);
app::Outcome open_external_url(app::Request& req);
}  // namespace commands

}  // namespace corvane::settings
