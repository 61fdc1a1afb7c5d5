#pragma once
// The host interface: the one seam between the gateway (its routes, its
// start-up and serving code) and the rest of the desktop program. One struct
// of functions, filled once at wiring time by the host bridge
// (src/gateway/host/) and handed to every gateway run; route handlers reach
// it through `GatewayState::host()` and never touch another area directly.
//
// Every member may be called from any thread, many at once; members that
// wait (job operations, configuration files, the recording start) block
// their caller, so route handlers call them from the server's blocking pool
// (every handler but /health runs there). A member left unset answers as the
// facility being absent (see `with_fallbacks`): an `internal` error naming
// it, or nothing for the fire-and-forget ones.
//
// Failures are `GatewayError` values: a route answers a host error
// unchanged. Job-service refusal texts become coded errors through
// `host_refusal_from_message`, once, inside the job members.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "gateway/error.hpp"
#include "jobs/types.hpp"

namespace corvane::gateway {

class EventBus;

template <class T>
using HostResult = Result<T, GatewayError>;
using HostStatus = StatusOf<GatewayError>;

// ---- jobs ----

enum class JobActionKind : std::uint8_t { Cancel, Pause, Resume, Retry, RetryDiarization };
struct JobAction {
  JobActionKind kind = JobActionKind::Cancel;
  std::string meeting_id;  // RetryDiarization: the meeting of the diarization job to run again
};

struct ImportJobRequest {
  std::string source_path;  // the stored upload
  std::string title;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;  // absent: "localWhisper"
};

// The job services' refusal texts as gateway errors ("Job not found" -> 404,
// "Only failed or cancelled jobs can be retried." -> 409 "not_terminal", ...;
// any other text -> internal). Matching is on the exact text.
GatewayError host_refusal_from_message(const std::string& text);

// ---- meetings ----

struct SpeakerLabel {
  std::string cluster_key;  // meeting_speakers.source_cluster_key
  std::string display_name;
};

struct SummaryRunEnd;

// What the summary regeneration route hands over once it has prepared the run
// (the summary_processes row reset to PENDING with current_attempt =
// operation_id, and the transcript_chunks row written).
struct SummaryRunRequest {
  std::string meeting_id;
  std::string operation_id;
  std::string transcript;
  std::string provider;     // the provider name, e.g. "openai", "builtin-ai"
  std::string model;        // the model name
  std::string template_id;  // e.g. "daily_standup"
  std::string language;
  std::uint64_t chunk_size = 40000;
  std::uint64_t overlap = 1000;
  // Called once on the run's thread when the run is over (unset: nothing).
  std::function<void(const SummaryRunEnd&)> on_end;
};

// How a summary run ended, as its supervisor sees it.
struct SummaryRunEnd {
  bool crashed = false;  // ended by an unhandled failure (the run recorded nothing)
  std::string detail;    // the failure's description when crashed
  // The summary registry holds no run of the meeting, or still this run's
  // registration: a failure written now cannot overwrite a newer run's.
  bool registration_current = true;
  // The run's registration number in that registry (0: it never registered).
  std::uint64_t registration = 0;
};

struct HostAudioDevice {
  std::string name;
  std::string device_type;  // "Input" or "Output"
};

// ---- MCP clients ----

struct DetectedMcpClient {
  std::string id;    // claude-desktop, claude-code, codex, cursor, windsurf, vs-code
  std::string name;  // display name
  bool installed = false;
  bool entry_present = false;
  std::optional<std::string> token_file;
  bool supported = false;
};
// What a client's token file currently grants: {"read","record","write","delete"}.
struct McpScope {
  bool read = false;
  bool record = false;
  bool write = false;
  bool del = false;
};

// The MCP client integration's operations. That area sits above the gateway:
// it registers this record in the app's state registry when it registers
// itself, and the host bridge answers the host members below through it
// (an integration that is not registered answers `internal`).
struct McpClientOperations {
  std::function<HostResult<std::vector<DetectedMcpClient>>()> detect;
  std::function<HostStatus(const std::string& client_id, std::uint32_t grant_options)> grant;
  std::function<HostResult<std::optional<McpScope>>(const std::string& client_id)> token_status;
  std::function<HostStatus(const std::string& client_id)> uninstall;
  std::function<void()> refresh;
};

// ---- recording control ----

struct RecordingStartRequest {
  std::optional<std::string> mic_device_name;     // checked against the device catalogue (exact name)
  std::optional<std::string> system_device_name;  // passed on unchecked
  std::optional<std::string> meeting_name;
  std::optional<std::string> client_name;  // the starting client (remote callers)
};

struct RecordingControlError {
  enum class Kind : std::uint8_t { AlreadyRecording, StartInProgress, NotRecording, Conflict, Internal, DeviceNotFound };
  Kind kind = Kind::Internal;
  std::string text;  // Conflict/Internal: the refusal or failure; DeviceNotFound: the device name as sent

  // 409 "Recording already in progress" / "A recording start is already in
  // progress" / "No recording is currently active" / the text; 500 internal;
  // 400 "requested audio device not found: {name}".
  GatewayError to_gateway_error() const;
};

// What a stop set going: nothing to stop, or a stop with the capture session
// key ("cs-" and the lower-case hyphenated UUID) it claimed, if any.
struct StopOutcome {
  bool stopping = false;
  std::optional<std::string> capture_session;
};

// The recording as GET /v1/recording shows it (before the caller's meeting
// scope and the path scrub are applied).
struct RecordingSnapshot {
  std::string state = "idle";  // idle, starting, recording, paused, stopping, broken (unusable until restart)
  std::optional<std::string> active_meeting_id;
  std::optional<std::string> last_error;  // raw text: why the last start failed, or what the recording met since
  bool capture_live = false;               // a started recording's capture is live (also while stopping)
};

struct RecordingControl {
  // Checks a named microphone, takes the session owner's start ticket
  // (origin Api) and sets the start going in the background: waits for the
  // local engine, starts, announces the recording (notice and overlay),
  // reports the outcome. Answers the new meeting id as soon as the ticket is
  // issued; a later failure shows as `last_error` and "recording-error".
  std::function<Result<std::string, RecordingControlError>(const RecordingStartRequest&)> start;
  // Stops the current recording, or exactly the capture session named by the
  // key; answers at once and leaves the stop to a background task.
  std::function<Result<StopOutcome, RecordingControlError>(const std::optional<std::string>& session_key)> stop;
  std::function<StatusOf<RecordingControlError>()> pause;
  std::function<StatusOf<RecordingControlError>()> resume;
  // Starting, Recording, Stopping, Poisoned, or Settling before its deadline.
  std::function<bool()> is_busy;
  // Busy and recording exactly this meeting.
  std::function<bool(const std::string& meeting_id)> is_recording_meeting;
  std::function<RecordingSnapshot()> snapshot;
};

// ---- the host ----

struct GatewayHost {
  // Jobs. Unknown ids are no error for fetch_job (nothing) nor for cancel and pause.
  std::function<HostResult<std::vector<jobs::JobSnapshot>>()> fetch_jobs;  // newest first
  std::function<HostResult<std::optional<jobs::JobSnapshot>>(const std::string& job_id)> fetch_job;
  std::function<HostResult<std::string>(const std::string& meeting_id, std::optional<std::uint64_t> speaker_count)>
      start_diarization_job;
  std::function<HostResult<std::string>(const ImportJobRequest&)> start_import_job;
  // The new job id for the two retries, nothing for the others.
  std::function<HostResult<std::optional<std::string>>(const std::string& job_id, const JobAction& action)> job_action;
  // An import job that is not finished writes this meeting ("job manager not
  // initialized" before the job manager exists).
  std::function<HostResult<bool>(const std::string& meeting_id)> import_in_progress;

  // UI events: a name of letters, digits, "-", "/", ":" and "_"; other names
  // are dropped. Failures are ignored.
  std::function<void(const std::string& name, const nlohmann::ordered_json& payload)> emit_ui_event;
  // "summary-updated" {"meetingId"}; answers whether the emit went out.
  std::function<bool(const std::string& meeting_id)> notify_summary_updated;

  // Files in the app data folder (internal "Failed to get app data directory: ..." without one).
  std::function<HostResult<std::filesystem::path>(const std::string& file_name)> app_data_file;
  // gateway-cert.pem, then gateway-key.pem.
  std::function<HostResult<std::pair<std::filesystem::path, std::filesystem::path>>()> tls_material_paths;
  std::function<HostResult<std::filesystem::path>()> token_file_path;    // gateway-token
  std::function<HostResult<std::filesystem::path>()> agent_imports_dir;  // agent-imports (not created)

  // Notices of a recording started or stopped from outside, and the overlay.
  // The started notice always shows for a start through the gateway.
  std::function<HostStatus(const std::optional<std::string>& label)> notify_recording_started;
  std::function<HostStatus()> notify_recording_stopped;
  std::function<HostStatus()> open_recording_overlay;

  std::function<HostResult<std::vector<HostAudioDevice>>()> list_audio_devices;
  std::function<std::filesystem::path()> recordings_root;  // the default folder when the preferences are unreadable

  // Fire and forget: drops the event when usage analytics is off.
  std::function<void(const std::string& name, const std::map<std::string, std::string>& props)> capture_usage_event;

  // Labels speakers by cluster key, in one transaction (all or none).
  std::function<HostStatus(const std::string& meeting_id, const std::vector<SpeakerLabel>& labels)>
      apply_speaker_labels;
  // The meeting delete route's pieces: the deletion rules' verdict on a
  // meeting's folder (conflict "folder_not_removable" with the reason when
  // refused), the folder removal (an absent folder is no error) and the set
  // of meetings deleted during this run, which recording finalisation skips.
  // The rules are those of a delete request naming one meeting: a folder
  // outside the recordings root (an earlier location) is removable when it
  // has the meeting-folder shape, is no link and its metadata.json names the
  // meeting.
  std::function<HostStatus(const std::filesystem::path& folder, const std::string& meeting_id)>
      check_meeting_folder_removable;
  std::function<HostStatus(const std::filesystem::path& folder, const std::string& meeting_id)>
      delete_meeting_folder;
  std::function<void(const std::string& meeting_id)> mark_recently_deleted;
  std::function<void(const std::string& meeting_id)> unmark_recently_deleted;
  // Sets (set) or removes `deleted_at` in a kept meeting folder's
  // metadata.json (up to three attempts; below the recordings root never
  // through a link): true when written, false when the folder has no
  // metadata.json.
  std::function<HostResult<bool>(const std::filesystem::path& folder, bool set)> mark_folder_deleted;

  // Forwards the app's UI events to the bus for as long as the program runs.
  std::function<void(std::shared_ptr<EventBus> bus)> bridge_app_events;

  // The eight configuration sections: vad, diarization,
  // speaker-identification, meeting-detection, global-shortcut,
  // audio-player, custom-words, initial-prompt. Unknown names: 422
  // "unknown config section '{name}'". A replace answers what was stored.
  std::function<HostResult<nlohmann::ordered_json>(const std::string& section)> read_config_section;
  std::function<HostResult<nlohmann::ordered_json>(const std::string& section, const nlohmann::ordered_json& body)>
      replace_config_section;

  std::function<HostResult<std::vector<DetectedMcpClient>>()> detect_mcp_clients;
  std::function<HostStatus(const std::string& client_id, std::uint32_t grant_options)> grant_mcp_client;
  std::function<HostResult<std::optional<McpScope>>(const std::string& client_id)> mcp_client_token_status;
  std::function<HostStatus(const std::string& client_id)> uninstall_mcp_client;
  std::function<void()> refresh_mcp_clients;

  // Starts the summary run and its supervisor in the background and returns
  // at once (internal "app state is not available" before the database is up).
  std::function<HostStatus(const SummaryRunRequest& request)> start_summary_regeneration;
  // The template ids the summary can render, and the built-in engine's model
  // check (invalid_request "unknown summary model '{model}'").
  std::function<std::vector<std::string>()> summary_templates;
  std::function<HostStatus(const std::string& provider, const std::string& model)> check_summary_model;
  // Whether a summary run of the meeting is registered in this process.
  std::function<bool(const std::string& meeting_id)> summary_task_running;
  // Cancels the meeting's in-flight summary run; whether one was there.
  std::function<bool(const std::string& meeting_id)> cancel_summary;

  // The Whisper models as the gateway lists them (ModelDto records, in the
  // engine's order): 503 "Whisper engine not initialized" before the engine
  // exists.
  std::function<HostResult<nlohmann::ordered_json>()> list_models;

  RecordingControl recording;
};

// Fills every unset member with the absent facility's answer: internal "{what}
// is not available" for members with a result, nothing for the
// fire-and-forget ones, false/empty for the questions.
GatewayHost with_fallbacks(GatewayHost host);

// JSON forms.
void to_json(nlohmann::ordered_json& j, const HostAudioDevice& d);    // {"name","device_type"}
void to_json(nlohmann::ordered_json& j, const DetectedMcpClient& c);  // id, name, installed, entry_present, token_file, supported
void to_json(nlohmann::ordered_json& j, const McpScope& s);           // read, record, write, delete

}  // namespace corvane::gateway
