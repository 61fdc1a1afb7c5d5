// The live diarization staging's conversion to 16 kHz, side by side: the
// program's streaming converter (libsoxr, with the recipe the sinc-length
// table picks, fed the staging's 0.6 s blocks) against the asynchronous
// windowed-sinc converter the staging could use instead (sinc length and
// oversampling N from the same table, Blackman-Harris squared window,
// cut-off 0.95, linear or cubic interpolation between the oversampled
// filters, fixed input chunks of one second, a last partial chunk completed
// with silence).
//
// For each input rate, from the same synthetic input:
//   - quality: tones across the band kept (100 Hz to 0.85 of the output's
//     Nyquist) against their exact values at the output instants (each
//     converter's own delay taken into account), as a signal-to-error ratio
//     in dB; and, for the rates above 16 kHz, a tone above 8 kHz that must
//     not come through, as what is left of it in dB below the input;
//   - timing: thread CPU time to convert CORVANE_BENCH_STAGING_SECONDS
//     (default 60) of audio block by block, the best of three runs each,
//     and the sinc converter's time over soxr's (the ratio printed);
//   - latency: the audio the first 0.6 s block yields.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/capture/resample.hpp"

namespace cap = corvane::audio::capture;

namespace {

constexpr std::uint32_t kOut = 16000;
constexpr double kBlockSeconds = 0.6;  // the pipeline's mixed blocks
constexpr double kEdgeSeconds = 0.5;   // left out of the error at both ends

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- the asynchronous sinc converter with fixed one-second input chunks ----

class ChunkedSinc {
 public:
  explicit ChunkedSinc(std::uint32_t rate) : rate_(rate), ratio_(static_cast<double>(kOut) / rate) {
    const cap::SincSettings s = cap::choose_sinc_settings(rate, kOut);
    taps_ = s.sinc_len;
    os_ = s.oversampling_factor;
    cubic_ = s.interpolation == cap::SincInterpolation::Cubic;
    // The pass band ends at the cut-off of the lower rate's Nyquist frequency,
    // in cycles per input sample times two.
    const double fc = s.cutoff * std::min(1.0, ratio_);
    // Filters for the sub-sample positions -1 .. os + 2 (cubic reads one
    // below and two above).
    table_.assign(static_cast<std::size_t>(os_ + 4) * taps_, 0.0f);
    const double half = taps_ / 2.0;
    for (int p = -1; p <= static_cast<int>(os_) + 2; ++p) {
      const double frac = static_cast<double>(p) / os_;
      for (std::uint32_t j = 0; j < taps_; ++j) {
        const double t = frac + half - 1.0 - j;  // distance from tap j to the output instant
        if (std::abs(t) >= half) continue;
        const double x = t / half;               // -1 .. 1 across the window
        const double a = 0.5 * (x + 1.0);        // 0 .. 1
        const double bh = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * a) +
                          0.14128 * std::cos(4 * std::numbers::pi * a) - 0.01168 * std::cos(6 * std::numbers::pi * a);
        const double arg = std::numbers::pi * fc * t;
        const double sinc = arg == 0.0 ? 1.0 : std::sin(arg) / arg;
        table_[static_cast<std::size_t>(p + 1) * taps_ + j] = static_cast<float>(fc * sinc * bh * bh);
      }
    }
    // The stream starts after half a filter of silence: the output lags by
    // taps / 2 input samples, as such converters do.
    history_.assign(taps_ / 2, 0.0f);
  }

  // Input samples of delay in the output.
  double delay_input_samples() const { return taps_ / 2.0; }

  // The staging's conversion of one block: whole one-second chunks are
  // converted as they fill up; the rest waits for the next block.
  void convert(std::span<const float> block, std::vector<float>& out) {
    pending_.insert(pending_.end(), block.begin(), block.end());
    while (pending_.size() - consumed_ >= rate_) {
      process_chunk(std::span<const float>(pending_).subspan(consumed_, rate_), out);
      consumed_ += rate_;
    }
    if (consumed_ == pending_.size()) {
      pending_.clear();
      consumed_ = 0;
    } else if (consumed_ * 2 >= pending_.size()) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
      consumed_ = 0;
    }
  }

  // The end of the stream: what is left as one chunk completed with silence.
  void finish(std::vector<float>& out) {
    if (consumed_ < pending_.size()) {
      std::vector<float> last(pending_.begin() + static_cast<std::ptrdiff_t>(consumed_), pending_.end());
      last.resize(rate_, 0.0f);
      process_chunk(last, out);
    }
    pending_.clear();
    consumed_ = 0;
  }

 private:
  void process_chunk(std::span<const float> chunk, std::vector<float>& out) {
    history_.insert(history_.end(), chunk.begin(), chunk.end());
    const double end = static_cast<double>(base_ + history_.size());
    // Output k sits at input position k / ratio of the padded stream; it
    // needs the taps up to half a filter beyond that.
    for (;;) {
      const double x = static_cast<double>(produced_) / ratio_;
      const double first = std::floor(x) - taps_ / 2.0 + 1.0;
      if (first + taps_ > end) break;
      const double frac = x - std::floor(x);
      const float* in = history_.data() + static_cast<std::size_t>(first - static_cast<double>(base_));
      const double pos = frac * os_;
      const int p = static_cast<int>(pos);
      const double t = pos - p;
      double v;
      if (cubic_) {
        const double y0 = dot(in, p - 1), y1 = dot(in, p), y2 = dot(in, p + 1), y3 = dot(in, p + 2);
        const double a1 = -y0 / 3.0 - y1 / 2.0 + y2 - y3 / 6.0, a2 = (y0 + y2) / 2.0 - y1,
                     a3 = (y1 - y2) / 2.0 + (y3 - y0) / 6.0;
        v = y1 + t * (a1 + t * (a2 + t * a3));
      } else {
        v = dot(in, p) * (1.0 - t) + dot(in, p + 1) * t;
      }
      out.push_back(std::clamp(static_cast<float>(v), -1.0f, 1.0f));
      ++produced_;
    }
    // Keep one filter's length of history.
    if (history_.size() > 2 * taps_) {
      const std::size_t drop = history_.size() - 2 * taps_;
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
      base_ += drop;
    }
  }

  double dot(const float* in, int p) const {
    const float* h = table_.data() + static_cast<std::size_t>(p + 1) * taps_;
    float acc = 0.0f;
    for (std::uint32_t j = 0; j < taps_; ++j) acc += in[j] * h[j];
    return acc;
  }

  std::uint32_t rate_;
  double ratio_;
  std::uint32_t taps_ = 0, os_ = 0;
  bool cubic_ = false;
  std::vector<float> table_;
  std::vector<float> history_;  // the padded stream from input index base_ on
  std::size_t base_ = 0;
  std::uint64_t produced_ = 0;
  std::vector<float> pending_;
  std::size_t consumed_ = 0;
};

// ---- the program's streaming converter, as the staging worker holds it ----

std::vector<float> through_soxr(std::uint32_t rate, const std::vector<float>& in, std::size_t block,
                                std::size_t* first_block_output = nullptr) {
  auto rs = cap::make_stream_resampler(rate, kOut, std::max<std::size_t>(block, rate));
  if (!rs) throw std::runtime_error(rs.error().message);
  std::vector<float> out;
  for (std::size_t pos = 0; pos < in.size(); pos += block) {
    auto piece = std::span<const float>(in).subspan(pos, std::min(block, in.size() - pos));
    if (!(*rs)->process(piece, out)) throw std::runtime_error("soxr failed");
    if (pos == 0 && first_block_output) *first_block_output = out.size();
  }
  if (!(*rs)->flush(out)) throw std::runtime_error("soxr flush failed");
  for (auto& v : out) v = std::clamp(v, -1.0f, 1.0f);
  return out;
}

std::vector<float> through_sinc(std::uint32_t rate, const std::vector<float>& in, std::size_t block,
                                double* delay = nullptr, std::size_t* first_block_output = nullptr) {
  ChunkedSinc rs(rate);
  std::vector<float> out;
  for (std::size_t pos = 0; pos < in.size(); pos += block) {
    rs.convert(std::span<const float>(in).subspan(pos, std::min(block, in.size() - pos)), out);
    if (pos == 0 && first_block_output) *first_block_output = out.size();
  }
  rs.finish(out);
  if (delay) *delay = rs.delay_input_samples() / rate;
  return out;
}

// ---- signals ----

struct Tone {
  double hz, amplitude, phase;
};

std::vector<float> render(const std::vector<Tone>& tones, std::uint32_t rate, double seconds, double lag = 0.0) {
  std::vector<float> v(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / rate - lag;
    double s = 0;
    for (const auto& tone : tones) s += tone.amplitude * std::sin(2 * std::numbers::pi * tone.hz * t + tone.phase);
    v[i] = static_cast<float>(s);
  }
  return v;
}

// Tones from 100 Hz to 0.85 of the lower Nyquist frequency.
std::vector<Tone> in_band(std::uint32_t rate) {
  const double top = 0.85 * std::min(rate, kOut) / 2.0;
  std::vector<Tone> tones;
  for (double hz : {100.0, 440.0, 1000.0, 2500.0, 0.6 * top, top}) tones.push_back({hz, 0.12, 0.37 * hz});
  return tones;
}

// Error of `out` against the tones as they are at the output instants, over
// the audio away from both ends; signal-to-error in dB.
double snr_db(const std::vector<float>& out, const std::vector<Tone>& tones, double seconds, double lag) {
  const auto ref = render(tones, kOut, seconds, lag);
  const auto from = static_cast<std::size_t>(kEdgeSeconds * kOut);
  const std::size_t to = std::min(out.size(), ref.size()) - from;
  double signal = 0, error = 0;
  for (std::size_t i = from; i < to; ++i) {
    signal += static_cast<double>(ref[i]) * ref[i];
    error += (static_cast<double>(out[i]) - ref[i]) * (out[i] - ref[i]);
  }
  return 10 * std::log10(signal / std::max(error, 1e-30));
}

// What is left of an input of RMS `in_rms`, in dB (negative: below it).
double left_db(const std::vector<float>& out, double in_rms) {
  const auto from = static_cast<std::size_t>(kEdgeSeconds * kOut);
  const std::size_t to = out.size() > 2 * from ? out.size() - from : from;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(out[i]) * out[i];
  const double rms = std::sqrt(sum / std::max<std::size_t>(to - from, 1));
  return 20 * std::log10(std::max(rms, 1e-12) / in_rms);
}

double best_cpu_seconds(const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const double t0 = thread_cpu_seconds();
    run();
    best = std::min(best, thread_cpu_seconds() - t0);
  }
  return best;
}

void BM_StagingResamplers(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const char* env = std::getenv("CORVANE_BENCH_STAGING_SECONDS");
  const double seconds = env && std::atof(env) > 1 ? std::atof(env) : 60.0;
  const auto block = static_cast<std::size_t>(kBlockSeconds * rate);
  const double quality_seconds = 10.0;
  for (auto _ : state) {
    // Quality.
    const auto tones = in_band(rate);
    const auto signal = render(tones, rate, quality_seconds);
    double sinc_lag = 0;
    const double soxr_snr = snr_db(through_soxr(rate, signal, block), tones, quality_seconds, 0.0);
    const auto sinc_out = through_sinc(rate, signal, block, &sinc_lag);
    const double sinc_snr = snr_db(sinc_out, tones, quality_seconds, sinc_lag);
    double soxr_alias = 0, sinc_alias = 0;
    const bool downsampling = rate > kOut;
    if (downsampling) {
      const std::vector<Tone> above{{0.5 * (kOut / 2.0 + std::min(rate / 2.0, 3.0 * kOut / 2.0)), 0.5, 0.0}};
      const auto high = render(above, rate, quality_seconds);
      const double in_rms = 0.5 / std::sqrt(2.0);
      soxr_alias = left_db(through_soxr(rate, high, block), in_rms);
      sinc_alias = left_db(through_sinc(rate, high, block), in_rms);
    }
    // Latency: what the first block yields.
    std::size_t soxr_first = 0, sinc_first = 0;
    (void)through_soxr(rate, signal, block, &soxr_first);
    (void)through_sinc(rate, signal, block, nullptr, &sinc_first);
    // Timing.
    const auto long_signal = render(tones, rate, seconds);
    const double soxr_cpu = best_cpu_seconds([&] { benchmark::DoNotOptimize(through_soxr(rate, long_signal, block)); });
    const double sinc_cpu = best_cpu_seconds([&] { benchmark::DoNotOptimize(through_sinc(rate, long_signal, block)); });
    state.counters["soxr_snr_db"] = soxr_snr;
    state.counters["sinc_snr_db"] = sinc_snr;
    state.counters["sinc_over_soxr_cpu"] = soxr_cpu > 0 ? sinc_cpu / soxr_cpu : 0.0;
    std::printf("%u Hz -> 16 kHz: band error soxr %.1f dB, sinc %.1f dB", rate, soxr_snr, sinc_snr);
    if (downsampling) std::printf("; tone above 8 kHz left: soxr %.1f dB, sinc %.1f dB", soxr_alias, sinc_alias);
    std::printf("; CPU per audio minute: soxr %.1f ms, sinc %.1f ms (sinc/soxr %.1f); first 0.6 s block yields "
                "soxr %.3f s, sinc %.3f s\n",
                soxr_cpu * 60.0 / seconds * 1e3, sinc_cpu * 60.0 / seconds * 1e3, sinc_cpu / soxr_cpu,
                static_cast<double>(soxr_first) / kOut, static_cast<double>(sinc_first) / kOut);
  }
}
BENCHMARK(BM_StagingResamplers)->Arg(48000)->Arg(44100)->Arg(24000)->Arg(8000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
