// The speaker diarization service's state and command table.
#include "app_api/app_context.hpp"
#include "speakers/service.hpp"

namespace corvane::app {

void register_speakers(AppContext& ctx) {
  speakers::SpeakerServiceDeps deps;
  deps.app_data_dir = ctx.app_data_dir();
  deps.events = ctx.events_ptr();
  ctx.states().manage(std::make_shared<speakers::SpeakerService>(std::move(deps)));
}

}  // namespace corvane::app
