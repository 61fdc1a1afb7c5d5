#pragma once
// The maker's hosted summary service: its connection (functions base and
// the two access keys, all settings; without them the service is "not
// configured"), the summary request with its answer record, the credits
// query, and the credit record read from a credits reply.
//
// Blocking: each call runs on its caller's thread within its own time limit
// (120 s for a summary, 15 s for the credits); the summary request is cut
// short by the caller's cancellation token. The user's e-mail address is
// never logged.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "jobs/cancel_token.hpp"
#include "summary/chat_formats.hpp"
#include "summary/endpoints.hpp"

namespace corvane {
class HttpClient;
}
namespace corvane::app {
struct SummaryCredits;
}

namespace corvane::summary {

inline constexpr const char* kHostedNotConfigured = "The hosted summary service is not configured";

struct HostedConnection {
  std::string functions_base;  // the root without trailing "/", then "/functions/v1"
  std::string anon_key;
  std::string api_key;
  // Content-Type, apikey, Authorization (bearer of the access key), X-Summary-API-Key.
  Headers headers() const;
};
// Fails with kHostedNotConfigured while the root or either key is empty.
[[nodiscard]] Result<HostedConnection> hosted_connection(const ProviderEndpoints& endpoints);

// The answer of a summary request.
struct HostedSummaryResponse {
  bool success = false;
  std::optional<std::string> markdown;
  std::optional<std::string> error;
  std::optional<std::int32_t> credits_remaining;
  std::optional<std::int32_t> total_allowed;
  std::optional<bool> allow_infinity;
};
// Strict reader (object or six-element array); the reader's text on failure.
[[nodiscard]] Result<HostedSummaryResponse> read_hosted_summary_response(std::string_view body);

struct HostedSummaryRequest {
  std::string text;
  std::string meeting_id;
  std::string template_id;
  std::string custom_prompt;
  std::string email;
  std::string device_id;
  std::string language;
  std::optional<std::string> template_content;  // a custom template's JSON form, as JSON text
};

// The credit counts an answer carried, for the credit cache.
struct HostedCredits {
  std::optional<std::int32_t> credits_remaining;
  std::optional<std::int32_t> total_allowed;
  std::optional<bool> allow_infinity;
};

struct HostedOutcome {
  Result<std::string> markdown = std::string();  // or the failure text
  std::optional<HostedCredits> credits;          // counts to store, when the answer had them
};

// The body: compact JSON, members of every object in byte order of their keys.
std::string hosted_request_body(const HostedSummaryRequest& request);

HostedOutcome generate_hosted_summary(const HttpClient& http, const HostedConnection& connection,
                                      const HostedSummaryRequest& request, const jobs::CancelToken& cancel);

// "[HostedSummary] Using hosted provider: device_id=<pseudonym>, meeting_id=..."
std::string hosted_provider_log_message(const std::string& device_id, const std::string& meeting_id);

// The credits reply (a JSON value), or "Network error: ...", "Failed to parse
// credits response: ..." or "Credits check failed: ...".
[[nodiscard]] Result<nlohmann::ordered_json> fetch_hosted_credits(const HostedConnection& connection, const std::string& email,
                                                          const std::string& device_id);
// The cached record of a credits reply: free_remaining (0), total_allowed
// (10), allow_infinity (false), plan_type ("trial") when a member is missing
// or of another type.
app::SummaryCredits credits_from_reply(const nlohmann::ordered_json& reply);

}  // namespace corvane::summary
