// The pipeline's stop flush: what is still inside the pipeline when a
// recording stops (unpaired samples in the joiner, open segments in the
// detectors, up to 4.8 s per track in the mixer ring) goes out to
// transcription and the savers. Never fails: problems are logged and the
// flush goes on.
#include "audio/capture/pipeline_internal.hpp"
#include "core/log.hpp"

namespace corvane::audio::capture {

namespace {
constexpr const char* kTarget = "app_lib::audio::pipeline";
constexpr std::uint32_t kChannelRate = 16000;
}  // namespace

void AudioPipeline::flush_on_stop() {
  CV_INFO(kTarget, "Flushing remaining audio from pipeline (processed {} chunks)", processed_chunks_);

  if (channel_vad_) {
    const ProjectionClocks clocks = projection_clocks(sample_clock_);
    if (joiner_) {
      if (sample_clock_) {
        // The ring's tail, evened out as the mix will have it, goes through
        // the canceller too.
        mixer_.pad_tail();
        drain_joiner_and_ring(mixer_.latest_timestamp());
      }
      // Only the microphone audio buffered now is real; the rest of the
      // drained pairs is padding and stays out of the post-AEC track.
      std::size_t real_mic = joiner_->mic_len();
      const double mic_ts = mixer_.clock(TrackKind::Microphone).last_time.value_or(0.0);
      joiner_->pad_for_drain();
      std::uint64_t pairs = 0;
      while (joiner_->ready()) {
        auto pair = joiner_->pop(aec::AecJoiner::Clock::now());
        if (!pair) break;
        std::vector<float> clean = aec_ ? aec_->process(pair->mic, pair->spk) : pair->mic;
        if (pair->fill != aec::JoinFill::MicFilled && real_mic > 0) {
          const std::size_t n = std::min(real_mic, clean.size());
          real_mic -= n;
          send_post_aec(std::vector<float>(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(n)), mic_ts);
        }
        if (aec_) echo_gate_.canceller.record(pair->mic, clean, pair->spk);
        auto batch = channel_vad_->process(clean, pair->spk);
        if (!batch) {
          CV_WARN(kTarget, "Error processing drained AecJoiner audio: {}", batch.error().message);
          continue;
        }
        ++pairs;
        send_speech_segment(std::move(*batch), channel_vad_->system().open_speech_start_ms(), clocks,
                            "drained channel VAD segment", true);
      }
      if (pairs > 0) CV_INFO(kTarget, "Drained {} AecJoiner pairs on shutdown", pairs);
    }
    auto last = channel_vad_->flush();
    if (!last)
      CV_WARN(kTarget, "Failed to flush ChannelVAD: {}", last.error().message);
    else
      send_speech_segment(std::move(*last), std::nullopt, clocks, "final channel VAD segment", true);
  }

  // A drained window, conditioned, through the single detector (a channel
  // detector has already had its audio).
  auto through_single_vad = [this](std::vector<float> window, std::string_view what) {
    if (channel_vad_ || !vad_) return;
    fill_silent_windows(window, sample_rate_);
    auto segments = vad_->process_audio(window);
    if (!segments)
      CV_WARN(kTarget, "Error processing {} through VAD: {}", what, segments.error().message);
    else
      send_single_vad_segments(std::move(*segments), true);
  };

  if (sample_clock_) {
    const double ts = mixer_.latest_timestamp();
    std::uint64_t windows = 0;
    while (auto window = mixer_.take_tail_window()) {
      auto mixed = mix_window(window->first, window->second);
      through_single_vad(mixed, "the ring tail");
      send_mixed_recording_chunk(mixed, ts);
      send_track_windows(std::move(window->first), std::move(window->second), ts);
      stage_mixed(mixed, ts);
      ++windows;
    }
    if (windows > 0)
      CV_INFO(kTarget, "[MIXER] Stop flush wrote the ring tail: windows={} end_pad={}", windows, mixer_.end_pad());
  } else if (mixer_.pending(TrackKind::Microphone) > 0 || mixer_.pending(TrackKind::System) > 0) {
    // Legacy clock: what is left in the ring (less than a window per track)
    // still belongs to the recording, so it goes to the mixed saver too.
    const double ts = mixer_.latest_timestamp();
    CV_INFO(kTarget, "RC-2 FIX: Draining ring buffer on shutdown: {} mic samples, {} system samples",
            mixer_.pending(TrackKind::Microphone), mixer_.pending(TrackKind::System));
    std::uint64_t windows = 0;
    while (auto window = mixer_.take_legacy_window()) {
      auto mixed = mix_window(window->first, window->second);
      send_mixed_recording_chunk(mixed, ts);
      send_track_windows(std::move(window->first), std::move(window->second), ts);
      through_single_vad(std::move(mixed), "drained ring buffer audio");
      ++windows;
    }
    CV_INFO(kTarget, "RC-2 FIX: Drained {} ring buffer windows into VAD", windows);
  }

  if (channel_vad_) {
    CV_INFO(kTarget, "Channel mode active — skipping single-VAD flush (ChannelVAD already handled remaining audio)");
  } else if (vad_) {
    auto last = vad_->flush();
    if (!last)
      CV_WARN(kTarget, "Failed to flush VAD processor: {}", last.error().message);
    else
      send_single_vad_segments(std::move(*last), true);
  }

  mixer_.log_summary(mixed_samples_sent_);
}

}  // namespace corvane::audio::capture
