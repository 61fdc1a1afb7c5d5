// The summary routes: read a meeting's summary, overwrite it with the
// caller's text, regenerate it in the background (answered 202 with an
// operation id once the run is prepared), and read an operation's state.
//
// A caller may regenerate with the provider the user configured for
// summaries or with the built-in local engine: naming another cloud provider
// would send the meeting's whole transcript to a service the user did not
// choose for summaries, so it is refused (403 "provider_not_allowed").
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript_chunk.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"
#include "gateway/analytics.hpp"
#include "gateway/api/dto.hpp"
#include "gateway/path_redaction.hpp"
#include "gateway/routes/common.hpp"
#include "gateway/routes/handlers.hpp"
#include "gateway/routes/meetings.hpp"
#include "gateway/routes/summaries.hpp"

namespace corvane::gateway::routes {

namespace ops = database::summary_operations;
namespace sums = database::summaries;

namespace {
// The tag passed to every log call in this file, so the lines of the request and of the run's
// later end can be found together.
constexpr const char* kLog = "app_lib::gateway::routes::summary";
// Used when the request has no template_id. It is also listed in kBuiltinTemplates, so the default
// passes the template check whatever the host lists.
constexpr const char* kDefaultTemplate = "daily_standup";
constexpr const char* kDefaultLanguage = "auto-translate";
// This size and the overlap below go both to save_transcript_data and to the run request, so the
// stored chunk record and the run work from the same numbers. Change them here, not at one of the
// two uses.
constexpr std::int32_t kChunkSize = 40000;
constexpr std::int32_t kOverlap = 1000;
constexpr const char* kBuiltinTemplates[] = {"daily_standup",  "standard_meeting",
                                             "standard_meeting_lean", "project_sync",
                                             "retrospective",  "sales_marketing_client_call",
                                             "psychiatric_session"};

GatewayError db_failure(const database::DbError& e) { return GatewayError::internal(e.text()); }

// The provider kind of a summary provider name (lower-cased), or none.
std::optional<std::string> provider_kind(const std::string& name) {
  // Lower-casing first makes the match ignore case: "Local-Llama" becomes "local-llama" and is
  // returned as "builtin-ai", while "Groq" becomes "groq". Callers compare kinds and not raw
  // names, so spellings of one provider count as equal.
  const std::string n = database::unicode_lower(name);
  for (const char* k : {"openai", "claude", "groq", "ollama", "openrouter", "custom-openai", "hosted"})
    if (n == k) return n;
  if (n == "builtin-ai" || n == "localllama" || n == "local-llama") return std::string("builtin-ai");
  // An unknown name, the empty one included, has no kind. regenerate_summary answers it as an
  // invalid request.
  return std::nullopt;
}

// The stored time of a minted operation, in the records' form (milliseconds and "Z").
std::string millis_z(const std::string& stored) {
  auto t = database::parse_datetime(stored);
  // A text that does not parse is handed back unchanged, so an empty created_at stays empty and
  // does not become a made-up time.
  if (!t) return stored;
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(*t);
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(ms);
  // The first 19 characters are the date and time up to the seconds, as in "2024-05-01T10:20:30".
  // Whatever follows them is dropped, because the fraction and the "Z" are added by hand below.
  const std::string base = database::rfc3339(secs).substr(0, 19);
  const auto frac = (ms - secs).count();
  std::string digits = std::to_string(frac);
  // The fraction is padded to three digits: 7 ms gives two zeros and "007", 45 ms gives "045". The
  // min keeps the unsigned subtraction from wrapping around if digits were ever longer than three.
  return base + "." + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits + "Z";
}

// In this body "model" carries the provider and "model_name" the model itself. The fields are
// optional so that the handler can fill each missing one separately.
struct RegenerateBody {
  std::optional<std::string> model;
  std::optional<std::string> model_name;
  std::optional<std::string> template_id;
  std::optional<std::string> language;
};
}  // namespace

const std::string& app_instance_id() {
  // A function-local static is initialised once even when several requests arrive together, so
  // answers from one process carry the same id, and a restarted process gives another.
  static const std::string id = uuid_v4();
  return id;
}

// There are three results: an error when the pool or the query fails, an empty optional when the
// meeting has no summary row, and a filled DTO. Callers must test the inner optional separately
// from the error; the handlers here turn an empty one into not found.
RouteResult<std::optional<api::SummaryDto>> read_summary_dto(const GatewayState& state, const std::string& meeting_id) {
  CORVANE_TRY(pool, pool_of(state));
  auto row = sums::get_summary_process(pool, meeting_id);
  if (!row) return db_failure(row.error());
  if (!*row) return std::optional<api::SummaryDto>();
  const sums::SummaryProcess& p = **row;
  api::SummaryDto d;
  d.meeting_id = p.meeting_id;
  auto [value, unreadable] = sums::parse_stored_summary(p.result);
  // A stored result that cannot be parsed replaces the row's own status and error: the DTO says
  // "failed" with the parse problem, and its result stays empty.
  if (unreadable) {
    d.status = "failed";
    d.error = *unreadable;
  } else {
    d.status = p.status;
    d.result = std::move(value);
    // The stored message may contain file paths, so it passes through the redaction before it
    // leaves in the answer.
    if (p.error) d.error = redact_message_paths(*p.error);
  }
  d.regeneration_failed = p.regeneration_failed;
  d.updated_at = api::rfc3339_utc(p.updated_at);
  // This has to come after the branches above, because it takes the status they set and whether
  // they filled in a result. The host's view of a running task is the third input, since the row
  // alone cannot tell whether a task is still alive in this process.
  d.status = sums::normalize_summary_status(database::unicode_lower(d.status), d.result.has_value(),
                                            state.host().summary_task_running(meeting_id));
  return std::optional<api::SummaryDto>(std::move(d));
}

HttpResponse get_summary(GatewayState& state, HttpRequest& req) {
  const std::string id = path_param(req, "id");
  CORVANE_CHECK(require_meeting_in_scope(state, req, id));
  // The summary of the meeting the live recording owns is not read yet.
  auto status = state.db->query_one("SELECT status FROM meetings WHERE id = ?", {id});
  if (!status.ok()) return GatewayError::internal(status.error().message);
  // Both conditions are needed. A row that says "recording" while the host is not recording that
  // meeting, for example one left from an earlier process, can still be read.
  if (*status && (*status)->text("status") == std::optional<std::string>("recording") &&
      state.host().recording.is_recording_meeting(id))
    return recording_in_progress();
  CORVANE_TRY(dto, read_summary_dto(state, id));
  if (!dto) return GatewayError::not_found();
  return HttpResponse::json(api::to_json(*dto));
}

HttpResponse overwrite_summary(GatewayState& state, HttpRequest& req) {
  // The body is read before the meeting is looked at, so a malformed request gets its body error
  // even when the id is unknown or out of scope.
  auto text = read_json_as<std::string>(req, {"OverwriteSummaryRequest", {"text"}},
                                        [](const nlohmann::ordered_json& j) { return require_string(j, "text"); });
  if (!text) return text.error();
  const std::string id = path_param(req, "id");
  CORVANE_CHECK(require_meeting_in_scope(state, req, id));
  CORVANE_CHECK(ensure_no_import_in_progress(state, id, "overwrite_summary"));
  CORVANE_TRY(pool, pool_of(state));
  // The text is stored as an object with the single key "markdown": "# Notes" becomes {"markdown":
  // "# Notes"}. The upsert itself reports a missing meeting or a summary being generated, so no
  // separate check beforehand could go stale between the two steps.
  auto outcome = sums::upsert_external_summary(pool, id, nlohmann::ordered_json{{"markdown", *text}});
  if (!outcome) return db_failure(outcome.error());
  switch (*outcome) {
    case sums::UpsertOutcome::MeetingNotFound: return GatewayError::not_found();
    case sums::UpsertOutcome::SummaryGenerating:
      return GatewayError::conflict("a summary is generating for this meeting; retry after it completes");
    case sums::UpsertOutcome::Upserted: break;
  }
  (void)state.host().notify_summary_updated(id);
  // The answer is read back from the database and not built from the request, so the caller sees
  // the status and time as stored.
  CORVANE_TRY(dto, read_summary_dto(state, id));
  if (!dto) return GatewayError::not_found();
  return HttpResponse::json(api::to_json(*dto));
}

// All refusals for bad input come first, then one transaction prepares the rows, and the
// background run starts last. Keep that order: a request refused by a check must not have reset
// the existing summary row.
HttpResponse regenerate_summary(GatewayState& state, HttpRequest& req) {
  const BodyShape shape{"RegenerateSummaryRequest", {"model", "model_name", "template_id", "language"}};
  auto body = read_json_as<RegenerateBody>(req, shape, [](const nlohmann::ordered_json& j) {
    require_object(j);
    return RegenerateBody{optional_string(j, "model"), optional_string(j, "model_name"),
                          optional_string(j, "template_id"), optional_string(j, "language")};
  });
  if (!body) return body.error();
  const std::string id = path_param(req, "id");
  CORVANE_CHECK(require_meeting_in_scope(state, req, id));
  CORVANE_CHECK(ensure_no_import_in_progress(state, id, "regenerate_summary"));
  CORVANE_TRY(meeting, load_meeting_unless_recording(state, id));
  std::string transcript;
  // Segments are joined by single newlines with none at either end: "a" and "b" give "a\nb".
  // Segments holding only white space therefore still leave a blank transcript, which is refused
  // below.
  for (std::size_t i = 0; i < meeting.transcripts.size(); ++i)
    transcript += (i ? "\n" : "") + meeting.transcripts[i].text;
  if (database::is_blank(transcript))
    return GatewayError::invalid_request("cannot regenerate summary: meeting has no transcript content");

  CORVANE_TRY(pool, pool_of(state));
  // The user's summary settings: the defaults, and the one cloud provider a
  // caller may name.
  auto settings = database::settings::get_settings(pool);
  // The settings are needed even when the caller names both provider and model, because the
  // configured provider decides below which cloud provider is allowed.
  if (!settings) return db_failure(settings.error());
  std::string provider, model;
  if (body->model && body->model_name) {
    provider = *body->model;
    model = *body->model_name;
  } else {
    // A fresh install has no summary settings yet: say which one is missing
    // and how to give it, rather than failing as an internal error.
    const bool no_provider = !body->model && (!*settings || (*settings)->provider.empty());
    const bool no_model = !body->model_name && (!*settings || (*settings)->model.empty());
    // Only what the request leaves open has to be configured. With "ollama" as model, no
    // model_name and no settings, no_provider is false and no_model is true, so the message asks
    // for a model; when both are missing it names the provider.
    if (no_provider || no_model)
      return GatewayError::coded_conflict(
          "summary_not_configured",
          std::string("no summary ") + (no_provider ? "provider" : "model") +
              " is set up yet: choose one in Corvane Pro > Settings > Summaries, or name both model (the provider) and "
              "model_name in the request");
    // value_or evaluates its argument even when the body has a value, so the settings are
    // dereferenced either way. That holds because this branch runs with at least one name missing,
    // and absent settings have then already been answered above.
    provider = body->model.value_or((*settings)->provider);
    model = body->model_name.value_or((*settings)->model);
  }
  const std::string template_id = body->template_id.value_or(kDefaultTemplate);
  // An empty language counts as missing, and the result is lower-cased, so "EN" reaches the run as
  // "en". An empty template_id is not replaced in this way and goes to the template check as it
  // is.
  const std::string language =
      database::unicode_lower(body->language && !body->language->empty() ? *body->language : kDefaultLanguage);
  const auto kind = provider_kind(provider);
  if (!kind) return GatewayError::invalid_request("unknown summary provider '" + provider + "'");
  const auto configured = *settings ? provider_kind((*settings)->provider) : std::nullopt;
  // Kinds are compared, so "Claude" matches a configured "claude". An unset or unrecognised
  // configured provider gives no kind, which equals no named one, and only builtin-ai passes then.
  // With "openai" configured, "groq" is refused while "localllama" is accepted.
  if (*kind != "builtin-ai" && kind != configured)
    return GatewayError::coded_forbidden(
        "provider_not_allowed", "summary provider '" + provider +
                                    "' is not the provider configured for summaries in Settings; name the configured "
                                    "provider, builtin-ai, or leave model out");
  bool known_template = false;
  // Template ids must match exactly, including case, in either the built-in list or the host's
  // list.
  for (const char* t : kBuiltinTemplates) known_template = known_template || template_id == t;
  for (const auto& t : state.host().summary_templates()) known_template = known_template || template_id == t;
  if (!known_template) return GatewayError::invalid_request("unknown summary template '" + template_id + "'");
  // The host judges the pair of provider and model before anything is written. A refusal here is
  // counted as a failed run, unlike the earlier refusals, which send no event.
  if (auto checked = state.host().check_summary_model(provider, model); !checked) {
    summary_run_outcome_event("failed", 1);
    return checked.error();
  }

  // This one id names the attempt in the summary row, the minted operation, the run and its
  // supervisor. The later checks for a superseded run compare against it.
  const std::string operation = uuid_v4();
  {
    // The lambda gives the CORVANE macros a Status to return early with, so a failing step ends
    // here and becomes one error that names the operation. The writes share a transaction whose
    // commit comes last, so an early return never commits part of them.
    auto prepared = [&]() -> database::Status {
      CORVANE_TRY(tx, database::Transaction::begin(pool));
      CORVANE_CHECK(sums::create_or_reset_process(tx.conn(), id, operation));
      CV_INFO(kLog, "Summary process initialized for meeting_id: {}", id);
      CV_INFO(kLog, "Saving transcript data to transcript_chunks for meeting_id: {}", id);
      CORVANE_CHECK(database::transcript_chunks::save_transcript_data(tx.conn(), id, transcript, provider, model,
                                                                      kChunkSize, kOverlap));
      // This record remains after a newer attempt takes over the summary row.
      // resolve_summary_operation uses it to recognise an old id as superseded and not unknown,
      // even after a restart.
      CORVANE_TRY(st, tx.conn().prepare(
                          "INSERT OR REPLACE INTO gateway_summary_operations (operation_id, meeting_id, created_at) "
                          "VALUES (?, ?, ?)"));
      st.bind_all(operation, id, database::rfc3339(database::now_utc()));
      CORVANE_CHECK(st.execute());
      CORVANE_CHECK(tx.commit());
      CV_INFO(kLog, "Transcript chunks saved for meeting_id: {}", id);
      return database::ok_status();
    }();
    if (!prepared)
      return GatewayError::internal("summary preparation failed (operation " + operation +
                                    "): " + prepared.error().text());
  }

  SummaryRunRequest run;
  run.meeting_id = id;
  run.operation_id = operation;
  run.transcript = transcript;
  run.provider = provider;
  run.model = model;
  run.template_id = template_id;
  run.language = language;
  run.chunk_size = kChunkSize;
  run.overlap = kOverlap;
  // The callback can run after this request has returned, so it captures copies and shared
  // pointers. Capturing state or the local strings by reference would leave it with dangling
  // references.
  run.on_end = [pool, host = state.host_ops, id, operation](const SummaryRunEnd& end) {
    supervise_regeneration_end(pool, host, id, operation, end);
  };
  // The run starts only after the commit, so the row it reports into and the operation id a client
  // polls already exist.
  if (auto started = state.host().start_summary_regeneration(run); !started) return started.error();

  const std::string status_url = "/v1/meetings/" + id + "/summary/operations/" + operation;
  api::OJson out = api::OJson::object();
  out["operation_id"] = operation;
  out["app_instance_id"] = app_instance_id();
  out["meeting_id"] = id;
  // The state and the null run_id are fixed first values, not read from the database; the status
  // route gives the real progress.
  out["state"] = "preparing";
  out["run_id"] = nullptr;
  out["status_url"] = status_url;
  out["wait_url"] = status_url + "/wait";
  out["process_id"] = id;
  return HttpResponse::json(out, 202);
}

// The live record is asked first, and the minted ids are a fallback. A missing pool, an unknown id
// and an id minted for another meeting all give none, which the status route answers as not found.
std::optional<ops::SummaryOperation> resolve_summary_operation(GatewayDb& db, const std::string& meeting_id,
                                                               const std::string& operation_id) {
  const auto& pool = db.pool();
  if (!pool) return std::nullopt;
  if (auto op = ops::refresh_summary_operation(pool, meeting_id, operation_id)) return op;
  // Not the current attempt and not recorded in this run of the program: an
  // id this gateway minted for the meeting was superseded since.
  auto minted = db.query_one(
      "SELECT created_at FROM gateway_summary_operations WHERE operation_id = ? AND meeting_id = ?",
      {operation_id, meeting_id});
  if (!minted.ok() || !*minted) return std::nullopt;
  auto current = sums::get_current_attempt(pool, meeting_id);
  // The attempt may have become current after the refresh above looked. Recording it as superseded
  // would then be wrong for a live run, so this call gives none and a later one can find it.
  if (current && *current && **current == operation_id) return std::nullopt;  // raced into being current
  ops::SummaryOperation op;
  op.operation_id = operation_id;
  op.meeting_id = meeting_id;
  op.created_at = millis_z((*minted)->text("created_at").value_or(""));
  // The moment of supersession is not stored, so the time of this lookup stands in for it.
  op.updated_at = millis_z(database::rfc3339(database::now_utc()));
  op.run_id = operation_id;
  op.state = ops::OperationState::Superseded;
  ops::store_operation(op);
  return op;
}

api::OperationStatusDto operation_status_dto(const ops::SummaryOperation& op) {
  // The DTO is filled by position, so these values must stay in the order in which its fields are
  // declared.
  return api::OperationStatusDto{op.operation_id, ops::state_name(op.state), ops::is_terminal(op.state), op.run_id,
                                 op.created_at,   op.updated_at,             op.error,
                                 op.content_available};
}

HttpResponse get_summary_operation(GatewayState& state, HttpRequest& req) {
  const std::string id = path_param(req, "id");
  CORVANE_CHECK(require_meeting_in_scope(state, req, id));
  if (!state.db) return GatewayError::internal("the app database is not available");
  auto op = resolve_summary_operation(*state.db, id, path_param(req, "operation_id"));
  if (!op) return GatewayError::not_found();
  return HttpResponse::json(api::to_json(operation_status_dto(*op)));
}

void supervise_regeneration_end(const std::shared_ptr<database::Pool>& pool,
                                const std::shared_ptr<const GatewayHost>& host, const std::string& meeting_id,
                                const std::string& operation_id, const SummaryRunEnd& end) {
  if (!end.crashed) {
    // The run recorded its own outcome in the row: report that one.
    std::string outcome = "succeeded";
    auto row = sums::get_summary_process(pool, meeting_id);
    auto attempt = sums::get_current_attempt(pool, meeting_id);
    // The row speaks for this run only while it still holds this run's id. Otherwise the status of
    // a newer attempt would be counted for the older one.
    if (row && *row && attempt && *attempt && **attempt == operation_id) {
      // The flag is tested beside the status because a failed regeneration can leave the earlier
      // summary in place, and then the status alone would not show the failure.
      if ((*row)->status == "failed" || (*row)->regeneration_failed) outcome = "failed";
      else if ((*row)->status == "cancelled") outcome = "cancelled";
    } else if (attempt && (!*attempt || **attempt != operation_id)) {
      outcome = "cancelled";  // a newer regeneration took the row over and cancelled this run
    }
    summary_run_outcome_event(outcome, 1);
    return;
  }
  CV_WARN(kLog, "gateway summary regenerate: background summary task for meeting {} did not complete cleanly: {}",
          meeting_id, end.detail);
  // A crashed run that a newer registration has replaced must not write its failure over the newer
  // run's row.
  if (!end.registration_current) {
    CV_INFO(kLog,
            "gateway summary regenerate: skipping panic failed-write for meeting {} (registration #{} superseded by a "
            "newer regenerate)",
            meeting_id, end.registration);
  } else {
    // The operation id is passed as a second fence, since a newer attempt can take the row after
    // the check above. In that case the last branch only logs, and the desktop gets no event.
    auto written = sums::mark_summary_failed(pool, meeting_id, operation_id, "summary task panicked");
    if (!written) {
      CV_ERROR(kLog, "gateway summary regenerate: failed to mark meeting {} summary failed after panic: {}",
               meeting_id, written.error().text());
      host->emit_ui_event("summary-failed", nlohmann::ordered_json{{"meetingId", meeting_id}});
    } else if (*written == sums::FailedWriteOutcome::BackupRestored) {
      // The earlier summary is back in the row, so the desktop is told "completed", with a flag
      // that the regeneration itself failed.
      host->emit_ui_event("summary-completed", nlohmann::ordered_json{{"meetingId", meeting_id}, {"regenerationFailed", true}});
    } else if (*written == sums::FailedWriteOutcome::Failed) {
      host->emit_ui_event("summary-failed", nlohmann::ordered_json{{"meetingId", meeting_id}});
    } else {
      CV_INFO(kLog,
              "gateway summary regenerate: skipping panic failed-write for meeting {} (attempt {} superseded at the "
              "DB fence)",
              meeting_id, operation_id);
    }
  }
  // Each crashed run counts once as failed, also when the write was skipped or did not succeed.
  summary_run_outcome_event("failed", 1);
}

}  // namespace corvane::gateway::routes
