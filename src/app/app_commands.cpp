// Commands whose bodies live in the app core.
#include "app/app_context.hpp"
#include "app/dispatcher.hpp"

namespace corvane::app {

void register_app_core(AppContext& ctx) {
  (void)ctx;
}

}  // namespace corvane::app
