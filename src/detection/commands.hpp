#pragma once
// The meeting detection UI commands: start, stop, whether it runs, its
// health, a one-off microphone check and the platform test.
#include <memory>

namespace corvane::app {
class AppContext;
}

namespace corvane::detection {

class Detection;

void add_detection_commands(app::AppContext& ctx, std::shared_ptr<Detection> detection);

}  // namespace corvane::detection
