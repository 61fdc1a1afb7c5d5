#pragma once
// The Whisper area's UI command bodies: the engine and its models, custom
// models from the hub, and parallel processing. Registered in register.cpp;
// every body runs on a runtime thread and may block.
#include "app_api/dispatcher.hpp"

namespace corvane::app {
class AppContext;
}

namespace corvane::whisper_engine {

// Start-up: the models folder ("<app data>/models", created) and the
// custom-words path ("<app data>/custom_words.json", not examined).
bool init_whisper_paths(app::AppContext& ctx);

namespace commands {
using app::Outcome;
using app::Request;

// Engine state and models.
Outcome whisper_init(Request& req);
Outcome whisper_get_models_directory(Request& req);
Outcome whisper_get_available_models(Request& req);
Outcome open_models_folder(Request& req);
Outcome whisper_load_model(Request& req);
Outcome whisper_validate_model_ready(Request& req);
Outcome whisper_transcribe_audio(Request& req);
Outcome whisper_has_available_models(Request& req);
Outcome whisper_is_model_loaded(Request& req);
Outcome whisper_get_current_model(Request& req);
Outcome whisper_delete_corrupted_model(Request& req);
Outcome whisper_download_model(Request& req);
Outcome whisper_cancel_download(Request& req);

// Custom models from the hub.
Outcome hf_parse_input(Request& req);
Outcome hf_validate_url(Request& req);
Outcome hf_list_repo_models(Request& req);
Outcome hf_add_custom_model(Request& req);
Outcome hf_cancel_download(Request& req);
Outcome hf_get_custom_models(Request& req);
Outcome hf_remove_custom_model(Request& req);

// Parallel processing.
Outcome initialize_parallel_processor(Request& req);
Outcome start_parallel_processing(Request& req);
Outcome pause_parallel_processing(Request& req);
Outcome resume_parallel_processing(Request& req);
Outcome stop_parallel_processing(Request& req);
Outcome get_parallel_processing_status(Request& req);
Outcome get_system_resources(Request& req);
Outcome check_resource_constraints(Request& req);
Outcome calculate_optimal_workers(Request& req);
Outcome prepare_audio_chunks(Request& req);
Outcome test_parallel_processing_setup(Request& req);
}  // namespace commands

}  // namespace corvane::whisper_engine
