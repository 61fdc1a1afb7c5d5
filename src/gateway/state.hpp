#pragma once
// The state every route and layer of one gateway run receives.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/event_sink.hpp"
#include "gateway/db.hpp"
#include "gateway/event_bus.hpp"
#include "gateway/hardening.hpp"
#include "gateway/host.hpp"
#include "gateway/import_lifecycle.hpp"
#include "gateway/runtime_state.hpp"

namespace corvane::gateway {

class CredentialCache;
class Router;
class SearchAnswers;
class WriteBehind;
namespace webhooks {
class WebhookService;
}
namespace routes {
class WaitCoordinator;
}

struct GatewayState {
  std::filesystem::path app_data_dir;
  std::filesystem::path imports_dir;
  std::shared_ptr<GatewayDb> db;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<EventSink> events;  // UI events of the desktop program
  std::shared_ptr<ImportLifecycle> imports;
  // The host interface of the program (never null: unset members answer as absent).
  std::shared_ptr<const GatewayHost> host_ops = std::make_shared<const GatewayHost>(with_fallbacks({}));
  std::shared_ptr<RequestCounters> counters = std::make_shared<RequestCounters>();
  // What authentication reads, cached for the run (none: read every time).
  std::shared_ptr<CredentialCache> credentials;
  // Transcript search answers kept while the library is unchanged (none:
  // every search runs).
  std::shared_ptr<SearchAnswers> search_answers;
  // Audit rows and token uses written off the request path (none: at once).
  std::shared_ptr<WriteBehind> writes;
  // Webhook fan-out and deliveries of the run (none: no deliveries).
  std::shared_ptr<webhooks::WebhookService> webhooks;
  bool lan_enabled = false;  // fixed for the run
  bool remote_recording_prearmed = false;
  // The Automation API switch; the process-wide flag unless a test sets it.
  std::function<bool()> api_enabled;
  // Told of every answered request once its outcome is counted (unset: nobody).
  std::function<void()> request_counted;
  // Usage report of a client whose version differs from ours.
  std::function<void(const std::string& client_version, const std::string& server_version)> on_client_version;
  // The webhook totals /health shows (unset: zeros). Called on an I/O thread:
  // it must answer at once.
  std::function<WebhookTotals()> webhook_totals;
  // The run's router (set when it is built), which the API description reads.
  std::weak_ptr<const Router> router;
  // The wait streams' workers and per-consumer counts (set with the router).
  std::shared_ptr<routes::WaitCoordinator> waits;

  const GatewayHost& host() const { return *host_ops; }
  bool api_on() const { return api_enabled ? api_enabled() : runtime_flags().api_enabled.load(); }
  void emit(std::string_view name, const nlohmann::ordered_json& payload) const;
};

// The private staging folder for uploaded imports: <app data>/agent-imports.
// Without an app data folder there is none (never a shared temporary folder).
std::optional<std::filesystem::path> agent_imports_dir(const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace corvane::gateway
