// The host bridge's registration: hands the gateway the host interface
// built over the program's services (once every other area has registered).
#include "app_api/app_context.hpp"
#include "gateway/host/bridge.hpp"
#include "gateway/service.hpp"

namespace corvane::app {

void register_gateway_host(AppContext& ctx) {
  auto service = ctx.states().get<gateway::GatewayService>();
  if (!service) return;
  service->set_host(gateway::host::make_gateway_host(ctx));
}

}  // namespace corvane::app
