// corvane-invoke COMMAND [JSON]
// corvane-invoke --list
//
// Runs one UI command through the real dispatcher against the app data folder
// the environment selects, after the window-free start-up steps. Prints each
// event emitted until the reply as {"event":NAME,"payload":...}, then the
// reply as the last line, {"ok":VALUE} or {"error":VALUE}, and exits 0. An
// unknown command prints {"error":"Command NAME not found"} and exits 2, as
// do a payload that is not JSON and a wrong command line. Beside a running
// CorvanePro on the same data folder it says so on stderr and leaves the
// program its launch work (the recovery of its meetings, its jobs and sweeps,
// its gateway); it runs only the commands that read, and refuses every other
// (one that changes the library, a meeting's files, the settings or the
// recording: the running program holds them) with {"error":REASON}, exit 1.
// It never writes the crash
// evidence's session marker: a crashed program's stays for its next start.
// A recording the command started is stopped and saved before the tool
// ends, and an audio rebuild its launch started runs to its end. --list prints
// the registered command names instead, one per line (the front end's tests
// compare their client with it).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/process.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/record_reader.hpp"
#include "core/runtime.hpp"
#include "database/finalize.hpp"

using json = nlohmann::ordered_json;

namespace {

// Serialises output; once the reply is printed nothing else is.
class Output {
 public:
  void event(std::string_view name, const json& payload) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    write(json{{"event", std::string(name)}, {"payload", payload}});
  }
  void last(const json& line) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    write(line);
    closed_ = true;
  }

 private:
  static void write(const json& line) {
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  }
  std::mutex mu_;
  bool closed_ = false;
};

// The commands that only read: what corvane-invoke runs beside the program
// that owns the data folder. Every other command changes what that program
// holds (its library, a meeting's files, its settings, its recording) or
// acts for it, and is refused there; a command added later is refused until
// it is listed here. Sorted, for the binary search.
constexpr auto kReadOnlyCommands = std::to_array<std::string_view>({
    "api_get_api_key",
    "api_get_custom_openai_config",
    "api_get_meeting",
    "api_get_meeting_audio_path",
    "api_get_meeting_degradation_rate",
    "api_get_meeting_folder_path",
    "api_get_meetings",
    "api_get_model_config",
    "api_get_profile",
    "api_get_summary",
    "api_get_template_details",
    "api_get_transcript_api_key",
    "api_get_transcript_config",
    "api_get_usage_stats",
    "api_list_templates",
    "api_search_transcripts",
    "api_validate_template",
    "builtin_ai_get_available_summary_model",
    "builtin_ai_get_model_info",
    "builtin_ai_get_recommended_model",
    "builtin_ai_is_model_ready",
    "builtin_ai_list_models",
    "calculate_optimal_workers",
    "can_install_update",
    "check_community_edition_database",
    "check_community_edition_models",
    "check_first_launch",
    "check_homebrew_database",
    "check_mic_usage_now",
    "check_resource_constraints",
    "check_screen_recording_permission_command",
    "check_system_audio_permissions_command",
    "compute_retention_preview_command",
    "detect_legacy_database",
    "get_active_audio_output",
    "get_anthropic_models",
    "get_audio_devices",
    "get_audio_file_url",
    "get_audio_player_config",
    "get_community_edition_database_path",
    "get_custom_words_config",
    "get_database_directory",
    "get_default_recordings_folder_path",
    "get_default_shortcut",
    "get_diarization_models_status",
    "get_feature_discovery_state",
    "get_gateway_config",
    "get_global_shortcut_config",
    "get_groq_models",
    "get_hosted_summary_credits",
    "get_initial_prompt_config",
    "get_integrations_snapshot",
    "get_language_preference",
    "get_meeting_detection_config",
    "get_meeting_detection_health",
    "get_meeting_folder_path",
    "get_meeting_folder_path_from_metadata",
    "get_meeting_speaker_labels",
    "get_meeting_speakers",
    "get_notification_settings",
    "get_notification_stats",
    "get_ollama_model_context",
    "get_ollama_models",
    "get_onboarding_status",
    "get_openai_models",
    "get_openrouter_models",
    "get_parallel_processing_status",
    "get_pill_capture_status",
    "get_pill_enabled",
    "get_provider_presets",
    "get_recording_meeting_id",
    "get_recording_meeting_name",
    "get_recording_preferences",
    "get_recording_state",
    "get_recordings_location_info",
    "get_resolved_speaker_labels",
    "get_retention_config",
    "get_speaker_diarization_config",
    "get_speaker_diarization_effective_config",
    "get_speaker_group_preview_clip",
    "get_speaker_identification_config",
    "get_speaker_review_state",
    "get_system_audio_monitoring_status",
    "get_system_audio_permission",
    "get_system_dnd_status",
    "get_system_resources",
    "get_transcript_gaps",
    "get_transcript_history",
    "get_transcription_status",
    "get_unique_file_path",
    "get_vad_config",
    "hf_get_custom_models",
    "hf_list_repo_models",
    "hf_parse_input",
    "hf_validate_url",
    "is_analytics_enabled",
    "is_analytics_session_active",
    "is_audio_level_monitoring",
    "is_builtin_summary_generating_command",
    "is_dnd_active",
    "is_meeting_detection_active",
    "is_notification_system_ready",
    "is_recording",
    "is_recording_paused",
    "is_shortcut_registered",
    "jobs_has_local_whisper_active",
    "jobs_list",
    "list_audit_recent",
    "list_pending_pairings",
    "list_system_audio_devices_command",
    "list_transcription_models",
    "mcp_detect_clients",
    "parakeet_get_available_models",
    "parakeet_get_current_model",
    "parakeet_get_models_directory",
    "parakeet_has_available_models",
    "parakeet_is_model_loaded",
    "parakeet_validate_model_ready",
    "read_audio_file",
    "read_saved_transcripts",
    "validate_audio_file_command",
    "whisper_get_available_models",
    "whisper_get_current_model",
    "whisper_get_models_directory",
    "whisper_has_available_models",
    "whisper_is_model_loaded",
    "whisper_validate_model_ready",
});
static_assert(std::is_sorted(kReadOnlyCommands.begin(), kReadOnlyCommands.end()));

bool only_reads(std::string_view command) {
  return std::binary_search(kReadOnlyCommands.begin(), kReadOnlyCommands.end(), command);
}

// Why a command is not run beside the program that owns the data folder.
std::string refusal(std::string_view command, const std::string& owner) {
  return "Corvane Pro is running on this data folder (" + owner + "): " + std::string(command) +
         " would change what it holds (the meeting library, a meeting's files, the settings or the recording), "
         "which only the running program does while it runs. Use its window or the gateway, or quit it and run "
         "the command again; commands that only read run beside it.";
}

// The run's end: a recording the command started is stopped and saved, and
// the audio rebuild the launch started (no program running) runs to its end,
// before the exit steps. The exit code, or none when the process had to end
// at once (a stop past its bound still runs).
int finish(corvane::app::RunningApp& app, int code) {
  if (!app.finish_recording("corvane-invoke is ending")) {
    std::fprintf(stderr,
                 "corvane-invoke: the recording's stop did not end in time; the next launch recovers it from what "
                 "was saved\n");
    std::_Exit(code == 0 ? 1 : code);
  }
  if (!corvane::database::wait_for_launch_rebuild(std::chrono::milliseconds(0))) {
    std::fprintf(stderr, "corvane-invoke: waiting for the launch's audio rebuild of interrupted meetings to end...\n");
    corvane::database::wait_for_launch_rebuild(std::chrono::hours(24));
  }
  app.shutdown();
  if (app.left_work_behind()) std::_Exit(code);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::app::keep_new_files_private();
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: corvane-invoke COMMAND [JSON]\n");
    return 2;
  }
  auto out = std::make_shared<Output>();
  std::string command = argv[1];
  if (command == "--list") {
    auto app = corvane::app::start_headless(std::make_shared<corvane::EventHub>(), corvane::app::DataFolderUse::Shared);
    if (!app) return 1;
    for (const auto& name : app->ctx->dispatcher().names()) std::cout << name << '\n';
    std::cout << std::flush;
    return finish(*app, 0);
  }
  json payload = json::object();
  if (argc == 3) {
    // Read as the window's messages are: a key given twice is refused, never
    // taken as its last copy.
    try {
      payload = corvane::rec::parse_text(argv[2]);
    } catch (const corvane::rec::DuplicateFieldError& e) {
      // An argument error, answered as the command's own are.
      out->last(json{{"error", corvane::rec::duplicate_args_message(command, e.where)}});
      return 0;
    } catch (const corvane::RecordError&) {
      out->last(json{{"error", "the payload is not valid JSON"}});
      return 2;
    }
  }

  auto hub = std::make_shared<corvane::EventHub>();
  hub->subscribe([out](std::string_view name, const json& p) { out->event(name, p); });

  auto app = corvane::app::start_headless(hub, corvane::app::DataFolderUse::Shared);
  if (!app) return 1;

  if (app->ctx->beside_owner() && !only_reads(command)) {
    if (!app->ctx->dispatcher().contains(command)) {
      out->last(json{{"error", corvane::app::Dispatcher::not_found_message(command)}});
      return finish(*app, 2);
    }
    out->last(json{{"error", refusal(command, app->owner)}});
    return finish(*app, 1);
  }

  auto promise = std::make_shared<std::promise<corvane::app::Outcome>>();
  auto future = promise->get_future();
  bool handled = app->ctx->dispatcher().dispatch(
      command, std::move(payload), [promise](corvane::app::Outcome o) { promise->set_value(std::move(o)); });
  if (!handled) {
    out->last(json{{"error", corvane::app::Dispatcher::not_found_message(command)}});
    return finish(*app, 2);
  }
  auto outcome = future.get();
  out->last(outcome.ok ? json{{"ok", outcome.value}} : json{{"error", outcome.value}});
  return finish(*app, 0);
}
