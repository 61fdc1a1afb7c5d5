#pragma once
// The recordings storage's command bodies, callable without the dispatcher.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "audio/recordings/recordings.hpp"
#include "core/event_sink.hpp"

namespace corvane::app {
class AppContext;
}

namespace corvane::recordings {

// Desktop facilities the folder commands use. Unset: the folder picker
// answers an error (no window in this run) and the folder is opened with
// xdg-open.
struct CommandHooks {
  // The chosen folder, or none when the user cancelled; `error` set on failure.
  std::function<std::optional<std::string>(std::string* error)> select_folder;
  std::function<bool(const std::filesystem::path&, std::string* error)> open_folder;
};
CommandHooks& command_hooks();

// Emits "recordings-transfer-progress" staging events, at most one per 250 ms.
ProgressSink transfer_progress_reporter(std::shared_ptr<EventSink> events);

std::variant<nlohmann::json, std::string> transfer_recordings_command(const std::filesystem::path& app_data_dir,
                                                                     std::shared_ptr<EventSink> events,
                                                                     const std::string& mode,
                                                                     const std::string& destination, bool overwrite);
nlohmann::json recordings_location_info(const std::filesystem::path& root);
std::optional<std::string> set_retention_config(const PreferencesStore& store, std::optional<std::uint32_t> days,
                                                RetentionMode mode, RecordingPreferences* saved);
void offer_double_store_cleanup(app::AppContext& ctx, const std::filesystem::path& path);

}  // namespace corvane::recordings
