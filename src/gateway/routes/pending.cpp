// Rows of the route table whose bodies are still being built: they answer
// 503 until their group lands.
#include "gateway/routes/handlers.hpp"
#include "gateway/error.hpp"

namespace corvane::gateway::routes {

namespace {
HttpResponse pending() { return GatewayError::service_unavailable("this route is not available in this build yet"); }
}  // namespace

HttpResponse list_meetings(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse get_meeting(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse rename_meeting(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse delete_meeting_handler(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse get_transcript(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse set_speaker_labels(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse export_meeting(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse search_transcripts(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse get_summary(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse overwrite_summary(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse regenerate_summary(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse get_summary_operation(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse wait_summary_operation(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse wait_job(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse wait_recording(GatewayState&, HttpRequest&) { return pending(); }
HttpResponse import_upload(GatewayState&, HttpRequest&) { return pending(); }

}  // namespace corvane::gateway::routes
