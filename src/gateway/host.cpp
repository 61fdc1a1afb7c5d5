#include "gateway/host.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace corvane::gateway {

namespace {
// Matched as a beginning only, so the wording after it may vary. Changing a character here sends
// such refusals to the internal error at the end of the lookup.
constexpr std::string_view kImportStoppingPrefix = "Cannot start audio import while a recording is finishing";

// Builds the message from the facility's name: absent("audio import") reads "audio import is not
// available". The argument must not be null, since it goes straight into a std::string.
GatewayError absent(const char* what) { return GatewayError::internal(std::string(what) + " is not available"); }

// Fn is deduced as the member's std::function type, so a fallback whose parameters or result don't
// fit the member fails to compile.
template <class Fn, class Fallback>
void fill(Fn& member, Fallback fallback) {
  // An empty std::function tests false and throws std::bad_function_call when called; a member
  // already set is left untouched.
  if (!member) member = std::move(fallback);
}
}  // namespace

// The comparisons are byte for byte, including case and final punctuation. A service that rewords
// a refusal must have its text changed here too, or callers get an internal error in place of the
// specific one.
GatewayError host_refusal_from_message(const std::string& text) {
  struct Coded {
    std::string_view text;
    std::string_view code;
  };
  if (text == "Job not found") return GatewayError::not_found();
  if (text == "A diarization is already running for this meeting. Cancel it first.")
    return GatewayError::conflict(text);
  if (text == "invalid meetingId") return GatewayError::bad_request(text);
  // The prefix is 56 bytes: a text that begins with it, whatever follows.
  if (text.size() >= kImportStoppingPrefix.size() && text.compare(0, kImportStoppingPrefix.size(), kImportStoppingPrefix) == 0)
    return GatewayError::coded_conflict("recording_stopping", text);
  if (text == "Recording folder missing for this meeting") return GatewayError::invalid_request(text);
  if (text == "Couldn't load this meeting's recording. Please try again.")
    return GatewayError::service_unavailable(text);
  // The views point at string literals, which live as long as the program, so the table can be
  // static. The dash in the "Retry data" entry is a non-ASCII character and has to be encoded
  // exactly as the job service sends it.
  static const Coded kCoded[] = {
      {"Only failed or cancelled jobs can be retried.", "not_terminal"},
      {"A recording is in progress. Stop the recording first, then retry.", "recording_active"},
      {"Built-in summary is generating. Wait for it to finish, then retry.", "summary_generating"},
      {"Retry data is unavailable for this job — it was started before retry was supported.", "not_retryable"},
      {"Another background job is currently running or paused. Finish or cancel it before retrying.", "engine_busy"},
      // Ordinary refusals of a resume or of a retried retranscription: the
      // job is fine, the moment is not.
      {"Cannot resume while a recording is starting, active, or stopping. Wait for the recording to finish saving, "
       "then resume.",
       "recording_active"},
      {"Cannot resume while a built-in summary is generating. The job will auto-resume when the summary finishes.",
       "summary_generating"},
      {"Cannot start retranscription while a recording is finishing saving. Wait for the recording to finish, then "
       "start the retranscription.",
       "recording_stopping"},
  };
  // The message is passed on whole beside its code: "Only failed or cancelled jobs can be
  // retried." gives a conflict coded "not_terminal" with that same sentence.
  for (const auto& c : kCoded)
    if (text == c.text) return GatewayError::coded_conflict(std::string(c.code), text);
  // Unrecognised text, an empty one included, ends here with its wording kept.
  return GatewayError::internal(text);
}

// The first three kinds have fixed messages and ignore the text field; the other three depend on
// it, so whoever creates such an error must fill it in.
GatewayError RecordingControlError::to_gateway_error() const {
  switch (kind) {
    case Kind::AlreadyRecording: return GatewayError::conflict("Recording already in progress");
    case Kind::StartInProgress: return GatewayError::conflict("A recording start is already in progress");
    case Kind::NotRecording: return GatewayError::conflict("No recording is currently active");
    case Kind::Conflict: return GatewayError::conflict(text);
    case Kind::Internal: return GatewayError::internal(text);
    // Here the text is a device name, not a sentence: "USB Mic" becomes "requested audio device
    // not found: USB Mic".
    case Kind::DeviceNotFound: return GatewayError::bad_request("requested audio device not found: " + text);
  }
  // Reached only when kind holds a value outside the enumerators. The switch has no default, which
  // lets compilers warn when a new kind is not handled.
  return GatewayError::internal(text);
}

// Works on its own by-value copy and returns it, so the result must be used. A function member
// added to the host struct needs a line here, or it stays empty when unset.
GatewayHost with_fallbacks(GatewayHost h) {
  fill(h.fetch_jobs, [] { return HostResult<std::vector<jobs::JobSnapshot>>(absent("the job manager")); });
  // An error rather than an empty optional, because nothing would mean that the job id is unknown.
  fill(h.fetch_job,
       [](const std::string&) { return HostResult<std::optional<jobs::JobSnapshot>>(absent("the job manager")); });
  fill(h.start_diarization_job, [](const std::string&, std::optional<std::uint64_t>) {
    return HostResult<std::string>(absent("the job manager"));
  });
  fill(h.start_import_job, [](const ImportJobRequest&) { return HostResult<std::string>(absent("audio import")); });
  fill(h.job_action, [](const std::string&, const JobAction&) {
    return HostResult<std::optional<std::string>>(absent("the job manager"));
  });
  fill(h.import_in_progress,
       [](const std::string&) { return HostResult<bool>(GatewayError::internal("job manager not initialized")); });
  fill(h.emit_ui_event, [](const std::string&, const nlohmann::ordered_json&) {});
  fill(h.notify_summary_updated, [](const std::string&) { return false; });
  fill(h.app_data_file,
       [](const std::string&) { return HostResult<std::filesystem::path>(absent("the app data folder")); });
  fill(h.tls_material_paths, [] {
    return HostResult<std::pair<std::filesystem::path, std::filesystem::path>>(absent("the app data folder"));
  });
  fill(h.token_file_path, [] { return HostResult<std::filesystem::path>(absent("the app data folder")); });
  fill(h.agent_imports_dir, [] { return HostResult<std::filesystem::path>(absent("the app data folder")); });
  fill(h.notify_recording_started,
       [](const std::optional<std::string>&) { return HostStatus(absent("the recording notice")); });
  fill(h.notify_recording_stopped, [] { return HostStatus(absent("the recording notice")); });
  fill(h.open_recording_overlay, [] { return HostStatus(absent("the recording overlay")); });
  fill(h.list_audio_devices, [] { return HostResult<std::vector<HostAudioDevice>>(absent("the device catalogue")); });
  // An empty path carries no error, so a caller that joins names onto it gets a relative path.
  fill(h.recordings_root, [] { return std::filesystem::path(); });
  fill(h.capture_usage_event, [](const std::string&, const std::map<std::string, std::string>&) {});
  fill(h.apply_speaker_labels, [](const std::string&, const std::vector<SpeakerLabel>&) {
    return HostStatus(absent("speaker labelling"));
  });
  fill(h.check_meeting_folder_removable, [](const std::filesystem::path&, const std::string&) {
    return HostStatus(absent("the recordings folder"));
  });
  fill(h.delete_meeting_folder, [](const std::filesystem::path&, const std::string&) {
    return HostStatus(absent("the recordings folder"));
  });
  fill(h.mark_recently_deleted, [](const std::string&) {});
  fill(h.unmark_recently_deleted, [](const std::string&) {});
  fill(h.bridge_app_events, [](std::shared_ptr<EventBus>) {});
  fill(h.read_config_section,
       [](const std::string&) { return HostResult<nlohmann::ordered_json>(absent("the configuration files")); });
  fill(h.replace_config_section, [](const std::string&, const nlohmann::ordered_json&) {
    return HostResult<nlohmann::ordered_json>(absent("the configuration files"));
  });
  // Succeeds with an empty list, while the grant, status and uninstall members below report an
  // error.
  fill(h.detect_mcp_clients,
       [] { return HostResult<std::vector<DetectedMcpClient>>(std::vector<DetectedMcpClient>{}); });
  fill(h.grant_mcp_client,
       [](const std::string&, std::uint32_t) { return HostStatus(absent("the MCP client integration")); });
  fill(h.mcp_client_token_status, [](const std::string&) {
    return HostResult<std::optional<McpScope>>(absent("the MCP client integration"));
  });
  fill(h.uninstall_mcp_client, [](const std::string&) { return HostStatus(absent("the MCP client integration")); });
  fill(h.refresh_mcp_clients, [] {});
  fill(h.start_summary_regeneration,
       [](const SummaryRunRequest&) { return HostStatus(GatewayError::internal("app state is not available")); });
  fill(h.summary_templates, [] { return std::vector<std::string>{}; });
  // Answers success, so without a host check every provider and model name passes.
  fill(h.check_summary_model, [](const std::string&, const std::string&) { return HostStatus(Unit{}); });
  fill(h.summary_task_running, [](const std::string&) { return false; });
  // An error rather than false, since false means the folder has no metadata.json.
  fill(h.mark_folder_deleted, [](const std::filesystem::path&, bool) {
    return HostResult<bool>(absent("the recordings folder"));
  });
  fill(h.cancel_summary, [](const std::string&) { return false; });
  fill(h.list_models, [] {
    return HostResult<nlohmann::ordered_json>(GatewayError::service_unavailable("Whisper engine not initialized"));
  });

  auto& r = h.recording;
  // Captured by copy below, because the stored functions outlive this call. Its Internal kind
  // makes to_gateway_error answer an internal "recording is not available".
  auto no_recorder = [] { return RecordingControlError{RecordingControlError::Kind::Internal, "recording is not available"}; };
  fill(r.start, [no_recorder](const RecordingStartRequest&) {
    return Result<std::string, RecordingControlError>(no_recorder());
  });
  fill(r.stop, [no_recorder](const std::optional<std::string>&) {
    return Result<StopOutcome, RecordingControlError>(no_recorder());
  });
  fill(r.pause, [no_recorder] { return StatusOf<RecordingControlError>(no_recorder()); });
  fill(r.resume, [no_recorder] { return StatusOf<RecordingControlError>(no_recorder()); });
  fill(r.is_busy, [] { return false; });
  fill(r.is_recording_meeting, [](const std::string&) { return false; });
  // A default snapshot reads as "idle" with no meeting, which agrees with the two false answers
  // above.
  fill(r.snapshot, [] { return RecordingSnapshot{}; });
  return h;
}

// The nlohmann library finds these to_json overloads by argument type. An ordered_json keeps
// insertion order, so the order of the assignments is the order of the keys in the output.
void to_json(nlohmann::ordered_json& j, const HostAudioDevice& d) {
  j = nlohmann::ordered_json::object();
  j["name"] = d.name;
  j["device_type"] = d.device_type;
}

void to_json(nlohmann::ordered_json& j, const DetectedMcpClient& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["installed"] = c.installed;
  j["entry_present"] = c.entry_present;
  // The key is present even without a token file, then as null. Both branches are wrapped so that
  // the conditional has one type.
  j["token_file"] = c.token_file ? nlohmann::ordered_json(*c.token_file) : nlohmann::ordered_json(nullptr);
  j["supported"] = c.supported;
}

void to_json(nlohmann::ordered_json& j, const McpScope& s) {
  j = nlohmann::ordered_json::object();
  j["read"] = s.read;
  j["record"] = s.record;
  j["write"] = s.write;
  // The field is called del because delete is a C++ keyword; the JSON key keeps the full word.
  j["delete"] = s.del;
}

}  // namespace corvane::gateway
