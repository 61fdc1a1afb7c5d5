// A program that owns a built-in engine, for the test that kills it: runs
// one generation in the app data folder given as its argument, prints
// "ready" and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "summary/llm/builtin_engine.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  corvane::summary::llm::BuiltinEngine engine(argv[1]);
  auto r = engine.generate("qwen3.5:2b", "You write meeting notes.", "Notes.");
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
