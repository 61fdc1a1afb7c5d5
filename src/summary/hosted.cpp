#include "summary/hosted.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "app_api/app_state.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "settings/commands.hpp"

namespace corvane::summary {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kLog = "app_lib::summary::service";
constexpr std::chrono::milliseconds kSummaryLimit{120'000};
constexpr std::chrono::milliseconds kCreditsLimit{15'000};
constexpr std::size_t kQuotedBodyChars = 200;
constexpr std::int32_t kDefaultTotalAllowed = 10;
constexpr const char* kDefaultPlan = "trial";
constexpr const char* kCancelled = "Summary generation was cancelled";

std::int32_t read_i32(const json& v) { return static_cast<std::int32_t>(rec::read_int(v, INT32_MIN, INT32_MAX, "i32")); }

HttpRequest post(const HostedConnection& c, const std::string& path, std::string body,
                 std::chrono::milliseconds limit) {
  HttpRequest req;
  req.method = "POST";
  req.url = c.functions_base + path;
  req.headers = c.headers();
  req.body = std::move(body);
  req.timeout = limit;
  return req;
}

// A reply member read as a signed 64-bit integer, kept as its low 32 bits.
std::optional<std::int32_t> low_bits(const json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(it->get<std::int64_t>());
}

}  // namespace

Headers HostedConnection::headers() const {
  return {{"Content-Type", "application/json"},
          {"apikey", anon_key},
          {"Authorization", "Bearer " + anon_key},
          {"X-Summary-API-Key", api_key}};
}

Result<HostedConnection> hosted_connection(const ProviderEndpoints& e) {
  std::string root = e.hosted_base_url;
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty() || e.hosted_anon_key.empty() || e.hosted_api_key.empty())
    return Error::unavailable(kHostedNotConfigured);
  if (!is_valid_header_value(e.hosted_anon_key) || !is_valid_header_value(e.hosted_api_key))
    return Error::invalid("The hosted summary service's keys are not valid header values");
  return HostedConnection{root + "/functions/v1", e.hosted_anon_key, e.hosted_api_key};
}

Result<HostedSummaryResponse> read_hosted_summary_response(std::string_view body) {
  try {
    return rec::read_text(body, [](const json& v) {
      rec::ObjectReader r(v, "HostedSummaryResponse",
                          {"success", "markdown", "error", "credits_remaining", "total_allowed", "allow_infinity"});
      HostedSummaryResponse out;
      out.success = r.req("success", rec::read_bool);
      out.markdown = r.opt("markdown", rec::read_string);
      out.error = r.opt("error", rec::read_string);
      out.credits_remaining = r.opt("credits_remaining", read_i32);
      out.total_allowed = r.opt("total_allowed", read_i32);
      out.allow_infinity = r.opt("allow_infinity", rec::read_bool);
      return out;
    });
  } catch (const RecordError& e) {
    return Error::invalid(e.what());
  }
}

std::string hosted_request_body(const HostedSummaryRequest& r) {
  json body = {{"text", r.text},           {"meeting_id", r.meeting_id}, {"template_id", r.template_id},
               {"custom_prompt", r.custom_prompt}, {"email", r.email},   {"device_id", r.device_id},
               {"language", r.language}};
  if (r.template_content) body["template_content"] = json::parse(*r.template_content);
  return with_sorted_keys(body).dump();  // built as a map: keys sorted at every level
}

std::string hosted_provider_log_message(const std::string& device_id, const std::string& meeting_id) {
  return "[HostedSummary] Using hosted provider: device_id=" + pseudonymize_device_name(device_id) +
         ", meeting_id=" + meeting_id;
}

HostedOutcome generate_hosted_summary(const HttpClient& http, const HostedConnection& connection,
                                      const HostedSummaryRequest& request, const jobs::CancelToken& cancel) {
  HostedOutcome out;
  if (cancel.cancelled()) {
    out.markdown = Error::cancelled(kCancelled);
    return out;
  }
  CV_INFO(kLog, "[HostedSummary] Calling edge function: email=<email>, meeting_id={}, template={}",
          request.meeting_id, request.template_id);
  if (request.template_content)
    CV_INFO(kLog, "[HostedSummary] Sending custom template content for '{}'", request.template_id);
  auto req = post(connection, "/generate-hosted-summary", hosted_request_body(request), kSummaryLimit);
  req.cancelled = [cancel] { return cancel.cancelled(); };
  auto response = http.send(req);
  if (!response) {
    if (cancel.cancelled()) {
      out.markdown = Error::cancelled(kCancelled);
      return out;
    }
    CV_ERROR(kLog, "[HostedSummary] Request failed: {}", redact_urls(response.error().message));
    switch (response.error().kind) {
      case ErrorKind::TimedOut: out.markdown = Error::timed_out("Hosted summary request timed out after 120 seconds"); break;
      case ErrorKind::Unavailable:
        out.markdown = Error::unavailable(
            "Could not connect to hosted summary service. Please check your internet connection.");
        break;
      default: out.markdown = Error::failed(describe_network_error(response.error().message)); break;
    }
    return out;
  }
  const std::string& body = response->body;
  auto answer = read_hosted_summary_response(body);
  if (!answer) {
    std::string quoted = text::utf8_lossy(body);
    quoted.resize(text::prefix_bytes_for_chars(quoted, kQuotedBodyChars));
    out.markdown = Error::failed("Failed to parse hosted summary response: " + answer.error().message +
                                 " (body: " + quoted + ")");
    return out;
  }
  const bool ok_status = response->status >= 200 && response->status < 300;
  if (ok_status && answer->success) {
    if (!answer->markdown) {
      out.markdown = Error::failed("Hosted summary response missing markdown field");
      return out;
    }
    CV_INFO(kLog, "[HostedSummary] Success! {} chars, {} credits remaining", answer->markdown->size(),
            answer->credits_remaining.value_or(0));
    out.markdown = std::move(*answer->markdown);
    out.credits = HostedCredits{answer->credits_remaining.value_or(0), answer->total_allowed, answer->allow_infinity};
    return out;
  }
  out.markdown = Error::failed(answer->error ? *answer->error
                                             : "Hosted summary failed with status " +
                                                   settings::status_line(response->status));
  // A refusal refreshes the counts when it names both of them (an
  // out-of-credits answer does); whether credits are unlimited may be left out.
  if (answer->credits_remaining && answer->total_allowed)
    out.credits = HostedCredits{answer->credits_remaining, answer->total_allowed, answer->allow_infinity};
  return out;
}

Result<json> fetch_hosted_credits(const HostedConnection& connection, const std::string& email,
                                  const std::string& device_id) {
  auto client = HttpClient::create(kCreditsLimit);
  if (!client) return client.error();
  nlohmann::ordered_json body;
  body["email"] = email;
  body["device_id"] = device_id;
  body["dev"] = false;
  auto response = (*client)->send(post(connection, "/get-summary-credits", body.dump(), kCreditsLimit));
  if (!response) {
    CV_ERROR(kLog, "[HostedCredits] Request failed: {}", redact_urls(response.error().message));
    return Error{response.error().kind, describe_network_error(response.error().message)};
  }
  json reply;
  try {
    reply = rec::parse_text(response->body);
  } catch (const RecordError& e) {
    return Error::failed(std::string("Failed to parse credits response: ") + e.what());
  }
  if (response->status >= 200 && response->status < 300) return reply;
  std::string why = "Unknown error";
  if (reply.is_object())
    if (auto it = reply.find("error"); it != reply.end() && it->is_string()) why = it->get<std::string>();
  return Error::failed("Credits check failed: " + why);
}

app::SummaryCredits credits_from_reply(const json& reply) {
  app::SummaryCredits c;
  c.plan_type = kDefaultPlan;
  c.total_allowed = kDefaultTotalAllowed;
  if (!reply.is_object()) return c;
  c.free_remaining = low_bits(reply, "free_remaining").value_or(0);
  c.total_allowed = low_bits(reply, "total_allowed").value_or(kDefaultTotalAllowed);
  if (auto it = reply.find("allow_infinity"); it != reply.end() && it->is_boolean()) c.allow_infinity = it->get<bool>();
  if (auto it = reply.find("plan_type"); it != reply.end() && it->is_string()) c.plan_type = it->get<std::string>();
  return c;
}

}  // namespace corvane::summary
