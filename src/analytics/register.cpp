// The analytics area in the running program: the process's analytics (built
// from the build's project key and the capture-address setting), its UI
// commands and its exit step.
//
// The project key is a build setting (CMake cache variable
// CORVANE_ANALYTICS_PROJECT_KEY, or the environment variable of the same name
// when CMake configures); it is never kept in the source tree. The capture
// address is the setting CORVANE_ANALYTICS_HOST (environment), defaulting to
// the analytics service's own.
#include <cstdlib>

#include "analytics/client.hpp"
#include "analytics/commands.hpp"
#include "analytics/service.hpp"
#include "app_api/app_context.hpp"
#include "core/log.hpp"

#ifndef CORVANE_ANALYTICS_PROJECT_KEY
#define CORVANE_ANALYTICS_PROJECT_KEY ""
#endif

namespace corvane::app {

namespace {

// The app's own target: the analytics targets are silent unless the debug
// log is on, and this line is for every log.
constexpr const char* kLog = "app_lib";
constexpr const char* kHostSetting = "CORVANE_ANALYTICS_HOST";
constexpr const char* kDefaultHost = "https://us.i.posthog.com";
// A send in flight ends within the shared HTTP client's limit; the exit does
// not wait for it that long.
constexpr int kStopBudgetMs = 2000;

std::string capture_host() {
  const char* v = std::getenv(kHostSetting);
  return v && *v ? v : kDefaultHost;
}

}  // namespace

void register_analytics(AppContext& ctx) {
  analytics::AnalyticsOptions options;
  options.project_key = CORVANE_ANALYTICS_PROJECT_KEY;
  options.host = capture_host();
  if (!analytics::AnalyticsConfig::make(options.project_key, options.host).enabled)
    CV_INFO(kLog, "Usage analytics are off in this build: no project key was set when it was built");

  auto service = std::make_shared<analytics::Analytics>(std::move(options));
  analytics::install_analytics(service);
  ctx.states().manage<analytics::Analytics>(service);
  analytics::add_analytics_commands(ctx, service);
  ctx.add_exit_step({exit_order::kAnalytics, "analytics",
                     [service](AppContext&) {
                       analytics::install_analytics(nullptr);
                       service->stop();
                       return true;
                     },
                     kStopBudgetMs});
}

}  // namespace corvane::app
