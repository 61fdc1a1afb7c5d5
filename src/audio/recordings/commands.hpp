#pragma once
// The recordings storage's UI command bodies (registered in register.cpp),
// callable without the dispatcher, and its part of the database start-up.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_api/dispatcher.hpp"
#include "audio/recordings/preferences.hpp"
#include "audio/recordings/services.hpp"
#include "audio/recordings/transfer.hpp"
#include "core/event_sink.hpp"

namespace corvane::app {
class AppContext;
}
namespace corvane::database {
struct LaunchServices;
}

namespace corvane::recordings {

// Emits "recordings-transfer-progress" staging events, at most one per 250 ms.
ProgressSink transfer_progress_reporter(std::shared_ptr<EventSink> events);

[[nodiscard]] Result<nlohmann::ordered_json> transfer_recordings_command(const std::filesystem::path& app_data_dir,
                                                                 std::shared_ptr<EventSink> events,
                                                                 const std::string& mode,
                                                                 const std::string& destination, bool overwrite,
                                                                 const StorageServices& services);
nlohmann::ordered_json recordings_location_info(const std::filesystem::path& root);
// Answers the record as saved.
[[nodiscard]] Result<RecordingPreferences> set_retention_config(const PreferencesStore& store,
                                                                std::optional<std::uint32_t> days, RetentionMode mode);
void offer_double_store_cleanup(app::AppContext& ctx, const std::filesystem::path& path);

// The store of the app's data folder, telling the services of every root it saves.
PreferencesStore preferences_store(app::AppContext& ctx);

// The recordings storage's part of the database start-up: the root, the
// stale-path repair plan, the transfer leftovers and the launch retention
// sweep. Called by the app's wiring.
void provide_launch_services(app::AppContext& ctx, database::LaunchServices& services);

namespace commands {
app::Outcome select_recording_folder(app::Request& req);
app::Outcome open_recordings_folder(app::Request& req);
app::Outcome get_default_recordings_folder_path(app::Request& req);
app::Outcome get_recording_preferences(app::Request& req);
app::Outcome set_recording_preferences(app::Request& req);
app::Outcome get_retention_config(app::Request& req);
app::Outcome set_retention_config(app::Request& req);
app::Outcome compute_retention_preview(app::Request& req);
app::Outcome confirm_retention_sweep(app::Request& req);
app::Outcome get_recordings_location_info(app::Request& req);
app::Outcome transfer_recordings(app::Request& req);
}  // namespace commands

}  // namespace corvane::recordings
