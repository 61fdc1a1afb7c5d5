/*
 * Turns gateway activity into named events whose properties are all text. Most builders format
 * their values, cutting sizes and waits down to coarse buckets, and emit at once. Request outcomes
 * take a slower path: they add up in shared counters until flush_request_outcomes sends the totals
 * and starts again from zero. Reports of incompatible clients first pass a shared list of the
 * versions already seen.
 */
#include "gateway/analytics.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace corvane::gateway {

namespace {
std::mutex g_sink_mu;
UsageSink g_sink;  // guarded by g_sink_mu

struct Counters {
  std::uint32_t ok = 0, denied = 0, failed = 0, unauthorized = 0, scope = 0, not_prearmed = 0;
};
std::mutex g_counters_mu;
Counters g_counters;  // guarded by g_counters_mu

std::mutex g_versions_mu;
std::vector<std::string> g_versions;  // guarded by g_versions_mu
constexpr std::size_t kMaxVersions = 32;

// Stops at 4294967295 instead of wrapping to 0, which would make a very busy window look quiet.
void bump(std::uint32_t& c) {
  if (c < std::numeric_limits<std::uint32_t>::max()) ++c;
}
const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

void set_automation_event_sink(UsageSink sink) {
  std::lock_guard lk(g_sink_mu);
  g_sink = std::move(sink);
}

void emit_gateway_automation_event(const std::string& name, UsageProps props) {
  UsageSink sink;
  {
    std::lock_guard lk(g_sink_mu);
    // The copy is called after the lock is released. std::mutex is not recursive, so a sink that
    // emitted an event or replaced the sink under the lock would deadlock. The copy also keeps the
    // callable alive if another thread replaces it meanwhile, which means the old sink can still
    // be running after set_automation_event_sink returns.
    sink = g_sink;
  }
  if (sink) sink(name, props);
}

void door_changed_event(AutomationDoor door, bool open) {
  // A door that is neither Http nor Deeplink is reported as webhooks, so a new enumerator needs
  // its own branch here.
  const char* d = door == AutomationDoor::Http ? "http" : door == AutomationDoor::Deeplink ? "deeplink" : "webhooks";
  emit_gateway_automation_event("automation_door_changed", {{"door", d}, {"open", flag(open)}});
}

void enabled_changed_event(bool enabled) {
  emit_gateway_automation_event("automation_enabled_changed", {{"enabled", flag(enabled)}, {"surface", "ui"}});
}

void egress_decision_event(std::string_view decision) {
  emit_gateway_automation_event("automation_egress_decision", {{"decision", std::string(decision)}});
}

void pairing_outcome_event(std::string_view outcome) {
  emit_gateway_automation_event("automation_pairing_outcome", {{"outcome", std::string(outcome)}});
}

std::string_view analytics_kind(ConsumerKind kind) {
  switch (kind) {
    case ConsumerKind::FirstParty: return "loopback";
    case ConsumerKind::Key: return "cli";
    case ConsumerKind::Assistant: return "mcp";
    case ConsumerKind::Device: return "paired";
  }
  // Reached only by a value that matches none of the cases above. The returned views point at
  // string literals, so callers may keep them.
  return "cli";
}

// The count is capped, so 300 scopes are sent as "255".
void consumer_granted_event(std::string_view kind, std::size_t scope_count) {
  emit_gateway_automation_event(
      "automation_consumer_granted",
      {{"kind", std::string(kind)}, {"scope_count", std::to_string(std::min<std::size_t>(scope_count, 255))}});
}

void consumer_revoked_event(std::string_view kind, std::string_view reason) {
  emit_gateway_automation_event("automation_consumer_revoked",
                                {{"kind", std::string(kind)}, {"reason", std::string(reason)}});
}

// The bounds are exclusive and binary: 10485759 bytes is under_10mb, while 10485760 is already
// under_100mb. A size of 0 is under_10mb, not unknown.
std::string_view import_size_bucket(std::optional<std::uint64_t> size) {
  if (!size) return "unknown";
  if (*size < 10485760ULL) return "under_10mb";
  if (*size < 104857600ULL) return "under_100mb";
  if (*size < 1073741824ULL) return "under_1gb";
  return "larger";
}

void import_admission_event(std::string_view admission, std::optional<std::uint64_t> size) {
  emit_gateway_automation_event("automation_import_admission",
                                {{"admission", std::string(admission)}, {"size", std::string(import_size_bucket(size))}});
}

void summary_run_outcome_event(std::string_view outcome, std::uint8_t attempt) {
  emit_gateway_automation_event("automation_summary_run_outcome",
                                {{"outcome", std::string(outcome)}, {"attempt", std::to_string(attempt)}});
}

std::string_view waited_bucket(std::chrono::steady_clock::duration waited) {
  // The cast drops fractions of a second: 4.9 s counts as 4 and gives under_5s, while exactly 300
  // s gives longer.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  if (secs < 5) return "under_5s";
  if (secs < 60) return "under_1m";
  if (secs < 300) return "under_5m";
  return "longer";
}

void wait_analytics(std::string_view reason, std::chrono::steady_clock::duration waited) {
  emit_gateway_automation_event("automation_wait_ended",
                                {{"reason", std::string(reason)}, {"waited", std::string(waited_bucket(waited))}});
}

void count_request_outcome(int status, std::optional<DenialKind> denial) {
  std::lock_guard lk(g_counters_mu);
  if (status < 400) {
    bump(g_counters.ok);
  } else if (status == 401 || status == 403) {
    bump(g_counters.denied);
    // A 401 or 403 without a marker raises only denied, so the three reasons may add up to less
    // than denied. A marker that comes with another status is ignored.
    if (denial) {
      switch (*denial) {
        case DenialKind::Unauthorized: bump(g_counters.unauthorized); break;
        case DenialKind::InsufficientScope: bump(g_counters.scope); break;
        case DenialKind::NotPrearmed: bump(g_counters.not_prearmed); break;
      }
    }
  } else {
    bump(g_counters.failed);
  }
}

void flush_request_outcomes() {
  Counters c;
  {
    std::lock_guard lk(g_counters_mu);
    // Copying and resetting under one lock means a request counted by another thread is neither
    // lost nor sent twice.
    c = g_counters;
    g_counters = {};
  }
  // The three reason counters rise only together with denied, so testing these three covers all
  // six.
  if (c.ok == 0 && c.denied == 0 && c.failed == 0) return;
  // window_minutes is fixed text and is not measured, so it has to change together with
  // kRequestOutcomeWindow (900 s is 15 minutes).
  emit_gateway_automation_event("automation_request_outcome",
                                {{"ok", std::to_string(c.ok)},
                                 {"denied", std::to_string(c.denied)},
                                 {"failed", std::to_string(c.failed)},
                                 {"denied_unauthorized", std::to_string(c.unauthorized)},
                                 {"denied_insufficient_scope", std::to_string(c.scope)},
                                 {"denied_not_prearmed", std::to_string(c.not_prearmed)},
                                 {"window_minutes", "15"}});
}

// "1.4.2-beta.1" gives (1, 4, 2), "1.2" gives (1, 2, 0) and "1.2.3.x" gives (1, 2, 3). "1.",
// "1..2" and "v1.2" give nothing, because an empty part or a character other than a digit ends the
// parse.
std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> client_version_core(std::string_view v) {
  // Pre-release and build suffixes are not part of the version.
  std::string_view core = v.substr(0, v.find_first_of("-+"));
  if (core.empty()) return std::nullopt;
  // The first three dot-separated parts; any further part is not examined.
  std::uint32_t fields[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    const std::string_view part = core.substr(0, dot);
    if (part.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      // n is at most 4294967295 before this step, so the result fits in 64 bits and the check
      // after it sees the true value.
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      // Leading zeros may make the part long; only its value must fit.
      if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    fields[i] = static_cast<std::uint32_t>(n);
    if (dot == std::string_view::npos) break;  // a missing minor or patch counts as 0
    core = core.substr(dot + 1);
  }
  return std::tuple{fields[0], fields[1], fields[2]};
}

void client_incompatible_event(const std::string& client_version, const std::string& server_version) {
  {
    std::lock_guard lk(g_versions_mu);
    // Search and insert share one lock, so two threads cannot both report the same version.
    // Entries are not removed: once 32 are listed, a further new version goes unreported.
    if (g_versions.size() >= kMaxVersions ||
        std::find(g_versions.begin(), g_versions.end(), client_version) != g_versions.end())
      return;
    g_versions.push_back(client_version);
  }
  std::string direction = "unrecognized";
  auto c = client_version_core(client_version), s = client_version_core(server_version);
  // Equal cores stay unrecognized, as do texts that cannot be parsed: "1.4.0-beta" against "1.4.0"
  // compares (1, 4, 0) with itself. The comparison is numeric, field by field, so 1.10.0 is newer
  // than 1.9.0.
  if (c && s) {
    if (*c < *s) direction = "client_older";
    else if (*c > *s) direction = "client_newer";
  }
  emit_gateway_automation_event("automation_client_incompatible",
                                {{"direction", direction}, {"server_version", server_version}});
}

}  // namespace corvane::gateway
