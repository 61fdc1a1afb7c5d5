// The pure pieces: diarization.json's reader and writer, the manifest, word
// alignment and row plans, profile matching, embedding blobs, the run
// registry and failure texts, the review key and count buckets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "speakers/align.hpp"
#include "speakers/artifact.hpp"
#include "speakers/commands.hpp"
#include "speakers/job.hpp"
#include "speakers/models.hpp"
#include "speakers/persist.hpp"
#include "speakers/profiles.hpp"
#include "speakers/runs.hpp"

namespace corvane::speakers {
namespace {

using nlohmann::json;

// Builds the artifact that both Artifact tests start from. The first speaker has an embedding and
// no match, the second has a match and no embedding, so one round trip covers the optional fields
// both set and unset. ReaderRulesTable edits speakers and turns by index, so their order matters.
DiarizationArtifact sample_artifact() {
  DiarizationArtifact a;
  a.created_at = "2025-03-07T14:05:09.250+00:00";
  a.speaker_order = {"Speaker 1", "Speaker 2"};
  MeetingSpeakerArtifact s1;
  s1.speaker_key = s1.default_label = "Speaker 1";
  // 0.5 and -0.25 are exact in binary but 0.85 is not, so the equality check after reading back
  // also proves that floats are written with enough digits.
  s1.embedding = {0.5f, -0.25f, 0.85f};
  s1.embedding_dim = 3;
  MeetingSpeakerArtifact s2;
  s2.speaker_key = s2.default_label = "Speaker 2";
  s2.local_speaker_id = s2.display_order = 1;
  s2.match_confidence = 0.81;
  s2.bound_profile_id = s2.candidate_profile_id = 7;
  s2.match_state = MatchState::Strong;
  a.meeting_speakers = {s1, s2};
  a.diarized_segments = std::vector<DiarizedSegmentArtifact>{{"Speaker 1", 0.5, 2.25}, {"Speaker 2", 2.5, 4.0}};
  a.source_audio_sha256 = std::string(64, 'a');
  return a;
}

TEST(Artifact, WritesIndentedObjectAndReadsItBack) {
  const auto a = sample_artifact();
  const std::string text = serialize_diarization_artifact(a);
  // rfind with position 0 can match only at the start, so this is a prefix check. It fixes the
  // two-space indent and the order of the first keys. The engine text comes from the struct's
  // default, since the sample does not set it.
  EXPECT_EQ(text.rfind("{\n  \"version\": 2,\n  \"engine\": \"diarize:segmentor\"", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  auto back = parse_diarization_artifact(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, a);

  // A non-finite confidence is written as null and reads back as none.
  auto b = a;
  // NaN is unequal even to itself, so comparing whole artifacts could not work here; the test
  // looks at the one field instead.
  b.meeting_speakers[1].match_confidence = std::nan("");
  auto round = parse_diarization_artifact(serialize_diarization_artifact(b));
  ASSERT_TRUE(round);
  EXPECT_FALSE(round->meeting_speakers[1].match_confidence);
  // Without a list of turns the key is left out.
  b.diarized_segments.reset();
  // Left out means the key itself is absent, not written as null. The reader takes both forms, as
  // the table in the next test shows.
  EXPECT_EQ(serialize_diarization_artifact(b).find("diarized_segments"), std::string::npos);
}

// Each case makes one edit to JSON that is known to be accepted, so a refusal can only come from
// that edit. Errors are matched as substrings, which leaves the rest of the message free to
// change.
TEST(Artifact, ReaderRulesTable) {
  const json base = json::parse(serialize_diarization_artifact(sample_artifact()));
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string error;  // empty: accepted
  };
  // The number cases separate kind from range: 2.0 is a float where an integer is needed, so the
  // type is wrong, while -1 and 4294967296 (one past the largest 32-bit unsigned value) are
  // integers whose value is wrong. The other way round is allowed: integer 3 is accepted for
  // seconds. A missing embedding is accepted but a null one is not, whereas the list of turns may
  // be either.
  const std::vector<Case> cases = {
      {"unknown keys at any level", [](json& j) { j["x"] = 1; j["meeting_speakers"][0]["colour"] = "red"; }, ""},
      {"no turns and no hash", [](json& j) { j.erase("diarized_segments"); j.erase("source_audio_sha256"); }, ""},
      {"turns null", [](json& j) { j["diarized_segments"] = nullptr; }, ""},
      {"version 1", [](json& j) { j["version"] = 1; }, ""},
      {"match state as unit object", [](json& j) { j["meeting_speakers"][0]["match_state"] = {{"no_match", nullptr}}; }, ""},
      {"integer seconds", [](json& j) { j["diarized_segments"][0]["start_seconds"] = 3; }, ""},
      {"no embedding", [](json& j) { j["meeting_speakers"][0].erase("embedding"); }, ""},
      {"version 2.0", [](json& j) { j["version"] = 2.0; }, "invalid type"},
      {"version -1", [](json& j) { j["version"] = -1; }, "invalid value"},
      {"version 2^32", [](json& j) { j["version"] = 4294967296ull; }, "invalid value"},
      {"embedding null", [](json& j) { j["meeting_speakers"][0]["embedding"] = nullptr; }, "invalid type"},
      {"no color_token", [](json& j) { j["meeting_speakers"][0].erase("color_token"); }, "missing field `color_token`"},
      {"no engine", [](json& j) { j.erase("engine"); }, "missing field `engine`"},
      {"bad match state", [](json& j) { j["meeting_speakers"][0]["match_state"] = "strong"; }, "unknown variant `strong`"},
      {"local id 1.0", [](json& j) { j["meeting_speakers"][0]["local_speaker_id"] = 1.0; }, "invalid type"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    json j = base;
    c.edit(j);
    auto r = parse_diarization_artifact(j.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
  // Whole-text rules.
  struct Text {
    std::string text, error;
  };
  // The struct may also be written as an array, its fields given by position. Five elements reach
  // as far as the speakers, and the two optional fields at the end may be absent; four elements
  // lack a required field and are refused.
  const std::string five = R"([2, "diarize:segmentor", "t", ["S"], []])";
  // The duplicate-key text also lacks most required fields, yet the duplicate is what gets
  // reported, so it must be noticed before missing fields are. A plain nlohmann parse into a json
  // value would keep one of the two keys without complaint. The 200 nested brackets are well
  // formed and are refused for their depth alone.
  for (const auto& c : std::vector<Text>{
           {five, ""},
           {R"([2, "diarize:segmentor", "t", ["S"]])", "invalid length 4, expected struct DiarizationArtifact with 7 elements"},
           {base.dump() + " {}", "trailing characters"},
           {R"({"version": 2, "version": 2})", "duplicate field `version`"},
           {"3", "invalid type"},
           {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
       }) {
    auto r = parse_diarization_artifact(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // The fields the array left off come back as unset, not as an empty list or an empty string.
      EXPECT_FALSE(r->diarized_segments);
      EXPECT_FALSE(r->source_audio_sha256);
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 40);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

TEST(Manifest, ReadsWritesAndComparesByPosition) {
  auto m = parse_diarization_manifest(
      R"({"version": 3, "description": "x", "files": [{"name": "a.onnx", "size_bytes": 5, "sha256": "ab", "note": 1}]})");
  ASSERT_TRUE(m) << m.error().message;
  // The input's "description" and "note" are accepted but not kept, so writing a manifest back
  // drops keys the struct does not know.
  EXPECT_EQ(serialize_diarization_manifest(*m),
            "{\n  \"version\": 3,\n  \"files\": [\n    {\n      \"name\": \"a.onnx\",\n      \"size_bytes\": 5,\n"
            "      \"sha256\": \"ab\"\n    }\n  ]\n}");
  // Unlike unknown keys, a null size or an absent version makes the whole manifest unreadable.
  EXPECT_FALSE(parse_diarization_manifest(R"({"version": 1, "files": [{"name": "a", "size_bytes": null, "sha256": ""}]})"));
  EXPECT_FALSE(parse_diarization_manifest(R"({"files": []})"));
}

// ---------------------------------------------------------------- alignment

std::vector<DiarizedSegment> segs(std::initializer_list<std::tuple<const char*, double, double>> v) {
  std::vector<DiarizedSegment> out;
  for (auto [k, a, b] : v) out.push_back({std::string(k), a, b});
  return out;
}

// Expected values are indexes into the case's turns, one per word, and nullopt means that no turn
// was close enough.
TEST(Align, WordsGoToTheTurnTheyOverlapOrNearest) {
  struct Case {
    std::string name;
    std::vector<DiarizedSegment> segments;
    std::vector<WordTiming> words;
    std::vector<std::optional<std::size_t>> expected;
  };
  // In the first case the word 1.0-2.0 shares 0.4 s with A and 0.6 s with B, so B wins. With no
  // overlap the gap decides: 0.2 s on both sides picks the earlier turn, 0.3 s on both sides picks
  // none. The zero-length word at 2.0 lies within both A and B, and the rule for ties would give
  // it to A; judged by the span of its run it goes to B with its neighbours.
  const std::vector<Case> cases = {
      {"longest overlap", segs({{"A", 0.0, 1.4}, {"B", 1.4, 3.0}}), {{"w", 1.0, 2.0, {}}}, {1}},
      {"equal overlaps: the earlier", segs({{"A", 0.0, 1.5}, {"B", 1.5, 3.0}}), {{"w", 1.0, 2.0, {}}}, {0}},
      {"nearest within 0.25 s, earlier on ties", segs({{"A", 0.0, 4.8}, {"B", 5.7, 6.0}}), {{"w", 5.0, 5.5, {}}}, {0}},
      {"nothing within 0.25 s", segs({{"A", 0.0, 4.7}, {"B", 5.8, 6.0}}), {{"w", 5.0, 5.5, {}}}, {std::nullopt}},
      {"zero-length word by its run's span",
       segs({{"A", 1.9, 2.05}, {"B", 2.0, 3.0}}),
       {{"a", 2.0, 2.5, {}}, {"b", 2.0, 2.0, {}}, {"c", 2.6, 3.0, {}}},
       {1, 1, 1}},
      {"a turn of zero length takes part", segs({{"A", 1.0, 1.0}}), {{"w", 0.9, 1.1, {}}}, {0}},
      {"a turn ending before it starts does not", segs({{"A", 1.2, 1.0}}), {{"w", 0.9, 1.1, {}}}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = align_words_to_segments(c.segments, c.words);
    // This must be an ASSERT: the loop below indexes the expected list by the result's size.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].segment, c.expected[i]) << c.name << " word " << i;
  }
}

TEST(Align, RowPlansCutRowsWhereTheSpeakerChanges) {
  std::vector<PersistSpeakerInput> speakers(2);
  speakers[0].speaker_key = "key-a";
  speakers[0].default_label = "Speaker 1";
  speakers[0].local_speaker_id = 0;
  speakers[1].speaker_key = speakers[1].default_label = "Speaker 2";
  speakers[1].local_speaker_id = 1;
  // A turn labelled by the default label still finds its speaker.
  auto turns = segs({{"Speaker 1", 0.0, 2.0}, {"Speaker 2", 2.0, 4.0}, {"Speaker 1", 4.0, 6.0}});
  // The service's text, with its punctuation and capitals; the words are bare.
  TranscriptRow row{
      "r1",  0.0,
      6.0,   {{"one", 0.1, 0.5, 0.9f}, {"", 0.6, 0.9, {}}, {"two", 2.2, 2.6, {}}, {"three", 4.1, 4.5, {}}},
      "rev", "One... Two! \"Three.\""};
  auto plan = build_row_plan(row, turns, speakers);
  // The words fall to Speaker 1, Speaker 2 and Speaker 1 again. Pieces follow each change of
  // speaker in time, so the first and last stay apart although they share a speaker.
  ASSERT_EQ(plan.pieces.size(), 3u);
  EXPECT_EQ(plan.pieces[0].text, "One...");
  EXPECT_EQ(plan.pieces[1].text, "Two!");
  EXPECT_EQ(plan.pieces[2].text, "\"Three.\"");
  // The blank word at 0.6-0.9 stays in the first piece with its timing, though it adds nothing to
  // that piece's text.
  EXPECT_EQ(plan.pieces[0].words.size(), 2u);
  EXPECT_EQ(plan.pieces[0].local_speaker_id, 0);
  EXPECT_EQ(plan.pieces[1].local_speaker_id, 1);
  EXPECT_EQ(plan.pieces[2].local_speaker_id, 0);
  EXPECT_EQ(plan.pieces[2].ordinal, 2u);
  EXPECT_EQ(plan.revision, "rev");

  // No words: one stand-in word over the row; no times: one empty piece.
  auto whole = build_row_plan({"r2", 2.5, 3.5, {}, ""}, turns, speakers);
  ASSERT_EQ(whole.pieces.size(), 1u);
  EXPECT_EQ(whole.pieces[0].local_speaker_id, 1);
  EXPECT_EQ(whole.pieces[0].text, "");
  // Start equals end, so there is no span to place and no speaker is chosen. The plan still holds
  // one piece, so the row is not lost when plans are applied.
  auto untimed = build_row_plan({"r3", 2.0, 2.0, {}, ""}, turns, speakers);
  ASSERT_EQ(untimed.pieces.size(), 1u);
  EXPECT_FALSE(untimed.pieces[0].local_speaker_id);
  EXPECT_TRUE(untimed.pieces[0].words.empty());
}

// cut_text_at_words gets the row's text, the bare words, and how many words each piece takes. It
// returns one string per group, cut between the text's own tokens.
TEST(Align, SplitRowsKeepTheTextTheServiceWrote) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> words;
    // Words per piece, in order; they add up to the number of words. Groups {1, 2} put the first
    // word in one piece and the next two in another.
    std::vector<std::size_t> groups;
    std::vector<std::string> pieces;
  };
  // Where words and tokens do not pair up, the cut goes to the token boundary that fits best.
  // Groups {4, 1} end the first piece after "art", which is the end of the single token
  // "state-of-the-art". In "Yes we can" the first group is "yes" and "uh"; the text has no "uh",
  // so the piece is only "Yes". Empty text still gives one empty string per group, so pieces and
  // groups keep matching by index.
  const std::vector<Case> cases = {
      {"punctuation and capitals", "R1W1, r1w2 r1w3.", {"r1w1", "r1w2", "r1w3"}, {1, 2}, {"R1W1,", "r1w2 r1w3."}},
      {"words that carry punctuation, spaces kept inside a piece",
       "Hello,  world. How are you?",
       {" Hello,", " world.", " How", " are", " you?"},
       {2, 3},
       {"Hello,  world.", "How are you?"}},
      {"a dash of its own stays with the words before it",
       "Wait \u2014 what",
       {"wait", "what"},
       {1, 1},
       {"Wait \u2014", "what"}},
      {"one token for several words",
       "state-of-the-art work",
       {"state", "of", "the", "art", "work"},
       {4, 1},
       {"state-of-the-art", "work"}},
      {"a different spelling cuts near its place",
       "It grew 12% last year.",
       {"it", "grew", "twelve", "percent", "last", "year"},
       {2, 4},
       {"It grew", "12% last year."}},
      {"a word the text lacks", "Yes we can", {"yes", "uh", "we", "can"}, {2, 2}, {"Yes", "we can"}},
      {"text in other scripts",
       "Grüße, Ärger. こんにちは",
       {"grüße", "ärger", "こんにちは"},
       {2, 1},
       {"Grüße, Ärger.", "こんにちは"}},
      {"words without letters divide by count", "a b c d", {"", "", "", ""}, {2, 2}, {"a b", "c d"}},
      {"no text", "", {"a", "b"}, {1, 1}, {"", ""}},
  };
  for (const auto& c : cases) {
    const auto got = cut_text_at_words(c.text, c.words, c.groups);
    EXPECT_EQ(got, c.pieces) << c.name;
  }
  // Every token goes to exactly one piece, however far words and text differ.
  const std::string text = "Completely different words here, and more of them.";
  // None of these words resemble the text, so only the weaker promise is tested: joined in order,
  // the pieces give back the text with no token lost, repeated or moved. A piece may be empty,
  // which is why the join skips those.
  const auto got = cut_text_at_words(text, {"x", "y", "zz", "q"}, {1, 1, 1, 1});
  std::string joined;
  for (const auto& p : got)
    if (!p.empty()) joined += (joined.empty() ? "" : " ") + p;
  EXPECT_EQ(joined, text);

  // A long row whose words and text differ at both ends, past the size the
  // letter match compares cell by cell (1200 by 1202 letters): the stretch is
  // divided in proportion and still cuts after the 150th word.
  std::string long_text = "Zabcd";
  // 300 words of four letters make 1200 letters; the text has the same plus a Z at each end, 1202.
  // Because of those two letters, neither a common start nor a common end can shorten the stretch
  // to be compared.
  std::vector<std::string_view> long_words(300, "abcd");
  for (int i = 1; i < 299; ++i) long_text += " abcd";
  long_text += " abcdZ";
  const auto halves = cut_text_at_words(long_text, long_words, {150, 150});
  ASSERT_EQ(halves.size(), 2u);
  // Counts tokens as spaces plus one. This holds only because the text uses single spaces and a
  // piece neither starts nor ends with one.
  const auto tokens = [](const std::string& s) { return std::count(s.begin(), s.end(), ' ') + (s.empty() ? 0 : 1); };
  EXPECT_EQ(tokens(halves[0]), 150);
  EXPECT_EQ(tokens(halves[1]), 150);
  EXPECT_EQ(halves[0].substr(0, 5), "Zabcd");
}

// The midpoints are 11.95 for x, 12.1 for y and 10.0 for z. So x goes to the row 10-12 although it
// runs past its end, y goes to the row 12-15, and z shows that a row's start belongs to it. The
// row without a start time takes no words.
TEST(Align, SuppliedWordsGoToTheRowHoldingTheirMidpoint) {
  std::vector<TranscriptRow> rows{{"a", 10.0, 12.0, {}, ""}, {"b", 12.0, 15.0, {}, ""}, {"c", std::nullopt, 20.0, {}, ""}};
  auto got = with_supplied_words(rows, {{"x", 11.5, 12.4, {}}, {"y", 11.8, 12.4, {}}, {"z", 8.0, 12.0, {}}});
  ASSERT_EQ(got[0].words.size(), 2u);
  EXPECT_EQ(got[0].words[0].word, "x");
  // Words keep the order they were supplied in: z comes after x although it starts earlier.
  EXPECT_EQ(got[0].words[1].word, "z");
  ASSERT_EQ(got[1].words.size(), 1u);
  EXPECT_EQ(got[1].words[0].word, "y");
  EXPECT_TRUE(got[2].words.empty());
}

TEST(PersistHelpers, WordsJsonPreviewWindowsAndOrphans) {
  // A missing, empty or unreadable word list all read as no words, not as an error, so such a row
  // can still be attributed as a whole.
  EXPECT_TRUE(parse_words_json(std::nullopt).empty());
  EXPECT_TRUE(parse_words_json("[]").empty());
  EXPECT_TRUE(parse_words_json("not json").empty());
  auto words = parse_words_json(R"([{"word":"a","startSec":1,"endSec":2},{"word":"b","startSec":2,"endSec":3,"confidence":0.5}])");
  ASSERT_EQ(words.size(), 2u);
  // Whole seconds come back with a decimal point, and a word without a confidence gets no such
  // key.
  EXPECT_EQ(encode_words_json(words), R"([{"word":"a","startSec":1.0,"endSec":2.0},{"word":"b","startSec":2.0,"endSec":3.0,"confidence":0.5}])");
  // When the words carry no text, nothing is encoded at all, rather than a list of blanks.
  EXPECT_FALSE(encode_words_json({{"", 1, 2, {}}, {"", 2, 3, {}}}));

  auto turns = segs({{"S", 40.0, 52.5}, {"S", 10.0, 12.0}, {"T", 5.0, 8.0}, {"T", 20.0, 23.0}, {"U", 3.0, 3.0}});
  // The longest turn is chosen and the window is capped at five seconds: 40.0-52.5 gives
  // 40.0-45.0. The 3 s turn of T is shorter than the cap and is used whole.
  EXPECT_EQ(speaker_preview_window("S", turns), (std::pair{40.0, 45.0}));
  EXPECT_EQ(speaker_preview_window("T", turns), (std::pair{20.0, 23.0}));  // the later of equal lengths
  // A turn of zero length gives no window, and the next check shows that keys must match in case
  // as well.
  EXPECT_FALSE(speaker_preview_window("U", turns));
  EXPECT_FALSE(speaker_preview_window("s", turns));

  std::vector<PersistSpeakerInput> three(3);
  for (int i = 0; i < 3; ++i) three[i].local_speaker_id = i;
  // An orphan is a speaker whose local id is not among the ids in use: of 0, 1 and 2 with {0, 2}
  // used, only 1 is left over.
  EXPECT_EQ(count_orphan_clusters(three, {0, 2}), 1u);
  EXPECT_EQ(count_orphan_clusters(three, {}), 3u);
}

// ---------------------------------------------------------------- profiles

PersistSpeakerInput speaker_with(std::vector<float> e) {
  PersistSpeakerInput s;
  s.embedding = std::move(e);
  return s;
}

// A unit vector at cosine `c` with (1, 0, 0) in the x-y plane, tilted to z by `t`.
std::vector<float> at(double c, double t = 0) {
  // The max keeps rounding from giving sqrt a negative number, which would yield NaN. The tilt
  // changes how two such vectors relate to each other but leaves their cosine with (1, 0, 0) at c.
  const double s = std::sqrt(std::max(0.0, 1 - c * c));
  return {static_cast<float>(c), static_cast<float>(s * std::cos(t)), static_cast<float>(s * std::sin(t))};
}

TEST(Profiles, ThresholdsMarginAndOneProfilePerMeeting) {
  const std::vector<float> voice{1, 0, 0};
  struct Case {
    std::string name;
    std::vector<double> similarities;  // of the profiles, in order
    std::optional<std::int64_t> bound;
    MatchState state;
  };
  // Three rules meet here. A similarity of 0.75 is enough to bind and 0.7199 is not. Below the
  // strong level the best profile must also lead the next one: by 0.06 it binds, by 0.04 it does
  // not. From the strong level up the lead no longer counts, so 0.81 over 0.80 still binds.
  const std::vector<Case> cases = {
      {"one profile at 0.75", {0.75}, 1, MatchState::Ambiguous},
      {"one profile at 0.70", {0.70}, std::nullopt, MatchState::None},
      {"0.79 over 0.75 (margin 0.04)", {0.79, 0.75}, std::nullopt, MatchState::None},
      {"0.79 over 0.73", {0.79, 0.73}, 1, MatchState::Ambiguous},
      {"0.81 over 0.80", {0.81, 0.80}, 1, MatchState::Strong},
      {"equal below 0.8: the margin refuses", {0.78, 0.78}, std::nullopt, MatchState::None},
      {"just below the threshold", {0.7199}, std::nullopt, MatchState::None},
  };
  for (const auto& c : cases) {
    std::vector<ProfileCandidate> profiles;
    for (std::size_t i = 0; i < c.similarities.size(); ++i)
      profiles.push_back({static_cast<std::int64_t>(i + 1), at(c.similarities[i], static_cast<double>(i))});
    // Profile ids are index + 1, so an expected id of 1 means the first profile listed. Each
    // profile has its own tilt, which keeps them distinct vectors without changing their
    // similarity to the voice.
    auto out = match_speaker_profiles({speaker_with(voice)}, profiles);
    EXPECT_EQ(out[0].bound_profile_id, c.bound) << c.name;
    EXPECT_EQ(out[0].match_state, c.state) << c.name;
    if (c.bound) EXPECT_NEAR(*out[0].match_confidence, c.similarities[0], 1e-4) << c.name;
  }
  // Two speakers want one profile: the closer one gets it, the other nothing.
  auto two = match_speaker_profiles({speaker_with(at(0.9)), speaker_with(at(0.95, 1.0))},
                                    {{5, {1, 0, 0}}, {6, at(0.85, 2.0)}});
  // Profile 5 is at cosine 0.95 to the second speaker and 0.9 to the first, so the second gets it.
  // The first speaker's cosine with profile 6 is only about 0.67, below what a match needs, so it
  // has nothing to fall back on.
  EXPECT_EQ(two[1].bound_profile_id, 5);
  EXPECT_FALSE(two[0].bound_profile_id);
  // Another length or an empty embedding never matches.
  EXPECT_FALSE(match_speaker_profiles({speaker_with({1, 0})}, {{1, {1, 0, 0}}})[0].bound_profile_id);
  EXPECT_FALSE(match_speaker_profiles({speaker_with({})}, {{1, {1, 0, 0}}})[0].bound_profile_id);
}

TEST(Profiles, EmbeddingBlobs) {
  // 1.0f, -2.5f, little-endian.
  auto back = decode_embedding_blob({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}, 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<float>{1.0f, -2.5f}));
  // Two dimensions of four bytes each need 8 bytes. The length is checked before decoding, so a
  // cut-off blob gives an error and not a shorter vector.
  EXPECT_EQ(decode_embedding_blob(std::vector<std::uint8_t>(7), 2).error().message,
            "Embedding blob length mismatch. Expected 8 bytes, found 7");
  // The dimension is checked before the length: an empty blob with -1 is reported as a negative
  // dimension, not as a length mismatch.
  EXPECT_EQ(decode_embedding_blob({}, -1).error().message, "embedding_dim cannot be negative");
}

// ---------------------------------------------------------------- runs, messages, keys

TEST(Runs, ClaimsReleaseOnlyTheirOwnFlag) {
  // The registry is one instance for the whole process, so the test uses meeting ids of its own
  // and releases what it claims, lest a claim left behind affect other tests.
  auto& runs = RunRegistry::instance();
  auto first = runs.claim("runs-m1");
  ASSERT_TRUE(first);
  auto again = runs.claim("runs-m1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "diarization already running for meeting runs-m1");
  // Cancelling sets the flag that the claimant already holds; it does not free the meeting. The
  // claim stays taken until its holder releases it.
  EXPECT_TRUE(runs.cancel("runs-m1"));
  EXPECT_TRUE((*first)->load());
  // Release compares the flag itself, not only the meeting id, so a run that ends late cannot free
  // a claim that now belongs to another run.
  runs.release("runs-m1", std::make_shared<std::atomic<bool>>(false));  // another run's flag: kept
  EXPECT_FALSE(runs.claim("runs-m1"));
  runs.release("runs-m1", *first);
  auto second = runs.claim("runs-m1");
  ASSERT_TRUE(second);
  // A new claim gets a fresh flag; reusing the old one would start the run already cancelled.
  EXPECT_FALSE((*second)->load());
  runs.release("runs-m1", *second);
  EXPECT_FALSE(runs.cancel("never-claimed"));
}

// Matching ignores case, and order matters where a text fits several kinds: the error naming both
// the meeting folder and a model file is shown as a missing folder. Text that fits no kind is
// passed on with its capitals intact.
TEST(Runs, FailureMessages) {
  struct Case {
    std::string error, shown;
  };
  for (const auto& c : std::vector<Case>{
           {"Missing diarization model file 'x'", "Diarization models missing. Reinstall the app to restore them."},
           {"bad AUDIO PATH", "Recording audio missing for this meeting"},
           {"no meeting audio file found in /x", "Recording audio missing for this meeting"},
           {"this folder has only per-track audio; the whole-meeting file is missing: /x",
            "Recording audio missing for this meeting"},
           {"meeting folder gone; model file too", "Recording folder missing for this meeting"},
           {"Speaker Diarization Failed", "Diarization failed: Speaker Diarization Failed"},
       })
    EXPECT_EQ(classify_diarization_failure(c.error), c.shown) << c.error;
}

TEST(Runs, JobStagesAndCountBuckets) {
  struct Case {
    DiarizationProgress p;
    std::string stage;
    float progress;
  };
  // The engine's percent maps onto two ranges: 0-70 to 4-80 as "embed", then 70-100 to 80-95 as
  // "cluster". So 35 gives 4 + 35/70 * 76 = 42, and 85 gives 80 + 15/30 * 15 = 87.5. A value past
  // 100 is held at 95, which keeps the bar below the 96 and 98 of the steps that follow.
  for (const auto& c : std::vector<Case>{{{ProgressKind::Engine, 0}, "embed", 4.0f},
                                         {{ProgressKind::Engine, 35}, "embed", 42.0f},
                                         {{ProgressKind::Engine, 70}, "cluster", 80.0f},
                                         {{ProgressKind::Engine, 85}, "cluster", 87.5f},
                                         {{ProgressKind::Engine, 255}, "cluster", 95.0f},
                                         {{ProgressKind::Decode, 0}, "decode", 2.0f},
                                         {{ProgressKind::Align, 0}, "align", 96.0f},
                                         {{ProgressKind::Persist, 0}, "persist", 98.0f}}) {
    auto s = job_stage_of(c.p);
    EXPECT_EQ(s.stage, c.stage);
    EXPECT_NEAR(s.progress, c.progress, 1e-4);
  }
  // The last whole percent before the stage changes: 4 + 69/70 * 76 = 78.914, still under the 80
  // where "cluster" begins, so progress does not jump back.
  EXPECT_NEAR(job_stage_of({ProgressKind::Engine, 69}).progress, 78.914f, 1e-3);
  for (auto [n, b] : std::vector<std::pair<int, std::string>>{{0, "0"}, {2, "2"}, {3, "3-4"}, {5, "5-8"}, {8, "5-8"}, {9, "9+"}})
    EXPECT_EQ(speaker_count_bucket(n), b);
  // The values sit on both sides of each limit, since an off-by-one there would move counts into
  // the wrong bucket.
  for (auto [n, b] : std::vector<std::pair<int, std::string>>{
           {0, "0"}, {10, "1-10"}, {11, "11-50"}, {50, "11-50"}, {51, "51-200"}, {200, "51-200"}, {201, "201+"}})
    EXPECT_EQ(segment_count_bucket(n), b);
  // An unknown count is kept apart from a count of zero.
  EXPECT_EQ(speaker_count_bucket(std::nullopt), "unknown");
}

TEST(Review, DisplayNamesAndReviewKey) {
  // The trimmed name is what is returned, so callers should store the result and not their input.
  // A name of nothing but white space counts as empty.
  EXPECT_EQ(*validate_speaker_display_name("  Alice \t"), "Alice");
  EXPECT_EQ(validate_speaker_display_name(" \n ").error().message, "display name cannot be empty");
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";  // é: two bytes, one character
  // The limit counts characters, not bytes: this name is 200 bytes long and still accepted, and
  // one more letter is refused.
  EXPECT_TRUE(validate_speaker_display_name(hundred));
  EXPECT_EQ(validate_speaker_display_name(hundred + "x").error().message, "display name too long (max 100 characters)");

  EXPECT_FALSE(compute_speaker_review_key({}));
  // The entries are given in reverse and hashed in sorted order, joined by "|", so the key does
  // not depend on the order in which the speakers were read. An empty list has no key at all,
  // rather than the hash of an empty text.
  EXPECT_EQ(compute_speaker_review_key({"2:b:Bob:t2", "1:a:Ann:t1"}), sha256_hex("1:a:Ann:t1|2:b:Bob:t2"));
}

}  // namespace
}  // namespace corvane::speakers
