// The summary area's command table, its managed state, its start-up step
// (the templates folder) and its exit step (the running summaries).
#include <boost/asio/steady_timer.hpp>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "core/texts.hpp"
#include "jobs/manager.hpp"
#include "meetings/services.hpp"
#include "summary/commands.hpp"
#include "summary/endpoints.hpp"
#include "summary/hosted.hpp"
#include "summary/pause_guard.hpp"
#include "summary/registry.hpp"
#include "summary/service.hpp"
#include "summary/services.hpp"
#include "summary/templates/store.hpp"

namespace corvane::app {

namespace {

constexpr const char* kLog = "app_lib::summary::setup";

// The recording gate of the session owner's phase word.
bool recording_gate_closed() {
  // One load, so the flag test and the phase test judge the same moment.
  const auto word = SESSION_PHASE.load();
  return (word & (kSessionRecordingFlag | kSessionStartInFlightFlag)) != 0 ||
         session_phase_code(word) == static_cast<std::uint8_t>(SessionPhase::Stopping);
}

std::shared_ptr<summary::SummaryService> make_service(AppContext& ctx,
                                                      std::shared_ptr<summary::templates::TemplateStore> store,
                                                      std::shared_ptr<summary::SummaryServices> hooks) {
  // The callbacks below hold the context by raw pointer, so it must outlive the service and the
  // timers they create.
  AppContext* cp = &ctx;
  summary::SummaryService::Collaborators c;
  c.app_data_dir = ctx.app_data_dir();
  c.events = ctx.events_ptr();
  c.registry = std::make_shared<summary::SummaryTaskRegistry>();
  c.templates = std::move(store);
  c.services = std::move(hooks);
  // Looked up at each call rather than captured once, because AppState can be absent at first
  // launch and be managed later.
  c.app_state = [cp] { return cp->states().get<AppState>(); };
  c.job_manager = [cp] { return cp->states().get<jobs::JobManager>(); };
  // The job manager's answer wins; the session phase word decides when no manager is registered.
  c.recording_busy = [cp] {
    auto jobs = cp->states().get<jobs::JobManager>();
    return jobs ? jobs->recording_busy() : recording_gate_closed();
  };
  c.schedule = [cp](std::chrono::milliseconds delay, std::function<void()> task) {
    // The handler captures its own timer, which keeps it alive until it fires; destroying the last
    // reference at the end of this function would cancel the wait. A cancelled wait arrives with
    // an error code and drops the task.
    auto timer = std::make_shared<boost::asio::steady_timer>(cp->runtime().io(), delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
      if (!ec) task();
    });
  };
  return std::make_shared<summary::SummaryService>(std::move(c));
}

// Prepares the templates folder and hooks summary cancellation into meeting deletion. A missing
// folder or a failed initialization is logged and the step still reports success, so templates
// cannot hold up the start.
bool init_templates(AppContext& ctx) {
  auto store = ctx.states().get<summary::templates::TemplateStore>();
  CV_INFO(kLog, "Initializing templates directory...");
  if (!store->templates_dir()) {
    CV_WARN(kLog, "Failed to resolve app data directory for templates");
  } else {
    const std::string shown = debug_quote(redact_path_for_log(*store->templates_dir()));
    CV_INFO(kLog, "Setting templates directory to: {}", shown);
    CV_INFO(kLog, "Templates directory set to: {}", shown);
    if (auto done = store->init_templates_directory(); !done)
      CV_WARN(kLog, "Failed to initialize default templates: {}", done.error().message);
  }
  // Meeting deletion stops the meeting's running summary through the registry.
  if (auto meetings = ctx.states().get<meetings::MeetingServices>(); meetings && !meetings->cancel_summary_generation) {
    // The hook is filled only while empty, so one installed earlier stays. It owns a reference to
    // the service, which therefore lives at least as long as the hook.
    auto service = ctx.states().get<summary::SummaryService>();
    meetings->cancel_summary_generation = [service](const std::string& id) { return service->registry().cancel_summary_generation(id); };
  }
  return true;
}

// The hosted service's credits of the signed-in user, into the credit cache;
// false when nobody is signed in (nothing to fetch).
Result<bool> fetch_credits_into_cache(AppContext& ctx, const std::shared_ptr<AppState>& state) {
  auto hooks = ctx.states().get<summary::SummaryServices>();
  // A missing services object or identity hook counts as nobody signed in: the empty identity has
  // an empty email, and the next line answers false.
  const auto who = hooks && hooks->user_identity ? hooks->user_identity() : summary::UserIdentity{};
  if (who.email.empty()) return false;
  CORVANE_TRY(endpoints, summary::load_provider_endpoints(ctx.app_data_dir()));
  CORVANE_TRY(connection, summary::hosted_connection(endpoints));
  CORVANE_TRY(reply, summary::fetch_hosted_credits(connection, who.email, who.device_id));
  // The cache is filled last, after endpoints, connection and reply have all succeeded, so a
  // failed fetch leaves the earlier credits in place. They are stored with the email they belong
  // to.
  state->update_summary_credits_cache(summary::credits_from_reply(reply), who.email);
  return true;
}

constexpr std::chrono::hours kCreditsRefreshPeriod{12};

// Arms one wait and calls itself again after the fetch, so the 12 hours count from the end of one
// refresh to the start of the next and two refreshes of this chain cannot overlap. A cancelled
// timer ends the chain.
void refresh_credits_periodically(AppContext& ctx, std::shared_ptr<AppState> state) {
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx.runtime().io(), kCreditsRefreshPeriod);
  AppContext* c = &ctx;
  timer->async_wait([c, timer, state](const boost::system::error_code& ec) {
    if (ec) return;
    // The timer handler only posts the work, and the fetch runs as a runtime task of its own. A
    // failed fetch is logged and the next wait is still armed; when nobody is signed in the result
    // is false and nothing is logged.
    c->runtime().post([c, state] {
      if (auto st = fetch_credits_into_cache(*c, state); !st)
        CV_DEBUG("app_lib", "[SummaryCredits] Periodic refresh failed: {}", st.error().message);
      else if (*st)
        CV_DEBUG("app_lib", "[SummaryCredits] Periodic refresh completed");
      refresh_credits_periodically(*c, state);
    });
  });
}

// Warmed once at launch, refreshed every 12 hours after that.
bool start_credit_tasks(AppContext& ctx) {
  auto state = ctx.states().get<AppState>();
  if (!state) return true;  // first launch: the database comes with onboarding
  AppContext* c = &ctx;
  // Posted, so the start-up step returns without waiting for the network. The first periodic
  // refresh comes 12 hours after the timer below is armed, whether or not this warm-up succeeds.
  ctx.runtime().post([c, state] {
    if (auto st = fetch_credits_into_cache(*c, state); !st)
      CV_WARN("app_lib", "[SummaryCredits] Failed to warm cache: {}", st.error().message);
    else if (*st)
      CV_INFO("app_lib", "[SummaryCredits] Cache warmed successfully");
  });
  refresh_credits_periodically(ctx, state);
  return true;
}

}  // namespace

void register_summary(AppContext& ctx) {
  if (auto hooks = ctx.states().get<AppHooks>())
    hooks->summary_generating = [] { return summary::BUILTIN_SUMMARY_GENERATING.load(); };
  namespace cmd = corvane::summary::commands;
  // The same object is managed here and handed to the service below, so callbacks set on it later
  // reach the service. The service therefore tests each callback before use.
  auto hooks = std::make_shared<summary::SummaryServices>();
  ctx.states().manage(hooks);
  // Stays empty without an app data directory; the store is still created, and the templates step
  // then logs a warning in place of preparing a folder.
  std::optional<std::filesystem::path> folder;
  if (!ctx.app_data_dir().empty()) folder = ctx.app_data_dir() / summary::templates::kTemplatesFolderName;
  auto store = std::make_shared<summary::templates::TemplateStore>(folder);
  ctx.states().manage(store);
  ctx.states().manage(make_service(ctx, store, hooks));

  ctx.add_startup_step({startup_order::kHostedCredits, "hosted summary credits", false, start_credit_tasks, /*owner_only=*/true});
  ctx.add_startup_step({startup_order::kTemplates, "summary templates", false, init_templates});
  // stop() cancels the runs and joins their threads, so this step returns once those threads have
  // ended. The lookup tolerates a service that is no longer managed.
  ctx.add_exit_step({exit_order::kSummaryRuns, "summary runs", [](AppContext& c) {
                       if (auto service = c.states().get<summary::SummaryService>()) service->stop();
                       return true;
                     }});

  ctx.add_command({"api_process_transcript", Mode::Async, cmd::process_transcript});
  ctx.add_command({"api_get_summary", Mode::Async, cmd::get_summary});
  ctx.add_command({"api_cancel_summary", Mode::Async, cmd::cancel_summary});
  ctx.add_command({"api_save_meeting_summary", Mode::Async, cmd::save_meeting_summary});
  ctx.add_command({"get_hosted_summary_credits", Mode::Async, cmd::get_hosted_summary_credits});
  ctx.add_command({"api_list_templates", Mode::Async, cmd::list_templates});
  ctx.add_command({"api_get_template_details", Mode::Async, cmd::get_template_details});
  ctx.add_command({"api_validate_template", Mode::Async, cmd::validate_template});
  ctx.add_command({"api_save_custom_template", Mode::Async, cmd::save_custom_template});
  ctx.add_command({"api_delete_custom_template", Mode::Async, cmd::delete_custom_template});
  ctx.add_command({"api_import_template", Mode::Async, cmd::import_template});
  ctx.add_command({"api_export_template", Mode::Async, cmd::export_template});
}

}  // namespace corvane::app
