// The onboarding status: its reading rules, the store file (a fresh
// install, values that do not convert, a save that fails), and the four
// commands through the dispatcher.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "core/atomic_file.hpp"
#include "core/record_reader.hpp"
#include "core/runtime.hpp"
#include "core/time_format.hpp"
#include "shell/onboarding.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
// The fixture calls this on a new context in SetUp; the tests then reach the onboarding commands
// by name through that context's dispatcher.
void register_shell(AppContext& ctx);
}

using namespace corvane;
using namespace corvane::shell;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A status the reader accepts unchanged, parsed anew on each call so callers can alter their copy.
// Step 4 with `completed` false differs from both the default (step 1) and a completed status
// (step 9), so a check on the step shows which of the three was read.
json valid_status() {
  return json::parse(R"({
    "version": "1.0", "completed": false, "current_step": 4,
    "completed_steps": {"welcome": true, "permissions": true, "llm_choice": false, "ollama_setup": false,
                        "model_download": false, "completion": false, "pro_features": false, "all_set": false},
    "step_data": {"llm_choice": "ollama", "ollama_installed": true, "permissions": {"microphone": "granted"}},
    "last_updated": "2025-01-01T00:00:00+00:00"})");
}

// An empty result means the value was accepted. Only RecordError is turned into text; an exception
// of another type escapes and fails the test.
std::string read_error(const json& v) {
  try {
    (void)onboarding_status_from_json(v);
    return "";
  } catch (const RecordError& e) {
    return e.what();
  }
}

TEST(OnboardingStatus, ReadingRules) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"as given", [](json&) {}, ""},
      {"unknown members are ignored", [](json& v) { v["extra"] = 1; }, ""},
      {"llm_choice null", [](json& v) { v["step_data"]["llm_choice"] = nullptr; }, ""},
      {"llm_choice missing", [](json& v) { v["step_data"].erase("llm_choice"); }, ""},
      {"llm_choice a number", [](json& v) { v["step_data"]["llm_choice"] = 3; }, "expected"},
      {"permissions any value", [](json& v) { v["step_data"]["permissions"] = json::array({1, "x", nullptr}); }, ""},
      {"permissions null", [](json& v) { v["step_data"]["permissions"] = nullptr; }, ""},
      {"missing last_updated", [](json& v) { v.erase("last_updated"); }, "missing field `last_updated`"},
      {"missing nested step", [](json& v) { v["completed_steps"].erase("all_set"); }, "missing field `all_set`"},
      {"step 255", [](json& v) { v["current_step"] = 255; }, ""},
      {"step 256", [](json& v) { v["current_step"] = 256; }, "u8"},
      {"step -1", [](json& v) { v["current_step"] = -1; }, "u8"},
      {"step 2.5", [](json& v) { v["current_step"] = 2.5; }, "u8"},
      {"completed as text", [](json& v) { v["completed"] = "true"; }, "expected"},
      {"version as boolean", [](json& v) { v["version"] = true; }, "expected"},
      {"not a record", [](json& v) { v = "status"; }, "struct OnboardingStatus"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so a member erased by one row is back for the next.
    json v = valid_status();
    c.change(v);
    const auto error = read_error(v);
    // An accepted row needs exactly no error, while a refused row only needs its fragment
    // somewhere in the message: "u8" covers 256, -1 and 2.5 without fixing the rest of the
    // wording.
    if (c.error.empty())
      EXPECT_EQ(error, "") << c.name;
    else
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
  // The array form lists the members in record order, nested records either way.
  json v = valid_status();
  // Position alone identifies a member here. The step data is given as an array and the completed
  // steps as an object, so one value covers both nested forms.
  json array = json::array({v["version"], v["completed"], v["current_step"], v["completed_steps"],
                            json::array({"ollama", true, v["step_data"]["permissions"]}), v["last_updated"]});
  EXPECT_EQ(onboarding_status_from_json(array), onboarding_status_from_json(v));
  json short_array = array;
  // Drops `last_updated`, the sixth element, so the message must count the 5 that remain.
  short_array.erase(short_array.size() - 1);
  EXPECT_EQ(read_error(short_array), "invalid length 5, expected struct OnboardingStatus with 6 elements");
  json long_array = array;
  long_array.push_back(1);
  EXPECT_NE(read_error(long_array), "");
  // Written back: every member in record order, an absent llm_choice as null.
  OnboardingStatus s;
  // The only member set by hand; the rest of the expected text below is the defaults of a new
  // status, with step 1 and each flag false.
  s.last_updated = "t";
  // Compared as text, because comparing parsed objects would not show a change in member order.
  EXPECT_EQ(to_json(s).dump(),
            R"({"version":"1.0","completed":false,"current_step":1,"completed_steps":{"welcome":false,)"
            R"("permissions":false,"llm_choice":false,"ollama_setup":false,"model_download":false,"completion":false,)"
            R"("pro_features":false,"all_set":false},"step_data":{"llm_choice":null,"ollama_installed":false,)"
            R"("permissions":{"microphone":"not_determined","systemAudio":"not_determined",)"
            R"("screenRecording":"not_determined"}},"last_updated":"t"})");
}

// Each test gets its own directory, sink and context, so nothing stored by one test is seen by
// another. The commands and `file()` work on the same directory, which lets a test compare a
// command's answer with the bytes on disk.
class Onboarding : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = std::make_unique<app::AppContext>(dir.path(), sink, std::make_shared<Runtime>(2));
    app::register_shell(*ctx);
  }
  app::Outcome invoke(const std::string& name, json payload = json::object()) {
    return ctx->dispatcher().invoke(name, std::move(payload));
  }
  fs::path file() const { return dir.path() / kOnboardingFile; }
  // A missing file is read as the text "null", so looking up members in the result gives null.
  // Text that is not JSON gives a discarded value instead of an exception, because exceptions are
  // turned off in the parse.
  json stored() const { return json::parse(read_file(file()).value_or("null"), nullptr, false); }

  test::TempDir dir;
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  // Declared last, so it is destroyed first, while the sink and the directory it was built on
  // still exist.
  std::unique_ptr<app::AppContext> ctx;
};

TEST_F(Onboarding, FreshInstallSaveCompleteAndReset) {
  // The store is also used directly because it answers differently from the command: with no file,
  // `load()` gives the default status, while `get_onboarding_status` gives null.
  OnboardingStore store(dir.path());
  auto fresh = store.load();
  EXPECT_EQ(fresh.version, "1.0");
  EXPECT_EQ(fresh.current_step, 1);
  EXPECT_FALSE(fresh.completed);
  EXPECT_TRUE(parse_rfc3339(fresh.last_updated)) << fresh.last_updated;
  EXPECT_NE(fresh.last_updated.find("+00:00"), std::string::npos);
  EXPECT_EQ(invoke("get_onboarding_status").value, nullptr);
  EXPECT_FALSE(fs::exists(file())) << "loading never creates the store";

  // A save stamps the time, whatever the front end sent.
  json sent = valid_status();
  // "x" is not an RFC 3339 time, so the parse check below passes only if the save replaced it.
  sent["last_updated"] = "x";
  ASSERT_TRUE(invoke("save_onboarding_status_cmd", {{"status", sent}}).ok);
  json got = invoke("get_onboarding_status").value;
  EXPECT_TRUE(parse_rfc3339(got["last_updated"].get<std::string>())) << got.dump();
  EXPECT_EQ(got["step_data"]["llm_choice"], "ollama");
  // Read from the file and not through a command: on disk the record sits under a `status` member.
  EXPECT_EQ(stored()["status"]["current_step"], 4);

  // Completion keeps what was saved and marks the end.
  ASSERT_TRUE(invoke("complete_onboarding").ok);
  got = invoke("get_onboarding_status").value;
  EXPECT_EQ(got["completed"], true);
  // The save had step 4 and `all_set` false, so 9 and true come from the completion, while
  // `welcome` and `ollama_installed` can only have come from the save.
  EXPECT_EQ(got["current_step"], 9);
  EXPECT_EQ(got["completed_steps"]["all_set"], true);
  EXPECT_EQ(got["completed_steps"]["welcome"], true);
  EXPECT_EQ(got["step_data"]["ollama_installed"], true);

  // A save of `completed` false reopens it; a reset forgets it, twice in a row too.
  sent["completed"] = false;
  ASSERT_TRUE(invoke("save_onboarding_status_cmd", {{"status", sent}}).ok);
  EXPECT_EQ(invoke("get_onboarding_status").value["completed"], false);
  ASSERT_TRUE(invoke("reset_onboarding_status_cmd").ok);
  // The second reset finds no status left to remove and must still succeed.
  ASSERT_TRUE(invoke("reset_onboarding_status_cmd").ok);
  EXPECT_EQ(invoke("get_onboarding_status").value, nullptr);

  // Completing a fresh install stores the completed default.
  ASSERT_TRUE(invoke("complete_onboarding").ok);
  got = invoke("get_onboarding_status").value;
  EXPECT_EQ(got["completed"], true);
  EXPECT_EQ(got["current_step"], 9);
  // The status before the reset had `welcome` true, so false shows that the completion started
  // from the default and not from forgotten data.
  EXPECT_EQ(got["completed_steps"]["welcome"], false);

  // A status the argument reader refuses is never saved.
  json bad = valid_status();
  bad.erase("completed");
  auto refused = invoke("save_onboarding_status_cmd", {{"status", bad}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "invalid args `status` for command `save_onboarding_status_cmd`: missing field `completed`");
  // Still the status completed above: the refused save left it in place.
  EXPECT_EQ(invoke("get_onboarding_status").value["completed"], true);
}

// A status that is present but does not convert reads as the default with step 1; only an absent
// status reads as null.
TEST_F(Onboarding, StoredValuesThatDoNotConvertReadAsTheDefault) {
  struct Case {
    std::string name, file_text;
  };
  const std::vector<Case> cases = {
      {"a member missing", R"({"status": {"version": "1.0"}})"},
      {"step out of range", json{{"status", [] {
                                    auto v = valid_status();
                                    // 256 is one past the u8 range of 0 to 255 and the other
                                    // members stay valid, so the step alone stops the conversion.
                                    v["current_step"] = 256;
                                    return v;
                                  }()}}.dump()},
      {"a repeated member", R"({"status": {"version": "1.0", "version": "2.0"}})"},
  };
  for (const auto& c : cases) {
    // One context serves all the rows, so each read has to follow the file just written and not
    // what the previous row's completion left behind.
    ASSERT_TRUE(write_file_atomically(file(), c.file_text));
    auto got = invoke("get_onboarding_status");
    ASSERT_TRUE(got.ok) << c.name;
    EXPECT_EQ(got.value["current_step"], 1) << c.name << ": the default, not null";
    EXPECT_EQ(read_file(file()).value_or(""), c.file_text) << c.name << ": left as it was";
    // Completing replaces it with the completed default.
    ASSERT_TRUE(invoke("complete_onboarding").ok) << c.name;
    EXPECT_EQ(stored()["status"]["current_step"], 9) << c.name;
  }
  // A store file that is no JSON at all holds no status; the next save replaces it.
  ASSERT_TRUE(write_file_atomically(file(), "not json"));
  EXPECT_EQ(invoke("get_onboarding_status").value, nullptr);
  ASSERT_TRUE(invoke("complete_onboarding").ok);
  EXPECT_EQ(stored()["status"]["completed"], true);
}

// A save whose file write fails is reported, and what is read afterwards is
// what the file holds: the status saved before.
TEST_F(Onboarding, AFailedSaveIsReportedAndChangesNothing) {
  ASSERT_TRUE(invoke("save_onboarding_status_cmd", {{"status", valid_status()}}).ok);
  const std::string before = read_file(file()).value_or("");
  {
    // The block bounds the limit's lifetime; the reads after it run without it.
    test::FileSizeLimit limit(16);  // the new file cannot be written
    auto failed = invoke("complete_onboarding");
    ASSERT_FALSE(failed.ok);
    // `rfind` with position 0 can match only at the start, so 0 means the message begins with this
    // text. The reason that follows it is left open.
    EXPECT_EQ(failed.value.get<std::string>().rfind("Failed to complete onboarding: Failed to save onboarding store to disk: ", 0), 0u)
        << failed.value;
    auto save = invoke("save_onboarding_status_cmd", {{"status", valid_status()}});
    ASSERT_FALSE(save.ok);
    EXPECT_EQ(save.value.get<std::string>().rfind("Failed to save onboarding status: Failed to save onboarding store to disk: ", 0), 0u);
  }
  EXPECT_EQ(read_file(file()).value_or(""), before);
  auto got = invoke("get_onboarding_status").value;
  EXPECT_EQ(got["completed"], false) << "memory and file agree: the completion did not happen";
  // Step 4 is from the save before the limit; 9 would mean the failed completion was still visible
  // to readers.
  EXPECT_EQ(got["current_step"], 4);
}

// Completion and saves from the front end run one at a time: a completed
// status on disk always carries its step and flag together.
TEST_F(Onboarding, CompletionAndSavesDoNotInterleave) {
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; i < 60; ++i) {
      json s = valid_status();
      // Runs from 1 to 8 and starts again (i = 7 gives 8, i = 8 gives 1), so a 9 in the file can
      // only come from a completion.
      s["current_step"] = 1 + i % 8;
      s["step_data"]["llm_choice"] = "s" + std::to_string(i);
      EXPECT_TRUE(invoke("save_onboarding_status_cmd", {{"status", s}}).ok);
    }
    done = true;
  });
  while (!done) {
    // EXPECT and not ASSERT: an ASSERT would return from the test while `saver` is still joinable,
    // and destroying a joinable thread ends the program.
    EXPECT_TRUE(invoke("complete_onboarding").ok);
    // Read past the dispatcher while the other thread may be saving, so the file has to be whole
    // at any moment. Either writer may have been last, which is why only a completed status is
    // checked.
    json s = stored()["status"];
    if (s["completed"] == true) {
      EXPECT_EQ(s["current_step"], 9);
      EXPECT_EQ(s["completed_steps"]["all_set"], true);
    }
  }
  saver.join();
  ASSERT_TRUE(invoke("complete_onboarding").ok);
  // A completion that read the status before a save and wrote it after would bring back an older
  // choice. With i = 59 the last save, anything but "s59" means a save was lost.
  EXPECT_EQ(stored()["status"]["step_data"]["llm_choice"], "s59") << "completion kept the last save's choices";
}

}  // namespace
