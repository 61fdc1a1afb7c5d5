// Reading an OpenAI-compatible service's replies.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/transcription/reply.hpp"

namespace corvane::audio::transcription {
namespace {

// The detailed reading is strict about what is present and lenient about what is absent: optional
// members may be missing or null, but a wrong type, a repeated member or a missing required one
// fails the whole reply.
TEST(ReplyRecords, ReadingRules) {
  // Optional members: missing and null both read as absent or empty.
  auto only_text = read_verbose_response(R"({"text":"hi"})");
  ASSERT_TRUE(only_text);
  EXPECT_TRUE(only_text->segments.empty());
  EXPECT_FALSE(only_text->duration);
  auto nulls = read_verbose_response(R"({"text":"hi","segments":null,"words":null,"language":null,"duration":null})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_FALSE(nulls->language);
  // Whole numbers are accepted where fractions are expected, and a word may come without times.
  auto ints = read_verbose_response(R"({"text":"x","segments":[{"text":"x","start":0,"end":1}],"words":[{"word":"x"}]})");
  ASSERT_TRUE(ints) << ints.error().message;
  EXPECT_EQ(ints->segments[0].end, 1.0);
  EXPECT_FALSE(ints->words[0].start);

  // Each body must fail, and its message must contain the given part; the rest of the message is
  // not compared.
  struct Bad {
    std::string_view body;
    std::string_view error_part;
  };
  // Numbers in quotes are not converted, so "12.5" is an error. The position is counted from 1:
  // the object ends at column 12, a space follows, and the stray x is at column 14.
  for (const auto& c : std::vector<Bad>{
           {R"({"text":"a","words":[{"start":0,"end":1}]})", "missing field `word`"},
           {R"({"text":"a","duration":"12.5"})", "expected f64"},
           {R"({"text":"a","text":"b"})", "duplicate field `text`"},
           {R"({"segments":[]})", "missing field `text`"},
           {R"({"text":"a"} x)", "trailing characters at line 1 column 14"},
           {R"([1])", "expected struct VerboseTranscriptionResponse"},
       }) {
    auto r = read_verbose_response(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.body << " -> " << r.error().message;
  }
  // The minimal reading still works where the detailed one fails on a member it does not have.
  EXPECT_TRUE(read_simple_response(R"({"text":"a","words":[{"start":0,"end":1}]})"));

  // Members the reader does not know, such as "object" and "owned_by", are ignored.
  auto models = read_models_response(R"({"object":"list","data":[{"id":"whisper-1","owned_by":"x"}]})");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->ids, std::vector<std::string>{"whisper-1"});
  EXPECT_FALSE(read_models_response(R"({"data":[{"id":"a"},{"owner":"b"}]})"));
}

// The id decides alone, by the words it contains, so both lists mark the borders of the rule.
TEST(ReplyRecords, SpeechModelIds) {
  // The telling word may stand anywhere in the id and in any case, after a vendor prefix or in the
  // middle.
  for (std::string_view id : {"whisper-large-v3", "Whisper-Large-V3", "distil-whisper-large-v3-en", "gpt-4o-transcribe",
                              "gpt-4o-mini-transcribe", "nvidia/parakeet-tdt-0.6b", "canary-1b", "my-stt"})
    EXPECT_TRUE(is_transcription_model_id(id)) << id;
  // "audio", "speech" and "tts" are not enough: they also name models that talk rather than
  // listen.
  for (std::string_view id : {"gpt-4o-audio-preview", "o3-audio-test", "text-to-speech-1", "llama-3.1-8b", "tts-1", "abc"})
    EXPECT_FALSE(is_transcription_model_id(id)) << id;
}

// Status and body together choose the error. 429 and 401 have fixed texts that ignore the body,
// other error statuses quote it, and a success status still fails when the body is blank, HTML,
// broken JSON or not UTF-8.
TEST(ReplyInterpretation, ErrorStatusesAndBodies) {
  // Shared by four cases: text cut inside a string, a reply cut inside its words, valid JSON with
  // no "text", and an unclosed array. None may be passed on as if it were the spoken text.
  const std::string kBrokenJson =
      "Unreadable response from transcription API: its JSON is cut short or is not a transcription";
  // The body is cut to 200 characters before masking. Up to the dots it has 62 characters, so 200
  // - 62 = 138 dots remain, although the masked result has a different length. The URL loses its
  // user part and its query.
  const std::string long_body = "error for key sk-abcdefghijklmnop at https://u:p@host/x?key=1 " + std::string(300, '.');
  struct Case {
    long status;
    std::string body;
    std::string message;  // of EngineFailed
  };
  // The last body is built with an explicit length because it contains zero bytes, which would
  // otherwise end the string early.
  const std::vector<Case> cases = {
      {429, "{}", "Rate limited by the transcription provider: too many requests. Please wait a minute and try again."},
      {401, "anything", "Authentication failed: invalid API key"},
      {404, "", "API error (HTTP 404): "},
      {500, long_body,
       "API error (HTTP 500): error for key [redacted] at https://host/x?<redacted> " + std::string(138, '.')},
      {200, " \n\t", "Empty response from transcription API"},
      {200, "  <!DOCTYPE html><html>down</html>",
       "Received HTML instead of transcription. The API server may be behind a proxy or down for maintenance."},
      // A success status with a body that is not the service's answer: the request failed.
      {200, R"({"text":"Let us review the quar)", kBrokenJson},
      {200, R"(  {"text":"a","segments":[{"text":"a","start":0,"end":1}],"words":[)", kBrokenJson},
      {200, R"({"error":{"message":"upstream timeout"}})", kBrokenJson},
      {200, R"([{"text":"Let us review"})", kBrokenJson},
      {200, "Let us review \xff\xfe the numbers", "Unreadable response from transcription API: it is not UTF-8 text"},
      {200, std::string("\x1f\x8b\x08\x00\x00", 5), "Unreadable response from transcription API: it is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto r = parse_transcription_response(c.status, c.body);
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_TRUE(r.error().is(TranscriptionError::Kind::EngineFailed));
    // The detail is the bare text; message() would put the general prefix for engine failures
    // before it.
    EXPECT_EQ(r.error().detail, c.message) << c.status << " " << c.body;
  }
}

// Covers the bodies that count as a transcript, from the detailed form down to plain text.
// Surrounding blanks are trimmed from the text.
TEST(ReplyInterpretation, TextsTimingsAndConfidence) {
  struct Case {
    long status;
    std::string body;
    std::string text;
    std::optional<float> confidence;
    std::size_t words;  // kept word timings (0: absent)
  };
  // Confidence per segment is 1 + avg_logprob / 2, held within 0..1: -0.2 gives 0.9, -1 gives 0.5,
  // -3 gives 0 and 0.5 gives 1. Segments are weighted by duration, so the first case is (0.9 * 2 +
  // 0.5 * 1) / 3, about 0.767; its 6-second third segment has no avg_logprob and counts in neither
  // sum. Word "b" has no end and is dropped, leaving two.
  const std::vector<Case> cases = {
      {200,
       R"({"text":" a b c ","segments":[{"text":"a","start":0,"end":2,"avg_logprob":-0.2},)"
       R"({"text":"b","start":2,"end":3,"avg_logprob":-1.0},{"text":"c","start":3,"end":9}],)"
       R"("words":[{"word":" a","start":0,"end":1},{"word":"b","start":1},{"word":"c","start":2,"end":3}]})",
       "a b c", (0.9f * 2 + 0.5f * 1) / 3, 2},
      {200, R"({"text":"x","segments":[{"text":"x","start":0,"end":1,"avg_logprob":-3}]})", "x", 0.0f, 0},
      {200, R"({"text":"x","segments":[{"text":"x","start":0,"end":1,"avg_logprob":0.5}]})", "x", 1.0f, 0},
      {200, R"({"text":"x","segments":[{"text":"x","start":5,"end":1,"avg_logprob":-1}]})", "x", 0.5f, 0},
      {200, R"({"text":"  Hello world  "})", "Hello world", std::nullopt, 0},
      {200, R"({"text":"a","segments":[{"text":"a"}]})", "a", std::nullopt, 0},  // the minimal reading
      {200, "Hello there", "Hello there", std::nullopt, 0},
      {200, "<htm", "<htm", std::nullopt, 0},
      {302, R"({"text":"moved"})", "moved", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_transcription_response(c.status, c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->text, c.text);
    // Presence is compared first and stops the test, so the values below are read only when both
    // exist.
    ASSERT_EQ(r->confidence.has_value(), c.confidence.has_value()) << c.body;
    if (c.confidence) EXPECT_NEAR(*r->confidence, *c.confidence, 1e-4) << c.body;
    EXPECT_EQ(r->words ? r->words->size() : 0u, c.words) << c.body;
    EXPECT_FALSE(r->partial);
  }
  auto words = parse_transcription_response(200, cases[0].body);
  EXPECT_EQ((*words->words)[0].word, " a");  // kept as sent
  // Index 1 is "c", which moved up when "b" was dropped; its start is 2.
  EXPECT_EQ((*words->words)[1].startSec, 2.0);
  EXPECT_FALSE((*words->words)[1].confidence);
}

// Fixes the texts shown to users, apart from the service replies.
TEST(TranscriptionErrors, DisplayTexts) {
  EXPECT_EQ(TranscriptionError::audio_too_short(0, 1600).message(), "Audio too short: 0 samples (minimum 1600)");
  // A timeout and a failure with the same detail read alike, so code that has to tell them apart
  // must ask for the kind.
  EXPECT_EQ(TranscriptionError::engine_timeout("Request timed out. The API server may be overloaded.").message(),
            TranscriptionError::engine_failed("Request timed out. The API server may be overloaded.").message());
  EXPECT_EQ(TranscriptionError::unsupported_language("xx").message(), "Language 'xx' is not supported by this provider");
  EXPECT_EQ(TranscriptionError::model_not_loaded().message(), "No transcription model is loaded");
}

}  // namespace
}  // namespace corvane::audio::transcription
