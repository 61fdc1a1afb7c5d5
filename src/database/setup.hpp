#pragma once
// The database start at launch and the launch maintenance.
#include "core/result.hpp"

namespace corvane::app {
class AppContext;
}

namespace corvane::database {

struct LaunchServices;

// Opens (or, on a first launch, defers) the database, runs the launch
// maintenance with the other areas' `services` and registers the
// DatabaseManager. A failure must end start-up.
[[nodiscard]] corvane::Status initialize_database_on_startup(app::AppContext& ctx, const LaunchServices& services);

}  // namespace corvane::database
