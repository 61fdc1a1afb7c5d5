/*
 * Drives the application commands by name through the dispatcher, as a caller outside the program
 * would, and checks the exact answers and error texts. A fixture builds a context on an isolated
 * home and registers the core commands before each test. Tests then replace hooks in the shared
 * AppHooks object, or set process-wide state, and look at what the next call returns. Where the
 * rule is a pure function, such as the install check or the transcription status, it is tested
 * directly first and then once more through its command.
 */
#include <gtest/gtest.h>

#include "app_api/active_work.hpp"
#include "app/app_commands.hpp"
#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "core/process_flags.hpp"
#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "whisper_engine/state.hpp"

namespace corvane::app {
// The signature has to agree with the definition this test links against, since no header checks
// it here.
void register_whisper_engine(AppContext& ctx);
}

using namespace corvane;
using nlohmann::json;

namespace {

// Member order matters: the context is built from the home, the sink and the runtime, so they are
// declared before it and destroyed after it. The hooks are fetched before SetUp registers the
// commands, and they are the same object the commands consult, so a hook set in a test body takes
// effect on the next call.
struct Commands : ::testing::Test {
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(2);
  test::IsolatedHome home;
  app::AppContext ctx{home.app_data(), sink, rt};
  std::shared_ptr<app::AppHooks> hooks = ctx.states().get<app::AppHooks>();
  void SetUp() override { app::register_app_core(ctx); }
  // Returns the outcome itself, for synchronous and asynchronous commands alike. Without a payload
  // the command gets an empty object, which is how the tests leave an argument out.
  app::Outcome call(const std::string& name, json payload = json::object()) {
    return ctx.dispatcher().invoke(name, std::move(payload));
  }
};

// The language preference with the Whisper area registered as the program
// registers it: a real change clears the process-wide engine's rolling
// prompt and detected language, an unchanged value leaves them.
TEST_F(Commands, LanguagePreferenceResetsTheEngineOnlyOnARealChange) {
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  app::register_whisper_engine(ctx);
  auto whisper = ctx.states().get<whisper_engine::WhisperState>();
  ASSERT_TRUE(whisper);
  // The number of times this exact line was logged shows whether a reset ran; rewording the
  // message breaks the counts below.
  const std::string reset_line = "[T2c] Engine prompt accumulator + detected language reset on language change";

  EXPECT_EQ(call("get_language_preference").value, "auto");
  // No engine yet: stored, nothing to reset.
  EXPECT_EQ(call("set_language_preference", {{"language", "fr"}}).value, nullptr);
  EXPECT_EQ(call("get_language_preference").value, "fr");
  EXPECT_EQ(log.count(reset_line), 0u);

  // From here on an engine exists, so the next real change has something to reset.
  ASSERT_TRUE(call("whisper_init").ok);
  auto engine = whisper->engine();
  ASSERT_TRUE(engine);
  // Fills both pieces of learned state and checks that they are there, so that finding them empty
  // later proves a reset.
  auto learn = [&] {
    engine->append_prompt_context("Bonjour tout le monde.");
    engine->set_detected_language("fr");
    ASSERT_TRUE(engine->prompt_context());
    ASSERT_EQ(engine->detected_language(), std::optional<std::string>("fr"));
  };
  learn();
  // The stored value is "fr", so "de" is a change: both pieces go and the line is logged once.
  EXPECT_EQ(call("set_language_preference", {{"language", "de"}}).value, nullptr);
  EXPECT_EQ(engine->prompt_context(), std::nullopt);
  EXPECT_EQ(engine->detected_language(), std::nullopt);
  EXPECT_EQ(log.count(reset_line), 1u);

  learn();
  call("set_language_preference", {{"language", "de"}});  // unchanged: engine untouched
  EXPECT_TRUE(engine->prompt_context());
  EXPECT_EQ(engine->detected_language(), std::optional<std::string>("fr"));
  EXPECT_EQ(log.count(reset_line), 1u);
  call("set_language_preference", {{"language", ""}});  // the empty text is accepted
  EXPECT_EQ(engine->prompt_context(), std::nullopt);
  EXPECT_EQ(engine->detected_language(), std::nullopt);
  EXPECT_EQ(call("get_language_preference").value, "");

  // A missing key and an explicit null are both refused, but with different texts.
  auto missing = call("set_language_preference");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `language` for command `set_language_preference`: command set_language_preference missing "
            "required key language");
  auto null_value = call("set_language_preference", {{"language", nullptr}});
  EXPECT_EQ(null_value.value,
            "invalid args `language` for command `set_language_preference`: invalid type: null, expected a string");
  EXPECT_EQ(call("get_language_preference").value, "");  // rejected calls change nothing
}

TEST_F(Commands, ConsoleCommandsAnswerAsWithoutAConsole) {
  struct Case {
    const char* name;
    const char* error;
  };
  // Toggling without a console tries to show one, hence the same error as show_console.
  for (const auto& c : {Case{"hide_console", "No console window found"}, Case{"show_console", "Failed to allocate console"},
                        Case{"toggle_console", "Failed to allocate console"}}) {
    auto o = call(c.name);
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.value, c.error) << c.name;
  }
}

TEST_F(Commands, ProviderCachesAreClearedByExactName) {
  // The hooks hold this local by reference and stay in the fixture after the body ends, so nothing
  // may call them after that.
  std::vector<std::string> cleared;
  hooks->clear_openai_models_cache = [&] { cleared.push_back("openai"); };
  hooks->clear_anthropic_models_cache = [&] { cleared.push_back("anthropic"); };
  hooks->clear_groq_models_cache = [&] { cleared.push_back("groq"); };
  hooks->clear_openrouter_models_cache = [&] { cleared.push_back("openrouter"); };
  // "custom-openai" clears the same cache as "openai", and "claude" clears the one named
  // anthropic. The other names, including "Groq" with a capital, clear nothing and still succeed:
  // ten calls leave five entries.
  for (const char* p : {"openai", "custom-openai", "claude", "groq", "openrouter", "Groq", "ollama", "hosted",
                        "builtin-ai", "unknown"}) {
    auto o = call("clear_provider_models_cache", {{"provider", p}});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.value, nullptr);
  }
  EXPECT_EQ(cleared, (std::vector<std::string>{"openai", "openai", "anthropic", "groq", "openrouter"}));
  cleared.clear();
  // Without a provider each of the four caches is cleared once, in this order.
  EXPECT_TRUE(call("clear_llm_models_cache").ok);
  EXPECT_EQ(cleared, (std::vector<std::string>{"openai", "anthropic", "groq", "openrouter"}));
}

TEST_F(Commands, InstallCheckFollowsTheSessionPhase) {
  const json blocked = {{"ok", false}, {"reason", "Install after your recording ends."}};
  const json fine = {{"ok", true}, {"reason", nullptr}};
  EXPECT_EQ(app::install_update_check(0, 0), fine);
  for (std::uint64_t code : {1, 2, 3, 5, 6, 7}) EXPECT_EQ(app::install_update_check(code, 0), blocked) << code;
  // Flags in bits 3 and 4 do not change the phase.
  EXPECT_EQ(app::install_update_check(2 | kSessionRecordingFlag, 0), blocked);
  // A settling phase carries its own end time: one unit before 5,000,000 still blocks, and the
  // exact value already allows the install.
  auto settling = make_settling_word(5'000'000);
  EXPECT_EQ(app::install_update_check(settling, 4'999'999), blocked);
  EXPECT_EQ(app::install_update_check(settling, 5'000'000), fine);
  // Through the command, the answer keeps `reason` even when null.
  SESSION_PHASE = 0;
  // Compared as text, so that a dropped null member or a different member order would show.
  EXPECT_EQ(call("can_install_update").value.dump(), R"({"ok":true,"reason":null})");
  SESSION_PHASE = 2;
  EXPECT_EQ(call("can_install_update").value, blocked);
  // The phase is process-wide and outlives the fixture; left at 2 it would block installs in later
  // tests.
  SESSION_PHASE = 0;
}

TEST_F(Commands, TranscriptionStatusNeverGoesNegative) {
  // Builds the complete reply, so an extra or missing member fails the comparison too.
  auto status = [](std::uint64_t q, bool p) {
    return json{{"chunks_in_queue", q}, {"is_processing", p}, {"last_activity_ms", 0}, {"untranscribed", json::array()}};
  };
  using P = app::TranscriptionProgress;
  // Not running means nothing is pending, although 10 - 2 would leave 8.
  EXPECT_EQ(app::transcription_status(P{false, 10, 2, {}}), status(0, false));
  EXPECT_EQ(app::transcription_status(P{true, 10, 2, {}}), status(8, true));
  EXPECT_EQ(app::transcription_status(P{true, 4, 4, {}}), status(0, false));
  // More finished than queued: 3 - 5 on unsigned counts would wrap to a huge number, so the result
  // is held at 0, and nothing counts as processing.
  EXPECT_EQ(app::transcription_status(P{true, 3, 5, {}}), status(0, false));
  // With no progress hook set the command answers as idle.
  EXPECT_EQ(call("get_transcription_status").value, status(0, false));

  // 7 - 3 leaves 4 in the queue. The five values of the failure are positional and reappear below
  // as startS, endS, speechS, chunks and error.
  hooks->transcription_progress = [] { return P{true, 7, 3, {{1.5, 4.25, 2.5, 2, "HTTP 503"}}}; };
  auto with_failures = status(4, true);
  with_failures["untranscribed"] =
      json::array({{{"startS", 1.5}, {"endS", 4.25}, {"speechS", 2.5}, {"chunks", 2}, {"error", "HTTP 503"}}});
  EXPECT_EQ(call("get_transcription_status").value, with_failures);
}

TEST_F(Commands, UpdateCheckOutcomesAreExact) {
  struct Case {
    json payload;
    bool ok;
    json value;
  };
  // Outcomes match by exact spelling, so "Failed" is unknown. In the error text an empty outcome
  // reads "empty" and spaces become underscores. Members an outcome has no use for do not make the
  // call fail.
  const std::vector<Case> cases = {
      {{{"outcome", "up_to_date"}, {"currentVersion", "2.0.1"}, {"error", "x"}}, true, nullptr},
      {{{"outcome", "failed"}, {"error", "three short words"}}, true, nullptr},
      {{{"outcome", "update_available"}}, true, nullptr},
      {{{"outcome", ""}}, false, "unknown update check outcome: empty"},
      {{{"outcome", "Failed"}}, false, "unknown update check outcome: Failed"},
      {{{"outcome", "not a known outcome"}}, false, "unknown update check outcome: not_a_known_outcome"},
  };
  for (const auto& c : cases) {
    auto o = call("log_update_check", c.payload);
    EXPECT_EQ(o.ok, c.ok) << c.payload;
    EXPECT_EQ(o.value, c.value) << c.payload;
  }
}

TEST_F(Commands, BuiltinSummaryFlag) {
  // No hook is set yet, and that counts as not generating.
  EXPECT_EQ(call("is_builtin_summary_generating_command").value, false);
  hooks->summary_generating = [] { return true; };
  EXPECT_EQ(call("is_builtin_summary_generating_command").value, true);
}

TEST_F(Commands, AppStateIsManagedOnceAndCachesCredits) {
  auto first = std::make_shared<app::AppState>(nullptr);
  EXPECT_FALSE(first->read_summary_credits_cache().has_value());
  EXPECT_TRUE(app::manage_app_state(ctx, first));
  // The second object is refused and the first stays managed; the pointer comparison below proves
  // it is the same one.
  EXPECT_FALSE(app::manage_app_state(ctx, std::make_shared<app::AppState>(nullptr)));
  EXPECT_EQ(ctx.states().get<app::AppState>(), first);

  first->update_summary_credits_cache({"pro", 3, 10, false});
  // An update replaces the whole record; no field of the "pro" entry survives.
  first->update_summary_credits_cache({"free", 1, 5, true});
  auto cached = first->read_summary_credits_cache();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, (app::SummaryCredits{"free", 1, 5, true}));
}

}  // namespace
