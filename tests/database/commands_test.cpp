// The database's UI commands and its start-up step in this process, on real
// SQLite files: the first launch's announcement, a legacy database brought
// into a library the user started fresh, and the other edition's models.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatcher.hpp"
#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "database/manager.hpp"
#include "support/log_capture.hpp"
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
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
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
  // Asked again (a second click in the onboarding): the open library stays
  // and the call answers as the first one did.
  auto asked_again = call("initialize_fresh_database");
  ASSERT_TRUE(asked_again.ok) << asked_again.value;
  EXPECT_EQ(asked_again.value, nullptr);
  EXPECT_EQ(ctx.states().get<app::AppState>(), state);
  EXPECT_EQ(sink->named("database-initialized").size(), 2u);
  EXPECT_EQ(log.count("Fresh database initialized successfully"), 2u) << log.text();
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

// The window's side of the event stream: records what it takes and refuses
// the events it is told to refuse, as a window that is gone does.
struct Window {
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::mutex mu;
  std::vector<std::pair<std::string, json>> taken;
  std::string refuse;
  Window() {
    hub->subscribe([this](std::string_view name, const nlohmann::ordered_json& payload) {
      if (name == refuse) throw std::runtime_error("the window is gone");
      std::lock_guard lk(mu);
      taken.emplace_back(std::string(name), json::parse(payload.dump()));
    });
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lk(mu);
    return taken;
  }
};

TEST(DatabaseStart, AFirstLaunchIsAnnouncedOnceAndARefusedAnnouncementIsLogged) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "delivered");
    test::IsolatedHome home;
    test::LogCapture log;
    ASSERT_TRUE(log.ok());
    Window window;
    if (refused) window.refuse = "first-launch-detected";
    app::AppContext ctx(home.app_data(), window.hub, std::make_shared<Runtime>(2));
    app::register_database(ctx);
    ASSERT_TRUE(ctx.run_startup(/*with_window=*/false));
    EXPECT_FALSE(ctx.states().get<app::AppState>()) << "the database waits for the onboarding";
    EXPECT_FALSE(fs::exists(home.app_data() / "meeting_minutes.sqlite"));
    if (refused) {
      ASSERT_TRUE(log.wait_for("Failed to emit first-launch-detected event: the window is gone"));
      EXPECT_EQ(log.count("Emitted first-launch-detected after delay"), 0u);
    } else {
      ASSERT_TRUE(log.wait_for("Emitted first-launch-detected after delay"));
      EXPECT_EQ(window.events(), (std::vector<std::pair<std::string, json>>{{"first-launch-detected", nullptr}}));
    }
  }
}

TEST(DatabaseCommands, ANewLibraryWhoseAnnouncementIsRefusedFailsAndStaysOpen) {
  test::IsolatedHome home;
  Window window;
  window.refuse = "database-initialized";
  app::AppContext ctx(home.app_data(), window.hub, std::make_shared<Runtime>(2));
  app::register_database(ctx);
  auto created = ctx.dispatcher().invoke("initialize_fresh_database");
  ASSERT_FALSE(created.ok);
  EXPECT_EQ(created.value, "Failed to emit database-initialized event: the window is gone");
  auto state = ctx.states().get<app::AppState>();
  ASSERT_TRUE(state && state->db()) << "the database stays open and registered";
  EXPECT_EQ(count_meetings(state->db()->pool()), 0);
}

// The other edition's database comes with its models; a models folder that
// cannot be made fails only the models, said in the log and by an event.
TEST(DatabaseCommands, TheOtherEditionsModelsThatCannotBeCopiedDoNotFailTheImport) {
  test::IsolatedHome home;
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto sink = std::make_shared<test::CapturingSink>();
  app::AppContext ctx(home.app_data(), sink, std::make_shared<Runtime>(2));
  app::register_database(ctx);
  const fs::path other = home.home() / ".local/share/com.brannock.corvane";
  const fs::path source = legacy_database(other, 1);
  fs::create_directories(other / "models" / "sub");
  std::ofstream(other / "models" / "sub" / "b.bin") << "weights";
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "models") << "a file where the models folder goes";

  auto imported = ctx.dispatcher().invoke("import_and_initialize_database", {{"legacyDbPath", source.string()}});
  ASSERT_TRUE(imported.ok) << imported.value;
  EXPECT_EQ(imported.value, nullptr);
  EXPECT_EQ(count_meetings(ctx.states().get<app::AppState>()->db()->pool()), 1);
  ASSERT_EQ(sink->named("model-migration-error").size(), 1u);
  const std::string why = sink->named("model-migration-error")[0].payload.get<std::string>();
  EXPECT_EQ(why.rfind("Failed to create directory " + (home.app_data() / "models" / "sub").string() + ": ", 0), 0u)
      << why;
  EXPECT_EQ(log.count("Failed to migrate models: Failed to create directory "), 1u) << log.text();
  EXPECT_EQ(log.count("Model migration failed: Failed to create directory "), 1u) << log.text();
  EXPECT_EQ(sink->named("database-initialized").size(), 1u);
}

}  // namespace
