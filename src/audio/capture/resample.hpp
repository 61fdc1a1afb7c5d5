#pragma once
// Channel and sample-rate conversion for the capture side and the batch paths.
//
//   mix_to_mono             interleaved -> mono
//   choose_sinc_settings    resampler settings by conversion ratio
//   resample_audio          one-shot resampling of a whole buffer
//   make_stream_resampler   a persistent resampler a track keeps across packets
//   PipelineRateStream      a streamed file -> 16 kHz mono within [-1, 1]
//                           (import, retranscription, a stored meeting's speakers)
//
// Resampling is libsoxr's windowed-sinc converter. A conversion that fails is
// an error, never audio handed on at the source rate: a caller that cannot
// convert a block counts it as lost and says so. Every function here is
// stateless apart from the stream resampler, which belongs to one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace corvane::audio::capture {

// The rate of everything inside the pipeline.
inline constexpr std::uint32_t kPipelineRate = 16000;

// One sample per frame: the frame's sum divided by `channels`; a trailing
// partial frame gives one more sample (its sum divided by the full count).
// Into `out` (replaced), for a thread that reuses its buffer; `channels`
// must be at least 1.
void mix_to_mono(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& out);

enum class SincInterpolation { Linear, Cubic };
// Windowed-sinc settings by ratio. The window is always Blackman-Harris
// squared; the cut-off is a fraction of the lower rate's Nyquist frequency.
struct SincSettings {
  std::uint32_t sinc_len = 0;
  float cutoff = 0.95f;
  std::uint32_t oversampling_factor = 0;
  SincInterpolation interpolation = SincInterpolation::Linear;
  bool operator==(const SincSettings&) const = default;
};
// By ratio = target / source: >= 2: 512 cubic; [1.5, 2): 384 cubic;
// (1, 1.5): 256 linear; (0.5, 1]: 384 linear; <= 0.5: 512 cubic. Logs the
// choice at Debug.
SincSettings choose_sinc_settings(std::uint32_t source_rate, std::uint32_t target_rate);

// Resamples a whole mono buffer in one pass. Empty input gives empty output,
// equal rates a copy. The output is aligned with the input (the filter's
// delay is compensated) and holds about n x target / source samples.
// A rate of 0 is an error, as is any failure of the converter.
[[nodiscard]] Result<std::vector<float>> resample_audio(std::span<const float> mono, std::uint32_t source_rate,
                                                        std::uint32_t target_rate);

// A persistent mono resampler that keeps its filter state across calls, so a
// stream converted block by block has no edge artefacts. The output of each
// call is appended to `out`; the filter holds back a few milliseconds of
// audio, which `flush` releases at the end of the stream.
class BlockResampler {
 public:
  virtual ~BlockResampler() = default;
  [[nodiscard]] virtual Status process(std::span<const float> in, std::vector<float>& out) = 0;
  [[nodiscard]] virtual Status flush(std::vector<float>& out) = 0;
};
// `max_block` is the largest input a call takes (the caller's block size);
// the output buffer is sized for it once, so steady processing does not
// allocate beyond the growth of `out`.
[[nodiscard]] Result<std::unique_ptr<BlockResampler>> make_stream_resampler(std::uint32_t source_rate,
                                                                            std::uint32_t target_rate,
                                                                            std::size_t max_block);

// How far a resampled length may lie from the source's duration (in samples
// at 16 kHz: 250 ms) and still be held to it.
inline constexpr std::size_t kClockTolerance = 4000;

// A file that arrives in blocks (a streamed decode) to what the speech
// engines take, without holding the file: mono, 16 kHz, every sample finite
// and within [-1, 1], in blocks, to `sink`. Peaks above 1.0 are scaled down
// (quiet audio is never amplified), non-finite samples become 0, the
// resampler's overshoot is clamped. The scale follows the peak of the whole
// file, which a stream only knows at its end: the caller gives the peak when
// it knows it (a second pass), else none, and then reads peak() at the end;
// when that exceeds 1 the output was not scaled and the pass has to run
// again with it. Holds one block and the last 250 ms of output (the end is
// held to the source's duration). One owner thread.
class PipelineRateStream {
 public:
  using Sink = std::function<Status(std::span<const float>)>;  // 16 kHz mono
  [[nodiscard]] static Result<std::unique_ptr<PipelineRateStream>> create(std::uint32_t source_rate,
                                                                         std::uint16_t channels,
                                                                         std::optional<float> file_peak, Sink sink);
  ~PipelineRateStream();
  // Interleaved frames at the source rate.
  [[nodiscard]] Status push(std::span<const float> interleaved);
  [[nodiscard]] Status finish();
  // The largest finite magnitude of the mono samples so far (before scaling).
  float peak() const { return peak_; }
  // Whether the output is within full scale as the file's peak asks: the
  // peak was given, or the file never exceeded 1.
  bool exact() const { return scale_ != 1.0f || peak_ <= 1.0f; }
  std::uint64_t input_samples() const { return mono_in_; }
  std::uint64_t output_samples() const { return out_total_; }

 private:
  PipelineRateStream() = default;
  [[nodiscard]] Status emit(std::vector<float>& produced, bool last);

  std::uint32_t source_rate_ = 0;
  std::uint16_t channels_ = 1;
  float scale_ = 1.0f;
  float peak_ = 0.0f;
  Sink sink_;
  std::unique_ptr<BlockResampler> resampler_;  // none at the pipeline's rate
  std::vector<float> mono_, produced_, held_;
  std::uint64_t mono_in_ = 0, out_total_ = 0;
};

}  // namespace corvane::audio::capture
