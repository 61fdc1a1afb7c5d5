/*
 * Turns the job vocabulary into text and back: enumerations and timestamps to strings, retry
 * manifests, outcomes and snapshots to JSON, and event payloads built on the same helpers. The
 * parsers of kind, state and resource class search by comparing against the to_string names, so a
 * renamed value changes both directions at once. Snapshots and retry manifests can be read back;
 * bad input ends in nullopt from the parse functions and in an exception from the from_json
 * functions. No state is kept between calls.
 */
#include "jobs/types.hpp"
#include "core/crypto.hpp"
#include "core/time_format.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace corvane::jobs {

using json = nlohmann::ordered_json;

JobId new_job_id() { return uuid_v4(); }

std::string_view to_string(JobKind k) {
  switch (k) {
    case JobKind::Import: return "import";
    case JobKind::Retranscription: return "retranscription";
    case JobKind::Diarization: return "diarization";
  }
  // Reached only by a value outside the enumeration, such as a cast from a raw number; leaving
  // default out of the switch lets the compiler warn about an enumerator without a case.
  return "import";
}

std::string_view to_string(JobState s) {
  switch (s) {
    case JobState::Queued: return "queued";
    case JobState::Running: return "running";
    case JobState::Pausing: return "pausing";
    case JobState::Paused: return "paused";
    case JobState::Resuming: return "resuming";
    case JobState::Cancelling: return "cancelling";
    case JobState::Succeeded: return "succeeded";
    case JobState::Failed: return "failed";
    case JobState::Cancelled: return "cancelled";
  }
  return "queued";
}

std::string_view to_string(ResourceClass r) {
  switch (r) {
    case ResourceClass::LocalWhisper: return "local-whisper";
    case ResourceClass::Cloud: return "cloud";
    case ResourceClass::None: return "none";
  }
  return "none";
}

std::string_view to_string(JobOrigin o) { return o == JobOrigin::Agent ? "agent" : "desktop"; }

std::string_view to_string(BatchJobKind k) { return k == BatchJobKind::Import ? "Import" : "Retranscription"; }

std::string_view title_case(JobKind k) {
  switch (k) {
    case JobKind::Import: return "Import";
    case JobKind::Retranscription: return "Retranscription";
    case JobKind::Diarization: return "Diarization";
  }
  return "Import";
}

std::string_view title_case(JobState s) {
  switch (s) {
    case JobState::Queued: return "Queued";
    case JobState::Running: return "Running";
    case JobState::Pausing: return "Pausing";
    case JobState::Paused: return "Paused";
    case JobState::Resuming: return "Resuming";
    case JobState::Cancelling: return "Cancelling";
    case JobState::Succeeded: return "Succeeded";
    case JobState::Failed: return "Failed";
    case JobState::Cancelled: return "Cancelled";
  }
  return "Queued";
}

std::optional<JobKind> parse_job_kind(std::string_view s) {
  for (auto k : {JobKind::Import, JobKind::Retranscription, JobKind::Diarization})
    if (to_string(k) == s) return k;
  return std::nullopt;
}

std::optional<JobState> parse_job_state(std::string_view s) {
  // The bound 8 is JobState::Cancelled, so a state added after it needs a higher bound, or its
  // name would be written but not parsed. The cast relies on the values running from 0 to 8
  // without a gap. For "paused" the loop stops at i = 3.
  for (int i = 0; i <= 8; ++i) {
    auto st = static_cast<JobState>(i);
    if (to_string(st) == s) return st;
  }
  return std::nullopt;
}

std::optional<ResourceClass> parse_resource_class(std::string_view s) {
  for (auto r : {ResourceClass::LocalWhisper, ResourceClass::Cloud, ResourceClass::None})
    if (to_string(r) == s) return r;
  return std::nullopt;
}

std::optional<JobOrigin> parse_job_origin(std::string_view s) {
  if (s == "desktop") return JobOrigin::Desktop;
  if (s == "agent") return JobOrigin::Agent;
  return std::nullopt;
}

Timestamp now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string format_timestamp(Timestamp t) { return format_rfc3339_utc(t, "Z"); }

// Accepts only the UTC form ending in "Z", with or without a fraction; offsets such as "+02:00"
// and trailing text give nullopt.
std::optional<Timestamp> parse_timestamp(std::string_view text) {
  int Y, M, D, h, m, s;
  std::string str(text);
  int consumed = 0;
  // sscanf does not count %n in its result, so 6 means that all the fields were read, and consumed
  // then holds the offset of whatever follows the seconds. The copy in str is there because sscanf
  // needs a terminated string, which a string_view does not promise.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &s, &consumed) != 6) return std::nullopt;
  std::string_view rest = text.substr(static_cast<std::size_t>(consumed));
  long long nanos = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits past the ninth are read but dropped, which cuts the value to nanoseconds and keeps
      // nanos below one billion.
      if (digits < 9) nanos = nanos * 10 + (rest.front() - '0');
      ++digits;
      rest.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" leaves nanos at 25 with 2 digits, and seven
    // more factors of ten make 250000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  if (rest != "Z") return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  std::time_t tt = timegm(&tm);
  return Timestamp(std::chrono::seconds(tt)) + std::chrono::nanoseconds(nanos);
}

JobKind kind_of(const JobParams& p) {
  return std::holds_alternative<ImportParams>(p) ? JobKind::Import : JobKind::Retranscription;
}

JobKind kind_of(const JobOutcome& o) {
  // The index follows the order of the alternatives in JobOutcome, so reordering the variant means
  // reordering these cases.
  switch (o.index()) {
    case 0: return JobKind::Import;
    case 1: return JobKind::Retranscription;
    default: return JobKind::Diarization;
  }
}

const std::string& meeting_id_of(const JobOutcome& o) {
  // The explicit return type keeps this a reference into the outcome; a deduced one would be a
  // copy, and the function would return a reference to a destroyed temporary. The result is valid
  // only as long as the outcome lives.
  return std::visit([](const auto& v) -> const std::string& { return v.meeting_id; }, o);
}

std::optional<std::string> warning_of(const JobOutcome& o) {
  if (const auto* i = std::get_if<ImportOutcome>(&o)) return i->warning;
  return std::nullopt;
}

namespace {

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// JSON has no NaN or infinity, so a non-finite progress is written as null; reading a snapshot
// turns null back into NaN.
json progress_json(float p) { return std::isfinite(p) ? json(p) : json(nullptr); }

// Treats a missing key and an explicit null alike, while a value of the wrong type throws from
// get.
template <class T>
std::optional<T> read_opt(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

// Absent optionals are written as null, so the keys stay the same from one manifest of a kind to
// the next, apart from spanStartS. JobParams is a std::variant, and the library finds this
// function through the namespace of the variant's alternatives.
void to_json(json& j, const JobParams& p) {
  if (auto* i = std::get_if<ImportParams>(&p)) {
    j = json{{"kind", "import"},          {"sourcePath", i->source_path}, {"title", i->title},
             {"language", opt(i->language)}, {"model", opt(i->model)},      {"provider", opt(i->provider)}};
    return;
  }
  const auto& r = std::get<RetranscriptionParams>(p);
  j = json{{"kind", "retranscription"},
           {"meetingId", r.meeting_id},
           {"meetingFolderPath", r.meeting_folder_path},
           {"language", opt(r.language)},
           {"model", opt(r.model)},
           {"provider", opt(r.provider)},
           {"displayTitle", opt(r.display_title)}};
  if (r.span_start_s) j["spanStartS"] = *r.span_start_s;
}

// Missing required keys throw from at(). The alternative is built in a local and moved into p
// last, so a failure leaves p as it was.
void from_json(const json& j, JobParams& p) {
  std::string kind = j.at("kind").get<std::string>();
  if (kind == "import") {
    ImportParams i;
    i.source_path = j.at("sourcePath").get<std::string>();
    i.title = j.at("title").get<std::string>();
    i.language = read_opt<std::string>(j, "language");
    i.model = read_opt<std::string>(j, "model");
    i.provider = read_opt<std::string>(j, "provider");
    p = std::move(i);
  } else if (kind == "retranscription") {
    RetranscriptionParams r;
    r.meeting_id = j.at("meetingId").get<std::string>();
    r.meeting_folder_path = j.at("meetingFolderPath").get<std::string>();
    r.language = read_opt<std::string>(j, "language");
    r.model = read_opt<std::string>(j, "model");
    r.provider = read_opt<std::string>(j, "provider");
    r.display_title = read_opt<std::string>(j, "displayTitle");
    r.span_start_s = read_opt<double>(j, "spanStartS");
    p = std::move(r);
  } else {
    throw std::invalid_argument("unknown retry manifest kind: " + kind);
  }
}

void to_json(json& j, const JobOutcome& o) {
  if (auto* i = std::get_if<ImportOutcome>(&o)) {
    j = json{{"kind", "import"}, {"meetingId", i->meeting_id}, {"segmentsCount", i->segments_count}};
  } else if (auto* r = std::get_if<RetranscriptionOutcome>(&o)) {
    j = json{{"kind", "retranscription"},
             {"meetingId", r->meeting_id},
             {"segmentsCount", r->segments_count},
             {"speakerLabelRestoreDroppedCount", r->speaker_label_restore_dropped_count}};
  } else {
    const auto& d = std::get<DiarizationOutcome>(o);
    j = json{{"kind", "diarization"},
             {"meetingId", d.meeting_id},
             {"requestedSpeakerCount", opt(d.requested_speaker_count)},
             {"speakerCount", d.speaker_count},
             {"assignedRowCount", d.assigned_row_count}};
  }
}

// Every key is written, null standing for an absent value, and ordered_json keeps them in the
// order of these assignments.
void to_json(json& j, const JobSnapshot& s) {
  auto ts = [](const std::optional<Timestamp>& t) { return t ? json(format_timestamp(*t)) : json(nullptr); };
  j = json::object();
  j["id"] = s.id;
  j["kind"] = to_string(s.kind);
  j["state"] = to_string(s.state);
  j["resourceClass"] = to_string(s.resource_class);
  j["displayTitle"] = s.display_title;
  j["provider"] = s.provider;
  j["model"] = opt(s.model);
  j["meetingId"] = opt(s.meeting_id);
  j["stage"] = s.stage;
  j["progress"] = progress_json(s.progress);
  j["message"] = opt(s.message);
  j["error"] = opt(s.error);
  j["createdAt"] = format_timestamp(s.created_at);
  j["startedAt"] = ts(s.started_at);
  j["finishedAt"] = ts(s.finished_at);
  j["retryManifest"] = s.retry_manifest ? json(*s.retry_manifest) : json(nullptr);
  j["supersededBy"] = opt(s.superseded_by);
  j["isRetryable"] = s.is_retryable;
  j["origin"] = to_string(s.origin);
  j["requestedSpeakerCount"] = opt(s.requested_speaker_count);
}

// Fields are filled in one after another, so an exception leaves s partly overwritten and not fit
// for use.
void from_json(const json& j, JobSnapshot& s) {
  // The parse argument is one of the parse functions above; an unknown name throws with the key in
  // the message, as in "invalid state".
  auto enum_of = [&](const char* key, auto parse) {
    auto v = parse(j.at(key).get<std::string>());
    if (!v) throw std::invalid_argument(std::string("invalid ") + key);
    return *v;
  };
  // Absent and null give nullopt, but a text that is present and malformed throws rather than
  // passing for a missing time.
  auto ts = [&](const char* key) -> std::optional<Timestamp> {
    auto t = read_opt<std::string>(j, key);
    if (!t) return std::nullopt;
    auto p = parse_timestamp(*t);
    if (!p) throw std::invalid_argument(std::string("invalid ") + key);
    return p;
  };
  s.id = j.at("id").get<std::string>();
  s.kind = enum_of("kind", parse_job_kind);
  s.state = enum_of("state", parse_job_state);
  s.resource_class = enum_of("resourceClass", parse_resource_class);
  s.display_title = j.at("displayTitle").get<std::string>();
  s.provider = j.at("provider").get<std::string>();
  s.model = read_opt<std::string>(j, "model");
  s.meeting_id = read_opt<std::string>(j, "meetingId");
  s.stage = j.at("stage").get<std::string>();
  s.progress = j.at("progress").is_null() ? NAN : j.at("progress").get<float>();
  s.message = read_opt<std::string>(j, "message");
  s.error = read_opt<std::string>(j, "error");
  auto created = ts("createdAt");
  if (!created) throw std::invalid_argument("missing createdAt");
  s.created_at = *created;
  s.started_at = ts("startedAt");
  s.finished_at = ts("finishedAt");
  // A manifest left in a reused snapshot is cleared when the JSON carries none.
  if (auto it = j.find("retryManifest"); it != j.end() && !it->is_null())
    s.retry_manifest = it->get<JobParams>();
  else
    s.retry_manifest.reset();
  s.superseded_by = read_opt<std::string>(j, "supersededBy");
  s.is_retryable = j.at("isRetryable").get<bool>();
  s.origin = enum_of("origin", parse_job_origin);
  s.requested_speaker_count = read_opt<std::uint64_t>(j, "requestedSpeakerCount");
}

json progress_payload(const JobId& id, const ProgressReport& r) {
  return json{{"id", id}, {"stage", r.stage}, {"progress", progress_json(r.progress)}, {"message", opt(r.message)}};
}

json state_payload(const JobId& id, JobKind kind, JobState state) {
  return json{{"id", id}, {"kind", to_string(kind)}, {"state", to_string(state)}};
}

json kind_payload(const JobId& id, JobKind kind) { return json{{"id", id}, {"kind", to_string(kind)}}; }

json completed_payload(const JobId& id, JobKind kind, const JobOutcome& outcome) {
  return json{{"id", id}, {"kind", to_string(kind)}, {"result", json(outcome)}};
}

json failed_payload(const JobId& id, JobKind kind, const std::string& error) {
  return json{{"id", id}, {"kind", to_string(kind)}, {"error", error}};
}

json removed_payload(const JobId& id) { return json{{"id", id}}; }

}  // namespace corvane::jobs
