// Feature flag resolution: policy file > environment > local file > default.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "config/feature_flags.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace corvane::config;
namespace fs = std::filesystem;

namespace {

// Sets up flag sources as real files and environment variables, resolves the flags, and checks the
// value, the winning source and the warnings. A Sources object holds one such set in a temporary
// folder, and each load() reads it afresh, so a test can add a source and load again. Variable
// names are built here from the flag's own name, as in CORVANE_FLAG_TRUTH_WRITER for truth_writer.
// The table test makes a new Sources for each case so that no case sees the sources of another.
std::string env_name(Flag f) {
  std::string n = "CORVANE_FLAG_";
  for (char c : flag_name(f)) n += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return n;
}

// A file that was not written simply does not exist, which is how a test leaves a source out. The
// guards are held by pointer, so growing the vector does not move the guards themselves.
struct Sources {
  test::TempDir dir;
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  // Puts a guard without a value over each flag's variable, so settings in the shell that runs the
  // tests cannot change the results. The cast relies on the flags being numbered from 0 to
  // kFlagCount - 1.
  Sources() {
    for (std::size_t i = 0; i < kFlagCount; ++i)
      env.push_back(std::make_unique<test::ScopedEnv>(env_name(static_cast<Flag>(i)), std::nullopt));
  }
  void file(const std::string& text) { std::ofstream(dir / "feature_flags.json") << text; }
  void policy(const std::string& text) { std::ofstream(dir / "policy.json") << text; }
  void set_env(Flag f, const std::string& v) { env.push_back(std::make_unique<test::ScopedEnv>(env_name(f), v)); }
  // Passes the policy path explicitly, so the policy comes from the temporary folder too.
  FeatureFlags load() const { return feature_flags(FlagSources{dir.path(), dir / "policy.json"}); }
};

}  // namespace

TEST(FeatureFlags, NoSourcesGiveTheDefaults) {
  Sources s;
  auto flags = s.load();
  ASSERT_EQ(flags.flags.size(), kFlagCount);
  EXPECT_TRUE(flags.warnings.empty());
  for (const auto& r : flags.flags) {
    EXPECT_EQ(r.source, FlagSource::Default) << flag_name(r.flag);
    EXPECT_FALSE(differs_from_default(r));
  }
  EXPECT_TRUE(flags.boolean(Flag::TruthWriter));
  EXPECT_FALSE(flags.boolean(Flag::StopWaitForBacklog));
  EXPECT_TRUE(flags.boolean(Flag::CoreFinalize));
  EXPECT_EQ(flags.number(Flag::LiveQueueBoundSeconds), 45);
  EXPECT_EQ(flags.text(Flag::AudioPipeline), "truth");
  EXPECT_EQ(flags.text(Flag::EngineHost), "sidecar");
  EXPECT_EQ(flags.text(Flag::DeviceObserver), "observer");
  // The summary lists only flags that differ from their defaults, so here it is empty.
  EXPECT_EQ(feature_flags_summary(flags), "");
  // Without an app data folder and policy file the sources are simply absent.
  EXPECT_TRUE(feature_flags(FlagSources{std::nullopt, ""}).warnings.empty());
}

TEST(FeatureFlags, PrecedenceTable) {
  // An empty policy or file string means that the file is not written, so this table cannot
  // express an empty file. The warnings are compared as a whole list, so {} asserts that there
  // were none.
  struct Case {
    const char* name;
    std::string policy;  // empty: no policy file
    std::vector<std::pair<Flag, std::string>> env;
    std::string file;  // empty: no local file
    Flag flag;
    FlagValue value;
    FlagSource source;
    std::vector<std::string> warnings;
  };
  // A rejected value costs one warning, and resolution then goes on to the next source: -5 from
  // the environment is refused and the file's 60 is used. A variable set to an empty string counts
  // as an invalid value and not as an absent one. For boolean flags the number 1 means true, while
  // 2 and 0.5 are refused. The last case differs: a JSON false in the policy is passed over
  // without a warning.
  const Case cases[] = {
      {"env beats file", "", {{Flag::TruthWriter, "off"}}, R"({"truth_writer":true})", Flag::TruthWriter, false,
       FlagSource::EnvOverride, {}},
      {"policy beats file", R"({"Flags":{"stop_wait_for_backlog":1}})", {}, R"({"stop_wait_for_backlog":false})",
       Flag::StopWaitForBacklog, true, FlagSource::ManagedPolicy, {}},
      {"policy beats env", R"({"Flags":{"audio_pipeline":"legacy"}})", {{Flag::AudioPipeline, "truth"}}, "",
       Flag::AudioPipeline, std::string("legacy"), FlagSource::ManagedPolicy, {}},
      {"invalid policy value falls through", R"({"Flags":{"stop_wait_for_backlog":2}})", {},
       R"({"stop_wait_for_backlog":true})", Flag::StopWaitForBacklog, true, FlagSource::LocalFile,
       {"flag stop_wait_for_backlog from managed_policy has an invalid value Number(2.0); ignored"}},
      {"policy list of strings is text", R"({"Flags":{"device_observer":["legacy"]}})", {}, "", Flag::DeviceObserver,
       std::string("legacy"), FlagSource::ManagedPolicy, {}},
      {"env number with blanks", "", {{Flag::LiveQueueBoundSeconds, " 90 "}}, "", Flag::LiveQueueBoundSeconds, 90.0,
       FlagSource::EnvOverride, {}},
      {"env negative number", "", {{Flag::LiveQueueBoundSeconds, "-5"}}, R"({"live_queue_bound_seconds":60})",
       Flag::LiveQueueBoundSeconds, 60.0, FlagSource::LocalFile,
       {"flag live_queue_bound_seconds from env_override has an invalid value Text(\"-5\"); ignored"}},
      {"env infinite number", "", {{Flag::LiveQueueBoundSeconds, "inf"}}, "", Flag::LiveQueueBoundSeconds, 45.0,
       FlagSource::Default,
       {"flag live_queue_bound_seconds from env_override has an invalid value Text(\"inf\"); ignored"}},
      {"env text", "", {{Flag::LiveQueueBoundSeconds, "abc"}}, "", Flag::LiveQueueBoundSeconds, 45.0,
       FlagSource::Default,
       {"flag live_queue_bound_seconds from env_override has an invalid value Text(\"abc\"); ignored"}},
      {"env text flag normalised", "", {{Flag::DeviceObserver, " Legacy "}}, "", Flag::DeviceObserver,
       std::string("legacy"), FlagSource::EnvOverride, {}},
      {"env boolean words", "", {{Flag::SleepPause, "No"}}, "", Flag::SleepPause, false, FlagSource::EnvOverride, {}},
      {"env empty text", "", {{Flag::CpuCheck, ""}}, "", Flag::CpuCheck, true, FlagSource::Default,
       {"flag cpu_check from env_override has an invalid value Text(\"\"); ignored"}},
      {"file capitals", "", {}, R"({"audio_pipeline":"LEGACY"})", Flag::AudioPipeline, std::string("legacy"),
       FlagSource::LocalFile, {}},
      {"file unaccepted text", "", {}, R"({"engine_host":"legacy"})", Flag::EngineHost, std::string("sidecar"),
       FlagSource::Default, {"flag engine_host from local_file has an invalid value Text(\"legacy\"); ignored"}},
      {"file boolean for text flag", "", {}, R"({"device_observer":true})", Flag::DeviceObserver,
       std::string("observer"), FlagSource::Default,
       {"flag device_observer from local_file has an invalid value Bool(true); ignored"}},
      {"file unknown name", "", {}, R"({"Truth_Writer":false})", Flag::TruthWriter, true, FlagSource::Default,
       {"feature_flags.json: unknown flag name \"Truth_Writer\" ignored"}},
      {"file array", "", {{Flag::TruthWriter, "1"}}, "[1]", Flag::TruthWriter, true, FlagSource::EnvOverride,
       {"feature_flags.json is corrupt (invalid type: sequence, expected a map at line 1 column 3); local flag source "
        "ignored"}},
      {"file number one", "", {}, R"({"truth_writer":1})", Flag::TruthWriter, true, FlagSource::LocalFile, {}},
      {"file number half", "", {}, R"({"truth_writer":0.5})", Flag::TruthWriter, true, FlagSource::Default,
       {"flag truth_writer from local_file has an invalid value Number(0.5); ignored"}},
      {"file null", "", {}, R"({"core_finalize":null})", Flag::CoreFinalize, true, FlagSource::Default,
       {"feature_flags.json: flag core_finalize has an unsupported value type; ignored"}},
      {"policy of another type gives nothing", R"({"Flags":{"core_finalize":false}})", {}, "", Flag::CoreFinalize,
       true, FlagSource::Default, {}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to each failure message below, as all cases share the same assertions.
    SCOPED_TRACE(c.name);
    Sources s;
    if (!c.policy.empty()) s.policy(c.policy);
    if (!c.file.empty()) s.file(c.file);
    for (const auto& [f, v] : c.env) s.set_env(f, v);
    auto flags = s.load();
    const auto& r = flags.get(c.flag);
    EXPECT_EQ(r.value, c.value) << debug_form(r.value);
    EXPECT_EQ(r.source, c.source) << flag_source_name(r.source);
    EXPECT_EQ(flags.warnings, c.warnings);
  }
}

TEST(FeatureFlags, BrokenSourcesAreWarnedAndSkipped) {
  Sources s;
  s.file("{\"truth_writer\": tr");
  s.policy("nope");
  s.set_env(Flag::TruthWriter, "no");
  auto flags = s.load();
  EXPECT_FALSE(flags.boolean(Flag::TruthWriter));
  // Both broken files are reported even though the environment decides this flag. The local file's
  // warning comes first, although the policy has the higher precedence.
  ASSERT_EQ(flags.warnings.size(), 2u);
  EXPECT_EQ(flags.warnings[0].rfind("feature_flags.json is corrupt (", 0), 0u) << flags.warnings[0];
  EXPECT_EQ(flags.warnings[1].rfind("policy.json is corrupt (", 0), 0u) << flags.warnings[1];

  Sources u;
  // A folder in the file's place exists but cannot be read as one, which is reported as unreadable
  // and not as corrupt.
  fs::create_directories(u.dir / "feature_flags.json");
  auto w = u.load().warnings;
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("feature_flags.json is unreadable (", 0), 0u) << w[0];
}

TEST(FeatureFlags, SummaryLine) {
  Sources s;
  s.file(R"({"live_queue_bound_seconds":60})");
  EXPECT_EQ(feature_flags_summary(s.load()), "[FLAGS] live_queue_bound_seconds=60 (local_file)");
  s.set_env(Flag::AudioPipeline, "legacy");
  s.set_env(Flag::TruthWriter, "false");
  s.set_env(Flag::CoreFinalize, "on");  // equal to its default: not listed
  // The order is not the order of setting: audio_pipeline was set before truth_writer, yet it is
  // listed after it.
  EXPECT_EQ(feature_flags_summary(s.load()),
            "[FLAGS] truth_writer=false (env_override) audio_pipeline=legacy (env_override) "
            "live_queue_bound_seconds=60 (local_file)");
  // The debug form escapes quotes inside the text, so a value in a warning has a clear end.
  EXPECT_EQ(debug_form(FlagValue(std::string("a\"b"))), "Text(\"a\\\"b\")");
  EXPECT_EQ(debug_form(FlagValue(1e300)), "Number(1e300)");
  // In JSON a source has the same name as in the warnings and the summary.
  EXPECT_EQ(nlohmann::ordered_json(FlagSource::ManagedPolicy), "managed_policy");
}
