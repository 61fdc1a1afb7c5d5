#include "gateway/service.hpp"

#include "core/log.hpp"

namespace corvane::gateway {

GatewayService::GatewayService(std::filesystem::path app_data_dir, std::shared_ptr<EventSink> events)
    : dir_(std::move(app_data_dir)), events_(std::move(events)) {
  deep_links_ = std::make_unique<DeepLinks>(dir_, events_);
}

GatewayService::~GatewayService() { stop_runtime(); }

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

void GatewayService::start_runtime(GatewayStartOptions options) {
  stop_runtime();
  options.app_data_dir = dir_;
  options.db = db();
  options.events = events_;
  if (!options.webhook_totals) {
    std::lock_guard lk(mu_);
    options.webhook_totals = webhook_totals_;
  }
  {
    std::lock_guard lk(mu_);
    if (!options.webhook_usage.track_event) options.webhook_usage = webhook_usage_;
  }
  if (!options.host) options.host = host();
  auto rt = GatewayRuntime::start(std::move(options));
  std::lock_guard lk(mu_);
  runtime_ = std::move(rt);
}

void GatewayService::stop_runtime() {
  std::unique_ptr<GatewayRuntime> rt;
  {
    std::lock_guard lk(mu_);
    rt = std::move(runtime_);
  }
  if (rt) rt->stop();
}

}  // namespace corvane::gateway
