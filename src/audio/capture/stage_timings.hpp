#pragma once
// Where the pipeline thread spends its time: seven stages, a "[PIPE_STAGES]"
// line every 30 s. Owned by the pipeline loop, on its thread alone.
// Log target "app_lib::audio::pipeline_stages".
#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::audio::capture {

class PipelineStageTimings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{30};

  explicit PipelineStageTimings(Clock::time_point now = Clock::now()) : window_start_(now) {}

  std::chrono::nanoseconds wait{0};
  std::chrono::nanoseconds aec{0}, vad{0}, mix{0}, save{0}, tx{0}, diar{0}, other{0};
  std::uint64_t chunks = 0;

  // Logs the summary when 30 s or more have passed since the window began.
  void maybe_report(Clock::time_point now = Clock::now());
  void report_now(Clock::time_point now = Clock::now());
  // The "[PIPE_STAGES] ..." text; starts a new window.
  std::string take_summary(Clock::time_point now);

 private:
  Clock::time_point window_start_;
};

}  // namespace corvane::audio::capture
