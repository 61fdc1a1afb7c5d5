#pragma once
// The AEC joiner: buffers the microphone and the system (speaker) track and
// hands out pairs of equal frames (120 ms at 16 kHz, 1,920 samples) for the
// echo canceller and the channel detector.
//
// On the sample clock the pipeline hands it both tracks from the mixer ring
// (mixer.hpp, `take_aligned`), already placed on the meeting's timeline and
// in equal spans, so it only cuts them into frames: the ring is the one
// place that decides where a stall goes. The alignment and the fallback
// below serve the legacy clock, where it gets the tracks as they arrive.
//
// Alignment: the tracks come from two devices whose streams start, stall
// and drift apart; the canceller loses the echo when its reference (the
// system track) arrives much later than the echo it should remove. So each
// paired frame is lined up by the tracks' capture instants: when the
// system's oldest buffered sample is newer than the microphone's, silence is
// put before it (there is no reference for that microphone audio); when it
// is older, the surplus is dropped. Each correction logs the delay seen.
//
// Starvation: when one side runs 3 frames ahead while the other has less
// than one, the starving side gets a frame of silence ("single-source
// fallback"), counted and rate-limited; more than 250 counted fires within
// 60 s latch that side degraded for the rest of the session.
//
// Owned by the pipeline thread. Log target "app_lib::audio::aec::joiner".
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture/sample_fifo.hpp"

namespace corvane::audio::capture::aec {

enum class JoinFill { Paired, MicFilled, SpkFilled };

struct JoinedFrame {
  std::vector<float> mic;
  std::vector<float> spk;
  JoinFill fill = JoinFill::Paired;
};

class AecJoiner {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kFireRateThreshold = 250;
  // Lag between the two tracks' oldest samples tolerated before a correction.
  static constexpr double kAlignToleranceS = 0.030;

  AecJoiner(std::uint32_t frame_ms, std::uint32_t sample_rate, Clock::time_point created = Clock::now());
  // Logs an unreported fallback summary and frees the buffers.
  ~AecJoiner();
  AecJoiner(const AecJoiner&) = delete;
  AecJoiner& operator=(const AecJoiner&) = delete;

  // `capture_end_s`: capture instant (seconds, on a clock both tracks share)
  // of the instant after the last sample; 0 or not finite when unknown.
  void push_mic(std::span<const float> samples, double capture_end_s = 0.0);
  void push_speaker(std::span<const float> samples, double capture_end_s = 0.0);
  // Keeps each accumulator to its newest 5 frames.
  void trim_overflow();
  bool ready() const;
  std::optional<JoinedFrame> pop(Clock::time_point now);

  // The stop flush: pads both sides with silence to the same whole number of
  // frames (both marked as delivered), so that all that is buffered comes
  // out as pairs; no realignment while draining.
  void pad_for_drain();

  std::size_t target() const { return target_; }
  std::size_t mic_len() const { return mic_.size(); }
  std::size_t spk_len() const { return spk_.size(); }
  std::uint64_t mic_silence_filled() const { return mic_silence_filled_; }
  std::uint64_t spk_silence_filled() const { return spk_silence_filled_; }
  std::uint64_t mic_trimmed() const { return mic_trimmed_; }
  std::uint64_t spk_trimmed() const { return spk_trimmed_; }
  std::uint32_t mic_fires() const { return mic_fires_; }
  std::uint32_t spk_fires() const { return spk_fires_; }
  std::uint64_t alignment_corrections() const { return corrections_; }
  // The newest lag seen at a paired frame (system oldest minus microphone
  // oldest, in ms); nothing before both tracks had capture instants.
  std::optional<double> last_lag_ms() const { return last_lag_ms_; }

 private:
  enum class Side { Mic, Spk };
  struct Track {
    SampleFifo acc;
    double end_s = 0.0;  // capture instant after the newest sample
    bool timed = false;
    bool produced = false;
  };
  void push(Track& t, std::span<const float> samples, double capture_end_s);
  void align(Clock::time_point now);
  void note_fallback_fire(Side side, Clock::time_point now);
  void note_fallback_rate(Side side, Clock::time_point now);
  std::uint64_t ms_since_created(Clock::time_point now) const;

  Track mic_track_, spk_track_;
  SampleFifo& mic_ = mic_track_.acc;
  SampleFifo& spk_ = spk_track_.acc;
  std::uint32_t sample_rate_;
  std::size_t target_;
  std::size_t max_buffer_;
  std::vector<Clock::time_point> fires_;
  Clock::time_point created_;
  std::optional<std::uint64_t> last_warned_fire_ms_;
  std::uint64_t suppressed_in_window_ = 0;
  std::uint64_t mic_silence_filled_ = 0, spk_silence_filled_ = 0;
  std::uint64_t mic_trimmed_ = 0, spk_trimmed_ = 0;
  std::uint32_t mic_fires_ = 0, spk_fires_ = 0;
  bool rate_latched_ = false;
  bool draining_ = false;
  std::uint64_t corrections_ = 0;
  std::optional<std::uint64_t> last_alignment_log_ms_;
  std::optional<double> last_lag_ms_;
};

}  // namespace corvane::audio::capture::aec
