// The capture area's start-up step: the sweep of spill files that earlier
// runs left behind, right after the job manager exists.
#include "app/app_context.hpp"
#include "audio/capture/spill.hpp"

namespace corvane::app {

void register_audio_capture(AppContext& ctx) {
  ctx.add_startup_step({startup_order::kJobsSpillSweep, "jobs spill sweep", false, [](AppContext& c) {
                          audio::capture::cleanup_spill_files(audio::capture::jobs_spill_dir(c.app_data_dir()));
                          return true;
                        }});
}

}  // namespace corvane::app
