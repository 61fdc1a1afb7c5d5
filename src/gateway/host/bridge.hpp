#pragma once
// The host bridge: the program's side of the gateway's host interface. It
// fills `GatewayHost` with the job manager, the configuration files, the
// recording session, the device catalogue, the recordings folder, the
// summary service, the speaker service, usage analytics and the desktop
// notices, each looked up in the app's managed state at call time (so a
// service made by a later start-up step is found once it exists).
#include <functional>
#include <memory>

#include "gateway/host.hpp"

namespace corvane::app {
class AppContext;
}
namespace corvane::config {
class MeetingDetectionApplier;
}
namespace corvane::audio::transcription {
class EngineSlots;
}

namespace corvane::gateway::host {

// The eight configuration sections of the gateway, read and replaced through
// the configuration area's own loaders and savers. A replace answers the
// section as stored (read back after the save).
[[nodiscard]] HostResult<nlohmann::ordered_json> read_config_section(const std::filesystem::path& app_data_dir,
                                                                     const std::string& section,
                                                                     config::MeetingDetectionApplier* detector = nullptr);
[[nodiscard]] HostResult<nlohmann::ordered_json> replace_config_section(const std::filesystem::path& app_data_dir,
                                                                        const std::string& section,
                                                                        const nlohmann::ordered_json& body,
                                                                        config::MeetingDetectionApplier* detector = nullptr);

// A UI event name: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// The local speech models as GET /v1/models lists them (ModelDto records),
// whether or not a model is downloaded: the Whisper catalogue and custom
// models in the engine's order, then the Parakeet catalogue. Makes the
// engines on first use; 503 "Whisper engine not initialized" when no
// Whisper engine can be made.
[[nodiscard]] HostResult<nlohmann::ordered_json> list_model_dtos(audio::transcription::EngineSlots& slots);

GatewayHost make_gateway_host(app::AppContext& ctx);

}  // namespace corvane::gateway::host
