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
  std::unique_ptr<HttpServer> stt;

  struct Row {
    std::string id, text;
    double start = 0, end = 0;
    std::string sequence, speaker;  // "NULL" when absent
  };
  std::vector<Row> rows(const std::string& meeting) {
    const std::string out =
        sql("SELECT id, transcript, audio_start_time, audio_end_time, sequence_id, detected_meeting_speaker_id "
            "FROM transcripts WHERE meeting_id = '" + meeting +
            "' ORDER BY audio_start_time");
    // Every value ends with ';' (NULL shows as "NULL"); six per row.
    std::vector<std::string> f;
    for (std::size_t at = 0, end; (end = out.find(';', at)) != std::string::npos; at = end + 1)
      f.push_back(out.substr(at, end - at));
    EXPECT_EQ(f.size() % 6, 0u) << out;
    std::vector<Row> rows;
    for (std::size_t i = 0; i + 6 <= f.size(); i += 6)
      rows.push_back({f[i], f[i + 1], std::stod(f[i + 2]), std::stod(f[i + 3]), f[i + 4], f[i + 5]});
    return rows;
  }

  // Every row has its text, a sequence id and a speaker; the rows that lie
  // within one voice's turn all have that voice's speaker, and the two
  // voices have two speakers.
  void expect_rows_whole_and_voices_apart(const std::string& meeting, const sp::Meeting& m) {
    const auto all = rows(meeting);
    ASSERT_FALSE(all.empty());

    std::map<std::string, std::set<std::string>> speakers_of_voice;
    for (const auto& r : all) {
      EXPECT_FALSE(r.text.empty()) << r.id;
      EXPECT_NE(r.sequence, "NULL") << r.id;
      EXPECT_NE(r.speaker, "NULL") << r.id;
      for (const auto& t : m.turns)
        if (r.start >= t.start - 0.3 && r.end <= t.end + 0.3) speakers_of_voice[t.speaker].insert(r.speaker);
    }
    ASSERT_EQ(speakers_of_voice.size(), 2u) << "rows within one turn: none for a voice";
    EXPECT_EQ(speakers_of_voice["A"].size(), 1u);
    EXPECT_EQ(speakers_of_voice["B"].size(), 1u);
    EXPECT_NE(speakers_of_voice["A"], speakers_of_voice["B"]);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM meeting_speakers WHERE meeting_id = '" + meeting +
                  "' AND source_cluster_key IS NOT NULL"),
              "2;");
  }
};

TEST_F(ImportSpeakers, ImportAndRetranscriptionKeepEveryRowAndTellTheVoicesApart) {
  const auto& m = sp::meeting("one", "a");
  auto r = call("start_import_audio_command",
                {{"sourcePath", (m.dir / "mixed.wav").string()}, {"title", "Two voices"}, {"provider", "openai-compatible"}});
  ASSERT_TRUE(r.ok) << r.value;
  auto imported = wait_job(r.value["jobId"]);
  ASSERT_EQ(imported["state"], "succeeded") << imported;
  const std::string meeting = imported["meetingId"];
  EXPECT_TRUE(events->named("diarization-degraded").empty());
  expect_rows_whole_and_voices_apart(meeting, m);

  events->clear();
  auto started = call("start_retranscription_command",
                      {{"meetingId", meeting}, {"meetingFolderPath", ""}, {"force", false}, {"provider", "openai-compatible"}});
  ASSERT_TRUE(started.ok) << started.value;
  auto done = wait_job(started.value["jobId"]);
  ASSERT_EQ(done["state"], "succeeded") << done;
  EXPECT_TRUE(events->named("diarization-degraded").empty());
  expect_rows_whole_and_voices_apart(meeting, m);
}

}  // namespace
}  // namespace corvane::test
