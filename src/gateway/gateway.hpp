#pragma once
// One gateway runtime: the start sequence (schema, loopback credential,
// generation, event bus, listeners) and the listeners' lifetime.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/event_sink.hpp"
#include "gateway/config.hpp"
#include "gateway/db.hpp"
#include "gateway/host.hpp"
#include "gateway/routes.hpp"
#include "gateway/webhooks/usage.hpp"

namespace corvane::gateway {

struct GatewayStartOptions {
  std::filesystem::path app_data_dir;
  std::shared_ptr<GatewayDb> db;
  std::shared_ptr<EventSink> events;  // UI events; subscribed when it is an EventHub
  // Bind addresses; the LAN listener binds `lan_address` (all interfaces by default).
  std::string loopback_address = "127.0.0.1";
  std::string lan_address = "0.0.0.0";
  // Overrides of the configured ports (tests use 0 for ephemeral ports).
  std::optional<std::uint16_t> port_override;
  std::optional<std::uint16_t> tls_port_override;
  std::function<std::optional<std::string>()> active_meeting;
  std::vector<OrderedRoute> extra_routes;
  // The webhook totals /health shows (unset: zeros).
  std::function<WebhookTotals()> webhook_totals;
  std::size_t server_threads = 2;
  // Threads that run handlers which may wait on the database (all but /health).
  std::size_t blocking_threads = 8;
  std::size_t max_connections = 256;
  // Usage analytics of webhook deliveries (unset: none recorded).
  webhooks::WebhookUsage webhook_usage;
  // Pauses between delivery attempts (tests shorten them).
  std::optional<std::vector<std::chrono::milliseconds>> webhook_retry_schedule;
  // The host interface (unset: every member answers as absent).
  std::shared_ptr<const GatewayHost> host;
  // Told of every answered request once it is counted (unset: nobody).
  std::function<void()> request_counted;
};

// How long a run's stop waits for open connections before it closes them
// (a program exit must end).
inline constexpr std::chrono::seconds kExitDrainLimit{5};

class GatewayRuntime {
 public:
  // Runs the start sequence. Answers nothing when the run ended before
  // serving (API off, a failed step: see integrations_failure()).
  static std::unique_ptr<GatewayRuntime> start(GatewayStartOptions options);
  ~GatewayRuntime();  // stops the listeners

  std::uint64_t generation() const;
  std::uint16_t port() const;
  std::optional<std::uint16_t> tls_port() const;
  std::optional<std::string> fingerprint() const;
  std::shared_ptr<GatewayState> state() const;
  // Asks both listeners to accept nothing more and lets the open connections
  // finish, with no deadline (as when the API flag drops); answers at once.
  // The run ends by itself once its last connection has closed.
  void shut_down();
  // Whether the run has ended: its listeners closed and its generation
  // given up.
  bool ended() const;
  // Ends the run in bounded time: as shut_down, then waits up to
  // kExitDrainLimit for the open connections, closes what is left and joins
  // the run's threads.
  void stop();

 private:
  struct Impl;
  explicit GatewayRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::gateway
