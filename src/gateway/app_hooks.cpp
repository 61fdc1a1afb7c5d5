/*
 * Connects the gateway with the rest of the app: it retires a failed server, shapes meeting rows
 * for listing, forwards system-audio notices as events and checks for unfinished jobs. Only the
 * retire step changes shared runtime state, and it does so under the live-generation check; the
 * other functions work on their arguments alone.
 */
#include "gateway/app_hooks.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "gateway/runtime_state.hpp"

namespace corvane::gateway {

RetireOutcome retire_failed_gateway_server(std::uint64_t generation, const std::string& error, bool address_in_use) {
  // The generation check and the clearing are one step: a restart cannot
  // publish its runtime (and turn the flags on) in between.
  const LiveCheck live = with_live_generation(generation, [&] {
    set_integrations_failure(IntegrationsFailure{error, address_in_use, address_in_use ? "port_in_use" : "other"});
    set_api_enabled_flag(false);
    auto& f = runtime_flags();
    f.gateway_running.store(false);
    f.lan_bound_generation.store(0);
    f.webhooks_active.store(false);
  });
  switch (live) {
    case LiveCheck::Live: return RetireOutcome::Retired;
    case LiveCheck::Stale: return RetireOutcome::Stale;
    // Leaves the switch and reaches the final return, so the function returns a value on every
    // path.
    case LiveCheck::None: break;
  }
  return RetireOutcome::None;
}

// A row without a status is reported as "completed".
GatewayMeetingSummary gateway_meeting_summary(const GatewayMeetingRow& row) {
  return {row.id, row.title, format_rfc3339(row.created_at), format_rfc3339(row.updated_at),
          row.status.value_or("completed")};
}

void system_audio_event(EventSink& events, const std::optional<std::string>& apps) {
  if (apps) {
    CV_INFO("app_lib::gateway", "System audio started by apps: {}", *apps);
    events.emit("system-audio-started", *apps);
  } else {
    // The stop event carries a null payload, the start event the apps text.
    events.emit("system-audio-stopped", nullptr);
    CV_INFO("app_lib::gateway", "System audio stopped");
  }
}

// A missing list is an error, but an empty one is a plain false.
Result<bool> meeting_has_active_job(const std::optional<std::vector<JobView>>& jobs, const std::string& meeting_id) {
  if (!jobs) return Error::failed("job manager not initialized");
  for (const auto& j : *jobs) {
    // Jobs that belong to no meeting never match.
    if (!j.meeting_id || *j.meeting_id != meeting_id) continue;
    // States not named here count as finished, so a new unfinished state must be added to this
    // list.
    if (j.state == "queued" || j.state == "running" || j.state == "pausing" || j.state == "paused" ||
        j.state == "resuming" || j.state == "cancelling")
      return true;
  }
  return false;
}

}  // namespace corvane::gateway
