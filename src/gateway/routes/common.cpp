#include "gateway/routes/common.hpp"

#include "database/repositories/meeting.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"

namespace corvane::gateway::routes {

namespace {
constexpr const char* kScopeUnreadable = "could not resolve the caller's meeting scope";
constexpr const char* kRecordingInProgress =
    "recording in progress; the transcript is available after recording.stopped";
constexpr const char* kImportInProgress =
    "cannot modify a meeting while an import is in progress; retry after it completes";
}  // namespace

RouteResult<std::shared_ptr<database::Pool>> pool_of(const GatewayState& state) {
  if (!state.db || !state.db->pool()) return GatewayError::internal("the app database pool is not available");
  return state.db->pool();
}

const AuthContext& caller(const HttpRequest& req) {
  static const AuthContext kNobody{};
  return req.auth ? *req.auth : kNobody;
}

std::string path_param(const HttpRequest& req, const char* name) {
  auto it = req.path_params.find(name);
  return it == req.path_params.end() ? std::string() : it->second;
}

RouteResult<Query> query_of(const HttpRequest& req) { return Query::parse(req.query); }

RouteResult<std::optional<std::uint64_t>> query_unsigned(const Query& q, const std::string& key) {
  auto text = q.text(key);
  if (!text) return std::optional<std::uint64_t>();
  std::string_view v = *text;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint64_t out = 0;
  bool ok = !v.empty();
  for (char c : v) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (out > (UINT64_MAX - digit) / 10) {
      return GatewayError::bad_request("Failed to deserialize query string: " + key +
                                       ": number too large to fit in target type");
    }
    out = out * 10 + digit;
  }
  if (!ok) return GatewayError::bad_request("Failed to deserialize query string: " + key + ": invalid digit found in string");
  return std::optional<std::uint64_t>(out);
}

RouteResult<Page> page_of(const Query& q) {
  CORVANE_TRY(limit, query_unsigned(q, "limit"));
  CORVANE_TRY(offset, query_unsigned(q, "offset"));
  Page p;
  if (limit) p.limit = *limit == 0 ? 1 : std::min(*limit, kMaxPageSize);
  if (offset) p.offset = *offset;
  return p;
}

RouteResult<MeetingScope> caller_scope(const GatewayState& state, const HttpRequest& req) {
  // Read with the credential (and cached with it) when the request was
  // authenticated here; else from the database.
  const AuthContext& who = caller(req);
  if (who.meeting_scope_mode) return parse_meeting_scope_mode(*who.meeting_scope_mode);
  if (!state.db) return GatewayError::internal(kScopeUnreadable);
  MeetingScope scope = meeting_scope_for_token(*state.db, who.token_id);
  // Fails closed, alike on every route: an internal error, which the caller
  // may retry, and which tells nothing about which meetings or jobs exist.
  if (scope.kind == MeetingScope::Kind::Unresolved) return GatewayError::internal(kScopeUnreadable);
  return scope;
}

RouteStatus require_meeting_in_scope(const GatewayState& state, const HttpRequest& req,
                                     const std::optional<std::string>& meeting_id) {
  // A blank id (spaces, a tab, a line break, a no-break or ideographic
  // space) names no meeting: the store would refuse it as invalid data, which
  // is no fault of the program's to retry.
  if (meeting_id && database::is_blank(*meeting_id)) return GatewayError::not_found();
  CORVANE_TRY(scope, caller_scope(state, req));
  if (!scope_allows_meeting(scope, meeting_id)) return GatewayError::not_found();
  return Unit{};
}

GatewayError recording_in_progress() { return GatewayError::coded_conflict("recording_in_progress", kRecordingInProgress); }

RouteResult<database::MeetingDetails> load_route_meeting(const GatewayState& state, const std::string& meeting_id) {
  CORVANE_TRY(pool, pool_of(state));
  auto loaded = database::meetings::get_meeting_with_transcripts(pool, meeting_id);
  if (loaded) return std::move(loaded).value();
  if (loaded.error().kind != database::ErrorKind::RowNotFound) return GatewayError::internal(loaded.error().text());
  // No row yet: the live recording's meeting is reported as being recorded.
  auto active = state.host().recording.snapshot().active_meeting_id;
  if (active && *active == meeting_id) return recording_in_progress();
  return GatewayError::not_found();
}

RouteResult<database::MeetingDetails> load_meeting_unless_recording(const GatewayState& state,
                                                                    const std::string& meeting_id) {
  CORVANE_TRY(meeting, load_route_meeting(state, meeting_id));
  if (meeting.status && *meeting.status == "recording" && state.host().recording.is_recording_meeting(meeting_id))
    return recording_in_progress();
  return meeting;
}

RouteStatus ensure_no_import_in_progress(const GatewayState& state, const std::string& meeting_id,
                                         const std::string& route) {
  CORVANE_TRY(importing, state.host().import_in_progress(meeting_id));
  if (!importing) return Unit{};
  state.host().capture_usage_event("import_guard_rejected", {{"route", route}});
  return GatewayError::conflict(kImportInProgress);
}

HttpResponse empty_ok() { return HttpResponse::empty(200); }

}  // namespace corvane::gateway::routes
