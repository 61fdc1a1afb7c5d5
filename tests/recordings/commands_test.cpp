// The storage commands through the real dispatcher, and the launch hooks the
// area fills for the database start-up.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/persistence/metadata_file.hpp"
#include "audio/recordings/commands.hpp"
#include "audio/recordings/recordings.hpp"
#include "config/neighbours.hpp"
#include "core/process_flags.hpp"
#include "core/runtime.hpp"
#include "app_api/app_state.hpp"
#include "database/database_manager.hpp"
#include "database/launch_services.hpp"
#include "database/manager.hpp"
#include "database/setup.hpp"
#include "database/sql.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
// Declared here by hand, so the signature and namespace must match the definition, or the test
// does not link.
void register_audio_recordings(AppContext& ctx);
}

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;
namespace rec = corvane::recordings;

namespace {
// A whole application context on a temporary data folder, with the storage commands registered.
// The order of the members matters: home is set up before anything that may look up a path, data
// needs tmp, and ctx needs data, sink and runtime. Destruction runs the other way, so ctx goes
// first.
class StorageCommands : public ::testing::Test {
 protected:
  test::IsolatedHome home;
  test::TempDir tmp;
  fs::path data = tmp / "data";
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2);
  std::shared_ptr<test::CapturingSink> sink = std::make_shared<test::CapturingSink>();
  app::AppContext ctx{data, sink, runtime};
  void SetUp() override { app::register_audio_recordings(ctx); }
  // Runs a command by name as the dispatcher would for a caller. On success the outcome's value is
  // the command's result; on a refusal it holds the error text, which the transfer test compares.
  app::Outcome call(const std::string& name, json payload = json::object()) {
    return ctx.dispatcher().invoke(name, std::move(payload));
  }
};
}  // namespace

TEST_F(StorageCommands, CommandTableAndPreferences) {
  // The loop finds a missing command and the count below finds an extra one, so adding a command
  // means changing both.
  for (const char* n : {"compute_retention_preview_command", "confirm_retention_sweep",
                        "get_default_recordings_folder_path", "get_recording_preferences",
                        "get_recordings_location_info", "get_retention_config", "open_recordings_folder",
                        "select_recording_folder", "set_recording_preferences", "set_retention_config",
                        "transfer_recordings"})
    EXPECT_TRUE(ctx.dispatcher().contains(n)) << n;
  EXPECT_EQ(ctx.dispatcher().names().size(), 11u);

  auto def = rec::default_recordings_root().string();
  EXPECT_EQ(call("get_default_recordings_folder_path").value, def);
  auto got = call("get_recording_preferences");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value["recordings_root"], def);
  EXPECT_EQ(got.value["retention_mode"], "audio_only");
  EXPECT_TRUE(got.value["audio_retention_days"].is_null());

  // The form cannot change the root or the retention setting.
  json sub = {{"save_folder", "/sf"},          {"recordings_root", "/other/place"}, {"auto_save", false},
              {"file_format", "wav"},          {"audio_retention_days", 5},        {"retention_mode", "whole_meeting"},
              {"preferred_mic_device", "Mic"}};
  ASSERT_TRUE(call("set_recording_preferences", {{"preferences", sub}}).ok);
  got = call("get_recording_preferences");
  // The form was accepted, but its root and retention keys had no effect, while file format and
  // microphone from the same form were stored.
  EXPECT_EQ(got.value["recordings_root"], def);
  EXPECT_TRUE(got.value["audio_retention_days"].is_null());
  EXPECT_EQ(got.value["file_format"], "wav");
  EXPECT_EQ(got.value["preferred_mic_device"], "Mic");
  EXPECT_TRUE(fs::is_directory(def));
  auto refused = call("set_recording_preferences", {{"preferences", {{"auto_save", true}, {"file_format", "mp4"}}}});
  EXPECT_FALSE(refused.ok);

  auto on = call("set_retention_config", {{"days", 30}, {"mode", "audio_only"}});
  // Retention was unset until now, and switching it on asks for a preview first.
  EXPECT_EQ(on.value, json::parse(R"({"enabledDays":30,"mode":"audio_only","needsPreview":true})"));
  EXPECT_FALSE(call("set_retention_config", {{"days", 30}, {"mode", "everything"}}).ok);
  EXPECT_EQ(call("get_retention_config").value["enabledDays"], 30);
  // Without the database the preview is refused by the command layer.
  EXPECT_FALSE(call("compute_retention_preview_command").ok);

  // No folder picker has been supplied yet, so the command fails instead of returning an empty
  // choice.
  auto pick = call("select_recording_folder");
  EXPECT_FALSE(pick.ok);
  auto services = ctx.states().get<rec::StorageServices>();
  ASSERT_TRUE(services);
  // The registered command uses this same shared services object and reads the hook when it is
  // called, so a picker set after registration takes effect at once.
  services->select_folder = []() -> Result<std::optional<std::string>> {
    return std::optional<std::string>("/chosen");
  };
  EXPECT_EQ(call("select_recording_folder").value, "/chosen");

  std::vector<fs::path> opened;
  // The hook refers to the local list and stays in ctx after the test body ends, so nothing may
  // run the open command later than that.
  services->open_folder = [&](const fs::path& p) -> Status {
    opened.push_back(p);
    return Unit{};
  };
  fs::remove_all(def);
  EXPECT_TRUE(call("open_recordings_folder").ok);
  EXPECT_TRUE(fs::is_directory(def));  // created again before it is opened
  ASSERT_EQ(opened.size(), 1u);

  // The temporary stream is destroyed at the end of the statement, so the five bytes are on disk
  // before the size is taken. The folder was removed and created again above, so nothing else adds
  // to the total.
  std::ofstream(fs::path(def) / "f.bin") << "12345";
  auto info = call("get_recordings_location_info").value;
  EXPECT_EQ(info["path"], def);
  EXPECT_EQ(info["totalSizeBytes"], 5);
  EXPECT_TRUE(info["freeSpaceBytes"].is_number_unsigned());

  // The root is also published as a state under the config interface, and it has to agree with the
  // path the commands report.
  auto roots = ctx.states().get<config::RecordingsRootSource>();
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->recordings_root(), fs::path(def));
}

TEST_F(StorageCommands, LaunchHooksOfferTheOldDefaultFolder) {
  database::LaunchServices ls;
  rec::provide_launch_services(ctx, ls);
  ASSERT_TRUE(ls.resolve_recordings_root && ls.plan_stale_path_repair && ls.clear_transfer_leftovers &&
              ls.run_launch_retention_sweep);
  // The user moved away from the default folder, which still holds files.
  auto def = rec::default_recordings_root();
  // An entry inside the default folder is what makes it worth an offer once the root lies
  // elsewhere.
  fs::create_directories(def / "M_2025-01-01_10-00");
  auto moved = tmp / "elsewhere/corvane-recordings";
  ASSERT_TRUE(rec::PreferencesStore(data).set_recordings_root(moved));
  // The new root was saved after the hooks had been provided, so this holds only if the hook looks
  // the preference up at the call and does not keep an earlier value.
  EXPECT_EQ(ls.recordings_root(), moved);
  ls.clear_transfer_leftovers(moved);
  // Waiting for the event makes the check hold whether the offer is emitted before or after the
  // call returns.
  ASSERT_TRUE(sink->wait_for("recordings-cleanup-double-store", 1, 5000));
  EXPECT_EQ(sink->named("recordings-cleanup-double-store")[0].payload, json({{"path", def.string()}}));
}

// An offer the window could not take is logged; nothing is deleted.
TEST(CleanupOffer, AnOfferThatCannotBeDeliveredIsLogged) {
  test::IsolatedHome home;
  test::TempDir tmp;
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  // A real hub stands in for the capturing sink here, because the test needs a subscriber that
  // throws.
  auto hub = std::make_shared<EventHub>();
  // Atomic, so that the count stays correct if the event is delivered on a runtime thread while
  // the test reads it here.
  std::atomic<int> offers{0};
  hub->subscribe([&](std::string_view name, const nlohmann::ordered_json&) {
    if (name != "recordings-cleanup-double-store") return;
    // Counted before the throw, so a failed delivery still shows. The exception's text reappears
    // in brackets in the log line expected below.
    ++offers;
    throw std::runtime_error("window gone");
  });
  app::AppContext ctx(tmp / "data", hub, std::make_shared<Runtime>(1));
  app::register_audio_recordings(ctx);
  database::LaunchServices ls;
  rec::provide_launch_services(ctx, ls);
  auto def = rec::default_recordings_root();
  fs::create_directories(def / "M_2025-01-01_10-00");
  auto moved = tmp / "elsewhere/corvane-recordings";
  ASSERT_TRUE(rec::PreferencesStore(tmp / "data").set_recordings_root(moved));
  ls.clear_transfer_leftovers(moved);
  // The log line is written after the delivery has failed, so waiting for it also makes the count
  // below final for this attempt.
  ASSERT_TRUE(log.wait_for("launch cleanup: could not emit double-store offer (window gone)")) << log.text();
  // One attempt, with no second offer after the failure.
  EXPECT_EQ(offers.load(), 1);
  EXPECT_TRUE(fs::is_directory(def / "M_2025-01-01_10-00"));
}

TEST_F(StorageCommands, TransferRefusalsBeforeAnythingIsTouched) {
  auto dest = tmp / "dest";
  fs::create_directories(dest);
  {
    // The slot is shared by the kinds of storage work: a retention run holding it blocks a
    // transfer too, with the same message. The block's end gives it back, so the calls below get
    // as far as their own checks.
    auto slot = ExclusiveStorageOp::try_acquire(StorageOpKind::Retention);
    auto r = call("transfer_recordings", {{"mode", "copy"}, {"destination", dest.string()}});
    EXPECT_EQ(r.value, "A recordings transfer is already in progress");
  }
  auto saved = SESSION_PHASE.load();
  // The phase is global to the process. It is put back right after the call and before any
  // expectation, so a failing check cannot leave later tests in the recording state.
  SESSION_PHASE.store(static_cast<std::uint64_t>(SessionPhase::Recording));
  auto r = call("transfer_recordings", {{"mode", "Move"}, {"destination", dest.string()}});
  SESSION_PHASE.store(saved);
  EXPECT_EQ(r.value, "Cannot transfer recordings while a recording is in progress");
  EXPECT_EQ(call("transfer_recordings", {{"mode", "copy"}, {"destination", "relative/dir"}}).value,
            "could not resolve src/dst paths: destination is not an absolute path: relative/dir");
  EXPECT_TRUE(fs::is_empty(dest));
  // A refused transfer has to give the slot back, or later storage work would find it taken. No
  // progress event may appear either, as no transfer began.
  EXPECT_FALSE(ExclusiveStorageOp::read().in_progress);
  EXPECT_TRUE(sink->named("recordings-transfer-progress").empty());
}

TEST(Tombstone, MarksOnlyAnExistingMetadataObject) {
  test::TempDir t;
  // A folder that is gone, or has no metadata file, gives a successful result with the value
  // false: there was nothing to mark. No metadata file is created for the sake of the mark.
  EXPECT_FALSE(rec::mark_folder_for_removal(t / "gone", t.path()).value());
  fs::create_directories(t / "no-meta");
  EXPECT_FALSE(rec::mark_folder_for_removal(t / "no-meta", t.path()).value());
  EXPECT_FALSE(fs::exists(t / "no-meta/metadata.json"));
  fs::create_directories(t / "bad");
  std::ofstream(t / "bad/metadata.json") << "[1]";
  // The result itself is tested here, not its value: metadata that is valid JSON but an array is
  // an error, unlike a missing file.
  EXPECT_FALSE(rec::mark_folder_for_removal(t / "bad", t.path()));
  fs::create_directories(t / "ok");
  std::ofstream(t / "ok/metadata.json") << R"({"meeting_id":"m","version":"1.0","status":"completed"})";
  EXPECT_TRUE(rec::mark_folder_for_removal(t / "ok", t.path()).value());
  {
    std::ifstream in(t / "ok/metadata.json");
    auto meta = json::parse(in);
    // Marking raises the version from 1.0 to 1.1 and adds two keys, while the other fields keep
    // their values.
    EXPECT_EQ(meta["version"], "1.1");
    EXPECT_EQ(meta["meeting_id"], "m");
    EXPECT_EQ(meta["status"], "completed");
    EXPECT_TRUE(meta["deleted_at"].get<std::string>().find("+00:00") != std::string::npos);
    EXPECT_EQ(meta["remove_folder"], true);
  }
  // Taking the mark back takes both keys.
  EXPECT_TRUE(rec::update_folder_tombstone(t / "ok", false, t.path()).value());
  {
    std::ifstream in(t / "ok/metadata.json");
    auto meta = json::parse(in);
    EXPECT_FALSE(meta.contains("deleted_at") || meta.contains("remove_folder")) << meta.dump();
  }

  // A linked folder, or one below a linked folder, is never written through.
  test::TempDir away;
  // The link's target lies outside the root passed to the call. Both its top folder and the one
  // below get valid metadata, so a refusal can only come from the link and not from a missing or
  // bad file.
  fs::create_directories(away / "m_2025-01-01_10-00");
  for (const auto& dir : {away.path(), away / "m_2025-01-01_10-00"})
    std::ofstream(dir / "metadata.json") << R"({"meeting_id":"m"})";
  fs::create_directory_symlink(away.path(), t / "link");
  EXPECT_FALSE(rec::mark_folder_for_removal(t / "link", t.path()));
  EXPECT_FALSE(rec::mark_folder_for_removal(t / "link" / "m_2025-01-01_10-00", t.path()));
  // The files are read through their real paths, to show that the refused calls changed nothing
  // behind the link.
  for (const auto& dir : {away.path(), away / "m_2025-01-01_10-00"}) {
    std::ifstream again(dir / "metadata.json");
    EXPECT_EQ(json::parse(again), json::parse(R"({"meeting_id":"m"})")) << dir;
  }

  // Tombstone changes racing with the recording's metadata writer lose none
  // of its changes: both go through the one writer and its folder lock.
  constexpr int kRounds = 25;
  // Each round reads the counter and writes it back plus one, starting from 0 when the key is
  // absent. A tombstone write based on an older copy of the file would drop an increment and leave
  // the total below 25.
  auto counter = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(audio::persistence::update_metadata_in_place(t / "ok", [](nlohmann::ordered_json& j) {
        j["checkpoints"] = j.value("checkpoints", 0) + 1;
      }).value());
  });
  for (int i = 0; i < kRounds; ++i) {
    // Setting and clearing take turns so that each call has something to change; that is why both
    // are expected to return true.
    ASSERT_TRUE(rec::update_folder_tombstone(t / "ok", true, t.path()).value());
    ASSERT_TRUE(rec::update_folder_tombstone(t / "ok", false).value());
  }
  // Waits for the other thread before the file is read. If an assertion returns earlier, the
  // future's destructor waits instead, while the folder still exists.
  counter.get();
  std::ifstream after(t / "ok/metadata.json");
  EXPECT_EQ(json::parse(after)["checkpoints"], kRounds);
}

// The database start-up runs the area's hooks: the stale-path repair plan is
// applied to a real database. A folder holds a meeting's audio when it has a
// non-empty audio*.mp4, .m4a or .wav, or an audio_truth_*.wav or .flac, in
// any letter case; the row is moved only when the folder of its name under
// the recordings folder holds audio and its old folder does not.
TEST_F(StorageCommands, DatabaseStartupRepairsAStalePath) {
  auto root = tmp / "rec/corvane-recordings";
  ASSERT_TRUE(rec::PreferencesStore(data).set_recordings_root(root));
  std::ofstream(root / "x") << "";
  struct Case {
    std::string id;
    std::string candidate_file;  // in the folder of the row's name under the root
    std::string candidate_bytes;
    std::string old_file;  // in the row's stored folder (outside the root); empty: no folder there
    bool repaired;
  };
  // Some cases differ by one detail: flac counts with the audio_truth_ prefix in m4 but not as
  // plain audio.flac in m7. In m9 the old folder still has audio, so the row stays; in m10 it has
  // just an mp3, which does not count, so the row moves.
  const std::vector<Case> cases = {
      {"m1", "audio.mp4", "audio", "", true},
      {"m2", "AUDIO.MP4", "audio", "", true},
      {"m3", "Audio_Mic.M4A", "audio", "", true},
      {"m4", "audio_truth_mic.FLAC", "audio", "", true},
      {"m5", "audio.WAV", "audio", "", true},
      {"m6", "audio.mp3", "audio", "", false},
      {"m7", "audio.flac", "audio", "", false},
      {"m8", "audio.mp4", "", "", false},  // empty
      {"m9", "audio.mp4", "audio", "AUDIO.MP4", false},
      {"m10", "audio.mp4", "audio", "audio.mp3", true},
  };
  const fs::path old_drive = tmp / "old/drive";
  // The same name is used under the root and on the old drive, since the repair finds the
  // candidate by the last part of the stored path.
  auto folder_name = [](const Case& c) { return "Moved" + c.id + "_2025-01-01_10-00"; };
  {
    // The rows are written through a separate manager, and its pool is closed at the end of this
    // block, before the start-up opens the same database.
    auto m = database::open_database_with_wal_recovery(data);
    ASSERT_TRUE(m.ok()) << m.error().text();
    auto pool = m.value()->pool();
    for (const auto& c : cases) {
      fs::create_directories(root / folder_name(c));
      std::ofstream(root / folder_name(c) / c.candidate_file) << c.candidate_bytes;
      // Without an old file no folder is made, so the stored path leads nowhere.
      if (!c.old_file.empty()) {
        fs::create_directories(old_drive / folder_name(c));
        std::ofstream(old_drive / folder_name(c) / c.old_file) << "audio";
      }
      ASSERT_TRUE(pool->execute("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) VALUES "
                                "('" + c.id + "', 't', '2025-01-01 10:00:00', '2025-01-01 10:00:00', '" +
                                (old_drive / folder_name(c)).string() + "', 'completed')")
                      .ok());
    }
    pool->close(std::chrono::seconds(5));
  }
  database::LaunchServices ls;
  // The hooks must be filled in before the start-up, which takes the repair plan from them.
  rec::provide_launch_services(ctx, ls);
  ASSERT_TRUE(database::initialize_database_on_startup(ctx, ls));
  auto state = ctx.states().get<app::AppState>();
  ASSERT_TRUE(state);
  // The rows are read at once without waiting, so the repair has to be finished when the start-up
  // returns.
  auto c = state->db()->pool()->acquire();
  for (const auto& k : cases) {
    auto st = (*c)->prepare("SELECT folder_path FROM meetings WHERE id = '" + k.id + "'");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    // A repaired row holds the bare folder name, such as "Movedm1_2025-01-01_10-00", and no longer
    // a full path. The other rows must keep their absolute path unchanged.
    EXPECT_EQ(st->text_at(0), k.repaired ? folder_name(k) : (old_drive / folder_name(k)).string())
        << k.id << ": " << k.candidate_file << " under the root, " << (k.old_file.empty() ? "no old folder" : k.old_file);
  }
}
