/*
 * Holds what the program's areas share and drives it from construction to exit. Areas first hand
 * in commands, start-up steps and exit steps; run_startup then sorts and runs the start-up steps,
 * while the exit steps are only stored here and run through run_exit_sequence. The step lists have
 * no lock of their own: left_mu_ covers just the notes and threads that exit steps leave behind.
 */
#include "app_api/app_context.hpp"

#include <algorithm>

#include "app_api/active_work.hpp"
#include "app_api/dispatcher.hpp"
#include "app_api/exit_cleanup.hpp"
#include "app_api/quit_guard.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace corvane::app {

// The dispatcher gets *this before the constructor body has run, which works because its
// constructor only stores the reference.
AppContext::AppContext(std::filesystem::path app_data_dir, std::shared_ptr<EventSink> events,
                       std::shared_ptr<Runtime> runtime)
    : app_data_dir_(std::move(app_data_dir)),
      events_(std::move(events)),
      runtime_(std::move(runtime)),
      dispatcher_(std::make_unique<Dispatcher>(*this)) {
  // Filled by the areas in their register functions.
  states_.manage(std::make_shared<ActiveWork>());
  states_.manage(std::make_shared<AppHooks>());
  states_.manage(std::make_shared<LanguagePreference>());
  states_.manage(std::make_shared<ExitController>());
}

AppContext::~AppContext() {
  // An exit step left running still uses this context: it ends first.
  std::vector<std::thread> steps;
  {
    std::lock_guard lk(left_mu_);
    // Swapped out so the joins below run without left_mu_: a step still running may call
    // leave_running, which takes that lock, and joining under it would deadlock.
    steps.swap(step_threads_);
  }
  for (auto& t : steps)
    if (t.joinable()) t.join();
  // Then the managed states, with the registry standing (and empty) while
  // they and the threads they wait for go.
  states_.clear();
}

void AppContext::keep_step_thread(std::thread thread) {
  std::lock_guard lk(left_mu_);
  step_threads_.push_back(std::move(thread));
}

void AppContext::add_command(CommandSpec spec) { dispatcher_->add(std::move(spec)); }

void AppContext::add_startup_step(StartupStep step) { startup_.push_back(std::move(step)); }

void AppContext::add_exit_step(ExitStep step) { exit_.push_back(std::move(step)); }

bool AppContext::run_startup(bool with_window) {
  // Stable, so steps with equal order keep their registration order.
  std::stable_sort(startup_.begin(), startup_.end(), [](auto& a, auto& b) { return a.order < b.order; });
  for (auto& s : startup_) {
    if (s.needs_window && !with_window) continue;
    if (s.owner_only && beside_owner_) {
      CV_INFO("app_lib::setup", "start-up step {} left to the program that owns the data folder", s.name);
      continue;
    }
    CV_INFO("app_lib::setup", "start-up step {}", s.name);
    // Steps that ran before the failing one are not undone here.
    if (!s.run(*this)) {
      CV_ERROR("app_lib::setup", "start-up step {} failed; stopping", s.name);
      return false;
    }
  }
  return true;
}

void AppContext::leave_running(std::string what) {
  std::lock_guard lk(left_mu_);
  left_running_.push_back(std::move(what));
}

std::vector<std::string> AppContext::left_running() const {
  std::lock_guard lk(left_mu_);
  return left_running_;
}

bool AppContext::run_exit_steps() { return !run_exit_sequence(*this).left_behind; }

}  // namespace corvane::app
