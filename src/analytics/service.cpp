/*
 * Routes analytics calls through one replaceable client and holds events that arrive before that
 * client is ready. Captures and session calls take their own reference from the slot and work on
 * it without the lock, so init and disable can swap the slot meanwhile. Direct captures run on the
 * calling thread; background ones are posted to a private runtime and rechecked on a timer until
 * they are captured, refused or out of checks. A separate global holder gives the process its
 * current instance.
 */
#include "analytics/service.hpp"

#include <boost/asio/steady_timer.hpp>

#include "analytics/client.hpp"
#include "analytics/properties.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace corvane::analytics {

namespace {

constexpr const char* kLog = "app_lib::analytics::analytics";
constexpr std::size_t kBackgroundThreads = 2;

std::mutex g_installed_mu;
std::shared_ptr<Analytics> g_installed;  // guarded by g_installed_mu

}  // namespace

// A background event waiting for a client and an identified user.
struct Analytics::Pending {
  std::string event_name;
  Properties properties;
  std::atomic<std::size_t>& in_flight;
  int checks = 0;

  // Runs when the last shared_ptr goes, so captured, refused, timed-out and abandoned events all
  // lower the counter once, matching the increment in track_event_background.
  ~Pending() { in_flight.fetch_sub(1); }
};

Analytics::Analytics(AnalyticsOptions options)
    : options_(std::move(options)),
      limiter_(options_.monotonic_clock ? std::make_shared<RateLimiter>(options_.monotonic_clock)
                                        : std::make_shared<RateLimiter>()),
      runtime_(std::make_unique<Runtime>(kBackgroundThreads)) {}

Analytics::~Analytics() { stop(); }

void Analytics::stop() { runtime_->stop(); }

// ---- the slot ----

void Analytics::init() {
  // Built before the lock is taken. The limiter is shared across clients, so switching analytics
  // off and on does not give the new client a fresh one.
  auto fresh = std::make_shared<AnalyticsClient>(AnalyticsConfig::make(options_.project_key, options_.host), limiter_);
  // Declared ahead of the lock guard so that it is destroyed after it: this reference to the old
  // client is dropped once the lock is free.
  std::shared_ptr<AnalyticsClient> previous;
  std::lock_guard lk(slot_mu_);
  previous = std::move(slot_);  // released, not shut down: its captures run to their end
  slot_ = std::move(fresh);
  disabled_ = false;
}

void Analytics::disable() {
  std::shared_ptr<AnalyticsClient> withdrawn;
  {
    std::lock_guard lk(slot_mu_);
    withdrawn = std::move(slot_);
    // Set under the same lock that empties the slot, so background_refused cannot see the emptied
    // slot without the flag and take the opt-out for a start-up wait.
    disabled_ = true;
  }
  // Waits for the client's sends under way, outside the slot's lock: once
  // this returns, nothing more leaves.
  if (withdrawn) withdrawn->shut_down();
}

std::shared_ptr<AnalyticsClient> Analytics::client() const {
  std::lock_guard lk(slot_mu_);
  return slot_;
}

std::shared_ptr<AnalyticsClient> Analytics::usable_client() const {
  auto c = client();
  return c && c->can_send() ? c : nullptr;
}

bool Analytics::is_enabled() const { return usable_client() != nullptr; }

// ---- identity and sessions ----

void Analytics::identify_user(std::string user_id, std::optional<Properties> properties) {
  auto c = client();
  if (!c || !c->can_send()) return;
  // Must come before make_service_event, which receives user_id by move.
  c->set_user_id(user_id);
  Properties p = properties ? std::move(*properties) : Properties{};
  add_app_version(p);
  auto ev = make_service_event("$identify", std::move(user_id), without_sensitive_keys(std::move(p)));
  auto r = c->deliver(ev);
  if (r.outcome == Delivery::Failed) CV_WARN(kLog, "Failed to identify user: {}", r.error);
}

Result<std::string> Analytics::start_session(std::string user_id) {
  auto c = client();
  if (!c) return Error::unavailable("Analytics client not initialized");
  return c->start_session(std::move(user_id));
}

void Analytics::end_session() {
  if (auto c = client()) c->end_session();
}

bool Analytics::is_session_active() const {
  auto c = client();
  return c && c->session().has_value();
}

// ---- captures ----

void Analytics::track_event(std::string_view event_name, std::optional<Properties> properties) {
  if (auto c = client()) c->capture(event_name, std::move(properties));
}

bool Analytics::capture_reported(std::string_view event_name, Properties properties) {
  auto c = client();
  return c && c->capture(event_name, std::move(properties)).sent();
}

bool Analytics::track_daily_active_user() {
  auto c = client();
  if (!c) return false;
  if (!c->user_id()) {
    CV_WARN(kLog, "Attempted to track daily active user before user identification");
    return false;
  }
  return c->capture("daily_active_user", daily_active_user_properties()).sent();
}

bool Analytics::track_user_first_launch() {
  auto c = client();
  if (!c) return false;
  Properties p{{"timestamp", now_timestamp_text()}};
  add_app_version(p);
  return c->capture("user_first_launch", std::move(p)).sent();
}

bool Analytics::track_app_updated(std::string_view from_version, std::string_view to_version) {
  auto c = client();
  return c && c->capture("app_updated", app_updated_properties(from_version, to_version)).sent();
}

Status Analytics::track_meeting_ended(const MeetingEndReport& report) {
  auto c = client();
  if (!c) return ok_status();
  auto r = c->capture("meeting_ended", meeting_ended_properties(report));
  // Only Failed becomes an error; any other undelivered outcome still returns ok.
  if (r.outcome == Delivery::Failed) return Error::failed(std::move(r.error));
  return ok_status();
}

// ---- background captures ----

bool Analytics::background_refused() const {
  std::lock_guard lk(slot_mu_);
  // An empty slot that was not switched off is no refusal: the event may wait for init.
  return disabled_ || (slot_ && !slot_->can_send());
}

void Analytics::track_event_background(std::string event_name, Properties properties) {
  if (background_refused()) return;
  // Raised before Pending exists because its destructor lowers it; the other order could let the
  // unsigned count wrap below zero.
  in_flight_.fetch_add(1);
  auto pending = std::make_shared<Pending>(std::move(event_name), std::move(properties), in_flight_);
  runtime_->post([this, pending] { check_pending(pending); });
}

void Analytics::check_pending(std::shared_ptr<Pending> pending) {
  ++pending->checks;
  if (background_refused()) return;
  if (auto c = usable_client(); c && c->user_id()) {
    c->capture(pending->event_name, std::move(pending->properties));
    return;
  }
  // With the defaults the first check needs no wait and 49 waits of 100 ms follow, so check 50
  // drops the event about 4.9 seconds after the first.
  if (pending->checks >= options_.background_checks) return;  // dropped: no client or user in time
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_->io(), options_.background_check_interval);
  // The handler holds the timer itself, since destroying it would cancel the wait. A cancelled
  // wait arrives with ec set and releases pending without another check.
  timer->async_wait([this, timer, pending](const boost::system::error_code& ec) {
    if (!ec) runtime_->post([this, pending] { check_pending(pending); });
  });
}

void install_analytics(std::shared_ptr<Analytics> analytics) {
  std::lock_guard lk(g_installed_mu);
  g_installed = std::move(analytics);
}

// Returns a counted reference, so a caller may go on using the instance after it has been
// uninstalled.
std::shared_ptr<Analytics> installed_analytics() {
  std::lock_guard lk(g_installed_mu);
  return g_installed;
}

}  // namespace corvane::analytics
