// Imports and retranscriptions with speaker identification on, through the
// real speaker service of the whole back end: the generated diarization
// models (tests/fixtures/speakers/make_models.py) on a two-voice meeting
// (make_meeting.py), transcribed by a stand-in cloud service that answers
// words where the audio holds speech, with their times. Every row keeps its
// text and sequence id, and the two voices get two speakers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "../speakers/generated.hpp"
#include "fixture.hpp"
#include "support/http_server.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace sp = corvane::speakers::test;

// The stand-in's answer to one uploaded unit (a 16 kHz PCM16 WAV): a word of
// about 0.4 s for every stretch of loud audio, named w1, w2, ... in the order
// they were heard.
Reply words_where_speech_is(const SeenRequest& r, std::atomic<int>& next_word) {
  Reply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  if (r.method == "GET") {
    reply.body = R"({"data":[{"id":"whisper-1"}]})";
    return reply;
  }
  const auto riff = r.body.find("RIFF");
  std::vector<std::int16_t> pcm;
  if (riff != std::string::npos && r.body.size() >= riff + 44) {
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, r.body.data() + riff + 40, 4);
    bytes = std::min<std::uint32_t>(bytes, static_cast<std::uint32_t>(r.body.size() - riff - 44));
    pcm.resize(bytes / 2);
    std::memcpy(pcm.data(), r.body.data() + riff + 44, pcm.size() * 2);
  }
  constexpr std::size_t kFrame = 320;  // 20 ms
  std::vector<double> rms;
  for (std::size_t i = 0; i + kFrame <= pcm.size(); i += kFrame) {
    double sum = 0;
    for (std::size_t k = i; k < i + kFrame; ++k) sum += static_cast<double>(pcm[k]) * pcm[k];
    rms.push_back(std::sqrt(sum / kFrame));
  }
  const double peak = rms.empty() ? 0 : *std::max_element(rms.begin(), rms.end());
  json words = json::array();
  std::string text;
  auto word_over = [&](double a, double b) {
    const int n = std::max(1, static_cast<int>(std::round((b - a) / 0.4)));
    const double w = (b - a) / n;
    for (int i = 0; i < n; ++i) {
      const std::string name = "w" + std::to_string(++next_word);
      words.push_back({{"word", name}, {"start", a + i * w}, {"end", a + (i + 1) * w - 0.05}});
      text += (text.empty() ? "" : " ") + name;
    }
  };
  std::optional<std::size_t> run;
  for (std::size_t f = 0; f <= rms.size(); ++f) {
    const bool loud = f < rms.size() && rms[f] > 0.1 * peak;
    if (loud && !run) run = f;
    if (!loud && run) {
      if (f - *run >= 5) word_over(*run * 0.02, f * 0.02);
      run.reset();
    }
  }
  reply.body = json{{"text", text}, {"language", "english"}, {"words", words}, {"segments", json::array()}}.dump();
  return reply;
}

class ImportSpeakers : public ImportApp {
 protected:
  void SetUp() override {
    ImportApp::SetUp();
    sp::install_models(home.app_data());
    ASSERT_TRUE(call("save_speaker_diarization_config", {{"config", {{"enabled", true}}}}).ok);
    stt = std::make_unique<HttpServer>([this](const SeenRequest& r) { return words_where_speech_is(r, next_word); });
    auto saved = call("api_save_transcript_config",
                      {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", stt->base()}});
    ASSERT_TRUE(saved.ok) << saved.value;
  }
  void TearDown() override {
    ImportApp::TearDown();
    stt.reset();
  }

  std::atomic<int> next_word{0};
  int first_word_of_job = 0;  // the first word the last job's transcription heard
  std::unique_ptr<HttpServer> stt;

  struct Row {
    std::string id, text;
    double start = 0, end = 0;
    std::string sequence, speaker, effective;  // "NULL" when absent
  };
  std::vector<Row> rows(const std::string& meeting) {
    const std::string out = sql(
        "SELECT id, transcript, audio_start_time, audio_end_time, sequence_id, detected_meeting_speaker_id, "
        "COALESCE(assigned_meeting_speaker_id, detected_meeting_speaker_id) FROM transcripts WHERE meeting_id = '" +
        meeting + "' ORDER BY audio_start_time");
    // Every value ends with ';' (NULL shows as "NULL"); seven per row.
    std::vector<std::string> f;
    for (std::size_t at = 0, end; (end = out.find(';', at)) != std::string::npos; at = end + 1)
      f.push_back(out.substr(at, end - at));
    EXPECT_EQ(f.size() % 7, 0u) << out;
    std::vector<Row> rows;
    for (std::size_t i = 0; i + 7 <= f.size(); i += 7)
      rows.push_back({f[i], f[i + 1], std::stod(f[i + 2]), std::stod(f[i + 3]), f[i + 4], f[i + 5], f[i + 6]});
    return rows;
  }
  std::string label_of(const std::string& speaker) {
    return sql("SELECT placeholder_label FROM meeting_speakers WHERE id = " + speaker);
  }

  // Every row has its text, a sequence id and a speaker; the rows that lie
  // within one voice's turn all have that voice's speaker, and the two
  // voices have two speakers. Answers the speaker of each voice ("A", "B").
  std::map<std::string, std::string> expect_rows_whole_and_voices_apart(const std::string& meeting,
                                                                        const sp::Meeting& m) {
    const auto all = rows(meeting);
    EXPECT_FALSE(all.empty());
    // The rows hold every word the last job's transcription heard, each once.
    std::multiset<std::string> stored, heard;
    for (const auto& r : all) {
      std::istringstream words(r.text);
      for (std::string w; words >> w;) stored.insert(w);
    }
    for (int i = first_word_of_job; i < next_word; ++i) heard.insert("w" + std::to_string(i + 1));
    EXPECT_FALSE(heard.empty());
    EXPECT_EQ(stored, heard);
    std::map<std::string, std::set<std::string>> speakers_of_voice;
    for (const auto& r : all) {
      EXPECT_FALSE(r.text.empty()) << r.id;
      EXPECT_NE(r.sequence, "NULL") << r.id;
      EXPECT_NE(r.speaker, "NULL") << r.id;
      if (const auto* t = turn_of(r, m)) speakers_of_voice[t->speaker].insert(r.speaker);
    }
    EXPECT_EQ(speakers_of_voice["A"].size(), 1u);
    EXPECT_EQ(speakers_of_voice["B"].size(), 1u);
    EXPECT_NE(speakers_of_voice["A"], speakers_of_voice["B"]);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM meeting_speakers WHERE meeting_id = '" + meeting +
                  "' AND source_cluster_key IS NOT NULL"),
              "2;");
    std::map<std::string, std::string> out;
    for (const auto& [voice, ids] : speakers_of_voice)
      if (!ids.empty()) out[voice] = *ids.begin();
    return out;
  }
  // The turn a row lies within, if any.
  static const sp::Turn* turn_of(const Row& r, const sp::Meeting& m) {
    for (const auto& t : m.turns)
      if (r.start >= t.start - 0.3 && r.end <= t.end + 0.3) return &t;
    return nullptr;
  }

  std::string import_meeting(const sp::Meeting& m) {
    first_word_of_job = next_word;
    auto r = call("start_import_audio_command", {{"sourcePath", (m.dir / "mixed.wav").string()},
                                                 {"title", "Two voices"},
                                                 {"provider", "openai-compatible"}});
    EXPECT_TRUE(r.ok) << r.value;
    auto imported = wait_job(r.value["jobId"]);
    EXPECT_EQ(imported["state"], "succeeded") << imported;
    return imported.value("meetingId", "");
  }
  nlohmann::json retranscribe(const std::string& meeting) {
    events->clear();
    first_word_of_job = next_word;
    auto started = call("start_retranscription_command", {{"meetingId", meeting},
                                                          {"meetingFolderPath", ""},
                                                          {"force", false},
                                                          {"provider", "openai-compatible"}});
    EXPECT_TRUE(started.ok) << started.value;
    auto done = wait_job(started.value["jobId"]);
    EXPECT_EQ(done["state"], "succeeded") << done;
    return done;
  }
};

TEST_F(ImportSpeakers, ImportAndRetranscriptionKeepEveryRowTellTheVoicesApartAndKeepTheUsersEdits) {
  const auto& m = sp::meeting("one", "a");
  const std::string meeting = import_meeting(m);
  ASSERT_FALSE(meeting.empty());
  EXPECT_TRUE(events->named("diarization-degraded").empty());
  const auto first = expect_rows_whole_and_voices_apart(meeting, m);
  ASSERT_EQ(first.size(), 2u);

  // The user names both voices and gives one of B's lines to Alice.
  auto key_of = [&](const std::string& id) {
    auto k = sql("SELECT source_cluster_key FROM meeting_speakers WHERE id = " + id);
    return k.substr(0, k.size() - 1);
  };
  auto named = call("commit_meeting_speaker_changes",
                    {{"meetingId", meeting},
                     {"changes",
                      {{"tags", {{{"groupKey", key_of(first.at("A"))}, {"displayName", "Alice"}},
                                 {{"groupKey", key_of(first.at("B"))}, {"displayName", "Bob"}}}},
                       {"merges", json::array()}}}});
  ASSERT_TRUE(named.ok) << named.value;
  std::optional<Row> moved;
  for (const auto& r : rows(meeting))
    if (const auto* t = turn_of(r, m); t && t->speaker == "B" && !moved) moved = r;
  ASSERT_TRUE(moved);
  ASSERT_TRUE(call("set_segment_speaker", {{"meetingId", meeting},
                                           {"transcriptId", moved->id},
                                           {"meetingSpeakerId", std::stoll(first.at("A"))}})
                  .ok);

  // A retranscription: new rows, the speakers identified again; the names
  // are the voices' and the moved line's time span is still Alice's.
  retranscribe(meeting);
  EXPECT_TRUE(events->named("diarization-degraded").empty());
  auto complete = events->named("retranscription-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload["speaker_label_restore_dropped_count"], 0);
  const auto second = expect_rows_whole_and_voices_apart(meeting, m);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(label_of(second.at("A")), "Alice;");
  EXPECT_EQ(label_of(second.at("B")), "Bob;");
  std::size_t in_moved_span = 0;
  for (const auto& r : rows(meeting)) {
    if (r.start >= moved->start - 0.01 && r.end <= moved->end + 0.01) {
      ++in_moved_span;
      EXPECT_EQ(r.effective, second.at("A")) << r.id;
    } else if (const auto* t = turn_of(r, m)) {
      EXPECT_EQ(r.effective, second.at(t->speaker)) << r.id;
    }
  }
  EXPECT_GT(in_moved_span, 0u);

  // The user merges Bob into Alice; the next retranscription keeps the merge.
  auto merged = call("commit_meeting_speaker_changes",
                     {{"meetingId", meeting},
                      {"changes",
                       {{"tags", json::array()},
                        {"merges", {{{"sourceMeetingSpeakerIds", {std::stoll(second.at("B"))}},
                                     {"targetMeetingSpeakerId", std::stoll(second.at("A"))}}}}}}});
  ASSERT_TRUE(merged.ok) << merged.value;
  retranscribe(meeting);
  const auto third = expect_rows_whole_and_voices_apart(meeting, m);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(label_of(third.at("A")), "Alice;");
  for (const auto& r : rows(meeting)) EXPECT_EQ(r.effective, third.at("A")) << r.id;
}

}  // namespace
}  // namespace corvane::test
