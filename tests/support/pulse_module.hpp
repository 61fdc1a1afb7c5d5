#pragma once
// Virtual devices on the test services' PulseAudio: a module loaded through
// pactl for the scope, and names made unique to the test process (several
// test binaries share one sound server).
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace corvane::test {

inline std::string unique_name(const std::string& stem) { return stem + "_" + std::to_string(::getpid()); }

// Loads a module; unloads it when the scope ends.
class PulseModule {
 public:
  explicit PulseModule(std::vector<std::string> args) {
    std::vector<std::string> argv{"pactl", "load-module"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv);
    if (r.exit_code == 0) index_ = r.out.substr(0, r.out.find_first_of("\r\n"));
    error_ = r.err;
  }
  ~PulseModule() { unload(); }
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;
  void unload() {
    if (!index_.empty()) run_process({"pactl", "unload-module", index_});
    index_.clear();
  }
  bool ok() const { return !index_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string index_;
  std::string error_;
};

}  // namespace corvane::test
