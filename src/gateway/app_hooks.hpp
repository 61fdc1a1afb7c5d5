#pragma once
// Small functions the app core and the host bridge hand to the gateway, and
// hooks the gateway hands to other components.
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.hpp"
#include "gateway/db.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

enum class RetireOutcome { Retired, Stale, None };
// Called when the server of `generation` failed to bind or stopped with an
// error: when it is the installed one, stores the failure (address-in-use
// marked), clears the API flag, the enabled-since time and both serving flags.
RetireOutcome retire_failed_gateway_server(std::uint64_t generation, const std::string& error, bool address_in_use);

// A stored meeting as the gateway's meeting list needs it.
struct GatewayMeetingRow {
  std::string id;
  std::string title;
  TimePoint created_at;
  TimePoint updated_at;
  std::optional<std::string> status;
};
struct GatewayMeetingSummary {
  std::string id, title, created_at, updated_at, status;
  bool operator==(const GatewayMeetingSummary&) const = default;
};
GatewayMeetingSummary gateway_meeting_summary(const GatewayMeetingRow& row);

// The system-audio detector's notice: text when apps started playing, none when stopped.
void system_audio_event(EventSink& events, const std::optional<std::string>& apps);

struct JobView {
  std::optional<std::string> meeting_id;
  std::string state;  // queued, running, pausing, paused, resuming, cancelling, succeeded, failed, cancelled
};
// Whether a meeting has an unfinished job; the error "job manager not
// initialized" when there is no job list yet.
Result<bool> meeting_has_active_job(const std::optional<std::vector<JobView>>& jobs, const std::string& meeting_id);

}  // namespace corvane::gateway
