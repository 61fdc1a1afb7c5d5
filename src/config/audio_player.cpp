// audio_player.json: typed load (the key is required inside the file).
#include "config/config_files.hpp"
#include "config/detail/common.hpp"

namespace corvane::config {

Result<AudioPlayerConfig> load_audio_player_config(const fs::path& app_data_dir) {
  auto loaded = detail::load_config_text(app_data_dir, kAudioPlayerFile, "audio player");
  if (!loaded) return loaded.error();
  // Only an absent file gives the defaults here; a file that exists but is empty still goes to the
  // parser.
  if (loaded->missing) return AudioPlayerConfig{};
  auto r = from_json_text<AudioPlayerConfig>(loaded->text);
  if (!r) return Error::invalid("Failed to parse audio player config: " + r.error().message);
  return r;
}

Status write_audio_player_config(const fs::path& app_data_dir, const AudioPlayerConfig& config) {
  // The path comes first because it is also the key of the lock.
  auto path = app_data_file(app_data_dir, kAudioPlayerFile);
  if (!path) return path.error();
  // store_config_text takes no lock itself, so this one must last until it returns.
  std::lock_guard lk(detail::file_lock(*path));
  return detail::store_config_text(*path, write_pretty_json(config), "Failed to write audio player config: ");
}

}  // namespace corvane::config
