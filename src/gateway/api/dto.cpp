/*
 * Builds the JSON bodies the gateway answers with, and fills the meeting and segment records from
 * database rows. OJson keeps insertion order, so the order of the assignments is the order of the
 * keys sent, and moving a line changes the output. Transcripts and search results have two
 * writers, to_json and one that appends straight to a string; a member added to one must be added
 * to the other at the same place, or their bytes differ. An absent value is either left out or
 * written as null, chosen member by member. The functions share no state.
 */
#include "gateway/api/dto.hpp"

#include <charconv>
#include <cmath>

#include "core/json_text.hpp"
#include "database/text.hpp"
#include "gateway/path_redaction.hpp"

namespace corvane::gateway::api {

namespace {
// Keeps the key in the record with null when there is no value. Members that should vanish instead
// are guarded by an if at the point of assignment.
template <class T>
OJson opt_or_null(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

// The shortest decimal that reads back as the same 32-bit value, held as a
// double so that the writer prints exactly it; null when not finite.
OJson f32_json(float v) {
  // JSON has no form for NaN or infinity, so these become null before any digits are made.
  if (!std::isfinite(v)) return nullptr;
  char buf[64];
  // Going through text drops the noise of widening: 0.1f gives "0.1" and then the double 0.1,
  // while a plain cast would print 0.10000000149011612. The shortest form of a finite float is far
  // below 64 characters, so the result code is not looked at.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// An absent confidence drops the key, while one that is present but not finite is written as null
// by f32_json. append_segment keeps the same distinction.
OJson word_json(const database::WordTiming& w) {
  OJson j = OJson::object();
  j["word"] = w.word;
  j["startSec"] = w.start_sec;
  j["endSec"] = w.end_sec;
  if (w.confidence) j["confidence"] = f32_json(*w.confidence);
  return j;
}

// The "kind" value tells a reader which set of keys follows. Both folder and source paths go
// through path_file_name before they are written. Params that hold neither of the two alternatives
// would make std::get throw, so a new kind of job needs its own branch here.
OJson manifest_json(const jobs::JobParams& p) {
  OJson j = OJson::object();
  if (const auto* i = std::get_if<jobs::ImportParams>(&p)) {
    j["kind"] = "import";
    j["sourcePath"] = path_file_name(i->source_path);
    j["title"] = i->title;
    j["language"] = opt_or_null(i->language);
    j["model"] = opt_or_null(i->model);
    j["provider"] = opt_or_null(i->provider);
  } else {
    const auto& r = std::get<jobs::RetranscriptionParams>(p);
    j["kind"] = "retranscription";
    j["meetingId"] = r.meeting_id;
    j["meetingFolderPath"] = path_file_name(r.meeting_folder_path);
    j["language"] = opt_or_null(r.language);
    j["model"] = opt_or_null(r.model);
    j["provider"] = opt_or_null(r.provider);
    j["displayTitle"] = opt_or_null(r.display_title);
    // Unlike the optional members above it, this one is left out when absent, not written as null.
    if (r.span_start_s) j["spanStartS"] = *r.span_start_s;
  }
  return j;
}

// Keeps the key for a moment that has not come yet, such as the finish of a running job.
OJson time_or_null(const std::optional<jobs::Timestamp>& t) {
  return t ? OJson(jobs::format_timestamp(*t)) : OJson(nullptr);
}
}  // namespace

OJson to_json(const MeetingDto& m) {
  OJson j = OJson::object();
  j["id"] = m.id;
  j["title"] = m.title;
  j["created_at"] = m.created_at;
  j["updated_at"] = m.updated_at;
  j["status"] = m.status;
  return j;
}

std::string rfc3339_utc(const std::string& stored) {
  auto t = database::parse_datetime(stored);
  return t ? database::rfc3339(*t) : stored;
}

// The members are filled by position and all five are strings, so a change of their order in
// MeetingDto still compiles but puts values under the wrong keys.
MeetingDto meeting_dto_from_record(const database::MeetingDetails& m) {
  return {m.id, m.title, rfc3339_utc(m.created_at), rfc3339_utc(m.updated_at), m.status.value_or("completed")};
}

// The first three keys are always there; each later one appears only when its value is set.
// append_segment writes the same sequence by hand.
OJson to_json(const TranscriptSegmentDto& s) {
  OJson j = OJson::object();
  j["id"] = s.id;
  j["text"] = s.text;
  j["timestamp"] = s.timestamp;
  if (s.audio_start_time) j["audio_start_time"] = *s.audio_start_time;
  if (s.audio_end_time) j["audio_end_time"] = *s.audio_end_time;
  if (s.duration) j["duration"] = *s.duration;
  if (s.speaker) j["speaker"] = *s.speaker;
  if (s.speaker_display_name) j["speaker_display_name"] = *s.speaker_display_name;
  if (s.detected_meeting_speaker_id) j["detected_meeting_speaker_id"] = *s.detected_meeting_speaker_id;
  if (s.assigned_meeting_speaker_id) j["assigned_meeting_speaker_id"] = *s.assigned_meeting_speaker_id;
  // A list that is set but empty gives "words":[], which a reader can tell from a segment with no
  // word timings, where the key is missing.
  if (s.words) {
    OJson words = OJson::array();
    for (const auto& w : *s.words) words.push_back(word_json(w));
    j["words"] = std::move(words);
  }
  return j;
}

// speaker_display_name is not filled from the row, so the key stays out of the JSON unless the
// caller sets the name afterwards.
TranscriptSegmentDto transcript_segment_dto_from_entry(const database::MeetingTranscript& e) {
  TranscriptSegmentDto d;
  d.id = e.id;
  d.text = e.text;
  d.timestamp = e.timestamp;
  d.audio_start_time = e.audio_start_time;
  d.audio_end_time = e.audio_end_time;
  d.duration = e.duration;
  d.speaker = e.speaker;
  d.detected_meeting_speaker_id = e.detected_meeting_speaker_id;
  d.assigned_meeting_speaker_id = e.assigned_meeting_speaker_id;
  d.words = e.words;
  return d;
}

OJson to_json(const TranscriptResponse& t) {
  OJson j = OJson::object();
  j["meeting_id"] = t.meeting_id;
  j["title"] = t.title;
  // The array is made up front so that a transcript without segments still has "segments":[] and
  // not a missing key.
  OJson segs = OJson::array();
  for (const auto& s : t.segments) segs.push_back(to_json(s));
  j["segments"] = std::move(segs);
  return j;
}

namespace {

// A 32-bit value as f32_json gives it to the writer: its shortest decimal,
// read back as a double.
void append_f32(std::string& out, float v) {
  // Must give the same result as f32_json, including null for a value that is not finite.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  append_json_number(out, d);
}

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 are enough and the
// conversion cannot run out of room.
void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Each later member brings its own leading comma. This works because "id" is always written first,
// so no check for a first member is needed.
void append_segment(std::string& out, const TranscriptSegmentDto& s) {
  out += "{\"id\":";
  append_json_string(out, s.id);
  out += ",\"text\":";
  append_json_string(out, s.text);
  out += ",\"timestamp\":";
  append_json_string(out, s.timestamp);
  // The key argument is raw JSON text with its comma, quotes and colon, and is not escaped; only
  // fixed literals belong there.
  auto number = [&](const char* key, const std::optional<double>& v) {
    if (!v) return;
    out += key;
    append_json_number(out, *v);
  };
  number(",\"audio_start_time\":", s.audio_start_time);
  number(",\"audio_end_time\":", s.audio_end_time);
  number(",\"duration\":", s.duration);
  if (s.speaker) {
    out += ",\"speaker\":";
    append_json_string(out, *s.speaker);
  }
  if (s.speaker_display_name) {
    out += ",\"speaker_display_name\":";
    append_json_string(out, *s.speaker_display_name);
  }
  if (s.detected_meeting_speaker_id) {
    out += ",\"detected_meeting_speaker_id\":";
    append_int(out, *s.detected_meeting_speaker_id);
  }
  if (s.assigned_meeting_speaker_id) {
    out += ",\"assigned_meeting_speaker_id\":";
    append_int(out, *s.assigned_meeting_speaker_id);
  }
  if (s.words) {
    out += ",\"words\":[";
    for (std::size_t i = 0; i < s.words->size(); ++i) {
      const auto& w = (*s.words)[i];
      // Every word but the first starts with a comma: index 0 opens with a brace alone.
      out += i ? ",{\"word\":" : "{\"word\":";
      append_json_string(out, w.word);
      out += ",\"startSec\":";
      append_json_number(out, w.start_sec);
      out += ",\"endSec\":";
      append_json_number(out, w.end_sec);
      if (w.confidence) {
        out += ",\"confidence\":";
        append_f32(out, *w.confidence);
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

std::string transcript_response_text(const TranscriptResponse& t) {
  // An estimate that saves regrowing the string, not a limit. A segment with a 36-byte id, 100
  // bytes of text and a 24-byte timestamp counts 192 + 160 = 352, and ten words add 640. Escapes
  // or long speaker names can exceed it, at the cost of another allocation.
  std::size_t size = 64 + t.meeting_id.size() + t.title.size();
  for (const auto& s : t.segments) {
    size += 192 + s.id.size() + s.text.size() + s.timestamp.size();
    if (s.words) size += s.words->size() * 64;
  }
  std::string out;
  out.reserve(size);
  out += "{\"meeting_id\":";
  append_json_string(out, t.meeting_id);
  out += ",\"title\":";
  append_json_string(out, t.title);
  out += ",\"segments\":[";
  for (std::size_t i = 0; i < t.segments.size(); ++i) {
    if (i) out += ',';
    append_segment(out, t.segments[i]);
  }
  out += "]}";
  return out;
}

OJson to_json(const SearchResultDto& r) {
  OJson j = OJson::object();
  j["meeting_id"] = r.meeting_id;
  j["title"] = r.title;
  j["match_context"] = r.match_context;
  j["timestamp"] = r.timestamp;
  if (r.audio_start_time) j["audio_start_time"] = *r.audio_start_time;
  return j;
}

// With no hits the answer is {"results":[]}, 14 bytes, which fits the starting estimate of 16.
// Keys and their order must match to_json of SearchResultDto.
std::string search_response_text(const std::vector<SearchResultDto>& results) {
  std::size_t size = 16;
  for (const auto& r : results)
    size += 96 + r.meeting_id.size() + r.title.size() + r.match_context.size() + r.timestamp.size();
  std::string out;
  out.reserve(size);
  out += "{\"results\":[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    out += i ? ",{\"meeting_id\":" : "{\"meeting_id\":";
    append_json_string(out, r.meeting_id);
    out += ",\"title\":";
    append_json_string(out, r.title);
    out += ",\"match_context\":";
    append_json_string(out, r.match_context);
    out += ",\"timestamp\":";
    append_json_string(out, r.timestamp);
    if (r.audio_start_time) {
      out += ",\"audio_start_time\":";
      append_json_number(out, *r.audio_start_time);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

OJson to_json(const SummaryDto& s) {
  OJson j = OJson::object();
  j["meeting_id"] = s.meeting_id;
  j["status"] = s.status;
  // A result that is set but holds JSON null still writes the key; only an unset one leaves it
  // out.
  if (s.result) j["result"] = OJson(*s.result);
  if (s.error) j["error"] = *s.error;
  if (s.regeneration_failed) j["regeneration_failed"] = true;
  j["updated_at"] = s.updated_at;
  return j;
}

// Here run_id and error stay in the record as null when absent, unlike the error of a summary,
// which is left out.
OJson to_json(const OperationStatusDto& o) {
  OJson j = OJson::object();
  j["operation_id"] = o.operation_id;
  j["state"] = o.state;
  j["terminal"] = o.terminal;
  j["run_id"] = opt_or_null(o.run_id);
  j["created_at"] = o.created_at;
  j["updated_at"] = o.updated_at;
  j["error"] = opt_or_null(o.error);
  j["content_available"] = o.content_available;
  return j;
}

// All keys are written for every job, with null for what is absent, so a reader can count on a
// fixed shape. Only the nested manifest varies with the kind of job.
OJson job_dto(const jobs::JobSnapshot& s) {
  OJson j = OJson::object();
  j["id"] = s.id;
  j["kind"] = std::string(jobs::to_string(s.kind));
  j["state"] = std::string(jobs::to_string(s.state));
  j["resource_class"] = std::string(jobs::to_string(s.resource_class));
  j["display_title"] = s.display_title;
  j["provider"] = s.provider;
  j["model"] = opt_or_null(s.model);
  j["meeting_id"] = opt_or_null(s.meeting_id);
  j["stage"] = s.stage;
  j["progress"] = f32_json(s.progress);
  // Message and error are free text that may have paths inside, so both pass through
  // redact_message_paths instead of being copied.
  j["message"] = s.message ? OJson(redact_message_paths(*s.message)) : OJson(nullptr);
  j["error"] = s.error ? OJson(redact_message_paths(*s.error)) : OJson(nullptr);
  j["created_at"] = jobs::format_timestamp(s.created_at);
  j["started_at"] = time_or_null(s.started_at);
  j["finished_at"] = time_or_null(s.finished_at);
  j["retry_manifest"] = s.retry_manifest ? manifest_json(*s.retry_manifest) : OJson(nullptr);
  j["superseded_by"] = opt_or_null(s.superseded_by);
  j["is_retryable"] = s.is_retryable;
  j["requested_speaker_count"] = opt_or_null(s.requested_speaker_count);
  j["origin"] = std::string(jobs::to_string(s.origin));
  return j;
}

OJson job_id_response(const std::string& job_id) {
  OJson j = OJson::object();
  j["job_id"] = job_id;
  return j;
}

OJson to_json(const RecordingStateDto& r) {
  OJson j = OJson::object();
  j["state"] = r.state;
  j["active_meeting_id"] = opt_or_null(r.active_meeting_id);
  j["last_error"] = opt_or_null(r.last_error);
  return j;
}

}  // namespace corvane::gateway::api
