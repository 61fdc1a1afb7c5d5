#pragma once
// The gateway as managed state of the desktop program: its database access,
// the running runtime and the deep-link hold.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "gateway/db.hpp"
#include "gateway/deeplink.hpp"
#include "gateway/gateway.hpp"

namespace corvane::gateway {

class GatewayService {
 public:
  GatewayService(std::filesystem::path app_data_dir, std::shared_ptr<EventSink> events);
  ~GatewayService();

  // The app database through the app's pool (nothing before the database
  // is open, e.g. while onboarding defers it).
  std::shared_ptr<GatewayDb> db();
  void set_db(std::shared_ptr<GatewayDb> db);
  void set_pool_resolver(std::function<std::shared_ptr<database::Pool>()> resolver);
  // Where every later run's /health reads the webhook totals.
  void set_webhook_totals(std::function<WebhookTotals()> totals);
  // What every later run's webhook deliveries report to usage analytics.
  void set_webhook_usage(webhooks::WebhookUsage usage);
  // The host interface every later run hands its routes (wiring time).
  void set_host(GatewayHost host);
  std::shared_ptr<const GatewayHost> host();
  DeepLinks& deep_links() { return *deep_links_; }

  // Starts a run when the API is enabled (a running one is stopped first).
  void start_runtime(GatewayStartOptions extra = {});
  void stop_runtime();
  GatewayRuntime* runtime() { return runtime_.get(); }
  const std::filesystem::path& app_data_dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<EventSink> events_;
  std::mutex mu_;
  std::shared_ptr<GatewayDb> db_;
  std::function<std::shared_ptr<database::Pool>()> resolver_;
  std::function<WebhookTotals()> webhook_totals_;
  webhooks::WebhookUsage webhook_usage_;
  std::shared_ptr<const GatewayHost> host_;
  std::unique_ptr<GatewayRuntime> runtime_;
  std::unique_ptr<DeepLinks> deep_links_;
};

}  // namespace corvane::gateway
