// The database commands end to end through corvane-invoke.
#include <nlohmann/json.hpp>

#include <fstream>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using nlohmann::json;

namespace {

std::vector<json> lines(const std::string& out) {
  std::vector<json> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) v.push_back(json::parse(l));
  return v;
}

TEST(DatabaseInvoke, FirstLaunchThenFreshDatabaseThenNormalStart) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  auto r = test::run_process({tool, "check_first_launch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), (json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(home.app_data() / "meeting_minutes.sqlite"));

  r = test::run_process({tool, "initialize_fresh_database"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  out = lines(r.out);
  EXPECT_EQ(out.back(), (json{{"ok", nullptr}}));
  bool initialized = false;
  for (auto& l : out)
    if (l.contains("event") && l["event"] == "database-initialized") initialized = true;
  EXPECT_TRUE(initialized) << r.out;
  EXPECT_TRUE(fs::exists(home.app_data() / "meeting_minutes.sqlite"));

  r = test::run_process({tool, "check_first_launch"});
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", false}}));
  r = test::run_process({tool, "get_database_directory"});
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", home.app_data().string()}}));
}

std::string query(const fs::path& db, const std::string& sql) { return test::sqlite_query(db, sql); }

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
  auto r = test::run_process({tool, "check_first_launch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", false}}));
  EXPECT_EQ(query(db, "SELECT status, title FROM meetings; SELECT status FROM summary_processes;"),
            "interrupted;New Meeting \u00B7 2:05 PM;failed;");
}

TEST(DatabaseInvoke, ProbesAndLegacyDetection) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  fs::path legacy = home.home() / "old";
  fs::create_directories(legacy / "backend");
  std::ofstream(legacy / "backend" / "meeting_minutes.db") << "x";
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
  r = test::run_process({tool, "detect_legacy_database", "{}"});
  EXPECT_TRUE(lines(r.out).back().contains("error"));
}

TEST(DatabaseInvoke, AFailedImportLeavesNoHalfImport) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  fs::path bogus = home.home() / "bogus.db";
  std::ofstream(bogus) << "this is not a database at all, just text that is long enough";
  auto r = test::run_process({tool, "import_and_initialize_database", json{{"legacyDbPath", bogus.string()}}.dump()});
  auto last = lines(r.out).back();
  ASSERT_TRUE(last.contains("error")) << r.out;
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
  EXPECT_EQ(query(home.app_data() / "meeting_minutes.sqlite", "SELECT COUNT(*) FROM meetings"), "0;");
}

// What the onboarding and Settings ask of the free edition: its database
// probed, then its meetings brought in with their folders, once.
TEST(DatabaseInvoke, TheFreeEditionsMeetingsComeOverOnce) {
  test::IsolatedHome home;
  const auto tool = (test::bin_dir() / "corvane-invoke").string();
  fs::path oss = home.home() / ".local/share/com.brannock.corvane";
  fs::create_directories(oss);
  fs::path folder = home.home() / "oss-recordings" / "Standup_2025-03-07_14-05";
  fs::create_directories(folder);
  std::ofstream(folder / "audio.mp4") << "not really audio";
  ASSERT_EQ(query(oss / "meeting_minutes.sqlite",
                  "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT, created_at TEXT, updated_at TEXT, "
                  "folder_path TEXT); INSERT INTO meetings VALUES ('oss-1', 'Standup', '2025-03-07T14:05:09+00:00', "
                  "'2025-03-07T14:05:09+00:00', '" + folder.string() + "');"),
            "");
  auto r = test::run_process({tool, "check_community_edition_database"});
  auto probe = lines(r.out).back();
  ASSERT_TRUE(probe["ok"].is_object()) << r.out;
  EXPECT_EQ(probe["ok"]["exists"], true);
  EXPECT_EQ(probe["ok"]["size"], fs::file_size(oss / "meeting_minutes.sqlite"));
  r = test::run_process({tool, "get_community_edition_database_path"});
  EXPECT_EQ(lines(r.out).back(), (json{{"ok", (oss / "meeting_minutes.sqlite").string()}}));

  ASSERT_EQ(test::run_process({tool, "initialize_fresh_database"}).exit_code, 0);
  r = test::run_process({tool, "import_community_edition_meetings"});
  EXPECT_EQ(lines(r.out).back(),
            (json{{"ok", {{"imported", 1}, {"skipped_existing", 0}, {"files_copied", 1}}}}))
      << r.out << r.err;
  fs::path db = home.app_data() / "meeting_minutes.sqlite";
  EXPECT_EQ(query(db, "SELECT id, title, folder_path FROM meetings"), "oss-1;Standup;Standup_2025-03-07_14-05;");
  r = test::run_process({tool, "import_community_edition_meetings"});
  EXPECT_EQ(lines(r.out).back(),
            (json{{"ok", {{"imported", 0}, {"skipped_existing", 1}, {"files_copied", 0}}}}));
  EXPECT_TRUE(fs::exists(folder / "audio.mp4")) << "the free edition's files are only read";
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
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, "interrupted;", ""},
      {"environment", "false", std::nullopt, "recording;", "[FLAGS] core_finalize=false (env_override)"},
      {"file", std::nullopt, R"({"core_finalize": false})", "recording;", "[FLAGS] core_finalize=false (local_file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::IsolatedHome home;
    test::ScopedEnv flag("CORVANE_FLAG_CORE_FINALIZE", c.env);
    const auto tool = (test::bin_dir() / "corvane-invoke").string();
    ASSERT_EQ(test::run_process({tool, "initialize_fresh_database"}).exit_code, 0);
    const auto db = home.app_data() / "meeting_minutes.sqlite";
    test::sqlite_query(db,
                       "INSERT INTO meetings (id, title, created_at, updated_at, status) VALUES "
                       "('m', 't', '2025-01-01 10:00:00', '2025-01-01 10:00:00', 'recording')");
    if (c.file) std::ofstream(home.app_data() / "feature_flags.json") << *c.file;
    auto r = test::run_process({tool, "check_first_launch"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::sqlite_query(db, "SELECT status FROM meetings WHERE id = 'm'"), c.status);
    std::ifstream in(home.app_data() / "logs" / "Corvane Pro.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.flags_line.empty())
      EXPECT_EQ(log.find("[FLAGS]"), std::string::npos);
    else
      EXPECT_NE(log.find(c.flags_line), std::string::npos) << log;
  }
}

}  // namespace
