// Strict readers and writers of the configuration records.
#include "config/records.hpp"

#include "config/detail/json_rules.hpp"
#include "config/records_json.hpp"
#include "core/record_reader.hpp"
#include "core/records.hpp"

namespace corvane::config {

using detail::check_array_length;
using detail::f32_for_record;
using detail::f32_widened;
using detail::Fields;
using detail::json;
using detail::ojson;
using detail::read_bool;
using detail::read_f32;
using detail::read_f64;
using detail::read_opt_bool;
using detail::read_opt_f32;
using detail::read_opt_string;
using detail::read_string;
using detail::read_u32;
using detail::read_u64;
using detail::ReadError;
using detail::type_error;

// Sets just the word list; the other fields keep the struct's own defaults. Both words carry their
// own threshold and no category.
CustomWordsConfigData default_custom_words_config() {
  CustomWordsConfigData c;
  c.words = {CustomWordData{"Corvane", std::nullopt, 0.3f}, CustomWordData{"Brannock", std::nullopt, 0.18f}};
  return c;
}

std::vector<std::string> default_ignored_apps() {
  // Process names (PulseAudio `application.process.binary`) of the recorders
  // and audio tools that use the microphone without being a meeting.
  return {"obs", "streamlabs", "loom", "camtasia", "sharex", "bandicam", "voicemeeter", "audacity", "snippingtool"};
}

namespace {

// The readers below report bad input by throwing, and this is where that becomes an error result.
// The record under construction is lost with the exception, so callers do not see a half-filled
// one. Exceptions of other types, such as std::bad_alloc, pass through.
template <class T, class F>
Result<T> guarded(F&& f) {
  try {
    return f();
  } catch (const ReadError& e) {
    return Error::failed(e.what());
  } catch (const nlohmann::ordered_json::exception& e) {
    return Error::failed(e.what());
  }
}

// ---- VadConfigData ----
const std::initializer_list<std::string_view> kVadFields = {
    "enabled", "prefill_frames", "onset_frames", "hangover_frames", "speech_threshold", "silence_threshold",
    "redemption_time_ms"};

// Accepts the record as an object or as an array of its values in the order of kVadFields.
// `deny_unknown` matters for the object form alone, since array elements have no names. The other
// record readers follow the same two-form pattern, so a new field has to be added to both
// branches, the field list and the length check.
VadConfigData read_vad(const json& v, bool deny_unknown) {
  VadConfigData c;
  if (v.is_object()) {
    Fields f(v, kVadFields, deny_unknown);
    c.enabled = read_bool(f.require("enabled"));
    c.prefill_frames = read_u64(f.require("prefill_frames"));
    c.onset_frames = read_u64(f.require("onset_frames"));
    c.hangover_frames = read_u64(f.require("hangover_frames"));
    c.speech_threshold = read_f32(f.require("speech_threshold"));
    c.silence_threshold = read_f32(f.require("silence_threshold"));
    c.redemption_time_ms = read_u32(f.require("redemption_time_ms"));
  } else if (v.is_array()) {
    // The two numbers are the least and greatest length. The check has to come before the
    // indexing, because operator[] on a const JSON array does not test its bounds.
    check_array_length(v, 7, 7, "struct VadConfigData with 7 elements");
    c.enabled = read_bool(v[0]);
    c.prefill_frames = read_u64(v[1]);
    c.onset_frames = read_u64(v[2]);
    c.hangover_frames = read_u64(v[3]);
    c.speech_threshold = read_f32(v[4]);
    c.silence_threshold = read_f32(v[5]);
    c.redemption_time_ms = read_u32(v[6]);
  } else {
    type_error(v, "struct VadConfigData");
  }
  return c;
}

// Builds the record form, used for the value, the compact string and the pretty text. Floats go
// through f32_for_record here and through f32_widened in vad_section, so a new float field needs
// the matching helper in each.
ojson vad_value(const VadConfigData& c) {
  ojson o = ojson::object();
  o["enabled"] = c.enabled;
  o["prefill_frames"] = c.prefill_frames;
  o["onset_frames"] = c.onset_frames;
  o["hangover_frames"] = c.hangover_frames;
  o["speech_threshold"] = f32_for_record(c.speech_threshold);
  o["silence_threshold"] = f32_for_record(c.silence_threshold);
  o["redemption_time_ms"] = c.redemption_time_ms;
  return o;
}

// The same keys as vad_value, built for config_section_value, which sorts them afterwards; the
// order of these lines does not reach its result.
json vad_section(const VadConfigData& c) {
  json o = json::object();
  o["enabled"] = c.enabled;
  o["prefill_frames"] = c.prefill_frames;
  o["onset_frames"] = c.onset_frames;
  o["hangover_frames"] = c.hangover_frames;
  o["speech_threshold"] = f32_widened(c.speech_threshold);
  o["silence_threshold"] = f32_widened(c.silence_threshold);
  o["redemption_time_ms"] = c.redemption_time_ms;
  return o;
}

// ---- InitialPromptConfigData ----
InitialPromptConfigData read_prompt(const json& v, bool deny_unknown) {
  // Stricter than load_initial_prompt_config: there a bad key falls back to its default, here it
  // fails the whole read. Both keys are required in either mode.
  InitialPromptConfigData c;
  if (v.is_object()) {
    Fields f(v, {"enabled", "default_prompt"}, deny_unknown);
    c.enabled = read_bool(f.require("enabled"));
    c.default_prompt = read_string(f.require("default_prompt"));
  } else if (v.is_array()) {
    check_array_length(v, 2, 2, "struct InitialPromptConfigData with 2 elements");
    c.enabled = read_bool(v[0]);
    c.default_prompt = read_string(v[1]);
  } else {
    type_error(v, "struct InitialPromptConfigData");
  }
  return c;
}

ojson prompt_value(const InitialPromptConfigData& c) {
  ojson o = ojson::object();
  o["enabled"] = c.enabled;
  o["default_prompt"] = c.default_prompt;
  return o;
}

// Has no float fields, so it differs from prompt_value only in the JSON type it builds.
json prompt_section(const InitialPromptConfigData& c) {
  return json{{"enabled", c.enabled}, {"default_prompt", c.default_prompt}};
}

// ---- CustomWordsConfigData ----
CustomWordData read_word(const json& v) {
  // Unknown keys inside a word are let through even when the surrounding record refuses them,
  // because the flag is fixed to false and the caller's setting is not passed down. `category` and
  // `threshold` may be absent, which leaves the struct's defaults.
  CustomWordData w;
  if (v.is_object()) {
    Fields f(v, {"word", "category", "threshold"}, false);
    w.word = read_string(f.require("word"));
    if (const json* c = f.get("category")) w.category = read_opt_string(*c);
    if (const json* t = f.get("threshold")) w.threshold = read_opt_f32(*t);
  } else if (v.is_array()) {
    // `category` needs its element (null for none); `threshold` may be left off.
    check_array_length(v, 2, 3, "struct CustomWordData with 3 elements");
    w.word = read_string(v[0]);
    w.category = read_opt_string(v[1]);
    // ["Foo", null] is accepted and leaves `threshold` as it was; ["Foo", null, 0.3] sets it.
    // ["Foo"] is too short for the length check above.
    if (v.size() > 2) w.threshold = read_opt_f32(v[2]);
  } else {
    type_error(v, "struct CustomWordData");
  }
  return w;
}

std::vector<CustomWordData> read_word_list(const json& v) {
  // type_error is relied on not to return: the code after it treats `v` as an array.
  if (!v.is_array()) type_error(v, "a sequence");
  std::vector<CustomWordData> out;
  out.reserve(v.size());
  // Order and duplicates are kept, and one bad word fails the whole list. An empty array gives an
  // empty list.
  for (const auto& e : v) out.push_back(read_word(e));
  return out;
}

// `words` is required, so the list that is read replaces whatever the struct starts with;
// default_custom_words_config is not consulted, and an empty array really means no words.
CustomWordsConfigData read_custom_words(const json& v, bool deny_unknown) {
  CustomWordsConfigData c;
  if (v.is_object()) {
    Fields f(v, {"enabled", "matching_threshold", "words"}, deny_unknown);
    c.enabled = read_bool(f.require("enabled"));
    c.matching_threshold = read_f32(f.require("matching_threshold"));
    c.words = read_word_list(f.require("words"));
  } else if (v.is_array()) {
    check_array_length(v, 3, 3, "struct CustomWordsConfigData with 3 elements");
    c.enabled = read_bool(v[0]);
    c.matching_threshold = read_f32(v[1]);
    c.words = read_word_list(v[2]);
  } else {
    type_error(v, "struct CustomWordsConfigData");
  }
  return c;
}

ojson custom_words_value(const CustomWordsConfigData& c) {
  ojson words = ojson::array();
  for (const auto& w : c.words) {
    ojson e = ojson::object();
    e["word"] = w.word;
    // Missing options are written as explicit nulls, which read_word accepts, so a written record
    // can be read back.
    e["category"] = w.category ? ojson(*w.category) : ojson(nullptr);
    e["threshold"] = w.threshold ? ojson(f32_for_record(*w.threshold)) : ojson(nullptr);
    words.push_back(std::move(e));
  }
  ojson o = ojson::object();
  o["enabled"] = c.enabled;
  o["matching_threshold"] = f32_for_record(c.matching_threshold);
  o["words"] = std::move(words);
  return o;
}

// ---- SpeakerIdentificationConfig ----
const std::initializer_list<std::string_view> kSpeakerIdFields = {"enabled", "detection_method", "host_label",
                                                                      "guest_label", "rms_hysteresis"};

// Labels are taken as they come, blank ones included; get_resolved_speaker_labels is where a blank
// global label gives way to the default.
SpeakerIdentificationConfig read_speaker_id(const json& v, bool deny_unknown) {
  SpeakerIdentificationConfig c;
  if (v.is_object()) {
    Fields f(v, kSpeakerIdFields, deny_unknown);
    c.enabled = read_bool(f.require("enabled"));
    c.detection_method = read_string(f.require("detection_method"));
    c.host_label = read_string(f.require("host_label"));
    c.guest_label = read_string(f.require("guest_label"));
    c.rms_hysteresis = read_f32(f.require("rms_hysteresis"));
  } else if (v.is_array()) {
    check_array_length(v, 5, 5, "struct SpeakerIdentificationConfig with 5 elements");
    c.enabled = read_bool(v[0]);
    c.detection_method = read_string(v[1]);
    c.host_label = read_string(v[2]);
    c.guest_label = read_string(v[3]);
    c.rms_hysteresis = read_f32(v[4]);
  } else {
    type_error(v, "struct SpeakerIdentificationConfig");
  }
  return c;
}

ojson speaker_id_value(const SpeakerIdentificationConfig& c) {
  ojson o = ojson::object();
  o["enabled"] = c.enabled;
  o["detection_method"] = c.detection_method;
  o["host_label"] = c.host_label;
  o["guest_label"] = c.guest_label;
  o["rms_hysteresis"] = f32_for_record(c.rms_hysteresis);
  return o;
}

// Must carry the same keys as speaker_id_value; the hysteresis differs in its float helper.
json speaker_id_section(const SpeakerIdentificationConfig& c) {
  return json{{"enabled", c.enabled},
              {"detection_method", c.detection_method},
              {"host_label", c.host_label},
              {"guest_label", c.guest_label},
              {"rms_hysteresis", f32_widened(c.rms_hysteresis)}};
}

// ---- single-boolean records ----
template <class T>
T read_enabled_only(const json& v, std::string_view struct_name) {
  // T needs a default constructor and a bool member `enabled`. `struct_name` goes into error texts
  // only. Unknown keys are accepted here, which is why the request bodies for the same settings
  // have readers of their own further down.
  T c;
  if (v.is_object()) {
    Fields f(v, {"enabled"}, false);
    c.enabled = read_bool(f.require("enabled"));
  } else if (v.is_array()) {
    check_array_length(v, 1, 1, "struct " + std::string(struct_name) + " with 1 element");
    c.enabled = read_bool(v[0]);
  } else {
    type_error(v, "struct " + std::string(struct_name));
  }
  return c;
}

// ---- GlobalShortcutConfig ----
FloatingButtonPosition read_button(const json& v) {
  // Once a position is given, both parts are required: {"vertical": "top"} alone is refused
  // instead of being completed from the defaults.
  FloatingButtonPosition p;
  if (v.is_object()) {
    Fields f(v, {"vertical", "horizontal"}, false);
    p.vertical = read_string(f.require("vertical"));
    p.horizontal = read_string(f.require("horizontal"));
  } else if (v.is_array()) {
    check_array_length(v, 2, 2, "struct FloatingButtonPosition with 2 elements");
    p.vertical = read_string(v[0]);
    p.horizontal = read_string(v[1]);
  } else {
    type_error(v, "struct FloatingButtonPosition");
  }
  return p;
}

std::optional<PillPosition> read_pill_position(const json& v) {
  // Null is a valid answer meaning no stored position, so it is handled before the shape tests,
  // which would reject it. A position that is present must have both numbers; {"x": 5} fails.
  if (v.is_null()) return std::nullopt;
  PillPosition p;
  if (v.is_object()) {
    Fields f(v, {"x", "y"}, false);
    p.x = read_f64(f.require("x"));
    p.y = read_f64(f.require("y"));
  } else if (v.is_array()) {
    check_array_length(v, 2, 2, "struct PillPosition with 2 elements");
    p.x = read_f64(v[0]);
    p.y = read_f64(v[1]);
  } else {
    type_error(v, "struct PillPosition");
  }
  return p;
}

const std::initializer_list<std::string_view> kShortcutFields = {
    "enabled", "custom_shortcut", "floating_button_position", "pill_position_pt", "pill_enabled"};

// `put`: the gateway body (enabled and floating_button_position required,
// unknown keys refused).
GlobalShortcutConfig read_shortcut(const json& v, bool put) {
  // Fields that are absent from a stored record keep the values set by this construction, so the
  // struct's initialisers are the defaults for a partial file.
  GlobalShortcutConfig c;
  if (v.is_object()) {
    Fields f(v, kShortcutFields, put);
    // `require` yields a reference and `get` a pointer that is null for an absent key. Taking the
    // address of the first lets both modes share one branch, and for a request body the pointer is
    // not null.
    if (const json* e = put ? &f.require("enabled") : f.get("enabled")) c.enabled = read_bool(*e);
    // Optional in both modes. An absent key leaves the default, while a null in the text goes
    // through read_opt_string and clears the value.
    if (const json* s = f.get("custom_shortcut")) c.custom_shortcut = read_opt_string(*s);
    if (const json* b = put ? &f.require("floating_button_position") : f.get("floating_button_position"))
      c.floating_button_position = read_button(*b);
    if (const json* p = f.get("pill_position_pt")) c.pill_position_pt = read_pill_position(*p);
    if (const json* p = f.get("pill_enabled")) c.pill_enabled = read_opt_bool(*p);
  } else if (v.is_array()) {
    // The body needs `enabled` and `floating_button_position`, the third element.
    check_array_length(v, put ? 3 : 0, 5, "struct GlobalShortcutPutDto with 5 elements");
    // Elements are positional, so a stored array may stop early and the rest keep their defaults.
    // The shortest request body is [true, null, ["top", "left"]]: the null holds the place of
    // `custom_shortcut`, so that the button position is third.
    if (v.size() > 0) c.enabled = read_bool(v[0]);
    if (v.size() > 1) c.custom_shortcut = read_opt_string(v[1]);
    if (v.size() > 2) c.floating_button_position = read_button(v[2]);
    if (v.size() > 3) c.pill_position_pt = read_pill_position(v[3]);
    if (v.size() > 4) c.pill_enabled = read_opt_bool(v[4]);
  } else {
    type_error(v, put ? "struct GlobalShortcutPutDto" : "struct GlobalShortcutConfig");
  }
  return c;
}

// Writes all five keys even when an option is empty, using null for it. The result meets the
// stricter request rules as well, since `enabled` and `floating_button_position` are present and
// no other key is added.
ojson shortcut_value(const GlobalShortcutConfig& c) {
  ojson o = ojson::object();
  o["enabled"] = c.enabled;
  o["custom_shortcut"] = c.custom_shortcut ? ojson(*c.custom_shortcut) : ojson(nullptr);
  ojson b = ojson::object();
  b["vertical"] = c.floating_button_position.vertical;
  b["horizontal"] = c.floating_button_position.horizontal;
  o["floating_button_position"] = std::move(b);
  // Kept as an object with both numbers or as a single null, the two shapes read_pill_position
  // takes back.
  if (c.pill_position_pt) {
    ojson p = ojson::object();
    p["x"] = c.pill_position_pt->x;
    p["y"] = c.pill_position_pt->y;
    o["pill_position_pt"] = std::move(p);
  } else {
    o["pill_position_pt"] = nullptr;
  }
  o["pill_enabled"] = c.pill_enabled ? ojson(*c.pill_enabled) : ojson(nullptr);
  return o;
}

// ---- MeetingDetectionConfig ----
const std::initializer_list<std::string_view> kDetectionFields = {
    "enabled",
    "ignored_apps",
    "check_interval_seconds",
    "show_notifications",
    "auto_record_start_enabled",
    "auto_record_end_enabled",
    "auto_record_start_delay_seconds",
    "auto_record_end_delay_seconds"};

// Each element must be a string; a single number in the list fails the whole read instead of being
// skipped.
std::vector<std::string> read_string_list(const json& v) {
  if (!v.is_array()) type_error(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(read_string(e));
  return out;
}

// `put`: every key required, unknown keys refused.
MeetingDetectionConfig read_detection(const json& v, bool put) {
  // Starts from the struct's defaults, which a partial stored record keeps for its absent keys.
  // The delays are read as they are: the bounds are applied by clamp_meeting_detection_delays,
  // outside this reader.
  MeetingDetectionConfig c;
  if (v.is_object()) {
    Fields f(v, kDetectionFields, put);
    // One place decides between required and optional. For a request body an absent key is an
    // error from `require`; for a stored record it gives null and the `if` below leaves the
    // default alone.
    auto field = [&](std::string_view name) -> const json* { return put ? &f.require(name) : f.get(name); };
    if (const json* x = field("enabled")) c.enabled = read_bool(*x);
    if (const json* x = field("ignored_apps")) c.ignored_apps = read_string_list(*x);
    if (const json* x = field("check_interval_seconds")) c.check_interval_seconds = read_u64(*x);
    if (const json* x = field("show_notifications")) c.show_notifications = read_bool(*x);
    if (const json* x = field("auto_record_start_enabled")) c.auto_record_start_enabled = read_bool(*x);
    if (const json* x = field("auto_record_end_enabled")) c.auto_record_end_enabled = read_bool(*x);
    if (const json* x = field("auto_record_start_delay_seconds")) c.auto_record_start_delay_seconds = read_u64(*x);
    if (const json* x = field("auto_record_end_delay_seconds")) c.auto_record_end_delay_seconds = read_u64(*x);
  } else if (v.is_array()) {
    check_array_length(v, put ? 8 : 0, 8, "struct MeetingDetectionPutDto with 8 elements");
    // The length check has fixed `n` at 8 for a request body and at 0 to 8 for a stored record.
    // [true, ["obs"]] sets the first two fields and leaves the other six at their defaults.
    auto n = v.size();
    if (n > 0) c.enabled = read_bool(v[0]);
    if (n > 1) c.ignored_apps = read_string_list(v[1]);
    if (n > 2) c.check_interval_seconds = read_u64(v[2]);
    if (n > 3) c.show_notifications = read_bool(v[3]);
    if (n > 4) c.auto_record_start_enabled = read_bool(v[4]);
    if (n > 5) c.auto_record_end_enabled = read_bool(v[5]);
    if (n > 6) c.auto_record_start_delay_seconds = read_u64(v[6]);
    if (n > 7) c.auto_record_end_delay_seconds = read_u64(v[7]);
  } else {
    type_error(v, put ? "struct MeetingDetectionPutDto" : "struct MeetingDetectionConfig");
  }
  return c;
}

// J selects the JSON type, so one body serves both the record and the section form. That works
// because this record has no float field that would need a different helper in each.
template <class J>
J detection_value(const MeetingDetectionConfig& c) {
  J o = J::object();
  o["enabled"] = c.enabled;
  o["ignored_apps"] = c.ignored_apps;
  o["check_interval_seconds"] = c.check_interval_seconds;
  o["show_notifications"] = c.show_notifications;
  o["auto_record_start_enabled"] = c.auto_record_start_enabled;
  o["auto_record_end_enabled"] = c.auto_record_end_enabled;
  o["auto_record_start_delay_seconds"] = c.auto_record_start_delay_seconds;
  o["auto_record_end_delay_seconds"] = c.auto_record_end_delay_seconds;
  return o;
}

// ---- FeatureMarker ----
FeatureMarker read_marker(const json& v) {
  // No key is required, so {} and [] both read as the default marker, and a file that lacks some
  // keys still loads. A key that is present must have the right type, or the whole read fails.
  FeatureMarker m;
  if (v.is_object()) {
    Fields f(v,
             {"pill", "auto_record_start", "auto_record_end", "recordings_location", "whats_new_seen_version",
              "whats_new_dismissed_version"},
             false);
    if (const json* x = f.get("pill")) m.pill = read_bool(*x);
    if (const json* x = f.get("auto_record_start")) m.auto_record_start = read_bool(*x);
    if (const json* x = f.get("auto_record_end")) m.auto_record_end = read_bool(*x);
    if (const json* x = f.get("recordings_location")) m.recordings_location = read_bool(*x);
    if (const json* x = f.get("whats_new_seen_version")) m.whats_new_seen_version = read_string(*x);
    if (const json* x = f.get("whats_new_dismissed_version")) m.whats_new_dismissed_version = read_string(*x);
  } else if (v.is_array()) {
    check_array_length(v, 0, 6, "struct FeatureMarker with 6 elements");
    auto n = v.size();
    if (n > 0) m.pill = read_bool(v[0]);
    if (n > 1) m.auto_record_start = read_bool(v[1]);
    if (n > 2) m.auto_record_end = read_bool(v[2]);
    if (n > 3) m.recordings_location = read_bool(v[3]);
    if (n > 4) m.whats_new_seen_version = read_string(v[4]);
    if (n > 5) m.whats_new_dismissed_version = read_string(v[5]);
  } else {
    type_error(v, "struct FeatureMarker");
  }
  return m;
}

// Shared by the record and section forms, like detection_value. The key order here is also the
// element order that read_marker expects in an array.
template <class J>
J marker_value(const FeatureMarker& m) {
  J o = J::object();
  o["pill"] = m.pill;
  o["auto_record_start"] = m.auto_record_start;
  o["auto_record_end"] = m.auto_record_end;
  o["recordings_location"] = m.recordings_location;
  o["whats_new_seen_version"] = m.whats_new_seen_version;
  o["whats_new_dismissed_version"] = m.whats_new_dismissed_version;
  return o;
}

// ---- maps ----
std::map<std::string, json> read_value_map(const json& v) {
  if (!v.is_object()) type_error(v, "a map");
  // The input is const and strip_bookkeeping edits its argument, hence the copy. It has to run
  // before the loop, or bookkeeping entries would turn up as ordinary keys. The values themselves
  // are passed on without a type check.
  json copy = v;
  detail::strip_bookkeeping(copy);
  std::map<std::string, json> out;
  for (auto it = copy.begin(); it != copy.end(); ++it) out[it.key()] = it.value();
  return out;
}

// The file is one object of flag names to values.
LocalFile read_local_file(const json& v) { return LocalFile{read_value_map(v)}; }

SpeakerLabelsRequest read_labels(const json& v) {
  SpeakerLabelsRequest r;
  // Shared by both forms of the request, writing straight into `r`. Each label must be a string,
  // and an empty map gives an empty result. The copy is stripped before the loop for the same
  // reason as in read_value_map.
  auto read_map = [&](const json& m) {
    if (!m.is_object()) type_error(m, "a map");
    json copy = m;
    detail::strip_bookkeeping(copy);
    for (auto it = copy.begin(); it != copy.end(); ++it) r.labels[it.key()] = read_string(it.value());
  };
  if (v.is_object()) {
    // Other keys beside `labels` are accepted, as the flag is false.
    Fields f(v, {"labels"}, false);
    read_map(f.require("labels"));
  } else if (v.is_array()) {
    check_array_length(v, 1, 1, "struct SpeakerLabelsRequest with 1 element");
    read_map(v[0]);
  } else {
    type_error(v, "struct SpeakerLabelsRequest");
  }
  return r;
}

}  // namespace

// ---- specialisations ----

#define CORVANE_DEFINE_READS(T, READ)                                                         \
  template <>                                                                                 \
  Result<T> from_json_value<T>(const nlohmann::ordered_json& value) {                                 \
    return guarded<T>([&] { return READ(value); });                                           \
  }                                                                                           \
  template <>                                                                                 \
  Result<T> from_json_text<T>(std::string_view text) {                                        \
    return guarded<T>([&] {                                                                   \
      const json doc = detail::parse_strict(text);                                            \
      return rec::read_parsed(text, doc, READ);                                               \
    });                                                                                       \
  }

// VALUE supplies three of the four outputs and SECTION only the last. The two functions are
// written separately for several records, so a field added to one has to be added to the other, or
// the section will lack a key that the saved text has.
#define CORVANE_DEFINE_WRITES(T, VALUE, SECTION)                                              \
  template <>                                                                                 \
  nlohmann::ordered_json to_json_value<T>(const T& record) {                                  \
    return VALUE(record);                                                                     \
  }                                                                                           \
  template <>                                                                                 \
  std::string to_json_string<T>(const T& record) {                                            \
    return VALUE(record).dump();                                                              \
  }                                                                                           \
  template <>                                                                                 \
  std::string write_pretty_json<T>(const T& record) {                                         \
    return detail::pretty(VALUE(record));                                                     \
  }                                                                                           \
  template <>                                                                                 \
  nlohmann::ordered_json config_section_value<T>(const T& record) {                           \
    return corvane::with_sorted_keys(SECTION(record)); /* a generic object: keys sorted */     \
  }

// The read macro and the body readers call a function of one argument, so these wrappers fix the
// mode: false for a stored record, true for a request body. The body result is wrapped in its own
// type, which lets from_json_value choose the strict reader by type alone.
static VadConfigData read_vad_record(const json& v) { return read_vad(v, false); }
static VadPutDto read_vad_put(const json& v) { return VadPutDto{read_vad(v, true)}; }
static InitialPromptConfigData read_prompt_record(const json& v) { return read_prompt(v, false); }
static InitialPromptPutDto read_prompt_put(const json& v) { return InitialPromptPutDto{read_prompt(v, true)}; }
static CustomWordsConfigData read_words_record(const json& v) { return read_custom_words(v, false); }
static CustomWordsPutDto read_words_put(const json& v) { return CustomWordsPutDto{read_custom_words(v, true)}; }
static SpeakerIdentificationConfig read_sid_record(const json& v) { return read_speaker_id(v, false); }
// Strict mode adds the refusal of unknown keys; the five fields are required in both modes.
static SpeakerIdentificationPutDto read_sid_put(const json& v) {
  return SpeakerIdentificationPutDto{read_speaker_id(v, true)};
}
static SpeakerDiarizationConfig read_diar_record(const json& v) {
  return read_enabled_only<SpeakerDiarizationConfig>(v, "SpeakerDiarizationConfig");
}
static AudioPlayerConfig read_player_record(const json& v) {
  return read_enabled_only<AudioPlayerConfig>(v, "AudioPlayerConfig");
}
static GlobalShortcutConfig read_shortcut_record(const json& v) { return read_shortcut(v, false); }
static GlobalShortcutPutDto read_shortcut_put(const json& v) { return GlobalShortcutPutDto{read_shortcut(v, true)}; }
static MeetingDetectionConfig read_detection_record(const json& v) { return read_detection(v, false); }
// Here strict mode changes more than unknown keys: the eight fields, optional in a stored record,
// all become required.
static MeetingDetectionPutDto read_detection_put(const json& v) {
  return MeetingDetectionPutDto{read_detection(v, true)};
}

// Not built on read_enabled_only, because that one accepts unknown keys and this body must refuse
// them.
static AudioPlayerPutDto read_player_put(const json& v) {
  AudioPlayerPutDto c;
  if (v.is_object()) {
    Fields f(v, {"enabled"}, true);
    c.enabled = read_bool(f.require("enabled"));
  } else if (v.is_array()) {
    check_array_length(v, 1, 1, "struct AudioPlayerPutDto with 1 element");
    c.enabled = read_bool(v[0]);
  } else {
    type_error(v, "struct AudioPlayerPutDto");
  }
  return c;
}

// Takes `enabled` under either of two names and tolerates two further keys whose values have no
// effect on the result.
static DiarizationReplaceDto read_diar_put(const json& v) {
  DiarizationReplaceDto c;
  if (v.is_object()) {
    json named = v;
    // Renames the alias before the field check: {"preferenceEnabled": true} becomes {"enabled":
    // true}. Giving both names is refused as a duplicate, so neither silently wins.
    if (auto alias = named.find("preferenceEnabled"); alias != named.end()) {
      if (named.contains("enabled")) throw ReadError("duplicate field `enabled`");
      // Copied out first, because erasing the entry ends the life of the value that `alias` points
      // to.
      json value = *alias;
      named.erase(alias);
      named["enabled"] = std::move(value);
    }
    // Built from the renamed copy; with `v` itself the alias would be refused as an unknown key.
    Fields f(named, {"enabled", "effectivelyEnabled", "configured"}, true);
    c.enabled = read_bool(f.require("enabled"));
    // These values are dropped, but their type is still checked: a string in `configured` fails
    // the request.
    for (const char* ignored : {"effectivelyEnabled", "configured"})
      if (const json* x = f.get(ignored)) (void)read_opt_bool(*x);
  } else if (v.is_array()) {
    check_array_length(v, 1, 3, "struct DiarizationPutDto with 3 elements");
    c.enabled = read_bool(v[0]);
    // The second and third elements get the same check as the two ignored keys. [true], [true,
    // null] and [true, false, true] all set `enabled` to true.
    for (std::size_t i = 1; i < v.size(); ++i) (void)read_opt_bool(v[i]);
  } else {
    type_error(v, "struct DiarizationPutDto");
  }
  return c;
}

// The common shape of the two records that consist of a single switch.
static ojson enabled_value(bool enabled) {
  ojson o = ojson::object();
  o["enabled"] = enabled;
  return o;
}
static ojson diar_value(const SpeakerDiarizationConfig& c) { return enabled_value(c.enabled); }
static json diar_section(const SpeakerDiarizationConfig& c) { return json{{"enabled", c.enabled}}; }
static ojson player_value(const AudioPlayerConfig& c) { return enabled_value(c.enabled); }
static json player_section(const AudioPlayerConfig& c) { return json{{"enabled", c.enabled}}; }
// Mirrors custom_words_value key for key, nulls included, but passes both kinds of threshold
// through f32_widened.
static json custom_words_section(const CustomWordsConfigData& c) {
  json words = json::array();
  for (const auto& w : c.words)
    words.push_back(json{{"word", w.word},
                         {"category", w.category ? json(*w.category) : json(nullptr)},
                         {"threshold", w.threshold ? json(f32_widened(*w.threshold)) : json(nullptr)}});
  return json{{"enabled", c.enabled}, {"matching_threshold", f32_widened(c.matching_threshold)}, {"words", words}};
}
// Converts the record form instead of building a second one. This holds as long as the record has
// no field that goes through f32_for_record; the pill position does not.
static json shortcut_section(const GlobalShortcutConfig& c) { return json(shortcut_value(c)); }
// The macros take plain function names, so the templates are given a name for each JSON type here.
static ojson detection_record_value(const MeetingDetectionConfig& c) { return detection_value<ojson>(c); }
static json detection_section(const MeetingDetectionConfig& c) { return detection_value<json>(c); }
static ojson marker_record_value(const FeatureMarker& m) { return marker_value<ojson>(m); }
static json marker_section(const FeatureMarker& m) { return marker_value<json>(m); }

// A stored record gets its readers and writers from one pair of lines. LocalFile and
// SpeakerLabelsRequest have the first line only, so no writer is defined for them here.
CORVANE_DEFINE_READS(VadConfigData, read_vad_record)
CORVANE_DEFINE_WRITES(VadConfigData, vad_value, vad_section)
CORVANE_DEFINE_READS(InitialPromptConfigData, read_prompt_record)
CORVANE_DEFINE_WRITES(InitialPromptConfigData, prompt_value, prompt_section)
CORVANE_DEFINE_READS(CustomWordsConfigData, read_words_record)
CORVANE_DEFINE_WRITES(CustomWordsConfigData, custom_words_value, custom_words_section)
CORVANE_DEFINE_READS(SpeakerIdentificationConfig, read_sid_record)
CORVANE_DEFINE_WRITES(SpeakerIdentificationConfig, speaker_id_value, speaker_id_section)
CORVANE_DEFINE_READS(SpeakerDiarizationConfig, read_diar_record)
CORVANE_DEFINE_WRITES(SpeakerDiarizationConfig, diar_value, diar_section)
CORVANE_DEFINE_READS(GlobalShortcutConfig, read_shortcut_record)
CORVANE_DEFINE_WRITES(GlobalShortcutConfig, shortcut_value, shortcut_section)
CORVANE_DEFINE_READS(MeetingDetectionConfig, read_detection_record)
CORVANE_DEFINE_WRITES(MeetingDetectionConfig, detection_record_value, detection_section)
CORVANE_DEFINE_READS(AudioPlayerConfig, read_player_record)
CORVANE_DEFINE_WRITES(AudioPlayerConfig, player_value, player_section)
CORVANE_DEFINE_READS(FeatureMarker, read_marker)
CORVANE_DEFINE_WRITES(FeatureMarker, marker_record_value, marker_section)
CORVANE_DEFINE_READS(LocalFile, read_local_file)
CORVANE_DEFINE_READS(SpeakerLabelsRequest, read_labels)

template <>
Result<VadPutDto> from_json_value<VadPutDto>(const nlohmann::ordered_json& value) {
  // Request bodies are read from a parsed value only. They are written out by hand because the
  // read macro would define a from_json_text for them too.
  return guarded<VadPutDto>([&] { return read_vad_put(value); });
}
template <>
Result<InitialPromptPutDto> from_json_value<InitialPromptPutDto>(const nlohmann::ordered_json& value) {
  return guarded<InitialPromptPutDto>([&] { return read_prompt_put(value); });
}
// Strictness covers the top level of this body; unknown keys inside the single words are still
// accepted by read_word.
template <>
Result<CustomWordsPutDto> from_json_value<CustomWordsPutDto>(const nlohmann::ordered_json& value) {
  return guarded<CustomWordsPutDto>([&] { return read_words_put(value); });
}
template <>
Result<SpeakerIdentificationPutDto> from_json_value<SpeakerIdentificationPutDto>(const nlohmann::ordered_json& value) {
  return guarded<SpeakerIdentificationPutDto>([&] { return read_sid_put(value); });
}
template <>
Result<GlobalShortcutPutDto> from_json_value<GlobalShortcutPutDto>(const nlohmann::ordered_json& value) {
  return guarded<GlobalShortcutPutDto>([&] { return read_shortcut_put(value); });
}
// A delay outside the limits is not an error at this point: 1000 is read as 1000, and
// save_meeting_detection_config bounds it to 300.
template <>
Result<MeetingDetectionPutDto> from_json_value<MeetingDetectionPutDto>(const nlohmann::ordered_json& value) {
  return guarded<MeetingDetectionPutDto>([&] { return read_detection_put(value); });
}
template <>
Result<AudioPlayerPutDto> from_json_value<AudioPlayerPutDto>(const nlohmann::ordered_json& value) {
  return guarded<AudioPlayerPutDto>([&] { return read_player_put(value); });
}
// Errors about the shape of this body name `DiarizationPutDto`, the text used in read_diar_put,
// and not the C++ type.
template <>
Result<DiarizationReplaceDto> from_json_value<DiarizationReplaceDto>(const nlohmann::ordered_json& value) {
  return guarded<DiarizationReplaceDto>([&] { return read_diar_put(value); });
}

}  // namespace corvane::config
