// vad_config.json: per-key load, merging write, start-up creation.
#include <fmt/format.h>

#include "config/config_files.hpp"
#include "config/detail/common.hpp"
#include "config/detail/json_rules.hpp"
#include "core/log.hpp"

namespace corvane::config {

namespace {
constexpr const char* kTarget = "app_lib::config::vad";

// Doubled braces in the format string are fmt's escape for literal ones; a single brace would be
// read as a placeholder.
std::string debug_form(const VadConfigData& c) {
  return fmt::format(
      "VadConfigData {{ enabled: {}, prefill_frames: {}, onset_frames: {}, hangover_frames: {}, "
      "speech_threshold: {}, silence_threshold: {}, redemption_time_ms: {} }}",
      c.enabled, c.prefill_frames, c.onset_frames, c.hangover_frames, c.speech_threshold, c.silence_threshold,
      c.redemption_time_ms);
}
}  // namespace

// Lenient by key, strict on syntax: text that is not JSON is an error, while an absent or mistyped
// key keeps its default and does not disturb the others.
Result<VadConfigData> read_vad_config(const fs::path& app_data_dir) {
  auto loaded = detail::load_config_text(app_data_dir, kVadConfigFile, "VAD");
  if (!loaded) return loaded.error();
  VadConfigData c;
  if (loaded->missing) return c;
  auto v = detail::try_parse_generic(loaded->text);
  if (!v) return Error::invalid("Failed to parse VAD config: " + v.error().message);
  // Valid JSON of another shape, such as `[]`, counts as having no keys and gives the defaults
  // without an error.
  if (!v->is_object()) return c;
  const auto& o = *v;
  // Falls back to `def` both when the key is absent and when as_count yields nothing for its
  // value.
  auto count = [&](const char* key, std::uint64_t def) {
    auto it = o.find(key);
    if (it == o.end()) return def;
    return detail::as_count(*it).value_or(def);
  };
  auto real = [&](const char* key, float def) {
    auto it = o.find(key);
    return it != o.end() && it->is_number() ? detail::narrow_number(*it) : def;
  };
  if (auto it = o.find("enabled"); it != o.end() && it->is_boolean()) c.enabled = it->get<bool>();
  // From here each field is passed as its own fallback. `c` still holds the defaults at this
  // point, so they are not repeated here.
  c.prefill_frames = count("prefill_frames", c.prefill_frames);
  c.onset_frames = count("onset_frames", c.onset_frames);
  c.hangover_frames = count("hangover_frames", c.hangover_frames);
  c.speech_threshold = real("speech_threshold", c.speech_threshold);
  c.silence_threshold = real("silence_threshold", c.silence_threshold);
  // A stored value beyond 32 bits cannot come from the UI or the gateway; it
  // takes the default rather than being cut to its low bits.
  std::uint64_t redemption = count("redemption_time_ms", c.redemption_time_ms);
  // 4294967295 is still accepted. 4294967296 has low 32 bits of zero, so a plain cast would store
  // 0; the test leaves the default in place instead.
  if (redemption <= 0xFFFFFFFFull) c.redemption_time_ms = static_cast<std::uint32_t>(redemption);
  return c;
}

namespace {

// The merging write; the caller holds the file's lock.
Status write_vad_locked(const fs::path& path, const VadConfigData& config) {
  // Start from the object already in the file so that keys added by hand or
  // by other writers survive the save.
  detail::json object = detail::json::object();
  // An unreadable file stops the save, because replacing it would lose keys that could not be
  // seen. Any other kind but Ok leaves `object` empty, and the save writes a fresh file.
  detail::FileRead existing = detail::read_config_file(path);
  if (existing.kind == detail::FileRead::Unreadable)
    return Error::io("Failed to read existing config: " + existing.error);
  if (existing.kind == detail::FileRead::Ok) {
    auto v = detail::try_parse_generic(existing.text);
    // Text that does not parse, or parses to something other than an object, has no keys to merge;
    // the save then replaces it with the seven keys below.
    if (v && v->is_object()) object = std::move(*v);
  }
  // Assigning by key overwrites these entries or adds them, and leaves the object's other keys
  // alone.
  object["enabled"] = config.enabled;
  object["prefill_frames"] = config.prefill_frames;
  object["onset_frames"] = config.onset_frames;
  object["hangover_frames"] = config.hangover_frames;
  object["speech_threshold"] = detail::f32_widened(config.speech_threshold);
  object["silence_threshold"] = detail::f32_widened(config.silence_threshold);
  object["redemption_time_ms"] = config.redemption_time_ms;
  return detail::store_config_text(path, detail::pretty_sorted(object), "Failed to write VAD config: ");
}

}  // namespace

// Takes the file's lock itself, around both the read and the write of the merge, so two saves
// cannot each start from the same old text and drop the other's keys. A caller already holding
// that lock must use write_vad_locked, as init_vad_config does.
Status write_vad_config(const fs::path& app_data_dir, const VadConfigData& config) {
  CV_INFO(kTarget, "Saving VAD config: {}", debug_form(config));
  auto path = app_data_file(app_data_dir, kVadConfigFile);
  if (!path) return path.error();
  if (auto made = detail::create_config_dir(path->parent_path()); !made)
    return Error::io("Failed to create config directory: " + made.error().message);
  std::lock_guard lk(detail::file_lock(*path));
  auto st = write_vad_locked(*path, config);
  if (!st) return st;
  CV_INFO(kTarget, "VAD config saved successfully");
  return {};
}

Status init_vad_config(const fs::path& app_data_dir) {
  auto path = app_data_file(app_data_dir, kVadConfigFile);
  if (!path) return path.error();
  // Checked under the lock so that a save running meanwhile is never replaced
  // by the defaults.
  std::lock_guard lk(detail::file_lock(*path));
  std::error_code ec;
  // Only presence counts: an existing file is left alone even if its content would not parse. A
  // check that fails answers false and goes on to the write, which still refuses an unreadable
  // file.
  if (fs::exists(*path, ec)) {
    CV_DEBUG(kTarget, "VAD config already exists, skipping initialization");
    return {};
  }
  CV_INFO(kTarget, "VAD config not found, creating with defaults...");
  CV_INFO(kTarget, "Saving VAD config: {}", debug_form(default_vad_config()));
  auto st = write_vad_locked(*path, default_vad_config());
  if (!st) return st;
  CV_INFO(kTarget, "VAD config saved successfully");
  CV_DEBUG(kTarget, "VAD config initialized successfully");
  return {};
}

}  // namespace corvane::config
