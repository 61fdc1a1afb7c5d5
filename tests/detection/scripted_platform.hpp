#pragma once
// A platform detector for tests that answers from a script, one step per
// walk; the last step repeats once the script is used up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "detection/platform.hpp"

namespace corvane::detection {

class ScriptedPlatform final : public PlatformDetector {
 public:
  struct Step {
    std::optional<std::vector<DetectedAppInfo>> apps;  // absent: an error
    std::chrono::milliseconds delay{0};
    bool throws = false;
    bool hangs = false;  // the walk returns only once the platform is released
  };
  void push(Step s) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(s));
  }
  Result<std::vector<DetectedAppInfo>> detect_mic_apps(const std::vector<std::string>& ignored) override {
    Step s;
    int walk = 0;
    {
      std::lock_guard lk(mu_);
      walk = ++walks_;
      last_ignored_ = ignored;
      if (!steps_.empty()) {
        s = steps_.front();
        steps_.pop_front();
        last_ = s;
      } else {
        s = last_;
      }
    }
    if (on_walk) on_walk(walk);
    if (s.delay.count()) std::this_thread::sleep_for(s.delay);
    if (s.hangs) {
      std::unique_lock lk(mu_);
      released_cv_.wait(lk, [&] { return released_; });
    }
    if (s.throws) throw std::runtime_error("scripted failure");
    if (!s.apps) return Error::failed("scripted probe failure");
    return *s.apps;
  }
  std::string platform_name() const override { return "Scripted"; }
  void reinitialize() override { ++reinits; }
  int walks() {
    std::lock_guard lk(mu_);
    return walks_;
  }
  // Lets every hanging walk return (before the detector joins them).
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    released_cv_.notify_all();
  }
  std::atomic<int> reinits{0};
  std::function<void(int walk)> on_walk;  // called as each walk begins

 private:
  std::mutex mu_;
  std::deque<Step> steps_;
  Step last_{std::vector<DetectedAppInfo>{}};
  int walks_ = 0;
  std::vector<std::string> last_ignored_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

}  // namespace corvane::detection
