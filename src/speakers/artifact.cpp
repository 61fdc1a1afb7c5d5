/*
 * Turns diarization.json text into a DiarizationArtifact and back. Parsing first builds a JSON
 * tree with the depth limit below, then read_artifact walks it and hands nested records to
 * read_speaker and read_segment through read_list. The readers report a bad value by throwing, and
 * parse_diarization_artifact is where those exceptions become an error result, so a partly filled
 * artifact does not reach the caller. Serializing builds the tree by hand, and the order of its
 * assignments is the order of the keys in the file.
 */
#include "speakers/artifact.hpp"

#include <cmath>

#include "core/record_reader.hpp"

namespace corvane::speakers {

namespace {

using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

constexpr std::size_t kMaxDepth = 128;

std::uint64_t read_u64(const json& v) { return rec::read_uint(v, UINT64_MAX, "u64"); }
std::int64_t read_i64(const json& v) { return rec::read_int(v, INT64_MIN, INT64_MAX, "i64"); }

MatchState read_match_state(const json& v) {
  // The position in this list is the enum's numeric value: "no_match" is found at index 2 and cast
  // to MatchState::None, which is 2. Reordering either side alone would swap states without any
  // error.
  static const std::vector<std::string_view> names{"strong_match", "ambiguous_match", "no_match"};
  // Also the externally tagged unit form {"no_match": null}.
  const json* tag = &v;
  // Declared outside the branch because tag may point at it until the function ends.
  json key;
  // One member with a null value is unwrapped to its key. An object of any other shape keeps tag
  // on v and fails the string test below.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    key = v.begin().key();
    tag = &key;
  }
  if (!tag->is_string()) rec::fail_type(v, "enum MatchState");
  const auto s = tag->get<std::string>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (s == names[i]) return static_cast<MatchState>(i);
  rec::fail_at(v, "unknown variant `" + s + "`, expected one of `strong_match`, `ambiguous_match`, `no_match`");
}

// A record's field, or null when it is absent.
std::optional<const json*> present(const rec::ObjectReader& r, std::string_view field) {
  const json* v = r.find(field);
  // Tests the pointer and not the value behind it, so the caller still has to check the value's
  // JSON type.
  if (!v) return std::nullopt;
  return v;
}

// The positional form may stop early for trailing optional fields: at least
// `min` values of `total`.
void check_length(const json& v, std::string_view name, std::size_t min, std::size_t total) {
  // Only the array form has a length to judge; an object passes through to the ObjectReader.
  if (!v.is_array()) return;
  if (v.size() < min)
    rec::fail_at(v, "invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(name) + " with " +
                        std::to_string(total) + " elements");
  if (v.size() > total)
    rec::fail_at(v, "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
}

MeetingSpeakerArtifact read_speaker(const json& v) {
  // The last two of the 14 fields, embedding and embedding_dim, may be left off an array. Optional
  // fields further forward, such as bound_profile_id, still need their place, since required ones
  // follow them.
  check_length(v, "MeetingSpeakerArtifact", 12, 14);
  // The names stand in declaration order because the array form is matched by position. A new
  // field has to go at the same place here and in the struct, and the two limits above change with
  // it.
  rec::ObjectReader r(v, "MeetingSpeakerArtifact",
                      {"speaker_key", "local_speaker_id", "display_order", "default_label", "bound_profile_id",
                       "match_state", "match_confidence", "candidate_profile_id", "color_token",
                       "preview_start_seconds", "preview_end_seconds", "sample_quote", "embedding", "embedding_dim"},
                      false, true);
  MeetingSpeakerArtifact s;
  s.speaker_key = r.req("speaker_key", rec::read_string);
  s.local_speaker_id = r.req("local_speaker_id", read_u64);
  s.display_order = r.req("display_order", read_u64);
  s.default_label = r.req("default_label", rec::read_string);
  s.bound_profile_id = r.opt("bound_profile_id", read_i64);
  s.match_state = r.req("match_state", read_match_state);
  s.match_confidence = r.opt("match_confidence", rec::read_f64);
  s.candidate_profile_id = r.opt("candidate_profile_id", read_i64);
  s.color_token = r.req("color_token", rec::read_string);
  s.preview_start_seconds = r.opt("preview_start_seconds", rec::read_f64);
  s.preview_end_seconds = r.opt("preview_end_seconds", rec::read_f64);
  s.sample_quote = r.opt("sample_quote", rec::read_string);
  // An absent embedding leaves the vector empty, so it reads the same as an empty array.
  if (auto e = present(r, "embedding")) {
    const json& arr = **e;
    if (!arr.is_array()) rec::fail_type(arr, "a sequence");
    s.embedding.reserve(arr.size());
    for (const auto& x : arr) s.embedding.push_back(rec::read_f32(x));
  }
  // Kept as stored; it is not compared with the number of values in embedding.
  s.embedding_dim = r.opt("embedding_dim", read_u64);
  return s;
}

DiarizedSegmentArtifact read_segment(const json& v) {
  // All three fields are read as required, so there are no trailing optional ones for check_length
  // to allow.
  rec::ObjectReader r(v, "DiarizedSegmentArtifact", {"speaker_key", "start_seconds", "end_seconds"});
  DiarizedSegmentArtifact s;
  s.speaker_key = r.req("speaker_key", rec::read_string);
  s.start_seconds = r.req("start_seconds", rec::read_f64);
  s.end_seconds = r.req("end_seconds", rec::read_f64);
  return s;
}

template <class T, class F>
std::vector<T> read_list(const json& v, F reader) {
  if (!v.is_array()) rec::fail_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  // A reader that throws on one element abandons the whole list.
  for (const auto& x : v) out.push_back(reader(x));
  return out;
}

DiarizationArtifact read_artifact(const json& v) {
  // Five values reach up to meeting_speakers; diarized_segments and source_audio_sha256 may be
  // left off the end.
  check_length(v, "DiarizationArtifact", 5, 7);
  rec::ObjectReader r(v, "DiarizationArtifact",
                      {"version", "engine", "created_at", "speaker_order", "meeting_speakers", "diarized_segments",
                       "source_audio_sha256"},
                      false, true);
  DiarizationArtifact a;
  // The UINT32_MAX bound is what lets the cast keep the full value. The number is not compared
  // with kArtifactVersion.
  a.version = static_cast<std::uint32_t>(r.req("version", [](const json& x) { return rec::read_uint(x, UINT32_MAX, "u32"); }));
  a.engine = r.req("engine", rec::read_string);
  a.created_at = r.req("created_at", rec::read_string);
  a.speaker_order = r.req("speaker_order", [](const json& x) { return read_list<std::string>(x, rec::read_string); });
  a.meeting_speakers =
      r.req("meeting_speakers", [](const json& x) { return read_list<MeetingSpeakerArtifact>(x, read_speaker); });
  // Absent turns stay distinct from an empty list here, although has_segments() answers false for
  // both.
  a.diarized_segments =
      r.opt("diarized_segments", [](const json& x) { return read_list<DiarizedSegmentArtifact>(x, read_segment); });
  a.source_audio_sha256 = r.opt("source_audio_sha256", rec::read_string);
  return a;
}

ordered_json number_or_null(const std::optional<double>& v) {
  // JSON has no notation for NaN or infinity, so these take the same form as an absent value.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}
template <class T>
ordered_json value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

// These strings must equal the names read_match_state accepts, or a written file could not be read
// back. None shares the final return with any value outside the enumerators.
std::string_view to_string(MatchState s) {
  switch (s) {
    case MatchState::Strong: return "strong_match";
    case MatchState::Ambiguous: return "ambiguous_match";
    case MatchState::None: break;
  }
  return "no_match";
}

Result<DiarizationArtifact> parse_diarization_artifact(std::string_view text) {
  try {
    // One JSON value with only whitespace after it; a key twice in one
    // object and nesting deeper than 128 are refused.
    const json doc = rec::parse_text(text, kMaxDepth);
    return rec::read_parsed(text, doc, read_artifact);
  } catch (const RecordError& e) {
    return Error::invalid(e.what());
  } catch (const nlohmann::ordered_json::exception& e) {
    // The JSON library's own exceptions, such as a type error, get a second handler so that they
    // too end as an error result.
    return Error::invalid(e.what());
  }
}

std::string serialize_diarization_artifact(const DiarizationArtifact& a) {
  ordered_json speakers = ordered_json::array();
  for (const auto& s : a.meeting_speakers) {
    ordered_json emb = ordered_json::array();
    // A non-finite component becomes null in its own place, which keeps the index of the
    // components after it.
    for (float x : s.embedding) emb.push_back(std::isfinite(x) ? ordered_json(rec::f32_as_f64(x)) : ordered_json());
    ordered_json o;
    o["speaker_key"] = s.speaker_key;
    o["local_speaker_id"] = s.local_speaker_id;
    o["display_order"] = s.display_order;
    o["default_label"] = s.default_label;
    o["bound_profile_id"] = value_or_null(s.bound_profile_id);
    o["match_state"] = to_string(s.match_state);
    o["match_confidence"] = number_or_null(s.match_confidence);
    o["candidate_profile_id"] = value_or_null(s.candidate_profile_id);
    o["color_token"] = s.color_token;
    o["preview_start_seconds"] = number_or_null(s.preview_start_seconds);
    o["preview_end_seconds"] = number_or_null(s.preview_end_seconds);
    o["sample_quote"] = value_or_null(s.sample_quote);
    o["embedding"] = std::move(emb);
    o["embedding_dim"] = value_or_null(s.embedding_dim);
    speakers.push_back(std::move(o));
  }
  ordered_json out;
  out["version"] = a.version;
  out["engine"] = a.engine;
  out["created_at"] = a.created_at;
  out["speaker_order"] = a.speaker_order;
  out["meeting_speakers"] = std::move(speakers);
  // This key is left out when there are no turns to speak of, while an empty list is written as
  // []. The other optional fields are written as null instead.
  if (a.diarized_segments) {
    ordered_json segs = ordered_json::array();
    for (const auto& s : *a.diarized_segments) {
      ordered_json o;
      o["speaker_key"] = s.speaker_key;
      o["start_seconds"] = std::isfinite(s.start_seconds) ? ordered_json(s.start_seconds) : ordered_json();
      o["end_seconds"] = std::isfinite(s.end_seconds) ? ordered_json(s.end_seconds) : ordered_json();
      segs.push_back(std::move(o));
    }
    out["diarized_segments"] = std::move(segs);
  }
  out["source_audio_sha256"] = value_or_null(a.source_audio_sha256);
  // Every string has to be valid UTF-8: dump throws on other bytes, and that exception goes to the
  // caller.
  return out.dump(2);
}

}  // namespace corvane::speakers
