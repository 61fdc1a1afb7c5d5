/*
 * Turns audio into speech segments by cutting it into 480-sample frames at 16 kHz and following
 * the start and end transitions that the session reports for them. Input at another rate is
 * resampled first; finished segments collect in a queue that is emptied into the result of each
 * successful call. A flush at the end of the stream pads the leftover samples to a full frame and
 * closes a speech that is still open. Times computed here come from the count of 16 kHz samples
 * consumed.
 */
#include "audio/capture/vad/continuous.hpp"

#include <algorithm>
#include <deque>

#include "audio/capture/vad/config.hpp"
#include "audio/capture/vad/frames.hpp"
#include "audio/capture/vad/smoothed.hpp"
#include "core/log.hpp"

namespace corvane::audio::capture::vad {

namespace {

constexpr const char* kTarget = "app_lib::audio::vad::continuous";
using frames::kFrame;
using frames::kVadRate;
// Both confidences are fixed marks, not model probabilities: 0.9 for a speech the session ended,
// 0.8 for one cut off by flush().
constexpr float kConfidence = 0.9f;
constexpr float kForcedConfidence = 0.8f;

}  // namespace

struct ContinuousVadProcessor::Impl {
  std::unique_ptr<VadSession> session;
  std::vector<float> frame_buffer;
  std::deque<SpeechSegment> output_queue;
  // Second copy of the open speech, used only when the session hands over no audio; it stays empty
  // when samples are not kept.
  std::vector<float> speech_buffer;
  std::uint64_t speech_buffer_start_sample = 0;  // where speech_buffer's first frame lies
  // Counts whole frames at 16 kHz, including failed ones and the zeros of a padded frame, while
  // input_samples_seen counts samples at the caller's rate.
  std::uint64_t vad_samples_seen = 0;
  std::uint64_t input_samples_seen = 0;
  std::uint64_t current_speech_start_ms = 0;
  std::uint32_t input_rate = kVadRate;
  bool keep_samples = true;
  bool in_speech = false;
  // Pairs the start and end log lines; it has no effect on the segments.
  bool start_announced = false;

  Status process_frame(std::span<const float> frame) {
    auto transitions = session->process(frame);
    if (!transitions) {
      // run_frames drops a failed frame from the buffer, so the count has to advance here too, or
      // the times flush() derives from it would fall 30 ms behind for each failure.
      vad_samples_seen += kFrame;  // the frame is consumed
      return Error::failed("VAD processing failed: " + transitions.error().message);
    }
    for (auto& t : *transitions) {
      if (auto* start = std::get_if<SpeechStart>(&t)) {
        if (!start_announced) {
          CV_INFO(kTarget, "VAD: Speech started at {}ms", start->timestamp_ms);
          start_announced = true;
        }
        in_speech = true;
        current_speech_start_ms = start->timestamp_ms;
        speech_buffer.clear();
        // The current frame is not counted yet, so this is its first sample: a start reported
        // during the 11th frame gives 10 * 480 = 4800, or 300 ms.
        speech_buffer_start_sample = vad_samples_seen;
      } else {
        auto& end = std::get<SpeechEnd>(t);
        if (start_announced) {
          CV_INFO(kTarget, "VAD: Speech ended at {}ms (duration: {}ms)", end.end_ms, end.end_ms - end.start_ms);
          start_announced = false;
        }
        in_speech = false;
        std::vector<float> audio;
        // The session's audio is preferred because it includes the padding; the local copy begins
        // only at the frame where the start was reported.
        if (!end.samples.empty())
          audio = std::move(end.samples);
        else if (!speech_buffer.empty())
          audio = speech_buffer;
        // With samples kept, an end without audio yields no segment. With boundaries only, empty
        // audio is expected and the segment is still queued.
        if (!audio.empty() || !keep_samples) {
          CV_INFO(kTarget, "VAD: Completed speech segment: {:.1f}ms duration, {} samples",
                  static_cast<double>(end.end_ms - end.start_ms), audio.size());
          output_queue.push_back({std::move(audio), static_cast<double>(end.start_ms),
                                  static_cast<double>(end.end_ms), kConfidence});
        }
        speech_buffer.clear();
      }
    }
    // Runs after the transitions, so the frame that reports a start is included and the frame that
    // reports an end is left out.
    if (in_speech && keep_samples) speech_buffer.insert(speech_buffer.end(), frame.begin(), frame.end());
    vad_samples_seen += kFrame;
    return ok_status();
  }

};

Result<std::unique_ptr<ContinuousVadProcessor>> ContinuousVadProcessor::create(std::uint32_t input_rate,
                                                                               std::uint32_t redemption_ms,
                                                                               float positive_threshold,
                                                                               float negative_threshold,
                                                                               std::uint64_t min_speech_ms,
                                                                               bool keep_samples) {
  CV_DEBUG(kTarget,
           "Creating VAD session with: sample_rate={}Hz, redemption={}ms, pos={:.2f}, neg={:.2f}, min_speech={}ms, "
           "input_rate={}Hz",
           kVadRate, redemption_ms, positive_threshold, negative_threshold, min_speech_ms, input_rate);
  // Rejected before the model is loaded; a zero rate could not be resampled.
  if (input_rate == 0) return Error::invalid("Failed to create VAD session: input sample rate is 0");
  auto session =
      frames::make_session(redemption_ms, min_speech_ms, positive_threshold, negative_threshold, keep_samples);
  if (!session) return session.error();
  CV_INFO(kTarget, "VAD processor created: input={}Hz, vad={}Hz, chunk_size={} samples{}", input_rate, kVadRate, kFrame,
          keep_samples ? "" : ", boundaries only");
  return std::make_unique<ContinuousVadProcessor>(input_rate, std::move(*session), keep_samples);
}

ContinuousVadProcessor::ContinuousVadProcessor(std::uint32_t input_rate, std::unique_ptr<VadSession> session,
                                               bool keep_samples)
    : impl_(std::make_unique<Impl>()) {
  impl_->session = std::move(session);
  impl_->input_rate = input_rate;
  impl_->keep_samples = keep_samples;
  // Fewer than 480 samples wait between calls, so an append of up to 481 more fits without
  // reallocating.
  impl_->frame_buffer.reserve(2 * kFrame);
}

ContinuousVadProcessor::~ContinuousVadProcessor() = default;

Result<std::vector<SpeechSegment>> ContinuousVadProcessor::process_audio(std::span<const float> samples) {
  Impl& s = *impl_;
  // Declared outside the branch because the frames are spans over it and it has to live until
  // run_frames returns.
  std::vector<float> converted;
  if (s.input_rate != kVadRate) {
    converted = resample_to_16k(samples, s.input_rate);
    CV_DEBUG(kTarget, "Resampled from {} samples ({}Hz) to {} samples (16kHz) with anti-aliasing", samples.size(),
             s.input_rate, converted.size());
  }
  // On an error the segments finished so far stay queued for the next call.
  CORVANE_CHECK(frames::run_frames(s.frame_buffer, s.input_rate == kVadRate ? samples : converted,
                                   [&s](std::span<const float> f) { return s.process_frame(f); }));
  // Reached only when the frames of this call all succeeded, so a failed call adds nothing to the
  // count.
  s.input_samples_seen += samples.size();
  return frames::take_all(s.output_queue);
}

Result<std::vector<SpeechSegment>> ContinuousVadProcessor::flush() {
  Impl& s = *impl_;
  // This frame may itself end the speech, in which case the block below is skipped. If it fails,
  // flush() returns before force-ending, but the buffer is already empty, so another flush() goes
  // straight to closing the open speech.
  if (!s.frame_buffer.empty()) CORVANE_CHECK(s.process_frame(frames::take_padded_frame(s.frame_buffer)));
  if (s.in_speech && (!s.speech_buffer.empty() || !s.keep_samples)) {
    // The end includes the padding: 100 frames give 48000 / 16000 * 1000 = 3000 ms, even if the
    // last frame held only a few real samples.
    const double end = static_cast<double>(s.vad_samples_seen) / kVadRate * 1000.0;
    SpeechSegment seg;
    if (auto open = s.session->open_speech(); open && (!open->samples.empty() || !s.keep_samples)) {
      // The session still holds the whole padded speech: the segment starts
      // at its padded start and carries the audio from there.
      seg.start_ms = static_cast<double>(open->start_ms);
      seg.samples = std::move(open->samples);
    } else {
      // Without the session's audio, the start is that of the local copy, so the start time still
      // matches the first sample carried.
      seg.start_ms = static_cast<double>(s.speech_buffer_start_sample) / kVadRate * 1000.0;
      seg.samples = s.speech_buffer;
    }
    seg.end_ms = end;
    seg.confidence = kForcedConfidence;
    CV_DEBUG(kTarget, "VAD flush: Force-ending speech - start={}ms, end={}ms, duration={}ms, samples={}", seg.start_ms,
             end, end - seg.start_ms, seg.samples.size());
    s.output_queue.push_back(std::move(seg));
    s.speech_buffer.clear();
    // Keeps a second flush() from emitting the same speech again.
    s.in_speech = false;
  }
  return frames::take_all(s.output_queue);
}

std::uint64_t ContinuousVadProcessor::input_samples_seen() const { return impl_->input_samples_seen; }
bool ContinuousVadProcessor::speaking() const { return impl_->in_speech; }

VadThresholds batch_vad_thresholds() {
  auto read = read_vad_config_file();
  if (!read) {
    CV_INFO(kTarget,
            "Batch VAD thresholds: using live defaults positive={:.2f}, negative={:.2f} (vad_config.json absent)",
            kDefaultSpeechThreshold, kDefaultSilenceThreshold);
    return {};
  }
  // Only the two thresholds are taken; the file's enabled flag, frame counts and redemption time
  // have no effect on batch work.
  VadThresholds t{read->speech_threshold, read->silence_threshold};
  CV_INFO(kTarget, "Batch VAD thresholds from vad_config.json: positive={:.2f}, negative={:.2f}", t.positive,
          t.negative);
  return t;
}

}  // namespace corvane::audio::capture::vad
