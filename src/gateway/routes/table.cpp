/*
 * Declares the gateway's HTTP routes as data and turns them into the RouteSpec values that a
 * router works with. Each row joins a method and path to a handler, a scope, its body and response
 * descriptions, its possible errors and its behaviour hints. spec_of copies a row into a RouteSpec
 * and binds the shared gateway state to the handler, so handlers stay plain functions. route_table
 * returns the main rows followed by the webhook routes, whose scope it adjusts, and public_routes
 * returns the health and pairing routes as a separate list.
 */
#include "gateway/routes/table.hpp"

#include "gateway/import_lifecycle.hpp"
#include "gateway/pairing.hpp"
#include "gateway/routes/handlers.hpp"
#include "gateway/webhooks/routes.hpp"

namespace corvane::gateway::routes {

namespace {
using K = ErrorKind;
using B = RequestBodyKind;
using R = ResponseKind;
using P = ParamType;
using M = HttpMethod;

using Fn = HttpResponse (*)(GatewayState&, HttpRequest&);

// Rows are filled by position, so the field order here is the column order of both tables below. A
// new field belongs at the end with a default, as success has; placed in the middle it would shift
// the values of every row.
struct Row {
  M method;
  // A segment starting with a colon names a parameter that the handler reads by that name, as
  // path_param(req, "operation_id") does. Renaming it here means changing the handler too.
  const char* path;
  Scope scope;
  // A plain function pointer, so a row takes a free function or a lambda without captures. The
  // state comes in as an argument and is bound later by spec_of.
  Fn handler;
  B body;
  // Its meaning follows body: the type's name for JsonType, a free description for Described, and
  // empty for None and RawUpload. response_text follows response in the same way and is empty for
  // NoContent.
  const char* body_text;
  R response;
  const char* response_text;
  std::vector<QueryParamSpec> query;
  // These are the error kinds stated for the route. spec_of only copies them and does not hold the
  // handler to them, so keep the list in step when a handler gains a new error.
  std::vector<ErrorKind> errors;
  // Three neighbouring bools can be swapped without a compile error, so the rows spell them with
  // the constants below. Deleting a meeting has "no, IDEM, DEST": it changes data, may be
  // repeated, and destroys something.
  bool read_only, idempotent, destructive;
  // Rows that leave this out get 200. Regenerate and import give 202, because their work goes on
  // after the answer.
  int success = 200;  // the status of a successful answer
};

// The hints R I D of each row.
constexpr bool RO = true, IDEM = true, DEST = true;
// Fills any of the three hint columns with false, so a row reads as the hints it has and "no" for
// the rest.
constexpr bool no = false;

RouteSpec spec_of(const Row& row, const std::shared_ptr<GatewayState>& state) {
  RouteSpec r;
  r.method = row.method;
  r.path = row.path;
  r.scope = row.scope;
  // The closure holds its own shared pointer, so the state lives at least as long as any spec made
  // from it. The function pointer is copied out of the row because the row belongs to a local
  // array that is gone once the table has been returned. The state in turn refers to the router
  // weakly, which avoids an ownership cycle if the router keeps these specs.
  r.handler = [state, fn = row.handler](HttpRequest& req) { return fn(*state, req); };
  r.request_body = row.body;
  r.request_text = row.body_text;
  r.response = row.response;
  r.response_text = row.response_text;
  r.query = row.query;
  r.errors = row.errors;
  r.read_only = row.read_only;
  r.idempotent = row.idempotent;
  r.destructive = row.destructive;
  // This is the status declared for the route and does not set the answer's status:
  // regenerate_summary passes 202 itself, so the two must be changed together.
  r.success_status = row.success;
  // Only raw uploads get these two settings; for other bodies the defaults of RouteSpec stay in
  // force.
  if (row.body == B::RawUpload) {
    // The upload is streamed to its file; the route counts its own limit.
    r.max_body = kImportUploadCap;
    // Must go with the larger cap above: without streaming, a body of that size would be meant for
    // memory and not for its file.
    r.streams_body = true;
  }
  return r;
}

}  // namespace

// The given state is shared by all handlers in the returned list. The result keeps the order of
// the rows, with the webhook routes at the end.
std::vector<RouteSpec> route_table(const std::shared_ptr<GatewayState>& state) {
  // The array is local and serves only as input: spec_of copies what it needs, and the texts are
  // string literals that outlive the call. In these rows GET is marked read-only and idempotent,
  // and deleting a meeting is the only row marked destructive.
  const Row head[] = {
      {M::GET, "/openapi.json", Scope::Read, get_openapi_json, B::None, "", R::Described,
       "the OpenAPI 3.1 manifest, application/json", {}, {}, RO, IDEM, no},
      {M::GET, "/v1/whoami", Scope::Read, whoami, B::None, "", R::JsonType, "WhoamiResponse", {}, {}, RO, IDEM, no},
      {M::GET, "/v1/meetings", Scope::Read, list_meetings, B::None, "", R::JsonType, "MeetingListResponse",
       {{"limit", P::Integer, false}, {"offset", P::Integer, false}}, {K::BadRequest, K::Internal}, RO, IDEM, no},
      {M::GET, "/v1/meetings/:id", Scope::Read, get_meeting, B::None, "", R::JsonType, "MeetingDto", {},
       {K::NotFound, K::CodedConflict, K::Internal}, RO, IDEM, no},
      {M::PATCH, "/v1/meetings/:id", Scope::Write, rename_meeting, B::JsonType, "RenameMeetingRequest", R::JsonType,
       "MeetingDto", {},
       {K::BadRequest, K::InvalidRequest, K::NotFound, K::Conflict, K::CodedConflict, K::Internal}, no, no, no},
      {M::DELETE, "/v1/meetings/:id", Scope::Delete, delete_meeting_handler, B::None, "", R::NoContent, "",
       {{"delete_files", P::Boolean, false}}, {K::BadRequest, K::NotFound, K::Conflict, K::CodedConflict, K::Internal}, no,
       IDEM, DEST},
      {M::GET, "/v1/meetings/:id/transcript", Scope::Read, get_transcript, B::None, "", R::JsonType,
       "TranscriptResponse", {}, {K::NotFound, K::CodedConflict, K::Internal}, RO, IDEM, no},
      {M::GET, "/v1/meetings/:id/summary", Scope::Read, get_summary, B::None, "", R::JsonType, "SummaryDto", {},
       {K::NotFound, K::Internal}, RO, IDEM, no},
      {M::PUT, "/v1/meetings/:id/summary", Scope::Write, overwrite_summary, B::JsonType, "OverwriteSummaryRequest",
       R::JsonType, "SummaryDto", {}, {K::BadRequest, K::InvalidRequest, K::NotFound, K::Conflict, K::Internal}, no,
       IDEM, no},
      {M::POST, "/v1/meetings/:id/summary/regenerate", Scope::Write, regenerate_summary, B::JsonType,
       "RegenerateSummaryRequest", R::JsonType, "RegenerateResponse", {},
       {K::BadRequest, K::InvalidRequest, K::NotFound, K::Conflict, K::CodedConflict, K::Internal}, no, no, no, 202},
      {M::GET, "/v1/meetings/:id/summary/operations/:operation_id", Scope::Read, get_summary_operation, B::None, "",
       R::Described,
       "application/json OperationStatusDto: { operation_id, state, terminal, run_id, created_at, updated_at, error, "
       "content_available }",
       {}, {K::NotFound, K::Internal}, RO, IDEM, no},
      {M::GET, "/v1/meetings/:id/summary/operations/:operation_id/wait", Scope::Read, wait_summary_operation, B::None,
       "", R::Described, "text/event-stream: one terminal summary operation event",
       {{"timeout_ms", P::Integer, false}}, {K::NotFound, K::Internal}, RO, IDEM, no},
      {M::PUT, "/v1/meetings/:id/speaker-labels", Scope::Write, set_speaker_labels, B::JsonType,
       "SpeakerLabelsRequest", R::NoContent, "", {},
       {K::InvalidRequest, K::NotFound, K::Conflict, K::CodedConflict, K::Internal}, no, IDEM, no},
      {M::GET, "/v1/meetings/:id/export", Scope::Read, export_meeting, B::None, "", R::JsonType, "ExportDto",
       {{"format", P::String, false}}, {K::BadRequest, K::NotFound, K::CodedConflict, K::Internal}, RO, IDEM, no},
      {M::GET, "/v1/search", Scope::Read, search_transcripts, B::None, "", R::JsonType, "SearchResponse",
       {{"q", P::String, false}, {"limit", P::Integer, false}, {"offset", P::Integer, false}},
       {K::BadRequest, K::Internal}, RO, IDEM, no},
      {M::GET, "/v1/config/:section", Scope::Read, get_config_section, B::None, "", R::JsonType, "ConfigDto", {},
       {K::InvalidRequest, K::Internal}, RO, IDEM, no},
      {M::PUT, "/v1/config/:section", Scope::Write, put_config_section, B::Described,
       "the section's own config object (ConfigDto.config)", R::JsonType, "ConfigDto", {},
       {K::InvalidRequest, K::ScopeDenied, K::NotPrearmed, K::Internal}, no, IDEM, no},
      {M::GET, "/v1/jobs", Scope::Read, list_jobs, B::None, "", R::JsonType, "JobListResponse", {}, {K::Internal}, RO,
       IDEM, no},
      {M::POST, "/v1/jobs/diarization", Scope::Write, submit_diarization_handler, B::JsonType,
       "SubmitDiarizationRequest", R::JsonType, "JobIdResponse", {},
       {K::BadRequest, K::InvalidRequest, K::NotFound, K::Conflict, K::CodedConflict, K::Internal}, no, no, no},
      {M::POST, "/v1/jobs/import", Scope::Write, import_upload, B::RawUpload, "", R::JsonType, "JobIdResponse",
       {{"filename", P::String, true},
        {"title", P::String, false},
        {"language", P::String, false},
        {"model", P::String, false},
        {"provider", P::String, false}},
       {K::BadRequest, K::InvalidRequest, K::CodedConflict, K::PayloadTooLarge, K::RateLimited, K::Internal}, no, no,
       no, 202},
      {M::POST, "/v1/jobs/:id/cancel", Scope::Write, cancel_job, B::None, "", R::NoContent, "", {},
       {K::NotFound, K::Internal}, no, IDEM, no},
      {M::POST, "/v1/jobs/:id/pause", Scope::Write, pause_job, B::None, "", R::NoContent, "", {},
       {K::NotFound, K::Internal}, no, IDEM, no},
      {M::POST, "/v1/jobs/:id/resume", Scope::Write, resume_job, B::None, "", R::NoContent, "", {},
       {K::NotFound, K::Internal}, no, IDEM, no},
      {M::POST, "/v1/jobs/:id/retry", Scope::Write, retry_job, B::None, "", R::JsonType, "JobIdResponse", {},
       {K::BadRequest, K::NotFound, K::Conflict, K::CodedConflict, K::Internal}, no, no, no},
      {M::GET, "/v1/jobs/:id", Scope::Read, get_job, B::None, "", R::JsonType, "JobDto", {}, {K::NotFound, K::Internal},
       RO, IDEM, no},
      {M::GET, "/v1/jobs/:id/wait", Scope::Read, wait_job, B::None, "", R::Described,
       "text/event-stream: one terminal job event", {{"timeout", P::Integer, false}},
       {K::BadRequest, K::NotFound, K::Internal}, RO, IDEM, no},
      {M::GET, "/v1/devices", Scope::Read, list_devices, B::None, "", R::JsonType, "DeviceListResponse", {},
       {K::Internal}, RO, IDEM, no},
      {M::GET, "/v1/models", Scope::Read, list_models, B::None, "", R::JsonType, "ModelListResponse", {},
       {K::ServiceUnavailable, K::Internal}, RO, IDEM, no},
      {M::GET, "/v1/recording", Scope::Read, get_recording_state_handler, B::None, "", R::JsonType,
       "RecordingStateDto", {}, {}, RO, IDEM, no},
      {M::POST, "/v1/recording/start", Scope::Record, start_recording_handler, B::JsonType, "StartRecordingRequest",
       R::JsonType, "RecordingStateDto", {},
       {K::BadRequest, K::InvalidRequest, K::NotPrearmed, K::Conflict, K::Internal}, no, no, no},
      {M::POST, "/v1/recording/stop", Scope::Record, stop_recording_handler, B::None, "", R::JsonType, "StopAckDto",
       {{"session", P::String, false}}, {K::BadRequest, K::Conflict, K::Internal}, no, IDEM, no},
      {M::POST, "/v1/recording/pause", Scope::Record, pause_recording_handler, B::None, "", R::JsonType,
       "RecordingStateDto", {}, {K::BadRequest, K::Conflict, K::Internal}, no, IDEM, no},
      {M::POST, "/v1/recording/resume", Scope::Record, resume_recording_handler, B::None, "", R::JsonType,
       "RecordingStateDto", {}, {K::BadRequest, K::Conflict, K::Internal}, no, IDEM, no},
      {M::GET, "/v1/recording/wait", Scope::Read, wait_recording, B::None, "", R::Described,
       "text/event-stream: one terminal recording event",
       {{"until", P::String, true}, {"timeout", P::Integer, false}}, {K::BadRequest}, RO, IDEM, no},
  };
  std::vector<RouteSpec> rows;
  // This only sets the capacity. A count that differs from the real number of routes costs a
  // reallocation or some unused space, but does not change the result.
  rows.reserve(kRouteTableSize);
  for (const auto& row : head) rows.push_back(spec_of(row, state));
  // The loop variable is a non-const reference so that the scope can be changed in place and the
  // spec moved out. The list returned by webhook_routes lives until the loop ends.
  for (auto& hook : webhooks::webhook_routes(state)) {
    // Creating, removing or firing a webhook makes the program send data to
    // another address: that is a change and needs the write scope; reading
    // webhooks and their deliveries needs read.
    if (hook.spec.method != M::GET) hook.spec.scope = Scope::Write;
    // The move comes after the method and scope have been handled, as hook.spec must not be read
    // once it has been moved from.
    rows.push_back(std::move(hook.spec));
  }
  return rows;
}

// These routes go through the same spec_of as the main table but are returned apart from it, so
// the caller can treat the two lists differently. A route added here does not appear in
// route_table.
std::vector<RouteSpec> public_routes(const std::shared_ptr<GatewayState>& state) {
  // Every row must name a scope because the column has no default, and the ones here all say Read,
  // even the pairing POST. The pairing handlers are wrapped in lambdas without captures, which
  // convert to Fn.
  const Row rows[] = {
      {M::GET, "/health", Scope::Read, health, B::None, "", R::JsonType, "HealthResponse", {}, {}, RO, IDEM, no},
      {M::POST, "/v1/pair/request", Scope::Read,
       [](GatewayState& s, HttpRequest& r) { return pair_request_route(s, r); }, B::JsonType, "PairRequestBody",
       R::JsonType, "PairRequestResponse", {},
       {K::BadRequest, K::InvalidRequest, K::Forbidden, K::TooManyRequests, K::Internal}, no, no, no},
      {M::GET, "/v1/pair/:id", Scope::Read, [](GatewayState& s, HttpRequest& r) { return pair_poll_route(s, r); },
       B::None, "", R::JsonType, "PairPollResponse", {}, {K::NotFound, K::Internal}, RO, IDEM, no},
  };
  std::vector<RouteSpec> out;
  for (const auto& row : rows) out.push_back(spec_of(row, state));
  return out;
}

}  // namespace corvane::gateway::routes
