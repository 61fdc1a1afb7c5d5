// global_shortcut_config.json: strict load, lenient re-read and the three
// locked read-modify-write updates.
#include <fmt/format.h>

#include <functional>

#include "config/config_files.hpp"
#include "config/detail/common.hpp"
#include "core/log.hpp"

namespace corvane::config {

Result<GlobalShortcutConfig> load_global_shortcut_config(const fs::path& app_data_dir) {
  auto loaded = detail::load_config_text(app_data_dir, kGlobalShortcutFile, "global shortcut");
  if (!loaded) return loaded.error();
  // A missing file is the normal first state and gives the defaults. Failed reads and malformed
  // text are returned as errors, so the caller can tell them from an unset configuration.
  if (loaded->missing) return GlobalShortcutConfig{};
  auto r = from_json_text<GlobalShortcutConfig>(loaded->text);
  if (!r) return Error::invalid("Failed to parse global shortcut config: " + r.error().message);
  return r;
}

// Never fails: whatever cannot be read or parsed gives the defaults. The updates below rely on
// this so that a damaged file does not block saving.
GlobalShortcutConfig read_global_shortcut_config_lenient(const fs::path& file) {
  detail::FileRead r = detail::read_config_file(file);
  if (r.kind != detail::FileRead::Ok) return {};
  auto parsed = from_json_text<GlobalShortcutConfig>(r.text);
  return parsed ? *parsed : GlobalShortcutConfig{};
}

Status write_global_shortcut_config(const fs::path& file, const GlobalShortcutConfig& config) {
  return detail::store_config_text(file, write_pretty_json(config), "Failed to write global shortcut config: ");
}

namespace {

Status update_shortcut_file(const fs::path& app_data_dir,
                            const std::function<GlobalShortcutConfig(GlobalShortcutConfig stored)>& change) {
  auto path = app_data_file(app_data_dir, kGlobalShortcutFile);
  if (!path) return path.error();
  // Covers the read, the change and the write. If it were taken only for the write, a pill
  // position and a pill switch stored at the same time could overwrite each other.
  std::lock_guard lk(detail::file_lock(*path));
  return write_global_shortcut_config(*path, change(read_global_shortcut_config_lenient(*path)));
}

}  // namespace

Status save_global_shortcut_config_file(const fs::path& app_data_dir, const GlobalShortcutConfig& config) {
  return update_shortcut_file(app_data_dir, [&](GlobalShortcutConfig stored) {
    GlobalShortcutConfig next = config;
    // A caller that leaves the position or the pill switch unset keeps the stored one, so neither
    // can be cleared through this function. The test is for presence: a pill_enabled of false is a
    // value and replaces a stored true.
    if (!next.pill_position_pt) next.pill_position_pt = stored.pill_position_pt;
    if (!next.pill_enabled) next.pill_enabled = stored.pill_enabled;
    return next;
  });
}

Status store_pill_enabled(const fs::path& app_data_dir, bool enabled) {
  return update_shortcut_file(app_data_dir, [&](GlobalShortcutConfig stored) {
    // Changes this one member of the freshly read configuration and writes the others back as they
    // were read.
    stored.pill_enabled = enabled;
    return stored;
  });
}

Status store_pill_position(const fs::path& app_data_dir, double x, double y) {
  return update_shortcut_file(app_data_dir, [&](GlobalShortcutConfig stored) {
    // Both coordinates are replaced together and stored as given, without a range check here.
    stored.pill_position_pt = PillPosition{x, y};
    return stored;
  });
}

}  // namespace corvane::config
