#pragma once
// Routes the program's log into a temporary folder for the scope of a test,
// so that lines written from other threads can be read back.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/logging_setup.hpp"
#include "support/test_support.hpp"

namespace corvane::test {

class LogCapture {
 public:
  LogCapture() { ok_ = log::init_file_logging(dir_.path()).ok(); }
  ~LogCapture() { log::shutdown_logging(); }
  bool ok() const { return ok_; }
  std::string text() const {
    std::ifstream in(dir_.path() / "logs" / "Corvane Pro.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t count(const std::string& needle) const {
    std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }
  // Waits until `needle` appears `times` times (or the time runs out).
  bool wait_for(const std::string& needle, std::size_t times = 1, int timeout_ms = 30000) const {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      if (count(needle) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count(needle) >= times;
  }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace corvane::test
