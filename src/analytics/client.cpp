/*
 * Turns a named event with text properties into one HTTP POST to the capture service. An event
 * passes the configuration check, the user check and the rate limiter; then it gains the app
 * version and session data, loses its sensitive keys and is sent by deliver. User, session and
 * shut-down flag each have a mutex of their own, and capture works on copies of the first two, so
 * neither of those locks is held during a send. A user id must be set before capture sends
 * anything.
 */
#include "analytics/client.hpp"

#include <sys/random.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>

#include "analytics/limiter.hpp"
#include "analytics/properties.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"

namespace corvane::analytics {

namespace {

constexpr const char* kLog = "app_lib::analytics::analytics";
constexpr std::string_view kCapturePath = "/capture/";
constexpr std::string_view kErrorEvent = "error";
constexpr std::string_view kErrorTypeKey = "error_type";
constexpr std::size_t kErrorTypeKeyChars = 64;

// The text without Unicode white space at either end.
std::string trim_unicode_space(std::string_view s) {
  // Starting at the far end marks that no visible character was found yet. For two spaces, "ab c"
  // and one space, begin becomes 2 and end 6; for blank text, begin stays at the size and end at
  // 0, which gives an empty string.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    if (!text::is_unicode_space(text::next_code_point(s, pos))) {
      if (begin == s.size()) begin = at;
      // next_code_point has moved pos past the character, so end lies just behind the last visible
      // one and inner spaces are kept.
      end = pos;
    }
  }
  return begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
}

// Trailing slashes go first because the path brings its own; a host ending in "//" still gives a
// single slash before "capture".
std::string capture_url(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host) + std::string(kCapturePath);
}

// The rate limiter's key: "error:" and the first 64 characters of the error
// type for the "error" event that names one, else the event name.
std::string limiter_key(std::string_view event_name, const std::optional<Properties>& properties) {
  // Error events are limited per error type, so a flood of one type does not use up the bucket of
  // another. The cut counts characters, not bytes, and so never splits a UTF-8 sequence.
  if (event_name == kErrorEvent && properties) {
    if (auto it = properties->find(std::string(kErrorTypeKey)); it != properties->end())
      return "error:" + it->second.substr(0, text::prefix_bytes_for_chars(it->second, kErrorTypeKeyChars));
  }
  return std::string(event_name);
}

// A random version 4 UUID in lower-case hyphenated form.
std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  // getrandom may deliver fewer bytes than asked for or be interrupted; the loop asks again for
  // the rest until all 16 are filled.
  for (std::size_t got = 0; got < b.size();) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 holds the version: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 hold the variant, binary 10: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the closing zero byte.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace

AnalyticsConfig AnalyticsConfig::make(std::string_view project_key, std::string host) {
  AnalyticsConfig c;
  c.api_key = trim_unicode_space(project_key);
  c.host = std::move(host);
  // Compared after trimming, so a blank key or a placeholder with spaces around it also leaves the
  // client disabled.
  c.enabled = !c.api_key.empty() && c.api_key != kPlaceholderKey;
  return c;
}

ServiceEvent make_service_event(std::string name, std::string distinct_id, Properties properties) {
  ServiceEvent ev{std::move(name), std::move(distinct_id), {}};
  for (auto& [key, value] : properties) {
    // One bad property costs only itself; the event still goes out with the others.
    if (!text::is_valid_utf8(key) || !text::is_valid_utf8(value)) {
      CV_WARN(kLog, "Failed to add property {}: {}", text::utf8_lossy(key), "the text is not valid UTF-8");
      continue;
    }
    ev.properties.emplace(key, std::move(value));
  }
  return ev;
}

AnalyticsClient::AnalyticsClient(AnalyticsConfig config, std::shared_ptr<RateLimiter> limiter)
    : config_(std::move(config)), limiter_(std::move(limiter)) {}

AnalyticsClient::~AnalyticsClient() = default;

DeliveryResult AnalyticsClient::capture(std::string_view event_name, std::optional<Properties> properties) {
  if (!can_send()) {
    CV_DEBUG(kLog, "Analytics client not initialized, skipping event '{}'", event_name);
    return {};
  }
  // Checked before the limiter, so events tracked before identification use up no tokens and are
  // not counted as refused.
  auto user = user_id();
  if (!user) {
    CV_WARN(kLog, "⚠️ [Analytics] Attempted to track event '{}' before user identification", event_name);
    return {};
  }
  if (!limiter_->admit(limiter_key(event_name, properties))) return {};

  // A finished report window with refusals goes out first. The nested
  // capture is always admitted and finds no report (taking it restarted the
  // window); when it fails, the counts wait for the next report.
  if (auto report = limiter_->take_clipped_report()) {
    // A Skipped result, for example after a shut-down, also puts the counts back, as only Sent
    // counts as delivered.
    if (!capture(kClippedReportEvent, clipped_report_properties(*report)).sent())
      limiter_->restore_clipped_report(*report);
  }

  // The properties may be moved only here, since limiter_key read them above.
  Properties p = properties ? std::move(*properties) : Properties{};
  add_app_version(p);
  if (auto s = session()) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // Assignment replaces a caller's property of the same name; the duration is cut to whole
    // seconds, so 90.7 s is sent as "90".
    p["session_id"] = s->session_id;
    p["session_duration"] = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - s->start_time).count());
  }
  // The filter runs last, so it also sees the version and session properties added above.
  ServiceEvent ev = make_service_event(std::string(event_name), std::move(*user), without_sensitive_keys(std::move(p)));

  DeliveryResult r = deliver(ev);
  if (r.outcome == Delivery::Sent) CV_INFO(kLog, "✅ [Analytics] Successfully tracked event '{}'", event_name);
  if (r.outcome == Delivery::Failed) CV_ERROR(kLog, "❌ [Analytics] Failed to capture event '{}': {}", event_name, r.error);
  return r;
}

DeliveryResult AnalyticsClient::deliver(const ServiceEvent& event) {
  if (!can_send()) return {Delivery::Skipped, {}};
  {
    // Consent is checked under the lock the shut-down takes, and the send
    // counts as under way from here: a shut-down either comes first (nothing
    // is sent) or waits for this send to end.
    std::lock_guard lk(shutdown_mu_);
    if (shutdown_) return {Delivery::Skipped, {}};
    ++sends_under_way_;
  }
  // Ends the count on every way out of the function, exceptions included; a missed decrement would
  // leave shut_down waiting forever.
  struct SendEnds {
    AnalyticsClient* self;
    ~SendEnds() {
      {
        std::lock_guard lk(self->shutdown_mu_);
        --self->sends_under_way_;
      }
      self->sends_ended_.notify_all();
    }
  } ends{this};

  nlohmann::ordered_json body = {{"api_key", config_.api_key},
                         {"event", event.name},
                         {"distinct_id", event.distinct_id},
                         {"properties", event.properties}};
  HttpRequest request;
  request.method = "POST";
  request.url = capture_url(config_.host);
  request.headers = {{"Content-Type", "application/json"}};
  // Names and ids are the caller's texts: invalid UTF-8 becomes U+FFFD.
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  auto http = shared_http_client();
  if (!http) return {Delivery::Failed, http.error().message};
  auto response = (*http)->send(request);
  if (!response) return {Delivery::Failed, response.error().message};
  // Only 200 to 299 counts as accepted; a 302 or a 404 that arrives here is reported as Failed.
  if (response->status < 200 || response->status >= 300)
    return {Delivery::Failed, "the service answered HTTP " + std::to_string(response->status)};
  return {Delivery::Sent, {}};
}

void AnalyticsClient::shut_down() {
  std::unique_lock lk(shutdown_mu_);
  // Set before waiting, so no new send can join the count; the flag is never cleared, and a client
  // that was shut down stays so.
  shutdown_ = true;
  sends_ended_.wait(lk, [&] { return sends_under_way_ == 0; });
}

std::optional<std::string> AnalyticsClient::user_id() const {
  std::lock_guard lk(user_mu_);
  return user_id_;
}

void AnalyticsClient::set_user_id(std::string user_id) {
  std::lock_guard lk(user_mu_);
  user_id_ = std::move(user_id);
}

std::string AnalyticsClient::start_session(std::string user_id) {
  AnalyticsSession s;
  s.start_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  s.session_id = "session_" + uuid_v4();
  s.user_id = std::move(user_id);
  // Copied before the session is moved into the member, as s.session_id can't be relied on
  // afterwards.
  std::string id = s.session_id;
  std::lock_guard lk(session_mu_);
  session_ = std::move(s);
  return id;
}

void AnalyticsClient::end_session() {
  std::lock_guard lk(session_mu_);
  session_.reset();
}

std::optional<AnalyticsSession> AnalyticsClient::session() const {
  std::lock_guard lk(session_mu_);
  return session_;
}

}  // namespace corvane::analytics
