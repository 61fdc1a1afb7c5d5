// The job routes: list and read jobs within the caller's meeting scope,
// queue a diarization, and cancel, pause, resume or retry one job through
// the host's job operations. A job outside the caller's scope answers like a
// job that does not exist.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "gateway/api/dto.hpp"
#include "gateway/import_lifecycle.hpp"
#include "gateway/routes/common.hpp"
#include "gateway/routes/handlers.hpp"

namespace corvane::gateway::routes {

namespace {
constexpr const char* kLog = "app_lib::gateway::routes::jobs";

GatewayError import_not_pausable(const char* verb) {
  return GatewayError::coded_conflict(
      "import_not_pausable",
      std::string("imports cannot be ") + verb + " via the API; cancel the import and re-submit it instead");
}

// The job, when it exists and its meeting is in the caller's scope; 404 for
// both an unknown job and one outside the scope.
RouteResult<jobs::JobSnapshot> scoped_job(GatewayState& state, HttpRequest& req, const std::string& id) {
  CORVANE_TRY(found, state.host().fetch_job(id));
  if (!found) return GatewayError::not_found();
  CORVANE_CHECK(require_meeting_in_scope(state, req, found->meeting_id));
  return std::move(*found);
}

HttpResponse control(GatewayState& state, HttpRequest& req, JobActionKind kind) {
  const std::string id = path_param(req, "id");
  CORVANE_TRY(job, scoped_job(state, req, id));
  if (kind == JobActionKind::Pause && job.kind == jobs::JobKind::Import) return import_not_pausable("paused");
  if (kind == JobActionKind::Resume && job.kind == jobs::JobKind::Import) return import_not_pausable("resumed");
  auto done = state.host().job_action(id, JobAction{kind, {}});
  if (!done) return done.error();
  return empty_ok();
}
}  // namespace

HttpResponse list_jobs(GatewayState& state, HttpRequest& req) {
  CORVANE_TRY(scope, caller_scope(state, req));
  CORVANE_TRY(all, state.host().fetch_jobs());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& j : all)
    if (scope_allows_meeting(scope, j.meeting_id)) list.push_back(api::job_dto(j));
  nlohmann::ordered_json out;
  out["jobs"] = std::move(list);
  return HttpResponse::json(out);
}

HttpResponse get_job(GatewayState& state, HttpRequest& req) {
  // The scope is read first: an unreadable scope answers 500 even for an unknown id.
  CORVANE_TRY(scope, caller_scope(state, req));
  CORVANE_TRY(found, state.host().fetch_job(path_param(req, "id")));
  if (!found || !scope_allows_meeting(scope, found->meeting_id)) return GatewayError::not_found();
  return HttpResponse::json(api::job_dto(*found));
}

HttpResponse submit_diarization_handler(GatewayState& state, HttpRequest& req) {
  struct Body {
    std::string meeting_id;
    std::optional<std::uint64_t> speaker_count;
  };
  const BodyShape shape{"SubmitDiarizationRequest", {"meeting_id", "speaker_count"}};
  auto body = read_json_as<Body>(req, shape, [](const nlohmann::ordered_json& j) {
    Body b;
    b.meeting_id = require_string(j, "meeting_id");
    auto it = j.find("speaker_count");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
        throw ShapeError{"speaker_count: invalid value: " + it->dump() + ", expected a non-negative integer"};
      b.speaker_count = it->get<std::uint64_t>();
    }
    return b;
  });
  if (!body) return body.error();
  CORVANE_CHECK(require_meeting_in_scope(state, req, body->meeting_id));
  auto id = state.host().start_diarization_job(body->meeting_id, body->speaker_count);
  if (!id) return id.error();
  state.host().capture_usage_event("agent_job_created", {{"origin", "agent"}, {"kind", "diarization"}});
  return HttpResponse::json(api::job_id_response(*id));
}

HttpResponse cancel_job(GatewayState& state, HttpRequest& req) { return control(state, req, JobActionKind::Cancel); }
HttpResponse pause_job(GatewayState& state, HttpRequest& req) { return control(state, req, JobActionKind::Pause); }
HttpResponse resume_job(GatewayState& state, HttpRequest& req) { return control(state, req, JobActionKind::Resume); }

HttpResponse retry_job(GatewayState& state, HttpRequest& req) {
  const std::string id = path_param(req, "id");
  CORVANE_TRY(found, state.host().fetch_job(id));
  JobAction action{JobActionKind::Retry, {}};
  if (found) {
    CORVANE_CHECK(require_meeting_in_scope(state, req, found->meeting_id));
    if (found->retry_manifest) {
      if (const auto* p = std::get_if<jobs::ImportParams>(&*found->retry_manifest)) {
        std::error_code ec;
        const auto st = std::filesystem::status(p->source_path, ec);
        if (ec || !std::filesystem::exists(st))
          return GatewayError::coded_conflict("source_gone",
                                              "the uploaded audio for this import is no longer available; re-upload "
                                              "it to POST /v1/jobs/import to run it again");
      }
    }
    if (found->kind == jobs::JobKind::Diarization && found->meeting_id)
      action = JobAction{JobActionKind::RetryDiarization, *found->meeting_id};
  }
  auto next = state.host().job_action(id, action);
  if (!next) return next.error();
  if (!*next)
    return GatewayError::internal(action.kind == JobActionKind::RetryDiarization ? "retry_diarization returned no job id"
                                                                                 : "retry returned no job id");
  // A retried upload's staged file now belongs to the new job.
  if (state.imports && found && found->kind == jobs::JobKind::Import) {
    if (state.imports->transfer_claim(id, **next))
      CV_DEBUG(kLog, "gateway retry: import claim of job {} moved to job {}", id, **next);
  }
  return HttpResponse::json(api::job_id_response(**next));
}

}  // namespace corvane::gateway::routes
