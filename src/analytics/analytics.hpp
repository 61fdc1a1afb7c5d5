#pragma once
// Usage analytics: what the rest of the program calls to count something.
//
// Every function here is safe from any thread and never fails (only the
// meeting-end report says whether its send failed). Nothing
// leaves the machine unless the front end switched analytics on for this run
// (`init_analytics`) and identified the user (`identify_user`); the capture
// then adds the program version and the open session, drops deny-listed
// keys, applies the rate limits and sends one request per event. Property
// values are texts: numbers in decimal, booleans as "true" / "false". Never
// put meeting content, titles, paths, keys or setting values in them.
//
// Before the analytics area is installed (tests of other areas, the
// command-line invoker) the calls do nothing, except that the webhook
// totals are still counted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::analytics {

// An event's properties: text keys to text values.
using Properties = std::map<std::string, std::string>;

// Fire and forget: returns at once. When no client exists yet or the user is
// not identified yet, the event is held for about five seconds (50 checks
// 100 ms apart) and then dropped; when analytics is switched off it is
// dropped at once.
void track_event_background(std::string event_name, Properties properties = {});

// Captures through the current client and waits for the send (at most the
// shared HTTP client's limit). Does nothing when analytics is off.
void track_event(std::string_view event_name, std::optional<Properties> properties = std::nullopt);

// ---- the end of a recording (the stop flow) ----

// What the stop flow reports when a recording ends ("meeting_ended").
struct MeetingEndReport {
  std::string transcription_provider;
  std::string transcription_model;
  std::string summary_provider;
  std::string summary_model;
  std::optional<double> total_duration_seconds;
  double active_duration_seconds = 0;
  double pause_duration_seconds = 0;
  std::string microphone_device_type;    // "Bluetooth", "Wired" or "Unknown"
  std::string system_audio_device_type;  // likewise
  std::uint64_t chunks_processed = 0;
  std::uint64_t transcript_segments_count = 0;
  bool had_fatal_error = false;
};

// Captures "meeting_ended" on the calling thread, blocking for the send: an
// error when the send failed (the caller bounds its wait). Nothing to do,
// and success, while analytics is off.
[[nodiscard]] Status track_meeting_ended(const MeetingEndReport& report);

// ---- speaker identification runs ----

enum class DiarizationSource { Recording, Import, Retranscription };
enum class DiarizationAttempt { Initial, Retry, Rerun };
enum class DiarizationResultKind { Success, Degraded, Failed, Cancelled, Timeout };
enum class DiarizationOutcomeReason {
  Completed,
  NoSpeakersFound,
  PartialEmbeddingLoss,
  ReattributeFailed,
  DiarizationFailed,
  Deferred,
  Cancelled,
  Timeout,
};

// One per run, created when the run starts (share it between the run's
// finishing paths); it reports at most once.
struct DiarizationRunTelemetry {
  std::optional<std::uint64_t> requested_speaker_count;
  DiarizationSource source = DiarizationSource::Recording;
  DiarizationAttempt attempt = DiarizationAttempt::Initial;
  std::atomic<bool> reported{false};
};

struct DiarizationRunOutcome {
  std::optional<std::uint64_t> speaker_count;
  std::optional<std::uint64_t> assigned_segment_count;
  DiarizationResultKind status = DiarizationResultKind::Success;
  DiarizationOutcomeReason reason = DiarizationOutcomeReason::Completed;
};

// "speaker_diarization_session_finished"; a second call for the same run
// does nothing.
void track_speaker_diarization_session_finished(DiarizationRunTelemetry& run, const DiarizationRunOutcome& outcome);

// "unknown", "0", "1", "2", "3-4", "5-8", "9+".
std::string_view speaker_count_bucket_text(std::optional<std::uint64_t> count);
// "unknown", "0", "1-10", "11-50", "51-200", "201+".
std::string_view segment_count_bucket_text(std::optional<std::uint64_t> count);

// "speaker_edits_reset": speaker assignments a retranscription threw away
// (nothing for 0).
void track_speaker_edits_reset(std::uint64_t count);

// ---- webhooks ----

// Webhook events lost before delivery, and failed deliveries. Both add to the
// process-wide totals whether analytics is on or off.
void track_webhook_events_dropped(std::uint64_t n);
void track_webhook_delivery_failed(std::string_view webhook_id);

struct WebhookTotals {
  std::uint64_t events_dropped = 0;
  std::uint64_t deliveries_failed = 0;
};
// The totals since the process started (the gateway's /health shows them).
WebhookTotals webhook_totals();

}  // namespace corvane::analytics
