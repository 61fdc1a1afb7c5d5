#include "gateway/service.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "gateway/analytics.hpp"
#include "gateway/pairing.hpp"
#include "gateway/runtime_state.hpp"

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
    deadline_.reset();
    lk.unlock();
    if (events_) events_->emit("integrations-pairing-window", nullptr);
    lk.lock();
  }
}

GatewayService::GatewayService(std::filesystem::path app_data_dir, std::shared_ptr<EventSink> events)
    : dir_(std::move(app_data_dir)), events_(std::move(events)) {
  deep_links_ = std::make_unique<DeepLinks>(dir_, events_);
  pairing_notice_ = std::make_unique<PairingWindowNotice>(events_);
}

GatewayService::~GatewayService() {
  stop_runtime();
  {
    std::lock_guard lk(flush_mu_);
    flush_stop_ = true;
  }
  flush_cv_.notify_all();
  if (flush_thread_.joinable()) flush_thread_.join();
}

std::shared_ptr<GatewayDb> GatewayService::db() {
  std::lock_guard lk(mu_);
  if (resolver_) {
    auto pool = resolver_();
    if (!pool) return db_;
    if (!db_ || db_->pool() != pool) db_ = GatewayDb::over_pool(std::move(pool));
  }
  return db_;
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

bool GatewayService::try_claim_start() {
  bool expected = false;
  return runtime_flags().start_in_flight.compare_exchange_strong(expected, true);
}

void GatewayService::release_start_claim() { runtime_flags().start_in_flight.store(false); }

void GatewayService::spawn_start() {
  Spawner spawner;
  {
    std::lock_guard lk(mu_);
    spawner = spawner_;
  }
  auto task = [this] {
    struct Release {
      GatewayService* s;
      ~Release() { s->release_start_claim(); }
    } release{this};
    std::shared_ptr<GatewayDb> db;
    for (int attempt = 1; attempt <= kAppStateAttempts; ++attempt) {
      db = this->db();
      if (db) break;
      if (attempt < kAppStateAttempts) std::this_thread::sleep_for(kAppStatePause);
    }
    if (!db) {
      CV_ERROR(kLog, "gateway: AppState/pool not available after {} retries; gateway not started this run",
               kAppStateAttempts);
      return;
    }
    start_runtime();
  };
  if (spawner) spawner(std::move(task));
  else task();
}

void GatewayService::launch_if_enabled() {
  if (!try_claim_start()) {
    CV_WARN(kCommandsLog, "gateway: a start was already in flight at launch; not starting a second");
    return;
  }
  spawn_start();
}

bool GatewayService::stop_and_wait(std::chrono::milliseconds limit) {
  auto& flags = runtime_flags();
  flags.config_epoch.fetch_add(1);
  set_api_enabled_flag(false);
  flags.webhooks_active.store(false);
  stop_runtime();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!flags.gateway_running.load() && flags.lan_bound_generation.load() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopPoll);
  }
}

void GatewayService::start_runtime(GatewayStartOptions options) {
  stop_runtime();
  {
    std::lock_guard lk(mu_);
    if (start_options_) {
      const auto& base = *start_options_;
      options.loopback_address = base.loopback_address;
      options.lan_address = base.lan_address;
      if (!options.port_override) options.port_override = base.port_override;
      if (!options.tls_port_override) options.tls_port_override = base.tls_port_override;
      if (!options.webhook_retry_schedule) options.webhook_retry_schedule = base.webhook_retry_schedule;
    }
  }
  options.app_data_dir = dir_;
  options.db = db();
  options.events = events_;
  {
    std::lock_guard lk(mu_);
    if (!options.webhook_totals) options.webhook_totals = webhook_totals_;
    if (!options.webhook_usage.track_event) options.webhook_usage = webhook_usage_;
  }
  if (!options.host) options.host = host();
  auto rt = GatewayRuntime::start(std::move(options));
  // The pairing window outlives runs: a window still open gets its notice.
  if (auto db = this->db()) {
    auto deadline = pairing_window_deadline(*db);
    pairing_notice_->schedule(deadline && *deadline >= now_utc() ? deadline : std::nullopt);
  }
  {
    std::lock_guard lk(flush_mu_);
    if (!flush_thread_.joinable()) flush_thread_ = std::thread([this] { flush_loop(); });
  }
  std::lock_guard lk(mu_);
  runtime_ = std::move(rt);
}

std::shared_ptr<GatewayState> GatewayService::current_state() {
  std::lock_guard lk(mu_);
  return runtime_ ? runtime_->state() : nullptr;
}

void GatewayService::stop_runtime() {
  std::unique_ptr<GatewayRuntime> rt;
  {
    std::lock_guard lk(mu_);
    rt = std::move(runtime_);
  }
  if (rt) rt->stop();
}

void GatewayService::flush_loop() {
  std::unique_lock lk(flush_mu_);
  while (!flush_stop_) {
    if (flush_cv_.wait_for(lk, kRequestOutcomeWindow, [this] { return flush_stop_; })) return;
    lk.unlock();
    flush_request_outcomes();
    lk.lock();
  }
}

}  // namespace corvane::gateway
