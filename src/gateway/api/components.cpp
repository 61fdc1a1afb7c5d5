/*
 * Declares the request and response shapes of the HTTP API as one table and derives object schemas
 * from it. make_components lists the shapes by name, and api_components builds that list once and
 * shares it read-only. ApiComponent::schema turns one row into an ObjectSchema, while
 * referenced_components follows the names that a row's members refer to back into the same table.
 * build_api_components combines the two into a map keyed by component name. The descriptions are
 * copied into the schemas, so editing one changes the output.
 */
#include "gateway/api/components.hpp"

namespace corvane::gateway::api {

namespace {
using M = ComponentMember;
namespace f = form;

// These helpers set two independent things: whether the key must be present, and which component,
// if any, the member refers to. Presence is separate from null: a required member can still have a
// form that admits null, as name in WhoamiResponse does.
M req(std::string key, NodePtr n) { return M{std::move(key), std::move(n), true, std::nullopt}; }
M opt(std::string key, NodePtr n) { return M{std::move(key), std::move(n), false, std::nullopt}; }
// ref repeats the component name already given to the node. It is the one that
// referenced_components follows, so both have to name the same component.
M req_ref(std::string key, NodePtr n, std::string ref) { return M{std::move(key), std::move(n), true, std::move(ref)}; }
M opt_ref(std::string key, NodePtr n, std::string ref) { return M{std::move(key), std::move(n), false, std::move(ref)}; }

// References are held as names and looked up once the list is complete, so a row may refer to a
// later one. Names must be unique: with two rows of one name, find_component returns the first
// while build_api_components keeps the last. Nothing called from here may use api_components or
// find_component, because that would re-enter the initialisation of the static list.
std::vector<ApiComponent> make_components() {
  std::vector<ApiComponent> c;
  c.push_back({"WhoamiResponse",
               "GET /v1/whoami.",
               {req("token_id", f::text()), req("scopes", f::text_list()),
                req("server_version",
                    f::text("Version of the running program and its gateway. A client compares it with its own "
                            "version to notice that one of the two programs is stale; the comparison is advisory "
                            "and never blocks a request.")),
                req("name", f::optional_text("The key's name as the program's Integrations settings show it (the "
                                             "built-in key by its one name); null when it cannot be read.")),
                req("expires_at", f::optional_date_time())}});
  // MeetingListResponse and ExportDto embed this shape, so a member added here appears in both.
  // status is open text with an example, not a closed set, which leaves room for the other values
  // its description tells clients to expect.
  c.push_back({"MeetingDto",
               "One meeting's metadata, no transcript body. Used by both the list and\nsingle-meeting endpoints.",
               {req("id", f::text()), req("title", f::text()), req("created_at", f::text()),
                req("updated_at", f::text()),
                req("status",
                    f::text_example(
                        "completed",
                        "Life-cycle state: \"recording\" from the start of a recording, \"completed\" after its stop, "
                        "\"error\", or \"interrupted\" (the recording ended without a clean stop). Treat any other "
                        "value as not final. While the live recording owns the meeting, the transcript, export, "
                        "summary and speaker-labels routes answer 409 with the code \"recording_in_progress\"; a "
                        "\"recording\" meeting that a crash left behind answers normally (200)."))}});
  // total is not the length of the page: with 120 visible meetings and the default limit, the
  // first page holds 50 while total says 120.
  c.push_back({"MeetingListResponse",
               "Response of GET /v1/meetings: one page of MeetingDto, newest first. The route applies offset and "
               "limit (limit 50 by default, 0 counts as 1, at most 200); total counts every meeting the caller may "
               "see.",
               {req_ref("meetings", f::component_list("MeetingDto"), "MeetingDto"), req("total", f::count()),
                req("limit", f::count()), req("offset", f::count())}});
  // Timing, speaker and word data are opt, so a segment with only id, text and timestamp still
  // satisfies the schema.
  c.push_back(
      {"TranscriptSegmentDto",
       "Raw transcript segment fields plus integration-only display metadata;\naudio source and assignment IDs are "
       "preserved.",
       {req("id", f::text()), req("text", f::text()), req("timestamp", f::text()),
        opt("audio_start_time", f::optional_f64()), opt("audio_end_time", f::optional_f64()),
        opt("duration", f::optional_f64()), opt("speaker", f::optional_text()),
        opt("speaker_display_name",
            f::optional_text("The persisted meeting-roster label when the segment's speaker attribution resolves to "
                             "one; otherwise the meeting's name for the segment's channel, \"Host\" for the microphone and \"Guest\" "
                             "for the system audio unless the user named them (channel roles, not verified people); "
                             "omitted when neither resolves. Independent of the "
                             "desktop's preference for showing speaker labels.")),
        opt("detected_meeting_speaker_id", f::optional_i64()), opt("assigned_meeting_speaker_id", f::optional_i64()),
        opt("words", f::optional_object_list())}});
  // The middle of the longest reference chain: ExportDto refers to this row, and this row refers
  // to TranscriptSegmentDto, which an export therefore reaches only through the recursion in
  // referenced_components.
  c.push_back({"TranscriptResponse",
               "GET /v1/meetings/{id}/transcript.",
               {req("meeting_id", f::text()), req("title", f::text()),
                req_ref("segments", f::component_list("TranscriptSegmentDto"), "TranscriptSegmentDto")}});
  // regeneration_failed pairs an opt key with a plain boolean form, which fits a flag that is left
  // out when false and not sent as null.
  c.push_back(
      {"SummaryDto",
       "Response of GET /v1/meetings/{id}/summary. result is the stored summary, parsed; a stored value that cannot "
       "be parsed is reported as status \"failed\" with an error, never passed through as raw text.",
       {req("meeting_id", f::text()), req("status", f::text()), opt("result", f::optional_free_object()),
        opt("error", f::optional_text()),
        opt("regeneration_failed",
            f::boolean("True when the latest regeneration failed and the previous summary was restored (status "
                       "stays \"completed\" and result holds the old summary). Omitted when false.")),
        req("updated_at", f::text())}});
  // run_id is the only member that may be absent. The operation's id and both of its routes are
  // required, so a client can follow the work from the first answer on.
  c.push_back(
      {"RegenerateResponse",
       "Response of POST /v1/meetings/{id}/summary/regenerate, answered with 202 because a background task generates "
       "the summary. operation_id is minted at acceptance, before the preparation, so a failed preparation is "
       "reported against it and never as a 202. run_id is null and state is \"preparing\" at acceptance. status_url "
       "and wait_url are the operation's own routes. process_id duplicates meeting_id.",
       {req("operation_id", f::text()), req("app_instance_id", f::text()), req("meeting_id", f::text()),
        req("state", f::text()), opt("run_id", f::optional_text()), req("status_url", f::text()),
        req("wait_url", f::text()), req("process_id", f::text())}});
  // Reuses the shapes of the separate meeting, transcript and summary answers, so a change to one
  // of those changes the export too. summary is opt, so an export without one is valid.
  c.push_back({"ExportDto",
               "GET /v1/meetings/{id}/export?format=json - the buffered JSON export body.",
               {req_ref("meeting", f::component("MeetingDto"), "MeetingDto"),
                req_ref("transcript", f::component("TranscriptResponse"), "TranscriptResponse"),
                opt_ref("summary", f::optional_component("SummaryDto"), "SummaryDto")}});
  c.push_back({"SearchResultDto",
               "GET /v1/search?q=. One matching row.",
               {req("meeting_id", f::text()), req("title", f::text()), req("match_context", f::text()),
                req("timestamp", f::text()), opt("audio_start_time", f::optional_f64())}});
  // The list sits in a named member of an object and is not a bare array, so members can be added
  // beside it later, as MeetingListResponse has with total.
  c.push_back({"SearchResponse",
               "GET /v1/search?q= response envelope.",
               {req_ref("results", f::component_list("SearchResultDto"), "SearchResultDto")}});
  // config is a free object because its members depend on the section. withheld is required, so a
  // read that holds nothing back sends an empty list and does not leave the key out.
  c.push_back(
      {"ConfigDto",
       "Record of GET and PUT /v1/config/{section}. config is the section's live value as the desktop's own settings "
       "read it: the stored file merged with the defaults.",
       {req("section", f::text()), req("config", f::free_object()),
        req("withheld",
            f::text_list("Paths of the fields withheld from config on this read; each stays in config with the "
                         "marker \"[withheld]\", so a withheld value is never confused with an unset one. Empty for "
                         "every section."))}});
  // The dates here use the date-time forms, while created_at and updated_at in MeetingDto are
  // plain text, so the two shapes describe their dates differently to a client.
  c.push_back(
      {"JobDto",
       "A background job as GET /v1/jobs lists it: the job manager's snapshot member for member, the same record the "
       "desktop program shows, with file-system paths cut down to their last component.",
       {req("id", f::text()), req("kind", f::text()), req("state", f::text()), req("resource_class", f::text()),
        req("display_title", f::text()), req("provider", f::text()), opt("model", f::optional_text()),
        opt("meeting_id", f::optional_text()), req("stage", f::text()), req("progress", f::f32()),
        opt("message", f::optional_text()), opt("error", f::optional_text()), req("created_at", f::date_time()),
        opt("started_at", f::optional_date_time()), opt("finished_at", f::optional_date_time()),
        opt("retry_manifest", f::optional_free_object()), opt("superseded_by", f::optional_text()),
        req("is_retryable", f::boolean()), opt("requested_speaker_count", f::optional_count()),
        req("origin",
            f::text("Where the job was started: \"desktop\" in the desktop program, \"agent\" through this API; lets "
                    "an automation client pick out its own jobs."))}});
  c.push_back({"JobListResponse",
               "GET /v1/jobs response envelope.",
               {req_ref("jobs", f::component_list("JobDto"), "JobDto")}});
  // Three routes answer with this shape, so a member added for one of them appears in the schema
  // of all three.
  c.push_back({"JobIdResponse",
               "Response of POST /v1/jobs/import, POST /v1/jobs/diarization and POST /v1/jobs/{id}/retry: the id of "
               "the job the request created (for a retry, the new job).",
               {req("job_id", f::text())}});
  c.push_back({"DeviceDto",
               "One audio device of GET /v1/devices: its name (what StartRecordingRequest takes) and \"Input\" or "
               "\"Output\".",
               {req("name", f::text()), req("device_type", f::text())}});
  c.push_back({"DeviceListResponse",
               "GET /v1/devices response envelope.",
               {req_ref("devices", f::component_list("DeviceDto"), "DeviceDto")}});
  // status takes one of two forms, a bare text or an object with details. A JSON value cannot be
  // both a string and an object, so the two alternatives of the one-of cannot match at once.
  c.push_back(
      {"ModelDto",
       "One Whisper speech model of GET /v1/models, without its local file path or download address. status is "
       "\"Available\", \"Missing\", or an object: {\"Downloading\":{\"progress\":p}}, {\"Error\":text} or "
       "{\"Corrupted\":{\"file_size\":a,\"expected_min_size\":b}}. Read only: no route downloads or deletes a model.",
       {req("name", f::text()), req("size_mb", f::u32()), req("accuracy", f::text()), req("speed", f::text()),
        req("status", node(OneOfSchema{{f::text(), f::free_object()}})), req("description", f::text()),
        req("is_custom", f::boolean())}});
  c.push_back({"ModelListResponse",
               "GET /v1/models response envelope.",
               {req_ref("models", f::component_list("ModelDto"), "ModelDto")}});
  // state names the first condition that holds in the order given, so a recording that is stopped
  // while paused reads "stopping", not "paused".
  c.push_back(
      {"RecordingStateDto",
       "Record of GET /v1/recording. state is \"stopping\", else \"paused\", else \"recording\", else \"starting\", "
       "else \"broken\" (recording is unavailable after an error until the program restarts), else \"idle\". "
       "active_meeting_id names the meeting being recorded when the caller may see it.",
       {req("state", f::text()), opt("active_meeting_id", f::optional_text()),
        opt("last_error",
            f::optional_text("Why the most recent recording start failed, or the last error that recording met "
                             "while it ran or stopped (a full disk, a library file another program held); null when "
                             "neither happened or no start was attempted. The next start clears it."))}});
  c.push_back({"RenameMeetingRequest", "Request body of PATCH /v1/meetings/{id}.", {req("title", f::text())}});
  c.push_back({"OverwriteSummaryRequest",
               "Request body of PUT /v1/meetings/{id}/summary: the text is stored as the summary {\"markdown\": "
               "text}, completed.",
               {req("text", f::text())}});
  // All members are opt, so the required list stays empty and {} is a valid body that takes the
  // defaults throughout.
  c.push_back({"RegenerateSummaryRequest",
               "Request body of POST /v1/meetings/{id}/summary/regenerate. Every member is an optional override; "
               "what is left out takes the desktop's own defaults (the configured provider and model, template "
               "\"daily_standup\", language \"auto-translate\").",
               {opt("model", f::optional_text()), opt("model_name", f::optional_text()),
                opt("template_id", f::optional_text()), opt("language", f::optional_text())}});
  // The opt key lets speaker_count be missing and the optional form lets it be null, which admits
  // both ways of asking for automatic detection.
  c.push_back({"SubmitDiarizationRequest",
               "Request body of POST /v1/jobs/diarization. speaker_count absent or null finds the number of speakers "
               "automatically; a number n asks for exactly n speakers.",
               {req("meeting_id", f::text()), opt("speaker_count", f::optional_count())}});
  c.push_back({"StartRecordingRequest",
               "Request body of POST /v1/recording/start; every member may be left out. Device names are the names "
               "GET /v1/devices gives. consent_attested false refuses the start; absent, null or true let it go "
               "ahead.",
               {opt("meeting_name", f::optional_text()), opt("mic_device_name", f::optional_text()),
                opt("system_device_name", f::optional_text()), opt("consent_attested", f::optional_boolean())}});
  // The keys are cluster keys that differ from meeting to meeting, so labels is a map and cannot
  // list its members by name.
  c.push_back({"SpeakerLabelsRequest",
               "Request body of PUT /v1/meetings/{id}/speaker-labels: a map from a speaker's cluster key in the "
               "meeting's diarization to the display name to give that speaker.",
               {req("labels", f::text_map())}});
  // With std::nullopt the description stays unset, and schema() copies it as it is, so this
  // component carries none. PairRequestBody and ErrorDetail work the same way.
  c.push_back({"CreateWebhookRequest",
               std::nullopt,
               {req("url", f::text()), req("events", f::text_list()), opt("delivery_mode", f::optional_text())}});
  c.push_back({"PairRequestBody", std::nullopt, {req("client_name", f::text()), req("scopes", f::text_list())}});
  // Refers to the row after it, which works because the name is resolved only when the table is
  // read.
  c.push_back({"ErrorResponse",
               "The body of every error answer (status 400 and above), whatever the route, also of an unknown "
               "path or method.",
               {req_ref("error", f::component("ErrorDetail"), "ErrorDetail")}});
  c.push_back({"ErrorDetail",
               std::nullopt,
               {req("code", f::text_example("not_found", "A stable, machine-readable code (for example "
                                                          "\"not_found\", \"unauthorized\", \"bad_request\").")),
                req("message", f::text("What went wrong, for people.")),
                req("retryable", f::boolean("Whether the same request may succeed later unchanged."))}});
  return c;
}
}  // namespace

// Builds a new schema on each call, taking the members in their listed order. Each member becomes
// a property, but only those marked required also enter the required list, so an optional member
// is still described.
ObjectSchema ApiComponent::schema() const {
  ObjectSchema s;
  s.description = description;
  for (const auto& m : members) {
    if (m.required) s.add_required(m.key);
    s.add_property(m.key, m.form);
  }
  return s;
}

// Appends to out without clearing it or removing repeats, and does not add the row itself. Direct
// references come first, then what those refer to: ExportDto gives MeetingDto, TranscriptResponse,
// SummaryDto, then TranscriptSegmentDto. References must not form a cycle, because no record of
// visited components is kept and the recursion would not end.
void ApiComponent::referenced_components(std::vector<std::pair<std::string, ObjectSchema>>& out) const {
  std::vector<const ApiComponent*> direct;
  for (const auto& m : members) {
    if (!m.refers_to) continue;
    // A name that matches no row adds nothing and raises no error, so a misspelt reference shows
    // only as a missing entry.
    if (const auto* c = find_component(*m.refers_to)) {
      out.emplace_back(c->name, c->schema());
      direct.push_back(c);
    }
  }
  for (const auto* c : direct) c->referenced_components(out);
}

// Built on the first call and kept from then on; C++ guarantees that concurrent first calls
// initialise it once. The list is const and does not grow, so the pointers find_component returns
// into it stay valid.
const std::vector<ApiComponent>& api_components() {
  static const std::vector<ApiComponent> all = make_components();
  return all;
}

// Searches row by row for the exact, case-sensitive name. The pointer belongs to the static list,
// so callers must not delete it, and they must check for nullptr when the name may be unknown.
const ApiComponent* find_component(const std::string& name) {
  for (const auto& c : api_components())
    if (c.name == name) return &c;
  return nullptr;
}

// Repeated writes are harmless because a component's schema comes from the same row each time.
// MeetingDto is written three times, through MeetingListResponse, through ExportDto and as its own
// row, and ends up as one entry. References resolve only within the table, so they add no name
// that lacks a row. The map sorts by name, so its order does not depend on the table's.
std::map<std::string, ObjectSchema> build_api_components() {
  std::map<std::string, ObjectSchema> registry;
  for (const auto& c : api_components()) {
    std::vector<std::pair<std::string, ObjectSchema>> refs;
    c.referenced_components(refs);
    // refs belongs to this one pass of the loop, so its schemas can be moved out instead of
    // copied.
    for (auto& [name, schema] : refs) registry[name] = std::move(schema);
    registry[c.name] = c.schema();
  }
  return registry;
}

}  // namespace corvane::gateway::api
