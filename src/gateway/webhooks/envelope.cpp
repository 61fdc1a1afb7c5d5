/*
 * Turns a gateway event into the JSON body a receiver gets, and signs that body.
 * build_webhook_payload normalises the time first and derives the event id from the normalised
 * text; the result then goes through serialize_envelope, and the signature is computed over the
 * serialised bytes. The functions share no mutable state, so equal input gives equal output.
 */
#include "gateway/webhooks/envelope.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "gateway/util.hpp"

namespace corvane::gateway::webhooks {

std::string_view webhook_resource_kind(std::string_view event) {
  // Without a dot, find gives npos and the whole text is the head. The head must match in full:
  // "recording.started" is a "meeting", "jobs.done" is "unknown".
  std::string_view head = event.substr(0, event.find('.'));
  if (head == "job") return "job";
  if (head == "recording" || head == "transcript" || head == "summary" || head == "meeting") return "meeting";
  if (head == "webhook") return "subscription";
  return "unknown";
}

const std::vector<std::string>& subscribable_events() {
  static const std::vector<std::string> names = {
      "job.submitted",      "job.completed",     "job.failed",        "job.cancelled",     "job.paused",
      "job.resumed",        "job.removed",       "recording.started", "recording.stopped", "recording.paused",
      "recording.resumed",  "recording.failed",  "recording.error",   "recording.stop_failed",
      "summary.completed",  "summary.failed",    "transcript.updated", "meeting.created"};
  return names;
}

std::optional<Scope> event_required_scope(std::string_view event) {
  const auto& names = subscribable_events();
  if (std::find(names.begin(), names.end(), event) != names.end()) return Scope::Read;
  return std::nullopt;
}

std::string envelope_time(std::string_view occurred_at) {
  std::string trimmed = trim_unicode(occurred_at);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // One sign at most has been removed, so "+-5", a lone "-" and text that is already a formatted
  // date come back as they were given.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::string(occurred_at);
  std::int64_t secs = 0;
  // from_chars accepts a minus but no plus, so the number is put together again with only a minus.
  // Digits that overflow 64 bits fail the check below and the text is returned unchanged.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), secs);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::string(occurred_at);
  // Years 0000..9999 only: RFC 3339 has four year digits.
  constexpr std::int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (secs < kMin || secs > kMax) return std::string(occurred_at);
  using namespace std::chrono;
  sys_seconds t{seconds(secs)};
  // floor rounds towards the past, which keeps the time of day positive before 1970: -1 becomes
  // day -1 and 23:59:59, giving 1969-12-31T23:59:59+00:00. The value 1700000000 gives
  // 2023-11-14T22:13:20+00:00.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string envelope_event_id(const GatewayEvent& event, std::string_view occurred_at) {
  // A missing resource id leaves an empty field between its bars. The sequence number separates
  // events of the same name, resource and second. The delivery id is not part of the text, so
  // every delivery of one event carries the same event id.
  std::string text = std::string(kSchemaVersion) + "|" + event.event + "|" + event.resource_id.value_or("") + "|" +
                     std::string(occurred_at) + "|" + std::to_string(event.sequence);
  // Half of the 64 hex digits are kept, and the slices of 8, 4, 4, 4 and 12 use up exactly those
  // 32. No UUID version bits are set.
  std::string hex = sha256_hex(text).substr(0, 32);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

nlohmann::json build_webhook_payload(const GatewayEvent& event, const std::optional<std::string>& delivery_id) {
  std::string when = envelope_time(event.occurred_at);
  nlohmann::json j = nlohmann::json::object();
  j["schema_version"] = kSchemaVersion;
  // The id must hash the same time text that the envelope shows, hence the normalised form and not
  // event.occurred_at.
  j["event_id"] = envelope_event_id(event, when);
  j["event"] = event.event;
  j["occurred_at"] = when;
  nlohmann::json resource = nlohmann::json::object();
  // The id member is present even without a resource, as null, whereas the optional members below
  // are left out when unset.
  resource["id"] = event.resource_id ? nlohmann::json(*event.resource_id) : nlohmann::json(nullptr);
  resource["kind"] = std::string(webhook_resource_kind(event.event));
  j["resource"] = resource;
  if (delivery_id) j["delivery_id"] = *delivery_id;
  if (event.message) j["message"] = *event.message;
  if (event.still_recording) j["still_recording"] = *event.still_recording;
  if (event.content_preserved) j["content_preserved"] = *event.content_preserved;
  return j;
}

std::string serialize_envelope(const nlohmann::json& envelope) {
  // strict: invalid UTF-8 throws (the caller records a serialisation failure)
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string sign_webhook_payload(std::string_view key, std::string_view timestamp, std::string_view body) {
  std::string signed_bytes;
  signed_bytes.reserve(timestamp.size() + 1 + body.size());
  // Timestamp "1700000000" and body "{}" are signed as "1700000000.{}". The body must be the exact
  // bytes that are sent, since any difference in spacing or escaping changes the signature.
  signed_bytes.append(timestamp).append(".").append(body);
  // Large enough for any OpenSSL digest; SHA-256 sets len to 32, and only those bytes are turned
  // into hex.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(), mac, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace corvane::gateway::webhooks
