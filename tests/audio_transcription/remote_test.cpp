// The OpenAI-compatible client against a stand-in service on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "audio/transcription/openai_compatible.hpp"
#include "core/logging_setup.hpp"
#include "fixtures.hpp"
#include "support/test_support.hpp"

namespace corvane::audio::transcription {
namespace {

using test::CannedResponse;
using test::LoopbackServer;
using test::ReceivedRequest;

// One segment and two timed words, so a client that keeps the detailed reply must return exactly
// two word timings. The 3-second transport test sends it too, although there the client gives up
// before it arrives.
constexpr const char* kVerboseReply =
    R"({"text":"Hello there","segments":[{"text":"Hello there","start":0,"end":1,"avg_logprob":-0.2}],)"
    R"("words":[{"word":"Hello","start":0.0,"end":0.4},{"word":"there","start":0.5,"end":0.9}]})";

// The slash added to the base URL is deliberate input: the first test still expects the exact path
// /v1/audio/transcriptions, so the client has to join the two without doubling the slash. With no
// key given the config carries nullopt, which is different from a blank key.
TranscriptConfig compatible(const LoopbackServer& server, std::optional<std::string> key = std::nullopt,
                            std::string model = "whisper-1") {
  TranscriptConfig c;
  c.provider = "openai-compatible";
  c.model = std::move(model);
  c.api_key = std::move(key);
  c.base_url = server.base_url() + "/";
  return c;
}

// ASSERT macros cannot be used in a function that returns a value, so a refused config is recorded
// with EXPECT_TRUE and yields null. Callers dereference the result at once, so pass only configs
// that create() accepts; tests of refusal call create() themselves.
std::shared_ptr<OpenAiCompatibleProvider> make(const TranscriptConfig& c,
                                               std::chrono::milliseconds timeout = kTranscriptionRequestTimeout) {
  auto p = OpenAiCompatibleProvider::create(c, timeout);
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return p ? *p : nullptr;
}

// 16000 samples are one second at the 16000 Hz rate used here, well above the 1600-sample minimum
// that transcribe() enforces.
std::vector<float> second_of_audio() { return std::vector<float>(16000, 0.25f); }

// Checks the whole first request, from the path and header to the form parts, and then the
// variations that leave a header or a form part out.
TEST(OpenAiCompatible, FirstRequestCarriesTheWavAndTheDetailedFormat) {
  LoopbackServer server([](const ReceivedRequest&) { return CannedResponse{200, kVerboseReply}; });
  auto provider = make(compatible(server, "key-1"));
  auto r = provider->transcribe(second_of_audio(), "en");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "Hello there");
  ASSERT_TRUE(r->words);
  EXPECT_EQ(r->words->size(), 2u);
  EXPECT_EQ(provider->provider_name(), "OpenAI-Compatible");
  EXPECT_TRUE(provider->is_model_loaded());

  // This is a copy of the requests seen so far, so it has to be fetched again after later calls.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/audio/transcriptions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer key-1");
  auto form = test::parse_form(reqs[0]);
  // The vectors are compared in order, so the order of the form parts is part of the check, and
  // the form[0] lines below rely on the file being first.
  EXPECT_EQ(test::form_names(form),
            (std::vector<std::string>{"file", "model", "response_format", "timestamp_granularities[]", "language"}));
  EXPECT_EQ(form[0].filename, "audio.wav");
  EXPECT_EQ(form[0].content_type, "audio/wav");
  // A 44-byte header plus 16000 samples of 2 bytes each: 44 + 32000 = 32044.
  EXPECT_EQ(form[0].value.size(), 32044u);
  EXPECT_EQ(form[0].value.substr(0, 4), "RIFF");
  EXPECT_EQ(test::form_value(form, "response_format"), "verbose_json");
  EXPECT_EQ(test::form_value(form, "timestamp_granularities[]"), "word");
  EXPECT_EQ(test::form_value(form, "language"), "en");

  // "auto" sends no language; a blank key sends no Authorization header.
  auto blank = make(compatible(server, "   "));
  ASSERT_TRUE(blank->transcribe(second_of_audio(), "auto"));
  // Refreshes the copy so that back() is the request of the blank-key provider; both providers
  // share one server, which makes the total two.
  reqs = server.requests();
  EXPECT_FALSE(reqs.back().header("Authorization"));
  EXPECT_FALSE(test::form_value(test::parse_form(reqs.back()), "language"));

  // The length check happens in the client before any request is built, so the count below stays
  // at the two earlier requests.
  auto empty = provider->transcribe({}, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Audio too short: 0 samples (minimum 1600)");
  EXPECT_EQ(server.requests().size(), 2u);  // nothing sent for an empty segment
}

// Tests the sample conversion and the header fields directly, without a server.
TEST(OpenAiCompatible, WavEncoding) {
  const std::vector<float> samples = {1.0f, -1.0f, 0.5f, 2.0f, -2.0f, std::nanf("")};
  // Samples are clamped to -1..1, multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and
  // so 16383, 2.0 is clamped to 32767, and -1.0 gives -32767 rather than -32768. NaN becomes
  // silence, since converting it to an integer directly is undefined.
  EXPECT_EQ(float_to_pcm16(samples), (std::vector<std::int16_t>{32767, -32767, 16383, 32767, -32767, 0}));
  const std::string wav = encode_wav_pcm16(std::vector<float>(16000, 0.0f), 16000);
  ASSERT_EQ(wav.size(), 32044u);
  // Reads four little-endian bytes. The cast through unsigned char matters where char is signed:
  // 16000 is 0x3E80, and its low byte 0x80 would otherwise be sign-extended and fill the upper
  // bits with ones.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
  };
  // The RIFF size leaves out its own first 8 bytes: 32044 - 8 = 32036.
  EXPECT_EQ(u32(4), 32036u);
  EXPECT_EQ(u32(24), 16000u);
  // Bytes per second for one channel of 16-bit samples: 16000 * 2 = 32000. The data size at offset
  // 40 has the same value only because the clip lasts exactly one second.
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u32(40), 32000u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
}

// Counts requests to follow the downgrade: the total after each step shows whether a retry
// happened. Totals run on across providers because they all use the same server.
TEST(OpenAiCompatible, RejectedDetailedFormatIsRetriedOnceAsJsonAndRemembered) {
  int calls = 0;
  LoopbackServer server([&](const ReceivedRequest& r) {
    ++calls;
    // The answer depends on the format asked for, so the client can succeed only by really
    // switching to "json".
    const bool verbose = test::form_value(test::parse_form(r), "response_format") == "verbose_json";
    if (verbose) return CannedResponse{400, R"({"error":"response_format verbose_json unsupported"})"};
    return CannedResponse{200, R"({"text":"plain"})"};
  });
  auto provider = make(compatible(server));
  auto first = provider->transcribe(second_of_audio(), std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->text, "plain");
  EXPECT_FALSE(first->words);
  // The second call must go through the same provider, because what is tested is that the
  // downgrade outlives the call that caused it.
  ASSERT_TRUE(provider->transcribe(second_of_audio(), std::nullopt));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);  // rejected, retried, then "json" at once
  auto retry = test::parse_form(reqs[1]);
  EXPECT_EQ(test::form_value(retry, "response_format"), "json");
  // The word timing option goes together with verbose_json, so the retry has to drop both.
  EXPECT_FALSE(test::form_value(retry, "timestamp_granularities[]"));
  EXPECT_EQ(test::form_value(test::parse_form(reqs[2]), "response_format"), "json");

  // A retry that fails again is not retried a second time; a 400 about something else is not retried at all.
  server.set_handler([](const ReceivedRequest&) { return CannedResponse{400, "verbose_json? no."}; });
  // Another provider with another model name starts with the detailed format again, so it adds two
  // requests, the rejected one and its retry: 3 + 2 = 5.
  auto again = make(compatible(server, std::nullopt, "other"));
  auto failed = again->transcribe(second_of_audio(), std::nullopt);
  ASSERT_FALSE(failed);
  // The detail of the failed retry is what the caller sees, with the status and the body as the
  // service sent them.
  EXPECT_EQ(failed.error().detail, "API error (HTTP 400): verbose_json? no.");
  EXPECT_EQ(server.requests().size(), 5u);
  // The status is 400 as before, but this body does not name verbose_json, so the request counts
  // as finally failed and adds just one: 5 + 1 = 6.
  server.set_handler([](const ReceivedRequest&) { return CannedResponse{400, "bad model"}; });
  EXPECT_FALSE(make(compatible(server, std::nullopt, "third"))->transcribe(second_of_audio(), std::nullopt));
  EXPECT_EQ(server.requests().size(), 6u);
}

// Four calls on one provider show when the prompt appears, how it is shortened and that it
// persists: two before any context, one after sixty words and one after a blank line.
TEST(OpenAiCompatible, PromptIsTheLast50WordsOfTheLatestAcceptedLine) {
  // Each reply holds text, so a client that fed its own results back would show a prompt in the
  // second request.
  LoopbackServer server([](const ReceivedRequest&) { return CannedResponse{200, R"({"text":"Thank you."})"}; });
  auto provider = make(compatible(server));
  ASSERT_TRUE(provider->transcribe(second_of_audio(), std::nullopt));
  // The service's own reply is not context until the worker accepts a line.
  ASSERT_TRUE(provider->transcribe(second_of_audio(), std::nullopt));
  // Builds "w1  w2  ... w60" with two spaces between words, so that the prompt can match only if
  // the line is split into words and joined again with single spaces.
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += (i > 1 ? "  w" : "w") + std::to_string(i);
  provider->append_prompt_context(sixty);
  ASSERT_TRUE(provider->transcribe(second_of_audio(), std::nullopt));
  provider->append_prompt_context(" \t ");  // no words: the prompt stays
  ASSERT_TRUE(provider->transcribe(second_of_audio(), std::nullopt));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(test::form_value(test::parse_form(reqs[0]), "prompt"));
  EXPECT_FALSE(test::form_value(test::parse_form(reqs[1]), "prompt"));
  // Of sixty words the last fifty remain, so the first ten are dropped and the prompt runs from
  // w11 to w60.
  std::string expected;
  for (int i = 11; i <= 60; ++i) expected += (i > 11 ? " w" : "w") + std::to_string(i);
  EXPECT_EQ(test::form_value(test::parse_form(reqs[2]), "prompt"), expected);
  // The prompt follows the other form parts, which keeps the order checked in the first test
  // unchanged when there is no context.
  EXPECT_EQ(test::form_names(test::parse_form(reqs[2])).back(), "prompt");
  EXPECT_EQ(test::form_value(test::parse_form(reqs[3]), "prompt"), expected);
}

// Covers a service that answers too late and one that cannot be reached, which must differ in
// error kind although both fail without a reply.
TEST(OpenAiCompatible, TransportFailures) {
  LoopbackServer slow([](const ReceivedRequest&) {
    // The reply is held back for 3000 ms against a client limit of 300 ms, a wide margin so that a
    // slow machine does not change the outcome.
    return CannedResponse{200, kVerboseReply, "application/json", std::chrono::milliseconds(3000)};
  });
  auto timed = make(compatible(slow), std::chrono::milliseconds(300))->transcribe(second_of_audio(), std::nullopt);
  ASSERT_FALSE(timed);
  // The kind is checked as well as the text, because a timeout and an ordinary engine failure
  // display the same prefix.
  EXPECT_TRUE(timed.error().is(TranscriptionError::Kind::EngineTimeout));
  EXPECT_EQ(timed.error().message(), "Transcription engine failed: Request timed out. The API server may be overloaded.");

  const std::string port = std::to_string(test::closed_port());
  // Each pair is a URL and whether the http hint is expected. It belongs only to https on a local
  // host, where the usual cause is a local server without TLS.
  for (const auto& [url, hint] : std::vector<std::pair<std::string, bool>>{{"https://localhost:" + port, true},
                                                                             {"http://localhost:" + port, false}}) {
    TranscriptConfig c{"openai-compatible", "m", std::nullopt, url};
    auto r = make(c)->transcribe(second_of_audio(), std::nullopt);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().is(TranscriptionError::Kind::EngineFailed));
    // Only the fixed start and end are compared; the wording in between is left open.
    EXPECT_TRUE(r.error().detail.starts_with("Connection failed: ")) << r.error().detail;
    EXPECT_TRUE(r.error().detail.ends_with(" Check the base URL and network.")) << r.error().detail;
    // Comparing the search result with the flag checks both directions: the hint must be there for
    // https and must be missing for http.
    EXPECT_EQ(r.error().detail.find("Hint: use http:// instead of https:// for local servers.") != std::string::npos,
              hint)
        << r.error().detail;
  }
}

// The rule is about a key together with plain HTTP to another machine. The loopback tests in this
// document pass keys over HTTP and are accepted, and the same network address is accepted once the
// key is gone.
TEST(OpenAiCompatible, KeysTravelOnlyEncryptedOrToThisComputer) {
  TranscriptConfig lan{"openai-compatible", "m", "secret-key", "http://192.168.1.20:8000"};
  // The refusal comes from create(), so it happens before a provider exists and before any audio
  // could be sent.
  auto refused = OpenAiCompatibleProvider::create(lan);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("over unencrypted HTTP"), std::string::npos);
  // The message explains the refusal but must not quote the key, since error messages may be shown
  // or logged.
  EXPECT_EQ(refused.error().message.find("secret-key"), std::string::npos);
  lan.api_key.reset();
  EXPECT_TRUE(OpenAiCompatibleProvider::create(lan));  // without a key there is nothing to protect
  // Listing takes a URL and a key without going through a provider, so it has to apply the same
  // rule on its own.
  auto listed = list_remote_transcription_models("http://192.168.1.20:8000", std::string("secret-key"));
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().message.find("over unencrypted HTTP"), std::string::npos);
}

// A key that none of the log formatter's masks recognise: only the code's own
// care keeps it out of the log.
TEST(OpenAiCompatible, KeysAndQuotedSecretsNeverReachLogsOrMessages) {
  test::TempDir dir;
  test::ScopedEnv debug("CORVANE_DEBUG_LOG", "1");
  auto opened = log::init_file_logging(dir.path());
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string key = "plain.key-77";
  // Both endpoints echo secrets back in their error bodies: listing quotes a foreign sk- token,
  // and transcription quotes the configured key as well.
  LoopbackServer server([&](const ReceivedRequest& r) {
    if (r.path == "/v1/models") return CannedResponse{401, R"({"error":"bad key sk-abcdefghijklmnopqrst"})"};
    return CannedResponse{500, "upstream rejected Bearer " + key + " and sk-abcdefghijklmnopqrst"};
  });
  auto provider = make(compatible(server, key));
  auto r = provider->transcribe(second_of_audio(), std::nullopt);
  ASSERT_FALSE(r);
  // The word Bearer and the key after it collapse into one mark, and the unrelated sk- token is
  // masked separately.
  EXPECT_EQ(r.error().detail, "API error (HTTP 500): upstream rejected [redacted] and [redacted]");
  auto listed = list_remote_transcription_models(server.base_url(), key);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, R"(Models API returned HTTP 401: {"error":"bad key [redacted]"})");
  // Logging is closed before the file is read, so that everything written is on disk.
  log::shutdown_logging();

  std::ifstream in(dir.path() / "logs" / "Corvane Pro.log");
  std::stringstream text;
  text << in.rdbuf();
  // Without this positive check the two absence checks below would also pass on an empty or
  // missing file.
  EXPECT_NE(text.str().find("Created OpenAI-compatible provider"), std::string::npos);  // the log was written
  EXPECT_EQ(text.str().find(key), std::string::npos);
  EXPECT_EQ(text.str().find("sk-abcdefghijklmnopqrst"), std::string::npos);
}

// Runs the listing against one server whose reply text changes between calls, then against a
// closed port and a slow server.
TEST(ModelListing, FiltersSpeechModelsAndReportsFailures) {
  // The handler captures this string by reference, so assigning a new value below changes the next
  // answer without replacing the handler.
  std::string reply = R"({"data":[{"id":"llama-3"},{"id":"Whisper-Large-V3"},{"id":"text-speech-x"},)"
                      R"({"id":"gpt-4o-audio-preview"},{"id":"gpt-4o-transcribe"},{"id":"canary-1b"}]})";
  LoopbackServer server([&](const ReceivedRequest&) { return CannedResponse{200, reply}; });
  auto ids = list_remote_transcription_models(server.base_url() + "//", std::nullopt);
  ASSERT_TRUE(ids) << ids.error().message;
  // The match ignores case but returns the ids as sent and in the service's order. Names with just
  // "audio" or "speech" in them are left out.
  EXPECT_EQ(*ids, (std::vector<std::string>{"Whisper-Large-V3", "gpt-4o-transcribe", "canary-1b"}));
  auto req = server.requests().back();
  EXPECT_EQ(req.path, "/v1/models");
  EXPECT_FALSE(req.header("Authorization"));

  reply = R"({"data":[{"id":"llama-3"},{"id":"mixtral"}]})";  // none is a speech model: all of them
  EXPECT_EQ(*list_remote_transcription_models(server.base_url(), std::string()),
            (std::vector<std::string>{"llama-3", "mixtral"}));
  EXPECT_TRUE(server.requests().back().header("Authorization").value_or("").starts_with("Bearer"));  // an empty key is still sent

  // An empty list is a success with no ids, not an error.
  reply = R"({"data":[]})";
  EXPECT_TRUE(list_remote_transcription_models(server.base_url(), std::nullopt)->empty());
  // One entry without an id fails the whole listing; it is not skipped, even though the first
  // entry is valid.
  reply = R"({"data":[{"id":"a"},{"name":"b"}]})";
  auto bad = list_remote_transcription_models(server.base_url(), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Failed to parse models response: missing field `id`"))
      << bad.error().message;

  auto refused = list_remote_transcription_models("http://127.0.0.1:" + std::to_string(test::closed_port()),
                                                  std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Failed to fetch models: ")) << refused.error().message;

  LoopbackServer slow([](const ReceivedRequest&) {
    return CannedResponse{200, R"({"data":[]})", "application/json", std::chrono::milliseconds(3000)};
  });
  // The time limit is the optional third argument. A timeout gets the same prefix as a refused
  // connection.
  auto timed = list_remote_transcription_models(slow.base_url(), std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().message.starts_with("Failed to fetch models: ")) << timed.error().message;
}

}  // namespace
}  // namespace corvane::audio::transcription
