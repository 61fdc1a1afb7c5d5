#pragma once
// The parakeet area's UI commands and start-up step (bodies; the table is in
// register.cpp). Commands run as runtime tasks and take no lock of their own.
#include <memory>

#include "app_api/dispatcher.hpp"
#include "audio/transcription/engine.hpp"

namespace corvane::app {
class AppContext;
}

namespace corvane::parakeet_engine {
struct ParakeetServices;
}

namespace corvane::parakeet_engine::commands {

using app::Outcome;
using app::Request;


// The engine slot's factory: creates the engine in the models folder stored
// at start-up, with the services' options.
audio::transcription::EngineSlots::Factory engine_factory(std::shared_ptr<ParakeetServices> svc);

// Start-up: stores the models folder and the custom-words path, then creates
// the engine and lists its models (cheap: file metadata only, no model is loaded).
bool start(app::AppContext& ctx);

Outcome parakeet_init(Request& req);
Outcome parakeet_get_available_models(Request& req);
Outcome parakeet_has_available_models(Request& req);
Outcome parakeet_is_model_loaded(Request& req);
Outcome parakeet_get_current_model(Request& req);
Outcome parakeet_get_models_directory(Request& req);
Outcome open_parakeet_models_folder(Request& req);
Outcome parakeet_load_model(Request& req);
Outcome parakeet_validate_model_ready(Request& req);
Outcome parakeet_transcribe_audio(Request& req);
Outcome parakeet_download_model(Request& req);
Outcome parakeet_retry_download(Request& req);
Outcome parakeet_cancel_download(Request& req);
Outcome parakeet_delete_corrupted_model(Request& req);

}  // namespace corvane::parakeet_engine::commands
