#pragma once
// A real database file in a temporary folder, opened the way the program does.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/database_manager.hpp"
#include "database/manager.hpp"
#include "database/sql.hpp"
#include "support/test_support.hpp"

namespace corvane::test {

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs a statement (no result) on the pool; fails the test on error.
  void exec(const std::string& sql);
  // First column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql);
  std::string scalar(const std::string& sql);
  void add_meeting(const std::string& id, const std::string& title, const std::string& created_at,
                   const std::string& status = "completed", const std::string& folder_sql = "NULL");

  TempDir dir_;
  std::shared_ptr<database::DatabaseManager> manager_;
  std::shared_ptr<database::Pool> pool_;
};

// Writes a text file, creating parent folders.
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace corvane::test
