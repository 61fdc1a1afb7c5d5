/*
 * Opens a database in the test's temporary folder and gives tests short helpers to run SQL and
 * read back text. The helpers borrow connections from the pool that SetUp stores, so SetUp has to
 * succeed first. column steps a prepared query to its end, and scalar returns the first entry of
 * that result.
 */
#include "db_fixture.hpp"

#include <fstream>

namespace corvane::test {

void DbFixture::SetUp() {
  auto m = database::open_database_with_wal_recovery(dir_.path() / "data");
  ASSERT_TRUE(m.ok()) << m.error().text();
  manager_ = m.value();
  pool_ = manager_->pool();
}

void DbFixture::TearDown() {
  // GoogleTest runs TearDown even after SetUp failed, and then no pool was stored.
  if (pool_) pool_->close(std::chrono::seconds(5));
}

void DbFixture::exec(const std::string& sql) {
  auto c = pool_->acquire();
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto r = (*c)->exec(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
}

std::vector<std::string> DbFixture::column(const std::string& sql) {
  std::vector<std::string> out;
  auto c = pool_->acquire();
  EXPECT_TRUE(c.ok());
  // ASSERT macros need a void function, so EXPECT records the failure and the early return ends
  // it.
  if (!c) return out;
  auto st = (*c)->prepare(sql);
  EXPECT_TRUE(st.ok()) << sql << ": " << (st ? "" : st.error().text());
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row.ok()) << row.error().text();
    if (!row || !*row) break;
    out.push_back(st->is_null(0) ? "NULL" : st->text_at(0));
  }
  return out;
}

std::string DbFixture::scalar(const std::string& sql) {
  auto v = column(sql);
  return v.empty() ? "<no row>" : v.front();
}

void DbFixture::add_meeting(const std::string& id, const std::string& title, const std::string& created_at,
                            const std::string& status, const std::string& folder_sql) {
  // folder_sql goes in unquoted: NULL stays NULL, and a path brings its own quotes.
  exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) VALUES ('" + id + "', '" + title +
       "', '" + created_at + "', '" + created_at + "', " + folder_sql + ", '" + status + "')");
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace corvane::test
