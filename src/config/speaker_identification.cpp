// speaker_identification.json: per-key load with the upgrade of the legacy
// method, the commented file format, atomic writes.
#include <atomic>
#include <cctype>

#include "config/config_files.hpp"
#include "config/detail/common.hpp"
#include "config/detail/json_rules.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::config {

namespace {
constexpr const char* kTarget = "app_lib::config::speaker_identification";
constexpr const char* kTempName = ".speaker_identification.json.tmp";

// Set by a failed rewrite; the rewrite is then tried again at the next start.
std::atomic<bool> g_upgrade_write_failed{false};
std::atomic<bool> g_label_reset_failed{false};

bool blank(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

// A stored label for the log: its length only, never the text.
std::string debug_optional(const detail::json* v) {
  if (!v || !v->is_string()) return format_optional_display(std::nullopt);
  return format_optional_display(v->get_ref<const std::string&>());
}

Status write_locked(const fs::path& file, const SpeakerIdentificationConfig& c) {
  if (auto made = detail::create_config_dir(file.parent_path()); !made)
    return Error::io("Failed to create config directory: " + made.error().message);
  detail::json object = {
      {"_comment", "Speaker Identification Configuration"},
      {"_description",
       {{"enabled", "Enable/disable automatic speaker tagging"},
        {"detection_method", "Detection algorithm: 'channel' (dual-channel VAD with AEC)"},
        {"host_label", "Label for microphone audio (default: Host)"},
        {"guest_label", "Label for system audio (default: Guest)"},
        {"rms_hysteresis", "Legacy: unused when detection_method is 'channel'"}}},
      {"enabled", c.enabled},
      {"detection_method", c.detection_method},
      {"host_label", c.host_label},
      {"guest_label", c.guest_label},
      {"rms_hysteresis", detail::f32_widened(c.rms_hysteresis)}};
  if (auto written = detail::replace_file(file, kTempName, detail::pretty_sorted(object)); !written)
    return Error::io("Failed to write speaker identification config: " + written.error().message);
  return {};
}

}  // namespace

Status write_speaker_identification_config(const fs::path& file, const SpeakerIdentificationConfig& config) {
  std::lock_guard lk(detail::file_lock(file));
  return write_locked(file, config);
}

Result<SpeakerIdentificationConfig> load_speaker_identification_config(const fs::path& app_data_dir) {
  auto path = app_data_file(app_data_dir, kSpeakerIdentificationFile);
  if (!path) return path.error();
  // Held through a possible rewrite, so that a save made meanwhile is never
  // replaced by what this load read before it.
  std::lock_guard lk(detail::file_lock(*path));
  auto loaded = detail::load_config_text(app_data_dir, kSpeakerIdentificationFile, "speaker identification");
  if (!loaded) return loaded.error();
  SpeakerIdentificationConfig c;
  if (loaded->missing) return c;
  auto parsed = detail::try_parse_generic(loaded->text);
  if (!parsed) return Error::invalid("Failed to parse speaker identification config: " + parsed.error().message);
  if (!parsed->is_object()) {
    // Every key counts as absent; the file, which may hold something the
    // user wants back, is left as it is (only a save replaces it).
    CV_WARN(kTarget, "speaker_identification.json holds no JSON object; using the defaults and leaving the file as it is");
    return c;
  }
  const detail::json& o = *parsed;
  auto member = [&](const char* key) -> const detail::json* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };

  bool upgrade_due = false;
  if (const auto* m = member("detection_method"); m && m->is_string()) c.detection_method = m->get<std::string>();
  if (c.detection_method == "rms") {
    CV_INFO(kTarget, "Auto-upgrading speaker identification config: detection_method 'rms' → 'channel', enabled → true");
    c.detection_method = "channel";
    c.enabled = true;
    upgrade_due = true;
  } else if (const auto* e = member("enabled"); e && e->is_boolean()) {
    c.enabled = e->get<bool>();
  }

  // Labels the user saved are kept; only a label that is missing, not text or
  // blank is replaced by its default (and the file repaired).
  const auto* host = member("host_label");
  const auto* guest = member("guest_label");
  bool label_reset_due = false;
  if (host && host->is_string() && !blank(host->get<std::string>())) c.host_label = host->get<std::string>();
  else label_reset_due = true;
  if (guest && guest->is_string() && !blank(guest->get<std::string>())) c.guest_label = guest->get<std::string>();
  else label_reset_due = true;

  if (const auto* r = member("rms_hysteresis"); r && r->is_number()) c.rms_hysteresis = detail::narrow_number(*r);

  if (upgrade_due) {
    if (!g_upgrade_write_failed.load()) {
      if (auto st = write_locked(*path, c); !st) {
        CV_WARN(kTarget,
                "Failed to persist auto-upgraded speaker identification config: {} (will retry on next launch)",
                st.error().message);
        g_upgrade_write_failed = true;
      }
    }
  } else if (label_reset_due && !g_label_reset_failed.load()) {
    CV_INFO(kTarget, "Resetting speaker identification labels to canonical defaults (was host={}, guest={})",
            debug_optional(host), debug_optional(guest));
    if (auto st = write_locked(*path, c); !st) {
      CV_WARN(kTarget, "Failed to persist speaker label reset: {} (will retry on next launch)", st.error().message);
      g_label_reset_failed = true;
    }
  }
  return c;
}

Status save_speaker_identification_config(const fs::path& app_data_dir, const SpeakerIdentificationConfig& config) {
  CV_INFO(kTarget, "Saving speaker identification config: enabled={}, method={}", config.enabled,
          config.detection_method);
  auto path = app_data_file(app_data_dir, kSpeakerIdentificationFile);
  if (!path) return path.error();
  if (auto st = write_speaker_identification_config(*path, config); !st) return st;
  CV_INFO(kTarget, "Speaker identification config saved successfully");
  return {};
}

}  // namespace corvane::config
