// Recording preferences, the default recordings root and the store file.
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "audio/recordings/preferences.hpp"

#include "audio/recordings/folders.hpp"
#include "core/atomic_file.hpp"
#include "core/input_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::recordings {

namespace {
// Turns recording preferences into JSON and back, and keeps them in one store file together with
// the list of leftover transfer sources. The strict reader throws on the first bad field, while
// the lenient one falls back field by field and reports what it could not use. PreferencesStore
// reads the whole object, changes its own key and writes everything back, so the two records
// survive each other's saves. That cycle runs under a mutex shared by the stores of the same file
// in this process. The root_saved callback runs after a successful save, once the lock is
// released.
constexpr const char* kLog = "app_lib::audio::recording_preferences";
using json = nlohmann::ordered_json;

// The preference log lines pass device names through here, so they show a pseudonym instead of the
// name.
std::string opt_dev(const std::optional<std::string>& v) {
  return format_optional_display(v, &pseudonymize_device_name);
}

// One mutex per store file, kept for the life of the process. The map itself may be touched only
// while lock_table_mu is held.
std::map<fs::path, std::shared_ptr<std::mutex>>& lock_table() {
  static std::map<fs::path, std::shared_ptr<std::mutex>> t;
  return t;
}
std::mutex& lock_table_mu() {
  static std::mutex m;
  return m;
}

// Field readers: return false when the value is refused.
bool read_string(const json& v, std::string& out) {
  // The type is checked before the assignment, so a refused value leaves `out` as it was.
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read_opt_string(const json& v, std::optional<std::string>& out) {
  // null is a valid value meaning unset, unlike a wrong type, which is refused.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read_days(const json& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // A non-negative whole number may be held as signed or unsigned, depending on how the JSON value
  // was built, so both are accepted. A negative number or a fraction such as 30.0 is refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return false;
  auto n = v.get<std::uint64_t>();
  // Without this bound the cast would wrap: 4294967296 would become 0 days.
  if (n > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}
bool read_mode(const json& v, RetentionMode& out) {
  if (v.is_string()) {
    auto m = parse_retention_mode(v.get<std::string>());
    if (!m) return false;
    out = *m;
    return true;
  }
  // Besides the plain string, an object with the mode as its single key and null as its value is
  // read, such as {"whole_meeting": null}.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    auto m = parse_retention_mode(v.begin().key());
    if (!m) return false;
    out = *m;
    return true;
  }
  return false;
}

// The position in this table is also the case number in read_field and the place in the array
// form. The readers name the required fields by index too (0, 2 and 3), so a change of order has
// to be made in all of these together.
constexpr const char* kKeys[9] = {"save_folder",          "recordings_root",         "auto_save",
                                  "file_format",          "preferred_mic_device",    "preferred_system_device",
                                  "audio_retention_days", "retention_mode",          "retention_ack"};

// Reads one field; false when refused.
bool read_field(int i, const json& v, RecordingPreferences& p) {
  // `i` is an index into kKeys; an index outside the table is refused.
  switch (i) {
    case 0: return read_string(v, p.save_folder);
    case 1: return read_string(v, p.recordings_root);
    case 2:
      if (!v.is_boolean()) return false;
      p.auto_save = v.get<bool>();
      return true;
    case 3: return read_string(v, p.file_format);
    case 4: return read_opt_string(v, p.preferred_mic_device);
    case 5: return read_opt_string(v, p.preferred_system_device);
    case 6: return read_days(v, p.audio_retention_days);
    case 7: return read_mode(v, p.retention_mode);
    case 8: return read_opt_string(v, p.retention_ack);
  }
  return false;
}

// Turns an array form into an object form (first four required, at most nine).
std::optional<json> normalise(const json& v, std::string* why) {
  if (v.is_object()) return v;
  if (v.is_array()) {
    if (v.size() < 4) {
      *why = "invalid length " + std::to_string(v.size()) + ", expected at least 4 elements";
      return std::nullopt;
    }
    if (v.size() > 9) {
      *why = "invalid length " + std::to_string(v.size()) + ", expected at most 9 elements";
      return std::nullopt;
    }
    json o = json::object();
    // A short array leaves the later keys out instead of setting them to null. With four elements
    // only save_folder, recordings_root, auto_save and file_format exist, and the readers use
    // defaults for the rest.
    for (std::size_t i = 0; i < v.size(); ++i) o[kKeys[i]] = v[i];
    return o;
  }
  *why = "invalid type, expected struct RecordingPreferences";
  return std::nullopt;
}
}  // namespace

std::string_view retention_mode_name(RetentionMode m) {
  return m == RetentionMode::WholeMeeting ? "whole_meeting" : "audio_only";
}
std::optional<RetentionMode> parse_retention_mode(std::string_view s) {
  // Names must match exactly, letter case included; anything else gives no mode, and the caller
  // decides what that means.
  if (s == "audio_only") return RetentionMode::AudioOnly;
  if (s == "whole_meeting") return RetentionMode::WholeMeeting;
  return std::nullopt;
}

json preferences_to_json(const RecordingPreferences& p) {
  json o = json::object();
  o["save_folder"] = p.save_folder;
  o["recordings_root"] = p.recordings_root;
  o["auto_save"] = p.auto_save;
  o["file_format"] = p.file_format;
  // Unset options are written as null, not omitted, so the record has all nine keys and both
  // readers take it back.
  o["preferred_mic_device"] = p.preferred_mic_device ? json(*p.preferred_mic_device) : json(nullptr);
  o["preferred_system_device"] = p.preferred_system_device ? json(*p.preferred_system_device) : json(nullptr);
  o["audio_retention_days"] = p.audio_retention_days ? json(*p.audio_retention_days) : json(nullptr);
  o["retention_mode"] = std::string(retention_mode_name(p.retention_mode));
  o["retention_ack"] = p.retention_ack ? json(*p.retention_ack) : json(nullptr);
  return o;
}

RecordingPreferences preferences_from_json_strict(const json& v) {
  std::string why;
  auto o = normalise(v, &why);
  if (!o) throw std::runtime_error(why);
  // Starting from the defaults gives a value to each optional field that is absent. Unknown keys
  // are ignored, as only those in kKeys are looked up.
  RecordingPreferences p = default_recording_preferences();
  for (int i = 0; i < 9; ++i) {
    auto it = o->find(kKeys[i]);
    if (it == o->end()) {
      // save_folder, auto_save and file_format must be present; the other six may be missing.
      if (i == 0 || i == 2 || i == 3) throw std::runtime_error(std::string("missing field `") + kKeys[i] + "`");
      continue;
    }
    if (!read_field(i, *it, p)) throw std::runtime_error(std::string("invalid value for field `") + kKeys[i] + "`");
  }
  return p;
}

RecordingPreferences preferences_from_json_lenient(const json& v, std::vector<std::string>* bad) {
  RecordingPreferences p = default_recording_preferences();
  std::string why;
  auto o = normalise(v, &why);
  if (!o) {
    // `<record>` stands for the record as a whole, when it is neither an object nor an array of
    // four to nine elements. load_for_deletion looks for this text.
    if (bad) bad->push_back("<record>");
    return p;
  }
  for (int i = 0; i < 9; ++i) {
    auto it = o->find(kKeys[i]);
    if (it == o->end()) {
      // A missing required field is reported like an unreadable one. A missing recordings_root is
      // not reported and takes the default.
      if (bad && (i == 0 || i == 2 || i == 3)) bad->push_back(kKeys[i]);
      continue;
    }
    // The field is read into a copy, which replaces the result only when accepted, so one refused
    // value costs that field its stored setting and no other.
    RecordingPreferences probe = p;
    if (read_field(i, *it, probe))
      p = probe;
    else if (bad)
      bad->push_back(kKeys[i]);
  }
  return p;
}

// The namespace qualifier is needed: without it the function would call itself.
fs::path default_recordings_root() { return corvane::default_recordings_root(); }

RecordingPreferences default_recording_preferences() {
  RecordingPreferences p;
  p.save_folder = default_recordings_root().string();
  p.recordings_root = p.save_folder;
  return p;
}

// For 30 days and AudioOnly this gives `30:audio_only`. The text is compared with the stored
// retention_ack, so a change of format would make existing acknowledgements stop matching.
std::string retention_setting_key(std::uint32_t days, RetentionMode mode) {
  return std::to_string(days) + ":" + std::string(retention_mode_name(mode));
}

bool retention_needs_preview(const RecordingPreferences& p) {
  if (!p.audio_retention_days) return false;
  // An acknowledgement holds for one exact setting. With `30:audio_only` stored, changing to 14
  // days or to whole_meeting asks for a preview again.
  return !p.retention_ack || *p.retention_ack != retention_setting_key(*p.audio_retention_days, p.retention_mode);
}

RecordingPreferences merge_submitted_preferences(const RecordingPreferences& stored,
                                                 const RecordingPreferences& submitted) {
  // Starting from the stored record keeps recordings_root and the three retention fields, whatever
  // the submission holds for them. A new preference that users may submit has to be added to the
  // copies below.
  RecordingPreferences r = stored;
  r.save_folder = submitted.save_folder;
  r.auto_save = submitted.auto_save;
  r.file_format = submitted.file_format;
  r.preferred_mic_device = submitted.preferred_mic_device;
  r.preferred_system_device = submitted.preferred_system_device;
  return r;
}

Status ensure_recordings_root(const fs::path& root) {
  std::error_code ec;
  // status follows links, so a link to an existing folder is accepted as the root.
  auto st = fs::status(root, ec);
  if (!ec && fs::exists(st)) {
    if (!fs::is_directory(st)) return Error::conflict("recordings_root is not a folder: " + root.string());
    return Unit{};
  }
  // Made by us, it is owner-only like the data folder: it holds what was
  // said in meetings. A folder the user already has keeps its modes.
  if (auto made = create_private_dirs(root); !made) return Error::io(made.error().message);
  CV_INFO(kLog, "Created recordings directory: {}", redact_for_log(root.string()));
  return Unit{};
}

// ---------------------------------------------------------------- store

PreferencesStore::PreferencesStore(fs::path app_data_dir, RootSaved root_saved)
    : file_(std::move(app_data_dir) / kPreferencesFile), root_saved_(std::move(root_saved)) {
  // Two threads may construct stores at the same time, so both the lookup and the insertion need
  // the table's lock.
  std::lock_guard<std::mutex> g(lock_table_mu());
  // The normalised path is the key, so `/data/./x` and `/data/x` share a mutex. Normalising works
  // on the text alone and does not resolve links.
  auto& slot = lock_table()[file_.lexically_normal()];
  if (!slot) slot = std::make_shared<std::mutex>();
  mu_ = slot;
}

// A missing file is an empty store, and so is one whose text is not a JSON
// object (the next save replaces it). A file that exists but cannot be read is
// an error: the store is not opened, so that nothing is saved over content
// that may still be the user's.
Result<json> PreferencesStore::read_object() const {
  auto text = read_whole_file(file_);
  if (!text) {
    const int err = text.error().os_error;
    // ENOTDIR means that a parent on the way is not a folder, so the file cannot exist either.
    if (err == ENOENT || err == ENOTDIR) return json::object();
    return Error::io(os_error_text(err));
  }
  // Parsing without exceptions gives a discarded value for broken text, which is handled together
  // with valid JSON of another type.
  auto v = json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    CV_WARN(kLog, "The recording preferences store file is not a JSON object; it is replaced at the next save");
    return json::object();
  }
  return v;
}

Status PreferencesStore::write_object(const json& obj) const {
  // Texts that are not valid UTF-8 (paths of leftover folders) are written
  // with U+FFFD in place of the bad sequences; the record's own paths are
  // checked before this (save_locked).
  const std::string text = obj.dump(2, ' ', false, json::error_handler_t::replace);
  // The file is created for its owner only. The atomic write keeps a reader from seeing half of
  // the text.
  if (auto written = write_file_atomically(file_, text, {0600, true}); !written)
    return Error::io(written.error().message);
  return Unit{};
}

// Never fails: whatever cannot be read is replaced by defaults and logged. Code that deletes by
// the result needs load_for_deletion, where an unreadable root is an error.
RecordingPreferences PreferencesStore::load() const {
  json obj;
  {
    // The lock covers only the read of the file; the parsing below works on a private copy.
    std::lock_guard<std::mutex> g(*mu_);
    auto read = read_object();
    if (!read) {
      CV_WARN(kLog, "Failed to access store: {}, using defaults", read.error().message);
      return default_recording_preferences();
    }
    obj = std::move(*read);
  }
  auto it = obj.find("preferences");
  if (it == obj.end()) {
    CV_INFO(kLog, "No stored preferences found, using defaults");
    return default_recording_preferences();
  }
  std::vector<std::string> bad;
  auto p = preferences_from_json_lenient(*it, &bad);
  if (!bad.empty()) {
    std::string names;
    for (const auto& b : bad) names += (names.empty() ? "" : ", ") + b;
    CV_WARN(kLog, "Failed to deserialize preferences fields ({}), using their defaults", names);
  } else {
    CV_INFO(kLog, "Loaded recording preferences from store");
  }
  CV_INFO(kLog, "Loaded recording preferences: recordings_root={}, auto_save={}, format={}, mic={}, system={}",
          redact_for_log(p.recordings_root), p.auto_save, p.file_format, opt_dev(p.preferred_mic_device),
          opt_dev(p.preferred_system_device));
  return p;
}

Result<RecordingPreferences> PreferencesStore::load_for_deletion() const {
  json obj;
  {
    std::lock_guard<std::mutex> g(*mu_);
    auto read = read_object();
    // Here an unreadable store is an error. Falling back to the default root, as load does, could
    // aim a deletion at a folder the user did not choose.
    if (!read) return Error::io("Failed to access store: " + read.error().message);
    obj = std::move(*read);
  }
  auto it = obj.find("preferences");
  if (it == obj.end()) return default_recording_preferences();  // nothing stored: the default is the user's root
  std::vector<std::string> bad;
  auto p = preferences_from_json_lenient(*it, &bad);
  for (const auto& field : bad) {
    // Only the root decides what a deletion may reach, so other unreadable fields are tolerated
    // and keep their defaults.
    if (field == "recordings_root" || field == "<record>") {
      CV_WARN(kLog, "The stored recordings_root cannot be read; deletions that depend on it are refused");
      return Error::invalid(kUnreadableRootText);
    }
  }
  return p;
}

// The caller must hold mu_. It is not taken here because std::mutex is not recursive and update
// calls this while holding it.
Status PreferencesStore::save_locked(const RecordingPreferences& p) const {
  CV_INFO(kLog, "Saving recording preferences: recordings_root={}, auto_save={}, format={}, mic={}, system={}",
          redact_for_log(p.recordings_root), p.auto_save, p.file_format, opt_dev(p.preferred_mic_device),
          opt_dev(p.preferred_system_device));
  fs::path root(p.recordings_root);
  // A relative root would depend on the working directory of the process, so it is refused before
  // any folder is created.
  if (p.recordings_root.empty() || !root.is_absolute())
    return Error::invalid("recordings_root must be an absolute path, got " + json(p.recordings_root).dump());
  CORVANE_CHECK(ensure_recordings_root(root));
  // The file is read again to keep its other keys, such as the leftover list; writing only the
  // preferences would drop them.
  auto read = read_object();
  if (!read) return Error::io("Failed to access store: " + read.error().message);
  json obj = std::move(*read);
  // A path is stored as JSON text, which must be valid UTF-8; nothing is
  // written in its place.
  if (!text::is_valid_utf8(p.save_folder) || !text::is_valid_utf8(p.recordings_root))
    return Error::invalid("Failed to serialize preferences: path contains invalid UTF-8 characters");
  obj["preferences"] = preferences_to_json(p);
  if (auto written = write_object(obj); !written)
    return Error::io("Failed to save store to disk: " + written.error().message);
  CV_INFO(kLog, "Successfully persisted recording preferences to disk");
  return Unit{};
}

Status PreferencesStore::save(const RecordingPreferences& p) const {
  {
    std::lock_guard<std::mutex> g(*mu_);
    // A failed save returns from here, so the callback below hears only of roots that are on disk.
    CORVANE_CHECK(save_locked(p));
  }
  // Called after the lock is released. If the callback used a store of the same file while the
  // lock was held, it would deadlock.
  if (root_saved_) root_saved_(fs::path(p.recordings_root));
  return Unit{};
}

// Reading, changing and saving happen under one lock, so concurrent updates in this process do not
// overwrite each other. For the same reason `change` must not call a locking method of a store of
// this file, such as load or save.
Status PreferencesStore::update(const std::function<Status(RecordingPreferences&)>& change) const {
  RecordingPreferences p = default_recording_preferences();
  {
    std::lock_guard<std::mutex> g(*mu_);
    auto read = read_object();
    if (!read) return Error::io("Failed to access store: " + read.error().message);
    const json& obj = *read;
    if (auto it = obj.find("preferences"); it != obj.end()) p = preferences_from_json_lenient(*it, nullptr);
    // An error from `change` ends the update before anything is written, and the caller receives
    // that error.
    CORVANE_CHECK(change(p));
    CORVANE_CHECK(save_locked(p));
  }
  if (root_saved_) root_saved_(fs::path(p.recordings_root));
  return Unit{};
}

Status PreferencesStore::set_recordings_root(const fs::path& root) const {
  // Capturing by reference is sound because update runs the change before it returns. save_locked
  // refuses a relative root and creates a missing one; save_folder keeps its value.
  return update([&](RecordingPreferences& p) -> Status {
    p.recordings_root = root.string();
    return Unit{};
  });
}

namespace {
constexpr const char* kLeftoverLog = "app_lib::audio::recordings_transfer::cleanup";

// The stored list: its strings, or none at all when the value is anything
// but a list of strings.
json leftover_array(const json& obj) {
  json arr = json::array();
  auto it = obj.find("transfer_leftover_sources");
  if (it == obj.end() || !it->is_array()) return arr;
  // A single entry that is no string voids the whole list, so the callers can take each element as
  // a string without a further check.
  for (const auto& e : *it)
    if (!e.is_string()) return json::array();
  return *it;
}
}  // namespace

std::vector<fs::path> PreferencesStore::load_leftover_sources() const {
  json arr;
  {
    std::lock_guard<std::mutex> g(*mu_);
    auto read = read_object();
    if (!read) {
      CV_WARN(kLeftoverLog, "transfer leftover: failed to access store, treating as empty: {}", read.error().message);
      // To the caller an unreadable store looks the same as an empty list; only the log tells them
      // apart.
      return {};
    }
    arr = leftover_array(*read);
  }
  std::vector<fs::path> out;
  for (const auto& e : arr) out.emplace_back(e.get<std::string>());
  return out;
}

void PreferencesStore::record_leftover_source(const fs::path& path) const {
  // The method returns nothing, so a failure is kept here and logged at the end, outside the lock.
  Status saved = Unit{};
  {
    std::lock_guard<std::mutex> g(*mu_);
    auto read = read_object();
    if (!read) {
      // The list reads as empty, and a store that cannot be read is not saved over.
      CV_WARN(kLeftoverLog, "transfer leftover: failed to access store, treating as empty: {}", read.error().message);
      saved = Error::io("failed to access store: " + read.error().message);
    } else {
      json obj = std::move(*read);
      json arr = leftover_array(obj);
      bool present = false;
      // Paths are compared by components, so `/old/rec` and `/old//rec` count as the same source
      // and are listed once.
      for (const auto& e : arr) present = present || path_equal(fs::path(e.get<std::string>()), path);
      if (!present) arr.push_back(path.string());
      // This also replaces a stored value that was no list of strings; the new list then holds
      // just this path.
      obj["transfer_leftover_sources"] = arr;
      if (auto written = write_object(obj); !written)
        saved = Error::io("failed to save store to disk: " + written.error().message);
    }
  }
  if (!saved)
    CV_WARN(kLeftoverLog, "transfer leftover: could not persist leftover source {}: {}", redact_for_log(path.string()),
            saved.error().message);
}

Status PreferencesStore::remove_leftover_source(const fs::path& path) const {
  std::lock_guard<std::mutex> g(*mu_);
  auto read = read_object();
  if (!read) return Error::io("failed to access store: " + read.error().message);
  json obj = std::move(*read);
  json arr = json::array();
  // The list is rebuilt without the path, which drops each entry equal to it. A path that was not
  // listed is no error, and the file is written all the same.
  for (const auto& e : leftover_array(obj))
    if (!path_equal(fs::path(e.get<std::string>()), path)) arr.push_back(e);
  obj["transfer_leftover_sources"] = arr;
  if (auto written = write_object(obj); !written)
    return Error::io("failed to save store to disk: " + written.error().message);
  return Unit{};
}

}  // namespace corvane::recordings
