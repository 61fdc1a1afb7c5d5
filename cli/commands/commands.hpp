#pragma once
// The commands of `corvane-pro`. Each takes the resolved connection
// (`GatewayClient`), the output mode and its arguments, prints its own
// output and returns the process exit status: 0 success; 1 usage error,
// local refusal, HTTP error other than 401/403, any other failure; 2 time-out;
// 3 no connection; 4 access denied.
//
// Identifiers typed by the user (meeting, job, webhook and operation ids,
// configuration sections, the export format) are percent-encoded into paths
// and queries, so that an id can never change which route or option a
// request reaches. Everything runs on the calling thread.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands/output.hpp"
#include "cli/gateway_client.hpp"

namespace corvane::cli::commands {

// version
std::string render_version(const OutputMode& mode);

// health, whoami, search
int run_health(const GatewayClient& client, const OutputMode& mode);
int run_whoami(const GatewayClient& client, const OutputMode& mode);
int run_search(const GatewayClient& client, const OutputMode& mode, const std::string& query);
std::string render_whoami(const nlohmann::ordered_json& answer);
std::string render_search_results(const nlohmann::ordered_json& answer);

// meetings and transcript
int run_meetings(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args);
int run_transcript_get(const GatewayClient& client, const OutputMode& mode, const std::string& id);
std::string render_meetings_table(const nlohmann::ordered_json& answer);
std::string render_meeting(const nlohmann::ordered_json& answer);
std::string render_transcript(const nlohmann::ordered_json& answer);

// summary
int run_summary(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args);
std::string render_summary(const nlohmann::ordered_json& answer);

// The event-stream waits: GET the path, take the first named event, print
// it and turn its name into the exit status (an event of a failed state
// exits 1, "timeout" 2, "access_ended" 4).
int wait_for_event(const GatewayClient& client, const OutputMode& mode, const std::string& path,
                   std::uint64_t wait_seconds);
struct StreamEvent {
  std::string name;
  std::string data;
};
// The first named event of an event-stream text, if any.
std::optional<StreamEvent> first_named_event(const std::string& stream);
int wait_exit_status(const std::string& event_name);

// recording
int run_recording(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args);
std::string render_recording_state(const nlohmann::ordered_json& answer);

// jobs
int run_jobs(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args);
std::string render_jobs_table(const nlohmann::ordered_json& answer);
std::string render_job(const nlohmann::ordered_json& answer);

// webhooks
int run_webhooks(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args);
std::string render_webhooks_table(const nlohmann::ordered_json& answer);
std::string render_webhook(const nlohmann::ordered_json& answer);
std::string render_deliveries_table(const nlohmann::ordered_json& answer);

// devices, models, config
int run_devices_list(const GatewayClient& client, const OutputMode& mode);
int run_models_list(const GatewayClient& client, const OutputMode& mode);
int run_config(const GatewayClient& client, const OutputMode& mode, const std::string& sub, const Args& args);
std::string render_devices_table(const nlohmann::ordered_json& answer);
std::string render_models_table(const nlohmann::ordered_json& answer);
std::string render_config_section(const nlohmann::ordered_json& answer);

// pair: files a pairing request with the host, waits for the approval in
// the desktop program (up to 153 polls, 2 s apart), saves the one-time key
// in an owner-only file and pins the server's certificate.
struct PairSettings {
  std::string host;
  std::string client_name;
  std::vector<std::string> scopes;
  std::optional<std::string> fingerprint;
  std::uint64_t timeout_secs = 10;
  std::chrono::milliseconds poll_interval{2000};
  int max_polls = 153;
};
int run_pair(const PairSettings& settings, const OutputMode& mode);
// "fingerprint = AB:CD..." -> "abcd..."; nothing unless 64 hex digits remain.
std::optional<std::string> normalize_fingerprint_input(const std::string& text);
// Where the key of a paired host is kept.
[[nodiscard]] Result<std::filesystem::path> paired_token_path(const std::string& host);

// doctor
int run_doctor(const GatewayClient& client, const OutputMode& mode);
// Seconds since 1970 of an RFC 3339 time ("2026-03-01T10:00:00+05:00"), or nothing.
std::optional<std::int64_t> parse_expiry(const std::string& text);

// install-cli
int run_install_cli(const std::optional<std::string>& dir, bool force, bool copy, const OutputMode& mode);

}  // namespace corvane::cli::commands
