#pragma once
// The gateway as managed state of the desktop program: its database access,
// the host interface, the running runtime and its supervision (one start at
// a time, a stop that waits until the listeners let go), the pairing
// window's close notice, the request-outcome flush and the deep-link hold.
//
// Starts run as tasks through the spawner the app provides (unset: inline on
// the caller's thread). Stops block the caller for at most their limit.
// Every method is safe from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gateway/db.hpp"
#include "gateway/deeplink.hpp"
#include "gateway/gateway.hpp"
#include "gateway/host.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

inline constexpr int kAppStateAttempts = 10;
inline constexpr std::chrono::milliseconds kAppStatePause{300};
inline constexpr std::chrono::seconds kStopDrainLimit{8};
inline constexpr std::chrono::milliseconds kStopPoll{50};
// A start that neither serves nor returns within this gives up its claim
// (it is not cancelled), so that a later start can be tried.
inline constexpr std::chrono::seconds kStartBindLimit{30};
// How long a switch command waits for the start it set going, so that it
// answers the state the start produced rather than the one before.
inline constexpr std::chrono::seconds kStartSettleLimit{10};

// Emits "integrations-pairing-window" (null payload) once the current
// pairing window's deadline has passed. Each schedule replaces the previous
// one, so a window closed or shortened meanwhile sends no late notice.
class PairingWindowNotice {
 public:
  explicit PairingWindowNotice(std::shared_ptr<EventSink> events);
  ~PairingWindowNotice();
  // Nothing: no notice pending.
  void schedule(std::optional<TimePoint> deadline);

 private:
  void run();
  std::shared_ptr<EventSink> events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TimePoint> deadline_;  // guarded by mu_
  std::uint64_t version_ = 0;          // guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  std::thread thread_;
};

class GatewayService {
 public:
  using Spawner = std::function<void(std::function<void()>)>;

  GatewayService(std::filesystem::path app_data_dir, std::shared_ptr<EventSink> events);
  ~GatewayService();

  // The app database through the app's pool (nothing before the database
  // is open, e.g. while onboarding defers it), with the gateway's tables
  // ensured on first sight of a database.
  std::shared_ptr<GatewayDb> db();
  // The same, from the start-up step (its failure is logged as the start-up's).
  std::shared_ptr<GatewayDb> db_at_startup();
  void set_db(std::shared_ptr<GatewayDb> db);
  void set_pool_resolver(std::function<std::shared_ptr<database::Pool>()> resolver);
  // Where every later run's /health reads the webhook totals.
  void set_webhook_totals(std::function<WebhookTotals()> totals);
  // What every later run's webhook deliveries report to usage analytics.
  void set_webhook_usage(webhooks::WebhookUsage usage);
  // The meeting being recorded, which every later run's event bus gives the
  // app events that name no meeting of their own (a live transcript line,
  // a pause).
  void set_active_meeting(std::function<std::optional<std::string>()> active);
  // The host interface every later run hands its routes (wiring time).
  void set_host(GatewayHost host);
  std::shared_ptr<const GatewayHost> host();
  // Where starts run (the app's runtime).
  void set_spawner(Spawner spawner);
  // Options every later run starts with (tests: ports and addresses).
  void set_start_options(GatewayStartOptions options);
  DeepLinks& deep_links() { return *deep_links_; }
  const std::filesystem::path& app_data_dir() const { return dir_; }
  const std::shared_ptr<EventSink>& events() const { return events_; }
  void emit(std::string_view name, const nlohmann::ordered_json& payload) const;

  // Held by every read-modify-write of gateway_config.json from the Integrations commands.
  std::mutex& config_lock() { return config_mu_; }

  // One start at a time: take the claim, then spawn. The claim is released
  // when the start returns (a start returns once its listeners are bound,
  // or failed, or it abandoned itself) or by the start watchdog after the
  // bind limit (30 s), whichever comes first; `release_start_claim` gives
  // back a claim that spawned nothing.
  bool try_claim_start();
  void release_start_claim();
  bool start_in_flight() const;
  // Runs a start as a task (the caller holds the claim): waits for the
  // database (10 attempts 300 ms apart), runs the start sequence, re-arms the
  // pairing window's notice. A start overtaken by a newer one while it ran
  // stops what it started and leaves the newer one's runtime in place.
  void spawn_start();
  // The launch at start-up: a start unless one is in flight.
  void launch_if_enabled();
  // Waits until the latest spawned start has returned or the watchdog gave
  // up on it; false when `limit` passed first (the start is still pending).
  bool wait_start_settled(std::chrono::milliseconds limit = kStartSettleLimit);
  // Runs `task` once no start is pending any more: at once on the caller's
  // thread when none is, else on the thread where the last start settles.
  void after_start(std::function<void()> task);
  // Tests shorten the watchdog's limit.
  void set_start_bind_limit(std::chrono::milliseconds limit);

  // Bumps the operator counter, clears the API and webhook flags, shuts the
  // runtime down (it takes no new connection at once; the open ones finish,
  // however long they take) and waits until no run answers requests any
  // more. False when one still does after the drain limit (8 s).
  bool stop_and_wait();
  // Held by the commands that switch the API on or off for their whole run:
  // a switch-on waits for a switch-off's stop, so that it never counts a run
  // that the switch-off is about to end as the one serving.
  std::mutex& switch_lock() { return switch_mu_; }

  // Starts a run now, on the caller's thread (a running one is shut down first).
  void start_runtime(GatewayStartOptions extra = {});
  // Ends every run, the current one and those still draining, in bounded
  // time (the program's exit). A start still waiting for the database gives
  // up, and one that finishes afterwards stops what it started: nothing of
  // the gateway runs, or touches the database, after the exit stopped it.
  void stop_runtime();
  GatewayRuntime* runtime() { return runtime_.get(); }
  // The state of the running run (nothing when none runs).
  std::shared_ptr<GatewayState> current_state();

  PairingWindowNotice& pairing_window_notice() { return *pairing_notice_; }
  // Tests shorten the request-outcome window (15 minutes).
  void set_request_outcome_window(std::chrono::milliseconds window);

 private:
  // Shuts the current run down without waiting for it and keeps it until it
  // has ended; reaps the retired runs that have.
  void retire_runtime();
  // The first counted request of the process starts the flush, one window
  // after it and every window from then on.
  void start_outcome_flush();
  void flush_loop();
  void watchdog_loop();
  std::shared_ptr<GatewayDb> current_db(bool at_startup);
  void ensure_schema(const std::shared_ptr<GatewayDb>& db, bool at_startup);
  // Serial 0: a start on the caller's own behalf, never overtaken.
  void run_start(std::uint64_t serial, GatewayStartOptions extra);
  bool is_latest_start(std::uint64_t serial);
  // The start `serial` has returned or been given up on: releases its claim
  // and runs the tasks waiting for the last start to settle.
  void settle_start(std::uint64_t serial);

  std::filesystem::path dir_;
  std::shared_ptr<EventSink> events_;
  std::mutex mu_;
  std::shared_ptr<GatewayDb> db_;                                    // guarded by mu_
  std::function<std::shared_ptr<database::Pool>()> resolver_;        // guarded by mu_
  std::function<WebhookTotals()> webhook_totals_;                    // guarded by mu_
  webhooks::WebhookUsage webhook_usage_;                             // guarded by mu_
  std::function<std::optional<std::string>()> active_meeting_;       // guarded by mu_
  std::shared_ptr<const GatewayHost> host_;                          // guarded by mu_
  Spawner spawner_;                                                  // guarded by mu_
  std::optional<GatewayStartOptions> start_options_;                 // guarded by mu_
  std::unique_ptr<GatewayRuntime> runtime_;                          // guarded by mu_
  // Runs shut down whose connections may still be finishing; reaped once
  // ended, stopped (bounded) by stop_runtime.
  std::vector<std::unique_ptr<GatewayRuntime>> retired_;             // guarded by mu_
  std::mutex config_mu_;
  std::mutex switch_mu_;
  std::mutex schema_mu_;
  std::shared_ptr<GatewayDb> schema_db_;  // the database whose gateway tables exist; guarded by schema_mu_
  // Start supervision: the serial of the latest spawned start, the latest
  // one settled (returned or given up), the one holding the claim, the
  // watchdog's armed start and deadline, the tasks waiting for a settle.
  mutable std::mutex start_mu_;
  std::condition_variable start_cv_;
  std::uint64_t start_serial_ = 0;                            // guarded by start_mu_
  std::uint64_t settled_serial_ = 0;                          // guarded by start_mu_
  std::uint64_t claim_serial_ = 0;                            // guarded by start_mu_
  std::uint64_t watched_serial_ = 0;                          // guarded by start_mu_
  std::chrono::steady_clock::time_point watch_deadline_;      // guarded by start_mu_
  std::chrono::milliseconds bind_limit_ = kStartBindLimit;    // guarded by start_mu_
  std::vector<std::function<void()>> after_start_;            // guarded by start_mu_
  bool watchdog_stop_ = false;                                // guarded by start_mu_
  std::thread watchdog_;
  std::atomic<bool> closing_{false};  // set once, by stop_runtime
  std::unique_ptr<DeepLinks> deep_links_;
  std::unique_ptr<PairingWindowNotice> pairing_notice_;
  // The request-outcome flush, every 15 minutes from the first counted request on.
  std::atomic<bool> flush_started_{false};
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  bool flush_stop_ = false;                                                  // guarded by flush_mu_
  std::chrono::milliseconds flush_window_;                                   // guarded by flush_mu_
  std::thread flush_thread_;
};

}  // namespace corvane::gateway
