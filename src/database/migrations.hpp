#pragma once
// The embedded, forward-only schema migrations and their runner.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sql.hpp"

namespace corvane::database {

// Name of the bookkeeping table that records applied migrations.
inline constexpr const char* kMigrationsTable = "schema_migrations";

struct SchemaMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view script;
};

// The nine migrations in ascending version order.
const std::vector<SchemaMigration>& embedded_migrations();
// SHA-384 of a script's bytes (48 bytes).
std::vector<std::uint8_t> migration_checksum(std::string_view script);

enum class MigrationErrorKind { PartiallyApplied, MissingVersion, ModifiedVersion, ScriptFailed, BookkeepingFailed };

struct MigrationError {
  MigrationErrorKind kind;
  std::optional<std::int64_t> version;
  std::optional<DbError> cause;
  std::string text() const;
};

// Applies every embedded migration the database has not recorded yet.
// Failures come back as a DbError of kind Migration whose message is the
// MigrationError text; `detail` (when given) receives the structured error.
Status run_schema_migrations(const std::shared_ptr<Pool>& pool, MigrationError* detail = nullptr);

// The feature schema pass: speaker tables, the added columns and indexes,
// and the version row; then the six column checks on meetings and
// summary_processes. Stops at the first failing statement.
Status ensure_feature_schema(const std::shared_ptr<Pool>& pool);
Status ensure_all_feature_columns(const std::shared_ptr<Pool>& pool);
// Whole pass: ensure_feature_schema, the six checks, then the search
// indexes (database/search_index.hpp), which never fail it. The open only
// puts the indexes in place (`fill_index` false) and leaves the filling from
// the stored rows to the background; otherwise they are filled here.
Status run_feature_schema_pass(const std::shared_ptr<Pool>& pool, bool fill_index = true);

}  // namespace corvane::database
