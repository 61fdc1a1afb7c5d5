#pragma once
// The open meeting database: its connection pool, shared by every query of
// the program. Registered in the managed-state registry once the database is
// up (at start-up, or by onboarding on a first launch).
#include <chrono>
#include <memory>

namespace corvane::database {

class Pool;
class SearchIndexFill;

class DatabaseManager {
 public:
  explicit DatabaseManager(std::shared_ptr<Pool> pool);
  // Owns the background fill of the search index, stopped before the close.
  DatabaseManager(std::shared_ptr<Pool> pool, std::unique_ptr<SearchIndexFill> search_index_fill);
  ~DatabaseManager();
  const std::shared_ptr<Pool>& pool() const { return pool_; }

  // Ends the search index fill after its current batch (the next open
  // resumes it); the close does this first.
  void stop_background_work();

  // Folds the write-ahead log into the main file (TRUNCATE checkpoint), then
  // closes the pool, waiting up to `close_budget` for borrowed connections.
  // True when both the checkpoint and the close succeeded.
  bool close_with_checkpoint(std::chrono::milliseconds close_budget = std::chrono::seconds(10));

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<SearchIndexFill> search_index_fill_;
};

}  // namespace corvane::database
