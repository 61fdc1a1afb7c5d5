#pragma once
// The database start at launch and the launch maintenance.
#include <optional>
#include <string>

namespace corvane::app {
class AppContext;
}

namespace corvane::database {

// Opens (or, on a first launch, defers) the database, runs the launch
// maintenance and registers the DatabaseManager. Returns the error text that
// must end start-up, or none.
std::optional<std::string> initialize_database_on_startup(app::AppContext& ctx);

}  // namespace corvane::database
