#pragma once
// Channel and sample-rate conversion for the capture side and the batch paths.
//
//   to_mono                 interleaved -> mono, abortable between blocks
//   choose_sinc_settings    resampler settings by conversion ratio
//   resample_audio          one-shot resampling of a whole buffer
//   make_stream_resampler   a persistent resampler a track keeps across packets
//   resample_and_normalize  a decoded file -> 16 kHz mono within [-1, 1]
//                           (import and retranscription; progress, pause, cancel)
//
// Resampling is libsoxr's windowed-sinc converter. A conversion that fails is
// an error, never audio handed on at the source rate: a caller that cannot
// convert a block counts it as lost and says so. Every function here is
// stateless apart from the stream resampler, which belongs to one thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/decoded_audio.hpp"
#include "core/result.hpp"

namespace corvane::audio::capture {

// The rate of everything inside the pipeline.
inline constexpr std::uint32_t kPipelineRate = 16000;

// Why an abortable pass stopped. Written "Paused" / "Cancelled".
enum class AbortReason { Paused, Cancelled };
std::string_view to_string(AbortReason r);

// The pause and cancel requests of a batch job, set by other threads and read
// here without locks once per block. A cancel wins over a pause.
struct AbortSignal {
  std::shared_ptr<std::atomic<bool>> pause_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::optional<AbortReason> requested() const;
};

// The check every chunked pass runs before a block: with a signal that has a
// request, logs "Aborting {loop} loop: {reason}" and answers the reason.
std::optional<AbortReason> abort_check(const AbortSignal* signal, std::string_view loop_name);

// The failure of a conversion: an abort (with its reason) or an error.
struct ConvertError {
  std::optional<AbortReason> abort;
  std::string message;
  static ConvertError aborted(AbortReason r) { return {r, std::string(to_string(r))}; }
  static ConvertError failed(std::string m) { return {std::nullopt, std::move(m)}; }
};
template <class T>
using ConvertResult = Result<T, ConvertError>;

// One sample per frame: the frame's sum divided by `channels`; a trailing
// partial frame gives one more sample (its sum divided by the full count).
// Works in blocks of 65,536 frames with the abort check ("mono conversion")
// before each. A channel count of 0 is an error.
ConvertResult<std::vector<float>> to_mono(std::span<const float> interleaved, std::uint16_t channels,
                                          const AbortSignal* abort = nullptr);
// The same mixdown into `out` (replaced), for a thread that reuses its buffer.
// `channels` must be at least 1.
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

// Batch conversion constants.
inline constexpr std::size_t kPassChunk = 65536;                  // samples per abortable block
inline constexpr std::size_t kSinglePassLimit = 14'400'000;       // mono samples (5 min at 48 kHz)
inline constexpr std::uint32_t kChunkSeconds = 5;                 // seconds of source audio per chunk
inline constexpr std::uint32_t kChunkRateCap = 768'000;           // caps the chunk at 5 x 768,000 samples
inline constexpr std::size_t kClockTolerance = 4000;              // samples (250 ms at 16 kHz)

// Percentage (0-100) and a message, on the converting thread.
using ProgressFn = std::function<void(std::uint32_t percent, const std::string& message)>;

// A decoded file to what the speech engines take: mono, 16 kHz, every sample
// finite and within [-1, 1]. Peaks above 1.0 are scaled down (quiet audio is
// never amplified), non-finite samples become 0. Inputs above the
// single-pass limit are resampled by one stateful resampler in five-second
// chunks with progress reports and abort checks between chunks. Without an
// abort signal it fails only on bad input (a rate or channel count of 0) or
// when the audio cannot be resampled at all.
ConvertResult<std::vector<float>> resample_and_normalize(const DecodedAudio& decoded, const ProgressFn& progress = {},
                                                         const AbortSignal* abort = nullptr);

// resample_and_normalize for audio that arrives in blocks (a streamed
// decode), without holding the file: the same samples come out, in blocks,
// to `sink`. The scale follows the peak of the whole file, which a stream
// only knows at its end: the caller gives the peak when it knows it (a
// second pass), else none, and then reads peak() at the end; when that
// exceeds 1 the output was not scaled and the pass has to run again with
// it. Holds one block and the last 250 ms of output (the end is held to the
// source's duration). One owner thread.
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
  // Whether the output is what resample_and_normalize gives: the peak was
  // given, or the file never exceeded 1.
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
