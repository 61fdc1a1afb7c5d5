// The decisions of an import or a retranscription that need no files: the
// minimum length, word assignment, span cuts and trimming, the merge, the
// speaker match, the providers and the numbers of the progress tables.
#include <gtest/gtest.h>

#include <cmath>

#include "imports/events.hpp"
#include "imports/folder_files.hpp"
#include "imports/routines.hpp"
#include "speakers/profiles.hpp"
#include "speakers/user_edits.hpp"

namespace corvane::imports {
namespace {

using jobs::BatchJobKind;

// The limit is 4000 samples for 250 ms, which is 16 samples for each millisecond. 3200 samples
// therefore read as 200 ms, and 3999, which is 249.9 ms, is refused although the rounded text says
// 250 ms.
TEST(Routines, MinimumSpeechLength) {
  struct Case {
    std::size_t samples;
    bool ok;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {4000, true, ""},
           {3999, false,
            "Imported audio is too short for speech detection and transcription. Minimum duration is 250ms "
            "(received about 250ms)."},
           {3200, false,
            "Imported audio is too short for speech detection and transcription. Minimum duration is 250ms "
            "(received about 200ms)."},
           {0, false,
            "Imported audio is too short for speech detection and transcription. Minimum duration is 250ms "
            "(received about 0ms)."}}) {
    auto st = check_min_speech_duration(c.samples, "Imported audio");
    EXPECT_EQ(bool(st), c.ok) << c.samples;
    // The error exists on a failed result alone, so the accepted case leaves its text empty and it
    // is never compared.
    if (!st) EXPECT_EQ(st.error().message, c.text);
  }
}

TEST(Routines, EveryWordGoesToExactlyOneUnitAndNoneIsLost) {
  // Units carry milliseconds and words carry seconds, so the word at 2.0 meets the boundary at
  // 2000.
  std::vector<TranscribedUnit> units = {{"a", 0, 2000, 1}, {"b", 2000, 4000, 1}, {"c", 6000, 8000, 1}};
  auto w = [](const char* t, double s) { return WordTiming{t, s, s + 0.2, std::nullopt}; };
  // 2.0 lies on the shared boundary (the later unit); 4.5 and 5.5 fall in the
  // gap (the nearest unit each); 9.0 is after the last unit.
  auto out = assign_words_to_segments({w("x", 1.0), w("y", 2.0), w("g1", 4.5), w("g2", 5.5), w("z", 9.0)}, units);
  ASSERT_EQ(out.size(), 3u);
  // Gives an empty list for a unit that got no words, so a missing result and the wrong words both
  // show up as a plain difference between lists.
  auto words_of = [&](std::size_t i) {
    std::vector<std::string> names;
    if (out[i])
      for (const auto& x : *out[i]) names.push_back(x.word);
    return names;
  };
  EXPECT_EQ(words_of(0), (std::vector<std::string>{"x"}));
  // g1 starts 0.5 s after b ends and 1.5 s before c begins, so it goes back to b. For g2 the
  // distances are the other way round and it goes on to c.
  EXPECT_EQ(words_of(1), (std::vector<std::string>{"y", "g1"}));
  EXPECT_EQ(words_of(2), (std::vector<std::string>{"g2", "z"}));
  // Overlapping units do not share a word.
  auto overlap = assign_words_to_segments({w("o", 1.5)}, {{"p", 0, 2000, 1}, {"q", 1000, 3000, 1}});
  // 1.5 s lies inside both units, and as on a shared boundary the later one takes the word.
  EXPECT_FALSE(overlap[0]);
  ASSERT_TRUE(overlap[1]);
  EXPECT_EQ(overlap[1]->size(), 1u);
  // No words: one none per unit.
  auto none = assign_words_to_segments({}, units);
  // The result is as long as the list of units even without words. build_transcript_segments below
  // takes words in that parallel form, one entry for each unit.
  EXPECT_EQ(none.size(), 3u);
  for (const auto& n : none) EXPECT_FALSE(n);
}

TEST(Routines, StoredSegmentsCarryIdsTimesAndSequenceIds) {
  // The last argument is the first sequence id, and the rows count up from it, so new rows can be
  // numbered on from existing ones.
  auto rows = build_transcript_segments({{"  hello \n", 1500, 4250, 1}, {"   ", 5000, 6000, 1}},
                                        {std::nullopt, std::vector<WordTiming>{}}, 7);
  ASSERT_EQ(rows.size(), 2u);
  // 11 characters of "transcript-" and 36 after them.
  EXPECT_EQ(rows[0].id.size(), 47u);
  EXPECT_EQ(rows[0].id.rfind("transcript-", 0), 0u);
  EXPECT_NE(rows[0].id, rows[1].id);
  EXPECT_EQ(rows[0].text, "hello");
  // A unit of blanks still gives a row with empty text. Dropping it would break the pairing of
  // units, words and sequence ids.
  EXPECT_EQ(rows[1].text, "");
  // Milliseconds become seconds: 1500 gives 1.5, 4250 gives 4.25, and the difference is 2.75.
  // These values are exact in binary, so plain equality is enough.
  EXPECT_EQ(*rows[0].audio_start_time, 1.5);
  EXPECT_EQ(*rows[0].audio_end_time, 4.25);
  EXPECT_EQ(*rows[0].duration, 2.75);
  EXPECT_EQ(rows[0].sequence_id, 7u);
  EXPECT_EQ(rows[1].sequence_id, 8u);
  // No word list and an empty word list are different answers, and the row keeps whichever it was
  // given.
  EXPECT_FALSE(rows[0].words);
  ASSERT_TRUE(rows[1].words);
  EXPECT_TRUE(rows[1].words->empty());
  EXPECT_NE(rows[0].timestamp.find("+00:00"), std::string::npos);
}

TEST(Routines, SpanTrimmingAndTheSpeechCheck) {
  auto seg = [](double a, double b, std::size_t n) { return SpeechSegment{std::vector<float>(n, 0.5f), a, b, 1.0f}; };
  // The span starts at 9500 ms. The first segment ends right there and is dropped. The second
  // loses its first 500 ms, half of its 16000 samples, and now starts at 9500. The third begins
  // later and stays whole.
  auto kept = trim_speech_segments_to_span({seg(9000, 9500, 10), seg(9000, 10000, 16000), seg(9600, 9900, 10)}, 9.5);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].start_ms, 9500);
  EXPECT_EQ(kept[0].samples.size(), 8000u);
  EXPECT_EQ(kept[1].start_ms, 9600);
  EXPECT_EQ(trim_speech_segments_to_span({seg(0, 100, 10)}, -0.2).size(), 1u);  // a negative start keeps everything

  // Silence is an error when the whole file was transcribed or when the span starts at the
  // recording's end, 60 of 60 s. A span that starts inside it, at 30 s, may be silent, which is
  // how a run can end with nothing to change.
  EXPECT_TRUE(ensure_speech_detected(1, std::nullopt, 60));
  EXPECT_TRUE(ensure_speech_detected(0, 30.0, 60));
  EXPECT_EQ(ensure_speech_detected(0, 60.0, 60).error().message, "No speech detected in audio file");
  EXPECT_EQ(ensure_speech_detected(0, std::nullopt, 60).error().message, "No speech detected in audio file");
}

TEST(Routines, SpanCutsBetweenWordsAndTheMerge) {
  using W = std::vector<WordTiming>;
  // A row gets a duration just when both times are known, so an untimed row carries no times at
  // all.
  auto row = [](std::optional<double> a, std::optional<double> b, std::string text = "",
                std::optional<W> words = std::nullopt) {
    TranscriptSegment s;
    s.text = std::move(text);
    s.audio_start_time = a;
    s.audio_end_time = b;
    if (a && b) s.duration = *b - *a;
    s.words = std::move(words);
    return s;
  };
  // One row of the service's text and its bare words (4.0-4.35, 4.4-4.75, ...).
  const W words = {{"r1w1", 4.0, 4.35, {}}, {"r1w2", 4.4, 4.75, {}}, {"r1w3", 4.8, 5.15, {}}, {"r1w4", 5.2, 5.55, {}}};
  const auto spoken = row(4.0, 5.6, "R1W1, r1w2 r1w3 r1w4.", words);
  struct Case {
    const char* name;
    std::vector<TranscriptSegment> stored;
    double span;
    // The first number is where old rows end, the second where the audio for the new run begins.
    // That lead-in is 0.5 s before the cut, or the end of the last kept word if that is later.
    SpanCut cut;
  };
  // For example, 4.6 falls inside r1w2, which runs from 4.4 to 4.75, so the cut moves to 4.4 and
  // the lead-in to 4.35, the end of r1w1. In the overlap case 5.0 moves to 4.2, which lies inside
  // the row from 3.0 to 4.5, so it moves again to 3.0 with a lead-in at 2.5.
  const std::vector<Case> cases = {
      {"a start inside a word moves to that word's start", {spoken}, 4.6, {4.4, 4.35}},
      {"a start between words stays; the lead-in starts after the word before", {spoken}, 4.78, {4.78, 4.75}},
      {"far from kept words the lead-in is 0.5 s",
       {row(0, 1, "Early.", W{{"early", 0.1, 0.9, {}}}), spoken},
       3.0,
       {3.0, 2.5}},
      {"a row without words is transcribed again whole",
       {row(1.0, 2.0, "Old."), row(2.5, 6.0, "No words.")},
       4.0,
       {2.5, 2.0}},
      {"words without text count as none",
       {row(2.5, 6.0, "Gone.", W{{"", 2.5, 3.0, {}}, {" ", 3.1, 6.0, {}}})},
       4.0,
       {2.5, 2.0}},
      {"a cut moved into another row moves on",
       {row(3.0, 4.5, "Before."), row(4.2, 6.0, "Overlapping.")},
       5.0,
       {3.0, 2.5}},
      {"the folder's whole entry and the library's pieces cut alike",
       {spoken, row(4.0, 4.75, "R1W1, r1w2", W{words[0], words[1]}),
        row(4.8, 5.55, "r1w3 r1w4.", W{words[2], words[3]})},
       5.0,
       {4.8, 4.75}},
      {"rows without times take no part", {row(std::nullopt, std::nullopt, "Untimed.")}, 4.0, {4.0, 3.5}},
  };
  // The cuts are compared exactly, so the times have to be taken over from the rows and words
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(plan_span_cut(c.span, c.stored), c.cut) << c.name;

  // What stays: the rows before the cut whole, the row the cut passes
  // through up to it, with its part of the service's text.
  EXPECT_EQ(keep_before_cut(row(1.0, 2.0, "Old."), 2.0)->text, "Old.");
  // A row that starts at the cut belongs to the new part, so nothing of it is kept.
  EXPECT_FALSE(keep_before_cut(row(4.4, 5.0, "After."), 4.4));
  auto cut = keep_before_cut(spoken, 4.8);
  ASSERT_TRUE(cut);
  // The capitals and the comma come from the row's text, which the bare words do not have. It ends
  // with the last kept word, so the space after it is gone.
  EXPECT_EQ(cut->text, "R1W1, r1w2");
  EXPECT_EQ(cut->audio_start_time, 4.0);
  // The end is that of the last kept word, 4.75, and not the cut at 4.8, and the duration follows
  // from it.
  EXPECT_EQ(cut->audio_end_time, 4.75);
  EXPECT_DOUBLE_EQ(*cut->duration, 0.75);
  ASSERT_TRUE(cut->words);
  EXPECT_EQ(cut->words->size(), 2u);
  // Words the text holds nothing for leave nothing to keep.
  EXPECT_FALSE(keep_before_cut(
      row(4.0, 5.6, "Later only.", W{{"uh", 4.0, 4.3, {}}, {"later", 5.0, 5.3, {}}, {"only", 5.35, 5.6, {}}}), 4.6));
  // A cut at the row's own start leaves no word before it. The untimed row below has no place
  // relative to any cut and is kept, even for a cut at 0.
  EXPECT_FALSE(keep_before_cut(spoken, 4.0));
  EXPECT_EQ(keep_before_cut(row(std::nullopt, std::nullopt, "Untimed."), 0.0)->text, "Untimed.");

  // New rows go in by start time, old before new on a tie; an untimed old row
  // stays right after the row it followed instead of moving to the top.
  auto merged = merge_segments_by_start({row(1, 2, "o1"), row(std::nullopt, std::nullopt, "untimed"), row(5, 6, "o5")},
                                        {row(5, 7, "n5"), row(3, 4, "n3"), row(0.5, 0.7, "n0")});
  // The new rows were handed over as 5, 3 and 0.5, so the merge has to sort them itself. At 5 s
  // the old o5 goes before n5, and the untimed row stays behind o1, ahead of n3.
  std::vector<std::string> order;
  for (const auto& s : merged) order.push_back(s.text);
  EXPECT_EQ(order, (std::vector<std::string>{"n0", "o1", "untimed", "n3", "o5", "n5"}));
}

TEST(Routines, SpeakerMatchRules) {
  // Unit vectors at a chosen cosine to the target (1, 0).
  auto at = [](std::int64_t id, double cos) {
    // The second component makes the vector's length 1, so its dot product with the target is the
    // chosen cosine.
    return speakers::MatchCandidate{id, {static_cast<float>(cos), static_cast<float>(std::sqrt(1 - cos * cos))}};
  };
  const std::vector<float> target = {1.0f, 0.0f};
  struct Case {
    std::vector<speakers::MatchCandidate> candidates;
    std::optional<std::int64_t> match;
  };
  // 0.72 is enough for a match and 0.719 is not. Two close candidates cancel each other out: 0.79
  // against 0.75 gives none, 0.79 against 0.73 gives the first. At 0.81 the best one wins though
  // the other is just 0.01 behind. A candidate without a voice vector never matches.
  for (const auto& c : std::vector<Case>{{{at(1, 0.72)}, 1},
                                         {{at(1, 0.719)}, std::nullopt},
                                         {{at(1, 0.79), at(2, 0.75)}, std::nullopt},
                                         {{at(1, 0.79), at(2, 0.73)}, 1},
                                         {{at(1, 0.80), at(2, 0.81)}, 2},
                                         {{speakers::MatchCandidate{1, {}}}, std::nullopt}}) {
    auto m = speakers::best_speaker_match(target, c.candidates);
    EXPECT_EQ(m ? std::optional<std::int64_t>(m->id) : std::nullopt, c.match);
  }
  for (const auto& [label, is_default] : std::vector<std::pair<std::string, bool>>{
           {"Speaker 1", true}, {"Speaker 12", true}, {"Speaker", false}, {"Speaker ", false},
           {"Speaker 2b", false}, {"Speaker A", false}, {"Alice", false}, {"Speaker 1 (host)", false}})
    EXPECT_EQ(speakers::is_default_speaker_label(label), is_default) << label;
  // The comparison respects case, so the same words with a small r give no code.
  EXPECT_EQ(retranscription_cancel_code("Retranscription cancelled"), "retranscription_diarization_cancelled");
  EXPECT_FALSE(retranscription_cancel_code("retranscription cancelled"));
}

TEST(Routines, ProvidersOneVocabularyForBothJobs) {
  struct Case {
    // No name means that the caller chose no provider, which gives the local Whisper engine.
    std::optional<std::string> name;
    std::optional<Provider> provider;
  };
  // Case does not matter, but spaces do: "localwhisper " with its trailing blank is refused here,
  // while local_engine_kind below trims its input.
  for (const auto& c : std::vector<Case>{{std::nullopt, Provider::LocalWhisper},
                                         {"localWhisper", Provider::LocalWhisper},
                                         {"Whisper", Provider::LocalWhisper},
                                         {"Parakeet", Provider::Parakeet},
                                         {"groq", Provider::Groq},
                                         {"OpenAI", Provider::OpenAI},
                                         {"OpenAI-Compatible", Provider::OpenAICompatible},
                                         {"custom", Provider::OpenAICompatible},
                                         {"local-whisper", std::nullopt},
                                         {"localwhisper ", std::nullopt},
                                         {"deepgram", std::nullopt},
                                         {"together", std::nullopt}}) {
    auto p = parse_batch_provider(c.name, BatchJobKind::Retranscription);
    EXPECT_EQ(p ? std::optional<Provider>(*p) : std::nullopt, c.provider) << c.name.value_or("(none)");
  }
  // The message quotes the name in lower case, whatever form it came in.
  EXPECT_EQ(parse_batch_provider("DeepGram", BatchJobKind::Retranscription).error().message,
            "Unsupported retranscription provider 'deepgram'. Supported providers: localWhisper, parakeet, groq, "
            "openai, openai-compatible");
  EXPECT_EQ(local_engine_kind(" Whisper "), LocalEngine::Whisper);
  EXPECT_EQ(local_engine_kind("localwhisper"), LocalEngine::Whisper);
  EXPECT_EQ(local_engine_kind("parakeet"), LocalEngine::Parakeet);
  // The hyphenated spelling is unknown here as well. A remote provider such as groq gives no
  // value, so the answer also tells whether an engine runs locally.
  EXPECT_FALSE(local_engine_kind("local-whisper"));
  EXPECT_FALSE(local_engine_kind("groq"));
}

TEST(Routines, ProgressTables) {
  // Each stage fills its own range and fractions are cut off. An import decodes from 15 to 20, so
  // halfway is 17.5 and shows as 17. A retranscription reaches 10 at half and 15 at the end, where
  // its resampling takes over.
  EXPECT_EQ(decode_percent(BatchJobKind::Import, 0), 15u);
  EXPECT_EQ(decode_percent(BatchJobKind::Import, 50), 17u);
  EXPECT_EQ(decode_percent(BatchJobKind::Import, 100), 20u);
  EXPECT_EQ(resample_percent(BatchJobKind::Import, 100), 25u);
  EXPECT_EQ(decode_percent(BatchJobKind::Retranscription, 50), 10u);
  EXPECT_EQ(decode_percent(BatchJobKind::Retranscription, 100), 15u);
  EXPECT_EQ(resample_percent(BatchJobKind::Retranscription, 50), 17u);
  std::vector<std::uint32_t> import4, retr4;
  for (std::size_t i = 0; i < 4; ++i) {
    import4.push_back(unit_percent(BatchJobKind::Import, i, 4));
    retr4.push_back(unit_percent(BatchJobKind::Retranscription, i, 4));
  }
  // Unit i of n starts at 30 + 50 * i / n for an import and at 25 + 55 * i / n for a
  // retranscription. The second of four gives 42.5, shown as 42, and 38.75, shown as 38.
  EXPECT_EQ(import4, (std::vector<std::uint32_t>{30, 42, 55, 67}));
  EXPECT_EQ(retr4, (std::vector<std::uint32_t>{25, 38, 52, 66}));
  // 55 * 10 / 11 is exactly 50, so the answer is 75. A result a hair below that would be cut to
  // 74.
  EXPECT_EQ(unit_percent(BatchJobKind::Retranscription, 10, 11), 75u);
  EXPECT_EQ(unit_percent(BatchJobKind::Import, 0, 1), 30u);
  EXPECT_EQ(diarizing_step(4, 35).percent, 88u);
  EXPECT_STREQ(diarizing_step(4, 85).message, "Grouping speakers...");
  EXPECT_EQ(diarizing_step(4, 85).percent, 98u);
  // Progress beyond the expected range stops at 99, so the speaker step never claims to be
  // complete.
  EXPECT_EQ(diarizing_step(4, 250).percent, 99u);
  EXPECT_STREQ(diarizing_step(2, 0).message, "Aligning transcript...");
  // One segment takes the singular and zero the plural. The retranscription test looks for this
  // text by its first word, so a change to the start of the message breaks that test as well.
  EXPECT_EQ(found_segments_text(1), "Found 1 speech segment");
  EXPECT_EQ(found_segments_text(0), "Found 0 speech segments");
}

}  // namespace
}  // namespace corvane::imports
