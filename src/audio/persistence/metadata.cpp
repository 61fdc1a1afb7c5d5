/*
 * Writes a meeting's metadata record as indented JSON while keeping entries that others added to
 * the same file. The record is first built as an ordered JSON object, then merged with the file's
 * current text inside the callback of `edit_metadata_file`, which gets the merged text back. Keys
 * the record owns come from the new record alone, except the two labels, which survive when the
 * new record has none.
 */
#include "audio/persistence/metadata.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>

namespace corvane::audio::persistence {

namespace {

using ojson = nlohmann::ordered_json;

// Keys of the saver's record; a full write owns them.
const std::set<std::string>& record_keys() {
  // An owned key missing from the new record disappears from the file. A key newly added to
  // `to_ordered` belongs here too, or its old value would be carried over whenever the new one is
  // unset.
  static const std::set<std::string> keys{"version",         "meeting_id",          "meeting_name",
                                          "created_at",      "completed_at",        "duration_seconds",
                                          "devices",         "audio_file",          "transcript_file",
                                          "sample_rate",     "status",              "audio_mic_file",
                                          "audio_system_file", "audio_mic_post_aec_file", "host_label",
                                          "guest_label",     "session_key",         "transcription",
                                          "capture"};
  return keys;
}

template <class J, class T>
void put_nullable(J& j, const char* key, const std::optional<T>& v) {
  if (v)
    j[key] = *v;
  else
    j[key] = nullptr;
}

// Keys keep the order of insertion, so the statements below set the layout of the file;
// carried-over keys land after them.
ojson to_ordered(const MeetingMetadata& m) {
  ojson j = ojson::object();
  j["version"] = m.version;
  put_nullable(j, "meeting_id", m.meeting_id);
  put_nullable(j, "meeting_name", m.meeting_name);
  j["created_at"] = m.created_at;
  put_nullable(j, "completed_at", m.completed_at);
  // JSON has no NaN or infinity, so such a duration is written as null, like an unset one.
  if (m.duration_seconds && std::isfinite(*m.duration_seconds))
    j["duration_seconds"] = *m.duration_seconds;
  else
    j["duration_seconds"] = nullptr;
  ojson devices = ojson::object();
  put_nullable(devices, "microphone", m.devices.microphone);
  put_nullable(devices, "system_audio", m.devices.system_audio);
  j["devices"] = devices;
  j["audio_file"] = m.audio_file;
  j["transcript_file"] = m.transcript_file;
  j["sample_rate"] = m.sample_rate;
  j["status"] = m.status;
  // Unset values are left out, not written as null: a null label would count as present in the
  // merge and block the old label.
  auto put_opt = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  put_opt("audio_mic_file", m.audio_mic_file);
  put_opt("audio_system_file", m.audio_system_file);
  put_opt("audio_mic_post_aec_file", m.audio_mic_post_aec_file);
  put_opt("host_label", m.host_label);
  put_opt("guest_label", m.guest_label);
  put_opt("session_key", m.session_key);
  if (m.transcription) {
    const auto& t = *m.transcription;
    ojson tj = ojson::object();
    tj["provider"] = t.provider;
    put_nullable(tj, "model", t.model);
    put_nullable(tj, "language", t.language);
    ojson decode = ojson::object();
    decode["word_timings"] = t.word_timings;
    ojson words = ojson::object();
    words["enabled"] = t.custom_words_enabled;
    words["words"] = t.custom_words;
    decode["custom_words"] = words;
    tj["decode"] = decode;
    j["transcription"] = tj;
  }
  // Without capture data the whole block is absent, and an older one is not carried over.
  if (m.capture) {
    const auto& c = *m.capture;
    ojson cj = ojson::object();
    put_nullable(cj, "channel_mode", c.channel_mode);
    cj["live_transcription"] = c.live_transcription;
    // Created as an array so that no flags gives [] and not null.
    ojson flags = ojson::array();
    for (const auto& f : c.flags) {
      ojson fj = ojson::object();
      fj["name"] = f.name;
      fj["source"] = f.source;
      flags.push_back(fj);
    }
    cj["flags"] = flags;
    j["capture"] = cj;
  }
  return j;
}

// Non-ASCII text is written as UTF-8, not escaped. Invalid UTF-8 is replaced by U+FFFD; the
// default handler would throw.
template <class J>
std::string pretty(const J& j) {
  return j.dump(2, ' ', false, J::error_handler_t::replace);
}

}  // namespace

Status write_metadata_file(const fs::path& folder, const MeetingMetadata& m) {
  // Built before the file is touched, so a failure here leaves it as it was.
  ojson j;
  try {
    j = to_ordered(m);
  } catch (const std::exception& e) {
    return Error::io(std::string("serialize metadata: ") + e.what());
  }
  auto written = edit_metadata_file(folder, [&](const std::optional<std::string>& existing)
                                                -> Result<std::optional<std::string>> {
    // Keep what other writers put into the file since the last full write:
    // review state, gaps, the tombstone, the truth seal, and labels the
    // record does not carry. An unparsable file has nothing to keep.
    if (existing) {
      // With exceptions off, broken JSON yields a discarded value, which is not an object and
      // skips the merge.
      auto old = ojson::parse(*existing, nullptr, false);
      if (old.is_object()) {
        for (auto it = old.begin(); it != old.end(); ++it) {
          const std::string& key = it.key();
          bool label = (key == "host_label" || key == "guest_label");
          // An old "host_label" of "Ann" stays if the new record has none and gives way to a new
          // "Bob"; an old "status" is never copied.
          if ((!record_keys().count(key) || label) && !j.contains(key)) j[key] = it.value();
        }
      }
    }
    try {
      return std::optional<std::string>(pretty(j));
    } catch (const std::exception& e) {
      return Error::io(std::string("serialize metadata: ") + e.what());
    }
  });
  if (!written) return Error::io(written.error().message);
  return ok_status();
}

}  // namespace corvane::audio::persistence
