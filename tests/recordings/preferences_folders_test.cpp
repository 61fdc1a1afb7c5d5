// Preferences, the default root, folder paths and guarded deletion on real
// temporary folders.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/recordings/recordings.hpp"
#include "core/unicode_text.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
namespace rec = corvane::recordings;
using corvane::test::IsolatedHome;
using corvane::test::TempDir;
using corvane::test::UndeletableFile;

namespace {
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

TEST(DefaultRoot, FollowsUserDirsAndNeverRelative) {
  struct Case {
    const char* user_dirs;  // nullptr: no file
    const char* expected;   // relative to HOME
  } cases[] = {
      {"XDG_MUSIC_DIR=\"$HOME/Tunes\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "Tunes/corvane-recordings"},
      {"# only documents\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "Docs/corvane-recordings"},
      {"XDG_MUSIC_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "Docs/corvane-recordings"},  // music disabled
      {"XDG_MUSIC_DIR=\"relative/music\"\n", "corvane-recordings"},                                  // invalid value
      {nullptr, "corvane-recordings"},
  };
  for (const auto& c : cases) {
    IsolatedHome home;
    if (c.user_dirs) write(home.home() / ".config/user-dirs.dirs", c.user_dirs);
    auto root = rec::default_recordings_root();
    EXPECT_TRUE(root.is_absolute()) << root;
    EXPECT_EQ(root, home.home() / c.expected) << (c.user_dirs ? c.user_dirs : "<none>");
  }
  IsolatedHome home;
  write(home.home() / ".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"/srv/music\"\n");
  EXPECT_EQ(rec::default_recordings_root(), fs::path("/srv/music/corvane-recordings"));
}

TEST(Preferences, DefaultsRoundTripAndRefusals) {
  IsolatedHome home;
  TempDir data;
  rec::PreferencesStore store(data.path());
  auto d = store.load();
  EXPECT_EQ(d, rec::default_recording_preferences());
  EXPECT_FALSE(fs::exists(store.file()));  // the defaults are never written by a load

  auto p = d;
  p.recordings_root = (data.path() / "a/b/corvane-recordings").string();
  p.audio_retention_days = 4294967295u;
  p.retention_mode = corvane::RetentionMode::WholeMeeting;
  p.preferred_mic_device = "USB Mic";
  ASSERT_TRUE(store.save(p));
  EXPECT_TRUE(fs::is_directory(p.recordings_root));  // created with its parents
  EXPECT_EQ(store.load(), p);
  // Made here, the folders are owner-only; a folder the user has keeps its modes.
  for (const fs::path made : {data.path() / "a", data.path() / "a/b", fs::path(p.recordings_root)})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  const fs::path chosen = data.path() / "shared-recordings";
  fs::create_directories(chosen);
  fs::permissions(chosen, fs::perms(0755));
  auto existing = p;
  existing.recordings_root = chosen.string();
  ASSERT_TRUE(store.save(existing));
  EXPECT_EQ(fs::status(chosen).permissions(), fs::perms(0755));
  ASSERT_TRUE(store.save(p));

  auto bad = p;
  bad.recordings_root = "recordings";
  EXPECT_EQ(store.save(bad).error().message, "recordings_root must be an absolute path, got \"recordings\"");
  write(data.path() / "a-file", "x");
  bad.recordings_root = (data.path() / "a-file").string();
  EXPECT_FALSE(store.save(bad));  // a file is not a recordings folder
  EXPECT_EQ(store.load(), p);
}

TEST(Preferences, UnreadableFieldKeepsTheStoredRoot) {
  IsolatedHome home;
  TempDir data;
  write(data.path() / rec::kPreferencesFile,
        R"({"preferences":{"save_folder":"/s","recordings_root":"/mnt/rec/corvane-recordings","auto_save":false,
            "file_format":"wav","audio_retention_days":-1,"retention_mode":null,"extra":1},
            "transfer_leftover_sources":7})");
  rec::PreferencesStore store(data.path());
  auto p = store.load();
  EXPECT_EQ(p.recordings_root, "/mnt/rec/corvane-recordings");
  EXPECT_FALSE(p.auto_save);
  EXPECT_EQ(p.file_format, "wav");
  EXPECT_EQ(p.audio_retention_days, std::nullopt);
  EXPECT_EQ(p.retention_mode, corvane::RetentionMode::AudioOnly);
  EXPECT_TRUE(store.load_leftover_sources().empty());  // a number reads as an empty list
  store.record_leftover_source("/old/corvane-recordings");
  store.record_leftover_source("/old//corvane-recordings/");
  store.record_leftover_source("/Old/corvane-recordings");
  EXPECT_EQ(store.load_leftover_sources().size(), 2u);

  // Strict reading of a command argument: required keys, array form, limits.
  EXPECT_THROW(rec::preferences_from_json_strict(json{{"auto_save", true}, {"file_format", "mp4"}}),
               std::runtime_error);
  EXPECT_THROW(rec::preferences_from_json_strict(json::parse(
                   R"({"save_folder":"/s","auto_save":true,"file_format":"mp4","audio_retention_days":4294967296})")),
               std::runtime_error);
  auto arr = rec::preferences_from_json_strict(json::parse(R"(["/s","/r",true,"mp4"])"));
  EXPECT_EQ(arr.recordings_root, "/r");
  auto obj = rec::preferences_from_json_strict(json::parse(R"({"save_folder":"/s","auto_save":true,"file_format":"mp4",
      "retention_mode":{"whole_meeting":null}})"));
  EXPECT_EQ(obj.retention_mode, corvane::RetentionMode::WholeMeeting);
  EXPECT_EQ(obj.recordings_root, rec::default_recordings_root().string());
}

// A store file that exists but cannot be read is reported and never saved
// over: the loads answer the defaults, every write is refused.
TEST(Preferences, AStoreThatCannotBeReadIsReportedAndNeverSavedOver) {
  corvane::test::LogCapture log;
  ASSERT_TRUE(log.ok());
  IsolatedHome home;
  TempDir data;
  const fs::path file = data.path() / rec::kPreferencesFile;
  fs::create_directories(file);  // read() of it fails (EISDIR), as root too
  write(file / "keep", "x");
  rec::PreferencesStore store(data.path());

  EXPECT_EQ(store.load(), rec::default_recording_preferences());
  EXPECT_EQ(log.count("Failed to access store: Is a directory (os error 21), using defaults"), 1u) << log.text();
  auto starts = [](const corvane::Status& st, const std::string& prefix) {
    return !st && st.error().message.rfind(prefix, 0) == 0;
  };
  auto p = rec::default_recording_preferences();
  p.recordings_root = (data.path() / "r/corvane-recordings").string();
  EXPECT_TRUE(starts(store.save(p), "Failed to access store: ")) << store.save(p).error().message;
  EXPECT_TRUE(starts(store.set_recordings_root(data.path() / "s/corvane-recordings"), "Failed to access store: "));
  auto for_deletion = store.load_for_deletion();
  ASSERT_FALSE(for_deletion);
  EXPECT_EQ(for_deletion.error().message.rfind("Failed to access store: ", 0), 0u);

  EXPECT_TRUE(store.load_leftover_sources().empty());
  EXPECT_EQ(log.count("transfer leftover: failed to access store, treating as empty: Is a directory"), 1u);
  store.record_leftover_source("/old/corvane-recordings");
  EXPECT_EQ(log.count("transfer leftover: could not persist leftover source /old/corvane-recordings: failed to access "
                      "store: Is a directory"),
            1u)
      << log.text();
  EXPECT_TRUE(starts(store.remove_leftover_source("/a"), "failed to access store: "));
  EXPECT_TRUE(fs::exists(file / "keep"));
}

// A record whose path is not valid UTF-8 (a Latin-1 folder name in
// user-dirs.dirs) cannot be stored as JSON text: the save is refused with a
// message and the store is left as it was.
TEST(Preferences, APathThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  IsolatedHome home;
  TempDir data;
  write(home.home() / ".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/M\xfc" "sik\"\n");
  ASSERT_FALSE(corvane::text::is_valid_utf8(rec::default_recordings_root().string()));
  rec::PreferencesStore store(data.path());
  // The form's save on a fresh store keeps the default root.
  auto saved = store.update([](rec::RecordingPreferences&) -> corvane::Status { return corvane::Unit{}; });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Failed to serialize preferences: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(store.file()));
  auto p = rec::default_recording_preferences();
  p.recordings_root = (data.path() / "ok/corvane-recordings").string();
  EXPECT_FALSE(store.save(p));  // save_folder is the default folder too
  EXPECT_FALSE(fs::exists(store.file()));
  p.save_folder = "/s";
  ASSERT_TRUE(store.save(p));
  // A leftover folder's name is written with U+FFFD in place of the bad byte.
  store.record_leftover_source("/old/\xff/corvane-recordings");
  ASSERT_EQ(store.load_leftover_sources().size(), 1u);
  EXPECT_EQ(store.load_leftover_sources()[0], fs::path("/old/\xef\xbf\xbd/corvane-recordings"));
  EXPECT_EQ(store.load(), p);
}

TEST(Preferences, MergeAndRetentionKey) {
  rec::RecordingPreferences stored, sub;
  stored.recordings_root = "/a";
  stored.audio_retention_days = 30;
  stored.retention_ack = "30:audio_only";
  sub.recordings_root = "/b";
  sub.save_folder = "/sf";
  sub.file_format = "wav";
  sub.audio_retention_days = 1;
  sub.retention_mode = corvane::RetentionMode::WholeMeeting;
  auto m = rec::merge_submitted_preferences(stored, sub);
  EXPECT_EQ(m.recordings_root, "/a");
  EXPECT_EQ(m.audio_retention_days, 30u);
  EXPECT_EQ(m.retention_mode, corvane::RetentionMode::AudioOnly);
  EXPECT_EQ(m.save_folder, "/sf");
  EXPECT_EQ(m.file_format, "wav");
  EXPECT_FALSE(rec::retention_needs_preview(stored));
  stored.retention_ack = "30:whole_meeting";
  EXPECT_TRUE(rec::retention_needs_preview(stored));
  stored.audio_retention_days.reset();
  EXPECT_FALSE(rec::retention_needs_preview(stored));
}

// A stale writer (load, merge, save) racing a move's root switch must never
// put the old root back.
TEST(Preferences, SerialisedWritersNeverRestoreAnOldRoot) {
  IsolatedHome home;
  TempDir data;
  rec::PreferencesStore store(data.path());
  auto p = rec::default_recording_preferences();
  p.recordings_root = (data.path() / "old/corvane-recordings").string();
  ASSERT_TRUE(store.save(p));
  auto moved = data.path() / "new/corvane-recordings";
  std::atomic<bool> go{false};
  std::thread ui([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 60; ++i) {
      rec::RecordingPreferences submitted = p;  // carries the old root
      submitted.file_format = "f" + std::to_string(i);
      (void)rec::PreferencesStore(data.path()).update([&](rec::RecordingPreferences& s) -> corvane::Status {
        s = rec::merge_submitted_preferences(s, submitted);
        return corvane::Unit{};
      });
    }
  });
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(store.set_recordings_root(moved));
  ui.join();
  EXPECT_EQ(store.load().recordings_root, moved.string());
  EXPECT_EQ(store.load().file_format, "f59");
}

TEST(FolderPaths, MeetingFolderPattern) {
  EXPECT_TRUE(rec::matches_meeting_folder_pattern("_2025-03-07_14-30"));
  EXPECT_TRUE(rec::matches_meeting_folder_pattern("Standup_2025-03-07_14-30"));
  EXPECT_FALSE(rec::matches_meeting_folder_pattern("Standup_2025-3-07_14-30"));
  EXPECT_FALSE(rec::matches_meeting_folder_pattern("notes"));
}

TEST(FolderPaths, StalePathRepairPlan) {
  TempDir t;
  auto root = t.path() / "corvane-recordings";
  write(root / "A_2025-01-01_10-00/audio.mp4", "data");
  write(root / "B_2025-01-01_11-00/audio.mp4", "data");
  write(t.path() / "old/C_2025-01-01_12-00/audio.mp4", "still here");
  write(root / "C_2025-01-01_12-00/audio.mp4", "data");
  std::vector<std::pair<std::string, std::string>> rows = {
      {"m1", "/gone/drive/A_2025-01-01_10-00"},                         // repaired
      {"m2", (root / "B_2025-01-01_11-00").string()},                   // under the root: backfill's business
      {"m3", (t.path() / "old/C_2025-01-01_12-00").string()},           // old folder still has audio
      {"m4", "/gone/x/B_2025-01-01_11-00"},                             // another row resolves to the candidate
      {"m5", "/gone/notes"},                                            // no meeting-folder suffix
      {"m6", "relative_2025-01-01_10-00"},
  };
  rows.push_back({"m7", (root / "B_2025-01-01_11-00").string()});
  // A name that is not UTF-8 text is never rewritten, even with its recording under the root.
  const std::string not_utf8 = "\xff" "D_2025-01-01_13-00";
  write(root / not_utf8 / "audio.mp4", "data");
  rows.push_back({"m8", "/gone/drive/" + not_utf8});
  auto plan = rec::relativize_folder_paths(rows, root, rec::meeting_folder_has_audio, [](const fs::path& p) {
    return rec::meeting_folder_has_audio(p) == rec::FolderProbe::Present;
  });
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_EQ(plan[0].meeting_id, "m1");
  EXPECT_EQ(plan[0].new_folder_path, "A_2025-01-01_10-00");
  EXPECT_EQ(plan[1].meeting_id, "m3");
  EXPECT_EQ(plan[1].new_folder_path, std::nullopt);
  EXPECT_EQ(plan[2].meeting_id, "m4");
  EXPECT_EQ(plan[2].new_folder_path, std::nullopt);
  EXPECT_EQ(plan[3].meeting_id, "m5");
  EXPECT_EQ(plan[4].meeting_id, "m8");
  EXPECT_EQ(plan[4].new_folder_path, std::nullopt);
}

TEST(Deletion, ValidationTable) {
  TempDir t;
  auto root = t.path() / "corvane-recordings";
  fs::create_directories(root);
  auto meeting = root / "Standup_2025-03-07_14-30";
  fs::create_directories(meeting);
  write(t.path() / "outside/Secret_2025-03-07_14-30/audio.mp4", "keep");
  fs::create_symlink(t.path() / "outside", root / "link");
  fs::create_symlink(t.path() / "outside/Secret_2025-03-07_14-30", root / "Linked_2025-03-07_14-30");

  EXPECT_TRUE(rec::validate_delete_target(meeting, root, false));
  EXPECT_TRUE(rec::validate_delete_target(root / "_2025-03-07_14-30", root, false));
  struct Case {
    fs::path target;
    bool whole;
    std::string starts;
  } refused[] = {
      {"", false, "resolved delete target is blank/empty"},
      {"rel/X_2025-03-07_14-30", false, "delete target is not absolute"},
      {root / ".." / "X_2025-03-07_14-30", false, "delete target contains a `..` escape"},
      {root, false, "meeting delete target"},
      {root / "notes", false, "delete target basename \"notes\" does not match"},
      {root / "link/Secret_2025-03-07_14-30", false, "delete target has a symlinked component"},
      {root / "Linked_2025-03-07_14-30", false, "delete target has a symlinked component"},
      {t.path() / "outside/Secret_2025-03-07_14-30", false, "meeting delete target"},
      {meeting, true, "whole-folder delete target"},
  };
  for (const auto& c : refused) {
    auto r = rec::delete_recording_folder(c.target, root, c.whole);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message.rfind(c.starts, 0), 0u) << r.error().message;
  }
  EXPECT_EQ(slurp(t.path() / "outside/Secret_2025-03-07_14-30/audio.mp4"), "keep");

  auto other = t.path() / "Meetings";
  fs::create_directories(other);
  EXPECT_EQ(rec::validate_delete_target(other, other, true).error().message,
            "recordings_root basename Some(\"Meetings\") is not \"corvane-recordings\"; refusing whole-folder delete");

  EXPECT_TRUE(rec::delete_recording_folder(meeting, root, false));
  EXPECT_FALSE(fs::exists(meeting));
  EXPECT_TRUE(rec::delete_recording_folder(meeting, root, false));  // absent: no-op success

  // Outside the root only the meeting's own folder goes.
  auto old = t.path() / "Old/Review_2025-01-02_09-00";
  write(old / "metadata.json", R"({"meeting_id":"meeting-1"})");
  EXPECT_FALSE(rec::delete_meeting_folder_explicit(old, root, "meeting-2"));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(rec::delete_meeting_folder_explicit(old, root, "meeting-1"));
  EXPECT_FALSE(fs::exists(old));
}

// A folder that cannot go whole keeps its metadata.json (and the deletion
// mark in it): what is left is never a folder of loose recordings that says
// nothing about itself. What stays is in a folder listed after
// metadata.json, so that a removal in listing order meets the metadata
// first (a file system lists names in an order of its own: of a few
// candidates, one is picked that it lists after the metadata).
TEST(Deletion, AFolderThatCannotGoWholeKeepsItsMetadata) {
  TempDir t;
  const auto root = t.path() / "corvane-recordings";
  const auto meeting = root / "Stuck_2025-03-07_14-30";
  write(meeting / "metadata.json", R"({"meeting_id":"meeting-1","deleted_at":"2025-03-07T15:00:00+00:00"})");
  constexpr int kCandidates = 32;
  for (int i = 0; i < kCandidates; ++i) fs::create_directories(meeting / ("held-" + std::to_string(i)));
  fs::path held;
  bool after_metadata = false;
  for (const auto& entry : fs::directory_iterator(meeting)) {
    if (entry.path().filename() == "metadata.json") after_metadata = true;
    else if (after_metadata && held.empty()) held = entry.path();
  }
  if (held.empty()) held = meeting / "held-0";
  for (int i = 0; i < kCandidates; ++i)
    if (meeting / ("held-" + std::to_string(i)) != held) fs::remove(meeting / ("held-" + std::to_string(i)));
  write(held / "audio_truth_mic.wav", "stays");
  {
    UndeletableFile stays(held / "audio_truth_mic.wav");
    ASSERT_TRUE(stays.ok());
    auto r = rec::delete_meeting_folder_explicit(meeting, root, "meeting-1");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("failed: "), std::string::npos) << r.error().message;
  }
  EXPECT_TRUE(fs::exists(meeting / "metadata.json"));
  EXPECT_TRUE(rec::delete_meeting_folder_explicit(meeting, root, "meeting-1"));
  EXPECT_FALSE(fs::exists(meeting));
}
