// The retention sweep on a real database and folder tree, and the move of the
// whole recordings folder with interruptions and recovery.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "audio/recordings/commands.hpp"
#include "audio/recordings/recordings.hpp"
#include "core/process_flags.hpp"
#include "database/manager.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
namespace rec = corvane::recordings;
using corvane::test::CapturingSink;
using corvane::test::IsolatedHome;
using corvane::test::TempDir;

namespace {
// Creates the parent folders first, so a test can name a deep path in one call. The temporary
// stream is destroyed at the end of the statement, so the bytes are written out before the next
// step looks at the file.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that is missing or cannot be opened reads as an empty string rather than throwing, so a
// comparison with expected content fails as an ordinary expectation.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Every regular file under `root` (links skipped) with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are relative to the given root, so a tree copied elsewhere compares equal to its source.
  // Folders themselves are not recorded, which means an empty folder makes no difference to the
  // comparison.
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, because the iterator below would throw on it.
  if (!fs::exists(root)) return out;
  // The iterator does not descend into symlinked folders by default. The explicit symlink test in
  // the loop is still needed, because is_regular_file() follows a link and would accept one that
  // points to a file.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink() &&
        !rec::is_transfer_bookkeeping_name(it->path().filename().string()))
      out[fs::relative(it->path(), root).string()] = slurp(it->path());
  return out;
}

// Keeps the database and the recordings root side by side in one temporary folder, so folders made
// beside root_ are outside the root as far as the sweep is concerned. Rows and folders are made
// separately, which lets a test have one without the other.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = corvane::database::open_database_with_wal_recovery(dir_.path() / "data");
    ASSERT_TRUE(m.ok()) << m.error().text();
    manager_ = m.value();
    pool_ = manager_->pool();
    root_ = dir_.path() / "corvane-recordings";
    fs::create_directories(root_);
  }
  // TearDown runs before the fixture's members are destroyed, so the pool is closed while the
  // database folder still exists.
  void TearDown() override { pool_->close(std::chrono::seconds(5)); }
  rec::StorageServices services;  // what other areas answer (nothing unless a test says so)
  // A failed ASSERT returns from this helper, not from the calling test: the failure is recorded
  // and the test goes on to its next line.
  void exec(const std::string& sql) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c.ok());
    auto r = (*c)->exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
  }
  // Reads the first column of the first row and keeps two special cases apart: "NULL" for a row
  // whose value is null, "<no row>" when nothing matched or the step failed. EXPECT is used
  // because ASSERT needs a function that returns void.
  std::string scalar(const std::string& sql) {
    auto c = pool_->acquire();
    auto st = (*c)->prepare(sql);
    EXPECT_TRUE(st.ok());
    auto row = st->step();
    if (!row.ok() || !*row) return "<no row>";
    return st->is_null(0) ? "NULL" : st->text_at(0);
  }
  // The folder argument is pasted in as an SQL expression, so the caller supplies the quotes:
  // "'Old_2025-01-01_10-00'" for a path, "NULL" for a meeting without a folder.
  void meeting(const std::string& id, double age_days, const std::string& folder_sql) {
    // The age is taken back from the current time, so tests do not depend on the calendar: 40 days
    // is 40 * 86400 = 3,456,000 seconds before now. The cast is required because a floating-point
    // duration does not convert to whole nanoseconds by itself.
    auto t = corvane::database::now_utc() -
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(age_days * 86400));
    auto ts = corvane::database::sql_datetime(t);
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) VALUES ('" + id + "', 'T " +
         id + "', '" + ts + "', '" + ts + "', " + folder_sql + ", 'completed')");
  }
  // Each of the seven files holds its own name as content. The set mixes files an audio purge
  // removes with files it must leave; Audio.mp4 differs from audio.mp4 only in case, so the
  // fixture needs a case-sensitive file system to have both.
  fs::path meeting_folder(const std::string& name) {
    auto f = root_ / name;
    for (const char* n : {"audio.mp4", "audio_truth_mic.wav", "truth-session.json", ".checkpoints_mic/c1.mp4",
                          "metadata.json", "transcripts.json", "Audio.mp4"})
      write(f / n, n);
    return f;
  }

  // Declared first and therefore destroyed last, after the pool and the manager that use the
  // database inside it.
  TempDir dir_;
  std::shared_ptr<corvane::database::DatabaseManager> manager_;
  std::shared_ptr<corvane::database::Pool> pool_;
  fs::path root_;
};
}  // namespace

TEST_F(RetentionTest, AudioOnlySweepPurgesInsideTheRootOnly) {
  auto f1 = meeting_folder("Old_2025-01-01_10-00");
  // A relative folder_path is resolved against the recordings root, so this row points at the
  // folder made above.
  meeting("m1", 40, "'Old_2025-01-01_10-00'");
  meeting("m2", 10, "'Young_2025-02-01_10-00'");  // too young
  write(dir_.path() / "former/Far_2025-01-01_10-00/audio.mp4", "elsewhere");
  meeting("m3", 40, "'" + (dir_.path() / "former/Far_2025-01-01_10-00").string() + "'");  // outside the root
  meeting("m4", 40, "NULL");
  meeting("m5", 40, "'Gone_2025-01-01_10-00'");  // folder deleted by hand
  // A symlinked meeting folder that points outside the root is refused.
  write(dir_.path() / "victim/audio.mp4", "must survive");
  fs::create_symlink(dir_.path() / "victim", root_ / "Link_2025-01-01_10-00");
  meeting("m6", 40, "'Link_2025-01-01_10-00'");

  auto r = rec::run_retention_sweep(pool_, root_, 30, corvane::RetentionMode::AudioOnly, false);
  ASSERT_TRUE(r) << r.error().message;
  auto rep = r.value();
  // Five of the six rows are counted: m1 purged, m3 and m4 outside, m5 absent, m6 failed. The
  // 10-day-old m2 is under the 30-day limit and appears in no counter.
  EXPECT_EQ(rep.audio_purged, 1u);
  EXPECT_EQ(rep.skipped_outside_root, 2u);  // m3 and m4
  EXPECT_EQ(rep.skipped_absent, 1u);        // m5
  EXPECT_EQ(rep.audio_purge_failed, 1u);    // m6 refused
  auto left = tree(f1);
  // Of the seven files, audio.mp4, audio_truth_mic.wav, truth-session.json and the checkpoint
  // chunk are gone. That leaves three, including the one whose name differs from an audio file
  // only in case.
  EXPECT_EQ(left.size(), 3u);
  EXPECT_TRUE(left.count("metadata.json") && left.count("transcripts.json") && left.count("Audio.mp4"));
  EXPECT_NE(scalar("SELECT audio_purged_at FROM meetings WHERE id='m1'"), "NULL");
  // A refused purge leaves the stamp empty: a stamp would claim the audio is gone and take the
  // meeting out of later sweeps.
  EXPECT_EQ(scalar("SELECT audio_purged_at FROM meetings WHERE id='m6'"), "NULL");
  EXPECT_EQ(slurp(dir_.path() / "victim/audio.mp4"), "must survive");
  EXPECT_EQ(slurp(dir_.path() / "former/Far_2025-01-01_10-00/audio.mp4"), "elsewhere");

  // Second sweep: m1 is stamped and no longer a candidate.
  auto r2 = rec::run_retention_sweep(pool_, root_, 30, corvane::RetentionMode::AudioOnly, false).value();
  EXPECT_EQ(r2.audio_purged, 0u);
  // The last argument says that a recording is running; the sweep then returns an error instead of
  // a report.
  EXPECT_EQ(rec::run_retention_sweep(pool_, root_, 30, corvane::RetentionMode::AudioOnly, true).error().message,
            "Cannot run the retention sweep while a recording is in progress");
  // An offline root: zeros, nothing read.
  auto off =
      rec::run_retention_sweep(pool_, dir_.path() / "offline", 30, corvane::RetentionMode::AudioOnly, false).value();
  // Even m5, whose folder is missing, is not counted here. When the root itself is absent, a
  // missing meeting folder proves nothing about that meeting.
  EXPECT_TRUE(off.all_zero());
}

TEST_F(RetentionTest, WholeMeetingSweepRemovesFolderAndRows) {
  meeting_folder("A_2025-01-01_10-00");
  meeting("a", 5, "'A_2025-01-01_10-00'");
  fs::create_directories(root_ / "notes");
  meeting("b", 5, "'notes'");  // not a meeting-folder name: refused, rows stay
  // A folder moved away by hand: only counted; its rows and transcript stay.
  meeting("c", 5, "'Vanished_2025-01-01_10-00'");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('tc', 'c', 'kept', '2025-01-01')");
  // With a limit of one day all three 5-day-old meetings are due, so each count below comes from
  // the state of the folder and not from its age.
  auto rep = rec::run_retention_sweep(pool_, root_, 1, corvane::RetentionMode::WholeMeeting, false).value();
  EXPECT_EQ(rep.deleted, 1u);
  EXPECT_EQ(rep.whole_meeting_failed, 1u);
  EXPECT_EQ(rep.skipped_absent, 1u);
  EXPECT_FALSE(fs::exists(root_ / "A_2025-01-01_10-00"));
  EXPECT_TRUE(fs::exists(root_ / "notes"));
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM meetings ORDER BY id"), "b,c");
  EXPECT_EQ(scalar("SELECT transcript FROM transcripts WHERE id = 'tc'"), "kept");
}

// The stored root cannot be read while days, mode and consent can: the
// default folder (present but empty) must not stand in for it, or every
// meeting would look gone and a whole-meeting sweep would delete its rows.
TEST_F(RetentionTest, AnUnreadableRootSettingPausesRetentionInsteadOfFallingBack) {
  // Moves the default root into a temporary home, so the fallback this test guards against would
  // land there and not in the real user's folders.
  IsolatedHome home;
  TempDir data;
  meeting_folder("A_2025-01-01_10-00");
  meeting("a", 5, "'A_2025-01-01_10-00'");
  // The default root has to exist. If it were missing, a wrong fallback would look like an offline
  // root and give zeros, and the test would pass without proving anything.
  fs::create_directories(rec::default_recordings_root());
  // Only the root is unreadable, a number where text belongs. Days, mode and the matching consent
  // "1:whole_meeting" are valid and the meeting is 5 days old, so nothing else holds the sweep
  // back.
  write(data.path() / rec::kPreferencesFile,
        R"({"preferences":{"save_folder":"/x","recordings_root":42,"auto_save":true,"file_format":"mp4",)"
        R"("audio_retention_days":1,"retention_mode":"whole_meeting","retention_ack":"1:whole_meeting"}})");
  rec::PreferencesStore store(data.path());
  std::vector<std::string> events;
  services.track_event = [&](const std::string& name, const rec::EventProps&) { events.push_back(name); };

  rec::run_launch_retention_sweep(store, pool_, services);
  EXPECT_EQ(rec::confirm_retention_sweep(store, pool_, true, "1:whole_meeting", services).error().message,
            rec::kUnreadableRootText);
  // The launch sweep stops before it reports an attempt, and the confirmation fails with the same
  // lack of events.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings"), "1");
  EXPECT_TRUE(fs::exists(root_ / "A_2025-01-01_10-00/audio.mp4"));
  EXPECT_FALSE(corvane::ExclusiveStorageOp::read().in_progress);
}

// A meeting whose created_at is no date (an import copied epoch seconds)
// is left alone; the preview and the sweep still handle the others.
TEST_F(RetentionTest, AnUndatedMeetingIsLeftAloneAndTheOthersSwept) {
  meeting_folder("Old_2025-01-01_10-00");
  meeting("m1", 40, "'Old_2025-01-01_10-00'");
  meeting_folder("Odd_2025-01-01_10-00");
  exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('odd', 't', '1709823600', "
       "'1709823600', 'Odd_2025-01-01_10-00')");
  // The preview takes the preferences as an argument, so nothing has to be saved to a store for
  // this test.
  auto prefs = rec::default_recording_preferences();
  prefs.recordings_root = root_.string();
  prefs.audio_retention_days = 30;
  auto preview = rec::compute_retention_preview(pool_, prefs);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ((*preview)["count"], 1);
  auto swept = rec::run_retention_sweep(pool_, root_, 30, corvane::RetentionMode::AudioOnly, false);
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_EQ(swept->audio_purged, 1u);
  EXPECT_FALSE(fs::exists(root_ / "Old_2025-01-01_10-00/audio.mp4"));
  EXPECT_TRUE(fs::exists(root_ / "Odd_2025-01-01_10-00/audio.mp4"));
}

// A stamp that changes no row (the meeting went away meanwhile) still counts
// the audio as purged: it is gone.
TEST_F(RetentionTest, AStampThatChangedNoRowCountsAsPurged) {
  auto folder = meeting_folder("Ghost_2025-01-01_10-00");
  rec::RetentionSweepReport report;
  // Called directly with an id that has no row in the meetings table, so the files are removed but
  // the update of the stamp matches nothing.
  rec::purge_meeting_audio_and_mark(pool_, root_, "ghost", "retention", report, folder);
  EXPECT_EQ(report.audio_purged, 1u);
  EXPECT_EQ(report.audio_purge_failed, 0u);
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
}

// An entry whose name is not UTF-8 is never taken for audio: it stays, the
// purge counts as failed and the meeting stays unstamped for the next sweep.
TEST_F(RetentionTest, ANameThatIsNotUtf8IsLeftAndThePurgeFails) {
  auto folder = meeting_folder("Odd_2025-01-01_10-00");
  // The byte 0xFF cannot occur in valid UTF-8. The hex escape ends at the dot, which is not a hex
  // digit, so the rest of the name stays plain text.
  write(folder / "audio\xFF.mp4", "bytes");
  meeting("m1", 40, "'Odd_2025-01-01_10-00'");
  auto rep = rec::run_retention_sweep(pool_, root_, 30, corvane::RetentionMode::AudioOnly, false).value();
  EXPECT_EQ(rep.audio_purged, 0u);
  EXPECT_EQ(rep.audio_purge_failed, 1u);
  EXPECT_TRUE(fs::exists(folder / "audio\xFF.mp4"));
  EXPECT_FALSE(fs::exists(folder / "audio.mp4")) << "the other audio files go";
  EXPECT_EQ(scalar("SELECT audio_purged_at FROM meetings WHERE id='m1'"), "NULL");
}

TEST_F(RetentionTest, PreviewThenConfirmedSweep) {
  IsolatedHome home;
  TempDir data;
  rec::PreferencesStore store(data.path());
  auto p = rec::default_recording_preferences();
  p.recordings_root = root_.string();
  ASSERT_TRUE(store.save(p));
  // The stored defaults have no retention days, so there is nothing to preview and the call is an
  // error rather than an empty list.
  EXPECT_EQ(rec::compute_retention_preview(pool_, store.load()).error().message, "retention is not enabled");

  auto saved = rec::set_retention_config(store, 30, corvane::RetentionMode::AudioOnly).value();
  // needsPreview is true because no stored consent matches the new key "30:audio_only" yet.
  EXPECT_EQ(rec::retention_config_to_json(saved), json::parse(R"({"enabledDays":30,"mode":"audio_only","needsPreview":true})"));

  meeting_folder("Old_2025-01-01_10-00");
  meeting("m1", 31, "'Old_2025-01-01_10-00'");
  meeting("m2", 31, "'/elsewhere/X_2025-01-01_10-00'");
  // A transcript made of blanks counts as no transcript, so m1 is reported as untranscribed
  // although it has a transcript row.
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'm1', '  ', '2025-01-01')");
  auto prev = rec::compute_retention_preview(pool_, store.load()).value();
  EXPECT_EQ(prev["count"], 1);
  // The key joins days and mode. The confirmation must hand back the same key, which ties the
  // consent to the exact settings the user saw.
  EXPECT_EQ(prev["settingKey"], "30:audio_only");
  EXPECT_EQ(prev["skippedOutsideRootCount"], 1);
  EXPECT_EQ(prev["untranscribedCount"], 1);
  EXPECT_EQ(prev["meetings"][0]["id"], "m1");

  EXPECT_EQ(rec::confirm_retention_sweep(store, pool_, false, "30:audio_only", services).error().message,
            "retention sweep requires explicit confirmation");
  // The settings are still 30 days; a key for 60 stands for a preview that no longer matches them.
  // The call is refused before any deletion, as the check of audio.mp4 below shows.
  EXPECT_EQ(rec::confirm_retention_sweep(store, pool_, true, "60:audio_only", services).error().message,
            "Retention settings changed since the preview. Review the preview again.");
  EXPECT_TRUE(fs::exists(root_ / "Old_2025-01-01_10-00/audio.mp4"));
  // Whatever holds the storage flag, a second sweep, a delete-all, an import
  // or a transfer, the confirmation waits with the same words.
  for (auto kind : {corvane::StorageOpKind::Retention, corvane::StorageOpKind::DeleteAll,
                    corvane::StorageOpKind::Import, corvane::StorageOpKind::Transfer}) {
    // The slot lives for one pass of the loop and gives the flag back when it goes out of scope;
    // otherwise the next kind could not acquire it and the ASSERT would stop the test.
    auto slot = corvane::ExclusiveStorageOp::try_acquire(kind);
    ASSERT_TRUE(slot);
    EXPECT_EQ(rec::confirm_retention_sweep(store, pool_, true, "30:audio_only", services).error().message,
              "A recordings transfer is in progress. Try again in a moment.")
        << corvane::storage_op_kind_name(static_cast<std::uint8_t>(kind));
  }
  auto res = rec::confirm_retention_sweep(store, pool_, true, "30:audio_only", services).value();
  EXPECT_EQ(res["audioPurged"], 1);
  EXPECT_EQ(res["skippedOutsideRoot"], 1);
  EXPECT_FALSE(fs::exists(root_ / "Old_2025-01-01_10-00/audio.mp4"));
  // The consent is stored as the same key the preview returned, which is what later launch sweeps
  // compare with the current settings.
  EXPECT_EQ(store.load().retention_ack, "30:audio_only");
  EXPECT_FALSE(corvane::ExclusiveStorageOp::read().in_progress);
  // Switching retention off and on asks for a new confirmation.
  saved = rec::set_retention_config(store, std::nullopt, corvane::RetentionMode::AudioOnly).value();
  EXPECT_FALSE(rec::retention_needs_preview(saved));
  saved = rec::set_retention_config(store, 30, corvane::RetentionMode::AudioOnly).value();
  EXPECT_TRUE(rec::retention_needs_preview(saved));
}

// The sweep has deleted, but a consent that cannot be saved afterwards is a
// failure: the user is told, and the launch sweep keeps waiting for consent.
TEST_F(RetentionTest, AConsentThatCannotBeSavedFailsTheConfirmation) {
  IsolatedHome home;
  TempDir data;
  rec::PreferencesStore store(data.path());
  auto p = rec::default_recording_preferences();
  p.recordings_root = root_.string();
  p.audio_retention_days = 30;
  ASSERT_TRUE(store.save(p));
  meeting_folder("Old_2025-01-01_10-00");
  meeting("m1", 31, "'Old_2025-01-01_10-00'");
  // Between the checks and the sweep the store file turns into a folder, so
  // the consent write after the sweep fails.
  services.background_work_running = [&] {
    fs::remove(store.file());
    fs::create_directories(store.file());
    return false;
  };
  auto res = rec::confirm_retention_sweep(store, pool_, true, "30:audio_only", services);
  ASSERT_FALSE(res) << (*res).dump();
  EXPECT_FALSE(res.error().message.empty());
  EXPECT_FALSE(fs::exists(root_ / "Old_2025-01-01_10-00/audio.mp4")) << "the deletions stay done";
  EXPECT_FALSE(corvane::ExclusiveStorageOp::read().in_progress);
  // The folder has to go before the store can be written again; fs::remove takes it because it is
  // empty.
  fs::remove(store.file());
  ASSERT_TRUE(store.save(p));
  EXPECT_TRUE(rec::retention_needs_preview(store.load())) << "no consent was recorded";
}

// ---------------------------------------------------------------- transfer

namespace {
// Builds a source of four regular files, 200000 + 7 + 70000 + 4 = 270011 bytes, and a link leading
// out of the tree. Tests compare the trees with original_ to show that no recording was lost or
// changed.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = t_.path() / "music/corvane-recordings";
    write(src_ / "A_2025-01-01_10-00/audio.mp4", std::string(200000, 'a'));
    write(src_ / "A_2025-01-01_10-00/metadata.json", "{\"m\":1}");
    write(src_ / "B_2025-01-02_10-00/audio_truth_mic.wav", std::string(70000, 'b'));
    write(src_ / "B_2025-01-02_10-00/nested/deep.txt", "deep");
    write(t_.path() / "elsewhere/secret.txt", "not part of the tree");
    fs::create_symlink(t_.path() / "elsewhere", src_ / "link");
    dst_ = t_.path() / "disk2";
    fs::create_directories(dst_);
    auto p = rec::default_recording_preferences();
    p.recordings_root = src_.string();
    ASSERT_TRUE(store_.save(p));
    // The snapshot is made by tree(), which skips links, so the comparisons ask for the recordings
    // but not for the link.
    original_ = tree(src_);
  }
  // The hook is set through a free function and outlives the test body. Several hooks capture
  // locals by reference, so it must be cleared before another test runs a transfer.
  void TearDown() override { rec::set_transfer_fault_hook(nullptr); }

  IsolatedHome home_;
  TempDir t_;
  TempDir data_;
  // Built from the path of data_, so data_ has to stay declared above it.
  rec::PreferencesStore store_{data_.path()};
  rec::StorageServices services;
  fs::path src_, dst_;
  std::map<std::string, std::string> original_;
};
}  // namespace

TEST_F(TransferTest, ManifestSkipsLinksAndBookkeepingAndSortsByComponents) {
  write(src_ / "a/z.wav", "1");
  write(src_ / "a-b/x.wav", "2");
  // The marker name with its leading dot is bookkeeping and is skipped, as is the
  // .corvane-transfer.tmp file; the same name without the dot is a user's file and is listed.
  write(src_ / "a/.transfer-intent", "");
  write(src_ / "a/audio.mp4.corvane-transfer.tmp", "");
  write(src_ / "a/transfer-intent", "3");
  auto m = rec::build_transfer_manifest(src_).value();
  std::vector<std::string> names;
  for (const auto& e : m.entries) names.push_back(e.relative_path.string());
  // Comparing by component puts "a" before "a-b", so a/z.wav comes before a-b/x.wav. Comparing
  // whole strings would reverse them, because '-' sorts before '/'.
  EXPECT_EQ(names, (std::vector<std::string>{"A_2025-01-01_10-00/audio.mp4", "A_2025-01-01_10-00/metadata.json",
                                             "B_2025-01-02_10-00/audio_truth_mic.wav",
                                             "B_2025-01-02_10-00/nested/deep.txt", "a/transfer-intent", "a/z.wav",
                                             "a-b/x.wav"}));
  // The fixture's 270011 bytes plus three new one-byte files make 270014.
  EXPECT_EQ(m.total_bytes, 200000u + 7 + 70000 + 4 + 3);
  EXPECT_FALSE(rec::find_case_collision(m));
  // Differs from a/z.wav only in case. Both can exist here, but on a case-insensitive destination
  // one would replace the other.
  write(src_ / "a/Z.WAV", "4");
  auto c = rec::find_case_collision(rec::build_transfer_manifest(src_).value());
  ASSERT_TRUE(c);
  // A missing source is an error and not an empty manifest, so it cannot pass for a transfer with
  // nothing to copy.
  EXPECT_FALSE(rec::build_transfer_manifest(t_.path() / "missing"));
}

TEST_F(TransferTest, MoveThroughTheCommandWithProgressEvents) {
  auto sink = std::make_shared<CapturingSink>();
  auto r = rec::transfer_recordings_command(data_.path(), sink, "move", dst_.string(), false, services);
  ASSERT_TRUE(r) << r.error().message;
  auto out = r.value();
  auto final_dir = dst_ / "corvane-recordings";
  EXPECT_EQ(out["finalDir"], final_dir.string());
  EXPECT_EQ(out["files"], 4);
  EXPECT_EQ(tree(final_dir), original_);
  // The new recordings folder and the meeting folders in it are the
  // program's own: owner-only; the destination the user chose keeps its modes.
  EXPECT_EQ(fs::status(final_dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(final_dir / "A_2025-01-01_10-00").permissions(), fs::perms::owner_all);
  EXPECT_NE(fs::status(dst_).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(src_));
  EXPECT_FALSE(fs::exists(final_dir / rec::kIntentMarker));
  EXPECT_FALSE(fs::exists(dst_ / rec::kStagingName));
  EXPECT_EQ(store_.load().recordings_root, final_dir.string());
  EXPECT_TRUE(store_.load_leftover_sources().empty());
  // The source held a link to this folder. Removing the source must remove the link without
  // following it.
  EXPECT_EQ(slurp(t_.path() / "elsewhere/secret.txt"), "not part of the tree");
  auto ev = sink->named("recordings-transfer-progress");
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().payload, json({{"phase", "start"}}));
  EXPECT_EQ(ev[1].payload["phase"], "staging");
  // The total is known when staging begins: 270011 bytes for the four files, with the link left
  // out.
  EXPECT_EQ(ev[1].payload["bytesTotal"], 270011);
  EXPECT_EQ(ev.back().payload, json({{"phase", "done"}}));
  EXPECT_FALSE(corvane::ExclusiveStorageOp::read().in_progress);

  // Refusals before anything is touched.
  EXPECT_EQ(
      rec::transfer_recordings_command(data_.path(), sink, "Move", dst_.string(), false, services).error().message,
      "unknown transfer mode: Move");
  write(t_.path() / "third/corvane-recordings/x", "occupied");
  EXPECT_EQ(
      rec::transfer_recordings_command(data_.path(), sink, "copy", (t_.path() / "third").string(), false, services)
          .error()
          .message,
      "DESTINATION_EXISTS:" + (t_.path() / "third/corvane-recordings").string());
  // The move above switched the stored root, so final_dir is now the source and this destination
  // lies inside it.
  auto inside = rec::transfer_recordings_command(data_.path(), sink, "copy",
                                                 (final_dir / "A_2025-01-01_10-00").string(), false, services);
  EXPECT_EQ(inside.error().message.rfind("refusing transfer: destination", 0), 0u);
  EXPECT_EQ(rec::transfer_recordings_command(data_.path(), sink, "copy", (t_.path() / "nope").string(), false, services)
                .error()
                .message.rfind("could not resolve src/dst paths: ", 0),
            0u);
}

TEST_F(TransferTest, CopyAndBackupKeepTheSourceAndTheRoot) {
  auto noop = [](std::uint64_t, std::uint64_t) {};
  // A copy ignores the stamp "x" and uses the plain folder name, while a backup appends its stamp.
  // The two therefore fit in one destination without the overwrite flag.
  auto r = rec::run_recordings_transfer(corvane::TransferMode::Copy, src_, dst_, false, "x", store_, noop);
  ASSERT_TRUE(r) << r.error().text;
  auto b = rec::run_recordings_transfer(corvane::TransferMode::Backup, src_, dst_, false, "20250102T030405Z", store_,
                                        noop);
  ASSERT_TRUE(b);
  EXPECT_EQ(tree(dst_ / "corvane-recordings"), original_);
  EXPECT_EQ(tree(dst_ / "corvane-recordings-backup-20250102T030405Z"), original_);
  EXPECT_EQ(tree(src_), original_);
  EXPECT_EQ(store_.load().recordings_root, src_.string());
}

// A staged file left by an earlier attempt with the right size but other
// content is copied again, never committed.
TEST_F(TransferTest, StaleStagedFileOfTheRightSizeIsRecopied) {
  auto staged = dst_ / rec::kStagingName / "A_2025-01-01_10-00/audio.mp4";
  // The same 200000 bytes as the real file but other content, so a check of the size alone would
  // accept it. The comparison of the trees below also shows that the stray file was not committed.
  write(staged, std::string(200000, 'X'));
  write(dst_ / rec::kStagingName / "stray.bin", "not in the manifest");
  auto r = rec::run_recordings_transfer(corvane::TransferMode::Move, src_, dst_, false, "", store_, nullptr);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(tree(dst_ / "corvane-recordings"), original_);
}

TEST_F(TransferTest, InterruptedAtEachStageLosesNothingAndRecovers) {
  using F = rec::TransferFault;
  for (F at : {F::AfterMarker, F::AfterFirstFile, F::BeforeCommit, F::AfterCommit, F::AfterPreferenceSwitch,
               F::BeforeSourceRemoval}) {
    SCOPED_TRACE(static_cast<int>(at));
    TempDir d;
    auto dest = d.path();
    // Back to the starting state: the tree at src_ and the root pointing at it.
    if (!fs::exists(src_)) {
      // The last round may have removed the source. Only the regular files are put back, which is
      // what the comparisons look at.
      for (const auto& [rel, content] : original_) write(src_ / rel, content);
    }
    ASSERT_TRUE(store_.set_recordings_root(src_));
    // Returning true at the chosen stage makes the transfer stop there with an error.
    rec::set_transfer_fault_hook([at](F f) { return f == at; });
    auto r = rec::run_recordings_transfer(corvane::TransferMode::Move, src_, dest, false, "", store_, nullptr);
    ASSERT_FALSE(r);
    rec::set_transfer_fault_hook(nullptr);

    // Whatever the stop point, every recording is readable at the active root.
    fs::path active = store_.resolve_recordings_root();
    EXPECT_EQ(tree(active), original_);

    // The next launch cleans up, then the move is repeated and completes.
    std::vector<fs::path> offers;
    rec::clear_transfer_leftovers(store_, active, [&](const fs::path& p) { offers.push_back(p); });
    EXPECT_FALSE(fs::exists(active / rec::kIntentMarker));
    if (at == F::AfterPreferenceSwitch || at == F::BeforeSourceRemoval) {
      // The old tree is offered (never deleted) and the move is already done.
      ASSERT_EQ(offers.size(), 1u);
      EXPECT_TRUE(rec::path_equal(offers[0], src_));
      EXPECT_EQ(tree(src_), original_);
      fs::remove_all(src_);
      continue;
    }
    // Overwrite must be true: after a stop at AfterCommit the destination already holds a complete
    // corvane-recordings, and without the flag the repeated move would be refused because that
    // folder exists.
    auto again = rec::run_recordings_transfer(corvane::TransferMode::Move, src_, dest, true, "", store_, nullptr);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(tree(dest / "corvane-recordings"), original_);
    EXPECT_EQ(store_.resolve_recordings_root(), dest / "corvane-recordings");
    EXPECT_FALSE(fs::exists(src_));
  }
}

TEST_F(TransferTest, InterruptedCommitRestoresTheParkedFolderAtLaunch) {
  // The destination already holds a recordings folder (overwrite): the commit
  // parks it, then stops before promoting.
  auto final_dir = dst_ / "corvane-recordings";
  write(final_dir / "Prev_2024-01-01_10-00/audio.mp4", "previous");
  rec::set_transfer_fault_hook([](rec::TransferFault f) { return f == rec::TransferFault::AfterPark; });
  auto r = rec::run_recordings_transfer(corvane::TransferMode::Copy, src_, dst_, true, "", store_, nullptr);
  ASSERT_FALSE(r);
  // Between parking and promoting, no folder exists under the final name, which is the state the
  // launch has to repair.
  EXPECT_FALSE(fs::exists(final_dir));
  // Launch with that folder as the active root: it comes back.
  rec::clear_transfer_leftovers(store_, final_dir, [](const fs::path&) {});
  EXPECT_EQ(slurp(final_dir / "Prev_2024-01-01_10-00/audio.mp4"), "previous");
}

TEST_F(TransferTest, ASourceThatChangedAfterTheCopyIsKeptAsALeftover) {
  rec::set_transfer_fault_hook([&](rec::TransferFault f) {
    // Adds a file after the copy was checked. The hook returns false, so the move carries on and
    // has to notice by itself that the source no longer matches what was copied.
    if (f == rec::TransferFault::BeforeSourceRemoval) write(src_ / "late/recorded-after.txt", "late");
    return false;
  });
  auto r = rec::run_recordings_transfer(corvane::TransferMode::Move, src_, dst_, false, "", store_, nullptr);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->leftover_source, src_);
  EXPECT_EQ(slurp(src_ / "late/recorded-after.txt"), "late");
  auto kept = tree(src_);
  kept.erase("late/recorded-after.txt");
  EXPECT_EQ(kept, original_);
  EXPECT_EQ(tree(r->final_dir), original_);
  // Keeping the source does not undo the move: the root is switched, and the old folder is
  // recorded so that a later launch can offer it.
  EXPECT_EQ(store_.load_leftover_sources(), std::vector<fs::path>{src_});
  EXPECT_EQ(fs::path(store_.load().recordings_root), r->final_dir);
}

TEST_F(TransferTest, AFailedPreferenceSwitchKeepsTheSource) {
  // After the commit the store file turns into a folder: the switch fails.
  auto file = store_.file();
  rec::set_transfer_fault_hook([&](rec::TransferFault f) {
    if (f == rec::TransferFault::AfterCommit) {
      fs::remove(file);
      fs::create_directories(file);
    }
    return false;
  });
  auto r = rec::run_recordings_transfer(corvane::TransferMode::Move, src_, dst_, false, "", store_, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rec::TransferErrorKind::PreferenceSwitchFailed);
  EXPECT_EQ(r.error().text.rfind("pref flip failed (source intact, not deleted): ", 0), 0u) << r.error().text;
  // The error carries the path of the committed copy. Both trees are complete at this point,
  // because the source is removed only after the switch has succeeded.
  EXPECT_EQ(r.error().path, dst_ / "corvane-recordings");
  EXPECT_EQ(tree(src_), original_);
  EXPECT_EQ(tree(dst_ / "corvane-recordings"), original_);
}

TEST_F(TransferTest, MoveToAnotherFilesystem) {
  // A writable folder on another filesystem than the source's.
  struct stat src {};
  ASSERT_EQ(::stat(t_.path().c_str(), &src), 0);
  std::optional<fs::path> other;
  for (const fs::path& c : {fs::path("/dev/shm"), fs::path("/run/user") / std::to_string(::getuid()), fs::path("/tmp"),
                            fs::path("/var/tmp"), corvane::test::bin_dir()}) {
    struct stat st {};
    // A different st_dev means a different file system, where a plain rename cannot move the
    // files. The first candidate that is also writable wins.
    if (!other && ::stat(c.c_str(), &st) == 0 && st.st_dev != src.st_dev && ::access(c.c_str(), W_OK) == 0) other = c;
  }
  CORVANE_REQUIRE(other, "a second writable filesystem (/dev/shm, /tmp or the build folder)");
  TempDir guard;  // keeps names unique
  auto dest = *other / ("corvane-rec-test-" + guard.path().filename().string());
  fs::create_directories(dest);
  auto r = rec::run_recordings_transfer(corvane::TransferMode::Move, src_, dest, false, "", store_, nullptr);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(tree(dest / "corvane-recordings"), original_);
  EXPECT_FALSE(fs::exists(src_));
  // This folder lies outside the temporary folders of the test, so it is removed by hand.
  fs::remove_all(dest);
}

TEST_F(TransferTest, LaunchCleanupOffersAndForgetsLeftovers) {
  auto left_full = t_.path() / "left-full";
  auto left_empty = t_.path() / "left-empty";
  write(left_full / "x", "1");
  fs::create_directories(left_empty);
  store_.record_leftover_source(left_full);
  store_.record_leftover_source(left_empty);
  store_.record_leftover_source(t_.path() / "left-missing");
  // Staging is looked for beside the active root, in its parent folder, where an interrupted
  // transfer to that place leaves it.
  write(src_.parent_path() / rec::kStagingName / "half/copied", "1");
  fs::create_directories(src_ / rec::kIntentMarker / "dir");  // a folder of that name stays
  std::vector<fs::path> offers;
  rec::clear_transfer_leftovers(store_, src_, [&](const fs::path& p) { offers.push_back(p); });
  EXPECT_FALSE(fs::exists(src_.parent_path() / rec::kStagingName));
  EXPECT_TRUE(fs::exists(src_ / rec::kIntentMarker / "dir"));
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0], left_full);
  auto list = store_.load_leftover_sources();
  // Three were recorded and one dropped, so the list holds left-full and left-missing. Only
  // left-full was offered, and the empty folder loses its entry but stays on disk.
  EXPECT_EQ(list.size(), 2u);  // the empty one is dropped, the missing one stays
  EXPECT_TRUE(fs::exists(left_empty));
}

TEST_F(RetentionTest, LaunchSweepWaitsForConsentAndTheSlot) {
  IsolatedHome home;
  TempDir data;
  rec::PreferencesStore store(data.path());
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
  // The properties arrive as a list of pairs; they are copied into a map so that the checks below
  // can look them up by name.
  services.track_event = [&](const std::string& n, const std::vector<std::pair<std::string, std::string>>& props) {
    events.push_back({n, {props.begin(), props.end()}});
  };
  meeting_folder("Old_2025-01-01_10-00");
  meeting("m1", 3, "'Old_2025-01-01_10-00'");
  auto p = rec::default_recording_preferences();
  p.recordings_root = root_.string();
  p.audio_retention_days = 2;
  // The meeting is 3 days old against a limit of 2, so it is due. Only the mode in the key,
  // whole_meeting instead of audio_only, holds the sweep back.
  p.retention_ack = "2:whole_meeting";  // consent for another mode
  ASSERT_TRUE(store.save(p));
  rec::run_launch_retention_sweep(store, pool_, services);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(fs::exists(root_ / "Old_2025-01-01_10-00/audio.mp4"));

  p.retention_ack = "2:audio_only";
  ASSERT_TRUE(store.save(p));
  {
    // While a transfer holds the slot the launch sweep gives up without an event. Once the block
    // ends and the slot is free, the same call succeeds.
    auto slot = corvane::ExclusiveStorageOp::try_acquire(corvane::StorageOpKind::Transfer);
    rec::run_launch_retention_sweep(store, pool_, services);
    EXPECT_TRUE(events.empty());
  }
  rec::run_launch_retention_sweep(store, pool_, services);
  EXPECT_FALSE(fs::exists(root_ / "Old_2025-01-01_10-00/audio.mp4"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "recordings_destructive_op_attempt");
  EXPECT_EQ(events[1].first, "recordings_destructive_op_outcome");
  EXPECT_EQ(events[1].second["success"], "true");
  EXPECT_EQ(events[1].second["audioPurged"], "1");
  EXPECT_FALSE(corvane::ExclusiveStorageOp::read().in_progress);
}

TEST_F(TransferTest, InsufficientSpaceIsRefusedBeforeCopying) {
  // A sparse file makes the tree larger than the destination's free space.
  auto have = rec::available_space_at(dst_);
  ASSERT_TRUE(have);
  std::error_code ec;
  { std::ofstream(src_ / "huge.bin"); }
  // The sum goes into the file's length and not into used blocks: growing a file with resize_file
  // can leave a hole, so the test needs little real space.
  const std::uint64_t size = *have + (std::uint64_t{1} << 30);  // 1 GiB more than the destination has
  fs::resize_file(src_ / "huge.bin", size, ec);
  ASSERT_FALSE(ec) << "a sparse file of " << size << " bytes: " << ec.message();
  auto r = rec::run_recordings_transfer(corvane::TransferMode::Copy, src_, dst_, false, "", store_, nullptr);
  ASSERT_FALSE(r);
  const auto& e = r.error();
  EXPECT_EQ(e.kind, rec::TransferErrorKind::InsufficientSpace);
  EXPECT_EQ(e.text.rfind("insufficient free space at destination: need ", 0), 0u) << e.text;
  // Not even a staging folder was made, so the space check comes before the first write to the
  // destination.
  EXPECT_TRUE(fs::is_empty(dst_));
}

TEST_F(TransferTest, EmptySourceTransfers) {
  TempDir d;
  auto empty = d.path() / "corvane-recordings";
  fs::create_directories(empty / "only/empty/folders");
  auto r = rec::run_recordings_transfer(corvane::TransferMode::Copy, empty, dst_, false, "", store_, nullptr);
  ASSERT_TRUE(r) << r.error().text;
  const auto& out = r.value();
  // The manifest lists files and not folders, so nested empty folders count as zero files and are
  // not recreated. The transfer still succeeds and makes the recordings folder.
  EXPECT_EQ(out.verified_files, 0u);
  EXPECT_TRUE(fs::is_directory(dst_ / "corvane-recordings"));
  EXPECT_TRUE(fs::is_empty(dst_ / "corvane-recordings"));
}

// A real crash: a child process runs the move and dies with _exit at a stage
// (no destructor, no clean-up). The next launch and a repeated move lose
// nothing.
TEST_F(TransferTest, ProcessKilledMidMoveRecoversAtNextLaunch) {
  using F = rec::TransferFault;
  for (F at : {F::AfterFirstFile, F::AfterCommit, F::AfterPreferenceSwitch}) {
    SCOPED_TRACE(static_cast<int>(at));
    TempDir d;
    if (!fs::exists(src_))
      for (const auto& [rel, content] : original_) write(src_ / rel, content);
    ASSERT_TRUE(store_.set_recordings_root(src_));
    // The child works on a copy of this process's memory but on the same files. Its fault hook
    // does not reach the parent, while what it wrote to disk stays.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(30);
      // The child leaves through _exit, which skips destructors; an ordinary exit path could clean
      // up the temporary folders the parent still uses. Code 42 marks the intended stage, while 0
      // would mean the move ran to its end without reaching it.
      rec::set_transfer_fault_hook([at](F f) {
        if (f == at) ::_exit(42);
        return false;
      });
      (void)rec::run_recordings_transfer(corvane::TransferMode::Move, src_, d.path(), false, "", store_, nullptr);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // If the child hangs, its 30-second alarm ends it by a signal; WIFEXITED is then false and the
    // test fails instead of waiting forever.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);

    fs::path active = store_.resolve_recordings_root();
    EXPECT_EQ(tree(active), original_);
    std::vector<fs::path> offers;
    rec::clear_transfer_leftovers(store_, active, [&](const fs::path& p) { offers.push_back(p); });
    // The child had already switched the root, so the new folder is active and the old tree is
    // offered. In the other two cases the source is still the root, and the move is repeated with
    // overwrite.
    if (at == F::AfterPreferenceSwitch) {
      EXPECT_TRUE(rec::path_equal(active, d.path() / "corvane-recordings"));
      ASSERT_EQ(offers.size(), 1u);
      EXPECT_EQ(tree(src_), original_);
      fs::remove_all(src_);
      continue;
    }
    auto again = rec::run_recordings_transfer(corvane::TransferMode::Move, src_, d.path(), true, "", store_, nullptr);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(tree(d.path() / "corvane-recordings"), original_);
    EXPECT_FALSE(fs::exists(src_));
  }
}
