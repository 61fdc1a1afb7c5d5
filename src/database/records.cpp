/*
 * Converts the meeting store's records to and from JSON through the to_json and from_json
 * overloads that nlohmann finds by argument type, so assigning a vector of records, or calling get
 * for one, ends up here. Writing starts from a fresh ordered object, so the order of the
 * assignments is the order of the keys in the output. An optional field without a value leaves its
 * key out instead of writing null. Reading goes through rec::ObjectReader and reports bad input by
 * throwing, while decode_words turns such a failure into none. Word timings also have a text form
 * for the database column, written by encode_words and read back by decode_words.
 */
#include "database/records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"

namespace corvane::database {

using json = nlohmann::ordered_json;

// A 32-bit confidence as the double whose shortest text is the float's own
// shortest text (0.9f is written 0.9, not 0.8999999761581421).
static double confidence_value(float f) {
  // JSON has no form for infinity or NaN. nlohmann writes a NaN double as null, so the key stays
  // present with a null value.
  if (!std::isfinite(f)) return std::numeric_limits<double>::quiet_NaN();
  // Going through text is what drops the extra digits; a plain cast from float to double would
  // keep them.
  return std::strtod(fmt::format("{}", f).c_str(), nullptr);
}

void to_json(json& j, const WordTiming& w) {
  j = json::object();
  j["word"] = w.word;
  j["startSec"] = w.start_sec;
  j["endSec"] = w.end_sec;
  // Only an absent confidence drops the key; a present 0.0 is still written.
  if (w.confidence) j["confidence"] = confidence_value(*w.confidence);
}

void from_json(const json& j, WordTiming& w) {
  rec::ObjectReader r(j, "WordTiming", {"word", "startSec", "endSec", "confidence"});
  w.word = r.req("word", rec::read_string);
  w.start_sec = r.req("startSec", rec::read_f64);
  w.end_sec = r.req("endSec", rec::read_f64);
  w.confidence = r.opt("confidence", rec::read_f32);
}

template <class T>
static void put_opt(json& j, const char* k, const std::optional<T>& v) {
  // Assigning *v picks the to_json of T, so a vector of WordTiming becomes an array of objects by
  // the overload above.
  if (v) j[k] = *v;
}
template <class T>
static void get_opt(const json& j, const char* k, std::optional<T>& v) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) {
    v.reset();
  } else {
    v = it->get<T>();
  }
}

void to_json(json& j, const TranscriptSegment& s) {
  j = json::object();
  j["id"] = s.id;
  j["text"] = s.text;
  j["timestamp"] = s.timestamp;
  put_opt(j, "audio_start_time", s.audio_start_time);
  put_opt(j, "audio_end_time", s.audio_end_time);
  put_opt(j, "duration", s.duration);
  put_opt(j, "speaker", s.speaker);
  put_opt(j, "sequence_id", s.sequence_id);
  put_opt(j, "words", s.words);
}

// Builds the segment in a local and moves it into s at the very end, so a throw from any field
// leaves the caller's segment as it was.
void from_json(const json& j, TranscriptSegment& s) {
  static constexpr const char* kDefaultTimestamp = "1970-01-01T00:00:00Z";
  auto default_timestamp = [] {
    CV_WARN("app_lib::api::api",
            "TranscriptSegment.timestamp was absent; defaulting to epoch sentinel (1970-01-01T00:00:00Z). Caller "
            "should supply an explicit wall-clock.");
    return std::string(kDefaultTimestamp);
  };
  // An array of just id and text takes the default before it fails on its length.
  if (j.is_array() && j.size() == 2 && j[0].is_string() && j[1].is_string()) (void)default_timestamp();
  rec::ObjectReader r(
      j, "TranscriptSegment",
      {"id", "text", "timestamp", "audio_start_time", "audio_end_time", "duration", "speaker", "sequence_id", "words"});
  TranscriptSegment out;
  out.id = r.req("id", rec::read_string);
  out.text = r.req("text", rec::read_string);
  // Looks the key up with find instead of opt because absent and null differ here: a missing key
  // takes the default, while a null is handed to read_string.
  const json* ts = r.find("timestamp");
  out.timestamp = ts ? rec::read_string(*ts) : default_timestamp();
  out.audio_start_time = r.opt("audio_start_time", rec::read_f64);
  out.audio_end_time = r.opt("audio_end_time", rec::read_f64);
  out.duration = r.opt("duration", rec::read_f64);
  out.speaker = r.opt("speaker", rec::read_string);
  // The bound is the whole unsigned 64-bit range, since the field is a std::uint64_t.
  out.sequence_id = r.opt("sequence_id", [](const json& v) { return rec::read_uint(v, UINT64_MAX, "u64"); });
  out.words = r.opt("words", [](const json& v) {
    if (!v.is_array()) rec::fail_type(v, "a sequence");
    std::vector<WordTiming> words;
    words.reserve(v.size());
    // A bad timing throws out of the lambda and fails the whole segment, not just its words.
    for (const auto& e : v) words.push_back(e.get<WordTiming>());
    return words;
  });
  s = std::move(out);
}

std::vector<TranscriptSegment> read_transcript_segments(const json& values) {
  if (!values.is_array()) rec::fail_type(values, "a sequence");
  std::vector<TranscriptSegment> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(v.get<TranscriptSegment>());
  return out;
}

// Writes the text by hand with the same keys in the same order as to_json for WordTiming, so both
// must change together. An empty list gives "[]", which decode_words reads back as an empty list,
// not as none.
std::string encode_words(const std::vector<WordTiming>& words) {
  std::string out = "[";
  bool first = true;
  for (const auto& w : words) {
    if (!first) out += ',';
    first = false;
    out += "{\"word\":";
    append_json_string(out, w.word);
    out += ",\"startSec\":";
    append_json_number(out, w.start_sec);
    out += ",\"endSec\":";
    append_json_number(out, w.end_sec);
    if (w.confidence) {
      out += ",\"confidence\":";
      // fmt would print "nan" or "inf" here, and either would make the whole stored array
      // unparsable.
      if (!std::isfinite(*w.confidence)) {
        out += "null";
      } else {
        out += fmt::format("{}", *w.confidence);  // shortest form of the float
      }
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::optional<std::vector<WordTiming>> decode_words(const std::string& text) {
  // With exceptions switched off, malformed text comes back as a discarded value, so an empty
  // string ends as none through the check below.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  // The text may be valid JSON and still hold a bad timing, for instance [1]; from_json then
  // throws, and the whole list becomes none instead of a partial one.
  try {
    return j.get<std::vector<WordTiming>>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void to_json(json& j, const MeetingTranscript& t) {
  j = json::object();
  j["id"] = t.id;
  j["text"] = t.text;
  j["timestamp"] = t.timestamp;
  put_opt(j, "audio_start_time", t.audio_start_time);
  put_opt(j, "audio_end_time", t.audio_end_time);
  put_opt(j, "duration", t.duration);
  put_opt(j, "speaker", t.speaker);
  put_opt(j, "detected_meeting_speaker_id", t.detected_meeting_speaker_id);
  put_opt(j, "assigned_meeting_speaker_id", t.assigned_meeting_speaker_id);
  put_opt(j, "words", t.words);
}

void to_json(json& j, const MeetingDetails& d) {
  j = json::object();
  j["id"] = d.id;
  j["title"] = d.title;
  j["created_at"] = d.created_at;
  j["updated_at"] = d.updated_at;
  // Unlike the optional fields, this key is written even for a meeting without lines, as an empty
  // array.
  j["transcripts"] = d.transcripts;
  put_opt(j, "audio_purged_at", d.audio_purged_at);
  put_opt(j, "status", d.status);
  put_opt(j, "interrupted_dismissed_at", d.interrupted_dismissed_at);
  put_opt(j, "transcript_changed_at", d.transcript_changed_at);
}

void to_json(json& j, const UsageStats& s) {
  j = json::object();
  j["meetingCount"] = s.meeting_count;
  j["totalRecordingSeconds"] = s.total_recording_seconds;
  j["meetingsWithTranscript"] = s.meetings_with_transcript;
  j["totalTranscriptChars"] = s.total_transcript_chars;
  j["summariesGenerated"] = s.summaries_generated;
}

void to_json(json& j, const TranscriptSearchResult& r) {
  j = json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["matchContext"] = r.match_context;
  j["timestamp"] = r.timestamp;
  put_opt(j, "audioStartTime", r.audio_start_time);
  // There is no default branch, so a new SearchHitKind needs its own case here; without one the
  // result would carry no "kind" key.
  switch (r.kind) {
    case SearchHitKind::Title: j["kind"] = "title"; break;
    case SearchHitKind::Text: j["kind"] = "text"; break;
    case SearchHitKind::Speaker: j["kind"] = "speaker"; break;
    case SearchHitKind::Channel: j["kind"] = "channel"; break;
  }
}

}  // namespace corvane::database
