// feature_discovery.json: lenient load, locked mark updates, the state query.
#include "config/config_files.hpp"
#include "config/detail/common.hpp"
#include "config/detail/json_rules.hpp"

namespace corvane::config {

// A file that is missing, unreadable or malformed gives a default marker, with no error and no
// sign of which case it was. An update based on it then starts from those defaults.
FeatureMarker load_feature_discovery_state(const fs::path& file) {
  detail::FileRead r = detail::read_config_file(file);
  if (r.kind != detail::FileRead::Ok) return {};
  auto parsed = from_json_text<FeatureMarker>(r.text);
  return parsed ? *parsed : FeatureMarker{};
}

FeatureMarker read_feature_markers(const fs::path& app_data_dir) {
  auto path = app_data_file(app_data_dir, kFeatureDiscoveryFile);
  if (!path) return {};
  return load_feature_discovery_state(*path);
}

// Takes no lock in its own body; update_markers calls it with the file's lock already held.
Status write_feature_discovery_state(const fs::path& file, const FeatureMarker& marker) {
  return detail::store_config_text(file, write_pretty_json(marker), "Failed to write feature discovery marker: ");
}

namespace {

// Re-reads, changes and replaces the file under its lock. `change` returns
// an error text to abandon the update.
template <class F>
Status update_markers(const fs::path& app_data_dir, F change) {
  auto path = app_data_file(app_data_dir, kFeatureDiscoveryFile);
  if (!path) return path.error();
  // Held from the read to the write. Without it, two marks made at once could both start from the
  // same stored marker, and the later write would drop the earlier mark.
  std::lock_guard lk(detail::file_lock(*path));
  FeatureMarker marker = load_feature_discovery_state(*path);
  // An error from `change` returns before the write, so the file stays as it was.
  if (auto err = change(marker)) return Error::failed(*err);
  return write_feature_discovery_state(*path, marker);
}

// Compares paths by text alone, without touching the disk or following links. "/a/b/../c/"
// normalises to "/a/c/", which has no file name, so parent_path removes the trailing separator and
// leaves "/a/c". The root "/" has no relative part and is kept.
fs::path comparable(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

// Marks are only ever set to true here, so repeating a call changes nothing. The names are matched
// exactly, and an unknown one fails without a write.
Status mark_feature_chosen(const fs::path& app_data_dir, std::string_view feature) {
  return update_markers(app_data_dir, [&](FeatureMarker& m) -> std::optional<std::string> {
    if (feature == "pill") m.pill = true;
    else if (feature == "auto_record_start") m.auto_record_start = true;
    else if (feature == "auto_record_end") m.auto_record_end = true;
    else if (feature == "recordings_location") m.recordings_location = true;
    else return "Unknown discovery feature key: " + std::string(feature);
    return std::nullopt;
  });
}

// The version replaces the stored one as given, without comparing the two, so an older version can
// overwrite a newer one. The dismissed version is separate and keeps its value.
Status mark_whats_new_seen(const fs::path& app_data_dir, std::string_view version) {
  return update_markers(app_data_dir, [&](FeatureMarker& m) -> std::optional<std::string> {
    m.whats_new_seen_version = std::string(version);
    return std::nullopt;
  });
}

Status mark_whats_new_dismissed(const fs::path& app_data_dir, std::string_view version) {
  return update_markers(app_data_dir, [&](FeatureMarker& m) -> std::optional<std::string> {
    m.whats_new_dismissed_version = std::string(version);
    return std::nullopt;
  });
}

// A feature counts as configured when it was marked as chosen or when the live settings show it in
// use. Problems in loading a settings file are not reported: that source then contributes false
// and the marker alone decides.
FeatureDiscoveryState feature_discovery_state(const fs::path& app_data_dir, RecordingsRootSource* roots) {
  FeatureMarker m = read_feature_markers(app_data_dir);

  bool pill = false;
  // A stored pill_enabled counts even when it is false, because switching the pill off is also a
  // choice. An enabled shortcut is enough by itself.
  if (auto s = load_global_shortcut_config(app_data_dir)) pill = s->pill_enabled.has_value() || s->enabled;

  bool custom_root = false;
  // `roots` may be null, and then the location counts as configured only through its marker.
  if (roots) custom_root = comparable(roots->recordings_root()) != comparable(roots->default_recordings_root());

  bool auto_start = false, auto_stop = false;
  if (auto d = load_meeting_detection_config(app_data_dir)) {
    auto_start = d->auto_record_start_enabled;
    auto_stop = d->auto_record_end_enabled;
  }

  FeatureDiscoveryState s;
  s.pill_configured = m.pill || pill;
  s.auto_start_configured = m.auto_record_start || auto_start;
  s.auto_stop_configured = m.auto_record_end || auto_stop;
  s.recordings_location_configured = m.recordings_location || custom_root;
  s.whats_new_seen_version = m.whats_new_seen_version;
  s.whats_new_dismissed_version = m.whats_new_dismissed_version;
  return s;
}

nlohmann::ordered_json to_json_value(const FeatureDiscoveryState& s) {
  // An ordered object, so the members are written in the order of the assignments below.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["pillConfigured"] = s.pill_configured;
  o["autoStartConfigured"] = s.auto_start_configured;
  o["autoStopConfigured"] = s.auto_stop_configured;
  o["recordingsLocationConfigured"] = s.recordings_location_configured;
  o["whatsNewSeenVersion"] = s.whats_new_seen_version;
  o["whatsNewDismissedVersion"] = s.whats_new_dismissed_version;
  return o;
}

}  // namespace corvane::config
