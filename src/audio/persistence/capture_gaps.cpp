/*
 * Measures how much audio each capture track failed to deliver, by comparing the samples a stream
 * should have produced in its time with those counted in its CaptureStats. The registry keeps one
 * Tracker per track; register_stream fills it, or folds the old stream's totals into it when a
 * stream is replaced. sweep, called repeatedly, logs how far the gap grew since the last call, and
 * flush retires trackers with a summary line. The registry's state is guarded by mu_, while log
 * lines are released after the lock is dropped.
 */
#include "audio/persistence/capture_gaps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace corvane::audio::persistence {

namespace {

// Compares ownership, as shared_ptr and weak_ptr define it, not addresses, so a new recording
// placed at a freed one's address is not taken for it.
bool same_recording(const RecordingId& a, const RecordingId& b) { return !a.owner_before(b) && !b.owner_before(a); }

// Slots are indexed by the numeric value of TrackKind, so these names depend on the order of that
// enum.
const char* channel_name(std::size_t slot) { return slot == 0 ? "mic" : "sys"; }

// The figures of one stream, as raw numbers: its life ends at `end`, the
// audio it owes the recording at `gap_end` (later than `end` when the track
// had no stream after it). A replacement stream owes audio from its opening:
// its start-up is time the track was without sound, not the recording's start.
struct StreamFigures {
  std::uint64_t startup_ms = 0;
  std::uint64_t base = 0;
  std::uint64_t live_ms = 0;
  double gap_s = 0;
  double delivered_s = 0;
  double dead_gap_s = 0;
};

// Example with 48000 Hz and 2 channels, 96000 samples a second: opened at 5000, first packet at
// 5300, gap_end 15300. Start-up is 300 ms, the stream owes 10000 ms or 960000 samples, and with
// 912000 delivered the gap is 0.5 s.
StreamFigures stream_figures(const CaptureStats& c, std::uint32_t rate, std::uint16_t channels, std::uint64_t end,
                             std::uint64_t gap_end, bool replacement) {
  StreamFigures f;
  const std::uint64_t opened = c.opened_at_ms.load();
  const std::uint64_t first = c.first_packet_at_ms.load();
  // At most one second is excused as start-up. A first packet after 3 s leaves 2 s counted as gap,
  // and a stream that never delivered owes audio from one second after opening.
  f.startup_ms = first == CaptureStats::kNotYet ? 1000 : std::min<std::uint64_t>(sat_sub(first, opened), 1000);
  f.base = sat_add(opened, f.startup_ms);
  f.live_ms = sat_sub(end, f.base);
  const std::uint64_t sps = static_cast<std::uint64_t>(rate) * channels;
  // Without a known format nothing can be converted to seconds, and the divisions below need a
  // divisor; the times in milliseconds are already filled in.
  if (sps == 0) return f;
  const std::uint64_t delivered = c.samples_delivered.load();
  const auto dsps = static_cast<double>(sps);
  const std::uint64_t owed_ms = sat_sub(gap_end, replacement ? opened : f.base);
  // Multiplied before dividing by 1000, so that parts of a second still count as samples.
  f.gap_s = static_cast<double>(sat_sub(sat_mul(owed_ms, sps) / 1000, delivered)) / dsps;
  f.delivered_s = static_cast<double>(delivered) / dsps;
  const std::uint64_t dead = c.dead_since_ms.load();
  // Counts the shortfall since the stream was marked dead, less what still arrived after it. This
  // time is contained in gap_s too, so the two must not be added.
  if (dead != CaptureStats::kNotYet) {
    std::uint64_t expected = sat_mul(sat_sub(gap_end, dead), sps) / 1000;
    std::uint64_t after = sat_sub(delivered, c.samples_at_dead.load());
    f.dead_gap_s = static_cast<double>(sat_sub(expected, after)) / dsps;
  }
  return f;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TrackStatusPayload& p) {
  j = nlohmann::ordered_json::object();
  j["track"] = p.track;
  j["state"] = p.state;
  j["reason"] = p.reason;
  // The key is written as null when there is no value, so readers find it in every payload.
  if (p.gap_ms)
    j["gap_ms"] = *p.gap_ms;
  else
    j["gap_ms"] = nullptr;
}

// The state of one track in one recording, across all its streams. The carried_ totals belong to
// streams already replaced; the current one is worked out afresh from its counters on each query.
struct CaptureGapRegistry::Tracker {
  // Set at the first replacement and never changed, so the reported start-up stays that of the
  // first stream. Having a value also marks the current stream as a replacement.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> startup_frozen;  // (base_ms, startup_ms)
  std::optional<std::uint64_t> last_sweep_end_ms;
  std::shared_ptr<CaptureStats> counters;
  RecordingId recording;
  double carried_gap_s = 0, carried_delivered_s = 0, carried_lifetime_s = 0, carried_dead_s = 0;
  // The total at the previous sweep, from which the next growth is measured.
  double last_total_gap_s = 0;
  double idle_gap_s = 0;
  LogLimiter gap_limiter{kGapLimiterMs};
  LogLimiter idle_limiter{kIdleLimiterMs};
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool may_be_idle = false;
  bool idle_active = false, idle_start_logged = false, dead_logged = false;

  std::optional<std::uint64_t> capture_end_ms;  // the recording's capture stopped
  std::optional<double> gap_at_pause;  // gap_total_s when the current pause began
  double paused_gap_s = 0;             // what the gap grew by in the pauses that ended

  std::uint64_t end_at(std::uint64_t now) const { return std::min(now, counters->closed_at_ms.load()); }
  // Until when the current stream owes audio: a stream that failed and was
  // not replaced leaves its track without sound until the capture ends; one
  // closed in order (the stop) owes nothing after its close.
  std::uint64_t gap_end_at(std::uint64_t now) const {
    // For a stream closed at 8000 and asked at 12000, an orderly close gives 8000. A dead one
    // gives 12000, or 10000 if the capture ended then.
    std::uint64_t end = std::min(now, capture_end_ms.value_or(now));
    if (counters->dead_since_ms.load() == CaptureStats::kNotYet) end = std::min(end, counters->closed_at_ms.load());
    return end;
  }
  StreamFigures figures(std::uint64_t now) const {
    return stream_figures(*counters, sample_rate, channels, end_at(now), gap_end_at(now), startup_frozen.has_value());
  }

  // Changes nothing, so it can be asked at any time; callers reach it under mu_ or after taking
  // the tracker out of its slot.
  CaptureGapStats stats(std::uint64_t now) const {
    StreamFigures f = figures(now);
    CaptureGapStats s;
    s.gap_total_s = carried_gap_s + f.gap_s;
    s.delivered_s = carried_delivered_s + f.delivered_s;
    s.lifetime_s = carried_lifetime_s + static_cast<double>(f.live_ms) / 1000.0;
    s.dead_s = carried_dead_s + f.dead_gap_s;
    if (startup_frozen) {
      s.startup_base_ms = startup_frozen->first;
      s.startup_s = static_cast<double>(startup_frozen->second) / 1000.0;
    } else {
      s.startup_base_ms = f.base;
      s.startup_s = static_cast<double>(f.startup_ms) / 1000.0;
    }
    s.track = may_be_idle ? 1 : 0;
    // Adds the pause still running to those that ended: with 2.0 s at its start and 3.5 s now, it
    // contributes 1.5 s.
    s.paused_gap_s = paused_gap_s + (gap_at_pause ? std::max(0.0, s.gap_total_s - *gap_at_pause) : 0.0);
    return s;
  }
};

namespace {

// The trackers have left their slots by now, so formatting needs no lock.
LogLines summary_lines(const std::vector<std::pair<std::size_t, std::unique_ptr<CaptureGapRegistry::Tracker>>>& retired,
                       std::uint64_t now) {
  LogLines lines;
  for (const auto& [slot, t] : retired) {
    CaptureGapStats s = t->stats(now);
    lines.push_back({log::Level::Info,
                     fmt::format("[CAPTURE_GAP] summary ch={} gap_total_s={:.2f} delivered_s={:.2f} lifetime_s={:.2f} "
                                 "startup_s={:.2f} dead_s={:.2f}",
                                 channel_name(slot), s.gap_total_s, s.delivered_s, s.lifetime_s, s.startup_s,
                                 s.dead_s)});
  }
  return lines;
}

}  // namespace

CaptureGapRegistry::CaptureGapRegistry() = default;
CaptureGapRegistry::~CaptureGapRegistry() = default;

LogLines CaptureGapRegistry::register_stream(const RecordingId& recording, capture::TrackKind track,
                                             std::shared_ptr<CaptureStats> counters, std::uint32_t sample_rate,
                                             std::uint16_t channels) {
  const std::size_t idx = static_cast<std::size_t>(track);
  // Read before counters is moved into the tracker.
  const std::uint64_t new_opened = counters->opened_at_ms.load();
  std::vector<std::pair<std::size_t, std::unique_ptr<Tracker>>> retired;
  {
    std::lock_guard lk(mu_);
    bool foreign = false;
    for (const auto& s : slots_)
      if (s && !same_recording(s->recording, recording)) foreign = true;
    // One tracker from another recording retires every slot, the other track's included, so two
    // recordings never share the registry.
    if (foreign) {
      for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i]) retired.emplace_back(i, std::move(slots_[i]));
    }
    auto& slot = slots_[idx];
    if (!slot) {
      slot = std::make_unique<Tracker>();
      slot->recording = recording;
    } else {
      // A replacement stream of the same recording: carry the old one's
      // totals. The old stream owes audio until the new one opens: the time
      // between them the track had no sound.
      Tracker& t = *slot;
      // If the old stream closed at 20000 and the new one opened at 23000, its life ends at 20000
      // but it owes audio until 23000, which adds 3 s of gap. The new stream owes from its own
      // opening, so the break is counted once.
      const std::uint64_t end = std::min(t.counters->closed_at_ms.load(), new_opened);
      StreamFigures f =
          stream_figures(*t.counters, t.sample_rate, t.channels, end, new_opened, t.startup_frozen.has_value());
      t.carried_gap_s += f.gap_s;
      t.carried_delivered_s += f.delivered_s;
      t.carried_lifetime_s += static_cast<double>(f.live_ms) / 1000.0;
      t.carried_dead_s += f.dead_gap_s;
      if (!t.startup_frozen) t.startup_frozen = std::make_pair(f.base, f.startup_ms);
    }
    Tracker& t = *slot;
    t.counters = std::move(counters);
    t.sample_rate = sample_rate;
    t.channels = channels;
    t.may_be_idle = track == capture::TrackKind::System;
    // Only the idle and dead states start over. The last sweep's total stays, so gap already
    // reported is not reported again.
    t.idle_gap_s = 0;
    t.idle_active = t.idle_start_logged = t.dead_logged = false;
  }
  LogLines lines = summary_lines(retired, new_opened);
  release_lines(kReliabilityTarget, lines);
  return lines;
}

std::optional<CaptureGapStats> CaptureGapRegistry::stats_for(const RecordingId& recording, capture::TrackKind track,
                                                             std::uint64_t now_ms) const {
  std::lock_guard lk(mu_);
  const auto& slot = slots_[static_cast<std::size_t>(track)];
  // A caller asking about an earlier recording gets none, not the figures of the one that took its
  // slot.
  if (!slot || !same_recording(slot->recording, recording)) return std::nullopt;
  return slot->stats(now_ms);
}

// Logs at most one line per track. A dead stream is reported once; the microphone warns about
// growth through a limiter; the system track, which may simply have nothing playing, gets an
// idle_start and idle_end pair at info level.
LogLines CaptureGapRegistry::sweep(std::uint64_t now_ms) {
  LogLines lines;
  {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) continue;
      Tracker& t = *slots_[i];
      const char* ch = channel_name(i);
      const std::uint64_t end = t.gap_end_at(now_ms);
      StreamFigures f = t.figures(now_ms);
      const double total = t.carried_gap_s + f.gap_s;
      // The total can fall when late samples arrive, which counts as no growth.
      const double delta = std::max(0.0, total - t.last_total_gap_s);
      // The window starts no earlier than the end of start-up, so the first sweep after a
      // replacement does not include time before the new stream's base.
      const std::uint64_t window_start = t.last_sweep_end_ms ? std::max(*t.last_sweep_end_ms, f.base) : f.base;
      const double window_s = static_cast<double>(sat_sub(end, window_start)) / 1000.0;

      if (t.dead_logged) {
        // Silent until a new stream is registered.
      } else if (f.dead_gap_s >= kMinGrowthS) {
        t.dead_logged = true;
        lines.push_back({log::Level::Warn, fmt::format("[CAPTURE_GAP] ch={} gap_s={:.2f} window_s={:.1f} total_s={:.2f} dead=1",
                                                       ch, delta, window_s, total)});
      } else if (!t.may_be_idle) {
        if (delta >= kMinGrowthS) {
          if (auto suffix = t.gap_limiter.admit(now_ms))
            lines.push_back({log::Level::Warn, fmt::format("[CAPTURE_GAP] ch={} gap_s={:.2f} window_s={:.1f} total_s={:.2f}{}",
                                                           ch, delta, window_s, total, *suffix)});
        }
      } else if (!t.idle_active) {
        if (delta >= kMinGrowthS) {
          t.idle_active = true;
          // With growth of 2 s, then 3 s, then none, idle_start reports 2.00 and idle_end 5.00.
          t.idle_gap_s = delta;
          if (auto suffix = t.idle_limiter.admit(now_ms)) {
            // Remembered because the limiter may hold the start line back, and an idle_end without
            // its start would mislead.
            t.idle_start_logged = true;
            lines.push_back({log::Level::Info,
                             fmt::format("[CAPTURE_GAP] idle_start ch={} gap_s={:.2f} total_s={:.2f} may_be_idle=1{}", ch,
                                         delta, total, *suffix)});
          }
        }
      } else if (delta >= kMinGrowthS) {
        t.idle_gap_s += delta;
      } else {
        if (t.idle_start_logged)
          lines.push_back({log::Level::Info, fmt::format("[CAPTURE_GAP] idle_end ch={} idle_s={:.2f} total_s={:.2f} may_be_idle=1",
                                                         ch, t.idle_gap_s, total)});
        t.idle_active = t.idle_start_logged = false;
        t.idle_gap_s = 0;
      }
      // Updated even when nothing was logged, so the next gap_s covers one sweep; growth below
      // kMinGrowthS shows up only in total_s.
      t.last_sweep_end_ms = end;
      t.last_total_gap_s = total;
    }
  }
  release_lines(kReliabilityTarget, lines);
  return lines;
}

// The first time given is kept, so a repeated call cannot lengthen what a dead stream owes.
void CaptureGapRegistry::end_capture(const RecordingId& recording, std::uint64_t now_ms) {
  std::lock_guard lk(mu_);
  for (auto& s : slots_)
    if (s && same_recording(s->recording, recording) && !s->capture_end_ms) s->capture_end_ms = now_ms;
}

// Repeated calls with the same state change nothing, so the start of a pause is not moved.
void CaptureGapRegistry::set_paused(const RecordingId& recording, bool paused, std::uint64_t now_ms) {
  std::lock_guard lk(mu_);
  for (auto& s : slots_) {
    if (!s || !same_recording(s->recording, recording)) continue;
    Tracker& t = *s;
    if (paused && !t.gap_at_pause) {
      t.gap_at_pause = t.stats(now_ms).gap_total_s;
    } else if (!paused && t.gap_at_pause) {
      // Must come before the reset: stats includes the running pause only while gap_at_pause is
      // set.
      t.paused_gap_s = t.stats(now_ms).paused_gap_s;
      t.gap_at_pause.reset();
    }
  }
}

// Takes out the trackers under the lock and formats afterwards. Those opened later than the
// request stay registered and go on being swept.
LogLines CaptureGapRegistry::flush(std::uint64_t now_ms, std::uint64_t disarm_requested_at_ms) {
  std::vector<std::pair<std::size_t, std::unique_ptr<Tracker>>> retired;
  {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) continue;
      // A tracker opened after the disarm request belongs to a newer recording.
      if (slots_[i]->counters->opened_at_ms.load() > disarm_requested_at_ms) continue;
      retired.emplace_back(i, std::move(slots_[i]));
    }
  }
  LogLines lines = summary_lines(retired, now_ms);
  release_lines(kReliabilityTarget, lines);
  return lines;
}

CaptureGapRegistry& capture_gaps() {
  static CaptureGapRegistry* r = new CaptureGapRegistry();  // never freed: the heartbeat may read it until exit
  return *r;
}

}  // namespace corvane::audio::persistence
