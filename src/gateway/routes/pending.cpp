// Rows of the route table whose bodies are still being built: they answer
// 503 until their group lands.
#include "gateway/routes/handlers.hpp"
#include "gateway/error.hpp"

namespace corvane::gateway::routes {

namespace {
HttpResponse pending() { return GatewayError::service_unavailable("this route is not available in this build yet"); }
}  // namespace

HttpResponse import_upload(GatewayState&, HttpRequest&) { return pending(); }

}  // namespace corvane::gateway::routes
