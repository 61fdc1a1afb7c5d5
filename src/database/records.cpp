#include "database/records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace corvane::database {

using nlohmann::json;

void to_json(json& j, const WordTiming& w) {
  j = json::object();
  j["word"] = w.word;
  j["startSec"] = w.start_sec;
  j["endSec"] = w.end_sec;
  if (w.confidence) j["confidence"] = *w.confidence;
}

void from_json(const json& j, WordTiming& w) {
  w.word = j.at("word").get<std::string>();
  w.start_sec = j.at("startSec").get<double>();
  w.end_sec = j.at("endSec").get<double>();
  if (auto it = j.find("confidence"); it != j.end() && !it->is_null()) {
    w.confidence = it->get<float>();
  } else {
    w.confidence.reset();
  }
}

template <class T>
static void put_opt(json& j, const char* k, const std::optional<T>& v) {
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

void from_json(const json& j, TranscriptSegment& s) {
  s.id = j.at("id").get<std::string>();
  s.text = j.at("text").get<std::string>();
  s.timestamp = j.at("timestamp").get<std::string>();
  get_opt(j, "audio_start_time", s.audio_start_time);
  get_opt(j, "audio_end_time", s.audio_end_time);
  get_opt(j, "duration", s.duration);
  get_opt(j, "speaker", s.speaker);
  get_opt(j, "sequence_id", s.sequence_id);
  get_opt(j, "words", s.words);
}

static void write_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += json(v).dump();
}

std::string encode_words(const std::vector<WordTiming>& words) {
  std::string out = "[";
  bool first = true;
  for (const auto& w : words) {
    if (!first) out += ',';
    first = false;
    out += "{\"word\":";
    out += json(w.word).dump(-1, ' ', false, json::error_handler_t::replace);
    out += ",\"startSec\":";
    write_number(out, w.start_sec);
    out += ",\"endSec\":";
    write_number(out, w.end_sec);
    if (w.confidence) {
      out += ",\"confidence\":";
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
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  try {
    return j.get<std::vector<WordTiming>>();
  } catch (const json::exception&) {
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
  j["transcripts"] = d.transcripts;
  put_opt(j, "audio_purged_at", d.audio_purged_at);
  put_opt(j, "status", d.status);
  put_opt(j, "interrupted_dismissed_at", d.interrupted_dismissed_at);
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
}

}  // namespace corvane::database
