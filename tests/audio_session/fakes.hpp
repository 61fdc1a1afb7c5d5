#pragma once
// Test stand-ins for the recording session: a clock the test moves, and a
// running recording (what the start flow publishes) around a real state.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/session/active_recording.hpp"
#include "audio/session/recording_state.hpp"

namespace corvane::audio::session::testing {

// Steady and wall time that only move when the test (or a sleep) moves them.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point steady() const {
    std::lock_guard lk(mu_);
    return steady_;
  }
  std::chrono::system_clock::time_point wall() const {
    std::lock_guard lk(mu_);
    return wall_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::uint64_t wall_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count());
  }
  // A sleep moves the clock at once, then runs `on_sleep` (what happens meanwhile).
  RecordingState::Clock state_clock() {
    return {[this] { return steady(); }, [this] { return wall(); },
            [this](std::chrono::milliseconds d) {
              advance(d);
              if (on_sleep) on_sleep();
            }};
  }
  std::function<void()> on_sleep;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::hours(480000)};
};

class FakeActiveRecording final : public ActiveRecording {
 public:
  explicit FakeActiveRecording(std::shared_ptr<RecordingState> state) : state_(std::move(state)) {}
  std::shared_ptr<RecordingState> recording_state() const override { return state_; }
  std::optional<std::string> meeting_title() const override {
    std::lock_guard lk(mu_);
    return title;
  }
  void set_meeting_title(std::string t) override {
    std::lock_guard lk(mu_);
    title = std::move(t);
  }
  std::optional<std::filesystem::path> meeting_folder() const override { return folder; }
  std::vector<TranscriptHistorySegment> transcript_segments() const override { return segments; }

  std::optional<std::string> title;
  std::optional<std::filesystem::path> folder;
  std::vector<TranscriptHistorySegment> segments;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<RecordingState> state_;
};

}  // namespace corvane::audio::session::testing
