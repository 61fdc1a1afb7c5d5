// The parakeet area's managed state, start-up step and UI commands.
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/transcription/engine.hpp"
#include "parakeet_engine/commands.hpp"
#include "parakeet_engine/services.hpp"

namespace corvane::app {

namespace pk = corvane::parakeet_engine;

// One ParakeetServices object goes both to the managed states and to the engine factory, so
// folders and options set through the states reach the same object the factory was given.
void register_parakeet_engine(AppContext& ctx) {
  auto services = std::make_shared<pk::ParakeetServices>();
  ctx.states().manage(services);
  // Transcription manages the slots when it registers first; a build without it gets its own.
  auto engines = ctx.states().get<audio::transcription::EngineSlots>();
  // The slots are shared, so an existing object is reused; replacing it would separate this
  // factory from the slots others already hold. A newly made one is managed at once, so a later
  // lookup finds the same object.
  if (!engines) {
    engines = std::make_shared<audio::transcription::EngineSlots>();
    ctx.states().manage(engines);
  }
  // Outside the branch on purpose: found or newly made, the slots need the Parakeet factory.
  engines->set_factory(audio::transcription::LocalEngineKind::Parakeet, pk::commands::engine_factory(services));
  // The step is handed over as a function and does not run during registration.
  ctx.add_startup_step({startup_order::kParakeetEngine, "parakeet engine", false, pk::commands::start});

  // The strings are the names the commands are registered under. The folder opener is the one that
  // does not begin with "parakeet_", so a search by that prefix misses it.
  ctx.add_command({"parakeet_init", Mode::Async, pk::commands::parakeet_init});
  ctx.add_command({"parakeet_get_available_models", Mode::Async, pk::commands::parakeet_get_available_models});
  ctx.add_command({"parakeet_has_available_models", Mode::Async, pk::commands::parakeet_has_available_models});
  ctx.add_command({"parakeet_is_model_loaded", Mode::Async, pk::commands::parakeet_is_model_loaded});
  ctx.add_command({"parakeet_get_current_model", Mode::Async, pk::commands::parakeet_get_current_model});
  ctx.add_command({"parakeet_get_models_directory", Mode::Async, pk::commands::parakeet_get_models_directory});
  ctx.add_command({"open_parakeet_models_folder", Mode::Async, pk::commands::open_parakeet_models_folder});
  ctx.add_command({"parakeet_load_model", Mode::Async, pk::commands::parakeet_load_model});
  ctx.add_command({"parakeet_validate_model_ready", Mode::Async, pk::commands::parakeet_validate_model_ready});
  ctx.add_command({"parakeet_transcribe_audio", Mode::Async, pk::commands::parakeet_transcribe_audio});
  ctx.add_command({"parakeet_download_model", Mode::Async, pk::commands::parakeet_download_model});
  ctx.add_command({"parakeet_retry_download", Mode::Async, pk::commands::parakeet_retry_download});
  ctx.add_command({"parakeet_cancel_download", Mode::Async, pk::commands::parakeet_cancel_download});
  ctx.add_command({"parakeet_delete_corrupted_model", Mode::Async, pk::commands::parakeet_delete_corrupted_model});
}

}  // namespace corvane::app
