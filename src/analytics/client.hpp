#pragma once
// The analytics client: one per `init_analytics`, shared by every capture
// that started on it. It holds the identified user, the open session and the
// shut-down flag, and sends events to the analytics service's capture
// endpoint, one HTTP POST per event through the shared HTTP client:
//
//   POST <host>/capture/
//   {"api_key": <project key>, "event": <name>, "distinct_id": <user id>,
//    "properties": {<text>: <text>, ...}}
//
// Thread-safe. `capture` and `deliver` block for the send (at most the
// shared HTTP client's 10 s limit); call them off the UI and audio threads.
// The log never carries the user id.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics.hpp"
#include "core/time_format.hpp"

namespace corvane::analytics {

class RateLimiter;

// A build without a key carries this text instead.
inline constexpr std::string_view kPlaceholderKey = "PLACEHOLDER_NOT_SET";

struct AnalyticsConfig {
  std::string api_key;  // trimmed
  std::string host;     // the capture service's base address
  bool enabled = false;  // a key is set and is not the placeholder

  static AnalyticsConfig make(std::string_view project_key, std::string host);
};

struct AnalyticsSession {
  std::string session_id;  // "session_" + a lower-case version 4 UUID (44 characters)
  std::string user_id;
  UtcNanos start_time;
  bool is_active = true;
};

// One event as the service receives it.
struct ServiceEvent {
  std::string name;
  std::string distinct_id;
  Properties properties;
};

enum class Delivery { Sent, Failed, Skipped };
struct DeliveryResult {
  Delivery outcome = Delivery::Skipped;
  std::string error;  // Failed: what went wrong
  bool sent() const { return outcome == Delivery::Sent; }
};

class AnalyticsClient {
 public:
  // The limiter is the process-wide one; it outlives every client.
  AnalyticsClient(AnalyticsConfig config, std::shared_ptr<RateLimiter> limiter);
  ~AnalyticsClient();
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  const AnalyticsConfig& config() const { return config_; }
  // Only a client of an enabled configuration can send.
  bool can_send() const { return config_.enabled; }

  // The whole capture road: identification check, rate limits, the hourly
  // clipped report, app version and session properties, the sensitive-key
  // filter, one send. Sent when the service accepted the event; Failed (with
  // why) when the send failed; Skipped when the road held it back (no
  // consent or user yet, a rate limit, the client shut down).
  DeliveryResult capture(std::string_view event_name, std::optional<Properties> properties);
  // Sends one event as it is (no limiter, no added properties) unless the
  // client was shut down.
  DeliveryResult deliver(const ServiceEvent& event);
  // Every later send is skipped. Returns once the sends already under way
  // have ended (at most one send's time limit): after it, no event of this
  // client leaves the machine.
  void shut_down();

  std::optional<std::string> user_id() const;
  void set_user_id(std::string user_id);

  // Opens a session (replacing an open one); answers its id.
  std::string start_session(std::string user_id);
  void end_session();
  std::optional<AnalyticsSession> session() const;

 private:
  const AnalyticsConfig config_;
  const std::shared_ptr<RateLimiter> limiter_;
  mutable std::mutex user_mu_;
  std::optional<std::string> user_id_;  // guarded by user_mu_
  mutable std::mutex session_mu_;
  std::optional<AnalyticsSession> session_;  // guarded by session_mu_
  std::mutex shutdown_mu_;
  std::condition_variable sends_ended_;
  bool shutdown_ = false;   // guarded by shutdown_mu_
  int sends_under_way_ = 0;  // guarded by shutdown_mu_
};

// The event to send: every property whose key and value are valid UTF-8
// (the others are logged and left out).
ServiceEvent make_service_event(std::string name, std::string distinct_id, Properties properties);

}  // namespace corvane::analytics
