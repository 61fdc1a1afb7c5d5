/*
 * Turns the stage times added up since the window began into one log line, then zeroes them so
 * that the next window starts where this one ended.
 */
#include "audio/capture/stage_timings.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace corvane::audio::capture {

namespace {
constexpr const char* kTarget = "app_lib::audio::pipeline_stages";

std::int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

void PipelineStageTimings::maybe_report(Clock::time_point now) {
  if (now - window_start_ >= kWindow) CV_INFO(kTarget, "{}", take_summary(now));
}

void PipelineStageTimings::report_now(Clock::time_point now) { CV_INFO(kTarget, "{}", take_summary(now)); }

std::string PipelineStageTimings::take_summary(Clock::time_point now) {
  // Waiting is left out of the busy time, while other counts in it without a column of its own.
  // Each figure is cut to whole milliseconds separately: two stages of 0.6 ms print as 0 and 0,
  // but add 1.2 ms to the busy sum.
  const auto busy = aec + vad + mix + save + tx + diar + other;
  const double window_s = std::chrono::duration<double>(now - window_start_).count();
  auto text = fmt::format(
      "[PIPE_STAGES] window_s={:.1f} chunks={} busy_ms={} wait_ms={} aec_ms={} vad_ms={} mix_ms={} save_ms={} tx_ms={} "
      "diar_ms={}",
      window_s, chunks, whole_ms(busy), whole_ms(wait), whole_ms(aec), whole_ms(vad), whole_ms(mix), whole_ms(save),
      whole_ms(tx), whole_ms(diar));
  wait = aec = vad = mix = save = tx = diar = other = std::chrono::nanoseconds(0);
  chunks = 0;
  window_start_ = now;
  return text;
}

}  // namespace corvane::audio::capture
