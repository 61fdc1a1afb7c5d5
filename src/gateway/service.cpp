/*
 * Starts, supervises and ends gateway runs, and keeps the database handle, host interface and
 * options that outlive a single run. A start goes from try_claim_start to spawn_start, whose task
 * waits for the database and calls run_start; settle_start then gives the claim back, called by
 * the task or by the watchdog thread. run_start retires the previous run before it starts the
 * next, and a retired run stays listed until it has ended. Shared wiring sits under mu_ and start
 * bookkeeping under start_mu_; neither mutex is recursive, so methods that take one are called
 * with it released.
 */
#include "gateway/service.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "gateway/analytics.hpp"
#include "gateway/pairing.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/schema.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway";
constexpr const char* kCommandsLog = "app_lib::gateway::runtime_commands";
}  // namespace

PairingWindowNotice::PairingWindowNotice(std::shared_ptr<EventSink> events) : events_(std::move(events)) {
  thread_ = std::thread([this] { run(); });
}

PairingWindowNotice::~PairingWindowNotice() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PairingWindowNotice::schedule(std::optional<TimePoint> deadline) {
  {
    std::lock_guard lk(mu_);
    deadline_ = deadline;
    ++version_;
  }
  cv_.notify_all();
}

// Sleeps without limit while nothing is scheduled, otherwise until the deadline. Each wake reads
// deadline_ afresh, so a replaced or cleared deadline takes effect at once.
void PairingWindowNotice::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (!deadline_) {
      cv_.wait(lk);
      continue;
    }
    const auto version = version_;
    const auto deadline = *deadline_;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_utc());
    if (wait.count() > 0) {
      cv_.wait_for(lk, wait);
      continue;  // woken early (a new schedule) or on time: look again
    }
    if (version != version_) continue;
    // Cleared before the unlock: one deadline gives one notice, and a deadline scheduled during
    // the emit is not wiped.
    deadline_.reset();
    // Emitted without mu_, so a sink that calls schedule() does not deadlock.
    lk.unlock();
    if (events_) events_->emit("integrations-pairing-window", nullptr);
    lk.lock();
  }
}

GatewayService::GatewayService(std::filesystem::path app_data_dir, std::shared_ptr<EventSink> events)
    : dir_(std::move(app_data_dir)), events_(std::move(events)), flush_window_(kRequestOutcomeWindow) {
  deep_links_ = std::make_unique<DeepLinks>(dir_, events_);
  pairing_notice_ = std::make_unique<PairingWindowNotice>(events_);
  watchdog_ = std::thread([this] { watchdog_loop(); });
}

// The runs end first, then the watchdog, then the flush thread. Setting flush_stop_ under
// flush_mu_ also keeps a late start_outcome_flush from creating a thread after the join.
GatewayService::~GatewayService() {
  stop_runtime();
  {
    std::lock_guard lk(start_mu_);
    watchdog_stop_ = true;
  }
  start_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  {
    std::lock_guard lk(flush_mu_);
    flush_stop_ = true;
  }
  flush_cv_.notify_all();
  if (flush_thread_.joinable()) flush_thread_.join();
}

std::shared_ptr<GatewayDb> GatewayService::db() { return current_db(false); }

std::shared_ptr<GatewayDb> GatewayService::db_at_startup() { return current_db(true); }

// A pool from the resolver wins over a database given to set_db. While the resolver yields no
// pool, the last known database stays in use. The resolver runs under mu_, so it must not call
// back into methods that take that lock.
std::shared_ptr<GatewayDb> GatewayService::current_db(bool at_startup) {
  std::shared_ptr<GatewayDb> db;
  {
    std::lock_guard lk(mu_);
    if (resolver_) {
      // The same pool keeps the same GatewayDb object, which is what lets ensure_schema recognise
      // it by pointer.
      if (auto pool = resolver_(); pool && (!db_ || db_->pool() != pool)) db_ = GatewayDb::over_pool(std::move(pool));
    }
    db = db_;
  }
  if (db) ensure_schema(db, at_startup);
  return db;
}

// A failure is only logged: the caller still gets the database, and as schema_db_ stays unchanged
// the next db() call tries again.
void GatewayService::ensure_schema(const std::shared_ptr<GatewayDb>& db, bool at_startup) {
  // Callers wait here until the tables exist: the Integrations page reads
  // them before the gateway ever started (a fresh profile opens its
  // database only once onboarding made it).
  std::lock_guard lk(schema_mu_);
  if (schema_db_ == db) return;
  auto tables = ensure_gateway_schema(*db);
  if (!tables.ok()) {
    if (at_startup)
      CV_ERROR(kLog, "gateway: failed to ensure gateway schema at startup: {}", tables.error().message);
    else
      CV_ERROR(kLog, "gateway: failed to ensure gateway schema: {}", tables.error().message);
    return;
  }
  if (auto claim = ensure_pairing_claim_schema(*db); !claim.ok()) {
    CV_ERROR(kLog, "gateway: failed to ensure pairing claim schema: {}", claim.error().message);
    return;
  }
  // Recorded only after both schema steps succeeded.
  schema_db_ = db;
}

void GatewayService::set_pool_resolver(std::function<std::shared_ptr<database::Pool>()> resolver) {
  std::lock_guard lk(mu_);
  resolver_ = std::move(resolver);
}

void GatewayService::set_db(std::shared_ptr<GatewayDb> db) {
  std::lock_guard lk(mu_);
  db_ = std::move(db);
}

void GatewayService::set_webhook_totals(std::function<WebhookTotals()> totals) {
  std::lock_guard lk(mu_);
  webhook_totals_ = std::move(totals);
}

void GatewayService::set_webhook_usage(webhooks::WebhookUsage usage) {
  std::lock_guard lk(mu_);
  webhook_usage_ = std::move(usage);
}

void GatewayService::set_active_meeting(std::function<std::optional<std::string>()> active) {
  std::lock_guard lk(mu_);
  active_meeting_ = std::move(active);
}

// Replaces the shared object rather than changing it, so a run that holds the earlier host keeps
// it intact.
void GatewayService::set_host(GatewayHost host) {
  auto h = std::make_shared<const GatewayHost>(with_fallbacks(std::move(host)));
  std::lock_guard lk(mu_);
  host_ = std::move(h);
}

std::shared_ptr<const GatewayHost> GatewayService::host() {
  std::lock_guard lk(mu_);
  if (!host_) host_ = std::make_shared<const GatewayHost>(with_fallbacks({}));
  return host_;
}

void GatewayService::set_spawner(Spawner spawner) {
  std::lock_guard lk(mu_);
  spawner_ = std::move(spawner);
}

void GatewayService::set_start_options(GatewayStartOptions options) {
  std::lock_guard lk(mu_);
  start_options_ = std::move(options);
}

void GatewayService::emit(std::string_view name, const nlohmann::ordered_json& payload) const {
  if (events_) events_->emit(name, payload);
}

// Exactly one of several concurrent callers flips the flag from false to true. claim_serial_ stays
// 0 until spawn_start gives the claim a serial, so an older start settling in between cannot
// release it.
bool GatewayService::try_claim_start() {
  bool expected = false;
  return runtime_flags().start_in_flight.compare_exchange_strong(expected, true);
}

void GatewayService::release_start_claim() {
  {
    std::lock_guard lk(start_mu_);
    claim_serial_ = 0;
    runtime_flags().start_in_flight.store(false);
  }
  start_cv_.notify_all();
}

bool GatewayService::start_in_flight() const { return runtime_flags().start_in_flight.load(); }

// Counts from the next spawn_start on; a deadline already armed is not moved.
void GatewayService::set_start_bind_limit(std::chrono::milliseconds limit) {
  std::lock_guard lk(start_mu_);
  bind_limit_ = limit;
}

void GatewayService::spawn_start() {
  Spawner spawner;
  {
    std::lock_guard lk(mu_);
    spawner = spawner_;
  }
  std::uint64_t serial = 0;
  {
    std::lock_guard lk(start_mu_);
    serial = ++start_serial_;
    claim_serial_ = serial;
    watched_serial_ = serial;
    // Armed before the task is handed over, so time spent queued in the spawner and waiting for
    // the database counts against the limit too.
    watch_deadline_ = std::chrono::steady_clock::now() + bind_limit_;
  }
  start_cv_.notify_all();
  auto task = [this, serial] {
    // Settles on every way out of the task, early returns and exceptions included; otherwise the
    // claim would stay held until the watchdog's deadline.
    struct Settle {
      GatewayService* s;
      std::uint64_t serial;
      ~Settle() { s->settle_start(serial); }
    } settle{this, serial};
    std::shared_ptr<GatewayDb> db;
    // No pause follows the last attempt: 10 attempts have 9 pauses of 300 ms, about 2.7 s in all
    // plus the attempts themselves.
    for (int attempt = 1; attempt <= kAppStateAttempts; ++attempt) {
      if (closing_.load()) return;  // the program's exit stopped the gateway meanwhile
      db = this->db();
      if (db) break;
      if (attempt < kAppStateAttempts) std::this_thread::sleep_for(kAppStatePause);
    }
    if (!db) {
      CV_ERROR(kLog, "gateway: AppState/pool not available after {} retries; gateway not started this run",
               kAppStateAttempts);
      return;
    }
    run_start(serial, {});
  };
  // The task holds a plain `this`, so the service must outlive it. Without a spawner, the start
  // has already settled when this method returns.
  if (spawner) spawner(std::move(task));
  else task();
}

// Can run twice for one serial, first from the watchdog and later from the task. Example: start 1
// was given up on and start 2 holds the claim. When start 1 returns, settled_serial_ stays 1,
// claim_serial_ is 2 and is kept, and as 1 < 2 the waiting tasks stay queued.
void GatewayService::settle_start(std::uint64_t serial) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lk(start_mu_);
    settled_serial_ = std::max(settled_serial_, serial);
    if (watched_serial_ == serial) watched_serial_ = 0;
    // Only the start that holds the claim gives it back: one given up on
    // earlier may return long after a newer start took the claim.
    if (claim_serial_ == serial) {
      claim_serial_ = 0;
      runtime_flags().start_in_flight.store(false);
    }
    if (settled_serial_ >= start_serial_) ready.swap(after_start_);
  }
  start_cv_.notify_all();
  // Run without start_mu_, since a task may itself call after_start or spawn a start.
  for (auto& task : ready) task();
}

void GatewayService::watchdog_loop() {
  std::unique_lock lk(start_mu_);
  while (!watchdog_stop_) {
    if (watched_serial_ == 0) {
      start_cv_.wait(lk);
      continue;
    }
    const std::uint64_t serial = watched_serial_;
    const auto now = std::chrono::steady_clock::now();
    // settle_start takes start_mu_ itself, hence the unlock. It clears watched_serial_ only if
    // that is still this serial, so a newer start armed meanwhile stays watched.
    if (now >= watch_deadline_) {
      const auto limit = bind_limit_;
      lk.unlock();
      // Whole seconds print as seconds: 30000 gives "30s", 1500 gives "1500ms".
      CV_WARN(kCommandsLog, "gateway: a start neither bound nor returned within {}; releasing the start claim",
              limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + "s"
                                        : std::to_string(limit.count()) + "ms");
      settle_start(serial);  // the start task is not cancelled: it may still return later
      lk.lock();
      continue;
    }
    // spawn_start and settle_start notify early; the loop then reads the armed serial and deadline
    // again.
    start_cv_.wait_until(lk, watch_deadline_);
  }
}

bool GatewayService::wait_start_settled(std::chrono::milliseconds limit) {
  std::unique_lock lk(start_mu_);
  // Fixed at entry, so starts spawned during the wait do not prolong it. With no start ever
  // spawned, 0 >= 0 holds and the answer is true at once.
  const std::uint64_t latest = start_serial_;
  return start_cv_.wait_for(lk, limit, [&] { return settled_serial_ >= latest; });
}

void GatewayService::after_start(std::function<void()> task) {
  {
    std::lock_guard lk(start_mu_);
    // Checked and queued under the lock settle_start swaps the list under, so a task cannot slip
    // in just after the last settle and be left behind.
    if (settled_serial_ < start_serial_) {
      after_start_.push_back(std::move(task));
      return;
    }
  }
  task();
}

bool GatewayService::is_latest_start(std::uint64_t serial) {
  if (serial == 0) return true;
  std::lock_guard lk(start_mu_);
  return serial == start_serial_;
}

void GatewayService::launch_if_enabled() {
  if (!try_claim_start()) {
    CV_WARN(kCommandsLog, "gateway: a start was already in flight at launch; not starting a second");
    return;
  }
  // The claim passes to the spawned start, so it is not released here.
  spawn_start();
}

bool GatewayService::stop_and_wait() {
  auto& flags = runtime_flags();
  flags.config_epoch.fetch_add(1);
  set_api_enabled_flag(false);
  flags.webhooks_active.store(false);
  retire_runtime();
  // The state is checked before the deadline in each round, so a run that ends during the last
  // pause still counts as stopped.
  const auto deadline = std::chrono::steady_clock::now() + kStopDrainLimit;
  for (;;) {
    // A run drops its running flag and LAN marker as it stops taking
    // connections; it counts as draining until its last one has closed.
    if (!flags.gateway_running.load() && flags.lan_bound_generation.load() == 0 && flags.draining_runs.load() == 0)
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopPoll);
  }
}

void GatewayService::start_runtime(GatewayStartOptions options) { run_start(0, std::move(options)); }

// Serial 0 passes both overtaking checks; closing_ stops either kind of start.
void GatewayService::run_start(std::uint64_t serial, GatewayStartOptions options) {
  // A newer start took over before this one began: it owns the runtime.
  if (!is_latest_start(serial) || closing_.load()) return;
  retire_runtime();
  {
    std::lock_guard lk(mu_);
    if (start_options_) {
      const auto& base = *start_options_;
      // The stored addresses replace the caller's, while the ports and retry schedule only fill
      // what the caller left unset.
      options.loopback_address = base.loopback_address;
      options.lan_address = base.lan_address;
      if (!options.port_override) options.port_override = base.port_override;
      if (!options.tls_port_override) options.tls_port_override = base.tls_port_override;
      if (!options.webhook_retry_schedule) options.webhook_retry_schedule = base.webhook_retry_schedule;
    }
  }
  options.app_data_dir = dir_;
  // db() and host() take mu_ themselves, so they are called between the locked blocks.
  options.db = db();
  options.events = events_;
  {
    std::lock_guard lk(mu_);
    if (!options.webhook_totals) options.webhook_totals = webhook_totals_;
    if (!options.webhook_usage.track_event) options.webhook_usage = webhook_usage_;
    if (!options.active_meeting) options.active_meeting = active_meeting_;
  }
  if (!options.host) options.host = host();
  if (!options.request_counted) options.request_counted = [this] { start_outcome_flush(); };
  auto rt = GatewayRuntime::start(std::move(options));
  if (rt && !is_latest_start(serial)) {
    // Overtaken while it ran (its watchdog gave up on it): what it started goes.
    CV_WARN(kLog, "gateway: a start that outlived its bind limit finished after a newer one; stopping it");
    rt->stop();
    return;
  }
  // The pairing window outlives runs: a window still open gets its notice.
  if (auto db = this->db()) {
    auto deadline = pairing_window_deadline(*db);
    // A missing or past deadline schedules nothing, which also cancels a notice still pending.
    pairing_notice_->schedule(deadline && *deadline >= now_utc() ? deadline : std::nullopt);
  }
  std::unique_ptr<GatewayRuntime> after_exit;
  {
    std::lock_guard lk(mu_);
    // stop_runtime sets closing_ under this same lock. Either the run is stored first and
    // collected there, or the flag is seen here and the run is stopped below.
    if (closing_.load()) after_exit = std::move(rt);  // stop_runtime has already collected the runs
    else runtime_ = std::move(rt);
  }
  if (after_exit) after_exit->stop();
}

// The shared pointer keeps the state alive for the caller even if the run is retired right after.
std::shared_ptr<GatewayState> GatewayService::current_state() {
  std::lock_guard lk(mu_);
  return runtime_ ? runtime_->state() : nullptr;
}

// shut_down only begins the end of the run, so holding mu_ for it is brief; runs that have not
// ended stay in retired_ for the next call or for stop_runtime.
void GatewayService::retire_runtime() {
  std::vector<std::unique_ptr<GatewayRuntime>> ended;
  {
    std::lock_guard lk(mu_);
    if (runtime_) {
      runtime_->shut_down();
      retired_.push_back(std::move(runtime_));
    }
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->ended()) {
        ended.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Ended runs only join their finished threads here, outside the lock.
  ended.clear();
}

void GatewayService::stop_runtime() {
  std::vector<std::unique_ptr<GatewayRuntime>> runs;
  {
    std::lock_guard lk(mu_);
    closing_.store(true);
    runs = std::move(retired_);
    retired_.clear();
    if (runtime_) runs.push_back(std::move(runtime_));
  }
  // All drain at once; each stop then waits for at most what is left of its
  // bounded drain.
  for (auto& rt : runs) rt->shut_down();
  for (auto& rt : runs) rt->stop();
}

void GatewayService::start_outcome_flush() {
  // After the first counted request, each further one costs a single atomic exchange.
  if (flush_started_.exchange(true)) return;
  std::lock_guard lk(flush_mu_);
  if (!flush_stop_ && !flush_thread_.joinable()) flush_thread_ = std::thread([this] { flush_loop(); });
}

// A wait in progress keeps its old length; the new window applies from the next round.
void GatewayService::set_request_outcome_window(std::chrono::milliseconds window) {
  std::lock_guard lk(flush_mu_);
  flush_window_ = window;
}

void GatewayService::flush_loop() {
  std::unique_lock lk(flush_mu_);
  while (!flush_stop_) {
    if (flush_cv_.wait_for(lk, flush_window_, [this] { return flush_stop_; })) return;
    lk.unlock();
    // Runs without flush_mu_, so the destructor can set flush_stop_ meanwhile; its join still
    // waits for this flush to finish. A stop during the wait returns without a last flush.
    flush_request_outcomes();
    lk.lock();
  }
}

}  // namespace corvane::gateway
