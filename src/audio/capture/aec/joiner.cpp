/*
 * Turns two separately arriving audio tracks into frame pairs of equal length. Samples enter
 * through the push methods, trim_overflow caps the backlog, ready tells whether a frame may be
 * due, and pop lines the tracks up and cuts one pair, filling in silence when one side has run
 * dry. Each fill passes through two separate checks: one thins out the log, the other watches the
 * rate and can raise the shared degraded flag of a side. pad_for_drain comes at the end, before
 * the remaining pairs are popped.
 */
#include "audio/capture/aec/joiner.hpp"

#include <algorithm>
#include <cmath>

#include "audio/capture/channel_flags.hpp"
#include "core/log.hpp"

namespace corvane::audio::capture::aec {

namespace {

constexpr const char* kTarget = "app_lib::audio::aec::joiner";
constexpr std::size_t kMaxFrames = 5;
constexpr std::size_t kFallbackFrames = 3;
constexpr std::uint64_t kThrottleWindowMs = 60'000;
constexpr std::uint64_t kWindowS = 60;
constexpr std::uint64_t kStartupGraceS = 120;
constexpr std::uint64_t kLoggedCorrections = 5;  // then at most one line per window

const char* side_word(bool mic) { return mic ? "mic" : "spk"; }
const char* side_name(bool mic) { return mic ? "Mic" : "Spk"; }

}  // namespace

// At 120 ms and 16 kHz, target_ is 1920 samples and max_buffer_ 9600. max_buffer_ is computed from
// target_, so target_ must stay declared before it in the class.
AecJoiner::AecJoiner(std::uint32_t frame_ms, std::uint32_t sample_rate, Clock::time_point created)
    : sample_rate_(sample_rate),
      target_(static_cast<std::size_t>(frame_ms) * sample_rate / 1000),
      max_buffer_(kMaxFrames * target_),
      created_(created) {
  mic_ = SampleFifo(2 * target_);
  spk_ = SampleFifo(2 * target_);
  fires_.reserve(kFireRateThreshold);
  CV_DEBUG(kTarget, "[AEC_JOINER] Created: target={}ms ({} samples), max_buffer={} samples", frame_ms, target_,
           max_buffer_);
}

AecJoiner::~AecJoiner() {
  if (mic_fires_ + spk_fires_ != 0) {
    CV_WARN(kTarget, "[AEC_JOINER] Single-source fallback summary: mic_fires={} spk_fires={} window_s={}", mic_fires_,
            spk_fires_, kWindowS);
    mic_fires_ = spk_fires_ = 0;
  }
  mic_.release();
  spk_.release();
  std::vector<Clock::time_point>().swap(fires_);
}

// An empty span changes nothing. Real input ends the drain state, so alignment works again. A
// given instant replaces the track's end time; without one, a track timed earlier moves on by the
// samples' duration, 160 samples at 16 kHz adding 10 ms.
void AecJoiner::push(Track& t, std::span<const float> samples, double capture_end_s) {
  if (samples.empty()) return;
  draining_ = false;
  t.produced = true;
  t.acc.push(samples);
  if (std::isfinite(capture_end_s) && capture_end_s > 0.0) {
    t.end_s = capture_end_s;
    t.timed = true;
  } else if (t.timed) {
    t.end_s += static_cast<double>(samples.size()) / sample_rate_;
  }
}

void AecJoiner::push_mic(std::span<const float> samples, double capture_end_s) {
  push(mic_track_, samples, capture_end_s);
}
void AecJoiner::push_speaker(std::span<const float> samples, double capture_end_s) {
  push(spk_track_, samples, capture_end_s);
}

// end_s needs no change here: it marks the newest sample, and only the oldest ones go. With a
// limit of 9600, a backlog of 10000 loses 400.
void AecJoiner::trim_overflow() {
  if (mic_.size() > max_buffer_) {
    const std::size_t excess = mic_.size() - max_buffer_;
    CV_WARN(kTarget, "[AEC_JOINER] Mic accumulator overflow: trimming {} oldest samples", excess);
    mic_.drop_front(excess);
    mic_trimmed_ += excess;
  }
  if (spk_.size() > max_buffer_) {
    const std::size_t excess = spk_.size() - max_buffer_;
    CV_WARN(kTarget, "[AEC_JOINER] Speaker accumulator overflow: trimming {} oldest samples", excess);
    spk_.drop_front(excess);
    spk_trimmed_ += excess;
  }
}

// A true result does not promise a frame: align may drop system audio inside pop and leave less
// than a frame there.
bool AecJoiner::ready() const {
  const std::size_t t = target_;
  return (mic_.size() >= t && spk_.size() >= t) || mic_.size() >= kFallbackFrames * t ||
         spk_.size() >= kFallbackFrames * t;
}

std::uint64_t AecJoiner::ms_since_created(Clock::time_point now) const {
  if (now <= created_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - created_).count());
}

void AecJoiner::align(Clock::time_point now) {
  if (!mic_track_.timed || !spk_track_.timed || sample_rate_ == 0) return;
  const double rate = sample_rate_;
  // The instant of the oldest sample is the end time minus the buffered duration. Microphone end
  // 10.00 s and system end 10.05 s, each with 1920 samples at 16 kHz, give fronts of 9.88 s and
  // 9.93 s: the lag is 50 ms, above the tolerance, so 800 zeros go before the system track.
  const double mic_front = mic_track_.end_s - static_cast<double>(mic_.size()) / rate;
  const double spk_front = spk_track_.end_s - static_cast<double>(spk_.size()) / rate;
  const double lag = spk_front - mic_front;
  last_lag_ms_ = lag * 1000.0;
  if (std::fabs(lag) <= kAlignToleranceS) return;
  auto wanted = static_cast<std::size_t>(std::llround(std::fabs(lag) * rate));
  std::size_t done = 0;
  const char* action = nullptr;
  if (lag > 0) {
    // The microphone's oldest audio has no reference: silence stands in.
    done = std::min(wanted, max_buffer_ > spk_.size() ? max_buffer_ - spk_.size() : 0);
    // Capped to the room left under max_buffer_; a full system track gets none, and the call then
    // counts no correction.
    spk_.push_front_zeros(done);
    spk_silence_filled_ += done;
    action = "silence put before the system track";
  } else {
    // System audio older than any microphone sample can echo nothing here.
    done = spk_.drop_front(wanted);
    spk_trimmed_ += done;
    action = "oldest system samples dropped";
  }
  if (done == 0) return;
  ++corrections_;
  const std::uint64_t now_ms = ms_since_created(now);
  const bool log_now = corrections_ <= kLoggedCorrections || !last_alignment_log_ms_ ||
                       now_ms - *last_alignment_log_ms_ >= kThrottleWindowMs;
  if (log_now) {
    last_alignment_log_ms_ = now_ms;
    CV_INFO(kTarget, "[AEC_JOINER] system track {:.1f} ms {} the microphone: {} ({} samples, correction {})",
            std::fabs(lag) * 1000.0, lag > 0 ? "behind" : "ahead of", action, done, corrections_);
  } else {
    CV_DEBUG(kTarget, "[AEC_JOINER] alignment delay={:.1f}ms samples={} correction {}", lag * 1000.0, done,
             corrections_);
  }
}

std::optional<JoinedFrame> AecJoiner::pop(Clock::time_point now) {
  const std::size_t t = target_;
  if (mic_.size() >= t && spk_.size() >= t && !draining_) align(now);
  const std::size_t m = mic_.size(), s = spk_.size();
  JoinedFrame out;
  out.mic.reserve(t);
  out.spk.reserve(t);
  if (m >= t && s >= t) {
    if (mic_fires_ + spk_fires_ != 0) {
      CV_WARN(kTarget, "[AEC_JOINER] Single-source fallback summary: mic_fires={} spk_fires={} window_s={}",
              mic_fires_, spk_fires_, kWindowS);
      mic_fires_ = spk_fires_ = 0;
    }
    mic_.take_front(t, out.mic);
    spk_.take_front(t, out.spk);
    out.fill = JoinFill::Paired;
    return out;
  }
  if (m < kFallbackFrames * t && s < kFallbackFrames * t) return std::nullopt;
  if (m < t) {
    note_fallback_fire(Side::Mic, now);
    note_fallback_rate(Side::Mic, now);
    mic_silence_filled_ += t;
    // The silence goes straight into the frame, not the accumulator, so a partial frame the
    // microphone already has stays buffered for later.
    out.mic.assign(t, 0.0f);
    spk_.take_front(t, out.spk);
    out.fill = JoinFill::MicFilled;
    return out;
  }
  if (s < t) {
    note_fallback_fire(Side::Spk, now);
    note_fallback_rate(Side::Spk, now);
    spk_silence_filled_ += t;
    mic_.take_front(t, out.mic);
    out.spk.assign(t, 0.0f);
    out.fill = JoinFill::SpkFilled;
    return out;
  }
  return std::nullopt;  // excluded by the ready rule
}

// The first fire gets its own warning and is not counted. Those in the next 60 s are counted and
// go to the debug log; the first one after that is added and the sum is logged. Fires at 0, 1, 2
// and 61 s, with no paired frame in between, give a warning, two debug lines and a summary of 3.
void AecJoiner::note_fallback_fire(Side side, Clock::time_point now) {
  const bool mic = side == Side::Mic;
  const std::uint64_t now_ms = ms_since_created(now);
  if (last_warned_fire_ms_ && (now_ms > *last_warned_fire_ms_ ? now_ms - *last_warned_fire_ms_ : 0) < kThrottleWindowMs) {
    ++suppressed_in_window_;
    ++(mic ? mic_fires_ : spk_fires_);
    CV_DEBUG(kTarget, "[AEC_JOINER] Single-source fallback firing: {}_silence_fill, mic_acc={}, spk_acc={}, target={}",
             side_word(mic), mic_.size(), spk_.size(), target_);
    return;
  }
  last_warned_fire_ms_ = now_ms;
  suppressed_in_window_ = 0;
  if (mic_fires_ + spk_fires_ == 0) {
    CV_WARN(kTarget, "[AEC_JOINER] Single-source fallback firing: {}_silence_fill, mic_acc={}, spk_acc={}, target={}",
            side_word(mic), mic_.size(), spk_.size(), target_);
    return;
  }
  ++(mic ? mic_fires_ : spk_fires_);
  CV_WARN(kTarget, "[AEC_JOINER] Single-source fallback summary: mic_fires={} spk_fires={} window_s={}", mic_fires_,
          spk_fires_, kWindowS);
  mic_fires_ = spk_fires_ = 0;
}

// Counts only fires that suggest a dead side. A side that never delivered is passed over while the
// other is alive, and so is one holding at least an eighth of a frame (240 of 1920 samples), since
// some of its audio did arrive.
void AecJoiner::note_fallback_rate(Side side, Clock::time_point now) {
  const bool mic = side == Side::Mic;
  const Track& self = mic ? mic_track_ : spk_track_;
  const Track& other = mic ? spk_track_ : mic_track_;
  if (!self.produced && other.produced) {
    CV_DEBUG(kTarget,
             "[AEC_JOINER] Asymmetric-liveness gate suppressed {} fire (other side alive, this side never produced — "
             "idle, not dead)",
             side_name(mic));
    return;
  }
  if (!self.produced && ms_since_created(now) / 1000 < kStartupGraceS) return;
  if (self.acc.size() >= target_ / 8) return;
  const auto window = std::chrono::seconds(kWindowS);
  fires_.erase(std::remove_if(fires_.begin(), fires_.end(), [&](Clock::time_point f) { return now - f >= window; }),
               fires_.end());
  fires_.push_back(now);
  // The 250th fire inside the window latches, which is 30 s of filled 120 ms frames. rate_latched_
  // is not reset, so this runs at most once per joiner.
  if (!rate_latched_ && fires_.size() >= kFireRateThreshold) {
    rate_latched_ = true;
    CV_WARN(kTarget,
            "[AEC_JOINER] Single-source fallback rate exceeded threshold ({} fires in {}s) — latching {} side degraded "
            "for the rest of the session",
            kFireRateThreshold, kWindowS, side_name(mic));
    if (mic) {
      if (!mic_channel_degraded.load()) {
        mic_degraded_vad_unavailable = false;
        mic_channel_degraded = true;
      }
    } else if (!system_channel_degraded.load()) {
      system_degraded_vad_unavailable = false;
      system_channel_degraded = true;
    }
  }
}

void AecJoiner::pad_for_drain() {
  // Both sides are padded with silence to the same whole number of frames,
  // so everything buffered comes out in pairs and nothing real is trimmed.
  const std::size_t longest = std::max(mic_.size(), spk_.size());
  // Rounds up to whole frames: with 2000 and 500 samples buffered and a target of 1920, both sides
  // become 3840 long. Two empty sides stay empty.
  const std::size_t len = (longest + target_ - 1) / target_ * target_;
  for (Track* t : {&mic_track_, &spk_track_}) {
    const std::size_t add = len - t->acc.size();
    t->acc.push_zeros(add);
    if (t->timed) t->end_s += static_cast<double>(add) / sample_rate_;
    t->produced = true;
  }
  draining_ = true;
}

}  // namespace corvane::audio::capture::aec
