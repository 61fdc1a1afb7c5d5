/*
 * Binds the detection command names of the UI to small handlers that work on one shared Detection.
 * The handlers leave the request unread, call the Detection and wrap what comes back in an
 * Outcome. Where a call can return an error, its message becomes the failure the UI receives.
 */
#include "detection/commands.hpp"

#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "config/config_files.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "detection/service.hpp"
#include "detection/state.hpp"

namespace corvane::detection {

namespace {

using app::Mode;
using app::Outcome;
using app::Request;

constexpr const char* kTarget = "app_lib::detection::commands";

Outcome health(Detection& d, Request&) {
  bool degraded = false;
  std::uint32_t failures = 0;
  // With no detector present the answer is still a success: not degraded, zero failures.
  if (auto det = d.state().detector()) {
    degraded = det->degraded();
    failures = det->consecutive_failures();
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["degraded"] = degraded;
  out["consecutive_failures"] = failures;
  return Outcome::success(nlohmann::ordered_json(out));
}

Outcome check_now(Detection& d, Request&) {
  CV_INFO(kTarget, "Manual mic usage check triggered");
  auto apps = d.probe_mic_usage();
  // Only a probe error is a failure; a probe that finds no app succeeds with an empty list.
  if (!apps) return Outcome::failure(apps.error().message);
  CV_INFO(kTarget, "Manual check found {} apps using microphone", apps->size());
  for (const auto& a : *apps)
    CV_INFO(kTarget, "  - {} ({})", sanitize_log_value(a.name, "-"), sanitize_log_value(a.bundle_id, "-"));
  return Outcome::success(nlohmann::ordered_json(to_json_value(*apps)));
}

Outcome test(Detection& d, Request&) {
  CV_INFO(kTarget, "Testing meeting detection");
  auto platform = d.platform_name_for_test();
  if (!platform) return Outcome::failure(platform.error().message);
  return Outcome::success("Meeting detection test successful. Platform detector initialized for: " + *platform);
}

Outcome active(Detection& d, Request&) { return Outcome::success(d.state().detection_active.load()); }

// Reports success whether or not detection was running.
Outcome stop(Detection& d, Request&) {
  d.stop_detection();
  return Outcome::success();
}

Outcome start(Detection& d, Request&) {
  CV_INFO(kTarget, "Starting meeting detection");
  if (auto st = d.start_detection_from_config(); !st) return Outcome::failure(st.error().message);
  return Outcome::success();
}

}  // namespace

void add_detection_commands(app::AppContext& ctx, std::shared_ptr<Detection> detection) {
  using Body = Outcome (*)(Detection&, Request&);
  const std::pair<const char*, Body> commands[] = {
      {"get_meeting_detection_health", health}, {"check_mic_usage_now", check_now},
      {"test_meeting_detection", test},         {"is_meeting_detection_active", active},
      {"stop_meeting_detection", stop},         {"start_meeting_detection", start},
  };
  // The lambda copies the shared pointer, which keeps the Detection alive as long as the command
  // is registered, and copies `body` because the table is gone once this function returns.
  for (const auto& [name, body] : commands)
    ctx.add_command({name, Mode::Async, [detection, body](Request& r) { return body(*detection, r); }});
}

}  // namespace corvane::detection
