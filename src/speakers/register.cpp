// The speaker diarization service's state, start-up and exit steps and command table.
#include <chrono>
#include <thread>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/recordings/preferences.hpp"
#include "database/database_manager.hpp"
#include "jobs/manager.hpp"
#include "speakers/commands.hpp"
#include "speakers/engine_run.hpp"
#include "speakers/job.hpp"
#include "speakers/models.hpp"
#include "speakers/runs.hpp"
#include "speakers/service.hpp"

namespace corvane::app {

// Gives the service callbacks that look things up in the context when they are called, publishes
// it in the states, and then lets the start-up steps share it. Registering does not itself install
// models or start a run.
void register_speakers(AppContext& ctx) {
  namespace cmd = speakers::commands;
  AppContext* c = &ctx;  // the context outlives the service
  speakers::SpeakerServiceDeps deps;
  deps.app_data_dir = ctx.app_data_dir();
  deps.shipped_model_dirs = speakers::default_shipped_model_dirs();
  deps.events = ctx.events_ptr();
  // Looked up on each call, because the database may not be open yet when the service is
  // registered. Gives null while there is none, so users of this callback must test for it.
  deps.database = [c]() -> std::shared_ptr<database::Pool> {
    auto state = c->states().get<AppState>();
    if (!state || !state->db()) return nullptr;
    return state->db()->pool();
  };
  deps.recordings_root = [c] { return recordings::PreferencesStore(c->app_data_dir()).resolve_recordings_root(); };
  // Without a job manager the answer is false.
  deps.retranscription_pending = [c](const std::string& meeting_id) {
    auto manager = c->states().get<jobs::JobManager>();
    return manager && manager->has_live_retranscription_for_meeting(meeting_id);
  };
  auto service = std::make_shared<speakers::SpeakerService>(std::move(deps));
  ctx.states().manage(service);

  // The shipped models are installed (or checked) before anything runs them.
  ctx.add_startup_step({startup_order::kDiarizationModels, "diarization models", false, [service](AppContext&) {
                          // Read from the service, since the local deps was moved into it above.
                          const auto& d = service->deps();
                          speakers::install_models_at_startup(d.app_data_dir, d.shipped_model_dirs);
                          return true;
                        }, /*owner_only=*/true});
  // Diarization jobs are built here once the job manager exists.
  ctx.add_startup_step({startup_order::kJobManager + 1, "diarization jobs", false,
                        [weak = std::weak_ptr<speakers::SpeakerService>(service)](AppContext& a) {
                          // The factory gets a weak pointer, so the job manager does not keep the
                          // service alive through it. Without a manager the step still succeeds,
                          // and no factory is set.
                          if (auto manager = a.states().get<jobs::JobManager>()) {
                            speakers::PauseGate::attach(manager->worker_control());
                            manager->set_diarization_factory(speakers::make_diarization_job_factory(weak));
                          }
                          return true;
                        }});

  // At exit, claimed runs (run_diarization, the job) stop before the database
  // closes; each writes nothing once cancelled.
  ctx.add_exit_step({exit_order::kSummaryRuns + 10, "diarization runs", [](AppContext&) {
                       // Runs may still be winding down after the cancel, so the loop waits until
                       // no diarization is active, for about 10 seconds at most (100 sleeps of 100
                       // ms).
                       speakers::RunRegistry::instance().cancel_all();
                       for (int i = 0; i < 100 && speakers::active_diarizations().load() > 0; ++i)
                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                       // Reads the count again, so a run that ends during the last sleep still
                       // counts as stopped; false means some were left running.
                       return speakers::active_diarizations().load() == 0;
                     }, 12000});

  // Each name is a string that the compiler does not check against its handler, so the two must be
  // kept in step by hand when a command is added or renamed.
  ctx.add_command({"discard_staged_diarization_result_for_folder", Mode::Async,
                   cmd::discard_staged_diarization_result_for_folder});
  ctx.add_command({"create_meeting_speaker", Mode::Async, cmd::create_meeting_speaker});
  ctx.add_command({"set_segment_speaker", Mode::Async, cmd::set_segment_speaker});
  ctx.add_command({"get_speaker_group_preview_clip", Mode::Async, cmd::get_speaker_group_preview_clip});
  ctx.add_command({"get_meeting_speakers", Mode::Async, cmd::get_meeting_speakers});
  ctx.add_command({"run_diarization", Mode::Async, cmd::run_diarization});
  ctx.add_command({"cancel_diarization", Mode::Async, cmd::cancel_diarization});
  ctx.add_command({"commit_meeting_speaker_changes", Mode::Async, cmd::commit_meeting_speaker_changes});
  ctx.add_command({"apply_meeting_speaker_tags", Mode::Async, cmd::apply_meeting_speaker_tags});
  ctx.add_command({"get_speaker_review_state", Mode::Async, cmd::get_speaker_review_state});
  ctx.add_command({"mark_speaker_reviewed", Mode::Async, cmd::mark_speaker_reviewed});
  ctx.add_command({"get_diarization_models_status", Mode::Async, cmd::get_diarization_models_status});
}

}  // namespace corvane::app
