// The database commands end to end through corvane-invoke.
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using nlohmann::json;

namespace {

// Reads the tool's output as one JSON document per line. Blank lines are skipped, while a line
// that is not JSON makes json::parse throw and so fails the calling test. Callers take back() as
// the command's answer, because events are printed as lines of their own. back() needs at least
// one parsed line.
std::vector<json> lines(const std::string& out) {
  std::vector<json> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) v.push_back(json::parse(l));
  return v;
}

// Each run_process is a separate process, so only files in the isolated home carry state from one
// step to the next. The order is the test: the first check answers true, the database is then
// created, and the same check answers false.
TEST(DatabaseInvoke, FirstLaunchThenFreshDatabaseThenNormalStart) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  auto r = test::run_process({tool, "check_first_launch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  // The parentheses around json{...} are needed because the preprocessor does not treat braces as
  // grouping: without them the comma after "ok" would split the macro's arguments.
  EXPECT_EQ(out.back(), (json{{"ok", true}}));
  // Asking must not create the file, or the question would change its own answer at the next
  // start.
  EXPECT_FALSE(fs::exists(home.app_data() / "meeting_minutes.sqlite"));

  r = test::run_process({tool, "initialize_fresh_database"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  out = lines(r.out);
  EXPECT_EQ(out.back(), (json{{"ok", nullptr}}));
  bool initialized = false;
  // The event may stand on any line, so the whole output is searched. contains() comes first
  // because operator[] on a non-const object would insert a null for a missing key.
  for (auto& l : out)
    if (l.contains("event") && l["event"] == "database-initialized") initialized = true;
  EXPECT_TRUE(initialized) << r.out;
  EXPECT_TRUE(fs::exists(home.app_data() / "meeting_minutes.sqlite"));

  r = test::run_process({tool, "check_first_launch"});
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", false}}));
  r = test::run_process({tool, "get_database_directory"});
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", home.app_data().string()}}));
}

// The result comes back as one string with a semicolon after each value, rows and columns run
// together. A single count of zero reads "0;", and two columns of one row read "a;b;".
std::string query(const fs::path& db, const std::string& sql) { return test::sqlite_query(db, sql); }

// The crash is played by writing rows straight into the database between two runs: a meeting still
// recording and a summary still pending, with no process left that could finish either. The next
// launch has to settle both.
TEST(DatabaseInvoke, StartupReconcilesWhatACrashLeftBehind) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  ASSERT_EQ(test::run_process({tool, "initialize_fresh_database"}).exit_code, 0);
  fs::path db = home.app_data() / "meeting_minutes.sqlite";
  query(db,
        "INSERT INTO meetings (id, title, created_at, updated_at, status) VALUES ('m1', 'Meeting 25_03_07_14_05_09', "
        "'2025-03-07T14:05:09+00:00', '2025-03-07T14:05:09+00:00', 'recording');"
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m1', 'PENDING', "
        "'2025-03-07T14:05:09+00:00', '2025-03-07T14:05:09+00:00');");
  // The command only asks a question, but starting the tool for it also runs the start-up
  // reconcile, which is what changes the rows.
  auto r = test::run_process({tool, "check_first_launch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", false}}));
  // Two SELECTs answer in one string: the meeting's status and title, then the summary's status.
  // The timestamp title is replaced as well, its 14_05 becoming 2:05 PM.
  EXPECT_EQ(query(db, "SELECT status, title FROM meetings; SELECT status FROM summary_processes;"),
            "interrupted;New Meeting \u00B7 2:05 PM;failed;");
}

// A pending-finalisation marker is a file anyone who can write the data
// folder can make: the launch acts only on one the program could have
// written, and reads, follows and deletes nothing through a link.
TEST(DatabaseInvoke, StartupActsOnlyOnPendingFinalisationsTheProgramCouldHaveWritten) {
  // Two launches are tested in one home. In the first the marker folder is itself a link, so even
  // the good marker must have no effect. In the second the folder is real and holds refused
  // markers, a linked marker and the same good one, which now has to go through.
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  ASSERT_EQ(test::run_process({tool, "initialize_fresh_database"}).exit_code, 0);
  const fs::path db = home.app_data() / "meeting_minutes.sqlite";
  // The root is asked of the tool, so the folders made below lie where the launch itself expects
  // recordings.
  const fs::path root = lines(test::run_process({tool, "get_default_recordings_folder_path"}).out).back()["ok"];
  const fs::path pending = home.app_data() / "pending-finalize";
  const fs::path away = home.home() / "elsewhere";
  // Builds a folder complete enough to finalise from. The owner goes into metadata.json separately
  // from the marker's id, which lets a case make the two disagree. Each temporary stream closes at
  // the end of its statement, so the files are fully written before the tool runs.
  auto meeting_folder = [](const fs::path& folder, const std::string& owner) {
    fs::create_directories(folder);
    std::ofstream(folder / "metadata.json") << json{{"meeting_id", owner}, {"meeting_name", "Standup"}}.dump();
    // The nested braces make "segments" an array holding one object. That single segment is the
    // one transcript row expected of the good meeting at the end.
    std::ofstream(folder / "transcripts.json")
        << json{{"version", "1.0"}, {"last_updated", "2025-03-07T14:10:00+00:00"}, {"total_segments", 1},
                {"segments", {{{"id", "s1"}, {"text", "from the folder"}, {"timestamp", "14:05"}}}}}
               .dump();
  };
  // The full folder and the stored folder_path are separate arguments because one of the refused
  // markers differs from a good one only in that they disagree.
  auto marker_text = [](const std::string& id, const fs::path& folder, const std::string& stored,
                        const std::string& status) {
    return json{{"meeting_id", id}, {"folder", folder.string()}, {"folder_path", stored}, {"status", status}}.dump();
  };
  // An ASSERT inside a lambda leaves only the lambda. A failed launch is therefore recorded as a
  // failure, but the rest of the test still runs.
  auto launch = [&] { ASSERT_EQ(test::run_process({tool, "check_first_launch"}).exit_code, 0); };
  // Reads the whole log afresh at each call. A log that does not exist gives an empty string, so a
  // search in it finds nothing.
  auto log = [&] {
    std::ifstream in(home.app_data() / "logs" / "Corvane Pro.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string no_rows = "0;";
  auto rows = [&] { return query(db, "SELECT COUNT(*) FROM meetings"); };

  // The marker folder itself a link: nothing in its target is read or removed.
  meeting_folder(root / "Good_2025-03-07_14-05", "good");
  fs::create_directories(away / "markers");
  // One file that is no marker and one that would be accepted in a real folder: clearing up bad
  // markers through the link would remove the first, and finalising through it would use up the
  // second.
  std::ofstream(away / "markers" / "junk.json") << "not a marker";
  std::ofstream(away / "markers" / "good.json")
      << marker_text("good", root / "Good_2025-03-07_14-05", "Good_2025-03-07_14-05", "completed");
  fs::create_directory_symlink(away / "markers", pending);
  launch();
  EXPECT_NE(log().find("is a symbolic link; nothing is read or removed through it"), std::string::npos) << log();
  EXPECT_TRUE(fs::exists(away / "markers" / "junk.json"));
  EXPECT_TRUE(fs::exists(away / "markers" / "good.json"));
  EXPECT_EQ(rows(), no_rows);
  // Removing a symbolic link leaves its target alone. The link has to go so that a real folder can
  // be created under the same name for the second launch.
  fs::remove(pending);

  // Markers the program could not have written, each beside a folder that
  // would be finalised from; and one it writes, which still is.
  struct Case {
    // Also used as the marker's file name and as the key for the saved metadata, so it must be
    // unique among the cases.
    std::string id;
    fs::path folder;     // as the marker names it
    std::string stored;  // the marker's folder_path
    std::string status = "completed";
  };
  // Every folder is a complete meeting folder, so a refusal cannot be put down to missing files.
  // They differ in where they are or how they are reached: outside the root, a link inside the
  // root, or below a linked parent. The foreign one differs in its owner.
  meeting_folder(away / "Outside_2025-03-07_14-05", "outside");
  meeting_folder(root / "Status_2025-03-07_14-05", "status");
  meeting_folder(away / "Linked_2025-03-07_14-05", "linked");
  fs::create_directory_symlink(away / "Linked_2025-03-07_14-05", root / "Linked_2025-03-07_14-05");
  meeting_folder(away / "sub" / "Below_2025-03-07_14-05", "below");
  fs::create_directory_symlink(away / "sub", root / "sub");
  meeting_folder(root / "Foreign_2025-03-07_14-05", "someone-else");
  meeting_folder(root / "Stored_2025-03-07_14-05", "stored");
  // Each case breaks one expectation: a folder outside the root, a path climbing out with "..", an
  // unknown status, a linked folder, a linked parent, another meeting's folder, and a folder_path
  // that does not match the folder. The climbing path reaches the outside folder only if the root
  // lies directly in the home folder, which the transcripts.json check below relies on. The later
  // queries on meetings also show that the SQL in the status was not run.
  const std::vector<Case> refused = {
      {"outside", away / "Outside_2025-03-07_14-05", (away / "Outside_2025-03-07_14-05").string()},
      {"climbing", root / ".." / "elsewhere" / "Outside_2025-03-07_14-05", "../elsewhere/Outside_2025-03-07_14-05"},
      {"status", root / "Status_2025-03-07_14-05", "Status_2025-03-07_14-05", "'; DROP TABLE meetings; --"},
      {"linked", root / "Linked_2025-03-07_14-05", "Linked_2025-03-07_14-05"},
      {"below", root / "sub" / "Below_2025-03-07_14-05", "sub/Below_2025-03-07_14-05"},
      {"foreign", root / "Foreign_2025-03-07_14-05", "Foreign_2025-03-07_14-05"},
      {"stored", root / "Stored_2025-03-07_14-05", "/etc"},
  };
  fs::create_directories(pending);
  for (const auto& c : refused) std::ofstream(pending / (c.id + ".json")) << marker_text(c.id, c.folder, c.stored, c.status);
  std::ofstream(pending / "good.json")
      << marker_text("good", root / "Good_2025-03-07_14-05", "Good_2025-03-07_14-05", "completed");
  // A marker that is a link to a marker elsewhere: the link goes, its target stays.
  meeting_folder(root / "Planted_2025-03-07_14-05", "planted");
  // The target is a marker in good order for a folder in good order, so the link is the one thing
  // against it.
  std::ofstream(away / "planted.json")
      << marker_text("planted", root / "Planted_2025-03-07_14-05", "Planted_2025-03-07_14-05", "completed");
  fs::create_symlink(away / "planted.json", pending / "planted.json");
  // Returns the bytes of metadata.json, or an empty string if it cannot be read. Comparing the
  // text before and after a launch shows whether the folder was written to.
  const auto before = [&](const fs::path& folder) {
    std::ifstream in(folder / "metadata.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::map<std::string, std::string> metadata;
  // Has to be taken before the launch, since it is the reference for what a refused folder must
  // still contain.
  for (const auto& c : refused) metadata[c.id] = before(c.folder);

  launch();
  const std::string text = log();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id);
    // Only the fixed start of the message and the id are checked; the reason after the colon is
    // left open.
    EXPECT_NE(text.find("the pending marker of " + c.id + " is refused: "), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(pending / (c.id + ".json"))));
    EXPECT_EQ(query(db, "SELECT COUNT(*) FROM meetings WHERE id = '" + c.id + "'"), no_rows);
    EXPECT_EQ(before(c.folder), metadata[c.id]) << "a refused marker's folder is left as it is";
    EXPECT_TRUE(fs::exists(c.folder / "transcripts.json"));
  }
  EXPECT_NE(text.find("planted.json is a symbolic link; the link is removed, not followed"), std::string::npos) << text;
  // symlink_status looks at the link itself. A plain exists() would follow it to the target, which
  // is meant to stay, and would report the marker as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(pending / "planted.json")));
  EXPECT_TRUE(fs::exists(away / "planted.json"));
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM meetings WHERE id = 'planted'"), no_rows);
  // Reads status, folder_path and the number of transcripts. The 1 is the segment "s1", so the
  // transcript was taken in from the folder and not just the meeting's status from the marker.
  EXPECT_EQ(query(db, "SELECT status, folder_path, (SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'good') FROM "
                      "meetings WHERE id = 'good'"),
            "completed;Good_2025-03-07_14-05;1;");
  EXPECT_FALSE(fs::exists(pending / "good.json"));
  // Counting all rows also catches a refused marker that got in under some other id, which the
  // queries by id would miss.
  EXPECT_EQ(rows(), "1;");
}

// No database is initialized here, so these commands have to answer without one. Arguments are
// passed as a JSON object in the tool's third place.
TEST(DatabaseInvoke, ProbesAndLegacyDetection) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  fs::path legacy = home.home() / "old";
  fs::create_directories(legacy / "backend");
  // One byte is enough: the probe reports that the file exists and its size, here 1, although its
  // content is no database.
  std::ofstream(legacy / "backend" / "meeting_minutes.db") << "x";
  // Opening the stream and dropping it at once creates a file of zero bytes. The probe answers
  // null for it rather than reporting a size of 0.
  std::ofstream(home.home() / "empty.db");
  auto r = test::run_process({tool, "detect_legacy_database", json{{"selectedPath", legacy.string()}}.dump()});
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", (legacy / "backend" / "meeting_minutes.db").string()}}));
  r = test::run_process({tool, "check_homebrew_database", json{{"path", (home.home() / "empty.db").string()}}.dump()});
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", nullptr}}));
  r = test::run_process(
      {tool, "check_homebrew_database", json{{"path", (legacy / "backend" / "meeting_minutes.db").string()}}.dump()});
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", {{"exists", true}, {"size", 1}}}}));
  r = test::run_process({tool, "select_legacy_database_path"});
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", nullptr}}));  // no dialog in a window-free run
  // Leaving out selectedPath gives an error line, which callers can tell from the null answers
  // above.
  r = test::run_process({tool, "detect_legacy_database", "{}"});
  EXPECT_TRUE(lines(r.out).back().contains("error"));
}

// The same bad file is imported twice, first with no database in place and then into an existing
// empty one. The first must create nothing, and the second must change nothing.
TEST(DatabaseInvoke, AFailedImportLeavesNoHalfImport) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  fs::path bogus = home.home() / "bogus.db";
  // The file exists and has content, so the import fails on what is in it and not on a missing
  // path.
  std::ofstream(bogus) << "this is not a database at all, just text that is long enough";
  auto r = test::run_process({tool, "import_and_initialize_database", json{{"legacyDbPath", bogus.string()}}.dump()});
  auto last = lines(r.out).back();
  ASSERT_TRUE(last.contains("error")) << r.out;
  // rfind with position 0 can match only at the very start, which makes this a "starts with" test.
  // The detail after the prefix is left unchecked.
  EXPECT_EQ(last["error"].get<std::string>().rfind("Failed to import database: ", 0), 0u);
  EXPECT_FALSE(fs::exists(home.app_data() / "meeting_minutes.sqlite"));
  EXPECT_FALSE(fs::exists(home.app_data() / "meeting_minutes.sqlite.importing"));

  ASSERT_EQ(test::run_process({tool, "initialize_fresh_database"}).exit_code, 0);
  // Next start opens the (empty) database at launch; the import runs against
  // it, fails on the file, and the library stays as it was.
  r = test::run_process({tool, "import_and_initialize_database", json{{"legacyDbPath", bogus.string()}}.dump()});
  last = lines(r.out).back();
  ASSERT_TRUE(last.contains("error"));
  EXPECT_EQ(last["error"].get<std::string>().rfind("Failed to import database: ", 0), 0u);
  EXPECT_FALSE(fs::exists(home.app_data() / "meeting_minutes.sqlite.importing"));
  // The count can only be read if the file still opens and still has its meetings table, so this
  // covers the schema as well as the rows.
  EXPECT_EQ(query(home.app_data() / "meeting_minutes.sqlite", "SELECT COUNT(*) FROM meetings"), "0;");
}

// The free edition's database in its data folder, with one meeting whose
// folder is `folder`.
bool free_edition_meeting(const test::IsolatedHome& home, const std::string& id, const std::string& title,
                          const fs::path& folder) {
  // Call this once per home, because CREATE TABLE fails when the table is already there. The
  // values are pasted into the SQL as they are, so they must not contain a single quote.
  const fs::path oss = home.home() / ".local/share/com.brannock.corvane";
  fs::create_directories(oss);
  return query(oss / "meeting_minutes.sqlite",
               "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT, created_at TEXT, updated_at TEXT, folder_path "
               "TEXT); INSERT INTO meetings VALUES ('" + id + "', '" + title + "', '2025-03-07T14:05:09+00:00', "
               "'2025-03-07T14:05:09+00:00', '" + folder.string() + "');") == "";
}

// What the onboarding and Settings ask of the free edition: its database
// probed, then its meetings brought in with their folders, once.
TEST(DatabaseInvoke, TheFreeEditionsMeetingsComeOverOnce) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  const fs::path oss = home.home() / ".local/share/com.brannock.corvane";
  fs::path folder = home.home() / "oss-recordings" / "Standup_2025-03-07_14-05";
  fs::create_directories(folder);
  std::ofstream(folder / "audio.mp4") << "not really audio";
  // Set explicitly so that the umask plays no part. The 0600 expected of the copy at the end then
  // shows that the mode was not carried over.
  fs::permissions(folder / "audio.mp4", fs::perms(0644));  // others may read the free edition's files
  ASSERT_TRUE(free_edition_meeting(home, "oss-1", "Standup", folder));
  auto r = test::run_process({tool, "check_community_edition_database"});
  auto probe = lines(r.out).back();
  ASSERT_TRUE(probe["ok"].is_object()) << r.out;
  EXPECT_EQ(probe["ok"]["exists"], true);
  // Compared with the file's real size, since the size of a database depends on SQLite's page
  // layout.
  EXPECT_EQ(probe["ok"]["size"], fs::file_size(oss / "meeting_minutes.sqlite"));
  r = test::run_process({tool, "get_community_edition_database_path"});
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", (oss / "meeting_minutes.sqlite").string()}}));

  ASSERT_EQ(test::run_process({tool, "initialize_fresh_database"}).exit_code, 0);
  r = test::run_process({tool, "import_community_edition_meetings"});
  EXPECT_EQ(lines(r.out).back(),
            (json{{"ok", {{"imported", 1}, {"skipped_existing", 0}, {"files_copied", 1}}}}))
      << r.out << r.err;
  fs::path db = home.app_data() / "meeting_minutes.sqlite";
  // The free edition stored an absolute path; the imported row holds just the folder's name,
  // relative to the recordings root.
  EXPECT_EQ(query(db, "SELECT id, title, folder_path FROM meetings"), "oss-1;Standup;Standup_2025-03-07_14-05;");
  // Running the same import again must find the meeting already there: it is counted under
  // skipped_existing, no second row is made and no file is copied again.
  r = test::run_process({tool, "import_community_edition_meetings"});
  EXPECT_EQ(lines(r.out).back(),
            (json{{"ok", {{"imported", 0}, {"skipped_existing", 1}, {"files_copied", 0}}}}));
  EXPECT_TRUE(fs::exists(folder / "audio.mp4")) << "the free edition's files are only read";
  // The copies are the user's alone, whatever the free edition's files allowed.
  r = test::run_process({tool, "get_default_recordings_folder_path"});
  const fs::path root = lines(r.out).back()["ok"].get<std::string>();
  ASSERT_TRUE(fs::exists(root / "Standup_2025-03-07_14-05" / "audio.mp4")) << root;
  // The mask keeps the nine permission bits and drops set-id and sticky bits, which are not part
  // of the check.
  EXPECT_EQ(fs::status(root / "Standup_2025-03-07_14-05" / "audio.mp4").permissions() & fs::perms::all,
            fs::perms(0600));
  // A folder needs the owner's execute bit to be entered, hence 0700 here and 0600 for the file.
  EXPECT_EQ(fs::status(root / "Standup_2025-03-07_14-05").permissions() & fs::perms::all, fs::perms(0700));
}

// A meeting folder nested deeper than the import goes (34 levels) cannot be
// placed whole: the meeting comes over without a folder, and what was copied
// before the depth was reached stays.
TEST(DatabaseInvoke, AFreeEditionFolderTooDeepComesOverWithoutAFolderAndKeepsWhatWasCopied) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  fs::path folder = home.home() / "oss-recordings" / "Deep";
  fs::path leaf = folder;
  // Builds Deep/d1/d2/.../d34, so the lowest folder is 34 levels below the meeting folder.
  for (int level = 1; level <= 34; ++level) leaf /= "d" + std::to_string(level);
  fs::create_directories(leaf);
  // The only file lies at the very bottom, so a files_copied of 0 shows that the copy did not get
  // that far.
  std::ofstream(leaf / "deepest.txt") << "far down";
  ASSERT_TRUE(free_edition_meeting(home, "oss-deep", "Deep", folder));
  ASSERT_EQ(test::run_process({tool, "initialize_fresh_database"}).exit_code, 0);
  auto r = test::run_process({tool, "import_community_edition_meetings"});
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", {{"imported", 1}, {"skipped_existing", 0}, {"files_copied", 0}}}}))
      << r.out << r.err;
  // IS NULL yields 1 in SQLite, so the expected text means that the meeting is present and has no
  // folder path.
  EXPECT_EQ(query(home.app_data() / "meeting_minutes.sqlite", "SELECT id, folder_path IS NULL FROM meetings"),
            "oss-deep;1;");
  r = test::run_process({tool, "get_default_recordings_folder_path"});
  fs::path copied = fs::path(lines(r.out).back()["ok"].get<std::string>()) / "Deep";
  // Follows the copy down to d32. Nothing is asserted about the levels below that.
  for (int level = 1; level <= 32; ++level) copied /= "d" + std::to_string(level);
  EXPECT_TRUE(fs::is_directory(copied)) << copied;
}

// The launch's feature flags reach the database start-up: core_finalize off,
// from the environment or from feature_flags.json, keeps the launch reconcile
// from touching a meeting left recording, and is named in a "[FLAGS]" line.
TEST(DatabaseInvoke, CoreFinalizeFlagReachesTheLaunchReconcile) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::string status;
    std::string flags_line;  // empty: no "[FLAGS]" line at all
  };
  // The defaults case is the control: the same row does become interrupted when no flag is set, so
  // an unchanged "recording" in the other two comes from the flag.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, "interrupted;", ""},
      {"environment", "false", std::nullopt, "recording;", "[FLAGS] core_finalize=false (env_override)"},
      {"file", std::nullopt, R"({"core_finalize": false})", "recording;", "[FLAGS] core_finalize=false (local_file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps one case's database, log and flag file out of the next.
    test::IsolatedHome home;
    // Set before the tool is started, because a child process takes its environment at its start,
    // and put inside the loop so that it ends with the case.
    test::ScopedEnv flag("CORVANE_FLAG_CORE_FINALIZE", c.env);
    const auto tool = (test::bin_dir() / "corvane-invoke").string();
    ASSERT_EQ(test::run_process({tool, "initialize_fresh_database"}).exit_code, 0);
    const auto db = home.app_data() / "meeting_minutes.sqlite";
    // Added after the database was initialized, so the launch below is the first start that meets
    // this row.
    test::sqlite_query(db,
                       "INSERT INTO meetings (id, title, created_at, updated_at, status) VALUES "
                       "('m', 't', '2025-01-01 10:00:00', '2025-01-01 10:00:00', 'recording')");
    // An ofstream creates no missing folders. The initialize run above has already made the app
    // data folder, since the database lies in it.
    if (c.file) std::ofstream(home.app_data() / "feature_flags.json") << *c.file;
    auto r = test::run_process({tool, "check_first_launch"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::sqlite_query(db, "SELECT status FROM meetings WHERE id = 'm'"), c.status);
    std::ifstream in(home.app_data() / "logs" / "Corvane Pro.log");
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function named log.
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.flags_line.empty())
      EXPECT_EQ(log.find("[FLAGS]"), std::string::npos);
    else
      EXPECT_NE(log.find(c.flags_line), std::string::npos) << log;
  }
}

}  // namespace
