/*
 * Carries out UI commands by calling the database, gap, server and probe functions and passing
 * their failures on as errors. The commands do not depend on each other and keep no state here.
 * The gap query takes the longest path: it looks up the stored folder, reads the gaps from it,
 * then adds the dismissal time from the database before building the JSON.
 */
#include "audio/persistence/commands.hpp"

#include <nlohmann/json.hpp>

#include "audio/persistence/audio_server.hpp"
#include "audio/persistence/metadata.hpp"
#include "audio/persistence/mic_probe.hpp"
#include "audio/persistence/transcript_gap.hpp"
#include "core/log.hpp"
#include "database/folder_path.hpp"
#include "database/repositories/meeting.hpp"

namespace corvane::audio::persistence::commands {

namespace {
constexpr const char* kLog = "app_lib::audio::transcript_gap";
}

Status dismiss_transcript_gap(const PoolPtr& pool, const std::string& meeting_id) {
  auto changed = database::meetings::dismiss_transcript_gap_notice(pool, meeting_id);
  if (!changed) {
    std::string error = changed.error().text();
    CV_ERROR(kLog, "Failed to dismiss the transcript gap notice of {}: {}", meeting_id, error);
    return Error::failed("Failed to dismiss the notice: " + error);
  }
  if (!*changed) return Error::not_found("No meeting found with id " + meeting_id);
  return ok_status();
}

Result<nlohmann::ordered_json> get_transcript_gaps(const PoolPtr& pool, const std::filesystem::path& recordings_root,
                                           const std::string& meeting_id) {
  // A result around an optional: the outer test catches a database failure, the inner one a
  // meeting without a folder.
  auto stored = database::meetings::fetch_meeting_folder_path(pool, meeting_id);
  if (!stored) return Error::failed(stored.error().text());
  TranscriptGapInfo info;
  // A meeting without a stored folder has no gaps to show; its dismissal still reads.
  if (*stored)
    if (auto folder = database::resolve_stored_folder(**stored, recordings_root)) info = read_transcript_gap_info(*folder);
  auto dismissed = database::meetings::get_transcript_gap_dismissed_at(pool, meeting_id);
  if (!dismissed) return Error::failed(dismissed.error().text());
  // Set after the folder read, which assigns the whole of info and would wipe an earlier value.
  info.dismissed_at = *dismissed;
  // Parsing the serialised text back keeps one definition of the format, and ordered_json
  // preserves its key order.
  return nlohmann::ordered_json::parse(serialize_transcript_gap_info(info));
}

Result<std::string> start_audio_streaming_server(const std::filesystem::path& recordings_root, std::uint16_t port) {
  CV_INFO("app_lib", "Starting audio streaming server on port {}", port);
  auto url = start_audio_server(recordings_root, port);
  if (!url) CV_ERROR("app_lib", "Audio streaming server error: {}", url.error().message);
  return url;
}

Status trigger_microphone_permission() {
  // The probe is tested only for failure; nothing else it may report reaches the caller.
  auto probe = probe_microphone_permission();
  if (!probe) return Error::failed("Failed to trigger microphone permission: " + probe.error().message);
  return ok_status();
}

}  // namespace corvane::audio::persistence::commands
