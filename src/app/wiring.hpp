#pragma once
// Assembling the running app from its areas (corvane_app only: the one
// library that links every area).

namespace corvane::app {

class AppContext;

// Calls every area's register function (generated from the build).
void register_all_areas(AppContext& ctx);

// Connects what one area offers to the facilities of another; runs once
// after every area has registered.
void wire_areas(AppContext& ctx);

}  // namespace corvane::app
