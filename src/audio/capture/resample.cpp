/*
 * Converts audio between sample rates through libsoxr, in one call for a whole buffer or as a
 * stream, and mixes interleaved channels down to mono first where needed. Both forms pick their
 * filter from the rate ratio and drive the converter through the same loop, which appends output
 * and so leaves clearing to its callers. The streamed form takes blocks through push, which mixes,
 * scales and clamps them before resampling, and hands the result to a sink. After the last push,
 * finish must run once when rates differ, because the filter's remainder and the held-back samples
 * are delivered only there.
 */
#include "audio/capture/resample.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kLogProcessing = "app_lib::audio::audio_processing";
constexpr const char* kLogDecoder = "app_lib::audio::decoder";

// Room the one-shot and stream converters keep beyond n x ratio: the
// converter may release a little more than the exact ratio in one call.
constexpr std::size_t kOutputSlack = 256;

// libsoxr expresses quality as recipes rather than sinc lengths: the longer
// the sinc, the higher the recipe. Linear phase keeps the filter symmetric
// like a plain windowed sinc; the pass band ends at the cut-off.
soxr_quality_spec_t quality_for(const SincSettings& s) {
  // choose_sinc_settings yields lengths of 512, 384 or 256, which land on VHQ, HQ and MQ here; new
  // lengths there need these thresholds checked too.
  unsigned long recipe = s.sinc_len >= 512 ? SOXR_VHQ : s.sinc_len >= 384 ? SOXR_HQ : SOXR_MQ;
  soxr_quality_spec_t q = soxr_quality_spec(recipe | SOXR_LINEAR_PHASE, 0);
  // Set after soxr_quality_spec, which fills the whole struct and would overwrite it.
  q.passband_end = s.cutoff;
  return q;
}

struct SoxrDeleter {
  void operator()(soxr_t r) const { soxr_delete(r); }
};
using SoxrPtr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

// Zero rates are refused before the ratio is worked out. The converter is built for one channel of
// 32-bit floats, so callers mix down first.
Result<SoxrPtr> create_soxr(std::uint32_t source_rate, std::uint32_t target_rate) {
  if (source_rate == 0 || target_rate == 0)
    return Error::invalid("cannot resample from " + std::to_string(source_rate) + " Hz to " +
                          std::to_string(target_rate) + " Hz");
  soxr_quality_spec_t q = quality_for(choose_sinc_settings(source_rate, target_rate));
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_error_t err = nullptr;
  soxr_t r = soxr_create(source_rate, target_rate, 1, &err, &io, &q, nullptr);
  // A handle that arrives together with an error is deleted here, as no SoxrPtr owns it yet.
  if (!r || err) {
    if (r) soxr_delete(r);
    return Error::failed(std::string("resampler could not be created: ") + (err ? err : "unknown error"));
  }
  return SoxrPtr(r);
}

// Rounds up, then adds the slack: 65536 samples from 48000 Hz to 16000 Hz give 21845.33, so 21846
// + 256 = 22102. The slack also keeps the buffer from ever being empty, which run_soxr relies on
// to make progress.
std::size_t output_bound(std::size_t n, std::uint32_t source_rate, std::uint32_t target_rate) {
  return static_cast<std::size_t>(std::ceil(static_cast<double>(n) * target_rate / source_rate)) + kOutputSlack;
}

// Runs `in` through `r` and appends the output to `out`, using `buf` as the
// converter's output buffer. With `flush` the end of the input is signalled
// and everything the filter still holds is released.
Status run_soxr(soxr_t r, std::span<const float> in, bool flush, std::vector<float>& buf, std::vector<float>& out) {
  // libsoxr reads a null input as the end of the stream, so an empty block
  // still passes a valid pointer.
  static const float kNoInput = 0.0f;
  std::size_t pos = 0;
  for (;;) {
    std::size_t idone = 0, odone = 0;
    const float* ip = pos < in.size() ? in.data() + pos : &kNoInput;
    soxr_error_t err = soxr_process(r, ip, in.size() - pos, &idone, buf.data(), buf.size(), &odone);
    if (err) return Error::failed(std::string("resampling failed: ") + err);
    pos += idone;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(odone));
    // Done with this input once it is all taken and the output buffer did not fill up.
    if (pos == in.size() && odone < buf.size()) break;
    // Tested after the normal exit, so an empty block that yields nothing ends quietly, while a
    // stall with input left or a full buffer cannot loop forever.
    if (idone == 0 && odone == 0) return Error::failed("resampling failed: the converter made no progress");
  }
  if (!flush) return ok_status();
  // The null input marks the end of the stream. The tail may exceed one buffer, so the call
  // repeats until it releases nothing.
  for (;;) {
    std::size_t odone = 0;
    soxr_error_t err = soxr_process(r, nullptr, 0, nullptr, buf.data(), buf.size(), &odone);
    if (err) return Error::failed(std::string("resampling failed: ") + err);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(odone));
    if (odone == 0) return ok_status();
  }
}

// Keeps one converter across calls, so the filter's state carries over and consecutive blocks join
// without a seam. Output may lag behind the input until flush.
class SoxrStream final : public BlockResampler {
 public:
  SoxrStream(SoxrPtr r, std::size_t buf_len) : r_(std::move(r)), buf_(buf_len) {}
  Status process(std::span<const float> in, std::vector<float>& out) override {
    return run_soxr(r_.get(), in, false, buf_, out);
  }
  Status flush(std::vector<float>& out) override { return run_soxr(r_.get(), {}, true, buf_, out); }

 private:
  SoxrPtr r_;
  std::vector<float> buf_;
};

// Nearest whole sample count for the source's duration at kPipelineRate; three seconds of source
// give 3 x kPipelineRate.
std::size_t expected_length(std::size_t n, std::uint32_t source_rate) {
  return static_cast<std::size_t>(std::llround(static_cast<double>(n) * kPipelineRate / source_rate));
}

}  // namespace

void mix_to_mono(std::span<const float> in, std::uint16_t channels, std::vector<float>& out) {
  const std::size_t ch = std::max<std::uint16_t>(channels, 1);
  // Rounds up so that an incomplete last frame still gets a sample: 5 values in 2 channels give (5
  // + 1) / 2 = 3.
  out.resize((in.size() + ch - 1) / ch);
  if (ch == 1) {
    std::copy(in.begin(), in.end(), out.begin());
    return;
  }
  const float scale = 1.0f / static_cast<float>(ch);
  std::size_t o = 0;
  for (std::size_t i = 0; i < in.size(); i += ch, ++o) {
    float sum = 0.0f;
    const std::size_t end = std::min(in.size(), i + ch);
    for (std::size_t k = i; k < end; ++k) sum += in[k];
    // Divides by the full channel count even for an incomplete last frame, so a lone 0.8 in stereo
    // becomes 0.4.
    out[o] = sum * scale;
  }
}

SincSettings choose_sinc_settings(std::uint32_t source_rate, std::uint32_t target_rate) {
  // A source rate of 0 counts as an infinite ratio, which avoids the division and takes the first
  // branch. Boundaries matter: 32000 to 16000 Hz is exactly 0.5 and takes the last branch, while
  // equal rates fall under the 0.5 to 1.0 case.
  const double ratio = source_rate == 0 ? std::numeric_limits<double>::infinity()
                                        : static_cast<double>(target_rate) / source_rate;
  SincSettings s;
  const char* what = nullptr;
  if (ratio >= 2.0) {
    s.sinc_len = 512, s.interpolation = SincInterpolation::Cubic, what = "High-quality upsampling";
  } else if (ratio >= 1.5) {
    s.sinc_len = 384, s.interpolation = SincInterpolation::Cubic, what = "Moderate upsampling";
  } else if (ratio > 1.0) {
    s.sinc_len = 256, s.interpolation = SincInterpolation::Linear, what = "Small upsampling";
  } else if (ratio > 0.5) {
    s.sinc_len = 384, s.interpolation = SincInterpolation::Linear, what = "Moderate downsampling";
  } else {
    s.sinc_len = 512, s.interpolation = SincInterpolation::Cubic, what = "Anti-aliased downsampling";
  }
  s.oversampling_factor = s.sinc_len;
  s.cutoff = 0.95f;
  CV_DEBUG(kLogProcessing, "{}: {}Hz → {}Hz (ratio: {:.2f}x)", what, source_rate, target_rate, ratio);
  return s;
}

Result<std::vector<float>> resample_audio(std::span<const float> mono, std::uint32_t source_rate,
                                          std::uint32_t target_rate) {
  // Empty input returns before the rates are looked at, so it succeeds even with a rate of 0.
  if (mono.empty()) return std::vector<float>{};
  if (source_rate == target_rate && source_rate != 0) return std::vector<float>(mono.begin(), mono.end());
  CORVANE_TRY(r, create_soxr(source_rate, target_rate));
  std::vector<float> buf(output_bound(mono.size(), source_rate, target_rate));
  std::vector<float> out;
  out.reserve(buf.size());
  // Feeds everything and flushes in one go. Unlike the streamed form, the length is not evened out
  // to the source's duration.
  CORVANE_CHECK(run_soxr(r.get(), mono, true, buf, out));
  CV_DEBUG(kLogProcessing, "Resampling complete: {} samples → {} samples", mono.size(), out.size());
  return out;
}

// max_block only sizes the output buffer; a larger block still converts, in more rounds of
// run_soxr. A value of 0 counts as 1.
Result<std::unique_ptr<BlockResampler>> make_stream_resampler(std::uint32_t source_rate, std::uint32_t target_rate,
                                                              std::size_t max_block) {
  CORVANE_TRY(r, create_soxr(source_rate, target_rate));
  return std::unique_ptr<BlockResampler>(
      std::make_unique<SoxrStream>(std::move(r), output_bound(std::max<std::size_t>(max_block, 1), source_rate,
                                                              target_rate)));
}

// ---- the streamed form ----

namespace {
constexpr std::size_t kStreamPiece = 65536;  // mono samples per resampler call
}  // namespace

PipelineRateStream::~PipelineRateStream() = default;

Result<std::unique_ptr<PipelineRateStream>> PipelineRateStream::create(std::uint32_t source_rate,
                                                                       std::uint16_t channels,
                                                                       std::optional<float> file_peak, Sink sink) {
  if (source_rate == 0) return Error::invalid("cannot convert audio with a sample rate of 0");
  if (channels == 0) return Error::invalid("cannot convert audio with a channel count of 0");
  std::unique_ptr<PipelineRateStream> s(new PipelineRateStream());
  s->source_rate_ = source_rate;
  s->channels_ = channels;
  // A peak of 2.0 gives a scale of 0.5; a missing peak or one up to 1.0 leaves the samples
  // unscaled.
  if (file_peak && *file_peak > 1.0f) s->scale_ = 1.0f / *file_peak;
  s->sink_ = std::move(sink);
  // At the pipeline's own rate no resampler is made, and push and finish take the null pointer as
  // the sign to pass audio straight through.
  if (source_rate != kPipelineRate) {
    CORVANE_TRY(r, make_stream_resampler(source_rate, kPipelineRate, kStreamPiece));
    s->resampler_ = std::move(r);
  }
  return s;
}

// Each call should hold whole frames: nothing carries over, so a split frame would become two mono
// samples and shift the channels of what follows.
Status PipelineRateStream::push(std::span<const float> interleaved) {
  mix_to_mono(interleaved, channels_, mono_);
  // The peak is taken from the mono mix before scaling, and non-finite samples are left out so
  // that they cannot spoil it.
  for (float v : mono_)
    if (std::isfinite(v)) peak_ = std::max(peak_, std::fabs(v));
  // Scaled down (only when the peak exceeds 1), non-finite samples
  // silenced, clamped.
  for (float& v : mono_) {
    // Scaling comes before the clamp, so with a file peak of 2.0 a sample of 1.5 becomes 0.75
    // instead of being cut to 1.0.
    if (scale_ != 1.0f) v *= scale_;
    v = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
  }
  mono_in_ += mono_.size();
  if (!resampler_) {
    out_total_ += mono_.size();
    return mono_.empty() ? ok_status() : sink_(mono_);
  }
  // Pieces match the block size the resampler's buffer was made for: 150000 samples go in as
  // 65536, 65536 and 18928.
  for (std::size_t at = 0; at < mono_.size(); at += kStreamPiece) {
    // The resampler appends, so without this the previous piece would be sent again.
    produced_.clear();
    const std::size_t n = std::min(kStreamPiece, mono_.size() - at);
    CORVANE_CHECK(resampler_->process(std::span<const float>(mono_).subspan(at, n), produced_));
    CORVANE_CHECK(emit(produced_, false));
  }
  return ok_status();
}

Status PipelineRateStream::finish() {
  if (!resampler_) return ok_status();
  produced_.clear();
  CORVANE_CHECK(resampler_->flush(produced_));
  return emit(produced_, true);
}

// Clamps the resampler's output (its filter can overshoot) and hands it on,
// all but the last kClockTolerance samples until the end; there the length
// is held to the source's duration when it is that close.
Status PipelineRateStream::emit(std::vector<float>& produced, bool last) {
  for (float& v : produced) v = std::clamp(v, -1.0f, 1.0f);
  held_.insert(held_.end(), produced.begin(), produced.end());
  out_total_ += produced.size();
  if (last) {
    const std::size_t expected = expected_length(static_cast<std::size_t>(mono_in_), source_rate_);
    const std::uint64_t a = out_total_;
    const std::uint64_t delta = a > expected ? a - expected : expected - a;
    // Assuming the tolerance covers the gap, 1003 samples against 1000 expected lose the last 3,
    // and 998 gain 2 zeros. Trimming can always be done from held_, since earlier calls kept back
    // at least kClockTolerance samples or had sent nothing yet.
    if (delta <= kClockTolerance) {
      if (a > expected) held_.resize(held_.size() - static_cast<std::size_t>(std::min<std::uint64_t>(delta, held_.size())));
      else held_.resize(held_.size() + static_cast<std::size_t>(delta), 0.0f);
      // Keeps the total equal to what the sink receives after the trim or padding.
      out_total_ = expected;
    } else {
      CV_WARN(kLogDecoder,
              "Resampled clock enforcement skipped: source_rate={}Hz actual_samples={} expected_samples={} "
              "delta_samples={} ({:.0f}ms); output preserved",
              source_rate_, a, expected, delta, static_cast<double>(delta) * 1000.0 / kPipelineRate);
    }
    Status st = held_.empty() ? ok_status() : sink_(held_);
    held_.clear();
    return st;
  }
  // Waiting for more than twice the tolerance means each send here carries more than
  // kClockTolerance samples, rather than a trickle of tiny blocks.
  if (held_.size() <= 2 * kClockTolerance) return ok_status();
  const std::size_t n = held_.size() - kClockTolerance;
  // The span points into held_, whose front is erased right afterwards, so a sink that needs the
  // samples later must copy them.
  CORVANE_CHECK(sink_(std::span<const float>(held_).first(n)));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  return ok_status();
}

}  // namespace corvane::audio::capture
