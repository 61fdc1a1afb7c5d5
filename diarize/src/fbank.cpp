/*
 * Turns audio samples into log mel energies, one row per frame, then subtracts each band's mean
 * over the whole input. compute_fbank takes the window, the filters and the FFT plan from a
 * per-thread cache, which is built on a thread's first call with the filters from build_mel_banks.
 * Because of the final mean step, a row depends on all frames of the call, so feeding the same
 * audio in pieces gives other values.
 */
#include "diarize/fbank.hpp"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace diarize {
namespace {

constexpr int kFftSize = 512;
constexpr float kScale = 32768.0f;
constexpr float kPreemph = 0.97f;
constexpr float kMelLow = 31.748642f;   // mel(20 Hz)
constexpr float kMelStep = 34.67024f;   // (mel(8000) - mel(20)) / 81
// Keeps the logarithm finite for silent bands: the lowest value before mean removal is about
// -15.94.
constexpr float kLogFloor = 1.1920929e-7f;

struct FftDeleter {
  void operator()(kiss_fft_state* p) const { kiss_fft_free(p); }
};

// One filter with the range of its non-zero weights (weights outside are 0,
// so skipping them leaves every sum unchanged).
struct SparseFilter {
  int first = 0;
  // With last below first the range is empty, so a filter without weights sums to 0 and ends at
  // the log floor.
  int last = -1;
  std::vector<float> weights;  // all 257
};

struct ThreadCache {
  std::vector<float> window;
  std::vector<SparseFilter> filters;
  std::unique_ptr<kiss_fft_state, FftDeleter> fft;

  ThreadCache() {
    window.resize(kFbankFrameLength);
    const float two_pi = 2.0f * static_cast<float>(M_PI);
    for (int n = 0; n < kFbankFrameLength; ++n) {
      window[n] = 0.54f - 0.46f * std::cos(two_pi * static_cast<float>(n) / 399.0f);
    }
    for (auto& bank : build_mel_banks()) {
      SparseFilter f;
      for (int k = 0; k < kFbankPowerBins; ++k) {
        if (bank[k] != 0.0f) {
          if (f.last < 0) f.first = k;
          f.last = k;
        }
      }
      // The move empties bank, so the non-zero range has to be found first.
      f.weights = std::move(bank);
      filters.push_back(std::move(f));
    }
    fft.reset(kiss_fft_alloc(kFftSize, 0, nullptr, nullptr));
  }
};

ThreadCache& thread_cache() {
  thread_local ThreadCache cache;
  return cache;
}

}  // namespace

std::vector<std::vector<float>> build_mel_banks() {
  std::vector<float> mel(256);
  for (int k = 0; k < 256; ++k) {
    const float f = 31.25f * static_cast<float>(k);
    mel[k] = 1127.0f * std::log(1.0f + f / 700.0f);
  }
  std::vector<std::vector<float>> banks(kFbankBins, std::vector<float>(kFbankPowerBins, 0.0f));
  for (int i = 0; i < kFbankBins; ++i) {
    // Filter 0 rises from mel 31.75 to 66.42 and falls to 101.09. Bin 1 (31.25 Hz, mel 49.22) gets
    // min(0.504, 1.496) = 0.504, while bin 0 has a negative slope value and is clamped to 0.
    const float left = static_cast<float>(i) * kMelStep + kMelLow;
    const float centre = static_cast<float>(i + 1) * kMelStep + kMelLow;
    const float right = static_cast<float>(i + 2) * kMelStep + kMelLow;
    for (int k = 0; k < 256; ++k) {
      const float up = (mel[k] - left) / (centre - left);
      const float down = (right - mel[k]) / (right - centre);
      banks[i][k] = std::max(0.0f, std::min(up, down));
    }
    banks[i][256] = 0.0f;
  }
  return banks;
}

std::vector<FbankRow> compute_fbank(std::span<const float> samples) {
  const std::size_t n = samples.size();
  std::vector<FbankRow> rows;
  // Also keeps the unsigned subtraction below from wrapping. Samples after the last full frame are
  // ignored.
  if (n < static_cast<std::size_t>(kFbankFrameLength)) return rows;
  const std::size_t frames = (n - kFbankFrameLength) / kFbankFrameShift + 1;
  rows.resize(frames);

  ThreadCache& cache = thread_cache();
  const std::vector<float> window = cache.window;  // per-call copies
  const std::vector<SparseFilter> filters = cache.filters;

  float x[kFbankFrameLength];
  kiss_fft_cpx in[kFftSize];
  kiss_fft_cpx out[kFftSize];
  float power[kFbankPowerBins];

  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = samples.data() + t * kFbankFrameShift;
    float sum = 0.0f;
    for (int i = 0; i < kFbankFrameLength; ++i) {
      x[i] = src[i] * kScale;
      sum += x[i];
    }
    const float mean = sum / static_cast<float>(kFbankFrameLength);
    for (int i = 0; i < kFbankFrameLength; ++i) x[i] -= mean;
    // Runs backwards so that x[i - 1] still holds its unfiltered value; x[0] has no predecessor
    // and uses itself, after the loop has read it.
    for (int i = kFbankFrameLength - 1; i >= 1; --i) x[i] -= kPreemph * x[i - 1];
    x[0] -= kPreemph * x[0];
    for (int i = 0; i < kFbankFrameLength; ++i) {
      in[i].r = x[i] * window[i];
      in[i].i = 0.0f;
    }
    for (int i = kFbankFrameLength; i < kFftSize; ++i) in[i].r = in[i].i = 0.0f;
    kiss_fft(cache.fft.get(), in, out);
    // The input is real, so the upper half of the spectrum mirrors the lower and is not needed.
    for (int k = 0; k < kFbankPowerBins; ++k) power[k] = out[k].r * out[k].r + out[k].i * out[k].i;
    FbankRow& row = rows[t];
    for (int b = 0; b < kFbankBins; ++b) {
      const SparseFilter& f = filters[b];
      float e = 0.0f;
      for (int k = f.first; k <= f.last; ++k) e += f.weights[k] * power[k];
      row[b] = std::log(std::max(e, kLogFloor));
    }
  }

  // With a single frame the mean equals the value, so the whole row becomes 0.
  for (int b = 0; b < kFbankBins; ++b) {
    float s = 0.0f;
    for (std::size_t t = 0; t < frames; ++t) s += rows[t][b];
    const float m = s / static_cast<float>(frames);
    for (std::size_t t = 0; t < frames; ++t) rows[t][b] -= m;
  }
  return rows;
}

}  // namespace diarize
