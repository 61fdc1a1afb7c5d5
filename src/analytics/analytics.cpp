// The functions of analytics.hpp: they forward to the installed analytics
// and build the speaker and webhook events.
#include "analytics/analytics.hpp"

#include "analytics/service.hpp"

namespace corvane::analytics {

namespace {

// Counted in this process and never reset here; atomic, so callers on different threads don't lose
// increments.
std::atomic<std::uint64_t> g_webhook_events_dropped{0};
std::atomic<std::uint64_t> g_webhook_deliveries_failed{0};

// There is no default label, so a compiler that warns about unhandled enumerators can point out a
// new one. The return after the switch serves values outside the enum, here and in the three
// functions below.
std::string_view source_text(DiarizationSource v) {
  switch (v) {
    case DiarizationSource::Recording: return "recording";
    case DiarizationSource::Import: return "import";
    case DiarizationSource::Retranscription: return "retranscription";
  }
  return "recording";
}

std::string_view attempt_text(DiarizationAttempt v) {
  switch (v) {
    case DiarizationAttempt::Initial: return "initial";
    case DiarizationAttempt::Retry: return "retry";
    case DiarizationAttempt::Rerun: return "rerun";
  }
  return "initial";
}

// An unknown value is reported as "failed", so it can't pass for a success.
std::string_view status_text(DiarizationResultKind v) {
  switch (v) {
    case DiarizationResultKind::Success: return "success";
    case DiarizationResultKind::Degraded: return "degraded";
    case DiarizationResultKind::Failed: return "failed";
    case DiarizationResultKind::Cancelled: return "cancelled";
    case DiarizationResultKind::Timeout: return "timeout";
  }
  return "failed";
}

std::string_view reason_text(DiarizationOutcomeReason v) {
  switch (v) {
    case DiarizationOutcomeReason::Completed: return "completed";
    case DiarizationOutcomeReason::NoSpeakersFound: return "no_speakers_found";
    case DiarizationOutcomeReason::PartialEmbeddingLoss: return "partial_embedding_loss";
    case DiarizationOutcomeReason::ReattributeFailed: return "reattribute_failed";
    case DiarizationOutcomeReason::DiarizationFailed: return "diarization_failed";
    case DiarizationOutcomeReason::Deferred: return "deferred";
    case DiarizationOutcomeReason::Cancelled: return "cancelled";
    case DiarizationOutcomeReason::Timeout: return "timeout";
  }
  return "diarization_failed";
}

}  // namespace

// The installed analytics is looked up on every call, so installing it later takes effect from the
// next event; events sent before that are dropped, not queued here.
void track_event_background(std::string event_name, Properties properties) {
  if (auto a = installed_analytics()) a->track_event_background(std::move(event_name), std::move(properties));
}

void track_event(std::string_view event_name, std::optional<Properties> properties) {
  if (auto a = installed_analytics()) a->track_event(event_name, std::move(properties));
}

// Without installed analytics this is a success, so the caller sees an error only from a real
// attempt.
Status track_meeting_ended(const MeetingEndReport& report) {
  if (auto a = installed_analytics()) return a->track_meeting_ended(report);
  return ok_status();
}

// No count is "unknown", which is kept apart from a known 0. The default arm starts at 5, so 8
// gives "5-8" and 9 gives "9+". The views point at string literals and never dangle.
std::string_view speaker_count_bucket_text(std::optional<std::uint64_t> count) {
  if (!count) return "unknown";
  switch (*count) {
    case 0: return "0";
    case 1: return "1";
    case 2: return "2";
    case 3:
    case 4: return "3-4";
    default: return *count <= 8 ? "5-8" : "9+";
  }
}

// Upper bounds are inclusive and tested in rising order: 10 gives "1-10", 11 gives "11-50".
std::string_view segment_count_bucket_text(std::optional<std::uint64_t> count) {
  if (!count) return "unknown";
  if (*count == 0) return "0";
  if (*count <= 10) return "1-10";
  if (*count <= 50) return "11-50";
  if (*count <= 200) return "51-200";
  return "201+";
}

void track_speaker_diarization_session_finished(DiarizationRunTelemetry& run, const DiarizationRunOutcome& outcome) {
  bool expected = false;
  // When several finishing paths race, the atomic exchange lets exactly one see false and go on.
  // The flag is set before the event is built, so the run counts as reported even if the event is
  // dropped later.
  if (!run.reported.compare_exchange_strong(expected, true)) return;
  // Stays "unknown" unless both counts exist. Asking for 4 speakers and finding 3 gives "true";
  // finding 4 or 5 gives "false".
  std::string_view underproduced = "unknown";
  if (outcome.speaker_count && run.requested_speaker_count)
    underproduced = *outcome.speaker_count < *run.requested_speaker_count ? "true" : "false";
  Properties p;
  p["feature_area"] = "speaker_diarization";
  p["lifecycle_stage"] = "execution";
  p["source"] = source_text(run.source);
  p["attempt"] = attempt_text(run.attempt);
  p["status"] = status_text(outcome.status);
  p["reason"] = reason_text(outcome.reason);
  p["speaker_count_bucket"] = speaker_count_bucket_text(outcome.speaker_count);
  p["requested_speaker_count_bucket"] = speaker_count_bucket_text(run.requested_speaker_count);
  p["requested_speaker_count_underproduced"] = underproduced;
  p["assigned_segment_count_bucket"] = segment_count_bucket_text(outcome.assigned_segment_count);
  track_event_background("speaker_diarization_session_finished", std::move(p));
}

void track_speaker_edits_reset(std::uint64_t count) {
  // A retranscription that discarded no assignments sends no event, so the "0" bucket never
  // appears here.
  if (count == 0) return;
  Properties p;
  p["feature_area"] = "speaker_diarization";
  p["lifecycle_stage"] = "correction";
  p["source"] = "retranscription";
  p["reset_assignment_count_bucket"] = segment_count_bucket_text(count);
  track_event_background("speaker_edits_reset", std::move(p));
}

void track_webhook_events_dropped(std::uint64_t n) {
  // The total is raised before forwarding, so it doesn't depend on what happens to the event. The
  // event carries the exact number, not a bucket.
  g_webhook_events_dropped.fetch_add(n);
  track_event_background("webhook_events_dropped", {{"n", std::to_string(n)}});
}

void track_webhook_delivery_failed(std::string_view webhook_id) {
  g_webhook_deliveries_failed.fetch_add(1);
  // The id is copied into a string because the event can outlive this call, and with it the text
  // behind the view.
  track_event_background("webhook_delivery_failed", {{"webhook_id", std::string(webhook_id)}});
}

// The two counters are loaded one after the other, so an update in between can show in one and not
// the other.
WebhookTotals webhook_totals() { return {g_webhook_events_dropped.load(), g_webhook_deliveries_failed.load()}; }

}  // namespace corvane::analytics
