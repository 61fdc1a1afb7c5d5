// CorvanePro: the desktop program.
#include <csignal>
#include <cstdio>

#include "app/process.hpp"

int main() {
  // Exit requests arrive as SIGTERM/SIGINT; block them so they can be waited for.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto hub = std::make_shared<corvane::EventHub>();
  auto app = corvane::app::start_headless(hub);
  if (!app) return 1;
  int sig = 0;
  sigwait(&set, &sig);
  app->shutdown();
  return 0;
}
