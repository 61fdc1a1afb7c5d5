// The database's UI commands in this process, on real SQLite files: a
// legacy database brought into a library the user started fresh.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "core/runtime.hpp"
#include "database/manager.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
void register_database(AppContext& ctx);
}

namespace {

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;

std::int64_t count_meetings(const std::shared_ptr<database::Pool>& pool) {
  auto c = pool->acquire();
  EXPECT_TRUE(c);
  if (!c) return -1;
  auto st = (*c)->prepare("SELECT COUNT(*) FROM meetings");
  EXPECT_TRUE(st);
  if (!st || !st->step()) return -1;
  return st->int_at(0);
}

// A database of the program's own schema holding `meetings` meetings, in
// pages of `page_size` bytes.
fs::path legacy_database(const fs::path& dir, int meetings, int page_size = 4096) {
  const fs::path file = dir / "old" / "meeting_minutes.db";
  fs::create_directories(file.parent_path());
  auto db = database::open_database(file.string(), (dir / "none.db").string());
  EXPECT_TRUE(db) << db.error().text();
  for (int i = 0; i < meetings; ++i)
    EXPECT_TRUE((*db)->pool()->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('old-" +
                                       std::to_string(i) +
                                       "', 'Old meeting', '2024-05-01T10:00:00+00:00', "
                                       "'2024-05-01T10:00:00+00:00')"));
  (*db)->close_with_checkpoint();
  if (page_size != 4096)
    test::sqlite_query(file,
                       "PRAGMA journal_mode = DELETE; PRAGMA page_size = " + std::to_string(page_size) + "; VACUUM;");
  return file;
}

TEST(DatabaseCommands, AFreshLibraryTakesALegacyDatabaseAndAFilledOneRefusesIt) {
  test::IsolatedHome home;
  test::TempDir dir;
  auto sink = std::make_shared<test::CapturingSink>();
  app::AppContext ctx(home.app_data(), sink, std::make_shared<Runtime>(2));
  app::register_database(ctx);
  auto call = [&](const std::string& name, json payload = json::object()) {
    return ctx.dispatcher().invoke(name, std::move(payload));
  };

  // The user starts fresh; the open library is in use (a statement prepared
  // on one of its connections) when the old database is brought in.
  ASSERT_TRUE(call("initialize_fresh_database").ok);
  auto state = ctx.states().get<app::AppState>();
  ASSERT_TRUE(state && state->db());
  const auto pool = state->db()->pool();
  EXPECT_EQ(count_meetings(pool), 0);
  sink->clear();

  // A file that is no database fails and leaves the fresh library as it was.
  const fs::path bogus = dir / "bogus.db";
  std::ofstream(bogus) << "this is not a database at all, just text that is long enough";
  auto refused = call("import_and_initialize_database", {{"legacyDbPath", bogus.string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.get<std::string>().rfind("Failed to import database: ", 0), 0u) << refused.value;
  EXPECT_EQ(count_meetings(pool), 0);
  EXPECT_FALSE(fs::exists(home.app_data() / "meeting_minutes.sqlite.importing"));

  // (An old database written in larger pages than the library's.)
  auto imported =
      call("import_and_initialize_database", {{"legacyDbPath", legacy_database(dir.path(), 2, 8192).string()}});
  ASSERT_TRUE(imported.ok) << imported.value;
  EXPECT_EQ(imported.value, nullptr);
  EXPECT_EQ(sink->named("database-initialized").size(), 1u);
  // The same open library serves the imported meetings at once, and the next start finds them too.
  EXPECT_EQ(ctx.states().get<app::AppState>(), state);
  EXPECT_EQ(count_meetings(pool), 2);
  EXPECT_EQ(test::sqlite_query(home.app_data() / "meeting_minutes.sqlite", "SELECT id FROM meetings ORDER BY id"),
            "old-0;old-1;");
  EXPECT_FALSE(fs::exists(home.app_data() / "meeting_minutes.sqlite.importing"));

  // A library with meetings refuses another import, saying how many it holds.
  auto again = call("import_and_initialize_database", {{"legacyDbPath", legacy_database(dir / "second", 1).string()}});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value.get<std::string>().rfind("Failed to import database: ", 0), 0u) << again.value;
  EXPECT_NE(again.value.get<std::string>().find(
                "Refusing legacy database import: the existing database already contains 2 meeting(s). Legacy "
                "import is only permitted on a fresh/first-launch database."),
            std::string::npos)
      << again.value;
  EXPECT_EQ(count_meetings(pool), 2);
}

}  // namespace
