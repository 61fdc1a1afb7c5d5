#pragma once
// Steps shared by the loads and saves of the configuration files (internal).
#include <filesystem>
#include <string>
#include <string_view>

#include "config/detail/files.hpp"
#include "config/result.hpp"

namespace corvane::config::detail {

// The text of a configuration file, or its absence.
struct LoadedText {
  bool missing = true;
  std::string text;
};

// Forms the path and reads the file: the path error, or
// "Failed to read {what} config: {error}" when it exists but cannot be read.
Result<LoadedText> load_config_text(const fs::path& app_data_dir, std::string_view file_name, std::string_view what);

// Creates the folder and replaces the file through a counter-named temporary
// sibling. `write_error` prefixes a failed write ("Failed to write VAD config: ").
// The caller holds the file's lock.
Status store_config_text(const fs::path& path, std::string_view text, std::string_view write_error);

}  // namespace corvane::config::detail
