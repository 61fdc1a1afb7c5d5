#pragma once
// The main of a benchmark that drives the real program: the tools it needs
// are checked first, then one Bench is built and run; a failure prints its
// reason and the program log's tail and ends with status 1.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <initializer_list>
#include <memory>

namespace corvane::test {

template <class Bench>
int run_benchmark(const char* name, std::initializer_list<const char*> tools) {
  for (const char* tool : tools)
    if (::access(tool, X_OK) != 0) {
      std::fprintf(stderr, "%s needs %s\n", name, tool);
      return 1;
    }
  std::unique_ptr<Bench> bench;
  try {
    bench = std::make_unique<Bench>();
    bench->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", name, e.what());
    if (bench) std::fprintf(stderr, "program log:\n%s\n", bench->log_tail().c_str());
    return 1;
  }
  return 0;
}

}  // namespace corvane::test
