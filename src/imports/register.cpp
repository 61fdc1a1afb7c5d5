// The imports area in the app: its service (managed state), its four UI
// commands, the retry of import and retranscription jobs, the start-up pass
// over workers an earlier run left, and the exit wait for running workers.
#include <nlohmann/json.hpp>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "audio/transcription/services.hpp"
#include "config/config_files.hpp"
#include "core/log.hpp"
#include "database/database_manager.hpp"
#include "database/launch_services.hpp"
#include "imports/commands.hpp"
#include "imports/service.hpp"
#include "jobs/manager.hpp"

namespace corvane::app {

namespace {

constexpr auto kWorkerExitWait = std::chrono::seconds(10);

// The job manager is made by a start-up step: its retry of import and
// retranscription jobs goes through this area.
void install_retry(jobs::JobManager& manager, std::weak_ptr<imports::ImportService> weak) {
  manager.set_retry_enqueuer(jobs::JobKind::Import, [weak](jobs::JobManager&, const jobs::JobParams& params)
                                                        -> Result<jobs::JobId> {
    auto s = weak.lock();
    if (!s) return Error::unavailable("Imports are not available");
    const auto& p = std::get<jobs::ImportParams>(params);
    imports::ImportRequest req{p.source_path, p.title, p.language, p.model, p.provider, jobs::JobOrigin::Desktop, true};
    return s->enqueue_import(req);
  });
  manager.set_import_submitter([weak](const jobs::ImportParams& p, jobs::JobOrigin origin) -> Result<jobs::JobId> {
    auto s = weak.lock();
    if (!s) return Error::unavailable("Imports are not available");
    return s->enqueue_import(imports::ImportRequest{p.source_path, p.title, p.language, p.model, p.provider, origin});
  });
  manager.set_retry_enqueuer(jobs::JobKind::Retranscription, [weak](jobs::JobManager&, const jobs::JobParams& params)
                                                                 -> Result<jobs::JobId> {
    auto s = weak.lock();
    if (!s) return Error::unavailable("Retranscriptions are not available");
    const auto& p = std::get<jobs::RetranscriptionParams>(params);
    imports::RetranscriptionRequest req;
    req.meeting_id = p.meeting_id;
    if (!p.meeting_folder_path.empty()) req.meeting_folder_path = p.meeting_folder_path;
    req.language = p.language;
    req.model = p.model;
    req.provider = p.provider;
    req.display_title = p.display_title;
    req.span_start_s = p.span_start_s;
    req.retry = true;
    return s->start_retranscription(req);
  });
  // A job that an earlier run's end left failed stays journaled until the
  // user is done with it.
  manager.update_probes([weak](jobs::JobManager::Probes& p) {
    p.job_released = [weak](const jobs::JobId& id) {
      if (auto s = weak.lock()) s->forget_journaled_job(id);
    };
  });
}

}  // namespace

void register_imports(AppContext& ctx) {
  namespace cmd = imports::commands;
  AppContext* c = &ctx;  // the context outlives every job and command
  const auto dir = ctx.app_data_dir();

  imports::ImportServices s;
  s.app_data_dir = dir;
  s.events = ctx.events_ptr();
  s.database = [c]() -> std::shared_ptr<database::Pool> {
    auto state = c->states().get<AppState>();
    if (!state || !state->db()) return nullptr;
    return state->db()->pool();
  };
  s.recordings_root = [c] {
    auto launch = c->states().get<database::LaunchServices>();
    return launch ? launch->recordings_root() : database::LaunchServices{}.recordings_root();
  };
  s.engines = [c]() -> std::shared_ptr<audio::transcription::EngineSlots> {
    auto t = c->states().get<audio::transcription::TranscriptionContext>();
    return t ? t->engines() : nullptr;
  };
  s.job_manager = [c] { return c->states().get<jobs::JobManager>(); };
  s.diarization_gate = [dir] { return config::load_speaker_diarization_config(dir); };
  auto service = std::make_shared<imports::ImportService>(std::move(s));
  ctx.states().manage(service);

  ctx.add_command({"select_and_validate_audio_command", Mode::Async, cmd::select_and_validate_audio});
  ctx.add_command({"validate_audio_file_command", Mode::Async, cmd::validate_audio_file_command});
  ctx.add_command({"start_import_audio_command", Mode::Async, cmd::start_import_audio});
  ctx.add_command({"start_retranscription_command", Mode::Async, cmd::start_retranscription});

  std::weak_ptr<imports::ImportService> weak = service;
  ctx.add_startup_step({startup_order::kJobManager + 5, "import and retranscription retry", false,
                        [weak](AppContext& a) {
                          if (auto m = a.states().get<jobs::JobManager>()) install_retry(*m, weak);
                          return true;
                        }});
  ctx.add_startup_step({startup_order::kDatabase + 50, "interrupted import and retranscription jobs", false,
                        [weak](AppContext&) {
                          if (auto s = weak.lock()) {
                            if (auto n = s->settle_interrupted_changes())
                              CV_INFO("app_lib::audio::retranscription",
                                      "{} interrupted transcript change(s) put back in their folders", n);
                            if (auto n = s->reconcile_interrupted_jobs())
                              CV_INFO("app_lib::jobs::manager", "[jobs] reconciled {} interrupted job(s)", n);
                          }
                          return true;
                        }, /*owner_only=*/true});
  ctx.add_exit_step({exit_order::kJobDrain - 10, "journal of the queued import and retranscription jobs",
                     [weak](AppContext&) {
                       auto s = weak.lock();
                       if (!s) return true;
                       if (auto n = s->journal_queued_jobs())
                         CV_INFO("app_lib::jobs::manager",
                                 "[jobs] {} queued job(s) end with the program; the next start lists them to be retried",
                                 n);
                       return true;
                     }});
  // The workers end within their bound (their jobs were cancelled by the
  // drain). A cloud request they abandoned is not waited for: its answer is
  // no longer wanted, and it may take its whole timeout to come back, so
  // the program ends without destructors under it.
  ctx.add_exit_step({exit_order::kJobDrain + 10, "import and retranscription workers",
                     [weak](AppContext& c) {
                       auto s = weak.lock();
                       if (!s) return true;
                       const bool ended = s->stop(kWorkerExitWait);
                       if (const auto abandoned = s->abandoned_requests_in_flight(); abandoned > 0)
                         c.leave_running(std::to_string(abandoned) + " abandoned cloud transcription request(s)");
                       if (!ended) c.leave_running("import and retranscription workers");
                       return ended;
                     },
                     static_cast<int>(std::chrono::milliseconds(kWorkerExitWait).count()) + 2000});
}

}  // namespace corvane::app
