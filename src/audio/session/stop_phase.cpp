/*
 * Turns each announced stop phase into an offset from the stop's first phase, and at the end turns
 * those offsets into one summary line. `enter` stores the offset, then publishes the phase to the
 * atomics and the optional mark, then judges the two phases that have a limit. `log_timing` only
 * reads the slots, so it has to run before the next GuardAcquired wipes them. `clear_current`
 * withdraws the published phase and leaves the slots alone.
 */
#include "audio/session/stop_phase.hpp"

#include <fmt/format.h>

#include "audio/persistence/heartbeat.hpp"
#include "core/process_clock.hpp"
#include "core/log.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::stop_phase";
}

StopPhaseTable::StopPhaseTable(std::function<std::uint64_t()> now_ms, persistence::StopPhaseMark* mark)
    : now_ms_(std::move(now_ms)), mark_(mark) {
  for (auto& s : slots_) s.store(-1);
}

// Offsets 120 and 450 give 330. If either phase was not reached the answer is -1.
std::int64_t StopPhaseTable::span(StopPhase a, StopPhase b) const {
  const std::int64_t sa = slot(a), sb = slot(b);
  if (sa == -1 || sb == -1) return -1;
  return sb - sa;
}

void StopPhaseTable::enter(StopPhase phase) {
  const std::uint64_t now = now_ms_();
  if (phase == StopPhase::GuardAcquired) {
    // Old offsets count from the previous base, so they go before the base moves; GuardAcquired
    // itself then gets offset 0.
    for (auto& s : slots_) s.store(-1, std::memory_order_release);
    base_ms_.store(now);
  }
  // Both readings become signed before the subtraction, so a reading below the base gives a
  // negative offset instead of wrapping.
  const std::int64_t t = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(base_ms_.load());
  slots_[static_cast<std::size_t>(phase)].store(t, std::memory_order_release);
  current_entered_ms_.store(static_cast<std::int64_t>(now), std::memory_order_release);
  current_.store(static_cast<std::uint8_t>(phase), std::memory_order_release);
  if (mark_) mark_->enter(static_cast<std::uint8_t>(phase), now);

  std::optional<std::int64_t> limit;
  // Stays -1 for phases without a limit, and `span` also gives -1 when IsRecordingFalse was not
  // reached; neither can exceed a limit, so both log at Info. With IsRecordingFalse at 500 and
  // StreamsStopped at 2600, 2100 is over 2000 and warns, while the line prints the offset 2600.
  std::int64_t measured = -1;
  if (phase == StopPhase::StreamsStopped) {
    limit = kStreamsStoppedLimitMs;
    measured = span(StopPhase::IsRecordingFalse, StopPhase::StreamsStopped);
  } else if (phase == StopPhase::AudioFinalized) {
    limit = kAudioFinalizedLimitMs;
    measured = t;
  }
  if (limit && measured > *limit)
    CV_WARN(kLog, "[STOP_PHASE] name={} t_ms={} limit_ms={}", debug_text(phase), t, *limit);
  else
    CV_INFO(kLog, "[STOP_PHASE] name={} t_ms={}", debug_text(phase), t);
}

std::string StopPhaseTable::log_timing() const {
  if (!log::enabled(log::Level::Info, kLog)) return {};
  using P = StopPhase;
  const std::string line = fmt::format(
      "[STOP_TIMING] total_ms={} overlay_ms={} monitor_ms={} streams_ms={} flush_ms={} pipeline_ms={} "
      "audio_final_ms={} drain_ms={} unload_ms={} metrics_ms={} save_ms={} db_ms={}",
      slot(P::StoppingFinished), span(P::OverlayHide, P::StoppingStarted), span(P::IsRecordingFalse, P::MonitorStop),
      span(P::MonitorStop, P::StreamsStopped), span(P::StreamsStopped, P::FlushAcked),
      span(P::FlushAcked, P::PipelineExited), slot(P::AudioFinalized), span(P::DrainStarted, P::DrainDone),
      span(P::DrainDone, P::ModelUnloaded), span(P::ModelUnloaded, P::MetricsDone), span(P::SaveStarted, P::SaveDone),
      span(P::StoppedEmitted, P::DbSeeded));
  CV_INFO(kLog, "{}", line);
  return line;
}

void StopPhaseTable::clear_current() {
  current_.store(kNoStopPhase, std::memory_order_release);
  if (mark_) mark_->clear();
}

StopPhaseTable& stop_phase_table() {
  // Allocated once and not deleted, so the reference stays valid for threads that still run during
  // static destruction.
  static StopPhaseTable* table =
      new StopPhaseTable([] { return process_clock_ms(); }, &persistence::stop_phase_mark());
  return *table;
}

}  // namespace corvane::audio::session
