// The configuration commands through the real dispatcher, the start-up step,
// and corvane-invoke end to end.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <future>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/persistence/metadata_file.hpp"
#include "config/config_files.hpp"
#include "config/meeting_speaker_labels.hpp"
#include "core/runtime.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
// Calls the configuration commands by name through an AppContext's dispatcher and compares the
// replies, and the files they leave in a temporary data folder, with exact expected values. The
// fixture registers the commands on a new context for each test, so call() needs only a name and a
// JSON payload. Commands that depend on managed state get it in mid-test: an in-memory SQLite
// table serves as the meeting folder source, and a counting struct as the detector. The last test
// starts the corvane-invoke program several times in an isolated home, so there only the files
// carry a value from one step to the next.
void register_config(AppContext& ctx);
}

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are, which the exact comparisons of written files rely on. A
// file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The meetings table of a real SQLite database.
class SqliteFolders : public config::MeetingFolderQuery {
 public:
  // A ":memory:" database belongs to its connection, so each instance starts with an empty table
  // and closing the connection discards it.
  explicit SqliteFolders(fs::path root) : root_(std::move(root)) {
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_, "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, folder_path TEXT)", nullptr,
                 nullptr, nullptr);
  }
  ~SqliteFolders() override { sqlite3_close(db_); }
  // A missing folder is bound as SQL NULL, not as an empty string. That is what lets
  // query_folder_path tell a meeting without a folder from a meeting that does not exist.
  // SQLITE_TRANSIENT makes SQLite take its own copy of the bound text.
  void add(const std::string& id, std::optional<std::string> folder) {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db_, "INSERT INTO meetings (id, title, folder_path) VALUES (?, 'm', ?)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (folder) sqlite3_bind_text(st, 2, folder->c_str(), -1, SQLITE_TRANSIENT);
    else sqlite3_bind_null(st, 2);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  // Has three ordinary outcomes: a row with a folder sets both fields, a row holding NULL sets
  // only found, and SQLITE_DONE means no such id and returns the Row untouched. Other step results
  // become an Error.
  config::Result<Row> query_folder_path(const std::string& id) override {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT folder_path FROM meetings WHERE id = ?", -1, &st, nullptr) != SQLITE_OK)
      return config::Error::failed(sqlite3_errmsg(db_));
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    Row row;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      row.found = true;
      // sqlite3_column_text returns a null pointer for a NULL column, and a string must not be
      // built from that, so the type is checked first.
      if (sqlite3_column_type(st, 0) != SQLITE_NULL)
        row.folder_path = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    } else if (rc != SQLITE_DONE) {
      // The message is copied before the statement is finalized, because SQLite owns the buffer
      // and a later call on the connection may overwrite it.
      std::string e = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      return config::Error::failed(e);
    }
    sqlite3_finalize(st);
    return row;
  }
  fs::path recordings_root() override { return root_; }

 private:
  sqlite3* db_ = nullptr;
  fs::path root_;
};

// The order of the members matters: data is built from tmp, and ctx from data, sink and runtime.
// Destruction runs the other way, so the context is gone before its folder is. data is only a path
// here; nothing in the fixture creates the folder.
class ConfigCommands : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path data = tmp / "data";
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2);
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  app::AppContext ctx{data, sink, runtime};
  void SetUp() override { app::register_config(ctx); }
  // On success the Outcome has ok set and carries the reply in value; on failure value holds the
  // error text, which is why tests compare value with a string.
  app::Outcome call(const std::string& name, json payload = json::object()) {
    return ctx.dispatcher().invoke(name, std::move(payload));
  }
};

}  // namespace

TEST_F(ConfigCommands, TheCommandTableOfTheArea) {
  const char* names[] = {
      "get_audio_player_config", "get_custom_words_config", "get_feature_discovery_state", "get_global_shortcut_config",
      "get_initial_prompt_config", "get_meeting_detection_config", "get_meeting_speaker_labels", "get_pill_enabled",
      "get_resolved_speaker_labels", "get_speaker_diarization_config", "get_speaker_diarization_effective_config",
      "get_speaker_identification_config", "get_vad_config", "mark_feature_chosen", "mark_whats_new_dismissed",
      "mark_whats_new_seen", "save_audio_player_config", "save_custom_words_config", "save_global_shortcut_config",
      "save_initial_prompt_config", "save_meeting_detection_config", "save_meeting_speaker_labels",
      "save_speaker_diarization_config", "save_speaker_identification_config", "save_vad_config", "set_pill_enabled"};
  // The count and the loop work together. The loop finds a command that has disappeared, and the
  // count of 26 finds one that was added without being listed here.
  EXPECT_EQ(ctx.dispatcher().names().size(), std::size(names));
  for (const char* n : names) EXPECT_TRUE(ctx.dispatcher().contains(n)) << n;
}

TEST_F(ConfigCommands, GetAndSave) {
  auto r = call("get_vad_config");
  ASSERT_TRUE(r.ok);
  // Compared as text because two parsed json objects are equal whatever the order of their keys,
  // and the order is part of what is checked.
  EXPECT_EQ(r.value.dump(),
            R"({"enabled":true,"prefill_frames":14,"onset_frames":1,"hangover_frames":14,"speech_threshold":0.3,)"
            R"("silence_threshold":0.2,"redemption_time_ms":500})");  // the record's field order
  // Reading the defaults must not create the data folder.
  EXPECT_FALSE(fs::exists(data));

  // A record may also be given as an array, with its elements taken in field order. The second
  // element, 20, therefore lands in prefill_frames, as the next get shows.
  r = call("save_vad_config", {{"config", json::parse("[false,20,2,10,0.5,0.25,800]")}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(call("get_vad_config").value["prefill_frames"], 20);

  // A refused argument never reaches the body; the file stays as it was.
  auto before = slurp(data / "vad_config.json");
  r = call("save_vad_config", {{"config", {{"enabled", true}, {"prefill_frames", 14.5}}}});
  ASSERT_FALSE(r.ok);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(r.value.get<std::string>().rfind("invalid args `config` for command `save_vad_config`: ", 0), 0u)
      << r.value.dump();
  r = call("save_vad_config", json::object());
  EXPECT_EQ(r.value, "invalid args `config` for command `save_vad_config`: command save_vad_config missing required key config");
  EXPECT_EQ(slurp(data / "vad_config.json"), before);

  r = call("save_audio_player_config", {{"config", {{"enabled", "no"}}}});
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(call("save_audio_player_config", {{"config", json::array({false})}}).ok);
  EXPECT_EQ(call("get_audio_player_config").value, json::parse(R"({"enabled":false})"));

  // An empty prompt is a value of its own and is kept, whereas leaving default_prompt out makes
  // the save fail.
  ASSERT_TRUE(call("save_initial_prompt_config", {{"config", {{"enabled", true}, {"default_prompt", ""}}}}).ok);
  EXPECT_EQ(call("get_initial_prompt_config").value, json::parse(R"({"enabled":true,"default_prompt":""})"));
  EXPECT_FALSE(call("save_initial_prompt_config", {{"config", {{"enabled", true}}}}).ok);

  // The inner array gives two of a word's three fields. The absent threshold reads back as null,
  // just like the category that was given as null.
  ASSERT_TRUE(call("save_custom_words_config",
                   {{"config", json::parse(R"({"enabled":true,"matching_threshold":0.3,"words":[["x",null]]})")}})
                  .ok);
  EXPECT_EQ(call("get_custom_words_config").value["words"], json::parse(R"([{"word":"x","category":null,"threshold":null}])"));

  ASSERT_TRUE(call("save_speaker_diarization_config", {{"config", {{"enabled", true}}}}).ok);
  EXPECT_EQ(call("get_speaker_diarization_effective_config").value,
            json::parse(R"({"preferenceEnabled":true,"effectivelyEnabled":true,"configured":true})"));
  EXPECT_FALSE(call("save_speaker_diarization_config", {{"config", json::array({true, false})}}).ok);

  // Labels saved by the user are what the next get returns.
  json sid = {{"enabled", true}, {"detection_method", "channel"}, {"host_label", "Me"}, {"guest_label", "Them"},
              {"rms_hysteresis", 1.1}};
  ASSERT_TRUE(call("save_speaker_identification_config", {{"config", sid}}).ok);
  EXPECT_EQ(call("get_speaker_identification_config").value, sid);
  // rms_hysteresis has no default on a save, so the same payload that was accepted above is
  // refused without it.
  sid.erase("rms_hysteresis");
  EXPECT_FALSE(call("save_speaker_identification_config", {{"config", sid}}).ok);

  // A broken file is a clear error and stays as it was.
  std::ofstream(data / "global_shortcut_config.json") << "{oops";
  r = call("get_global_shortcut_config");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("Failed to parse global shortcut config: ", 0), 0u);
  // The pill state lives in the same file, so the damage is reported here too and is not passed
  // off as false.
  EXPECT_EQ(call("get_pill_enabled").value.get<std::string>().rfind("Failed to parse", 0), 0u);
  EXPECT_EQ(slurp(data / "global_shortcut_config.json"), "{oops");
}

TEST_F(ConfigCommands, ShortcutDiscoveryAndDetection) {
  EXPECT_EQ(call("get_global_shortcut_config").value,
            json::parse(R"({"enabled":false,"custom_shortcut":null,"floating_button_position":{"vertical":"top",)"
                        R"("horizontal":"center"},"pill_position_pt":null,"pill_enabled":null})"));
  EXPECT_EQ(call("get_pill_enabled").value, false);
  // While pill_enabled is null the pill follows enabled, so this save turns get_pill_enabled from
  // false to true. Once set_pill_enabled has stored false, that explicit choice wins although
  // enabled is still true.
  ASSERT_TRUE(call("save_global_shortcut_config", {{"config", {{"enabled", true}}}}).ok);
  EXPECT_EQ(call("get_pill_enabled").value, true);
  ASSERT_TRUE(call("set_pill_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(call("get_pill_enabled").value, false);
  EXPECT_FALSE(call("set_pill_enabled", {{"enabled", "no"}}).ok);

  EXPECT_EQ(call("mark_feature_chosen", {{"feature", "nope"}}).value, "Unknown discovery feature key: nope");
  ASSERT_TRUE(call("mark_feature_chosen", {{"feature", "auto_record_end"}}).ok);
  ASSERT_TRUE(call("mark_whats_new_seen", {{"version", "2.0"}}).ok);
  ASSERT_TRUE(call("mark_whats_new_dismissed", {{"version", "1.9"}}).ok);
  // pillConfigured is true although the stored choice is false, because making a choice is what
  // counts. autoStopConfigured comes from the auto_record_end marker set above.
  EXPECT_EQ(call("get_feature_discovery_state").value,
            json::parse(R"({"pillConfigured":true,"autoStartConfigured":false,"autoStopConfigured":true,)"
                        R"("recordingsLocationConfigured":false,"whatsNewSeenVersion":"2.0","whatsNewDismissedVersion":"1.9"})"));

  struct Detector : config::MeetingDetectionApplier {
    std::atomic<int> calls{0};
    bool apply_meeting_detection_config(const config::MeetingDetectionConfig&) override {
      ++calls;
      return true;
    }
  };
  auto detector = std::make_shared<Detector>();
  // With no detector managed the save still succeeds, and the unregistered instance is not called.
  ASSERT_TRUE(call("save_meeting_detection_config", {{"config", {{"enabled", false}}}}).ok);
  EXPECT_EQ(detector->calls, 0);
  // Managed under the interface type and not under the local struct, which no code outside this
  // test can name.
  ctx.states().manage<config::MeetingDetectionApplier>(detector);
  // A short array fills the leading fields and leaves the others at their defaults, so the end
  // delay reads back as 60.
  ASSERT_TRUE(call("save_meeting_detection_config", {{"config", json::array({true, json::array({"zoom"})})}}).ok);
  EXPECT_EQ(detector->calls, 1);
  auto got = call("get_meeting_detection_config").value;
  EXPECT_EQ(got["ignored_apps"], json::array({"zoom"}));
  EXPECT_EQ(got["auto_record_end_delay_seconds"], 60);
  EXPECT_FALSE(call("save_meeting_detection_config", {{"config", {{"check_interval_seconds", -1}}}}).ok);
}

TEST_F(ConfigCommands, MeetingSpeakerLabels) {
  // Runs before the folder source is managed on purpose: the refusal is about the missing state,
  // whatever the meeting id is.
  auto r = call("get_meeting_speaker_labels", {{"meetingId", "m1"}});
  EXPECT_EQ(r.value,
            "state not managed for field `state` on command `get_meeting_speaker_labels`. You must call `.manage()` "
            "before using this command");

  fs::path root = tmp / "recordings";
  fs::create_directories(root / "Standup_2025-01-02_09-00");
  auto db = std::make_shared<SqliteFolders>(root);
  db->add("m1", "Standup_2025-01-02_09-00");
  db->add("m2", std::nullopt);
  fs::path outside = tmp / "elsewhere" / "Old_2024-01-01_10-00";
  fs::create_directories(outside);
  db->add("m3", outside.string());
  ctx.states().manage<config::MeetingFolderQuery>(db);

  // The first command returns what is stored for the meeting, null when there is nothing. The
  // resolved one fills the gaps from the global configuration.
  EXPECT_EQ(call("get_meeting_speaker_labels", {{"meetingId", "m1"}}).value,
            json::parse(R"({"host_label":null,"guest_label":null})"));
  EXPECT_EQ(call("get_resolved_speaker_labels", {{"meetingId", "m1"}}).value,
            json::parse(R"({"enabled":true,"host_label":"Host","guest_label":"Guest"})"));

  ASSERT_TRUE(call("save_meeting_speaker_labels", {{"meetingId", "m1"}, {"hostLabel", " Ana "}, {"guestLabel", nullptr}}).ok);
  fs::path meta = root / "Standup_2025-01-02_09-00" / "metadata.json";
  // A new file gets meeting_id and version beside the label. The null guest label writes no key at
  // all.
  EXPECT_EQ(slurp(meta), "{\n  \"host_label\": \" Ana \",\n  \"meeting_id\": \"m1\",\n  \"version\": \"1.0\"\n}");
  EXPECT_EQ(call("get_meeting_speaker_labels", {{"meetingId", "m1"}}).value["host_label"], " Ana ");
  EXPECT_EQ(call("get_resolved_speaker_labels", {{"meetingId", "m1"}}).value["host_label"], "Ana")
      << "shown as search and the API show it";

  // Other keys of metadata.json are kept; a blank label removes its key.
  std::ofstream(meta) << R"({"status":"completed","host_label":"x","guest_label":"y","truth":{"seal_pending":false}})";
  // Three blanks count as no label, so host_label disappears. The expected object also shows that
  // meeting_id and version are not added to a file that already exists.
  ASSERT_TRUE(call("save_meeting_speaker_labels", {{"meetingId", "m1"}, {"hostLabel", "   "}, {"guestLabel", "Bo"}}).ok);
  EXPECT_EQ(json::parse(slurp(meta)),
            json::parse(R"({"guest_label":"Bo","status":"completed","truth":{"seal_pending":false}})"));
  EXPECT_EQ(call("get_meeting_speaker_labels", {{"meetingId", "m1"}}).value,
            json::parse(R"({"host_label":null,"guest_label":"Bo"})"));

  // A save refuses a root that is not an object, while a get treats the same file as having no
  // labels.
  std::ofstream(meta) << "[1]";
  EXPECT_EQ(call("save_meeting_speaker_labels", {{"meetingId", "m1"}}).value, "metadata.json root is not an object");
  EXPECT_EQ(call("get_meeting_speaker_labels", {{"meetingId", "m1"}}).value,
            json::parse(R"({"host_label":null,"guest_label":null})"));

  EXPECT_EQ(call("get_meeting_speaker_labels", {{"meetingId", "  "}}).value, "meeting_id cannot be empty");
  EXPECT_EQ(call("save_meeting_speaker_labels", {{"meetingId", "nope"}}).value, "Meeting nope not found");
  // A meeting without a folder is an error for the per-meeting command, but the resolved one still
  // answers with the global labels.
  EXPECT_EQ(call("get_meeting_speaker_labels", {{"meetingId", "m2"}}).value,
            "Meeting m2 has no folder_path; per-meeting speaker labels are unavailable");
  EXPECT_EQ(call("get_resolved_speaker_labels", {{"meetingId", "m2"}}).value["guest_label"], "Guest");

  // Label saves racing with the recording's metadata writer (the same
  // writer, under the folder's lock) lose none of the writer's changes.
  fs::remove(meta);
  // Starting from an empty object means that the values checked at the end can come only from the
  // two racing loops.
  std::ofstream(meta) << "{}";
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 30; ++i)
      ASSERT_TRUE(audio::persistence::update_metadata_in_place(meta.parent_path(), [&](nlohmann::ordered_json& m) {
        m["checkpoints"] = i;
      }).value());
  });
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(config::save_meeting_speaker_labels(*db, "m1", "H" + std::to_string(i), std::string("G")));
  // Waits for the writer to finish before the file is read for the final check.
  writer.get();
  auto final_meta = json::parse(slurp(meta));
  // If either side had written back a copy read before the other's last change, checkpoints would
  // be below 30 or the label would not be H29.
  EXPECT_EQ(final_meta["checkpoints"], 30);
  EXPECT_EQ(final_meta["host_label"], "H29");

  // A broken global configuration falls back to the default labels.
  std::ofstream(data / "speaker_identification.json") << "{broken";
  EXPECT_EQ(call("get_resolved_speaker_labels", {{"meetingId", "m2"}}).value,
            json::parse(R"({"enabled":true,"host_label":"Host","guest_label":"Guest"})"));

  // Outside the recordings folder only a folder holding this meeting's metadata.json is written.
  r = call("save_meeting_speaker_labels", {{"meetingId", "m3"}, {"hostLabel", "A"}});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(fs::exists(outside / "metadata.json"));
  // The earlier refusal left no file behind. With a metadata.json naming m3 in place, the same
  // call is accepted.
  std::ofstream(outside / "metadata.json") << R"({"meeting_id":"m3"})";
  ASSERT_TRUE(call("save_meeting_speaker_labels", {{"meetingId", "m3"}, {"hostLabel", "A"}}).ok);
  EXPECT_EQ(call("get_meeting_speaker_labels", {{"meetingId", "m3"}}).value["host_label"], "A");
}

TEST_F(ConfigCommands, StartupCreatesTheDefaultFiles) {
  ASSERT_TRUE(ctx.run_startup(false));
  EXPECT_TRUE(fs::exists(data / "vad_config.json"));
  EXPECT_TRUE(fs::exists(data / "custom_words.json"));
  // Start-up writes only the VAD and custom words defaults; the initial prompt file appears with
  // its first save.
  EXPECT_FALSE(fs::exists(data / "initial_prompt.json"));
}

TEST(CorvaneInvokeConfig, GetVadConfigEndToEnd) {
  auto invoke = test::bin_dir() / "corvane-invoke";
  ASSERT_TRUE(fs::exists(invoke)) << "corvane-invoke is not built";
  // Has to outlive the child processes below, since they share its app data folder.
  test::IsolatedHome home;
  auto r = test::run_process({invoke.string(), "get_vad_config"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Other output may come before the reply, so the last match is taken and the text is parsed from
  // there to the end.
  auto pos = r.out.rfind("{\"ok\"");
  ASSERT_NE(pos, std::string::npos) << r.out;
  EXPECT_EQ(json::parse(r.out.substr(pos))["ok"]["redemption_time_ms"], 500) << r.out;
  // Only a get was requested, so these files come from the program's start-up step and not from
  // the command.
  EXPECT_TRUE(fs::exists(home.app_data() / "vad_config.json"));
  EXPECT_TRUE(fs::exists(home.app_data() / "custom_words.json"));

  // Save and get run as two processes, so 0.5 can reach the second one only through the file. The
  // value has an exact binary form, so it prints without extra digits.
  r = test::run_process({invoke.string(), "save_vad_config", R"({"config":[true,14,1,14,0.5,0.2,500]})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = test::run_process({invoke.string(), "get_vad_config"});
  EXPECT_NE(r.out.find("\"speech_threshold\":0.5"), std::string::npos) << r.out;
}
