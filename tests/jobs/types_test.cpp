/*
 * Checks the text and JSON forms of job ids, timestamps, states, snapshots, manifests, outcomes
 * and event payloads. The tests build a value, convert it and compare the result with literal text
 * or JSON; timestamps, a snapshot and a manifest are also read back to show that nothing is lost.
 * The JSON alias is ordered_json, whose objects compare as sequences, so key order is part of each
 * whole-object comparison. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "jobs/types.hpp"

using namespace corvane::jobs;
using json = nlohmann::ordered_json;

TEST(JobTypes, JobIdsAreVersion4Uuids) {
  // The third group must begin with 4, the UUID version, and the fourth with 8, 9, a or b, the
  // variant bits. Upper-case digits do not match.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = new_job_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, new_job_id());
}

TEST(JobTypes, TimestampsUseTheFewestFractionDigits) {
  auto base = *parse_timestamp("2026-03-04T05:06:07Z");
  // The fraction grows in steps of three digits: none, milli, micro, nano. Zeros inside a step
  // stay, so 120000 microseconds give .120, neither .12 nor .120000.
  struct Case {
    std::chrono::nanoseconds add;
    const char* text;
  } cases[] = {
      {std::chrono::nanoseconds(0), "2026-03-04T05:06:07Z"},
      {std::chrono::milliseconds(500), "2026-03-04T05:06:07.500Z"},
      {std::chrono::microseconds(123456), "2026-03-04T05:06:07.123456Z"},
      {std::chrono::nanoseconds(1), "2026-03-04T05:06:07.000000001Z"},
      {std::chrono::microseconds(120000), "2026-03-04T05:06:07.120Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(base + c.add), c.text);
    EXPECT_EQ(parse_timestamp(c.text), base + c.add) << c.text;
  }
}

TEST(JobTypes, StatesCompareByValue) {
  EXPECT_TRUE(is_live(JobState::Cancelling));
  EXPECT_TRUE(is_live(JobState::Queued));
  EXPECT_TRUE(is_terminal(JobState::Succeeded));
  EXPECT_TRUE(is_terminal(JobState::Cancelled));
  EXPECT_EQ(to_string(JobState::Resuming), "resuming");
  EXPECT_EQ(to_string(ResourceClass::LocalWhisper), "local-whisper");
  EXPECT_EQ(title_case(JobState::Cancelling), "Cancelling");
}

TEST(JobTypes, QueuedImportSnapshotWritesEveryKeyWithNulls) {
  JobSnapshot s;
  s.id = "0b5c0e8e-8a7e-4c1b-9f00-000000000001";
  s.kind = JobKind::Import;
  s.resource_class = ResourceClass::LocalWhisper;
  s.display_title = "Weekly sync";
  s.provider = "localWhisper";
  s.created_at = *parse_timestamp("2026-01-02T03:04:05.250Z");
  // The fields are given by position: source path, title, language, model, provider.
  s.retry_manifest = ImportParams{"/tmp/a.wav", "Weekly sync", std::nullopt, std::nullopt, std::nullopt};
  json j = s;
  const char* keys[] = {"id",        "kind",         "state",         "resourceClass", "displayTitle",
                        "provider",  "model",        "meetingId",     "stage",         "progress",
                        "message",   "error",        "createdAt",     "startedAt",     "finishedAt",
                        "retryManifest", "supersededBy", "isRetryable", "origin",      "requestedSpeakerCount"};
  // The loop below finds a missing key; this count finds an extra one. A new snapshot field must
  // be added to the list and the number together.
  EXPECT_EQ(j.size(), 20u);
  for (const char* k : keys) EXPECT_TRUE(j.contains(k)) << k;
  for (const char* k : {"model", "meetingId", "message", "error", "startedAt", "finishedAt", "supersededBy",
                        "requestedSpeakerCount"})
    EXPECT_TRUE(j[k].is_null()) << k;
  // State, stage and origin were not set above, so these lines pin their defaults.
  EXPECT_EQ(j["state"], "queued");
  EXPECT_EQ(j["stage"], "queued");
  EXPECT_EQ(j["resourceClass"], "local-whisper");
  EXPECT_EQ(j["origin"], "desktop");
  EXPECT_EQ(j["createdAt"], "2026-01-02T03:04:05.250Z");
  EXPECT_EQ(j["retryManifest"],
            json({{"kind", "import"}, {"sourcePath", "/tmp/a.wav"}, {"title", "Weekly sync"}, {"language", nullptr},
                  {"model", nullptr}, {"provider", nullptr}}));
  // Round trip.
  JobSnapshot back = j.get<JobSnapshot>();
  // The copies are compared through their JSON, which covers the twenty keys.
  EXPECT_EQ(json(back), j);

  // A double holding NaN is still a number inside a json value, so the conversion itself must turn
  // it into null.
  s.progress = NAN;
  EXPECT_TRUE(json(s)["progress"].is_null());
}

TEST(JobTypes, RetranscriptionManifestLeavesSpanStartOutWhenAbsent) {
  RetranscriptionParams r{"meeting-1", "/rec/m1", std::nullopt, "large", "groq", std::nullopt, std::nullopt};
  json j = JobParams(r);
  // An absent span start leaves its key out, while an absent display title is written as null;
  // readers must cope with both forms.
  EXPECT_FALSE(j.contains("spanStartS"));
  EXPECT_TRUE(j["displayTitle"].is_null());
  r.span_start_s = 12.5;
  j = JobParams(r);
  EXPECT_EQ(j["spanStartS"], 12.5);
  EXPECT_EQ(j.get<JobParams>(), JobParams(r));
}

TEST(JobTypes, OutcomesAndEventPayloads) {
  json d = JobOutcome(DiarizationOutcome{"meeting-9", std::nullopt, 2, 40});
  EXPECT_EQ(d, json({{"kind", "diarization"},
                     {"meetingId", "meeting-9"},
                     {"requestedSpeakerCount", nullptr},
                     {"speakerCount", 2},
                     {"assignedRowCount", 40}}));
  json r = JobOutcome(RetranscriptionOutcome{"m", 5, 1});
  EXPECT_EQ(r["speakerLabelRestoreDroppedCount"], 1);

  // 42.5 has an exact float form, so it equals the double in the expected JSON without a
  // tolerance.
  EXPECT_EQ(progress_payload("j", ProgressReport{"embed", 42.5f, std::nullopt}),
            json({{"id", "j"}, {"stage", "embed"}, {"progress", 42.5}, {"message", nullptr}}));
  EXPECT_EQ(state_payload("j", JobKind::Import, JobState::Pausing),
            json({{"id", "j"}, {"kind", "import"}, {"state", "pausing"}}));
  EXPECT_EQ(kind_payload("j", JobKind::Diarization), json({{"id", "j"}, {"kind", "diarization"}}));
  EXPECT_EQ(failed_payload("j", JobKind::Import, "boom"), json({{"id", "j"}, {"kind", "import"}, {"error", "boom"}}));
  EXPECT_EQ(removed_payload("j"), json({{"id", "j"}}));
  EXPECT_EQ(completed_payload("j", JobKind::Import, ImportOutcome{"m", 2})["result"]["segmentsCount"], 2);
}
