// The capture area's start-up steps: where vad_config.json lives, the sweep
// of spill files that earlier runs left behind, and the job manager's engine
// release for paused batch jobs.
#include "app_api/app_context.hpp"
#include "audio/capture/engine_gate.hpp"
#include "audio/capture/spill.hpp"
#include "audio/capture/vad/config.hpp"
#include "audio/transcription/engine.hpp"
#include "jobs/manager.hpp"

namespace corvane::app {

namespace {

namespace cap = corvane::audio::capture;

// Before anything can start a recording or a batch job.
constexpr int kVadConfigPathOrder = startup_order::kDevices + 10;
// Right after the job manager exists (and its spill sweep).
constexpr int kEngineReleaseOrder = startup_order::kJobsSpillSweep + 10;

bool record_vad_config_path(AppContext& ctx) {
  cap::vad::set_vad_config_path(ctx.app_data_dir());
  return true;
}

bool sweep_spill_files(AppContext& ctx) {
  cap::cleanup_spill_files(cap::jobs_spill_dir(ctx.app_data_dir()));
  return true;
}

bool wire_engine_release(AppContext& ctx) {
  auto manager = ctx.states().get<jobs::JobManager>();
  if (!manager) return true;
  AppContext* c = &ctx;  // the context outlives the job manager it manages
  manager->update_probes([c](jobs::JobManager::Probes& p) {
    p.release_engine = [c](jobs::BatchJobKind kind) {
      if (auto engines = c->states().get<audio::transcription::EngineSlots>())
        cap::release_engine_for_pause(kind, *engines);
      else
        cap::release_batch_slot_for_pause(kind);
    };
  });
  return true;
}

}  // namespace

void register_audio_capture(AppContext& ctx) {
  ctx.add_startup_step({kVadConfigPathOrder, "vad config path", false, record_vad_config_path});
  ctx.add_startup_step({startup_order::kJobsSpillSweep, "jobs spill sweep", false, sweep_spill_files, /*owner_only=*/true});
  ctx.add_startup_step({kEngineReleaseOrder, "batch engine release", false, wire_engine_release});
}

}  // namespace corvane::app
