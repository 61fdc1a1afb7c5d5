// The description and identity routes and the small read-only ones:
// GET /openapi.json, GET /v1/whoami, GET /health (public), GET /v1/devices
// and GET /v1/models.
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "gateway/api/openapi.hpp"
#include "gateway/router.hpp"
#include "gateway/routes.hpp"
#include "gateway/routes/common.hpp"
#include "gateway/routes/handlers.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway::routes {

HttpResponse get_openapi_json(GatewayState& state, HttpRequest&) {
  auto router = state.router.lock();
  if (!router) return GatewayError::internal("the API description has no router to describe");
  auto text = api::openapi_json_text(*router);
  // A document that cannot be rendered is a server failure, never "{}".
  if (!text) return GatewayError::internal(text.error().message);
  HttpResponse r = HttpResponse::text(200, std::move(text).value());
  r.headers.set("Content-Type", "application/json");
  return r;
}

HttpResponse whoami(GatewayState& state, HttpRequest& req) {
  const AuthContext& auth = caller(req);
  auto client = req.headers.get("x-corvane-client-version");
  if (client && is_visible_ascii_or_tab(*client) && *client != kServerVersion && state.on_client_version)
    state.on_client_version(*client, kServerVersion);
  nlohmann::ordered_json j;
  j["token_id"] = auth.token_id;
  auto scopes = nlohmann::ordered_json::array();
  for (auto s : auth.scopes) scopes.push_back(std::string(scope_name(s)));
  j["scopes"] = scopes;
  j["server_version"] = kServerVersion;
  // The key's name and expiry, so that a client can name the key as the
  // window does and warn before it expires: read with the credential.
  j["name"] = auth.name ? nlohmann::ordered_json(*auth.name) : nlohmann::ordered_json();
  j["expires_at"] = auth.expires_at ? nlohmann::ordered_json(*auth.expires_at) : nlohmann::ordered_json();
  return HttpResponse::json(j);
}

HttpResponse health(GatewayState& state, HttpRequest&) {
  const WebhookTotals totals = state.webhook_totals ? state.webhook_totals() : WebhookTotals{};
  nlohmann::ordered_json j;
  j["status"] = "ok";
  j["version"] = kServerVersion;
  nlohmann::ordered_json w;
  w["events_dropped"] = totals.events_dropped;
  w["deliveries_failed"] = totals.deliveries_failed;
  j["webhooks"] = w;
  return HttpResponse::json(j);
}

HttpResponse list_devices(GatewayState& state, HttpRequest&) {
  auto devices = state.host().list_audio_devices();
  if (!devices) {
    GatewayError e = devices.error();
    // An unreachable sound server is named (503); anything else is internal.
    if (e.kind != ErrorKind::Internal && e.kind != ErrorKind::ServiceUnavailable)
      e = GatewayError::internal(e.wire_message());
    return e;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : *devices) {
    nlohmann::ordered_json j;
    to_json(j, d);
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json out;
  out["devices"] = std::move(list);
  return HttpResponse::json(out);
}

HttpResponse list_models(GatewayState& state, HttpRequest&) {
  auto models = state.host().list_models();
  if (!models) return models.error();
  nlohmann::ordered_json out;
  out["models"] = models->is_array() ? std::move(*models) : nlohmann::ordered_json::array();
  return HttpResponse::json(out);
}

}  // namespace corvane::gateway::routes
