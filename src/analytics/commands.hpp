#pragma once
// The analytics UI commands. Every body reads its arguments first (a missing
// or mistyped one fails the call before anything else), then works on the
// given analytics. Only `start_analytics_session` can fail on its own
// ("Analytics client not initialized"); the others answer null or a boolean
// whether analytics is on or off.
#include <memory>

namespace corvane::app {
class AppContext;
}

namespace corvane::analytics {

class Analytics;

void add_analytics_commands(app::AppContext& ctx, std::shared_ptr<Analytics> analytics);

}  // namespace corvane::analytics
