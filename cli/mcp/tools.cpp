/*
 * Builds the MCP tool objects from a constant table and turns a tool call into the pieces of a
 * gateway request; nothing is sent from here. A tool name leads to its catalogue entry, and the
 * entry's operation id leads to the manifest operation that supplies path, method and scope.
 * tool_for_spec and check_arguments derive the parameters separately from the same sources (path
 * placeholders, the entry's two lists, the meeting alias), so a change to one needs the same
 * change in the other. For a call, build_url has to succeed before method_for is asked, while
 * prepare_wait_call wraps build_url for the bounded waits and parse_wait_stream reads their
 * result. The only state is a set of constant tables built on first use.
 */
#include "cli/mcp/tools.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "cli/gateway_client.hpp"

namespace corvane::cli::mcp {

using json = nlohmann::ordered_json;

namespace {

// Upper bound on the seconds a client may ask a wait tool for; larger requests are lowered to it,
// not refused.
constexpr std::uint64_t kWaitCapSecs = 600;
// Used when a wait call gives no usable timeout. The descriptions of both wait tools quote this
// number, so change them together.
constexpr std::uint64_t kWaitDefaultSecs = 30;

ToolParam p(std::string name, std::string type, bool required = false) {
  return {std::move(name), std::move(type), required};
}

// In each row the first list holds query parameters and the second body parameters; build_url
// reads only the first and build_body only the second, so a parameter in the wrong list travels in
// the wrong part of the request. Path parameters are not listed, because they are taken from the
// manifest's path.
std::vector<ToolSpec> make_catalogue() {
  return {
      {"get_v1_whoami", "whoami", "Identify the current API token: its id and its granted scopes.", {}, {}},
      {"get_v1_meetings", "list_meetings", "List meetings (most recent first) with id, title, status, and timestamps.",
       {p("limit", "integer"), p("offset", "integer")}, {}},
      {"get_v1_meetings_id", "get_meeting", "Get one meeting's metadata by id.", {}, {}},
      {"get_v1_meetings_id_transcript", "get_transcript", "Get the full transcript segments for a meeting.", {}, {}},
      {"get_v1_meetings_id_summary", "get_summary", "Get the generated summary for a meeting.", {}, {}},
      {"get_v1_search", "search_transcripts", "Full-text search across all meeting transcripts.",
       {p("q", "string", true), p("limit", "integer"), p("offset", "integer")}, {}},
      {"get_v1_config_section", "get_config", "Read one app config section (e.g. vad, diarization).", {}, {}},
      {"get_v1_meetings_id_export", "export_meeting",
       "Export a meeting as a document. format: 'md' (markdown), 'txt' (plain text), or 'json'; 'markdown' and "
       "'text' are accepted aliases. Returns the document as text.",
       {p("format", "string")}, {}},
      {"get_v1_jobs", "list_jobs", "List background jobs (diarization etc) with status.", {}, {}},
      {"get_v1_jobs_id", "get_job",
       "Get one background job's status and detail by id, including the meeting_id it produced (available "
       "mid-import) and its origin.",
       {}, {}},
      {"get_v1_devices", "list_devices", "List available audio input/output devices.", {}, {}},
      {"get_v1_models", "list_models", "List installed Whisper transcription models.", {}, {}},
      {"get_v1_recording", "get_recording_state", "Get the current recording state: active flag, active meeting id, paused.",
       {}, {}},
      {"get_v1_webhooks", "list_webhooks", "List registered webhooks.", {p("all", "boolean")}, {}},
      {"get_v1_webhooks_id_deliveries", "list_webhook_deliveries", "List recent delivery attempts for one webhook.", {},
       {}},
      {"patch_v1_meetings_id", "rename_meeting", "Rename a meeting.", {}, {p("title", "string", true)}},
      {"put_v1_meetings_id_summary", "set_summary", "Overwrite a meeting's summary with the given text.", {},
       {p("text", "string", true)}},
      {"post_v1_meetings_id_summary_regenerate", "regenerate_summary",
       "Regenerate a meeting's summary. All body fields are optional overrides.", {},
       {p("model", "string"), p("model_name", "string"), p("template_id", "string"), p("language", "string")}},
      {"put_v1_meetings_id_speaker_labels", "set_speaker_labels",
       "Set speaker display names for a meeting (a map of clusterKey to displayName).", {}, {p("labels", "object", true)}},
      {"post_v1_jobs_diarization", "submit_diarization", "Submit a diarization job for a meeting.", {},
       {p("meeting_id", "string", true), p("speaker_count", "integer")}},
      {"post_v1_jobs_id_cancel", "cancel_job", "Cancel a running background job.", {}, {}},
      {"post_v1_jobs_id_pause", "pause_job", "Pause a running background job.", {}, {}},
      {"post_v1_jobs_id_resume", "resume_job", "Resume a paused background job.", {}, {}},
      {"post_v1_jobs_id_retry", "retry_job", "Retry a failed background job.", {}, {}},
      {"post_v1_recording_start", "start_recording",
       "Start a recording. Returns immediately with the new meeting id and state 'starting' before capture is fully "
       "live; confirm with wait_for_recording(until='started'). All body fields are optional.",
       {},
       {p("meeting_name", "string"), p("mic_device_name", "string"), p("system_device_name", "string"),
        p("consent_attested", "boolean")}},
      {"post_v1_recording_stop", "stop_recording",
       "Stop the active recording. If a recording is active, returns immediately with state 'stopping' while "
       "finalization completes (confirm with wait_for_recording(until='stopped')); if nothing is recording, returns "
       "state 'idle' and changes nothing.",
       {}, {}},
      {"post_v1_recording_pause", "pause_recording", "Pause the active recording.", {}, {}},
      {"post_v1_recording_resume", "resume_recording", "Resume the paused recording.", {}, {}},
      {"post_v1_webhooks", "create_webhook", "Register a webhook for the given event types.", {},
       {p("url", "string", true), p("events", "array", true), p("delivery_mode", "string")}},
      {"delete_v1_webhooks_id", "delete_webhook", "Delete a registered webhook.", {}, {}},
      {"post_v1_webhooks_id_test", "test_webhook", "Send a test delivery to a webhook.", {}, {}},
      {"get_v1_jobs_id_wait", "wait_for_job",
       "Wait (bounded) for a background job to finish. Resolves on completion, failure, or cancellation, or returns a "
       "timeout event if it does not finish within the timeout (default 30s).",
       {p("timeout", "integer")}, {}},
      {"get_v1_recording_wait", "wait_for_recording",
       "Wait (bounded) for the recording to reach a target state. 'until' must be 'started' or 'stopped'. Returns a "
       "timeout event if the state is not reached within the timeout (default 30s).",
       {p("until", "string", true), p("timeout", "integer")}, {}},
  };
}

// Allowed values, keyed by parameter name alone, so an entry applies to every tool that has a
// parameter of that name. Such a parameter must have the type string: check_arguments reads its
// value as a string before looking it up here.
const std::map<std::string, std::vector<std::string>>& enumerations() {
  static const std::map<std::string, std::vector<std::string>> e = {
      {"until", {"started", "stopped"}},
      {"format", {"md", "txt", "json", "markdown", "text"}},
      {"section",
       {"vad", "diarization", "speaker-identification", "meeting-detection", "global-shortcut", "audio-player",
        "custom-words", "initial-prompt"}},
  };
  return e;
}

// Also keyed by name alone: a new parameter called "text" in some other tool would be described as
// the summary text. A name without an entry, such as "timeout", simply gets no description in its
// schema.
const std::map<std::string, std::string>& descriptions() {
  static const std::map<std::string, std::string> d = {
      {"q", "The full-text search query (required)."},
      {"limit", "Max rows to return."},
      {"offset", "Row offset for pagination."},
      {"format", "Export format: md, txt, or json (markdown/text also accepted)."},
      {"until", "Which event to wait for: started or stopped."},
      {"title", "The new meeting title."},
      {"text", "The summary text to store."},
      {"model", "The summary provider (e.g. ollama, openai)."},
      {"model_name", "The specific model name."},
      {"template_id", "The summary template id."},
      {"language", "Summary language, or auto-translate."},
      {"labels", "A JSON object mapping speaker clusterKey to display name."},
      {"meeting_name", "Optional name for the new meeting."},
  };
  return d;
}

// The names between braces, in path order: "/v1/meetings/{id}/export" gives "id". A brace that is
// not closed ends the scan, and the names found before it are kept.
std::vector<std::string> path_params(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = path.find('{', at)) != std::string::npos) {
    const auto close = path.find('}', at);
    if (close == std::string::npos) break;
    out.push_back(path.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  return out;
}

// The schema of one query or body parameter. Objects and arrays are restricted to string members,
// the same restriction type_fault applies when a call arrives.
json param_schema(const std::string& name, const std::string& type) {
  json s = json::object();
  if (type == "object") {
    s["type"] = "object";
    s["additionalProperties"] = json{{"type", "string"}};
  } else if (type == "array") {
    s["type"] = "array";
    s["items"] = json{{"type", "string"}};
  } else {
    s["type"] = type;
  }
  if (auto e = enumerations().find(name); e != enumerations().end()) s["enum"] = e->second;
  if (auto d = descriptions().find(name); d != descriptions().end()) s["description"] = d->second;
  return s;
}

// Null both for a tool that is not in the catalogue and for one whose operation the manifest
// lacks; each caller picks its own answer for that case.
const ApiOperation* operation_of(std::string_view tool, const ApiManifest& manifest) {
  const ToolSpec* spec = find_tool(tool);
  return spec ? find_operation(manifest, spec->operation_id) : nullptr;
}

std::string trim_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

void replace_all(std::string& s, const std::string& what, const std::string& with) {
  // Moving on by the length of the inserted text keeps that text from being searched again. `what`
  // must not be empty, as an empty string matches at every position; build_url passes a name with
  // its braces, so at least two characters.
  for (std::size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size()) s.replace(at, what.size(), with);
}

}  // namespace

const std::vector<ToolSpec>& tool_catalogue() {
  // Built once, on the first call, and constant from then on, so the pointers find_tool hands out
  // stay valid while the program runs.
  static const std::vector<ToolSpec> catalogue = make_catalogue();
  return catalogue;
}

const ToolSpec* find_tool(std::string_view name) {
  for (const auto& t : tool_catalogue())
    if (t.name == name) return &t;
  return nullptr;
}

// Read is implied by record and write, but nothing else is implied: with only Write granted, Read
// is covered while Record and Delete are not. Delete alone does not cover Read either.
bool scope_granted(const std::vector<Scope>& granted, std::optional<Scope> required) {
  auto has = [&](Scope s) { return std::find(granted.begin(), granted.end(), s) != granted.end(); };
  if (!required) return has(Scope::Delete);
  switch (*required) {
    case Scope::Read: return has(Scope::Read) || has(Scope::Record) || has(Scope::Write);
    case Scope::Record: return has(Scope::Record);
    case Scope::Write: return has(Scope::Write);
    case Scope::Delete: return has(Scope::Delete);
  }
  // Reached only by a value outside the four cases, which counts as not granted.
  return false;
}

std::optional<json> tool_for_spec(const ToolSpec& spec, const ApiManifest& manifest, const std::vector<Scope>& granted,
                                  bool read_only) {
  // Looked up first because the scope and read-only checks below read the operation. Only a
  // missing operation is reported; a tool hidden by scope or by read-only mode is left out
  // silently.
  const ApiOperation* op = find_operation(manifest, spec.operation_id);
  if (!op) {
    std::fprintf(stderr, "mcp: tool %s references unknown operationId %s; skipping\n", spec.name.c_str(),
                 spec.operation_id.c_str());
    return std::nullopt;
  }
  if (!scope_granted(granted, op->required_scope)) return std::nullopt;
  if (read_only && !op->read_only) return std::nullopt;
  json properties = json::object();
  json required = json::array();
  // Placeholders become required string properties. Their description is made from the name ("The
  // id."), and the descriptions table is not consulted for them.
  for (const auto& name : path_params(op->path)) {
    json s = {{"type", "string"}, {"description", "The " + name + "."}};
    if (auto e = enumerations().find(name); e != enumerations().end()) s["enum"] = e->second;
    properties[name] = s;
    required.push_back(name);
  }
  // Query and body parameters share one flat property set with the path names, so a name must be
  // unique within a tool: a repeated one would overwrite the earlier schema.
  for (const auto* list : {&spec.query_params, &spec.body_params}) {
    for (const auto& param : *list) {
      properties[param.name] = param_schema(param.name, param.json_type);
      if (param.required) required.push_back(param.name);
    }
  }
  // A prefix test, so it also covers longer paths such as "/v1/meetings/{id}/summary", but not
  // "/v1/jobs/{id}". check_arguments and build_url repeat this test, and the three have to agree
  // on which tools take the alias.
  if (op->path.rfind("/v1/meetings/{id}", 0) == 0)
    properties["meeting_id"] = json{{"type", "string"}, {"description", "Alias for `id` (the meeting id)."}};
  // Closed to other names, which check_arguments enforces by refusing an unknown argument.
  json schema = {{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = required;
  return json{{"name", spec.name},
              {"description", spec.description},
              {"inputSchema", schema},
              {"annotations",
               {{"readOnlyHint", op->read_only},
                {"destructiveHint", op->destructive},
                {"idempotentHint", op->idempotent},
                {"openWorldHint", false}}}};
}

// Falling back to Delete matches scope_granted, which also asks for Delete when an operation names
// no scope, so listing and calling a tool demand the same thing.
Scope required_scope(std::string_view tool, const ApiManifest& manifest) {
  const ApiOperation* op = operation_of(tool, manifest);
  return op && op->required_scope ? *op->required_scope : Scope::Delete;
}

// Unknown scopes are no proof that one is missing, so the answer is then false. With the fallback
// snapshot ({Read}, unknown) a required Write gives false; the same list with the flag cleared
// gives true.
bool scope_missing(bool scopes_unknown, const std::vector<Scope>& granted, Scope required) {
  if (scopes_unknown) return false;
  return !scope_granted(granted, required);
}

// False for an unknown tool as well, so false alone does not show that a tool only reads.
bool is_write_tool(std::string_view tool, const ApiManifest& manifest) {
  const ApiOperation* op = operation_of(tool, manifest);
  return op && !op->read_only;
}

bool is_wait_tool(std::string_view tool, const ApiManifest& manifest) {
  const ApiOperation* op = operation_of(tool, manifest);
  // The length test comes first because the subtraction is unsigned: on a shorter path it would
  // wrap around to a huge position and compare would throw.
  return op && op->path.size() >= 5 && op->path.compare(op->path.size() - 5, 5, "/wait") == 0;
}

// Strings are returned as they are, since dump would add JSON quotes; numbers use dump, so 25
// becomes "25". An empty string is still a value here, unlike null.
std::optional<std::string> query_text(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

namespace {

// "\"a\"", "\"a\" or \"b\"", "one of \"a\", \"b\", \"c\"".
std::string quoted_choices(const std::vector<std::string>& values) {
  auto q = [](const std::string& v) { return "\"" + v + "\""; };
  if (values.size() == 1) return q(values[0]);
  if (values.size() == 2) return q(values[0]) + " or " + q(values[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + q(values[i]);
  return out;
}

// Whether a value has the schema type of param_schema(); nothing when it
// has, else what it should have been.
std::optional<std::string> type_fault(const json& value, const std::string& type) {
  // Iterating a JSON object visits its values, so one check serves objects and arrays. An empty
  // container passes.
  auto all_strings = [](const json& container) {
    return std::all_of(container.begin(), container.end(), [](const json& v) { return v.is_string(); });
  };
  if (type == "string") return value.is_string() ? std::nullopt : std::optional<std::string>("a string");
  // Judged by how the number is stored: 3 and -3 pass, while 3.0 and "3" do not.
  if (type == "integer") return value.is_number_integer() ? std::nullopt : std::optional<std::string>("an integer");
  if (type == "boolean") return value.is_boolean() ? std::nullopt : std::optional<std::string>("true or false");
  if (type == "object")
    return value.is_object() && all_strings(value) ? std::nullopt
                                                   : std::optional<std::string>("an object whose values are strings");
  if (type == "array")
    return value.is_array() && all_strings(value) ? std::nullopt : std::optional<std::string>("an array of strings");
  // A type name not handled above is not checked at all, so a new type in the catalogue needs its
  // own branch here.
  return std::nullopt;
}

}  // namespace

// Goes through the given arguments first and the required ones second, so a bad argument is
// reported before a missing one: export_meeting called with only format "pdf" is told the allowed
// formats, not that the id is absent.
std::optional<std::string> check_arguments(const ToolSpec& spec, const ApiManifest& manifest, const json& arguments) {
  const ApiOperation* op = find_operation(manifest, spec.operation_id);
  if (!op) return "unknown tool: " + spec.name;
  // Treats absent arguments as an empty object, so required parameters are still demanded. The
  // recursion is one level deep, because an object is not null.
  if (arguments.is_null()) return check_arguments(spec, manifest, json::object());
  if (!arguments.is_object()) return "the arguments of " + spec.name + " must be a JSON object";
  struct Param {
    std::string name, type;
    bool required;
  };
  // Path names first, then query, then body, then the alias. This order is the one shown in the
  // unknown-argument message, and it decides which missing parameter is named first.
  std::vector<Param> params;
  const bool meeting_path = op->path.rfind("/v1/meetings/{id}", 0) == 0;
  for (const auto& name : path_params(op->path)) params.push_back({name, "string", true});
  for (const auto* list : {&spec.query_params, &spec.body_params})
    for (const auto& param : *list) params.push_back({param.name, param.json_type, param.required});
  // Listed as optional so that the name is recognised; its power to stand in for `id` is applied
  // in the last loop.
  if (meeting_path) params.push_back({"meeting_id", "string", false});
  auto given = [&](const std::string& name) {
    auto it = arguments.find(name);
    return it != arguments.end() && !it->is_null();
  };
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const auto param = std::find_if(params.begin(), params.end(), [&](const Param& p) { return p.name == it.key(); });
    if (param == params.end()) {
      // Kept apart because the general message would end in an empty list of names.
      if (params.empty()) return spec.name + " takes no arguments, but was given " + it.key();
      std::string names;
      for (const auto& p : params) names += (names.empty() ? "" : ", ") + p.name;
      return "unknown argument " + it.key() + " for " + spec.name + "; its arguments are " + names;
    }
    // Skips the type and value checks only: the name must already have been recognised, and a
    // required parameter given as null is still reported missing below.
    if (it->is_null()) continue;
    if (auto want = type_fault(*it, param->type)) return it.key() + " must be " + *want;
    // The type check has to come before this, since get<std::string> throws on a value that is not
    // a string.
    const auto choices = enumerations().find(it.key());
    if (choices != enumerations().end() &&
        std::find(choices->second.begin(), choices->second.end(), it->get<std::string>()) == choices->second.end())
      return it.key() + " must be " + quoted_choices(choices->second);
  }
  for (const auto& p : params) {
    if (!p.required || given(p.name)) continue;
    // Either name satisfies a meeting tool. A null alias does not count, because `given` looks
    // past the mere presence of the key.
    if (p.name == "id" && meeting_path && given("meeting_id")) continue;
    return "missing required argument: " + p.name;
  }
  return std::nullopt;
}

// Does its own checks instead of relying on check_arguments: an unknown tool or an unfilled
// placeholder comes back as a failure. Unknown arguments are ignored here, and unusable query
// values are dropped.
Result<std::string, McpFailure> build_url(const std::string& base_url, const ApiManifest& manifest,
                                           std::string_view tool, const json& arguments) {
  const ToolSpec* spec = find_tool(tool);
  const ApiOperation* op = spec ? find_operation(manifest, spec->operation_id) : nullptr;
  if (!op) return McpFailure{"unknown tool: " + std::string(tool)};
  const json args = arguments.is_object() ? arguments : json::object();
  std::string path = op->path;
  // Names are read from the manifest's path while the copy is being edited, so text that has been
  // filled in cannot add placeholders to the loop.
  for (const auto& name : path_params(op->path)) {
    // `id` wins when both names are given, and the alias is used when `id` is absent or null. With
    // meeting_id "m1", "/v1/meetings/{id}/summary" becomes "/v1/meetings/m1/summary".
    const json* value = nullptr;
    if (args.contains(name) && !args[name].is_null())
      value = &args[name];
    else if (name == "id" && op->path.rfind("/v1/meetings/{id}", 0) == 0 && args.contains("meeting_id"))
      value = &args["meeting_id"];
    // A null, array or object has no text form, so it ends in the same "missing" failure as an
    // absent value.
    std::optional<std::string> text = value ? query_text(*value) : std::nullopt;
    if (!text) return McpFailure{"missing required path param: " + name};
    replace_all(path, "{" + name + "}", encode_path_segment(*text));
  }
  std::vector<std::string> pairs;
  for (const auto& param : spec->query_params) {
    // The presence test must precede the index: `args` is const, and reading an absent key of a
    // const JSON object is undefined.
    if (!args.contains(param.name)) continue;
    if (auto text = query_text(args[param.name])) pairs.push_back(param.name + "=" + encode_path_segment(*text));
  }
  std::string query;
  // The first pair gets "?" and the rest "&", in catalogue order and not in the client's: limit 5
  // and q "a" give "?q=a&limit=5". Without pairs no "?" is added.
  for (std::size_t i = 0; i < pairs.size(); ++i) query += (i ? "&" : "?") + pairs[i];
  return trim_trailing_slashes(base_url) + path + query;
}

// Requires a tool for which build_url succeeded with the same manifest; any other tool ends the
// whole process, as there is no method to return.
std::string method_for(std::string_view tool, const ApiManifest& manifest) {
  const ApiOperation* op = operation_of(tool, manifest);
  if (!op) {
    std::fprintf(stderr, "method_for: build_url already validated tool existence\n");
    std::abort();
  }
  return op->method;
}

// Copies only the declared body parameters, keeping their JSON types, so path and query arguments
// stay out of the body. A tool without body parameters gets an empty object, not null.
json build_body(std::string_view tool, const json& arguments) {
  json body = json::object();
  const ToolSpec* spec = find_tool(tool);
  if (!spec || !arguments.is_object()) return body;
  for (const auto& param : spec->body_params)
    if (arguments.contains(param.name)) body[param.name] = arguments[param.name];
  return body;
}

Result<WaitCall, std::string> prepare_wait_call(const std::string& base_url, const ApiManifest& manifest,
                                                std::string_view tool, const json& arguments) {
  const json args = arguments.is_object() ? arguments : json::object();
  if (tool == "wait_for_recording") {
    // An absent `until` becomes null, which equals neither word and is therefore refused by the
    // same test.
    const json until = args.contains("until") ? args["until"] : json();
    if (until != "started" && until != "stopped") return std::string("until must be \"started\" or \"stopped\"");
  }
  // Stays at the default when the timeout is null, negative, fractional or not a number; none of
  // these is an error here.
  std::uint64_t seconds = kWaitDefaultSecs;
  if (args.contains("timeout")) {
    const json& t = args["timeout"];
    // Two branches because the library stores signed and unsigned integers apart. The sign is
    // tested before the cast, since a negative number cast to unsigned would turn huge and be
    // capped at 600 instead of falling back to 30.
    if (t.is_number_unsigned()) seconds = std::min<std::uint64_t>(t.get<std::uint64_t>(), kWaitCapSecs);
    else if (t.is_number_integer() && t.get<std::int64_t>() >= 0)
      seconds = std::min<std::uint64_t>(static_cast<std::uint64_t>(t.get<std::int64_t>()), kWaitCapSecs);
  }
  // The bounded number replaces the client's before the URL is built, so the gateway is asked for
  // the same wait that the limit is computed from: a timeout of 900 is sent as 600 and gives a
  // limit of 605.
  json copy = args;
  copy["timeout"] = seconds;
  auto url = build_url(base_url, manifest, tool, copy);
  if (!url) return url.error().message;
  return WaitCall{*url, seconds + 5};
}

// Takes the first "event:" line and the first "data:" line, whichever comes first, and ignores the
// rest. "event: done" followed by "data: {}" gives event "done", empty object data and resolved
// true; an empty stream gives event "timeout", null data and resolved false.
json parse_wait_stream(const std::string& stream) {
  std::optional<std::string> event;
  std::optional<std::string> data;
  std::size_t start = 0;
  auto trimmed = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  while (start < stream.size() && !(event && data)) {
    const auto nl = stream.find('\n', start);
    std::string line = stream.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Lines may end in CR LF; the split at LF leaves the CR behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("event:", 0) == 0 && !event) event = trimmed(line.substr(6));
    else if (line.rfind("data:", 0) == 0 && !data) data = trimmed(line.substr(5));
    // The last line may lack a line break; it has been read by now, and `start` could not move
    // past it.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // A stream that ended without an event line is reported like a wait that ran out, so `resolved`
  // is true only when an event other than "timeout" was named.
  const std::string name = event.value_or("timeout");
  json parsed = data ? parse_json_or_null(*data) : json();
  return json{{"data", parsed}, {"event", name}, {"resolved", name != "timeout"}};
}

}  // namespace corvane::cli::mcp
