/*
 * Answers the commands for meeting summaries, hosted credits and summary templates; each handler
 * takes its arguments from the Request, works through state held by the app and returns an Outcome
 * with JSON or an error text. process_transcript commits the run's rows, then hands the work to
 * SummaryService, whose registry get_summary and cancel_summary consult under the same meeting id.
 * Handlers that take a template id reduce it with template_id_arg before they touch the store.
 * Dialogs and the user's identity come from optional hooks in SummaryServices, so their absence is
 * an ordinary case.
 */
#include "summary/commands.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "core/crypto.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "database/database_manager.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript_chunk.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"
#include "summary/endpoints.hpp"
#include "summary/hosted.hpp"
#include "summary/registry.hpp"
#include "summary/service.hpp"
#include "summary/services.hpp"
#include "summary/templates/builtin.hpp"
#include "summary/templates/store.hpp"

namespace corvane::summary::commands {

using app::Outcome;
using app::Request;
using json = nlohmann::ordered_json;
namespace summaries = database::summaries;
using templates::TemplateStore;

namespace {

constexpr const char* kLogCommands = "app_lib::summary::commands";
constexpr const char* kLogTemplates = "app_lib::summary::template_commands";
constexpr std::int32_t kDefaultChunkSize = 40000;
constexpr std::int32_t kDefaultOverlap = 1000;
constexpr const char* kDefaultLanguage = "auto-translate";
// The credits reply when no signed-in user e-mail is known.
constexpr const char* kNoUserEmail = "no_user_email";
constexpr const char* kInvalidTemplateId = "Invalid template ID: must contain at least one alphanumeric character";
constexpr const char* kNoDialog = "Dialog task failed: no desktop session to show a dialog in";

std::shared_ptr<database::Pool> pool_of(Request& req) { return req.state<app::AppState>("state")->db()->pool(); }

std::shared_ptr<SummaryServices> services(Request& req) {
  auto s = req.ctx().states().get<SummaryServices>();
  // With nothing registered, callers get an object whose hooks are unset instead of a null
  // pointer; they need to test only the hook they want to call.
  return s ? s : std::make_shared<SummaryServices>();
}

UserIdentity identity(Request& req) {
  auto s = services(req);
  // No hook gives a default identity; get_hosted_summary_credits takes an empty e-mail to mean
  // that nobody is signed in.
  return s->user_identity ? s->user_identity() : UserIdentity{};
}

std::shared_ptr<TemplateStore> store(Request& req) { return req.state<TemplateStore>("templates"); }

std::string database_text(const database::DbError& e) { return e.text(); }

// The id of a payload reduced to a plain template id.
std::optional<std::string> template_id_arg(Request& req) {
  // Callers use the reduced id for everything after this, including the built-in check, so the id
  // that is tested is the id that is stored. Nothing left after the reduction gives nullopt, which
  // they answer with kInvalidTemplateId.
  auto id = templates::sanitize_template_id(req.arg<std::string>("templateId"));
  if (id.empty()) return std::nullopt;
  return id;
}

// {"id", "name", "description", "sections"}; a section's item formats only when set.
json template_details(const std::string& id, const templates::Template& t) {
  // The round trip through text yields an ordered_json that keeps the member order of the dump and
  // can be changed without touching the template. The id is added from the argument because the
  // template is looked up by it.
  json details = json::parse(templates::template_to_json(t).dump());
  details["id"] = id;
  return details;
}

std::string now_millis() {
  using namespace std::chrono;
  return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

// ---- summaries ----

Outcome process_transcript(Request& req) {
  const auto text = req.arg<std::string>("text");
  const auto model = req.arg<std::string>("model");
  const auto model_name = req.arg<std::string>("modelName");
  const auto meeting_arg = req.opt_arg<std::string>("meetingId");
  const auto chunk_size = req.opt_arg<std::int32_t>("chunkSize").value_or(kDefaultChunkSize);
  const auto overlap = req.opt_arg<std::int32_t>("overlap").value_or(kDefaultOverlap);
  const auto custom_prompt = req.opt_arg<std::string>("customPrompt").value_or("");
  const auto template_id = req.opt_arg<std::string>("templateId").value_or(std::string(templates::kDefaultTemplateId));
  (void)req.opt_arg<std::string>("authToken");  // accepted and not used
  auto language = req.opt_arg<std::string>("language").value_or("");

  // A call without a meeting id still needs a key for its rows and its registry entry, so one is
  // made up here; the caller learns it from process_id in the reply.
  const std::string meeting_id = meeting_arg ? *meeting_arg : "meeting-" + uuid_v4();
  // Two separate ids: the attempt id goes into the process row, where cancel_summary later reads
  // the current attempt, while the run id is what the caller gets back. The run request carries
  // both.
  const std::string run_id = uuid_v4();
  const std::string attempt_id = uuid_v4();
  CV_INFO(kLogCommands, "api_process_transcript (native) called for meeting_id: {}, model: {}", meeting_id, model);
  auto pool = pool_of(req);
  // A missing language and an empty one both end up as the default, which is filled in before
  // lowercasing so that both paths give the same form.
  if (language.empty()) language = kDefaultLanguage;
  language = database::unicode_lower(language);
  CV_INFO(kLogCommands, "Summary will be generated in language: {}", language);

  // Returns the text of the error, or nullopt on success. Both writes go through one transaction,
  // so the reset process and the transcript it belongs to take effect together at the commit.
  auto prepare = [&]() -> std::optional<std::string> {
    auto tx = database::Transaction::begin(pool);
    if (!tx) return "Failed to prepare summary run: " + database_text(tx.error());
    auto reset = summaries::create_or_reset_process(tx->conn(), meeting_id, attempt_id);
    if (!reset) return "Failed to initialize process: " + database_text(reset.error());
    CV_INFO(kLogCommands, "Summary process initialized for meeting_id: {}", meeting_id);
    // The store logs "Saving transcript data to transcript_chunks ..." itself.
    auto saved = database::transcript_chunks::save_transcript_data(tx->conn(), meeting_id, text, model, model_name,
                                                                   chunk_size, overlap);
    if (!saved) return "Failed to save transcript data: " + database_text(saved.error());
    auto committed = tx->commit();
    if (!committed) return "Failed to prepare summary run: " + database_text(committed.error());
    CV_INFO(kLogCommands, "Transcript chunks saved for meeting_id: {}", meeting_id);
    return std::nullopt;
  };
  // The run may start only after the commit, so the service finds the rows of this attempt in
  // place.
  if (auto error = prepare()) return Outcome::failure(*error);

  const UserIdentity who = identity(req);
  // The members are filled by position and most are strings, so two swapped ones would still
  // compile; keep this list in step with the declaration of SummaryRunRequest.
  SummaryRunRequest run{meeting_id, text,      model,    model_name, custom_prompt, template_id, who.email,
                        who.device_id, language, run_id, attempt_id, nullptr};
  auto service = req.state<SummaryService>("service");
  if (!service->start(pool, std::move(run)))
    return Outcome::failure("Failed to start summary generation: the application is shutting down");
  CV_INFO(kLogCommands, "Background task spawned for meeting_id: {}", meeting_id);
  // process_id is the meeting id: get_summary and cancel_summary are keyed by meeting, not by run.
  return Outcome::success(
      {{"message", "Summary generation started"}, {"process_id", meeting_id}, {"run_id", run_id}});
}

Outcome get_summary(Request& req) {
  const auto meeting_id = req.arg<std::string>("meetingId");
  (void)req.opt_arg<std::string>("authToken");
  CV_DEBUG(kLogCommands, "api_get_summary (native) called for meeting_id: {}", meeting_id);
  auto pool = pool_of(req);
  auto row = summaries::get_summary_process(pool, meeting_id);
  if (!row) {
    CV_ERROR(kLogCommands, "Error retrieving summary for {}: {}", meeting_id, database_text(row.error()));
    return Outcome::failure("Failed to retrieve summary: " + database_text(row.error()));
  }
  // Fetched before the row is examined because both answers carry the name. A failure here does
  // not fail the command; meetingName just stays null.
  auto title = database::meetings::get_meeting_title(pool, meeting_id);
  // Every member starts with a value, so the page finds the same keys whether or not a summary was
  // ever requested. "idle" is the answer for a meeting without a process row.
  json answer = {{"status", "idle"},  {"meetingName", nullptr}, {"meeting_id", meeting_id},
                 {"start", nullptr},  {"end", nullptr},         {"data", nullptr},
                 {"error", nullptr},  {"regenerationFailed", false}};
  if (!*row) {
    CV_DEBUG(kLogCommands, "No summary process found for meeting_id: {}", meeting_id);
    if (title && *title) answer["meetingName"] = **title;
    return Outcome::success(std::move(answer));
  }
  const auto& p = **row;
  const std::string status = text::ascii_lower(p.status);
  // A stored result that does not parse does not fail the command: the error is carried along and
  // turned into a "failed" status below.
  auto [data, parse_error] = summaries::parse_stored_summary(p.result);
  if (parse_error) CV_ERROR(kLogCommands, "Stored summary result for {} could not be parsed: {}", meeting_id, *parse_error);
  // The row tells only what was last written; whether a task is running now is known to the
  // registry alone, so both go into the status.
  const bool running = req.state<SummaryService>("service")->registry().is_summary_task_running(meeting_id);
  answer["status"] = parse_error ? std::string("failed") : summaries::normalize_summary_status(status, data.has_value(), running);
  if (!title) CV_ERROR(kLogCommands, "Failed to fetch meeting title: {}", database_text(title.error()));
  else if (!*title) CV_WARN(kLogCommands, "Meeting not found for meeting_id: {}", meeting_id);
  else {
    CV_DEBUG(kLogCommands, "Fetched meeting title: {}", redacted_title(**title));
    answer["meetingName"] = **title;
  }
  if (p.start_time) answer["start"] = *p.start_time;
  if (p.end_time) answer["end"] = *p.end_time;
  if (data) answer["data"] = std::move(*data);
  // The parse error comes before the row's own error, as it explains why this answer is "failed"
  // and has no usable data.
  if (parse_error) answer["error"] = *parse_error;
  else if (p.error) answer["error"] = *p.error;
  answer["regenerationFailed"] = p.regeneration_failed;
  // The page compares it with the transcript's last change.
  if (p.result_generated_at) answer["generatedAt"] = *p.result_generated_at;
  CV_DEBUG(kLogCommands, "Summary status for {}: {}, has_data: {}, meeting_name: {}", meeting_id,
           answer["status"].get<std::string>(), !answer["data"].is_null(),
           title && *title ? redacted_title(**title) : std::string("none"));
  return Outcome::success(std::move(answer));
}

Outcome cancel_summary(Request& req) {
  const auto meeting_id = req.arg<std::string>("meetingId");
  CV_INFO(kLogCommands, "api_cancel_summary called for meeting_id: {}", meeting_id);
  auto service = req.state<SummaryService>("service");
  // The running task is told to stop before the database is touched. Finding nothing to cancel is
  // reported as a success with its own message, since the task may simply have finished before the
  // click arrived.
  if (!service->registry().cancel_summary_generation(meeting_id)) {
    CV_WARN(kLogCommands, "No active summary generation found for meeting_id: {}", meeting_id);
    return Outcome::success({{"message", "No active summary generation to cancel"}, {"meeting_id", meeting_id}});
  }
  auto pool = pool_of(req);
  // The attempt id is read so that the cancellation is recorded for that attempt and not just for
  // the meeting. A failure from here on concerns the stored status only; the task has already been
  // told to stop.
  auto attempt = summaries::get_current_attempt(pool, meeting_id);
  if (!attempt) {
    CV_ERROR(kLogCommands, "Failed to read current attempt for {}: {}", meeting_id, database_text(attempt.error()));
    return Outcome::failure("Failed to update cancellation status: " + database_text(attempt.error()));
  }
  // A registered run without a stored attempt has no row to mark, so stopping the task is all
  // there is to do and the command still succeeds.
  if (!*attempt) {
    CV_INFO(kLogCommands, "No committed attempt to mark cancelled for meeting_id: {}", meeting_id);
  } else {
    auto written = summaries::mark_summary_cancelled(pool, meeting_id, **attempt);
    if (!written) {
      CV_ERROR(kLogCommands, "Failed to update DB status to cancelled for {}: {}", meeting_id,
               database_text(written.error()));
      return Outcome::failure("Failed to update cancellation status: " + database_text(written.error()));
    }
  }
  CV_INFO(kLogCommands, "Successfully cancelled summary generation for meeting_id: {}", meeting_id);
  return Outcome::success({{"message", "Summary generation cancelled successfully"}, {"meeting_id", meeting_id}});
}

Outcome save_meeting_summary(Request& req) {
  const auto meeting_id = req.arg<std::string>("meetingId");
  const auto summary = req.arg<json>("summary");
  (void)req.opt_arg<std::string>("authToken");
  CV_INFO(kLogCommands, "api_save_meeting_summary (native) called for meeting_id: {}", meeting_id);
  auto saved = summaries::update_meeting_summary(pool_of(req), meeting_id, summary);
  if (!saved) {
    CV_ERROR(kLogCommands, "Failed to save meeting summary for {}: {}", meeting_id, database_text(saved.error()));
    return Outcome::failure(database_text(saved.error()));
  }
  // A database error was handled above; false means that the write found no meeting or could not
  // use the JSON, and the single flag does not say which.
  if (!*saved) {
    CV_WARN(kLogCommands, "Meeting not found or invalid JSON for meeting_id: {}", meeting_id);
    return Outcome::failure("Meeting not found or can't convert the json");
  }
  CV_INFO(kLogCommands, "Summary saved successfully for meeting_id: {}", meeting_id);
  return Outcome::success({{"message", "Meeting summary saved successfully"}});
}

Outcome get_hosted_summary_credits(Request& req) {
  (void)req.opt_arg<std::string>("eventType");  // has no effect
  const UserIdentity who = identity(req);
  // Nobody signed in: nothing to ask the service for, and the front end is
  // told why, without a request and without the cache.
  if (who.email.empty()) return Outcome::success({{"email", ""}, {"device_id", who.device_id}, {"error", kNoUserEmail}});
  auto state = req.state<app::AppState>("state");
  // The cache answers whatever its age: the launch warm-up, the periodic
  // refresh and every hosted summary keep it current.
  if (auto cached = state->read_summary_credits_cache()) {
    // Only the four fields kept in the cache go out with the identity; an answer from the network,
    // below, passes on whatever else the service sent.
    CV_INFO(kLogCommands, "[HostedCredits] Returning cached credits: free_remaining={}", cached->free_remaining);
    return Outcome::success({{"email", who.email},
                             {"device_id", who.device_id},
                             {"free_remaining", cached->free_remaining},
                             {"total_allowed", cached->total_allowed},
                             {"allow_infinity", cached->allow_infinity},
                             {"plan_type", cached->plan_type}});
  }
  CV_INFO(kLogCommands, "[HostedCredits] Cache miss, fetching from network for email: <email>");
  // Each step depends on the one before: the endpoints give the connection, and the connection
  // makes the request. The first failure is returned with its own message and leaves the cache as
  // it was.
  auto endpoints = load_provider_endpoints(req.ctx().app_data_dir());
  if (!endpoints) return Outcome::failure(endpoints.error().message);
  auto connection = hosted_connection(*endpoints);
  if (!connection) return Outcome::failure(connection.error().message);
  auto reply = fetch_hosted_credits(*connection, who.email, who.device_id);
  if (!reply) return Outcome::failure(reply.error().message);
  // Must come before the members are set below: indexing a JSON array, string or number by key
  // throws in nlohmann::json.
  if (!reply->is_object()) return Outcome::failure("Failed to parse credits response: the reply is not a JSON object");
  // Stored together with the e-mail it was fetched for, so that the next call can be answered
  // without a request.
  state->update_summary_credits_cache(credits_from_reply(*reply), who.email);
  json answer = *reply;
  // Set after the copy, so the local identity replaces any members of the same name in the
  // service's reply.
  answer["email"] = who.email;
  answer["device_id"] = who.device_id;
  CV_INFO(kLogCommands, "[HostedCredits] Credits response: free_remaining={}",
          answer.contains("free_remaining") ? answer["free_remaining"].dump() : std::string("null"));
  return Outcome::success(std::move(answer));
}

// ---- templates ----

Outcome list_templates(Request& req) {
  CV_INFO(kLogTemplates, "api_list_templates called");
  // Starts as an array so that an empty list goes out as [] and not as null.
  json list = json::array();
  for (const auto& e : store(req)->list_templates_with_details())
    list.push_back({{"id", e.id},
                    {"name", e.name},
                    {"description", e.description},
                    {"is_builtin", e.is_builtin},
                    {"is_recommended", e.id == templates::kRecommendedTemplateId}});
  CV_INFO(kLogTemplates, "Found {} available templates", list.size());
  return Outcome::success(std::move(list));
}

Outcome get_template_details(Request& req) {
  auto id = template_id_arg(req);
  if (!id) return Outcome::failure(kInvalidTemplateId);
  CV_INFO(kLogTemplates, "api_get_template_details called for template_id: {}", *id);
  auto t = store(req)->load_template(*id);
  if (!t) return Outcome::failure(t.error().message);
  CV_INFO(kLogTemplates, "Retrieved template details for '{}'", t->name);
  return Outcome::success(template_details(*id, *t));
}

Outcome validate_template(Request& req) {
  CV_INFO(kLogTemplates, "api_validate_template called");
  // Checks the text and returns the template's name without touching the store, so a page can test
  // a draft before saving it.
  auto t = templates::parse_template_json(req.arg<std::string>("templateJson"));
  if (!t) {
    CV_WARN(kLogTemplates, "Template validation failed: {}", t.error().message);
    return Outcome::failure(t.error().message);
  }
  CV_INFO(kLogTemplates, "Template '{}' validated successfully", t->name);
  return Outcome::success(t->name);
}

Outcome save_custom_template(Request& req) {
  auto id = template_id_arg(req);
  if (!id) return Outcome::failure(kInvalidTemplateId);
  CV_INFO(kLogTemplates, "api_save_custom_template called for template_id: {}", *id);
  // Tested on the reduced id and before the JSON is read, so a built-in id is refused whatever the
  // text holds.
  if (templates::is_builtin_template(*id)) return Outcome::failure("Cannot overwrite built-in template '" + *id + "'");
  const auto json_text = req.arg<std::string>("templateJson");
  // Parsing serves as the check and supplies the name for the reply. What gets stored is the text
  // as it was sent, so its formatting is handed over unchanged.
  auto t = templates::parse_template_json(json_text);
  if (!t) return Outcome::failure(t.error().message);
  auto saved = store(req)->save_custom_template(*id, json_text);
  if (!saved) return Outcome::failure(saved.error().message);
  CV_INFO(kLogTemplates, "Custom template '{}' saved successfully", t->name);
  return Outcome::success(t->name);
}

Outcome delete_custom_template(Request& req) {
  auto id = template_id_arg(req);
  if (!id) return Outcome::failure(kInvalidTemplateId);
  CV_INFO(kLogTemplates, "api_delete_custom_template called for template_id: {}", *id);
  // Refused here so that the answer names the real reason instead of whatever the store would say
  // about the id.
  if (templates::is_builtin_template(*id)) return Outcome::failure("Cannot delete built-in template '" + *id + "'");
  auto removed = store(req)->delete_custom_template(*id);
  if (!removed) return Outcome::failure(removed.error().message);
  CV_INFO(kLogTemplates, "Custom template '{}' deleted successfully", *id);
  return Outcome::success(nullptr);
}

Outcome import_template(Request& req) {
  CV_INFO(kLogTemplates, "api_import_template called");
  auto pick = services(req)->pick_template_to_import;
  // The hook is unset when there is no desktop session, and calling an empty std::function would
  // throw.
  if (!pick) return Outcome::failure(kNoDialog);
  auto chosen = pick();
  if (!chosen) return Outcome::failure("Dialog task failed: " + chosen.error().message);
  // Three outcomes are told apart: an error from the dialog, no choice, and a path. Closing the
  // dialog is no failure, so the page gets an empty string where it would otherwise get an id.
  if (!*chosen) {
    CV_INFO(kLogTemplates, "Import cancelled by user");
    return Outcome::success("");
  }
  auto text = read_file(**chosen);
  if (!text) return Outcome::failure("Failed to read template file: " + text.error().message);
  // The file can hold any bytes, so the encoding is checked before the Markdown parser sees the
  // text.
  if (!text::is_valid_utf8(*text))
    return Outcome::failure("Failed to read template file: stream did not contain valid UTF-8");
  auto t = templates::parse_template_markdown(*text);
  if (!t) return Outcome::failure(t.error().message);
  // Markdown that parses can still give an incomplete template, so the rules are checked as a
  // separate step before anything is stored.
  if (auto valid = templates::validate_template(*t); !valid) return Outcome::failure(valid.error().message);
  // The id comes from the clock and not from the template's name, so importing a file again a
  // moment later adds a second template instead of replacing the first.
  const std::string id = "imported_" + now_millis();
  // Stored as JSON, the form save_custom_template also receives from the editor command, so the
  // Markdown is needed only for this one conversion.
  auto saved = store(req)->save_custom_template(id, templates::template_pretty_json(*t));
  if (!saved) return Outcome::failure(saved.error().message);
  CV_INFO(kLogTemplates, "Template '{}' imported successfully with id: {}", t->name, id);
  return Outcome::success(id);
}

Outcome export_template(Request& req) {
  auto id = template_id_arg(req);
  if (!id) return Outcome::failure(kInvalidTemplateId);
  CV_INFO(kLogTemplates, "api_export_template called for template_id: {}", *id);
  // Loaded and formatted before the dialog opens, so an unknown template fails at once and the
  // user is not asked for a path in vain.
  auto t = store(req)->load_template(*id);
  if (!t) return Outcome::failure(t.error().message);
  const std::string markdown = templates::format_template_text(*t);
  auto pick = services(req)->pick_template_export_path;
  if (!pick) return Outcome::failure(kNoDialog);
  // The hook gets a file name derived from the template's name to suggest; the path that counts is
  // the one it returns.
  auto chosen = pick(templates::export_file_name(t->name));
  if (!chosen) return Outcome::failure("Dialog task failed: " + chosen.error().message);
  if (!*chosen) {
    CV_INFO(kLogTemplates, "Export cancelled by user");
    return Outcome::success("");
  }
  // The mode is octal: the owner may read and write the exported file, everybody else may read it.
  auto written = write_file_atomically(**chosen, markdown, AtomicWriteOptions{0644});
  if (!written) return Outcome::failure("Failed to write template file: " + written.error().message);
  // The log gets a redacted path, while the reply carries the full one so that the page can show
  // where the file went.
  CV_INFO(kLogTemplates, "Template '{}' exported to: {}", t->name, redact_path_for_log(**chosen));
  return Outcome::success(**chosen);
}

}  // namespace corvane::summary::commands
