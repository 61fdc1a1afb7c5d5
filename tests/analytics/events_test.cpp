// The events other areas report through analytics.hpp: speaker
// identification runs, reset speaker edits and webhook losses, with the
// process-wide webhook totals.
#include <gtest/gtest.h>

#include "analytics/analytics.hpp"
#include "fixture.hpp"

using namespace corvane;
using namespace corvane::analytics;
using nlohmann::json;

namespace {

// The reporting functions take no analytics argument and use the process-wide instance, so the
// fixture's own is installed for each test. Clearing it afterwards keeps a later test from
// reporting to a capture server that is gone.
class ReportedEvents : public test::AnalyticsFixture {
 protected:
  void SetUp() override { install_analytics(analytics); }
  void TearDown() override { install_analytics(nullptr); }
};

}  // namespace

// The rows sit on both sides of the bucket edges, for example 10 and 11 or 200 and 201 segments. A
// missing count is "unknown", which is different from a count of 0.
TEST(AnalyticsBuckets, SpeakerAndSegmentCounts) {
  struct Case {
    std::optional<std::uint64_t> count;
    const char* speakers;
    const char* segments;
  };
  const Case cases[] = {
      {std::nullopt, "unknown", "unknown"}, {0, "0", "0"},       {1, "1", "1-10"},     {2, "2", "1-10"},
      {3, "3-4", "1-10"},                   {4, "3-4", "1-10"},  {5, "5-8", "1-10"},   {8, "5-8", "1-10"},
      {9, "9+", "1-10"},                    {10, "9+", "1-10"},  {11, "9+", "11-50"},  {40, "9+", "11-50"},
      {50, "9+", "11-50"},                  {51, "9+", "51-200"}, {200, "9+", "51-200"}, {201, "9+", "201+"},
  };
  for (const auto& c : cases) {
    // The 999 only labels a missing count in the failure message; the function itself receives the
    // empty optional.
    EXPECT_EQ(speaker_count_bucket_text(c.count), c.speakers) << c.count.value_or(999);
    EXPECT_EQ(segment_count_bucket_text(c.count), c.segments) << c.count.value_or(999);
  }
}

TEST_F(ReportedEvents, ADiarizationRunReportsOnceWithItsBuckets) {
  consent();
  // Left at its defaults, which the expected event shows as source "recording", attempt "initial"
  // and an unknown requested count.
  DiarizationRunTelemetry deferred;  // run_diarization: no requested count
  track_speaker_diarization_session_finished(
      deferred, {std::nullopt, std::nullopt, DiarizationResultKind::Cancelled, DiarizationOutcomeReason::Deferred});
  // The telemetry object remembers that it has reported, so this second outcome is dropped. Had it
  // been sent, the newest event could show "success" instead of "cancelled".
  track_speaker_diarization_session_finished(deferred, {3, 40, DiarizationResultKind::Success,
                                                        DiarizationOutcomeReason::Completed});  // ignored
  // Two requests: the $identify from consent() and the one session event.
  ASSERT_TRUE(server.wait_for(2));
  EXPECT_EQ(last("speaker_diarization_session_finished")["properties"],
            (json{{"feature_area", "speaker_diarization"},
                  {"lifecycle_stage", "execution"},
                  {"source", "recording"},
                  {"attempt", "initial"},
                  {"status", "cancelled"},
                  {"reason", "deferred"},
                  {"speaker_count_bucket", "unknown"},
                  {"requested_speaker_count_bucket", "unknown"},
                  {"requested_speaker_count_underproduced", "unknown"},
                  {"assigned_segment_count_bucket", "unknown"},
                  {"app_version", "1.11.2"}}));

  struct Case {
    std::uint64_t produced;
    const char* underproduced;
  };
  // With 3 speakers requested, 2 produced counts as underproduced, while 3 and 4 do not.
  for (const Case& c : {Case{2, "true"}, Case{3, "false"}, Case{4, "false"}}) {
    // A fresh object for each case, since one that has already reported would send nothing and the
    // wait below would fail.
    DiarizationRunTelemetry run;
    run.requested_speaker_count = 3;
    run.source = DiarizationSource::Retranscription;
    run.attempt = DiarizationAttempt::Retry;
    // Taken before the call, so that the wait is for this case's event and not satisfied by
    // earlier ones.
    const std::size_t before = server.requests().size();
    track_speaker_diarization_session_finished(
        run, {c.produced, 12, DiarizationResultKind::Degraded, DiarizationOutcomeReason::PartialEmbeddingLoss});
    ASSERT_TRUE(server.wait_for(before + 1));
    auto p = last("speaker_diarization_session_finished")["properties"];
    EXPECT_EQ(p["requested_speaker_count_underproduced"], c.underproduced) << c.produced;
    EXPECT_EQ(p["requested_speaker_count_bucket"], "3-4");
    EXPECT_EQ(p["source"], "retranscription");
    EXPECT_EQ(p["attempt"], "retry");
    EXPECT_EQ(p["reason"], "partial_embedding_loss");
    EXPECT_EQ(p["assigned_segment_count_bucket"], "11-50");
  }
  EXPECT_TRUE(deferred.reported.load());
}

// A reset of 0 assignments sends nothing; 201 falls into the open top bucket.
TEST_F(ReportedEvents, SpeakerEditsResetCountsOnlyWhatWasThrownAway) {
  consent();
  track_speaker_edits_reset(0);
  track_speaker_edits_reset(201);
  ASSERT_TRUE(server.wait_for(2));
  // An event wrongly sent for the 0 might still be on its way, so the background work must finish
  // before the full list of names is compared.
  settle_background();
  EXPECT_EQ(event_names(), (std::vector<std::string>{"$identify", "speaker_edits_reset"}));
  EXPECT_EQ(last("speaker_edits_reset")["properties"],
            (json{{"feature_area", "speaker_diarization"},
                  {"lifecycle_stage", "correction"},
                  {"source", "retranscription"},
                  {"reset_assignment_count_bucket", "201+"},
                  {"app_version", "1.11.2"}}));
}

TEST_F(ReportedEvents, WebhookTotalsGrowWhetherAnalyticsIsOnOrOff) {
  // The totals belong to the process and may already hold counts from other tests, so every check
  // is a difference from this starting point.
  const WebhookTotals start = webhook_totals();
  analytics->disable();  // switched off: counted, not sent
  track_webhook_events_dropped(5);
  track_webhook_delivery_failed("wh-1");
  install_analytics(nullptr);  // no analytics at all: still counted
  // The same webhook id again: failures are counted per call, not per distinct webhook, which
  // makes 2.
  track_webhook_delivery_failed("wh-1");
  EXPECT_EQ(webhook_totals().events_dropped - start.events_dropped, 5u);
  EXPECT_EQ(webhook_totals().deliveries_failed - start.deliveries_failed, 2u);

  install_analytics(analytics);
  consent();
  track_webhook_events_dropped(3);
  track_webhook_delivery_failed("wh-2");
  // $identify plus the two webhook events.
  ASSERT_TRUE(server.wait_for(3));
  EXPECT_EQ(last("webhook_events_dropped")["properties"]["n"], "3");
  EXPECT_EQ(last("webhook_delivery_failed")["properties"]["webhook_id"], "wh-2");
  // 5 dropped while switched off plus 3 while on make 8; the failures add up to 2 + 1 = 3.
  EXPECT_EQ(webhook_totals().events_dropped - start.events_dropped, 8u);
  EXPECT_EQ(webhook_totals().deliveries_failed - start.deliveries_failed, 3u);
}
