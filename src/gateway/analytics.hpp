#pragma once
// The gateway's anonymous usage events (names beginning with
// "automation_"): fixed vocabularies, counts and flags only, never ids,
// paths or user text. Every builder ends in one sink, which the program
// points at usage analytics at wiring time (unset: events are dropped).
// Also the per-response outcome counters, flushed as one event per 15
// minutes, and the once-per-version report of incompatible clients.
// Any thread; each table has its own lock, released before the sink runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "gateway/http.hpp"
#include "gateway/types.hpp"

namespace corvane::gateway {

using UsageProps = std::map<std::string, std::string>;
using UsageSink = std::function<void(const std::string& name, const UsageProps& props)>;

void set_automation_event_sink(UsageSink sink);
void emit_gateway_automation_event(const std::string& name, UsageProps props);

enum class AutomationDoor { Http, Deeplink, Webhooks };  // http: the LAN door
void door_changed_event(AutomationDoor door, bool open);
void enabled_changed_event(bool enabled);  // surface "ui"
// allowed, denied_not_approved, denied_kill_switch, denied_private_address.
void egress_decision_event(std::string_view decision);
// approved, denied, expired.
void pairing_outcome_event(std::string_view outcome);

// The analytics kind of a consumer kind: first_party loopback, key cli,
// assistant mcp, device paired.
std::string_view analytics_kind(ConsumerKind kind);
void consumer_granted_event(std::string_view kind, std::size_t scope_count);
// operator, disabled.
void consumer_revoked_event(std::string_view kind, std::string_view reason);
// admitted, rejected_unsupported_type, rejected_too_large, rejected_no_capacity;
// the size bucket from the byte count (unknown without one).
void import_admission_event(std::string_view admission, std::optional<std::uint64_t> size);
void summary_run_outcome_event(std::string_view outcome, std::uint8_t attempt);
// satisfied, timeout, client_gone, superseded, access_ended; the waited bucket from the elapsed time.
void wait_analytics(std::string_view reason, std::chrono::steady_clock::duration waited);
std::string_view waited_bucket(std::chrono::steady_clock::duration waited);
std::string_view import_size_bucket(std::optional<std::uint64_t> size);

// Counts one answered request: below 400 ok, 401 and 403 denied (with the
// response's denial marker), anything else failed. Saturating counters.
void count_request_outcome(int status, std::optional<DenialKind> denial);
// Sends "automation_request_outcome" with the counts since the last flush
// (nothing when ok, denied and failed are all zero) and resets them.
void flush_request_outcomes();
inline constexpr std::chrono::seconds kRequestOutcomeWindow{900};

// (major, minor, patch) of the text before the first "-" or "+"; nothing
// when a field is missing, empty, not decimal or beyond 32 bits.
std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> client_version_core(std::string_view version);
// "automation_client_incompatible" once per distinct client version text (at most 32).
void client_incompatible_event(const std::string& client_version, const std::string& server_version);

}  // namespace corvane::gateway
