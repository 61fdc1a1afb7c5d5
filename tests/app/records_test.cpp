/*
 * Checks how records are read from JSON text, how they are written back, and the exact wording of
 * errors and debug texts. Reading cases go through a helper that turns a thrown RecordError into a
 * string, so success and failure fit one table of text and expected message. Duplicate keys are
 * also tested on the bare parser, where the exception carries the place as data. The writing tests
 * convert values to ordered JSON and compare dumps or fields, some of them reading the result
 * back. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/record_reader.hpp"
#include "core/records.hpp"
#include "core/texts.hpp"

using namespace corvane;
using json = nlohmann::ordered_json;

namespace {

// Reads `text` as T, as every read from JSON text does; returns the error
// text (with its place in the text), or "" on success.
template <class T>
std::string read_error(const std::string& text, T* out = nullptr) {
  try {
    // The conversion to T runs inside read_text's callback, so a bad field surfaces through the
    // same call as a syntax error and can carry a line and column. An exception of another type is
    // not caught here and fails the test.
    T v = rec::read_text(text, [](const json& doc) { return doc.get<T>(); });
    if (out) *out = v;
    return "";
  } catch (const RecordError& e) {
    return e.what();
  }
}

// The columns count from 1 and show where reading stood when the rule broke. In
// {"word":"a","endSec":2} a missing field is known only at the closing brace, column 23. A
// repeated key is reported at its own closing quote, column 18, before its value is read.
TEST(Records, ReadingRulesAndTheirTexts) {
  struct Case {
    std::string what;
    std::function<std::string()> read;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"word timing without confidence", [] { return read_error<WordTiming>(R"({"word":"a","startSec":1,"endSec":2})"); },
       ""},
      {"word timing without startSec", [] { return read_error<WordTiming>(R"({"word":"a","endSec":2})"); },
       "missing field `startSec` at line 1 column 23"},
      {"duplicate key", [] { return read_error<WordTiming>(R"({"word":"a","word":"b","startSec":1,"endSec":2})"); },
       "duplicate field `word` at line 1 column 18"},
      {"wrong kind", [] { return read_error<WordTiming>(R"({"word":5,"startSec":1,"endSec":2})"); },
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"not an object", [] { return read_error<WordTiming>(R"("x")"); },
       "invalid type: string \"x\", expected struct WordTiming at line 1 column 3"},
      {"array form", [] { return read_error<WordTiming>(R"(["a",1,2,0.5])"); }, ""},
      {"short array", [] { return read_error<WordTiming>(R"(["a",1])"); },
       "invalid length 2, expected struct WordTiming with 4 elements at line 1 column 7"},
      {"transcript update ignores unknown keys",
       [] {
         // The two optional keys, speaker and word_timestamps, are left out here as well, so this
         // text also shows that their absence is accepted.
         return read_error<TranscriptUpdate>(
             R"({"text":"a","timestamp":"t","source":"mic","sequence_id":1,"chunk_start_time":0,"is_partial":false,)"
             R"("confidence":1,"audio_start_time":0,"audio_end_time":1,"duration":1,"extra":true})");
       },
       ""},
      {"transcript update sequence range",
       [] {
         // The text up to and including "sequence_id": takes 57 characters, so -1 stands at
         // columns 58 and 59, and the error names the last character of the number.
         return read_error<TranscriptUpdate>(
             R"({"text":"a","timestamp":"t","source":"mic","sequence_id":-1,"chunk_start_time":0,"is_partial":false,)"
             R"("confidence":1,"audio_start_time":0,"audio_end_time":1,"duration":1})");
       },
       "invalid value: integer `-1`, expected u64 at line 1 column 59"},
      {"match state", [] { return read_error<MatchState>(R"("maybe")"); },
       "unknown variant `maybe`, expected one of `strong_match`, `ambiguous_match`, `no_match` at line 1 column 7"},
      {"match state kind", [] { return read_error<MatchState>(R"(1)"); },
       "invalid type: integer `1`, expected variant identifier at line 1 column 1"},
      {"flag source", [] { return read_error<FlagSource>(R"("EnvOverride")"); }, ""},
      {"a place on a later line", [] { return read_error<WordTiming>("{\n  \"word\": \"a\",\n  \"startSec\": true\n}"); },
       "invalid type: boolean `true`, expected f64 at line 3 column 18"},
      {"syntax", [] { return read_error<WordTiming>(R"({"word":)"); },
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 9"},
      {"text after the record", [] { return read_error<WordTiming>(R"(["a",1,2] ])"); },
       "trailing characters at line 1 column 11"},
  };
  // EXPECT_EQ does not stop the loop, so one wrong message still lets the remaining cases run, and
  // c.what tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.error) << c.what;
}

// Where a key given twice stands: the keys that lead to its object, array
// elements adding none (the window's command messages name the argument).
TEST(Records, ADuplicateKeySaysWhereItStands) {
  struct Case {
    std::string text;
    std::vector<std::string> path;
    std::string key;
  };
  // The path has to shrink again when an object ends: in the third text, config is closed before x
  // opens, so the path is args, x without config. The last text repeats k with the same value,
  // which is refused too.
  for (const auto& c : std::vector<Case>{
           {R"({"id":1,"id":2})", {}, "id"},
           {R"({"id":1,"args":{"language":"en","language":"fr"}})", {"args"}, "language"},
           {R"({"args":{"config":{"a":1},"x":{"b":1,"b":2}}})", {"args", "x"}, "b"},
           {R"({"args":{"transcripts":[{"id":"a"},{"id":"b","id":"c"}]}})", {"args", "transcripts"}, "id"},
           {R"([{"a":1},[{"k":1,"k":1}]])", {}, "k"},
       }) {
    try {
      (void)rec::parse_text(c.text);
      ADD_FAILURE() << c.text << " was read";
    } catch (const rec::DuplicateFieldError& e) {
      EXPECT_EQ(e.where.path, c.path) << c.text;
      EXPECT_EQ(e.where.key, c.key) << c.text;
      // rfind with position 0 matches only at the start of the string, so this checks how the
      // message begins and leaves the column number open.
      EXPECT_EQ(std::string(e.what()).rfind("duplicate field `" + c.key + "` at line 1 column ", 0), 0u) << e.what();
    }
  }
}

TEST(Records, WrittenForms) {
  TranscriptUpdate u;
  u.text = "hi";
  u.confidence = std::nanf("");
  json j = u;
  // nlohmann keeps a NaN as a number and prints null only when dumping. That is_null() holds here
  // means the record's own conversion writes null.
  EXPECT_TRUE(j["confidence"].is_null());
  EXPECT_FALSE(j.contains("speaker"));
  EXPECT_FALSE(j.contains("word_timestamps"));
  u.speaker = "Speaker 1";
  u.confidence = 0.5f;
  json j2 = u;
  EXPECT_EQ(j2["speaker"], "Speaker 1");
  // 0.5 has an exact binary form, so the float field and the double literal compare equal; a value
  // such as 0.1 would not.
  EXPECT_EQ(j2["confidence"], 0.5);
  EXPECT_EQ(j2.get<TranscriptUpdate>().speaker, "Speaker 1");

  EXPECT_EQ(json(ModelStatus{ModelStatus::Kind::Missing}).dump(), R"("Missing")");
  ModelStatus downloading{ModelStatus::Kind::Downloading, 42};
  EXPECT_EQ(json(downloading).dump(), R"({"Downloading":{"progress":42}})");
  // The initialisers are positional: 0 and "" fill the progress and message places, so that 10 and
  // 20 land in the two sizes. The dump shows that fields of other kinds are not written.
  ModelStatus corrupted{ModelStatus::Kind::Corrupted, 0, "", 10, 20};
  EXPECT_EQ(json(corrupted).dump(), R"({"Corrupted":{"file_size":10,"expected_min_size":20}})");
  EXPECT_EQ(json(corrupted).get<ModelStatus>(), corrupted);
  ModelStatus error{ModelStatus::Kind::Error, 0, "disk full"};
  EXPECT_EQ(json(error).dump(), R"({"Error":"disk full"})");
  EXPECT_EQ(debug_text(error), R"(Error("disk full"))");
  EXPECT_EQ(debug_text(downloading), "Downloading { progress: 42 }");

  EXPECT_EQ(json(StopOutcome{}).dump(), R"({"outcome":"stopped"})");
  // The reason key appears only for a no-op; the default outcome above writes no such key. JSON
  // uses snake case, while debug_text below gives the enumerator's spelling.
  EXPECT_EQ(json(StopOutcome{StopNoOpReason::StartInProgress}).dump(),
            R"({"outcome":"no_op","reason":"start_in_progress"})");
  EXPECT_EQ(debug_text(StopOutcome{StopNoOpReason::StartInProgress}), "NoOp(StartInProgress)");

  EXPECT_EQ(json(FlagSource::ManagedPolicy), "ManagedPolicy");
  EXPECT_EQ(json(MatchState::AmbiguousMatch), "ambiguous_match");
}

TEST(Records, GatewayAdminErrorCodes) {
  using K = GatewayAdminError::Kind;
  // The bool is the expected retryable value. It is true for db, persist_failed, revoke_failed and
  // internal, and false for the other kinds.
  const std::vector<std::pair<K, std::pair<const char*, bool>>> table = {
      {K::ApiOff, {"api_off", false}},
      {K::LanOff, {"lan_off", false}},
      {K::PortInUse, {"port_in_use", false}},
      {K::TlsCert, {"tls_cert", false}},
      {K::Db, {"db", true}},
      {K::PersistFailed, {"persist_failed", true}},
      {K::NameRequired, {"name_required", false}},
      {K::InvalidHostPort, {"invalid_host_port", false}},
      {K::InvalidInput, {"invalid_input", false}},
      {K::TargetAlreadyAllowed, {"target_already_allowed", false}},
      {K::TargetNeverAllowed, {"target_never_allowed", false}},
      {K::ConsumerNotFound, {"consumer_not_found", false}},
      {K::RevokeFailed, {"revoke_failed", true}},
      {K::PairingWindowExpired, {"pairing_window_expired", false}},
      {K::PairingNotFound, {"pairing_not_found", false}},
      {K::ClientNotSupported, {"client_not_supported", false}},
      {K::SidecarMissing, {"sidecar_missing", false}},
      {K::ScopeWidenRefused, {"scope_widen_refused", false}},
      {K::ImportInFlight, {"import_in_flight", false}},
      {K::Internal, {"internal", true}},
  };
  for (const auto& [kind, expect] : table) {
    json j = GatewayAdminError{kind, "the message"};
    // An ordered_json object compares its members in sequence, so the order code, message,
    // retryable is checked along with the values. The extra parentheses keep the commas inside the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(j, (json{{"code", expect.first}, {"message", "the message"}, {"retryable", expect.second}}));
  }
}

TEST(Texts, DebugAndDisplayTexts) {
  DeviceMonitorEvent lost{DeviceMonitorEvent::Kind::DeviceDisconnected, "USB \"Mic\"", MonitoredDeviceType::Microphone};
  EXPECT_EQ(debug_text(lost), R"(DeviceDisconnected { device_name: "USB \"Mic\"", device_type: Microphone })");
  DeviceMonitorEvent role{DeviceMonitorEvent::Kind::DefaultRoleChanged};
  role.role = DeviceRole::CommunicationsOutput;
  EXPECT_EQ(debug_text(role), "DefaultRoleChanged { role: CommunicationsOutput }");
  EXPECT_EQ(batch_provider_label("groq"), "OpenAI-Compatible");
  EXPECT_EQ(batch_provider_label("Together AI"), "Together AI");
  EXPECT_EQ(display_summary_error(SummaryErrorKind::Other, ""), "");
  EXPECT_EQ(display_summary_error(SummaryErrorKind::Llm, "429"), "LLM API request failed: 429");
  // The detail "x" does not appear in the text for a cancelled run, unlike the Llm error above,
  // which appends its detail after a colon.
  EXPECT_EQ(display_diarization_run_error(DiarizationRunErrorKind::Cancelled, "x"), "speaker diarization cancelled");
  EXPECT_EQ(debug_text(HardwareProfile{8, false, GpuType::None, 16, PerformanceTier::High}),
            "HardwareProfile { cpu_cores: 8, has_gpu_acceleration: false, gpu_type: None, memory_gb: 16, "
            "performance_tier: High }");
  EXPECT_EQ(debug_text(StartOrigin::OverlayPill), "OverlayPill");
  // Widened to double, 0.1f is about 0.100000001, yet the expected text is the short form that
  // identifies the float. The next line shows that a whole number gets no decimal point.
  EXPECT_EQ(debug_float(0.1f), "0.1");
  EXPECT_EQ(debug_float(2.0), "2");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("a")), "Some(\"a\")");
  EXPECT_EQ(kDetectorPlatformName, "Linux (PulseAudio)");
}

}  // namespace
