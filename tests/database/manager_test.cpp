// Opening the database file: creation, permissions, legacy copy, WAL
// recovery, the exit checkpoint and the pool.
#include <sqlite3.h>
#include <sys/stat.h>

#include <barrier>
#include <fstream>
#include <mutex>
#include <thread>

#include "database/manager.hpp"
#include "database/repositories/meeting.hpp"
#include "db_fixture.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::database;

namespace {

// Returns only the permission bits. A file that cannot be examined gives 0, which matches none of
// the modes the tests expect, so a missing file fails the check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Writes `sql` into a database in WAL mode and leaves the change in the log
// (the connection never checkpoints), then copies the file set to `to`.
void make_file_set_with_log(const std::string& db_path, const std::string& setup_sql, const std::string& logged_sql) {
  // The files stay at db_path, with the log beside them under the "-wal" suffix. The ASSERTs in
  // here leave only this helper, so a caller goes on after a failure.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  // With an empty setup_sql the database is used as it stands, which is how tests add a log to a
  // file the program created.
  if (!setup_sql.empty()) {
    ASSERT_EQ(sqlite3_exec(db, setup_sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Moves the setup into the main file and empties the log, so that afterwards the log holds the
    // logged change alone.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Two checkpoints have to be switched off: the automatic one that runs once the log reaches a
  // certain size, and, on the next line, the one SQLite makes when the last connection closes.
  // Either would move the change into the main file, and the closing one would also delete the
  // log.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(db, logged_sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  ASSERT_TRUE(fs::exists(db_path + "-wal"));
}

// Gives -1 on failure, a count no query can return, so the caller's comparison fails too. The
// error text is evaluated only when the check fails, so error() is not asked of a good result.
std::int64_t meeting_count(const std::shared_ptr<Pool>& pool) {
  auto n = meetings::count_meetings(pool);
  EXPECT_TRUE(n.ok()) << n.error().text();
  return n ? *n : -1;
}

TEST(DatabaseOpen, FirstOpenCreatesAPrivateWalDatabase) {
  test::TempDir tmp;
  // Neither "a" nor "app" exists yet, so opening has to create the parent folder as well.
  fs::path app = tmp.path() / "a" / "app";
  EXPECT_TRUE(is_first_launch(app));
  auto m = open_database_with_wal_recovery(app);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_FALSE(is_first_launch(app));
  EXPECT_EQ(mode_of(app), 0700u);
  EXPECT_EQ(mode_of(app / kDatabaseFile), 0600u);
  // The write makes sure that the log and shared-memory files exist before their modes are read.
  ASSERT_TRUE(meetings::insert_meeting_row((*m)->pool(), "m1", "t", std::nullopt, "recording").ok());
  EXPECT_EQ(mode_of(app / "meeting_minutes.sqlite-wal"), 0600u);
  EXPECT_EQ(mode_of(app / "meeting_minutes.sqlite-shm"), 0600u);
  auto c = (*m)->pool()->acquire();
  auto st = (*c)->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text_at(0), "wal");
  // WAL mode is stored in the database file, but foreign key enforcement is a setting of each
  // connection. Reading it on a borrowed connection shows that the pool's connections have it
  // switched on.
  st = (*c)->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->int_at(0), 1);
}

// An empty database file (a failed copy, a sync tool) opens as an empty
// library, in the file itself, and the log says so.
TEST(DatabaseOpen, AnEmptyDatabaseFileIsKeptAndTheLogSaysTheLibraryStartsEmpty) {
  // Set up before the database is opened, so that the message logged during opening is caught.
  test::LogCapture log;
  ASSERT_TRUE(log.ok());
  test::TempDir tmp;
  fs::path app = tmp.path() / "app";
  fs::create_directories(app);
  { std::ofstream(app / kDatabaseFile); }
  struct stat before {};
  ASSERT_EQ(::stat((app / kDatabaseFile).c_str(), &before), 0);
  ASSERT_EQ(before.st_size, 0);
  auto m = open_database_with_wal_recovery(app);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(log.count("is empty (0 bytes); an empty library is set up in it"), 1u) << log.text();
  struct stat after {};
  ASSERT_EQ(::stat((app / kDatabaseFile).c_str(), &after), 0);
  // The inode number identifies the file itself. A new file renamed into place would have the same
  // path but another inode.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  EXPECT_EQ(mode_of(app / kDatabaseFile), 0600u);
  auto c = (*m)->pool()->acquire();
  // The query works only if the meetings table exists, so it shows that the schema was set up in
  // the empty file.
  auto st = (*c)->prepare("SELECT COUNT(*) FROM meetings");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->int_at(0), 0);
  st = (*c)->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text_at(0), "wal");
}

TEST(DatabaseOpen, AnExistingAppFolderIsMadePrivate) {
  test::TempDir tmp;
  fs::path app = tmp.path() / "app";
  fs::create_directories(app);
  // An explicit mode open to others, so that the result does not depend on the umask the test runs
  // under.
  fs::permissions(app, fs::perms(0755));
  ASSERT_TRUE(open_database_with_wal_recovery(app).ok());
  EXPECT_EQ(mode_of(app), 0700u);
}

TEST(DatabaseOpen, LegacyFileIsCopiedWithItsUncheckpointedLogAndLeftUntouched) {
  test::TempDir tmp;
  fs::path app = tmp.path() / "app";
  fs::create_directories(app);
  std::string legacy = (app / kLegacyDatabaseFile).string();
  // The old table has only four columns and is checkpointed into the main file, while its one row
  // exists only in the log. Copying the main file alone would give a library with no meetings.
  make_file_set_with_log(legacy,
                         "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, "
                         "updated_at TEXT NOT NULL)",
                         "INSERT INTO meetings VALUES ('old', 'Kept only in the log', '2025-01-01 10:00:00', "
                         "'2025-01-01 10:00:00')");
  // Taken after the writing connection has closed and before the program opens anything, as the
  // reference for "left untouched".
  auto legacy_size = fs::file_size(legacy);
  auto legacy_wal_size = fs::file_size(legacy + "-wal");

  EXPECT_TRUE(is_first_launch(app));  // only the legacy name exists
  auto m = open_database_with_wal_recovery(app);
  ASSERT_TRUE(m.ok()) << m.error().text();
  auto rows = meetings::get_meetings((*m)->pool());
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().title, "Kept only in the log");
  // The old form "2025-01-01 10:00:00" comes back as "2025-01-01T10:00:00+00:00": a T for the
  // space, and the UTC offset added.
  EXPECT_EQ(rows->front().created_at, "2025-01-01T10:00:00+00:00");
  EXPECT_EQ(fs::file_size(legacy), legacy_size);
  // A checkpoint run on the legacy files would shrink or remove this log, so its unchanged size
  // shows that none took place.
  EXPECT_EQ(fs::file_size(legacy + "-wal"), legacy_wal_size);
  EXPECT_EQ(mode_of(app / kDatabaseFile), 0600u);
}

TEST(DatabaseOpen, RecoveryKeepsCommittedLogDataWhenTheLogIsSound) {
  test::TempDir tmp;
  fs::path app = tmp.path() / "app";
  {
    // Creates the schema, then closes the pool inside the scope so that no connection of the
    // program is open while the test writes its own log.
    auto m = open_database_with_wal_recovery(app);
    ASSERT_TRUE(m.ok());
    (*m)->pool()->close();
  }
  std::string db = (app / kDatabaseFile).string();
  make_file_set_with_log(db, "",
                         "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('w', 'in the log', "
                         "'2025-02-02T00:00:00+00:00', '2025-02-02T00:00:00+00:00')");
  // The first attempt reports damage although the file set is sound.
  int calls = 0;
  // Takes the place of the normal open step. The first call reports a malformed database at the
  // Connect stage without touching the files; later calls go to the real open_database, so the
  // retry works on the files as recovery left them.
  auto opener = [&](const std::string& a, const std::string& b,
                    OpenStage* stage) -> database::Result<std::shared_ptr<DatabaseManager>> {
    if (calls++ == 0) {
      *stage = OpenStage::Connect;
      return DbError{database::ErrorKind::Database, 11, "database disk image is malformed"};
    }
    return open_database(a, b, stage);
  };
  auto m = open_database_with_wal_recovery(app, opener);
  ASSERT_TRUE(m.ok()) << m.error().text();
  // One reported failure and one retry; a third call would mean that the sound file set had been
  // refused as well.
  EXPECT_EQ(calls, 2);
  // The row "w" exists only in the log, so a count of 1 proves that the retry still had the log
  // and did not fall back to the main file alone.
  EXPECT_EQ(meeting_count((*m)->pool()), 1);
  bool kept = false;
  // Only the start of the folder's name is known here, so the app folder is searched for it. The
  // folder alone is not enough: the copy of the log must be inside.
  for (auto& e : fs::directory_iterator(app))
    if (e.path().filename().string().rfind("db-recovery-", 0) == 0 &&
        fs::exists(e.path() / "meeting_minutes.sqlite-wal"))
      kept = true;
  EXPECT_TRUE(kept) << "a copy of the log is kept aside";
}

TEST(DatabaseOpen, ADamagedLogIsSetAsideAndTheMainFileDataSurvives) {
  test::TempDir tmp;
  fs::path app = tmp.path() / "app";
  {
    auto m = open_database_with_wal_recovery(app);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(meetings::insert_meeting_row((*m)->pool(), "m1", "checkpointed", std::nullopt, "completed").ok());
    // The checkpoint puts "m1" into the main file. The log written next then holds nothing but the
    // damage, and setting it aside cannot cost the row.
    ASSERT_TRUE((*m)->close_with_checkpoint());
  }
  std::string db = (app / kDatabaseFile).string();
  // A committed change in the log that breaks the schema.
  make_file_set_with_log(db, "",
                         "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = 'CREATE TABLE broken(' WHERE "
                         "name = 'meeting_notes';");
  // SQLite reads the text in sqlite_master to learn the schema, so the broken entry stops the
  // database from being used while the log is applied. The main file still has the good text, so
  // opening it without the log works again.
  auto m = open_database_with_wal_recovery(app);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(meeting_count((*m)->pool()), 1);
  bool kept = false;
  for (auto& e : fs::directory_iterator(app))
    if (e.path().filename().string().rfind("db-recovery-", 0) == 0) kept = fs::exists(e.path() / "meeting_minutes.sqlite-wal");
  EXPECT_TRUE(kept);
}

TEST(DatabaseOpen, ADamagedMainFileFailsWithoutDeletingAnything) {
  test::TempDir tmp;
  fs::path app = tmp.path() / "app";
  {
    auto m = open_database_with_wal_recovery(app);
    ASSERT_TRUE(m.ok());
    // Everything has to be in the main file, so that the damage below hits the only copy and no
    // log can make up for it.
    ASSERT_TRUE((*m)->close_with_checkpoint());
  }
  std::string db = (app / kDatabaseFile).string();
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // The SQLite header takes the first 100 bytes. Leaving it whole keeps the file recognisable as
    // a database, while bytes 100 to 3099, where the first page's content begins, are overwritten.
    // Opening with in and out together changes the file in place instead of truncating it.
    f.seekp(100);
    std::string junk(3000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto size = fs::file_size(db);
  auto m = open_database_with_wal_recovery(app);
  // Setting a log aside cannot help here, so opening must report the error rather than start an
  // empty library over the damaged file.
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().text().find("malformed"), std::string::npos) << m.error().text();
  EXPECT_EQ(fs::file_size(db), size);
}

TEST(DatabaseOpen, ExitCheckpointFoldsTheLogAndClosesThePool) {
  test::TempDir tmp;
  fs::path app = tmp.path() / "app";
  auto m = open_database_with_wal_recovery(app);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(meetings::insert_meeting_row((*m)->pool(), "m1", "t", std::nullopt, "completed").ok());
  EXPECT_TRUE((*m)->close_with_checkpoint(std::chrono::seconds(5)));
  std::error_code ec;
  // A missing log sets ec and an emptied one has size 0. Both are accepted, because either way
  // nothing is left outside the main file.
  auto wal = fs::file_size(app / "meeting_minutes.sqlite-wal", ec);
  EXPECT_TRUE(ec || wal == 0u);
  // A closed pool must answer with its own error kind, which a caller can tell apart from a pool
  // that is merely busy.
  auto after = (*m)->pool()->acquire();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, database::ErrorKind::PoolClosed);
}

TEST(DatabaseOpen, CloseReportsABorrowedConnectionThatOutlivesItsBudget) {
  test::TempDir tmp;
  auto m = open_database_with_wal_recovery(tmp.path() / "app");
  ASSERT_TRUE(m.ok());
  // Kept in a variable so that the connection is still borrowed while the pool is being closed. It
  // is declared after the manager and is therefore released before it.
  auto held = (*m)->pool()->acquire();
  ASSERT_TRUE(held.ok());
  // The close has to come back with false once the 50 ms are over, instead of waiting for a
  // connection that this same thread holds.
  EXPECT_FALSE((*m)->close_with_checkpoint(std::chrono::milliseconds(50)));
}

TEST(Pool, WaitsForAFreeConnectionAndTimesOut) {
  test::TempDir tmp;
  std::string path = (tmp.path() / "p.sqlite").string();
  { std::ofstream{path}; }
  PoolOptions o;
  // Two connections are few enough to use up by hand, and the short timeout keeps the third
  // request from holding up the test.
  o.max_connections = 2;
  o.acquire_timeout = std::chrono::milliseconds(100);
  auto pool = Pool::open(path, o);
  ASSERT_TRUE(pool.ok());
  auto a = (*pool)->acquire();
  auto b = (*pool)->acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = (*pool)->acquire();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, database::ErrorKind::PoolTimedOut);
  // Overwriting the result with an empty connection hands the borrowed one back. As "b" is still
  // out, the request on the next line can only be met by the one just returned.
  a = PooledConnection();
  EXPECT_TRUE((*pool)->acquire().ok());
}

// Sixteen threads share ten connections, so some have to wait for a connection as well as for
// SQLite's single write lock. Neither wait may turn into an error.
TEST(Pool, ManyWritersShareTheTenConnections) {
  test::TempDir tmp;
  auto m = open_database_with_wal_recovery(tmp.path() / "app");
  ASSERT_TRUE(m.ok());
  auto pool = (*m)->pool();
  std::mutex mu;
  std::vector<std::string> failures;
  // Errors are collected under a lock and judged after the threads have joined. It must not end
  // the calling thread's loop: a thread that left early would keep the others waiting at the
  // barrier for good.
  auto check = [&](const auto& r) {
    if (r.ok()) return;
    std::lock_guard lk(mu);
    failures.push_back(r.error().text());
  };
  // All sixteen write at once, a round at a time: the waits for the write
  // lock then stay within one round's writes, however slow the machine is,
  // instead of a waiter being outrun by the whole run's (SQLite's busy wait
  // is not first come, first served, and gives up after 5 s).
  std::barrier round(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // rest is captured by reference, which holds because all threads are joined before those
    // variables go.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        round.arrive_and_wait();
        std::string id = "m" + std::to_string(t) + "-" + std::to_string(i);
        check(meetings::insert_meeting_row(pool, id, "t", std::nullopt, "recording"));
        check(meetings::update_meeting_title(pool, id, "renamed"));
        // Deletes the meetings with i = 0, 3, 6, 9 and 12, five of the fifteen. Ten remain per
        // thread, which gives the 16 * 10 = 160 expected below.
        if (i % 3 == 0) check(meetings::delete_meeting(pool, id));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.size(), 0u) << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(meeting_count(pool), 16 * 10);
  EXPECT_LE(pool->open_connections(), 10u);
}

TEST(Pool, AnAbandonedTransactionIsRolledBack) {
  test::TempDir tmp;
  std::string path = (tmp.path() / "p.sqlite").string();
  { std::ofstream{path}; }
  auto pool = Pool::open(path);
  ASSERT_TRUE((*pool)->execute("CREATE TABLE t (x)").ok());
  {
    // The transaction goes out of scope without a commit. The inner block makes that happen before
    // the count is read.
    auto tx = Transaction::begin(*pool);
    ASSERT_TRUE(tx.ok());
    // The insert itself must succeed; otherwise the count of 0 below would say nothing about the
    // rollback.
    ASSERT_TRUE(tx->conn().exec("INSERT INTO t VALUES (1)").ok());
  }
  auto c = (*pool)->acquire();
  auto st = (*c)->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->int_at(0), 0);
}

// A connection lends the statement it prepared for a text again: each lending
// starts from the first row with nothing bound, whatever the last one left,
// two lendings of one text at once are two statements, a schema change is
// followed, more texts than the connection keeps still run, and a statement
// that outlives its connection is finished cleanly.
TEST(Connection, PreparedStatementsAreLentAgainFresh) {
  test::TempDir tmp;
  const std::string path = (tmp.path() / "c.sqlite").string();
  ConnectionOptions o;
  o.create = true;
  auto opened = Connection::open(path, o);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto c = std::move(opened).value();
  ASSERT_TRUE(c->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)").ok());
  // A parameter with nothing bound reads as NULL in SQLite, so the second column shows whether a
  // value was left over from an earlier lending.
  const std::string sql = "SELECT x, ? FROM t ORDER BY x";
  {
    // Leaves behind both things that could leak into the next lending: a bound value and a
    // position on the second row.
    auto st = c->prepare(sql);
    ASSERT_TRUE(st.ok());
    st->bind(1, "bound");
    ASSERT_TRUE(st->step().value());
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->int_at(0), 2);  // dropped in the middle of its rows
  }
  {
    auto a = c->prepare(sql);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a->step().value());
    EXPECT_EQ(a->int_at(0), 1);
    EXPECT_TRUE(a->is_null(1)) << "no value left bound";
    auto b = c->prepare(sql);  // the same text while `a` is lent
    ASSERT_TRUE(b.ok());
    b->bind(1, 7);
    ASSERT_TRUE(b->step().value());
    EXPECT_EQ(b->int_at(0), 1);
    EXPECT_EQ(b->int_at(1), 7);
    // Stepping "a" after "b" has moved shows that the two do not share a cursor: "a" goes on to
    // its second row, and its own first step is not lost.
    ASSERT_TRUE(a->step().value());
    EXPECT_EQ(a->int_at(0), 2) << "each lending keeps its own place";
  }
  {
    // With SELECT * the columns depend on the schema at the time of preparing. For now there is
    // only x, and asking for y gives an error rather than an empty value.
    auto st = c->prepare("SELECT * FROM t");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->int64("x").value(), 1);
    EXPECT_FALSE(st->opt_text("y").ok());
  }
  ASSERT_TRUE(c->exec("ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'new'").ok());
  {
    auto st = c->prepare("SELECT * FROM t");  // lent again, prepared anew at its first step
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->column_count(), 2);
    EXPECT_EQ(st->text("y").value(), "new");
    EXPECT_EQ(st->int64("x").value(), 1);
  }
  // The hundred different texts are more than the connection keeps. The second round asks for all
  // of them again, so texts that were dropped have to be prepared anew. Each answer is tied to its
  // own text: with x = 3, the text for 42 must give 45.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      auto st = c->prepare("SELECT " + std::to_string(i) + " + x FROM t WHERE x = 3");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st->step().value());
      EXPECT_EQ(st->int_at(0), i + 3);
    }
  }
  {
    auto outliving = c->prepare(sql);
    ASSERT_TRUE(outliving.ok());
    c.reset();  // the statement, still lent, is finished when it goes
  }
}

// A fact worked out from the schema is worked out again after any change of
// the schema, made on this connection or another one, and only then; a
// failure to work it out is not kept.
TEST(Connection, SchemaFactsFollowEverySchemaChange) {
  test::TempDir tmp;
  const std::string path = (tmp.path() / "c.sqlite").string();
  ConnectionOptions o;
  o.create = true;
  // Two connections to the same file: "a" keeps the facts, while "b" serves to change the schema
  // behind its back.
  auto a = Connection::open(path, o);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto b = Connection::open(path, o);
  ASSERT_TRUE(b.ok()) << b.error().text();
  // Counts how often the fact is really worked out: 1 at the start, 2 after the other connection's
  // CREATE, still 2 after the INSERT, 3 after the DROP, 4 for the failed try and 5 for the one
  // after it.
  int worked = 0;
  bool fail = false;
  auto has_t = [&]() -> database::Result<bool> {
    // Counted before the failure is considered, so that failed attempts show in the total too.
    ++worked;
    if (fail) return DbError::protocol("cannot tell");
    auto st = (*a)->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 't'");
    if (!st) return st.error();
    auto row = st->step();
    if (!row) return row.error();
    return st->int_at(0) > 0;
  };
  auto fact = [&] { return (*a)->schema_fact("t exists", has_t); };
  EXPECT_FALSE(fact().value());
  EXPECT_FALSE(fact().value());
  EXPECT_EQ(worked, 1) << "kept while the schema stays";
  ASSERT_TRUE((*b)->exec("CREATE TABLE t (x)").ok());
  EXPECT_TRUE(fact().value()) << "another connection's change";
  EXPECT_EQ(worked, 2);
  ASSERT_TRUE((*a)->exec("INSERT INTO t VALUES (1)").ok());
  EXPECT_TRUE(fact().value());
  EXPECT_EQ(worked, 2) << "rows are not the schema";
  ASSERT_TRUE((*a)->exec("DROP TABLE t").ok());
  EXPECT_FALSE(fact().value()) << "its own change";
  // The schema has to change here, or the kept answer would be returned and the failing function
  // would not be called at all.
  ASSERT_TRUE((*b)->exec("CREATE TABLE t (x)").ok());
  fail = true;
  EXPECT_FALSE(fact().ok());
  fail = false;
  EXPECT_TRUE(fact().value()) << "a failure is not kept";
  EXPECT_EQ(worked, 5);
  // The function for this key answers false and does not touch the counter. The first key must
  // still answer true afterwards, without being worked out again.
  EXPECT_FALSE((*a)->schema_fact("another key", [] { return database::Result<bool>(false); }).value());
  EXPECT_TRUE(fact().value());
  EXPECT_EQ(worked, 5) << "each key keeps its own answer";
}

}  // namespace
