#pragma once

namespace corvane::app {

class AppContext;

// Connects the hooks one area offers to the facilities of another.
void wire_areas(AppContext& ctx);

}  // namespace corvane::app
