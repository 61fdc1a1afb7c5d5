// The Whisper area's managed state, start-up step and command table.
#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "whisper_engine/commands.hpp"
#include "whisper_engine/state.hpp"

namespace corvane::app {

namespace we = corvane::whisper_engine;
namespace tx = corvane::audio::transcription;

// Wires the area in dependency order: the engine slots, the state that holds them, then the
// factory and hook that look back at that state, and last the start-up step and commands. No
// engine is created here. The factory runs when the Whisper slot is first ensured, either by the
// background task below or through WhisperState::ensure_engine().
void register_whisper_engine(AppContext& ctx) {
  // Slots already managed by the context are reused, because the state and the factory must work
  // on one and the same object. With a second one, engine() would look in a slot that other users
  // of the context never see.
  auto slots = ctx.states().get<tx::EngineSlots>();
  if (!slots) {
    slots = std::make_shared<tx::EngineSlots>();
    ctx.states().manage(slots);
  }
  auto state = std::make_shared<we::WhisperState>(slots, ctx.events_ptr());
  ctx.states().manage(state);
  // The process-wide engine, created on first use in the folder start-up set.
  slots->set_factory(tx::LocalEngineKind::Whisper,
                     [weak = std::weak_ptr<we::WhisperState>(state)]() -> Result<std::shared_ptr<tx::LocalSpeechEngine>> {
                       // The state owns the slots and the slots are given this factory, so a
                       // strong capture would close an ownership cycle and keep both alive. With
                       // the weak one, a call after the state is gone gets an error instead.
                       auto st = weak.lock();
                       if (!st) return Error::unavailable("Failed to initialize whisper engine: the app is shutting down");
                       // Folder and options are read when the factory runs, not at registration,
                       // so a path, tuning or download limit set in between still reaches the
                       // engine.
                       auto e = we::WhisperEngine::create(st->models_dir(), st->engine_options());
                       // The error kind is passed on unchanged and only the message gains the
                       // prefix, so callers can still tell failures apart by kind.
                       if (!e) return Error{e.error().kind, "Failed to initialize whisper engine: " + e.error().message};
                       return std::shared_ptr<tx::LocalSpeechEngine>(*e);
                     });
  // A new language preference clears what the process-wide engine learned
  // of the old one (nothing to clear before the engine exists).
  if (auto hooks = ctx.states().get<app::AppHooks>()) {
    // Returns true only when an engine existed and was cleared. It looks at the slot through
    // engine() and never creates an engine just to clear it.
    hooks->reset_whisper_language_context = [weak = std::weak_ptr<we::WhisperState>(state)] {
      auto st = weak.lock();
      auto engine = st ? st->engine() : nullptr;
      if (!engine) return false;
      engine->clear_language_context();
      return true;
    };
  }
  // The monitor is built with its default source and limits, and its constructor takes the first
  // reading, so memory figures exist from registration on. CPU usage stays at 0 until a second
  // reading.
  ctx.states().manage(std::make_shared<we::ParallelProcessorState>(std::make_shared<we::SystemMonitor>(),
                                                                   ctx.events_ptr()));
  // The folders at once, the engine in the background.
  ctx.add_startup_step({startup_order::kWhisperEngine, "whisper engine", false, [](AppContext& c) {
                          // Must come before the post: the task may run at once on another thread,
                          // and the factory it triggers reads the models folder from the state.
                          we::init_whisper_paths(c);
                          // The queued task holds only a weak reference, so waiting work does not
                          // prolong the state's life. If the state has gone by then, the task ends
                          // without creating anything.
                          c.runtime().post([weak = std::weak_ptr<we::WhisperState>(c.states().get<we::WhisperState>())] {
                            auto st = weak.lock();
                            if (!st) return;
                            if (auto e = st->ensure_engine(); !e)
                              CV_ERROR("app_lib", "Failed to initialize Whisper engine on startup: {}", e.error().message);
                          });
                          // Reached right after posting, so the step's result says nothing about
                          // the engine. A failed creation is only logged by the task.
                          return true;
                        }});

  namespace cmd = we::commands;
  // Each entry ties the name callers use to the handler of the same name. The string is the
  // outward contract, so renaming a handler must leave it as it is.
  ctx.add_command({"whisper_init", Mode::Async, cmd::whisper_init});
  ctx.add_command({"whisper_get_models_directory", Mode::Async, cmd::whisper_get_models_directory});
  ctx.add_command({"whisper_get_available_models", Mode::Async, cmd::whisper_get_available_models});
  ctx.add_command({"open_models_folder", Mode::Async, cmd::open_models_folder});
  ctx.add_command({"whisper_load_model", Mode::Async, cmd::whisper_load_model});
  ctx.add_command({"whisper_validate_model_ready", Mode::Async, cmd::whisper_validate_model_ready});
  ctx.add_command({"whisper_transcribe_audio", Mode::Async, cmd::whisper_transcribe_audio});
  ctx.add_command({"whisper_has_available_models", Mode::Async, cmd::whisper_has_available_models});
  ctx.add_command({"whisper_is_model_loaded", Mode::Async, cmd::whisper_is_model_loaded});
  ctx.add_command({"whisper_get_current_model", Mode::Async, cmd::whisper_get_current_model});
  ctx.add_command({"whisper_delete_corrupted_model", Mode::Async, cmd::whisper_delete_corrupted_model});
  ctx.add_command({"whisper_download_model", Mode::Async, cmd::whisper_download_model});
  ctx.add_command({"whisper_cancel_download", Mode::Async, cmd::whisper_cancel_download});

  ctx.add_command({"hf_parse_input", Mode::Async, cmd::hf_parse_input});
  ctx.add_command({"hf_validate_url", Mode::Async, cmd::hf_validate_url});
  ctx.add_command({"hf_list_repo_models", Mode::Async, cmd::hf_list_repo_models});
  ctx.add_command({"hf_add_custom_model", Mode::Async, cmd::hf_add_custom_model});
  ctx.add_command({"hf_cancel_download", Mode::Async, cmd::hf_cancel_download});
  ctx.add_command({"hf_get_custom_models", Mode::Async, cmd::hf_get_custom_models});
  ctx.add_command({"hf_remove_custom_model", Mode::Async, cmd::hf_remove_custom_model});

  // The processor slot in ParallelProcessorState starts empty, and processor_locked() returns null
  // until replace_locked() has stored a processor. Handlers that use the slot have to allow for
  // being called before that.
  ctx.add_command({"initialize_parallel_processor", Mode::Async, cmd::initialize_parallel_processor});
  ctx.add_command({"start_parallel_processing", Mode::Async, cmd::start_parallel_processing});
  ctx.add_command({"pause_parallel_processing", Mode::Async, cmd::pause_parallel_processing});
  ctx.add_command({"resume_parallel_processing", Mode::Async, cmd::resume_parallel_processing});
  ctx.add_command({"stop_parallel_processing", Mode::Async, cmd::stop_parallel_processing});
  ctx.add_command({"get_parallel_processing_status", Mode::Async, cmd::get_parallel_processing_status});
  ctx.add_command({"get_system_resources", Mode::Async, cmd::get_system_resources});
  ctx.add_command({"check_resource_constraints", Mode::Async, cmd::check_resource_constraints});
  ctx.add_command({"calculate_optimal_workers", Mode::Async, cmd::calculate_optimal_workers});
  ctx.add_command({"prepare_audio_chunks", Mode::Async, cmd::prepare_audio_chunks});
  ctx.add_command({"test_parallel_processing_setup", Mode::Async, cmd::test_parallel_processing_setup});
}

}  // namespace corvane::app
