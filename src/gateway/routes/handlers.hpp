#pragma once
// The handlers of the route table, one group per file of this folder. Each
// takes the run's state and the request (with its AuthContext for table
// routes) and answers a response or a GatewayError.
#include "gateway/http.hpp"
#include "gateway/state.hpp"

namespace corvane::gateway::routes {

// system.cpp
HttpResponse get_openapi_json(GatewayState& state, HttpRequest& req);
HttpResponse whoami(GatewayState& state, HttpRequest& req);
HttpResponse health(GatewayState& state, HttpRequest& req);
HttpResponse list_devices(GatewayState& state, HttpRequest& req);
HttpResponse list_models(GatewayState& state, HttpRequest& req);

// meetings.cpp
HttpResponse list_meetings(GatewayState& state, HttpRequest& req);
HttpResponse get_meeting(GatewayState& state, HttpRequest& req);
HttpResponse rename_meeting(GatewayState& state, HttpRequest& req);
HttpResponse delete_meeting_handler(GatewayState& state, HttpRequest& req);
HttpResponse get_transcript(GatewayState& state, HttpRequest& req);
HttpResponse set_speaker_labels(GatewayState& state, HttpRequest& req);
HttpResponse export_meeting(GatewayState& state, HttpRequest& req);
HttpResponse search_transcripts(GatewayState& state, HttpRequest& req);

// summaries.cpp
HttpResponse get_summary(GatewayState& state, HttpRequest& req);
HttpResponse overwrite_summary(GatewayState& state, HttpRequest& req);
HttpResponse regenerate_summary(GatewayState& state, HttpRequest& req);
HttpResponse get_summary_operation(GatewayState& state, HttpRequest& req);

// waits.cpp
HttpResponse wait_summary_operation(GatewayState& state, HttpRequest& req);
HttpResponse wait_job(GatewayState& state, HttpRequest& req);
HttpResponse wait_recording(GatewayState& state, HttpRequest& req);

// config.cpp
HttpResponse get_config_section(GatewayState& state, HttpRequest& req);
HttpResponse put_config_section(GatewayState& state, HttpRequest& req);

// jobs.cpp
HttpResponse list_jobs(GatewayState& state, HttpRequest& req);
HttpResponse get_job(GatewayState& state, HttpRequest& req);
HttpResponse submit_diarization_handler(GatewayState& state, HttpRequest& req);
HttpResponse cancel_job(GatewayState& state, HttpRequest& req);
HttpResponse pause_job(GatewayState& state, HttpRequest& req);
HttpResponse resume_job(GatewayState& state, HttpRequest& req);
HttpResponse retry_job(GatewayState& state, HttpRequest& req);

// imports.cpp
HttpResponse import_upload(GatewayState& state, HttpRequest& req);

// recording.cpp
HttpResponse get_recording_state_handler(GatewayState& state, HttpRequest& req);
HttpResponse start_recording_handler(GatewayState& state, HttpRequest& req);
HttpResponse stop_recording_handler(GatewayState& state, HttpRequest& req);
HttpResponse pause_recording_handler(GatewayState& state, HttpRequest& req);
HttpResponse resume_recording_handler(GatewayState& state, HttpRequest& req);

}  // namespace corvane::gateway::routes
