#pragma once
// The recording's UI commands: start and stop (with the origins of the
// window), the overlay, the queries of a running recording, the meeting
// folder and saved-transcript commands, pause and resume, and the two audio
// file commands; plus the pure helpers they are built on (exposed for
// tests and for the gateway's recording control).
//
// Command bodies run on the runtime (or, for the two file commands, on the
// dispatching thread) and reach the session through `SessionServices`.
// Paths given by the front end are confined: files and folders are read or
// written only inside the recordings folder, or (folders) where the
// database keeps a meeting. Log target "app_lib::audio::recording_commands".
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_api/dispatcher.hpp"
#include "audio/session/active_recording.hpp"
#include "audio/session/services.hpp"
#include "core/result.hpp"
#include "database/records.hpp"

namespace corvane::audio::session {

namespace fs = std::filesystem;

// ---- helpers ----

// {"id","text","audio_start_time","audio_end_time","duration","display_time",
//  "wall_clock_rfc3339","confidence","sequence_id"[,"speaker"][,"words"]}
nlohmann::ordered_json history_segment_json(const TranscriptHistorySegment& s);

// Stored segments as the live history shows them: confidence 1.0, missing
// times 0.0, display time the local "%H:%M:%S" of an RFC 3339 timestamp (the
// text itself otherwise). Segments without a sequence id (import and
// retranscription) are left out; `dropped` counts them.
std::vector<TranscriptHistorySegment> project_disk_segments(const std::vector<database::TranscriptSegment>& segments,
                                                            std::size_t* dropped = nullptr);

// The UTC stamp "%Y-%m-%d_%H-%M" of a time in ms since the epoch; none when
// it is not a representable date.
std::optional<std::string> folder_stamp_of_ms(std::int64_t ms);

// The folder of a meeting in the minutes start - w ... start + w: the one
// candidate, or among several the one whose name starts with the title.
// `untitled_ok` decides whether a lone candidate that does not carry the
// title may be returned (it may belong to another meeting).
std::optional<fs::path> find_meeting_folder_in_window(const fs::path& root, std::int64_t start_ms,
                                                      const std::string& sanitized_title, int half_width_minutes,
                                                      const std::function<bool(const fs::path&)>& untitled_ok = {});

// `requested` as a meeting folder the commands may work on: inside the
// recordings folder (relative paths are taken under it; no link below it may
// lead out), or a folder the database keeps for a meeting (`known_folder`).
// Fails (InvalidInput) otherwise.
[[nodiscard]] Result<fs::path> confined_meeting_folder(const fs::path& requested, const fs::path& root,
                                                       const std::function<bool(const fs::path&)>& known_folder = {});

// The bytes travel to the web view as a JSON array of numbers, some sixteen
// times their size in memory while the answer is built: a file above this
// is refused rather than risk running the program out of memory.
inline constexpr std::uint64_t kMaxAudioFileBytes = 64ull * 1024 * 1024;
// The bytes of an audio file inside the recordings folder (at most
// kMaxAudioFileBytes), opened without following links below the root: the
// path comes from the web view, so it may name no file outside that folder.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_audio_file(const fs::path& requested, const fs::path& root,
                                                                std::uint64_t max_bytes = kMaxAudioFileBytes);
// A path where nothing exists yet: `path` itself, else "stem (n).ext" in its folder.
[[nodiscard]] Result<std::string> get_unique_file_path(const std::string& path);

// {"device_name","is_bluetooth","sample_rate","device_type"} for an output's name and rate.
nlohmann::ordered_json audio_output_info(const std::string& name, std::optional<std::uint32_t> sample_rate);
// "Bluetooth" or "Wired" by keywords of the name.
std::string_view bluetooth_or_wired(const std::string& name);

// The origin of a UI start's `origin` text ("sidebar", "tray", "detection", "deep_link"; else MainWindow).
StartOrigin origin_from_ui_text(const std::optional<std::string>& text);

// Pause and resume, for the UI, the tray and the gateway.
[[nodiscard]] Status pause_recording(SessionServices& s);
[[nodiscard]] Status resume_recording(SessionServices& s);
bool recording_is_paused(SessionServices& s);
// The gateway's view of a pause or resume: a refusal of the recording's state is a state conflict.
struct RecordingControlOutcome {
  bool ok = true;
  std::string error;
  bool state_conflict = false;
};
RecordingControlOutcome recording_control_outcome(const Status& result);

// ---- command bodies (registered in register.cpp) ----
namespace commands {
using app::Outcome;
using app::Request;
Outcome start_recording(Request& req);
Outcome start_recording_with_devices(Request& req);
Outcome start_recording_with_devices_and_meeting(Request& req);
Outcome stop_recording(Request& req);
Outcome show_recording_overlay(Request& req);
Outcome is_recording(Request& req);
Outcome get_recording_state(Request& req);
Outcome get_recording_meeting_id(Request& req);
Outcome get_recording_meeting_name(Request& req);
Outcome get_meeting_folder_path(Request& req);
Outcome get_transcript_history(Request& req);
Outcome get_active_audio_output(Request& req);
Outcome read_saved_transcripts(Request& req);
Outcome get_meeting_folder_path_from_metadata(Request& req);
Outcome recover_audio_from_checkpoints(Request& req);
Outcome set_recording_meeting_name(Request& req);
Outcome pause_recording(Request& req);
Outcome resume_recording(Request& req);
Outcome is_recording_paused(Request& req);
Outcome read_audio_file(Request& req);
Outcome get_unique_file_path(Request& req);
}  // namespace commands

}  // namespace corvane::audio::session
