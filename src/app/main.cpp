// CorvanePro: the desktop program (window-free for now). Runs until an exit
// request (SIGTERM, SIGINT or force_quit_app) passes the quit guard, then
// runs the exit clean-up and exits 0. A second termination signal cannot be
// held back.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include "app/process.hpp"
#include "app/quit_guard.hpp"

int main() {
  // Exit requests arrive as SIGTERM/SIGINT; block them in every thread (the
  // runtime's threads inherit the mask) so that one thread can wait for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto hub = std::make_shared<corvane::EventHub>();
  auto app = corvane::app::start_headless(hub);
  if (!app) return 1;
  auto exits = app->ctx->states().get<corvane::app::ExitController>();

  std::thread([set, exits] {
    int count = 0;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      ++count;
      exits->request_exit(0, /*can_hold=*/count == 1);
    }
  }).detach();

  for (;;) {
    auto request = exits->wait();
    if (corvane::app::handle_exit_requested(*app->ctx, request.can_hold).allow) break;
  }
  app->shutdown();
  if (app->left_work_behind()) std::_Exit(0);  // no destructors under a step that still runs
  return 0;
}
