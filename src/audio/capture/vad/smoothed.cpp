/*
 * Turns blocks of audio at the caller's rate into finished speech segments with a state machine
 * that steps once per 480-sample frame. process_audio converts the block to 16 kHz when needed and
 * has process_frame run on its frames; that puts the frame in the prefill ring, asks the session
 * for its verdict and then moves between the four states. confirm_onset opens a segment from the
 * ring, later frames extend speech_buffer, and end_speech queues the result. flush closes what is
 * still open. Segment times come from the count of samples run through frames, not from the
 * session's own timestamps.
 */
#include "audio/capture/vad/smoothed.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include "audio/capture/vad/frames.hpp"
#include "core/log.hpp"

namespace corvane::audio::capture::vad {

namespace {

constexpr const char* kTarget = "app_lib::audio::vad::smoothed";
using frames::kFrame;
using frames::kVadRate;
// A constant put on each segment, not a score taken from the model.
constexpr float kConfidence = 0.9f;
constexpr std::uint64_t kMinSpeechMs = 250;

// Up to `capacity` frames of 480 samples, oldest first, in one buffer.
class FrameRing {
 public:
  // At least one slot, so the modulo by cap_ cannot divide by zero; a prefill of 0 frames
  // therefore still keeps the current frame. cap_ must stay declared before data_, whose size is
  // computed from it.
  explicit FrameRing(std::size_t capacity) : cap_(std::max<std::size_t>(capacity, 1)), data_(cap_ * kFrame) {}
  std::size_t size() const { return count_; }
  void pop_oldest() {
    if (!count_) return;
    head_ = (head_ + 1) % cap_;
    --count_;
  }
  void push(std::span<const float> frame) {
    // Dropping the oldest frame frees the slot the copy then fills: with 14 slots, head_ 0 and
    // count_ 14, the pop leaves 1 and 13, and (1 + 13) % 14 = 0.
    if (count_ == cap_) pop_oldest();
    // The copy takes its length from the frame, so a frame must be kFrame samples long to fill its
    // slot and stay within it.
    std::copy(frame.begin(), frame.end(), data_.begin() + static_cast<std::ptrdiff_t>(((head_ + count_) % cap_) * kFrame));
    ++count_;
  }
  void append_to(std::vector<float>& out) const {
    for (std::size_t i = 0; i < count_; ++i) {
      auto first = data_.begin() + static_cast<std::ptrdiff_t>(((head_ + i) % cap_) * kFrame);
      out.insert(out.end(), first, first + kFrame);
    }
  }

 private:
  std::size_t cap_;
  std::vector<float> data_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t input_rate) {
  if (input_rate == kVadRate || input_rate == 0) return {samples.begin(), samples.end()};
  const std::size_t n = samples.size();
  const double ratio = static_cast<double>(input_rate) / kVadRate;
  // Rounded down: 1440 samples at 48000 Hz (ratio 3) give 480, and at 44100 Hz (ratio 2.75625)
  // give 522.
  const auto out_len = static_cast<std::size_t>(std::floor(static_cast<double>(n) / ratio));
  // Centred moving average: half-width floor(r / (0.4 r)) = 2, kept within 1..5.
  const std::size_t half = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::floor(input_rate / (0.4 * input_rate))), 1, 5);
  std::vector<float> smoothed(n);
  for (std::size_t j = 0; j < n; ++j) {
    // The window shrinks at the block's ends and the sum is divided by its real size: j = 0
    // averages samples 0 to 2 and divides by 3. n - 1 cannot wrap, since the loop does not run for
    // an empty block.
    const std::size_t lo = j >= half ? j - half : 0;
    const std::size_t hi = std::min(n - 1, j + half);
    float sum = 0.0f;
    for (std::size_t k = lo; k <= hi; ++k) sum += samples[k];
    smoothed[j] = sum / static_cast<float>(hi - lo + 1);
  }
  std::vector<float> out;
  out.reserve(out_len);
  for (std::size_t k = 0; k < out_len; ++k) {
    const double pos = static_cast<double>(k) * ratio;
    const auto i = static_cast<std::size_t>(pos);
    // The last sample has no right neighbour to interpolate towards and is repeated as it is. From
    // 8000 Hz with n = 4, k = 7 gives pos 3.5 and i = 3, so smoothed[3] is used.
    if (i + 1 < n)
      out.push_back(smoothed[i] + static_cast<float>(pos - static_cast<double>(i)) * (smoothed[i + 1] - smoothed[i]));
    else if (i < n)
      out.push_back(smoothed[i]);
  }
  CV_DEBUG(kTarget, "Resampled from {} samples ({}Hz) to {} samples (16kHz)", n, input_rate, out.size());
  return out;
}

struct SmoothedVadProcessor::Impl {
  Impl(std::uint32_t rate, const SmoothedVadConfig& c, std::unique_ptr<VadSession> s)
      : session(std::move(s)), config(c), prefill(c.prefill_frames), input_rate(rate) {
    frame_buffer.reserve(2 * kFrame);
  }

  std::unique_ptr<VadSession> session;
  SmoothedVadConfig config;
  std::vector<float> frame_buffer;
  FrameRing prefill;
  std::vector<float> speech_buffer;
  // One large block can complete several segments, so they wait here until the call hands them
  // over together.
  std::deque<SpeechSegment> output_queue;
  std::uint64_t onset_counter = 0, hangover_counter = 0, segment_frames = 0;
  // In input-rate samples, not 16 kHz ones; it keeps its old value after a segment ends, so it
  // means something only while speaking() is true.
  std::uint64_t speech_start_sample = 0;
  std::uint64_t input_samples_seen = 0;
  std::uint64_t frames_16k = 0;  // 16 kHz samples run through frames, up to the current frame's end
  std::uint32_t input_rate;
  // The session reports changes only, so its last verdict is held here between them.
  bool is_speech = false;
  SmoothedVadState state = SmoothedVadState::Idle;
  SmoothedVadState last_logged = SmoothedVadState::Idle;

  // A transition line, written when it does not repeat the last one.
  void transition(SmoothedVadState leaving, std::string_view text) {
    // The comparison is on the state being left, not on the text: of two onset false alarms in a
    // row, only the first is written.
    if (leaving != last_logged) CV_DEBUG(kTarget, "{}", text);
    last_logged = leaving;
  }

  // One 480-sample frame becomes 1440 samples at 48000 Hz and 1323 at 44100 Hz.
  std::uint64_t to_input_samples(std::size_t samples16k) const {
    if (input_rate == kVadRate) return samples16k;
    return static_cast<std::uint64_t>(std::floor(static_cast<float>(input_rate) * static_cast<float>(samples16k) /
                                                 static_cast<float>(kVadRate)));
  }

  void confirm_onset() {
    transition(state, "VAD State: OnsetDetection → Speech (onset confirmed)");
    state = SmoothedVadState::Speech;
    // The segment starts with the ring's oldest frame, wherever the
    // confirming frame lies inside the caller's block.
    const std::size_t prefill_samples = prefill.size() * kFrame;
    // The ring already holds the confirming frame and frames_16k already counts it, so the
    // difference is the oldest frame's start. After 20 frames with 14 in the ring: 9600 - 6720 =
    // 2880 samples, or 180 ms.
    speech_start_sample = to_input_samples(frames_16k > prefill_samples ? frames_16k - prefill_samples : 0);
    speech_buffer.clear();
    prefill.append_to(speech_buffer);
    // The prefill counts towards the length cap: starting at 14, 652 more counted frames reach
    // 666.
    segment_frames = prefill.size();
    CV_DEBUG(kTarget, "VAD: Speech started (with {}ms prefill buffer)",
             static_cast<double>(prefill_samples) / kVadRate * 1000.0);
  }

  // Reached when the hangover runs out, at the length cap and from flush. is_speech is left alone,
  // so after a forced end in mid-speech the next frame can start a new onset without another
  // SpeechStart.
  void end_speech() {
    transition(state, "VAD State: Hangover → Idle (speech ended)");
    state = SmoothedVadState::Idle;
    onset_counter = 0;
    hangover_counter = 0;
    if (speech_buffer.empty()) return;
    const std::size_t len = speech_buffer.size();
    const std::uint64_t len_in = to_input_samples(len);
    const double rate = input_rate;
    SpeechSegment seg;
    seg.start_ms = static_cast<double>(speech_start_sample) / rate * 1000.0;
    // The end follows from the audio's length. A start of 8640 at 48000 Hz with 28 frames (13440
    // samples, 40320 at the input rate) spans 180 to 1020 ms.
    seg.end_ms = static_cast<double>(speech_start_sample + len_in) / rate * 1000.0;
    seg.confidence = kConfidence;
    CV_DEBUG(kTarget, "VAD: Emitting speech segment: {:.1f}ms duration, {} samples (REAL-TIME)",
             seg.end_ms - seg.start_ms, len);
    // Copied rather than moved, so speech_buffer keeps its allocation for the next segment.
    seg.samples = speech_buffer;
    output_queue.push_back(std::move(seg));
    speech_buffer.clear();
    segment_frames = 0;
  }

  void cap_check(bool from_hangover) {
    if (segment_frames < SmoothedVadProcessor::kMaxSegmentFrames) return;
    if (from_hangover)
      CV_INFO(kTarget, "VAD: Max segment duration reached in Hangover ({}frames ~20s), forcing segment end",
              SmoothedVadProcessor::kMaxSegmentFrames);
    else
      CV_INFO(kTarget, "VAD: Max segment duration reached ({}frames ~20s), forcing segment end",
              SmoothedVadProcessor::kMaxSegmentFrames);
    end_speech();
  }

  Status process_frame(std::span<const float> frame) {
    // Counted before the states run, because confirm_onset subtracts a ring that includes this
    // frame.
    frames_16k += kFrame;
    if (prefill.size() >= config.prefill_frames && prefill.size() >= 1) prefill.pop_oldest();
    prefill.push(frame);
    auto transitions = session->process(frame);
    if (!transitions) return Error::failed("VAD processing failed: " + transitions.error().message);
    // No transition leaves is_speech as it was; with several, the last one decides.
    if (!transitions->empty()) {
      if (std::holds_alternative<SpeechStart>(transitions->back())) {
        is_speech = true;
        CV_DEBUG(kTarget, "VAD: Silero detected SpeechStart transition");
      } else {
        is_speech = false;
        CV_DEBUG(kTarget, "VAD: Silero detected SpeechEnd transition");
      }
    }
    auto append = [&] { speech_buffer.insert(speech_buffer.end(), frame.begin(), frame.end()); };
    switch (state) {
      case SmoothedVadState::Idle:
        if (is_speech) {
          // This frame only arms the counter; confirmation is tested from the next frame on, so
          // onset_frames of 1 and 2 both confirm on the second speech frame.
          onset_counter = 1;
          CV_DEBUG(kTarget, "VAD State: Idle → OnsetDetection (onset_counter=1/{})", config.onset_frames);
          state = SmoothedVadState::OnsetDetection;
        }
        break;
      case SmoothedVadState::OnsetDetection:
        if (is_speech) {
          ++onset_counter;
          // The frame is not appended here, since confirm_onset copies it in with the ring;
          // appending it too would double it.
          if (onset_counter >= config.onset_frames)
            confirm_onset();
          else
            CV_DEBUG(kTarget, "VAD State: OnsetDetection (onset_counter={}/{})", onset_counter, config.onset_frames);
        } else {
          transition(state, "VAD State: OnsetDetection → Idle (false alarm)");
          onset_counter = 0;
          state = SmoothedVadState::Idle;
        }
        break;
      case SmoothedVadState::Speech:
        append();
        if (is_speech) {
          ++segment_frames;
          cap_check(false);
        } else {
          hangover_counter = 1;
          if (last_logged != SmoothedVadState::Hangover)
            CV_DEBUG(kTarget, "VAD State: Speech → Hangover (hangover_counter=1/{})", config.hangover_frames);
          last_logged = SmoothedVadState::Hangover;
          state = SmoothedVadState::Hangover;
        }
        break;
      case SmoothedVadState::Hangover:
        // Silent frames stay in the segment, so speech that resumes continues without a gap.
        append();
        ++segment_frames;
        if (is_speech) {
          transition(state, "VAD State: Hangover → Speech (voice resumed)");
          hangover_counter = 0;
          state = SmoothedVadState::Speech;
          cap_check(false);
        } else {
          ++hangover_counter;
          // The counter was 1 on the frame that left Speech, so with hangover_frames at 14 the
          // segment ends on the 14th silent frame, 420 ms in.
          if (hangover_counter >= config.hangover_frames)
            end_speech();
          else {
            CV_DEBUG(kTarget, "VAD State: Hangover (hangover_counter={}/{})", hangover_counter, config.hangover_frames);
            cap_check(true);
          }
        }
        break;
    }
    return ok_status();
  }

};

Result<std::unique_ptr<SmoothedVadProcessor>> SmoothedVadProcessor::create(std::uint32_t input_rate,
                                                                           std::uint32_t redemption_ms,
                                                                           const SmoothedVadConfig& config) {
  CV_INFO(kTarget, "Creating SmoothedVadProcessor with config: prefill={}, onset={}, hangover={}",
          config.prefill_frames, config.onset_frames, config.hangover_frames);
  // Segment times are divided by this rate, so 0 is refused before a session is made.
  if (input_rate == 0) return Error::invalid("Failed to create VAD session: input sample rate is 0");
  // Segments are cut from our own frames: the session keeps no speech audio.
  auto session = frames::make_session(redemption_ms, kMinSpeechMs, config.speech_threshold, config.silence_threshold,
                                      false);
  if (!session) return session.error();
  CV_INFO(kTarget, "SmoothedVAD: input={}Hz, vad={}Hz, chunk_size={} samples, max_segment={}frames (~20s)", input_rate,
          kVadRate, kFrame, kMaxSegmentFrames);
  return std::make_unique<SmoothedVadProcessor>(input_rate, config, std::move(*session));
}

SmoothedVadProcessor::SmoothedVadProcessor(std::uint32_t input_rate, const SmoothedVadConfig& config,
                                           std::unique_ptr<VadSession> session)
    : impl_(std::make_unique<Impl>(input_rate, config, std::move(session))) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
SmoothedVadProcessor::~SmoothedVadProcessor() = default;

Result<std::vector<SpeechSegment>> SmoothedVadProcessor::process_audio(std::span<const float> samples) {
  Impl& s = *impl_;
  // Lives at function scope because the frames are read through a span over it.
  std::vector<float> converted;
  if (s.input_rate != kVadRate) converted = resample_to_16k(samples, s.input_rate);
  CORVANE_CHECK(frames::run_frames(s.frame_buffer, s.input_rate == kVadRate ? samples : converted,
                                   [&s](std::span<const float> f) { return s.process_frame(f); }));
  // Counts the caller's samples before conversion; segment times do not use it.
  s.input_samples_seen += samples.size();
  return frames::take_all(s.output_queue);
}

Result<std::vector<SpeechSegment>> SmoothedVadProcessor::flush() {
  Impl& s = *impl_;
  // The leftover samples run first, since their frame can still confirm, extend or end a speech
  // and so decides which branch below applies.
  if (!s.frame_buffer.empty()) CORVANE_CHECK(s.process_frame(frames::take_padded_frame(s.frame_buffer)));
  if ((s.state == SmoothedVadState::Speech || s.state == SmoothedVadState::Hangover) && !s.speech_buffer.empty()) {
    CV_INFO(kTarget, "VAD: Flushing - forcing end of speech segment");
    s.end_speech();
  } else if (s.state == SmoothedVadState::OnsetDetection && s.prefill.size() > 0) {
    CV_INFO(kTarget, "VAD: Flushing OnsetDetection state - emitting prefill buffer ({} frames) as final segment",
            s.prefill.size());
    // The stream ends before the onset count is met, so the ring is opened and closed at once as a
    // segment rather than dropped.
    s.confirm_onset();
    s.end_speech();
  }
  return frames::take_all(s.output_queue);
}

std::uint64_t SmoothedVadProcessor::input_samples_seen() const { return impl_->input_samples_seen; }
// An onset still being counted is not speaking yet: its start is set only on confirmation.
bool SmoothedVadProcessor::speaking() const {
  return impl_->state == SmoothedVadState::Speech || impl_->state == SmoothedVadState::Hangover;
}
std::optional<double> SmoothedVadProcessor::open_speech_start_ms() const {
  if (!speaking() || impl_->input_rate == 0) return std::nullopt;
  // The same formula as start_ms in end_speech, so the value agrees with the segment emitted
  // later.
  return static_cast<double>(impl_->speech_start_sample) / impl_->input_rate * 1000.0;
}
SmoothedVadState SmoothedVadProcessor::state() const { return impl_->state; }

}  // namespace corvane::audio::capture::vad
