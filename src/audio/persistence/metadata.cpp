#include "audio/persistence/metadata.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/records.hpp"
#include "core/redact.hpp"
#include "core/time_format.hpp"

namespace corvane::audio::persistence {

namespace {

using json = nlohmann::ordered_json;
using ojson = nlohmann::ordered_json;

constexpr const char* kLog = "app_lib::audio::metadata_writer";
constexpr int kTombstoneAttempts = 3;
constexpr std::chrono::milliseconds kTombstoneRetryWait{100};
constexpr unsigned kFileMode = 0644;

// Serialises every write of metadata.json in this process.
std::mutex& writer_lock() {
  static std::mutex mu;
  return mu;
}

// Keys of the saver's record; a full write owns them.
const std::set<std::string>& record_keys() {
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

ojson to_ordered(const MeetingMetadata& m) {
  ojson j = ojson::object();
  j["version"] = m.version;
  put_nullable(j, "meeting_id", m.meeting_id);
  put_nullable(j, "meeting_name", m.meeting_name);
  j["created_at"] = m.created_at;
  put_nullable(j, "completed_at", m.completed_at);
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
    decode["custom_words"] = ojson{{"enabled", t.custom_words_enabled}};
    tj["decode"] = decode;
    j["transcription"] = tj;
  }
  if (m.capture) {
    const auto& c = *m.capture;
    ojson cj = ojson::object();
    put_nullable(cj, "channel_mode", c.channel_mode);
    cj["live_transcription"] = c.live_transcription;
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

template <class J>
std::string pretty(const J& j) {
  return j.dump(2, ' ', false, J::error_handler_t::replace);
}

// Commits through ".metadata.json.tmp"; the write's error text on failure.
std::optional<std::string> commit(const fs::path& file, std::string_view bytes) {
  AtomicWriteOptions opts;
  opts.mode = kFileMode;
  opts.temp_name = kMetadataTemp;
  auto w = write_file_atomically(file, bytes, opts);
  if (w) return std::nullopt;
  return w.error().message;
}

}  // namespace

std::string metadata_now() {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return format_rfc3339_utc(now, "+00:00");
}

Result<std::string> serialize_meeting_metadata(const MeetingMetadata& m) {
  try {
    return pretty(to_ordered(m));
  } catch (const std::exception& e) {
    return Error::failed(e.what());
  }
}

Status write_metadata_file(const fs::path& folder, const MeetingMetadata& m) {
  ojson j;
  try {
    j = to_ordered(m);
  } catch (const std::exception& e) {
    return Error::io(std::string("serialize metadata: ") + e.what());
  }
  fs::path file = folder / kMetadataFile;
  std::lock_guard lk(writer_lock());
  // Keep what other writers put into the file since the last full write:
  // review state, gaps, the tombstone, the truth seal, and labels the record
  // does not carry. An unreadable file has nothing to keep.
  if (auto existing = read_file(file)) {
    auto old = ojson::parse(*existing, nullptr, false);
    if (old.is_object()) {
      for (auto it = old.begin(); it != old.end(); ++it) {
        const std::string& key = it.key();
        bool label = (key == "host_label" || key == "guest_label");
        if ((!record_keys().count(key) || label) && !j.contains(key)) j[key] = it.value();
      }
    }
  }
  std::string bytes;
  try {
    bytes = pretty(j);
  } catch (const std::exception& e) {
    return Error::io(std::string("serialize metadata: ") + e.what());
  }
  if (auto err = commit(file, bytes)) return Error::io(fmt::format("write {}: {}", file.string(), *err));
  return ok_status();
}

Result<bool> update_metadata_in_place(const fs::path& folder, const std::function<void(json&)>& change) {
  fs::path file = folder / kMetadataFile;
  std::lock_guard lk(writer_lock());
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return false;
  auto text = read_file(file);
  if (!text) return Error::io(fmt::format("read {}: {}", file.string(), text.error().message));
  json value;
  try {
    value = json::parse(*text);
  } catch (const std::exception& e) {
    return Error::invalid(fmt::format("parse {}: {}", file.string(), e.what()));
  }
  if (!value.is_object()) return Error::invalid(fmt::format("{} is not a JSON object", file.string()));
  change(value);
  value["version"] = kMetadataVersion;
  std::string bytes;
  try {
    bytes = pretty(with_sorted_keys(value));  // rewritten whole: keys sorted at every level
  } catch (const std::exception& e) {
    return Error::failed(fmt::format("serialize {}: {}", file.string(), e.what()));
  }
  if (auto err = commit(file, bytes)) return Error::io(fmt::format("write {}: {}", file.string(), *err));
  return true;
}

Result<bool> set_metadata_deleted_at(const fs::path& folder, const std::string& timestamp) {
  return update_metadata_in_place(folder, [&](json& j) { j["deleted_at"] = timestamp; });
}

Result<bool> clear_metadata_deleted_at(const fs::path& folder) {
  return update_metadata_in_place(folder, [](json& j) { j.erase("deleted_at"); });
}

Result<bool> set_metadata_deleted_at_with_retry(const fs::path& folder, const std::string& timestamp) {
  Error last;
  for (int attempt = 1; attempt <= kTombstoneAttempts; ++attempt) {
    auto r = set_metadata_deleted_at(folder, timestamp);
    if (r) return r;
    last = r.error();
    CV_WARN(kLog, "[TOMBSTONE] attempt {}/{} failed for {}: {}", attempt, kTombstoneAttempts,
            redact_path_for_log(folder), redact_for_log(last.message));
    if (attempt < kTombstoneAttempts) std::this_thread::sleep_for(kTombstoneRetryWait);
  }
  return last;
}

fs::path join_if_relative(const fs::path& stored, const fs::path& base) {
  return stored.is_absolute() ? stored : base / stored;
}

}  // namespace corvane::audio::persistence
