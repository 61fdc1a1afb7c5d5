#pragma once
// The analytics state of one process: the client slot (filled by
// `init_analytics`, emptied by `disable_analytics`), the opt-out flag, the
// process-wide rate limiter and the background captures. Nothing is kept on
// disk: after a start analytics stays off until the front end switches it on.
//
// Owns two threads of its own for the background captures: a send blocks its
// thread for up to the shared HTTP client's 10 s limit, and those waits must
// never hold up the shared runtime's command and recording work. `stop()`
// (also run by the destructor) abandons the background captures that have
// not started and joins the threads.
//
// The slot's lock is held only to copy or replace the client reference,
// never across a send; captures keep their own reference, so a client that
// is replaced or removed finishes the captures it started (a removed client
// is shut down first, which skips the sends that have not begun).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics.hpp"
#include "analytics/limiter.hpp"
#include "core/result.hpp"

namespace corvane {
class Runtime;
}

namespace corvane::analytics {

class AnalyticsClient;

struct AnalyticsOptions {
  // The build's project key; empty or the placeholder keeps analytics off.
  std::string project_key;
  // The capture service's base address.
  std::string host;
  // The rate limiter's monotonic clock (unset: the steady clock).
  RateLimiter::Clock monotonic_clock;
  // How a background event waits for a client and an identified user.
  std::chrono::milliseconds background_check_interval{100};
  int background_checks = 50;
};

class Analytics {
 public:
  explicit Analytics(AnalyticsOptions options);
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // ---- consent, identity and sessions ----
  // A fresh client in the slot (user id and session start empty); clears the opt-out flag.
  void init();
  // Empties the slot, sets the opt-out flag and shuts the client down,
  // waiting for its sends under way: nothing leaves once this returns.
  void disable();
  // A client is in the slot and it can send.
  bool is_enabled() const;
  // Stores the user id and sends "$identify" (no limiter, no session
  // properties); nothing without a client that can send.
  void identify_user(std::string user_id, std::optional<Properties> properties);
  // "Analytics client not initialized" without a client.
  Result<std::string> start_session(std::string user_id);
  void end_session();
  bool is_session_active() const;

  // ---- captures ----
  // Captures through the slot's client and waits; nothing without a client.
  void track_event(std::string_view event_name, std::optional<Properties> properties);
  // Returns at once (see analytics.hpp).
  void track_event_background(std::string event_name, Properties properties);
  // Captures on the slot's client; false without a client or when not delivered.
  bool capture_reported(std::string_view event_name, Properties properties);
  // "daily_active_user" (false and a warning before identification),
  // "user_first_launch", "app_updated"; true when delivered.
  bool track_daily_active_user();
  bool track_user_first_launch();
  bool track_app_updated(std::string_view from_version, std::string_view to_version);
  // "meeting_ended", captured on the calling thread (it blocks for the send);
  // an error when the send failed. Nothing to do without a client.
  [[nodiscard]] Status track_meeting_ended(const MeetingEndReport& report);

  // The slot's client (none when analytics is off).
  std::shared_ptr<AnalyticsClient> client() const;
  // The slot's client when it can send.
  std::shared_ptr<AnalyticsClient> usable_client() const;
  RateLimiter& limiter() { return *limiter_; }
  // Background events not yet captured or dropped.
  std::size_t background_in_flight() const { return in_flight_.load(); }

  void stop();

 private:
  struct Pending;
  bool background_refused() const;
  void check_pending(std::shared_ptr<Pending> pending);

  const AnalyticsOptions options_;
  const std::shared_ptr<RateLimiter> limiter_;
  mutable std::mutex slot_mu_;
  std::shared_ptr<AnalyticsClient> slot_;  // guarded by slot_mu_
  bool disabled_ = false;                  // guarded by slot_mu_
  std::atomic<std::size_t> in_flight_{0};
  std::unique_ptr<Runtime> runtime_;       // last: stopped before the rest goes
};

// The process's analytics, which the functions of analytics.hpp use; set by
// the area's registration (tests install their own).
void install_analytics(std::shared_ptr<Analytics> analytics);
std::shared_ptr<Analytics> installed_analytics();

}  // namespace corvane::analytics
