// The built-in summary engine: the catalogue, the line protocol, the engine
// process manager against a scripted stand-in (fake_helper.py) and the real
// quillet-helper generating from a generated GGUF model.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "core/child_process.hpp"
#include "fixture.hpp"
#include "support/log_capture.hpp"
#include "jobs/cancel_token.hpp"
#include "summary/llm/builtin_engine.hpp"
#include "summary/llm/catalog.hpp"
#include "summary/llm/protocol.hpp"
#include "summary/llm/sidecar.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::summary::llm;
using namespace std::chrono_literals;
namespace tl = corvane::test::llm;

namespace {

// Short periods; long limits. The engine runs niced, so on a loaded machine
// its interpreter's start, a pong or its exit after the shutdown line can
// take seconds: only a test that means to pass a limit shortens it.
SidecarTimings fast_timings() {
  // Starts from the struct's own defaults, so a field that is not set below keeps its normal
  // value.
  SidecarTimings t;
  t.health_period = 300ms;
  t.ping_timeout = 60s;
  t.idle_period = 100ms;
  t.exit_grace = 30s;
  t.graceful_poll = 50ms;
  t.graceful_limit = 60s;
  return t;
}

// The catalogue lookup is dereferenced unchecked: name must be a known model. The tests for
// unknown names hand them to the engine directly instead.
fs::path model_file(const fs::path& app_data, std::string_view name) {
  return summary_models_dir(app_data) / find_builtin_model(name)->gguf_file;
}

// Compares whole lines, not parts of them, so looking for "exit" is not satisfied by a longer line
// that merely contains the word.
bool contains(const std::vector<std::string>& lines, std::string_view text) {
  for (auto& l : lines)
    if (l == text) return true;
  return false;
}

}  // namespace

// ---- catalogue ----

TEST(Catalog, EntriesAndSizeWindows) {
  // lower and upper are the expected ends of the accepted file size in MiB, written out as numbers
  // so that a change to the window's arithmetic is noticed here.
  struct Case {
    std::string_view name, file, format, stop;
    std::uint64_t size_mb, lower, upper;
  };
  const std::vector<Case> cases = {
      {"qwen3.5:2b", "Qwen3.5-2B-Q4_K_M.gguf", "qwen3.5_nonthinking", "<|im_end|>", 1270, 1143, 1397},
      {"qwen3.5:4b", "Qwen3.5-4B-Q4_K_M.gguf", "qwen3.5_nonthinking", "<|im_end|>", 2614, 2352, 2875},
      {"gemma3:4b", "gemma-3-4b-it-Q4_K_M.gguf", "gemma3", "<end_of_turn>", 2374, 2136, 2611},
      {"gemma3:1b", "gemma-3-1b-it-Q8_0.gguf", "gemma3", "<end_of_turn>", 1019, 917, 1120},
  };
  auto catalog = builtin_model_catalog();
  ASSERT_EQ(catalog.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(catalog[i].name, c.name) << "catalogue order";
    auto m = find_builtin_model(c.name);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->gguf_file, c.file);
    EXPECT_EQ(m->prompt_format, c.format);
    EXPECT_EQ(m->sampling.stop_tokens, std::vector<std::string>{std::string(c.stop)});
    EXPECT_EQ(m->size_mb, c.size_mb);
    EXPECT_EQ(m->context_size, 32768u);
    // The window is a tenth either way, cut to whole MiB: for 2614 that gives 2352.6 and 2875.4,
    // hence 2352 and 2875. Rounding to the nearest number would give 2353 and fail.
    EXPECT_EQ(size_window(c.size_mb).lower_mib, c.lower) << c.name;
    EXPECT_EQ(size_window(c.size_mb).upper_mib, c.upper) << c.name;
  }
  // Names match exactly: another letter case, a trailing space, a missing tag and the empty name
  // all find nothing.
  for (std::string_view unknown : {"Qwen3.5:2b", "qwen3.5:2b ", "qwen3.5", ""})
    EXPECT_FALSE(find_builtin_model(unknown)) << unknown;
  EXPECT_EQ(unknown_model_error(""), "Unknown model: ");
  catalog[0].name = "changed";
  EXPECT_EQ(builtin_model_catalog()[0].name, "qwen3.5:2b");  // every call is a fresh copy
}

TEST(Catalog, DownloadAddressesFollowTheConfiguredEndpoints) {
  // The first address ends in a slash and the second does not, yet both come out with a single
  // slash before the path. The third, the model host, is left empty, and the fourth turns up as a
  // path segment of the Gemma fallback address.
  auto c = builtin_model_catalog({"http://hub/", "http://mirror", "", "pub"});
  EXPECT_EQ(c[0].download_url, "http://hub/unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf");
  EXPECT_EQ(c[0].fallback_url.value_or(""), "http://mirror/Assets/models/Summay/Qwen3.5-2B-Q4_K_M.gguf");
  EXPECT_EQ(c[2].download_url, "") << "no model host configured";
  EXPECT_EQ(c[2].fallback_url.value_or(""),
            "http://hub/pub/google_gemma-3-4b-it-GGUF/resolve/main/google_gemma-3-4b-it-Q4_K_M.gguf");
  // Without a mirror the Qwen fallback is absent altogether, not an empty string. The main address
  // differs: with no model host it is present but empty.
  EXPECT_FALSE(builtin_model_catalog({"http://hub", "", "", "pub"})[1].fallback_url);
}

// ---- line protocol ----

TEST(EngineProtocol, RequestLineIsWrittenExactlyWithEveryMember) {
  auto model = *find_builtin_model("qwen3.5:2b");
  auto prompt = format_prompt(model.prompt_format, "Sys \"quoted\"\ttab", "line1\nline2");
  ASSERT_TRUE(prompt);
  // This is the path of a real generation: the prompt is laid out, the sampling values are brought
  // into range, the request is built and then written as one line. The whole text is compared, so
  // the order of members and the way floats are printed are fixed too.
  auto line = serialize_request(
      build_generate_request(model, *prompt, "/data/models/summary/Qwen3.5-2B-Q4_K_M.gguf", normalize_sampling(model.sampling)));
  EXPECT_EQ(line,
            R"({"type":"generate","prompt":"<|im_start|>system\nSys \"quoted\"\ttab<|im_end|>\n<|im_start|>user\n)"
            R"(line1\nline2<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n","max_tokens":4096,)"
            R"("context_size":32768,"model_path":"/data/models/summary/Qwen3.5-2B-Q4_K_M.gguf","temperature":0.2,)"
            R"("top_k":20,"top_p":0.8,"presence_penalty":0.3,"repeat_penalty":1.05,"penalty_last_n":256,)"
            R"("stop_tokens":["<|im_end|>"]})");
  // A request ends at its newline, so the line breaks inside the prompt have to be escaped; a raw
  // one would cut the request in two.
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // Nothing set: every member still written, as null; an empty stop list is [].
  SidecarRequest bare;
  bare.prompt = "p";
  EXPECT_EQ(serialize_request(bare),
            R"({"type":"generate","prompt":"p","max_tokens":null,"context_size":null,"model_path":null,)"
            R"("temperature":null,"top_k":null,"top_p":null,"presence_penalty":null,"repeat_penalty":null,)"
            R"("penalty_last_n":null,"stop_tokens":null})");
  // An empty stop list and an unset one are different on the wire: [] here, null above.
  bare.stop_tokens = std::vector<std::string>{};
  // JSON has no way to write NaN, so it goes out as null, the same as a value that was not set.
  bare.temperature = std::numeric_limits<float>::quiet_NaN();
  // The byte 0xFF cannot occur in UTF-8. Keep the space after it in the literal: a hex escape
  // swallows every hex digit that follows, and the b of "byte" is one.
  bare.prompt = std::string("bad \xff byte");
  auto s = serialize_request(bare);
  EXPECT_NE(s.find(R"("temperature":null)"), std::string::npos);
  EXPECT_NE(s.find(R"("stop_tokens":[])"), std::string::npos);
  EXPECT_NE(s.find("bad \xEF\xBF\xBD byte"), std::string::npos) << "broken UTF-8 becomes U+FFFD";

  struct F {
    float v;
    std::string_view text;
  };
  // A float is written with the shortest digits that name it: 0.88f widened to double would print
  // as 0.8799999952316284. Whole numbers keep their ".0", and large ones are written without an
  // exponent.
  for (const F& f : std::vector<F>{{1.0f, "1.0"}, {0.0f, "0.0"}, {0.88f, "0.88"}, {1.05f, "1.05"},
                                   {INFINITY, "null"}, {1234567.0f, "1234567.0"}})
    EXPECT_EQ(float_json(f.v), f.text) << f.v;
}

TEST(EngineProtocol, PromptLayouts) {
  // The system prompt carries the user placeholder itself. It is inserted first and the user text
  // is filled in afterwards, so "S {user_prompt}" turns into "S U" and U also appears in its own
  // turn.
  auto gemma = format_prompt("gemma3", "S {user_prompt}", "U");
  ASSERT_TRUE(gemma);
  EXPECT_EQ(*gemma, "<start_of_turn>user\nS U<end_of_turn>\n<start_of_turn>user\nU<end_of_turn>\n<start_of_turn>model\n")
      << "the system prompt is filled in first";
  EXPECT_EQ(*format_prompt("lfm2_transcript", "S", "U"),
            "<|startoftext|><|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(*format_prompt("gemma3n", "S", "U"), *format_prompt("gemma3", "S", "U"));
  // An unknown layout is an error and does not fall back to one of the known ones.
  auto unknown = format_prompt("llama2", "S", "U");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown template: llama2");
}

TEST(EngineProtocol, SamplingValuesAreBroughtIntoRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Holds the raw values and what each should become. changed tells whether any value had to be
  // moved, which is false for values that already lie in range.
  struct Case {
    SamplingDefaults in;
    float temperature;
    std::int32_t top_k;
    float top_p, presence, repeat;
    std::int32_t last_n;
    bool changed;
  };
  // Temperature, presence penalty and last_n fall back to 0 when negative, top_k rises to at least
  // 1, and a repeat penalty of 0 or less becomes 1. top_p ends at 1.0 whether it was 0, 3.0 or
  // NaN. High temperatures and repeat penalties stay: 5.0 and 7.5 pass through unchanged.
  const std::vector<Case> cases = {
      {{{}, 0.2f, 20, 0.8f, 0.3f, 1.05f, 256}, 0.2f, 20, 0.8f, 0.3f, 1.05f, 256, false},
      {{{}, 0.0f, 0, 0.0f, 0.0f, 0.0f, 0}, 0.0f, 1, 1.0f, 0.0f, 1.0f, 0, true},
      {{{}, -1.0f, -5, 3.0f, -2.0f, -1.0f, -3}, 0.0f, 1, 1.0f, 0.0f, 1.0f, 0, true},
      {{{}, nan, 1, nan, inf, nan, 0}, 0.0f, 1, 1.0f, 0.0f, 1.0f, 0, true},
      {{{}, 5.0f, 1, 1.0f, 0.0f, 7.5f, 0}, 5.0f, 1, 1.0f, 0.0f, 7.5f, 0, false},  // no upper bounds
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto n = normalize_sampling(c.in);
    // NaN is unequal to itself, so these comparisons would also fail if a NaN came through.
    EXPECT_EQ(n.temperature, c.temperature) << i;
    EXPECT_EQ(n.top_k, c.top_k) << i;
    EXPECT_EQ(n.top_p, c.top_p) << i;
    EXPECT_EQ(n.presence_penalty, c.presence) << i;
    EXPECT_EQ(n.repeat_penalty, c.repeat) << i;
    EXPECT_EQ(n.penalty_last_n, c.last_n) << i;
    EXPECT_EQ(n.changed, c.changed) << i;
  }
}

TEST(EngineProtocol, RepliesAndPongs) {
  // A row with readable set to false needs no further fields, since the loop stops at the parse
  // result for it.
  struct Case {
    std::string_view line;
    bool readable;
    EngineReply::Kind kind = EngineReply::Kind::Response;
    std::string_view text_or_message = "";
    std::optional<std::string> error = std::nullopt;
  };
  // The order of members and unknown extras do not matter, and a null error counts as none. A
  // response must have its text even when it carries an error. Duplicate members, a second value
  // on the line, a text that is not a string and another spelling of the type make the line
  // unreadable.
  const std::vector<Case> cases = {
      {R"({"type":"response","text":"abc"})", true, EngineReply::Kind::Response, "abc"},
      {R"({"text":"abc","error":null,"type":"response","extra":[1]})", true, EngineReply::Kind::Response, "abc"},
      {R"({"type":"response","text":"t","error":"E"})", true, EngineReply::Kind::Response, "t", "E"},
      {R"({"type":"error","message":"M"})", true, EngineReply::Kind::Error, "M"},
      {R"({"type":"response","error":"E"})", false},  // no text
      {R"({"type":"pong"})", false},
      {R"({"type":"response","text":"a"} {"type":"pong"})", false},
      {R"({"type":"response","text":"a","text":"b"})", false},
      {R"({"type":"response","text":1})", false},
      {R"({"type":"Response","text":"a"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto r = parse_reply(c.line);
    ASSERT_EQ(r.ok(), c.readable) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->kind, c.kind) << c.line;
    EXPECT_EQ(c.kind == EngineReply::Kind::Response ? r->text : r->message, c.text_or_message) << c.line;
    // Parsing keeps a response's error beside its text and calls the line readable; turning that
    // error into a failure is left to the generation.
    EXPECT_EQ(r->error, c.error) << c.line;
  }
  // Extra members are allowed in a pong, but its type must match exactly. The refusal quotes the
  // line as received.
  EXPECT_TRUE(check_pong(R"({"type":"pong","uptime":3})"));
  for (std::string_view bad : {R"({"type":"Pong"})", "pong", R"({"type":1})", ""}) EXPECT_FALSE(check_pong(bad)) << bad;
  EXPECT_EQ(check_pong(R"({"type":"Pong"})").error().message, R"(Unexpected ping response: {"type":"Pong"})");
}

// ---- finding the engine, its idle limit ----

TEST(EngineLocation, OnlyTheOverrideAndTheProgramFolderAreSearched) {
  test::TempDir dir;
  // Creates a file its owner may execute. The stream is a temporary and is closed before the
  // permissions are set.
  auto exe = [&](const std::string& name) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    fs::permissions(dir / name, fs::perms::owner_all);
    return dir / name;
  };
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> override_path;
    std::optional<std::string> target;
    std::optional<std::string> found;  // file name
  };
  // A name that carries the target beats the plain name. With no target given, the x86_64 Linux
  // one is looked for. An override wins if it names an existing file; otherwise the search goes on
  // in the program folder.
  const std::vector<Case> cases = {
      {{"quillet-helper"}, std::nullopt, std::nullopt, "quillet-helper"},
      {{"quillet-helper", "quillet-helper-x86_64-unknown-linux-gnu"}, std::nullopt, std::nullopt,
       "quillet-helper-x86_64-unknown-linux-gnu"},
      {{"quillet-helper-aarch64-unknown-linux-gnu", "quillet-helper"}, std::nullopt, "aarch64-unknown-linux-gnu",
       "quillet-helper-aarch64-unknown-linux-gnu"},
      {{"quillet-helper-cpu"}, std::nullopt, std::nullopt, std::nullopt},  // no guessing at names
      {{"quillet-helper.d"}, std::nullopt, std::nullopt, std::nullopt},
      {{"quillet-helper", "custom"}, "custom", std::nullopt, "custom"},
      {{"quillet-helper"}, "", std::nullopt, "quillet-helper"},         // empty override: passed over
      {{"quillet-helper"}, "missing", std::nullopt, "quillet-helper"},  // naming nothing: passed over
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each row starts from an empty folder; a helper left over from an earlier row would be found
    // in place of the expected one.
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    for (auto& f : cases[i].files) exe(f);
    HelperSearch where;
    where.program_dir = dir.path();
    where.target = cases[i].target;
    // Unset and empty overrides are separate cases. The empty one must be passed on as it is,
    // since joining it to the folder would produce the folder's own path.
    if (cases[i].override_path)
      where.override_path = cases[i].override_path->empty() ? "" : (dir / *cases[i].override_path).string();
    auto r = locate_quillet_helper(where);
    if (!cases[i].found) {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().message, helper_not_found_message());
      EXPECT_EQ(r.error().message.find(".sh"), std::string::npos) << "names no build script";
      continue;
    }
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    EXPECT_EQ(r->filename(), *cases[i].found) << i;
  }
}

TEST(EngineLocation, AnInstalledProgramFindsItsHelperInLibexec) {
  // <prefix>/bin/CorvanePro with <prefix>/libexec/corvane-pro/quillet-helper,
  // as `cmake --install` lays them out; one beside the program comes first.
  test::TempDir prefix;
  auto exe = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  // The search is told just the bin folder, so the libexec location has to be worked out from that
  // folder's parent, the prefix.
  const fs::path installed = prefix / kInstalledHelperDir / "quillet-helper";
  exe(installed);
  fs::create_directories(prefix / "bin");
  HelperSearch where;
  where.program_dir = prefix / "bin";
  auto r = locate_quillet_helper(where);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, installed);
  // The installed helper is still there, so this second search shows which of the two comes first
  // and not merely that either can be found.
  exe(prefix / "bin" / "quillet-helper");
  r = locate_quillet_helper(where);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, prefix / "bin" / "quillet-helper");
}

TEST(EngineLocation, IdleLimitFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t secs;
  };
  // A value counts as a whole or not at all: "10s" does not become 10 but falls back to 300
  // seconds. Zero is a valid limit. The largest 64-bit number is accepted, while one more would
  // overflow and also gives 300.
  for (const auto& c : std::vector<Case>{{std::nullopt, 300}, {"+600", 600}, {"0", 0}, {"-5", 300}, {"10s", 300},
                                         {"", 300}, {" 5", 300}, {"18446744073709551616", 300},
                                         {"18446744073709551615", 18446744073709551615ull}})
    EXPECT_EQ(parse_idle_timeout(c.value), c.secs) << c.value.value_or("<unset>");
}

// ---- the engine process, against the scripted stand-in ----

class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten bytes are far below the size window, and the generations still run: starting the engine
    // asks for the model file to exist, not for its catalogue size.
    tl::make_sparse(model_file(app.path(), "qwen3.5:2b"), 10);
  }
  std::unique_ptr<BuiltinEngine> engine(const SidecarTimings& t = fast_timings()) {
    return std::make_unique<BuiltinEngine>(app.path(), t);
  }
  // The stand-in echoes the first 20 bytes of the prompt.
  std::string expected_echo() const { return "echo:<|im_start|>system\nS"; }
  test::TempDir app;
  tl::FakeHelper fake;
};

TEST_F(FakeEngine, GeneratesWithOneProcessPerModelAndTheRequestLineAsGiven) {
  test::ScopedEnv idle("QUILLET_IDLE_TIMEOUT", "+42");
  auto e = engine();
  auto r = e->generate("qwen3.5:2b", "Sys", "User\n\"quoted\"");
  ASSERT_TRUE(r) << r.error().message;
  // The layout's opening mark has 12 bytes, "system" 6 and the newline 1, so the twentieth byte is
  // the S of the system prompt. "Sys" and "S" therefore give the same echo.
  EXPECT_EQ(*r, expected_echo());
  ASSERT_TRUE(e->generate("qwen3.5:2b", "Sys", "again"));

  auto starts = fake.starts();
  ASSERT_EQ(starts.size(), 1u) << "the second generation reuses the process";
  // The limit is parsed and written anew for the child process: "+42" in this program's
  // environment arrives there as 42.
  EXPECT_TRUE(contains(fake.log(), "start " + std::to_string(starts[0]) + " idle=42"));
  auto generates = fake.received("generate");
  ASSERT_EQ(generates.size(), 2u);
  const auto path = model_file(app.path(), "qwen3.5:2b").string();
  EXPECT_EQ(generates[0],
            R"({"type":"generate","prompt":"<|im_start|>system\nSys<|im_end|>\n<|im_start|>user\nUser\n\"quoted\")"
            R"(<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n","max_tokens":4096,"context_size":32768,)"
            R"("model_path":")" + path + R"(","temperature":0.2,"top_k":20,"top_p":0.8,"presence_penalty":0.3,)"
            R"("repeat_penalty":1.05,"penalty_last_n":256,"stop_tokens":["<|im_end|>"]})");

  // Another model: the running engine gets the shutdown line and a new one starts.
  tl::make_sparse(model_file(app.path(), "gemma3:1b"), 10);
  ASSERT_TRUE(e->generate("gemma3:1b", "S", "U"));
  starts = fake.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(fake.received("shutdown").size(), 1u);
  EXPECT_TRUE(tl::wait_gone(starts[0], 10000));
  // The prompt layout and stop tokens have to change along with the process; the Gemma stop token
  // shows that the second request was built from the new model's entry.
  EXPECT_NE(fake.received("generate").back().find(R"("stop_tokens":["<end_of_turn>"])"), std::string::npos);

  e->force_shutdown_for_exit();
  EXPECT_TRUE(tl::wait_gone(starts[1], 10000)) << "shut down at exit";
}

TEST_F(FakeEngine, RepliesBecomeTextOrTheirErrors) {
  auto e = engine();
  struct Case {
    std::string reply;
    std::optional<std::string> text;
    std::string error = "";
  };
  // A response with an error fails even though it has text, and the text is dropped. Readable
  // errors get a prefix that tells their source, while an unreadable line is quoted in full.
  const std::vector<Case> cases = {
      {R"({"type":"response","text":"abc"})", "abc"},
      {R"({"type":"response","text":"abc","error":null})", "abc"},
      {R"({"type":"response","text":"abc","error":"E"})", std::nullopt, "Generation failed: E"},
      {R"({"type":"error","message":"M"})", std::nullopt, "Sidecar error: M"},
      {R"({"type":"pong"})", std::nullopt, R"(Failed to parse response: {"type":"pong"})"},
      {R"({"type":"response","error":"E"})", std::nullopt, R"(Failed to parse response: {"type":"response","error":"E"})"},
  };
  for (const auto& c : cases) {
    fake.mode({{"reply", c.reply}});
    auto r = e->generate("qwen3.5:2b", "S", "U");
    if (c.text) {
      ASSERT_TRUE(r) << c.reply << ": " << r.error().message;
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_EQ(fake.starts().size(), 1u) << "reply errors leave the engine running";

  // Errors found before any process work start nothing.
  const auto before = fake.log().size();
  EXPECT_EQ(e->generate("Qwen3.5:2b", "S", "U").error().message, "Unknown model: Qwen3.5:2b");
  auto missing = e->generate("qwen3.5:4b", "S", "U");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "Model file not found: " + model_file(app.path(), "qwen3.5:4b").string() +
                                         ". Please download the model 'qwen3.5:4b' first.");
  jobs::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(e->generate("qwen3.5:2b", "S", "U", &cancelled).error().message, "Generation cancelled before starting");
  EXPECT_EQ(fake.log().size(), before);

  // The remembered model path is checked again: a deleted file is missing at once.
  fs::remove(model_file(app.path(), "qwen3.5:2b"));
  EXPECT_EQ(e->generate("qwen3.5:2b", "S", "U").error().kind, ErrorKind::NotFound);
}

TEST_F(FakeEngine, PingsAndReplacesAnEngineThatStopsAnswering) {
  // Long enough for each start's ping to be answered however slowly the
  // stand-in's interpreter comes up; the ping that is never answered passes it.
  auto timings = fast_timings();
  timings.ping_timeout = 10s;
  timings.exit_grace = 1s;  // what an unhealthy engine, told nothing, is given before it is killed
  auto e = engine(timings);
  ASSERT_TRUE(e->generate("qwen3.5:2b", "S", "U"));
  // Waiting for a ping shows that the health check is running before the pongs are switched off.
  ASSERT_TRUE(fake.wait_log([](auto& l) { return contains(l, R"({"type":"ping"})"); })) << "pinged";

  // An engine that stops answering pings is stopped (no shutdown line, it
  // is not healthy) before a late pong could reach a later request.
  fake.mode({{"no_pong", true}});
  const auto first = fake.starts().at(0);
  // Covers the 10 s an unanswered ping may take and the 1 s of grace after it, with plenty left
  // for a slow machine.
  ASSERT_TRUE(tl::wait_gone(first, 60000));
  EXPECT_TRUE(fake.received("shutdown").empty());

  // Has to come before the next generation, because the new process would otherwise stay silent as
  // well.
  fake.mode(nlohmann::json::object());
  auto r = e->generate("qwen3.5:2b", "S", "U");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, expected_echo()) << "a fresh engine, a fresh answer";
  EXPECT_EQ(fake.starts().size(), 2u);
}

TEST_F(FakeEngine, StopsWhenIdleAndStartsAgainOnDemand) {
  test::ScopedEnv idle("QUILLET_IDLE_TIMEOUT", "0");
  // Only the idle check runs: a ping that a loaded machine answers late
  // would stop the engine as unhealthy, without the shutdown line.
  auto timings = fast_timings();
  timings.health_period = 1h;
  auto e = engine(timings);
  ASSERT_TRUE(e->generate("qwen3.5:2b", "S", "U"));
  const auto first = fake.starts().at(0);
  ASSERT_TRUE(tl::wait_gone(first, 30000)) << "stopped at the first check more than 0 s after its last activity";
  EXPECT_EQ(fake.received("shutdown").size(), 1u) << "a healthy idle engine is told to stop";
  EXPECT_TRUE(contains(fake.log(), "exit"));

  ASSERT_TRUE(e->generate("qwen3.5:2b", "S", "U"));
  EXPECT_EQ(fake.starts().size(), 2u);
}

TEST_F(FakeEngine, CancellingAGenerationKillsTheEngine) {
  auto e = engine();
  // The first generation brings the process up, so the cancel below meets a generation in progress
  // and not a start.
  ASSERT_TRUE(e->generate("qwen3.5:2b", "S", "U"));
  fake.mode({{"generate_delay", 30}});
  jobs::CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = e->generate("qwen3.5:2b", "S", "U", &token);
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable would terminate the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Generation cancelled by user");
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(tl::wait_gone(fake.starts().at(0), 10000));
  EXPECT_TRUE(fake.received("shutdown").empty()) << "killed, not asked";

  fake.mode(nlohmann::json::object());
  ASSERT_TRUE(e->generate("qwen3.5:2b", "S", "U"));
  EXPECT_EQ(fake.starts().size(), 2u);
}

TEST_F(FakeEngine, ACrashedEngineIsReportedAndReplaced) {
  auto e = engine();
  fake.mode({{"crash", true}});
  auto r = e->generate("qwen3.5:2b", "S", "U");
  ASSERT_FALSE(r);
  // The crash is noticed by the engine's output ending before a reply line came. The same
  // BuiltinEngine then starts a new process for the next request.
  EXPECT_EQ(r.error().message, "Sidecar closed stdout (process may have crashed)");
  fake.mode(nlohmann::json::object());
  ASSERT_TRUE(e->generate("qwen3.5:2b", "S", "U"));
  EXPECT_EQ(fake.starts().size(), 2u);
}

TEST_F(FakeEngine, GracefulDetachLetsTheGenerationFinish) {
  auto e = engine();
  fake.mode({{"generate_delay", 1}});
  // The launch policy matters: a deferred call would not begin until get(), and the wait below
  // would never see a request.
  auto running = std::async(std::launch::async, [&] { return e->generate("qwen3.5:2b", "S", "U"); });
  ASSERT_TRUE(fake.wait_log([](auto& l) { return !l.empty() && l.back().rfind(R"({"type":"generate")", 0) == 0; }));
  e->detach_for_graceful_shutdown();
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(fake.wait_log([](auto& l) { return contains(l, "exit"); }));
  EXPECT_EQ(fake.received("shutdown").size(), 1u);

  // The next generation makes a new manager and a new engine.
  fake.mode(nlohmann::json::object());
  ASSERT_TRUE(e->generate("qwen3.5:2b", "S", "U"));
  EXPECT_EQ(fake.starts().size(), 2u);
}

// What the log says of a detach during a generation and of the exit after
// it: the one generation is waited for as one request, and an exit that
// finds the engine stopped already stops (and reports) nothing more.
TEST_F(FakeEngine, DetachWaitsForTheGenerationAsOneRequestAndTheExitAfterItStopsNothing) {
  test::ScopedEnv debug("CORVANE_DEBUG_LOG", "1");
  // Capturing starts before the engine is made, so that the counts below cover the manager's whole
  // life.
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto e = engine();
  fake.mode({{"generate_delay", 1}});
  auto running = std::async(std::launch::async, [&] { return e->generate("qwen3.5:2b", "S", "U"); });
  ASSERT_TRUE(fake.wait_log([](auto& l) { return !l.empty() && l.back().rfind(R"({"type":"generate")", 0) == 0; }));
  e->detach_for_graceful_shutdown();
  ASSERT_TRUE(running.get());
  // The detached engine is stopped in the background and may outlast the generation, so the exit
  // line is waited for before anything is counted.
  ASSERT_TRUE(log.wait_for("Sidecar exited with status: exit code: 0"));
  // The wait is polled, so this line may appear more than once. What matters is the number in it:
  // 2 would mean that one generation was counted twice.
  EXPECT_GE(log.count("Waiting for 1 active requests to complete..."), 1u) << log.text();
  EXPECT_EQ(log.count("Waiting for 2 active requests"), 0u) << log.text();

  const auto stopped = log.count("Sidecar shutdown complete");
  e->force_shutdown_for_exit();
  // The engine is destroyed before the count is taken again, so a second stop from its destructor
  // would show up as well.
  e.reset();
  EXPECT_EQ(log.count("Sidecar shutdown complete"), stopped) << log.text();
  EXPECT_EQ(log.count("Force shutting down sidecar for app exit"), 0u) << "the slot was empty";
  EXPECT_EQ(log.count("SidecarManager dropped"), 1u);
}

TEST_F(FakeEngine, ExitKillsAGeneratingEngineAtOnce) {
  auto e = engine();
  fake.mode({{"generate_delay", 30}});
  auto running = std::async(std::launch::async, [&] { return e->generate("qwen3.5:2b", "S", "U"); });
  ASSERT_TRUE(fake.wait_log([](auto& l) { return !l.empty() && l.back().rfind(R"({"type":"generate")", 0) == 0; }));
  const auto t0 = std::chrono::steady_clock::now();
  e->force_shutdown_for_exit();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the generation runs 30 s
  auto r = running.get();
  ASSERT_FALSE(r);
  // A killed engine looks to the waiting generation just like a crashed one: its output ends
  // without a reply.
  EXPECT_EQ(r.error().message, "Sidecar closed stdout (process may have crashed)");
  EXPECT_TRUE(tl::wait_gone(fake.starts().at(0), 10000));
}

TEST_F(FakeEngine, ManagerTimeLimitAndShutdownGrace) {
  // The stand-in logs what it reads only once its interpreter is up; on a
  // loaded machine that can take longer than a time limit or a grace, so the
  // checks below wait for it to have started before they begin the clock.
  const auto stand_in_started = [&](std::size_t count) {
    return fake.wait_log([count](const std::vector<std::string>& lines) {
      return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
               return l.rfind("start ", 0) == 0;
             })) >= count;
    });
  };
  // A grace long enough for the stand-in (a niced Python program) to log the
  // shutdown line it ignores, even on a loaded machine.
  auto timings = fast_timings();
  timings.exit_grace = 3s;
  // One health ping only, the one every start sends at once; it waits for the
  // stand-in's pong however slowly its interpreter comes up (a ping that gave
  // up first would end the engine before the checks below get to it).
  timings.health_period = 1h;
  timings.ping_timeout = 60s;
  auto manager = SidecarManager::create(timings);
  ASSERT_TRUE(manager);
  // The first star unwraps the result, which was checked above, and the second the pointer inside
  // it. manager has to outlive m.
  auto& m = **manager;
  const auto model = model_file(app.path(), "qwen3.5:2b");

  // A request over its time limit: the engine is killed, not asked.
  fake.mode({{"generate_delay", 30}});
  {
    // Both ensure_running and send_request take the exchange. The braces end it before the checks
    // that follow, so no request is still open when the manager is asked about its engine.
    auto ex = m.begin_exchange();
    ASSERT_TRUE(ex);
    ASSERT_TRUE(m.ensure_running(*ex, model));
    ASSERT_TRUE(stand_in_started(1));
    auto r = m.send_request(*ex, R"({"type":"generate","prompt":"p"})", 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Request timed out after 1s");
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  }
  EXPECT_TRUE(tl::wait_gone(fake.starts().at(0), 10000));
  EXPECT_TRUE(fake.received("shutdown").empty());
  // After the kill the manager holds no process id, which is why the next ensure_running starts a
  // second engine.
  EXPECT_FALSE(m.engine_pid());

  // An engine that ignores the shutdown line is killed after the grace.
  fake.mode({{"ignore_shutdown", true}});
  {
    auto ex = m.begin_exchange();
    ASSERT_TRUE(m.ensure_running(*ex, model));
  }
  // Read before the shutdown, after which the manager may no longer have an id to give.
  const auto second = *m.engine_pid();
  ASSERT_TRUE(stand_in_started(2));
  const auto t0 = std::chrono::steady_clock::now();
  m.shutdown();
  // The grace is 3 s; the bound sits 50 ms below it to leave some slack in the timing. A shorter
  // time would mean the engine was killed before its grace was over.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2950ms);
  EXPECT_TRUE(tl::wait_gone(second, 10000));
  EXPECT_EQ(fake.received("shutdown").size(), 1u);
  m.shutdown();  // twice in a row: nothing left to do
  EXPECT_FALSE(m.healthy());
}

// ---- the real engine program ----

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TINY_MODEL();
    ASSERT_TRUE(fs::exists(tl::helper_program())) << "quillet-helper is built with the tests";
    fs::create_directories(summary_models_dir(app.path()));
    // The tiny model stands under the file name of qwen3.5:2b, so the generation uses that entry's
    // prompt layout and sampling with quite different weights.
    fs::copy_file(tl::tiny_model(), model_file(app.path(), "qwen3.5:2b"));
  }
  test::TempDir app;
  // As members, these variables are set before SetUp runs and stay set until the test body and its
  // local engine are gone.
  test::ScopedEnv helper{"CORVANE_QUILLET_HELPER", tl::helper_program().string()};
  test::ScopedEnv threads{"QUILLET_THREADS", "1"};
};

TEST_F(RealEngine, GeneratesPingsStopsWhenIdleAndRestarts) {
  test::ScopedEnv idle("QUILLET_IDLE_TIMEOUT", "1");
  auto t = fast_timings();
  // Pings go out ten times within the idle limit of 1 s, and the engine must still be stopped as
  // idle: a ping does not count as activity.
  t.health_period = 100ms;
  BuiltinEngine e(app.path(), t);
  auto r = e.generate("qwen3.5:2b", "You write meeting notes.", "Notes of the weekly sync.");
  ASSERT_TRUE(r) << r.error().message;  // llama.cpp's answer, whatever its words
  auto engines = tl::children_named("quillet-helper");
  ASSERT_EQ(engines.size(), 1u);
  // Answering pings keeps it healthy; idle past its limit, it is stopped.
  ASSERT_TRUE(tl::wait_gone(engines[0], 30000));
  auto again = e.generate("qwen3.5:2b", "You write meeting notes.", "Action items.");
  ASSERT_TRUE(again) << again.error().message;
  engines = tl::children_named("quillet-helper");
  ASSERT_EQ(engines.size(), 1u) << "started again on demand";
  e.force_shutdown_for_exit();
  EXPECT_TRUE(tl::wait_gone(engines[0], 10000));
}

TEST_F(RealEngine, AKilledProgramLeavesNoEngineBehind) {
  auto probe = ChildProcess::spawn({(test::bin_dir() / "summary_llm_probe").string(), {app.path().string()}},
                                   ChildProcess::Options{false, true, false});
  ASSERT_TRUE(probe) << probe.error().message;
  // The probe prints "ready" once its engine has answered a generation.
  std::string out;
  char buf[256];
  // One read may return just part of the word, so the output is gathered until "ready" is
  // complete.
  while (out.find("ready") == std::string::npos) {
    auto n = ::read((*probe)->stdout_fd(), buf, sizeof buf);
    // Zero means that the probe closed its output and a negative number that the read failed.
    // Either ends the test here, before the cast below could turn a negative count into a huge
    // length.
    ASSERT_GT(n, 0) << "probe ended: " << out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Looks among the probe's children, not this program's. The id is taken while the probe still
  // lives, because an orphaned engine would no longer be listed under it.
  auto engines = tl::children_named("quillet-helper", (*probe)->pid());
  ASSERT_EQ(engines.size(), 1u);
  (*probe)->kill();  // SIGKILL: no destructor, no exit step runs
  EXPECT_TRUE(tl::wait_gone(engines[0], 10000)) << "the engine ends with its parent";
}
