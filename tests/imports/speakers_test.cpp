// Imports and retranscriptions with speaker identification on, through the
// real speaker service of the whole back end: the generated diarization
// models (tests/fixtures/speakers/make_models.py) on a two-voice meeting
// (make_meeting.py), transcribed by a stand-in cloud service that answers
// the meeting's words where the audio holds them, with their times and the
// service's punctuated text. Every row keeps its text and sequence id, the
// library and the folder's two files read the same words, each once, and
// the two voices get two speakers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "../speakers/generated.hpp"
#include "core/atomic_file.hpp"
#include "fixture.hpp"
#include "support/http_server.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace sp = corvane::speakers::test;

// The meeting's words as a transcription service hears them, each always at
// its own place in the audio: a word of about 0.4 s for every stretch of loud
// audio of the meeting's mixed.wav, named r<stretch>w<word>. The stand-in
// finds an uploaded unit (a 16 kHz PCM16 WAV) in the meeting by its samples
// and answers the words whose middle lies in it, with their times in the
// unit. As a real service does, it writes its text with capitals and
// punctuation ("R1W1, r1w2 r1w3.") and its word list bare ("r1w1").
class MeetingWords {
 public:
  struct Word {
    std::string name, written;
    double start = 0, end = 0;
  };

  explicit MeetingWords(const fs::path& wav) : pcm_(read_pcm(wav)) {
    constexpr std::size_t kFrame = 320;  // 20 ms
    std::vector<double> rms;
    for (std::size_t i = 0; i + kFrame <= pcm_.size(); i += kFrame) {
      double sum = 0;
      for (std::size_t k = i; k < i + kFrame; ++k) sum += static_cast<double>(pcm_[k]) * pcm_[k];
      rms.push_back(std::sqrt(sum / kFrame));
    }
    const double peak = rms.empty() ? 0 : *std::max_element(rms.begin(), rms.end());
    int stretch = 0;
    std::optional<std::size_t> run;
    // A stretch: loud frames with no quiet of 0.3 s between them, 0.1 s at least.
    constexpr std::size_t kBridge = 15, kShortest = 5;
    std::size_t last_loud = 0;
    for (std::size_t f = 0; f <= rms.size(); ++f) {
      const bool loud = f < rms.size() && rms[f] > 0.1 * peak;
      if (run && (f == rms.size() || (!loud && f - last_loud > kBridge))) {
        if (last_loud + 1 - *run >= kShortest) add_stretch(++stretch, *run * 0.02, (last_loud + 1) * 0.02);
        run.reset();
      }
      if (loud) {
        if (!run) run = f;
        last_loud = f;
      }
    }
  }

  const std::vector<Word>& words() const { return words_; }

  Reply answer(const SeenRequest& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    if (r.method == "GET") {
      reply.body = R"({"data":[{"id":"whisper-1"}]})";
      return reply;
    }
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      hook = std::exchange(before_next_answer_, nullptr);
    }
    if (hook) hook();
    const auto unit = unit_pcm(r.body);
    json words = json::array();
    std::string text;
    if (const auto at = place(unit)) {
      const double from = static_cast<double>(*at) / 16000.0, length = static_cast<double>(unit.size()) / 16000.0;
      std::lock_guard lk(mu_);
      for (std::size_t i = 0; i < words_.size(); ++i) {
        const auto& w = words_[i];
        const double mid = (w.start + w.end) / 2 - from;
        if (mid < 0 || mid >= length) continue;
        words.push_back(
            {{"word", w.name}, {"start", std::max(0.0, w.start - from)}, {"end", std::min(length, w.end - from)}});
        text += (text.empty() ? "" : " ") + w.written;
        heard_.insert(i);
      }
    } else if (std::any_of(unit.begin(), unit.end(), [](std::int16_t v) { return std::abs(v) > kLoud; })) {
      std::lock_guard lk(mu_);
      ++unplaced_;
    }
    reply.body = json{{"text", text}, {"language", "english"}, {"words", words}, {"segments", json::array()}}.dump();
    return reply;
  }

  // The words answered since the last forget(), in the meeting's order.
  std::vector<Word> heard() const {
    std::lock_guard lk(mu_);
    std::vector<Word> out;
    for (auto i : heard_) out.push_back(words_[i]);
    return out;
  }
  void forget() {
    std::lock_guard lk(mu_);
    heard_.clear();
  }
  // Runs once, before the next unit is answered (on the server's thread).
  void before_next_answer(std::function<void()> f) {
    std::lock_guard lk(mu_);
    before_next_answer_ = std::move(f);
  }
  // Loud units that were not found in the meeting's audio.
  int unplaced() const {
    std::lock_guard lk(mu_);
    return unplaced_;
  }

 private:
  static constexpr int kLoud = 1000;

  void add_stretch(int stretch, double a, double b) {
    const int n = std::max(1, static_cast<int>(std::round((b - a) / 0.4)));
    const double len = (b - a) / n;
    for (int i = 0; i < n; ++i) {
      Word w;
      w.name = "r" + std::to_string(stretch) + "w" + std::to_string(i + 1);
      w.written = w.name;
      if (i == 0) std::transform(w.written.begin(), w.written.end(), w.written.begin(), ::toupper);
      if (i == 0 && n > 1) w.written += ",";
      if (i == n - 1) w.written += ".";
      w.start = a + i * len;
      w.end = a + (i + 1) * len - 0.05;
      words_.push_back(std::move(w));
    }
  }

  static std::vector<std::int16_t> read_pcm(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return unit_pcm(bytes);
  }
  // The samples of the first WAV in `body` (the upload's file part).
  static std::vector<std::int16_t> unit_pcm(const std::string& body) {
    std::vector<std::int16_t> pcm;
    const auto riff = body.find("RIFF");
    if (riff == std::string::npos) return pcm;
    for (std::size_t at = riff + 12; at + 8 <= body.size();) {
      std::uint32_t size = 0;
      std::memcpy(&size, body.data() + at + 4, 4);
      if (body.compare(at, 4, "data") == 0) {
        size = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(body.size() - at - 8));
        pcm.resize(size / 2);
        std::memcpy(pcm.data(), body.data() + at + 8, pcm.size() * 2);
        break;
      }
      at += 8 + size + (size & 1);
    }
    return pcm;
  }
  // Where the unit starts in the meeting, in samples: its first loud stretch
  // matched sample by sample (the program's float round trip moves a sample
  // by a step or so).
  std::optional<std::size_t> place(const std::vector<std::int16_t>& unit) const {
    const auto loud = std::find_if(unit.begin(), unit.end(), [](std::int16_t v) { return std::abs(v) > kLoud; });
    if (loud == unit.end()) return std::nullopt;
    const auto k = static_cast<std::size_t>(loud - unit.begin());
    const std::size_t n = std::min<std::size_t>(400, unit.size() - k);
    for (std::size_t p = k; p + n <= pcm_.size(); ++p) {
      if (std::abs(pcm_[p] - unit[k]) > 3) continue;
      std::size_t off = 0;
      for (std::size_t i = 0; i < n && off <= 2 * n; ++i) off += std::abs(pcm_[p + i] - unit[k + i]);
      if (off <= 2 * n) return p - k;
    }
    return std::nullopt;
  }

  std::vector<std::int16_t> pcm_;
  std::vector<Word> words_;
  mutable std::mutex mu_;
  std::set<std::size_t> heard_;               // guarded by mu_
  int unplaced_ = 0;                          // guarded by mu_
  std::function<void()> before_next_answer_;  // guarded by mu_
};

class ImportSpeakers : public ImportApp {
 protected:
  void SetUp() override {
    ImportApp::SetUp();
    sp::install_models(home.app_data());
    speakers_on(true);
    words = std::make_unique<MeetingWords>(sp::meeting("one", "a").dir / "mixed.wav");
    ASSERT_GT(words->words().size(), 20u);
    stt = std::make_unique<HttpServer>([this](const SeenRequest& r) { return words->answer(r); });
    auto saved = call("api_save_transcript_config",
                      {{"provider", "openai-compatible"}, {"model", "whisper-1"}, {"baseUrl", stt->base()}});
    ASSERT_TRUE(saved.ok) << saved.value;
  }
  void TearDown() override {
    ImportApp::TearDown();
    stt.reset();
  }
  void speakers_on(bool on) {
    ASSERT_TRUE(call("save_speaker_diarization_config", {{"config", {{"enabled", on}}}}).ok);
  }

  std::unique_ptr<MeetingWords> words;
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
  fs::path folder_of(const std::string& meeting) {
    const std::string stored = sql("SELECT folder_path FROM meetings WHERE id = '" + meeting + "'");
    return recordings_root() / stored.substr(0, stored.size() - 1);
  }
  static void append_tokens(std::vector<std::string>& out, const std::string& text) {
    std::istringstream in(text);
    for (std::string t; in >> t;) out.push_back(t);
  }

  // The library's rows, transcripts.json and transcripts.txt each hold every
  // word the service heard in this meeting, once, in the meeting's order, as
  // the service wrote it; the rows' and the entries' word lists name the
  // same words.
  void expect_stores_agree(const std::string& meeting) {
    std::vector<std::string> written, names;
    for (const auto& w : words->heard()) {
      written.push_back(w.written);
      names.push_back(w.name);
    }
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(words->unplaced(), 0);
    std::vector<std::string> library;
    for (const auto& r : rows(meeting)) append_tokens(library, r.text);
    EXPECT_EQ(library, written) << "the library";
    std::vector<std::string> library_words;
    const std::string listed =
        sql("SELECT json_extract(w.value, '$.word') FROM transcripts t, json_each(t.words) w WHERE t.meeting_id = '" +
            meeting + "' ORDER BY t.audio_start_time, w.key");
    for (std::size_t at = 0, end; (end = listed.find(';', at)) != std::string::npos; at = end + 1)
      library_words.push_back(listed.substr(at, end - at));
    EXPECT_EQ(library_words, names) << "the library's words";

    const fs::path folder = folder_of(meeting);
    auto file = read_file(folder / "transcripts.json");
    ASSERT_TRUE(file);
    std::vector<std::string> entries, entry_words;
    const auto envelope = json::parse(*file);
    for (const auto& e : envelope["segments"]) {
      append_tokens(entries, e["text"].get<std::string>());
      if (e.contains("words") && e["words"].is_array())
        for (const auto& w : e["words"]) entry_words.push_back(w["word"].get<std::string>());
    }
    EXPECT_EQ(entries, written) << "transcripts.json";
    EXPECT_EQ(entry_words, names) << "transcripts.json's words";
    auto txt = read_file(folder / "transcripts.txt");
    ASSERT_TRUE(txt);
    std::vector<std::string> lines;
    std::istringstream in(*txt);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] == '[') append_tokens(lines, line.substr(line.find(']') + 1));
    EXPECT_EQ(lines, written) << "transcripts.txt";
  }

  // Every row has its text, a sequence id and a speaker; the rows that lie
  // within one voice's turn all have that voice's speaker, and the two
  // voices have two speakers. Answers the speaker of each voice ("A", "B").
  std::map<std::string, std::string> expect_rows_whole_and_voices_apart(const std::string& meeting,
                                                                        const sp::Meeting& m) {
    const auto all = rows(meeting);
    EXPECT_FALSE(all.empty());
    expect_stores_agree(meeting);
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

  // The user names voice A "Alice" and voice B "Bob" (`speakers`: each voice's speaker).
  void name_the_voices(const std::string& meeting, const std::map<std::string, std::string>& speakers) {
    auto key_of = [&](const std::string& id) {
      auto k = sql("SELECT source_cluster_key FROM meeting_speakers WHERE id = " + id);
      return k.substr(0, k.size() - 1);
    };
    auto named = call("commit_meeting_speaker_changes",
                      {{"meetingId", meeting},
                       {"changes",
                        {{"tags", {{{"groupKey", key_of(speakers.at("A"))}, {"displayName", "Alice"}},
                                   {{"groupKey", key_of(speakers.at("B"))}, {"displayName", "Bob"}}}},
                         {"merges", json::array()}}}});
    EXPECT_TRUE(named.ok) << named.value;
  }
  // A retranscription after which the speakers are identified again and
  // both names stand, none counted lost; answers each voice's speaker.
  std::map<std::string, std::string> retranscribe_keeping_the_names(const std::string& meeting, const sp::Meeting& m) {
    retranscribe(meeting);
    EXPECT_TRUE(events->named("diarization-degraded").empty());
    auto complete = events->named("retranscription-complete");
    EXPECT_EQ(complete.size(), 1u);
    if (!complete.empty()) EXPECT_EQ(complete[0].payload["speaker_label_restore_dropped_count"], 0);
    auto speakers = expect_rows_whole_and_voices_apart(meeting, m);
    EXPECT_EQ(speakers.size(), 2u);
    if (speakers.size() != 2u) return speakers;
    EXPECT_EQ(label_of(speakers.at("A")), "Alice;");
    EXPECT_EQ(label_of(speakers.at("B")), "Bob;");
    return speakers;
  }

  std::string import_meeting(const sp::Meeting& m) {
    words->forget();
    auto r = call("start_import_audio_command", {{"sourcePath", (m.dir / "mixed.wav").string()},
                                                 {"title", "Two voices"},
                                                 {"provider", "openai-compatible"}});
    EXPECT_TRUE(r.ok) << r.value;
    auto imported = wait_job(r.value["jobId"]);
    EXPECT_EQ(imported["state"], "succeeded") << imported;
    return imported.value("meetingId", "");
  }
  nlohmann::json retranscribe(const std::string& meeting, std::optional<double> from = std::nullopt) {
    events->clear();
    json request = {
        {"meetingId", meeting}, {"meetingFolderPath", ""}, {"force", false}, {"provider", "openai-compatible"}};
    if (from) request["spanStartS"] = *from;
    auto started = call("start_retranscription_command", request);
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
  name_the_voices(meeting, first);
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
  const auto second = retranscribe_keeping_the_names(meeting, m);
  ASSERT_EQ(second.size(), 2u);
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

// One write of the carry-over that the library refuses (here a trigger
// refuses giving the span of one moved line to its speaker again) loses only
// that line: the other moved line and both names stand, and the completion
// counts no name dropped.
TEST_F(ImportSpeakers, AWriteOfTheCarryOverThatFailsDropsOnlyItsOwnEdit) {
  const auto& m = sp::meeting("one", "a");
  const std::string meeting = import_meeting(m);
  ASSERT_FALSE(meeting.empty());
  const auto first = expect_rows_whole_and_voices_apart(meeting, m);
  ASSERT_EQ(first.size(), 2u);
  name_the_voices(meeting, first);
  // One of Bob's lines goes to Alice, one of Alice's to Bob.
  std::optional<Row> to_alice, to_bob;
  for (const auto& r : rows(meeting))
    if (const auto* t = turn_of(r, m)) {
      if (t->speaker == "B" && !to_alice) to_alice = r;
      if (t->speaker == "A" && !to_bob) to_bob = r;
    }
  ASSERT_TRUE(to_alice && to_bob);
  for (const auto& [line, speaker] : {std::pair{*to_alice, first.at("A")}, std::pair{*to_bob, first.at("B")}})
    ASSERT_TRUE(call("set_segment_speaker", {{"meetingId", meeting},
                                             {"transcriptId", line.id},
                                             {"meetingSpeakerId", std::stoll(speaker)}})
                    .ok);
  auto within = [](const Row& r, const Row& line) { return r.start >= line.start - 0.01 && r.end <= line.end + 0.01; };
  sql("CREATE TRIGGER refuse_one_line BEFORE UPDATE OF assigned_meeting_speaker_id ON transcripts WHEN "
      "NEW.assigned_meeting_speaker_id IS NOT NULL AND NEW.audio_start_time >= " +
      std::to_string(to_alice->start - 0.01) + " AND NEW.audio_end_time <= " + std::to_string(to_alice->end + 0.01) +
      " BEGIN SELECT RAISE(ABORT, 'this line is refused'); END;");

  const auto second = retranscribe_keeping_the_names(meeting, m);
  ASSERT_EQ(second.size(), 2u);
  std::size_t refused = 0, kept = 0;
  for (const auto& r : rows(meeting)) {
    if (within(r, *to_alice)) {
      ++refused;
      EXPECT_EQ(r.effective, second.at("B")) << r.id << ": the refused line stays its voice's";
    } else if (within(r, *to_bob)) {
      ++kept;
      EXPECT_EQ(r.effective, second.at("B")) << r.id << ": the other moved line is still Bob's";
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(kept, 0u);
  std::ifstream in(home.app_data() / "logs" / "Corvane Pro.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The refused write was tried, and only that line was dropped.
  EXPECT_NE(log.find("lines=1/1 (kept/dropped)"), std::string::npos);
  EXPECT_NE(log.find("this line is refused"), std::string::npos);
}

// Retranscribing from a time inside a row, 30 % and 70 % into it, with
// speakers off and on: the stored words before that time stay, the new run's
// words replace the rest, each word once, and the library and the folder's
// two files agree; rows split by speaker read as the service wrote them.
TEST_F(ImportSpeakers, ASpanFromInsideARowStoresEveryWordOnceInEveryStore) {
  const auto& m = sp::meeting("one", "a");
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "speakers on" : "speakers off");
    speakers_on(on);
    const std::string meeting = import_meeting(m);
    ASSERT_FALSE(meeting.empty());
    expect_stores_agree(meeting);
    if (on) {
      // The voices split rows: the library has more rows than the folder has entries.
      auto file = read_file(folder_of(meeting) / "transcripts.json");
      ASSERT_TRUE(file);
      EXPECT_GT(rows(meeting).size(), json::parse(*file)["segments"].size());
    }
    for (double share : {0.3, 0.7}) {
      SCOPED_TRACE("a span " + std::to_string(share) + " into the longest row");
      const auto before = rows(meeting);
      ASSERT_FALSE(before.empty());
      const auto row = *std::max_element(before.begin(), before.end(),
                                         [](const Row& a, const Row& b) { return a.end - a.start < b.end - b.start; });
      const double from = row.start + share * (row.end - row.start);
      retranscribe(meeting, from);
      expect_stores_agree(meeting);
      // The rows well before the span are untouched; the rows that reach past it are new.
      const auto after = rows(meeting);
      std::set<std::string> old_ids;
      for (const auto& r : before) old_ids.insert(r.id);
      for (const auto& r : before) {
        if (r.end >= from - 0.5) continue;
        EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const Row& a) {
          return a.id == r.id && a.text == r.text;
        })) << r.id;
      }
      std::size_t fresh = 0;
      for (const auto& r : after) {
        if (r.end <= from) continue;
        ++fresh;
        EXPECT_FALSE(old_ids.count(r.id)) << r.id;
      }
      EXPECT_GT(fresh, 0u);
    }
    if (on) {
      // A speaker run on its own splits the rows again and keeps every word.
      auto ran = call("run_diarization", {{"meetingId", meeting}});
      ASSERT_TRUE(ran.ok) << ran.value;
      expect_stores_agree(meeting);
    }
  }
}

// The new speech of a span is chosen for the transcript as it was when the
// run began: a transcript changed meanwhile so that its cut would need
// earlier speech (here a row lost its word times) is left as it is.
TEST_F(ImportSpeakers, ASpanOverATranscriptChangedMeanwhileChangesNothing) {
  speakers_on(false);
  const std::string meeting = import_meeting(sp::meeting("one", "a"));
  ASSERT_FALSE(meeting.empty());
  const auto before = rows(meeting);
  ASSERT_FALSE(before.empty());
  const auto& row = before.back();
  const double from = row.start + 0.5 * (row.end - row.start);
  const std::string q = "FROM transcripts WHERE meeting_id = '" + meeting + "'";
  words->before_next_answer([&] { sql("UPDATE transcripts SET words = NULL WHERE id = '" + row.id + "'"); });
  const std::string texts = sql("SELECT id, transcript, audio_end_time " + q + " ORDER BY id");
  const auto files = *read_file(folder_of(meeting) / "transcripts.json");

  auto started = call("start_retranscription_command", {{"meetingId", meeting},
                                                        {"meetingFolderPath", ""},
                                                        {"force", false},
                                                        {"provider", "openai-compatible"},
                                                        {"spanStartS", from}});
  ASSERT_TRUE(started.ok) << started.value;
  auto done = wait_job(started.value["jobId"]);
  EXPECT_EQ(done["state"], "failed") << done;
  const std::string error = done["error"].is_string() ? done["error"].get<std::string>() : "";
  EXPECT_NE(error.find("changed while it was being transcribed again"), std::string::npos) << done;
  EXPECT_EQ(sql("SELECT id, transcript, audio_end_time " + q + " ORDER BY id"), texts);
  EXPECT_EQ(*read_file(folder_of(meeting) / "transcripts.json"), files);
}

}  // namespace
}  // namespace corvane::test
