// Diarizations end to end: two espeak-ng voices through the real engine
// library with the generated models, on the staged path (the recording's
// mixed audio pushed while "recording", at 48 kHz) and on the cold path (the
// meeting's audio.mp4); stored profiles naming a later meeting's speakers;
// cancelled and superseded runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "fixture.hpp"
#include "speakers/live_staging.hpp"
#include "speakers/models.hpp"
#include "support/log_capture.hpp"

namespace corvane::speakers::test {
namespace {

struct Found {
  std::string key;
  double start, end;
};

std::vector<Found> artifact_turns(const fs::path& folder) {
  std::ifstream in(folder / "diarization.json");
  auto j = nlohmann::json::parse(in);
  std::vector<Found> out;
  for (const auto& s : j["diarized_segments"]) out.push_back({s["speaker_key"], s["start_seconds"], s["end_seconds"]});
  return out;
}

// Same-speaker turns less than half a second apart are one turn.
std::vector<Found> merged(const std::vector<Found>& v) {
  std::vector<Found> out;
  for (const auto& f : v) {
    if (!out.empty() && out.back().key == f.key && f.start - out.back().end < 0.5) {
      out.back().end = std::max(out.back().end, f.end);
      continue;
    }
    out.push_back(f);
  }
  return out;
}

// The found turns are the script's turns within 0.5 s at both ends, one key
// per voice, two keys in all. Answers voice -> key.
std::map<std::string, std::string> expect_script(const std::vector<Found>& found, const std::vector<Turn>& script) {
  std::map<std::string, std::string> key_of;
  auto turns = merged(found);
  EXPECT_EQ(turns.size(), script.size());
  if (turns.size() != script.size()) return key_of;
  std::set<std::string> keys;
  for (std::size_t i = 0; i < script.size(); ++i) {
    EXPECT_NEAR(turns[i].start, script[i].start, 0.5) << "turn " << i;
    EXPECT_NEAR(turns[i].end, script[i].end, 0.5) << "turn " << i;
    auto [it, fresh] = key_of.emplace(script[i].speaker, turns[i].key);
    EXPECT_EQ(it->second, turns[i].key) << "turn " << i << " of voice " << script[i].speaker;
    keys.insert(turns[i].key);
  }
  EXPECT_EQ(keys.size(), 2u);
  return key_of;
}

// 16 kHz to 48 kHz by linear interpolation (the pipeline's rate differs from the engine's).
std::vector<float> upsample3(const std::vector<float>& x) {
  std::vector<float> y(x.size() * 3);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float next = i + 1 < x.size() ? x[i + 1] : x[i];
    for (int k = 0; k < 3; ++k) y[i * 3 + k] = x[i] + (next - x[i]) * static_cast<float>(k) / 3.0f;
  }
  return y;
}

class Run : public ServiceFixture {
 protected:
  // A meeting folder with the recording's audio.mp4 and one transcript row
  // per turn, plus one row over the first two turns with words in each.
  fs::path setup(const std::string& id, const Meeting& m) {
    auto folder = add_meeting_folder(id, id);
    encode_mp4(m.dir / "mixed.wav", folder / "audio.mp4");
    for (std::size_t i = 0; i < m.turns.size(); ++i)
      add_row(id, id + "-t" + std::to_string(i), "turn", m.turns[i].start, m.turns[i].end);
    const auto& a = m.turns[0];
    const auto& b = m.turns[1];
    char words[512];
    std::snprintf(words, sizeof words,
                  R"('[{"word":"first","startSec":%.2f,"endSec":%.2f},{"word":"second","startSec":%.2f,"endSec":%.2f}]')",
                  a.start + 0.5, a.start + 1.0, b.start + 0.5, b.start + 1.0);
    add_row(id, id + "-span", "first second", a.start, b.end, words);
    return folder;
  }
  // What a recording stages: the mixed audio at 48 kHz in 0.6 s blocks, sealed for `folder`.
  void stage_as_recorded(const Meeting& m, const fs::path& folder) {
    auto recorder = service_->start_live_staging();
    ASSERT_TRUE(recorder) << recorder.error().message;
    const auto mixed = upsample3(read_wav(m.dir / "mixed.wav"));
    for (std::size_t at = 0; at < mixed.size(); at += 28800)
      (*recorder)->push({mixed.begin() + at, mixed.begin() + std::min(mixed.size(), at + 28800)}, 48000);
    (*recorder)->seal(folder);
  }
  // Row tN's detected speaker key.
  std::string key_of_row(const std::string& row) {
    return q("SELECT source_cluster_key FROM meeting_speakers WHERE id = (SELECT detected_meeting_speaker_id FROM "
             "transcripts WHERE id = '" + row + "')");
  }
  void expect_rows(const std::string& id, const Meeting& m, const std::map<std::string, std::string>& key_of) {
    for (std::size_t i = 0; i < m.turns.size(); ++i)
      EXPECT_EQ(key_of_row(id + "-t" + std::to_string(i)), key_of.at(m.turns[i].speaker)) << "row t" << i;
    EXPECT_EQ(key_of_row(id + "-span#c0000"), key_of.at(m.turns[0].speaker));
    EXPECT_EQ(key_of_row(id + "-span#c0001"), key_of.at(m.turns[1].speaker));
  }
  Result<BatchDiarizationOutcome> diarize(const std::string& id, const fs::path& folder,
                                          std::vector<ProgressKind>* kinds = nullptr) {
    DiarizeRequest req;
    req.meeting_id = id;
    req.meeting_folder = folder;
    if (kinds) req.progress = [kinds](DiarizationProgress p) { kinds->push_back(p.kind); };
    return service_->run_batch_diarization(req);
  }
};

TEST_F(Run, TwoVoicesOnTwoTracksAndOnOneStagedAndCold) {
  install_models(app_data_);
  for (const std::string layout : {"tracks", "one"}) {
    SCOPED_TRACE(layout);
    const auto& m = meeting(layout, "a");
    const auto folder = setup(layout, m);

    ASSERT_NO_FATAL_FAILURE(stage_as_recorded(m, folder));

    corvane::test::LogCapture log;
    std::vector<ProgressKind> kinds;
    auto staged = diarize(layout, folder, &kinds);
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(log.count("using staged precompute result for " + layout), 1u);
    EXPECT_EQ(kinds, (std::vector<ProgressKind>{ProgressKind::Align, ProgressKind::Persist}));
    EXPECT_TRUE(staged->persisted);
    EXPECT_EQ(staged->speaker_count, 2u);
    EXPECT_EQ(staged->assigned_rows, m.turns.size() + 1);
    auto key_of = expect_script(artifact_turns(folder), m.turns);
    if (key_of.size() == 2) expect_rows(layout, m, key_of);

    // The second run finds no staged entry and decodes the stored audio.
    kinds.clear();
    auto cold = diarize(layout, folder, &kinds);
    ASSERT_TRUE(cold) << cold.error().message;
    EXPECT_EQ(kinds.front(), ProgressKind::Decode);
    EXPECT_EQ(cold->speaker_count, 2u);
    expect_script(artifact_turns(folder), m.turns);
    EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_speakers WHERE meeting_id = '" + layout + "'"), "2");
    auto artifact = service_->load_locked_artifact(folder);
    ASSERT_TRUE(artifact);  // its digest is the audio's
  }
}

TEST_F(Run, ARequestedCountOfZeroStillRunsFreshOverAStagedMeeting) {
  // A rerun that asks for a count, 0 included, never takes the recording's
  // staged result; 0 reaches the engine as no count, so it finds both voices.
  install_models(app_data_);
  const auto& m = meeting("one", "a");
  const auto folder = setup("zero", m);
  ASSERT_NO_FATAL_FAILURE(stage_as_recorded(m, folder));

  corvane::test::LogCapture log;
  std::vector<ProgressKind> kinds;
  DiarizeRequest req;
  req.meeting_id = "zero";
  req.meeting_folder = folder;
  req.requested_speaker_count = 0;
  req.progress = [&kinds](DiarizationProgress p) { kinds.push_back(p.kind); };
  auto run = service_->run_batch_diarization(req);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(log.count("ignoring staged precompute for zero: a forced speaker count requires a fresh run"), 1u);
  EXPECT_EQ(log.count("using staged precompute result for zero"), 0u);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), ProgressKind::Decode);
  EXPECT_EQ(run->speaker_count, 2u);
  expect_script(artifact_turns(folder), m.turns);
}

TEST_F(Run, StoredProfilesNameTheSpeakersOfALaterMeeting) {
  install_models(app_data_);
  const auto& first = meeting("tracks", "a");
  auto f1 = setup("m1", first);
  ASSERT_TRUE(diarize("m1", f1));
  // The user saved the first meeting's voices as profiles.
  std::map<std::string, std::string> profile_of;  // voice -> profile id
  for (const auto& [voice, row] : std::vector<std::pair<std::string, std::string>>{{"A", "m1-t0"}, {"B", "m1-t1"}}) {
    exec("INSERT INTO speaker_profiles (display_name, embedding, embedding_dim, created_at, updated_at) SELECT '" +
         voice + "', embedding, embedding_dim, 't', 't' FROM meeting_speakers WHERE id = (SELECT "
         "detected_meeting_speaker_id FROM transcripts WHERE id = '" + row + "')");
    profile_of[voice] = q("SELECT MAX(id) FROM speaker_profiles");
  }
  // A damaged profile and one of somebody else.
  exec("INSERT INTO speaker_profiles (display_name, embedding, embedding_dim, created_at, updated_at) VALUES "
       "('Damaged', X'0102030405', 256, 't', 'u')");
  exec("INSERT INTO speaker_profiles (display_name, embedding, embedding_dim, created_at, updated_at) VALUES "
       "('Stranger', zeroblob(1024), 256, 't', 't')");
  // The first value of a stored profile, as a log line would print it.
  const std::string hex = q("SELECT hex(substr(embedding, 1, 4)) FROM speaker_profiles WHERE display_name = 'A'");
  std::uint32_t bits = 0;
  for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<std::uint32_t>(std::stoul(hex.substr(b * 2, 2), nullptr, 16));
  float first_value;
  std::memcpy(&first_value, &bits, 4);
  const std::string printed = std::to_string(first_value).substr(0, 7);

  corvane::test::LogCapture log;
  const auto& later = meeting("tracks", "b");
  auto f2 = setup("m2", later);
  auto out = diarize("m2", f2);
  ASSERT_TRUE(out) << out.error().message;
  for (const auto& [voice, row] : std::vector<std::pair<std::string, std::string>>{{"B", "m2-t0"}, {"A", "m2-t1"}}) {
    EXPECT_EQ(q("SELECT bound_profile_id || '|' || binding_source FROM meeting_speakers WHERE id = (SELECT "
                "detected_meeting_speaker_id FROM transcripts WHERE id = '" + row + "')"),
              profile_of[voice] + "|auto")
        << "voice " << voice;
  }
  // The damaged profile was skipped, not fatal, and no embedding reached the log.
  EXPECT_EQ(log.count("embedding decode failed: Embedding blob length mismatch. Expected 1024 bytes, found 5; profile "
                      "skipped"),
            1u);
  EXPECT_EQ(log.text().find(printed), std::string::npos) << printed;
}

TEST_F(Run, CancelledAndSupersededRunsWriteNothing) {
  install_models(app_data_);
  const auto& m = meeting("tracks", "a");
  auto folder = setup("m1", m);

  // Cancelled once its rows are planned: nothing is written.
  DiarizeRequest req;
  req.meeting_id = "m1";
  req.meeting_folder = folder;
  req.cancel = std::make_shared<std::atomic<bool>>(false);
  req.progress = [flag = req.cancel](DiarizationProgress p) {
    if (p.kind == ProgressKind::Align) flag->store(true);
  };
  auto cancelled = service_->run_batch_diarization(req);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));
  EXPECT_FALSE(fs::exists(folder / "diarization.json"));
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_speakers"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcripts WHERE detected_meeting_speaker_id IS NOT NULL"), "0");

  // A newer run of the meeting starts (and finishes) while the first is
  // still working: the first one's results are never written.
  DiarizeRequest older;
  older.meeting_id = "m1";
  older.meeting_folder = folder;
  std::optional<Result<BatchDiarizationOutcome>> newer;
  older.progress = [&](DiarizationProgress p) {
    if (p.kind != ProgressKind::Align || newer) return;
    DiarizeRequest r;
    r.meeting_id = "m1";
    r.meeting_folder = folder;
    r.requested_speaker_count = 1;
    newer = service_->run_batch_diarization(r);
  };
  auto superseded = service_->run_batch_diarization(older);
  ASSERT_TRUE(newer && *newer) << (newer ? newer->error().message : "the newer run did not start");
  EXPECT_EQ((*newer)->speaker_count, 1u);
  ASSERT_FALSE(superseded);
  EXPECT_NE(superseded.error().message.find("superseded"), std::string::npos) << superseded.error().message;
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_speakers WHERE source_cluster_key IS NOT NULL"), "1");
  std::ifstream in(folder / "diarization.json");
  EXPECT_EQ(nlohmann::json::parse(in)["meeting_speakers"].size(), 1u);
}

}  // namespace
}  // namespace corvane::speakers::test

namespace corvane::speakers::test {
namespace {

// Without models a recording starts no staging (the recording itself goes
// on: the start flow logs this error and records) and the import's speaker
// step fails with the reason, leaving the transcript as saved.
TEST_F(Run, WithoutModelsNothingIsStagedOrWritten) {
  auto recorder = service_->start_live_staging();
  ASSERT_FALSE(recorder);
  EXPECT_EQ(recorder.error().message, check_installed_models(app_data_).message);
  auto folder = add_meeting_folder("m1", "m1");
  add_row("m1", "r1", "hello", 0.0, 2.0);
  encode_mp4(meeting("tracks", "a").dir / "mixed.wav", folder / "audio.mp4");
  DiarizeRequest req;
  req.meeting_id = "m1";
  req.meeting_folder = folder;
  req.words = {{"hello", 0.2, 0.8, std::nullopt}};
  auto out = service_->run_diarization_for_meeting("import cold diarization", req);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, check_installed_models(app_data_).message);
  EXPECT_FALSE(fs::exists(folder / "diarization.json"));
  EXPECT_EQ(q("SELECT transcript || '|' || COALESCE(detected_meeting_speaker_id, 'none') FROM transcripts"), "hello|none");

  // Models put into the folder now are used by the next run, in this same
  // process: no restart.
  install_models(app_data_);
  ASSERT_TRUE(service_->run_diarization_for_meeting("import cold diarization", req));
  EXPECT_TRUE(fs::exists(folder / "diarization.json"));
  auto staging = service_->start_live_staging();
  ASSERT_TRUE(staging) << staging.error().message;
  (*staging)->seal(std::nullopt);
}

}  // namespace
}  // namespace corvane::speakers::test
