// The transcription area's managed state and UI commands.
#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/transcription/commands.hpp"
#include "audio/transcription/engine.hpp"
#include "audio/transcription/progress.hpp"
#include "audio/transcription/services.hpp"

namespace corvane::app {

namespace tx = corvane::audio::transcription;

void register_audio_transcription(AppContext& ctx) {
  // The engine areas register after this one and install their factories here.
  auto engines = ctx.states().get<tx::EngineSlots>();
  // Slots that are already managed are reused, so that factories installed in them are kept; the
  // context below gets the same object.
  if (!engines) {
    engines = std::make_shared<tx::EngineSlots>();
    ctx.states().manage(engines);
  }
  ctx.states().manage(std::make_shared<tx::TranscriptionContext>(engines, ctx.events_ptr()));
  if (auto hooks = ctx.states().get<AppHooks>()) {
    // The hook is set only if AppHooks is already managed when this runs. It captures nothing and
    // reads the shared progress state at each call. The flag, the two counts and the stretches are
    // read one after another, not under a common lock, so one answer can mix values from slightly
    // different moments.
    hooks->transcription_progress = [] {
      TranscriptionProgress p{tx::TRANSCRIPTION_ACTIVE.load(), tx::CHUNKS_QUEUED.load(),
                              tx::transcription_chunks_completed(), {}};
      for (auto& s : tx::live_untranscribed_stretches())
        p.untranscribed.push_back({s.start_s, s.end_s, s.speech_s, s.chunks, std::move(s.error)});
      return p;
    };
  }

  ctx.add_command({"get_provider_presets", Mode::Sync, tx::commands::get_provider_presets});
  ctx.add_command({"list_transcription_models", Mode::Async, tx::commands::list_transcription_models});
  ctx.add_command({"test_transcription_provider", Mode::Async, tx::commands::test_transcription_provider});
  ctx.add_command({"end_transcription_drain", Mode::Async, tx::commands::end_transcription_drain});
}

}  // namespace corvane::app
