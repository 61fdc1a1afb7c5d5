// Where the configuration files lie and how they are read and replaced.
#include "config/config_files.hpp"
#include "config/detail/common.hpp"

namespace corvane::config {

Result<fs::path> app_data_file(const fs::path& app_data_dir, std::string_view file_name) {
  // Joining an empty folder with the name would give a bare relative path, which the system
  // resolves against the working directory.
  if (app_data_dir.empty()) return Error::failed("Failed to get app data directory: the app data folder is unknown");
  return app_data_dir / file_name;
}

namespace detail {

Result<LoadedText> load_config_text(const fs::path& app_data_dir, std::string_view file_name, std::string_view what) {
  auto path = app_data_file(app_data_dir, file_name);
  if (!path) return path.error();
  FileRead r = read_config_file(*path);
  // A default LoadedText already has missing set to true, so absence is a success that each loader
  // turns into its own defaults.
  if (r.kind == FileRead::Missing) return LoadedText{};
  if (r.kind == FileRead::Unreadable) return Error::io("Failed to read " + std::string(what) + " config: " + r.error);
  return LoadedText{false, std::move(r.text)};
}

Status store_config_text(const fs::path& path, std::string_view text, std::string_view write_error) {
  // The folder must exist first, since the temporary is created beside the target and not in a
  // system temp folder.
  if (auto made = create_config_dir(path.parent_path()); !made)
    return Error::io("Failed to create config directory: " + made.error().message);
  // Each call draws a fresh number for the temporary's name.
  if (auto written = replace_file(path, counter_temp_name(path.filename().string()), text); !written)
    return Error::io(std::string(write_error) + written.error().message);
  return {};
}

}  // namespace detail
}  // namespace corvane::config
