#include "gateway/gateway.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "gateway/analytics.hpp"
#include "gateway/app_hooks.hpp"
#include "gateway/credential_cache.hpp"
#include "gateway/import_cleanup.hpp"
#include "gateway/listener_file.hpp"
#include "gateway/loopback.hpp"
#include "gateway/schema.hpp"
#include "gateway/search_answers.hpp"
#include "gateway/server.hpp"
#include "gateway/tls_cert.hpp"
#include "gateway/webhooks/dispatcher.hpp"
#include "gateway/write_behind.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway";

void emit(const std::shared_ptr<EventSink>& events, std::string_view name, const nlohmann::ordered_json& payload) {
  if (events) events->emit(name, payload);
}

void fail_start(const std::shared_ptr<EventSink>& events, std::string message, std::string code) {
  set_integrations_failure(IntegrationsFailure{std::move(message), true, std::move(code)});
  emit(events, "integrations-api-state", runtime_status_json());
}
}  // namespace

// A stopped listener is asked every slice whether its connections are done,
// so that a forced stop is seen soon.
constexpr std::chrono::milliseconds kDrainSlice{100};
constexpr std::chrono::milliseconds kApiFlagPoll{200};

struct GatewayRuntime::Impl {
  GatewayStartOptions opts;
  std::uint64_t generation = 0;
  std::shared_ptr<GatewayState> state;
  std::shared_ptr<Router> router;
  std::unique_ptr<BusBridge> bridge;
  std::unique_ptr<ImportCleanup> import_cleanup;
  std::unique_ptr<Server> loopback;  // reset under stop_mu, by the watcher only
  std::unique_ptr<Server> lan;       // likewise
  std::optional<std::string> fingerprint;
  std::thread watcher;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool shutdown_requested = false;  // guarded by mu
  bool forced = false;              // guarded by mu: close what is still open
  bool ended = false;               // guarded by mu
  mutable std::mutex stop_mu;

  // On the watcher thread: serves until the API flag drops or a shutdown is
  // asked for, then takes no new connection, answers the open ones and ends
  // the run.
  void watch() {
    {
      std::unique_lock lk(mu);
      while (!shutdown_requested && !forced && runtime_flags().api_enabled.load())
        cv.wait_for(lk, kApiFlagPoll);
    }
    stop_accepting();
    drain_listeners();
    end_services();
    runtime_flags().draining_runs.fetch_sub(1);
    // The page reads the state again: nothing of this run is left (unless a
    // newer run speaks for the state).
    if (is_newest_runtime(generation)) emit(opts.events, "integrations-api-state", runtime_status_json());
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_all();
  }

  bool is_forced() {
    std::lock_guard lk(mu);
    return forced;
  }

  // Both listeners close their listening sockets before the run gives up
  // being the live one: a start that follows finds the ports free, and from
  // then on the run's generation, running flag and LAN marker say that
  // nothing of it takes requests (the snapshot's generation reads 0, a late
  // failure of its listeners changes nothing), while the connections it took
  // are still answered.
  void stop_accepting() {
    runtime_flags().draining_runs.fetch_add(1);
    // The client must not take the port for the gateway's once it is closed.
    if (loopback) withdraw_listener(opts.app_data_dir, loopback->socket_inode());
    if (lan) (void)lan->drain(std::chrono::milliseconds{0});
    if (loopback) (void)loopback->drain(std::chrono::milliseconds{0});
    if (end_live_runtime(generation)) emit(opts.events, "integrations-api-state", runtime_status_json());
  }

  // Each listener ends when its last open connection has closed, however
  // long that takes, unless the stop is forced.
  void drain_listeners() {
    bool lan_open = lan != nullptr, loopback_open = loopback != nullptr;
    while ((lan_open || loopback_open) && !is_forced()) {
      if (lan_open && lan->drain(kDrainSlice)) {
        end_lan();
        lan_open = false;
      }
      if (loopback_open && loopback->drain(kDrainSlice)) {
        end_loopback();
        loopback_open = false;
      }
    }
    if (lan_open) end_lan();
    if (loopback_open) end_loopback();
  }

  void end_lan() {
    std::unique_ptr<Server> closed;
    {
      std::lock_guard lk(stop_mu);
      closed = std::move(lan);
    }
    closed->stop();
    std::uint64_t g = generation;
    if (runtime_flags().lan_bound_generation.compare_exchange_strong(g, 0))
      emit(opts.events, "integrations-api-state", runtime_status_json());
  }

  void end_loopback() {
    std::unique_ptr<Server> closed;
    {
      std::lock_guard lk(stop_mu);
      closed = std::move(loopback);
    }
    closed->stop();
  }

  // What served the run's requests goes once none is left.
  void end_services() {
    bridge.reset();
    import_cleanup.reset();
    if (state && state->webhooks) state->webhooks->stop();
  }

  void request_shutdown() {
    {
      std::lock_guard lk(mu);
      shutdown_requested = true;
    }
    cv.notify_all();
  }
};

GatewayRuntime::GatewayRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GatewayRuntime::~GatewayRuntime() { stop(); }

void GatewayRuntime::shut_down() {
  if (impl_) impl_->request_shutdown();
}

bool GatewayRuntime::ended() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ended;
}

void GatewayRuntime::stop() {
  if (!impl_) return;
  impl_->request_shutdown();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, kExitDrainLimit, [&] { return impl_->ended; });
    impl_->forced = true;
  }
  impl_->cv.notify_all();
  if (impl_->watcher.joinable()) impl_->watcher.join();
}

std::uint64_t GatewayRuntime::generation() const { return impl_->generation; }
std::uint16_t GatewayRuntime::port() const {
  std::lock_guard lk(impl_->stop_mu);
  return impl_->loopback ? impl_->loopback->port() : 0;
}
std::optional<std::uint16_t> GatewayRuntime::tls_port() const {
  std::lock_guard lk(impl_->stop_mu);
  if (!impl_->lan) return std::nullopt;
  return impl_->lan->port();
}
std::optional<std::string> GatewayRuntime::fingerprint() const { return impl_->fingerprint; }
std::shared_ptr<GatewayState> GatewayRuntime::state() const { return impl_->state; }

std::unique_ptr<GatewayRuntime> GatewayRuntime::start(GatewayStartOptions opts) {
  auto& flags = runtime_flags();
  GatewayConfig config = load_gateway_config(opts.app_data_dir);
  if (!config.enabled) return nullptr;
  if (!opts.db) {
    CV_ERROR(kLog, "gateway: the database is not available; gateway not started this run");
    return nullptr;
  }
  GatewayDb& db = *opts.db;
  auto schema = ensure_gateway_schema(db);
  if (!schema.ok()) {
    CV_ERROR(kLog, "gateway: failed to ensure gateway schema: {}", schema.error().message);
    fail_start(opts.events, "the gateway database could not be prepared: " + schema.error().message, "db");
    return nullptr;
  }
  if (*schema) emit(opts.events, "integrations-consumers-changed", nullptr);
  auto claim = ensure_pairing_claim_schema(db);
  if (!claim.ok()) {
    CV_ERROR(kLog, "gateway: failed to ensure pairing claim schema: {}", claim.error().message);
    fail_start(opts.events, "the pairing store could not be prepared: " + claim.error().message, "db");
    return nullptr;
  }
  auto loop = prepare_loopback_credential(db, opts.app_data_dir);
  if (!loop.ok()) {
    CV_ERROR(kLog, "gateway: failed to initialize loopback token: {}", loop.error().message);
    fail_start(opts.events, "the loopback token could not be initialized: " + loop.error().message, "other");
    return nullptr;
  }
  if (*loop == LoopbackOutcome::Minted) consumer_granted_event(analytics_kind(ConsumerKind::FirstParty), 1);

  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  impl->generation = assign_runtime_generation();
  // Last check before binding: an operator change since the first read wins.
  {
    std::uint64_t epoch = flags.config_epoch.load();
    GatewayConfig now = load_gateway_config(opts.app_data_dir);
    if (flags.config_epoch.load() == epoch) set_api_enabled_flag(now.enabled);
    if (!flags.api_enabled.load()) {
      CV_INFO(kLog, "gateway: an operator disable landed during startup; abandoning this run before bind");
      return nullptr;
    }
    epoch = flags.config_epoch.load();
    now = load_gateway_config(opts.app_data_dir);
    if (flags.config_epoch.load() == epoch) flags.webhooks_active.store(now.enabled && now.webhooks_enabled);
    flags.webhooks_off.store(now.webhooks_off);
    publish_local_targets(now.webhook_local_allowlist);
  }

  auto state = std::make_shared<GatewayState>();
  state->app_data_dir = opts.app_data_dir;
  state->db = opts.db;
  state->credentials = std::make_shared<CredentialCache>();
  if (opts.db) state->search_answers = SearchAnswers::open(opts.db->pool());
  // A key's "last used" on the Integrations page follows its use.
  state->writes = std::make_shared<WriteBehind>(opts.db, kWriteBatchInterval, [events = opts.events] {
    emit(events, "integrations-consumers-changed", nullptr);
  });
  state->events = opts.events;
  state->webhook_totals = opts.webhook_totals;
  state->bus = EventBus::create(256);
  if (auto hub = std::dynamic_pointer_cast<EventHub>(opts.events))
    impl->bridge = std::make_unique<BusBridge>(*hub, state->bus, opts.active_meeting);
  else
    CV_WARN(kLog, "gateway: the app's event stream cannot be subscribed; the event bus stays empty");
  if (auto dir = agent_imports_dir(opts.app_data_dir)) state->imports_dir = *dir;
  if (opts.host) state->host_ops = opts.host;
  state->request_counted = opts.request_counted;
  state->on_client_version = [](const std::string& client, const std::string& server) {
    client_incompatible_event(client, server);
  };
  state->imports = ImportLifecycle::create();
  {
    ImportCleanupHooks hooks;
    auto host = state->host_ops;
    hooks.live_import_jobs = [host]() -> std::optional<std::set<std::string>> {
      auto jobs = host->fetch_jobs();
      if (!jobs) return std::nullopt;
      std::set<std::string> live;
      for (const auto& j : *jobs)
        if (j.kind == jobs::JobKind::Import && !jobs::is_terminal(j.state)) live.insert(j.id);
      return live;
    };
    hooks.retained_import_jobs = [host]() {
      std::set<std::string> kept;
      if (auto jobs = host->fetch_jobs())
        for (const auto& j : *jobs)
          if (j.kind == jobs::JobKind::Import && j.state == jobs::JobState::Failed) kept.insert(j.id);
      return kept;
    };
    hooks.track_event = [host](const std::string& name, const std::map<std::string, std::string>& props) {
      host->capture_usage_event(name, props);
    };
    impl->import_cleanup = std::make_unique<ImportCleanup>(state->bus, state->imports, std::move(hooks));
  }
  state->remote_recording_prearmed = config.remote_recording_prearmed;
  // The LAN door opens only when wanted and not switched off by hand.
  GatewayConfig reloaded = load_gateway_config(opts.app_data_dir);
  state->lan_enabled = reloaded.lan_wanted();
  webhooks::WebhookServiceOptions hooks;
  hooks.hooks.db = opts.db;
  hooks.hooks.usage = opts.webhook_usage;
  if (opts.webhook_retry_schedule) hooks.schedule = *opts.webhook_retry_schedule;
  state->webhooks = std::make_shared<webhooks::WebhookService>(state->bus, std::move(hooks));
  impl->state = state;
  impl->router = build_gateway_router(state, opts.extra_routes);
  Handler handler = make_gateway_handler(state, impl->router);
  auto router = impl->router;
  BodyLimitFn limit = [router](std::string_view m, std::string_view p) { return router->max_body_for(m, p); };

  // A newer run was published meanwhile: this one binds nothing and is
  // dropped here, so it never serves beside the live one.
  if (!publish_runtime(impl->generation)) return nullptr;
  // The imports folder belongs to the published run: files of live import
  // jobs are kept and claimed again, every other file is removed before any
  // upload can be reserved.
  {
    // Failed imports keep their uploads for a retry; a cancelled one's went with it.
    std::map<std::filesystem::path, std::string> owned;
    std::set<std::string> retained;
    if (auto jobs = state->host().fetch_jobs()) {
      for (const auto& j : *jobs) {
        if (j.kind != jobs::JobKind::Import || j.state == jobs::JobState::Succeeded ||
            j.state == jobs::JobState::Cancelled || !j.retry_manifest)
          continue;
        if (const auto* p = std::get_if<jobs::ImportParams>(&*j.retry_manifest)) owned[p->source_path] = j.id;
        if (jobs::is_terminal(j.state)) retained.insert(j.id);
      }
    }
    if (!state->imports_dir.empty()) state->imports->wipe_all(state->imports_dir, owned, retained);
  }
  publish_import_lifecycle(state->imports);
  const std::uint64_t g = impl->generation;

  ServerOptions lo;
  lo.bind_address = opts.loopback_address;
  lo.port = opts.port_override.value_or(config.port);
  lo.threads = opts.server_threads;
  lo.max_connections = opts.max_connections;
  // Only /health is answered on the I/O threads: it touches no database, so
  // it answers even while a writer holds the database for a long time.
  lo.blocking_threads = opts.blocking_threads;
  lo.runs_inline = [](std::string_view method, std::string_view path) {
    return (method == "GET" || method == "HEAD") && path == "/health";
  };
  lo.streams_body = [router](std::string_view m, std::string_view p) { return router->streams_body_for(m, p); };
  std::string lo_addr = lo.bind_address + ":" + std::to_string(lo.port);
  // A listener that ends unasked no longer serves: the run is retired with
  // the error for the Integrations page, and the API flag it clears drains
  // the LAN listener too.
  lo.on_ended = [g, events = opts.events](const std::string& error) {
    CV_ERROR(kLog, "gateway server error: {}", error);
    if (retire_failed_gateway_server(g, error, false) == RetireOutcome::Retired)
      emit(events, "integrations-api-state", runtime_status_json());
  };
  auto loopback = Server::start(lo, handler, limit);
  if (!loopback) {
    const Error& bind_error = loopback.error();
    CV_ERROR(kLog, "gateway failed to bind {}: {}", lo_addr, bind_error.message);
    if (retire_failed_gateway_server(g, bind_error.message, bind_error.is(corvane::ErrorKind::Conflict)) ==
        RetireOutcome::Retired)
      emit(opts.events, "integrations-api-state", runtime_status_json());
    withdraw_runtime(g);  // nothing of this run serves
    return nullptr;
  }
  impl->loopback = std::move(loopback).value();
  CV_INFO(kLog, "gateway listening on {}:{}", lo.bind_address, impl->loopback->port());
  if (auto published = publish_listener(opts.app_data_dir, lo.bind_address, impl->loopback->port(),
                                        impl->loopback->socket_inode());
      !published)
    CV_WARN(kLog, "gateway: could not publish its listener ({}); corvane-pro will not send its key to this port",
            published.error().message);
  if (is_current_generation(g)) {
    flags.gateway_running.store(true);
    set_integrations_failure(std::nullopt);
    emit(opts.events, "integrations-api-state", runtime_status_json());
  }

  if (state->lan_enabled) {
    auto material = ensure_gateway_tls_cert(opts.app_data_dir);
    if (!material) {
      const std::string& err = material.error().message;
      CV_ERROR(kLog, "gateway: failed to prepare LAN TLS cert ({}); LAN HTTPS listener not started, loopback HTTP only",
               err);
      if (is_current_generation(g)) {
        // The previous certificate is not the one in use any more: no fingerprint to pin.
        set_lan_cert_fingerprint(std::nullopt);
        set_integrations_failure(IntegrationsFailure{"the LAN TLS certificate could not be prepared: " + err, false,
                                                     "tls_cert"});
        emit(opts.events, "integrations-api-state", runtime_status_json());
      }
    } else {
      auto& m = *material;
      impl->fingerprint = m.fingerprint;
      set_lan_cert_fingerprint(m.fingerprint);
      ServerOptions lan = lo;
      lan.bind_address = opts.lan_address;
      lan.port = opts.tls_port_override.value_or(config.tls_port);
      lan.tls_cert_pem = m.cert_pem;
      lan.tls_key_pem = m.key_pem;
      lan.on_ended = [g, events = opts.events](const std::string& error) {
        std::uint64_t bound = g;
        runtime_flags().lan_bound_generation.compare_exchange_strong(bound, 0);
        CV_ERROR(kLog, "gateway TLS server error: {}", error);
        if (is_current_generation(g)) {
          set_integrations_failure(IntegrationsFailure{"the LAN TLS listener stopped: " + error, false, "tls_cert"});
          emit(events, "integrations-api-state", runtime_status_json());
        }
      };
      std::string lan_addr = lan.bind_address + ":" + std::to_string(lan.port);
      CV_INFO(kLog, "gateway LAN HTTPS on {} (self-signed; pin fingerprint {})", lan_addr, m.fingerprint);
      // Written once the TLS material is taken and before the port is
      // bound, so that a LAN port already taken fails after it.
      lan.before_bind = [lan_addr] { CV_INFO(kLog, "gateway listening (TLS) on {}", lan_addr); };
      auto lan_server = Server::start(lan, handler, limit);
      if (!lan_server) {
        const Error& lan_error = lan_server.error();
        // A bind failure is reported as one (the port, or the address), not
        // as a certificate problem; only refused TLS material is tls_cert.
        IntegrationsFailure failure;
        if (lan_error.is(corvane::ErrorKind::InvalidInput)) {
          CV_ERROR(kLog, "gateway failed to build LAN TLS config: {}", lan_error.message);
          failure = {"the LAN TLS config could not be built: " + lan_error.message, false, "tls_cert"};
        } else {
          CV_ERROR(kLog, "gateway failed to bind {}: {}", lan_addr, lan_error.message);
          const bool in_use = lan_error.is(corvane::ErrorKind::Conflict);
          failure = {"the LAN listener could not bind " + lan_addr + ": " + lan_error.message, in_use,
                     in_use ? "port_in_use" : "other"};
        }
        if (is_current_generation(g)) {
          set_integrations_failure(std::move(failure));
          emit(opts.events, "integrations-api-state", runtime_status_json());
        }
      } else {
        impl->lan = std::move(lan_server).value();
        if (is_current_generation(g)) {
          flags.lan_bound_generation.store(g);
          emit(opts.events, "integrations-api-state", runtime_status_json());
        }
      }
    }
  }
  Impl* raw = impl.get();
  impl->watcher = std::thread([raw] { raw->watch(); });
  return std::unique_ptr<GatewayRuntime>(new GatewayRuntime(std::move(impl)));
}

}  // namespace corvane::gateway
