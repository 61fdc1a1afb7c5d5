#pragma once
// Stand-ins and audio for the pipeline tests: a speech model that answers a
// scripted probability per chunk, a session that answers scripted
// transitions per frame, a detector that reports scripted segments, spoken
// test phrases made with espeak-ng, and small signal helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/capture/resample.hpp"
#include "audio/capture/vad/silero.hpp"
#include "audio/capture/vad/speech_segment.hpp"
#include "support/sounds.hpp"
#include "support/test_support.hpp"

namespace corvane::test::capture {

namespace vad = corvane::audio::capture::vad;

// One probability per chunk, in order (then `after`); fails at chunk
// `fail_at` once.
class ScriptedModel final : public vad::SpeechModel {
 public:
  explicit ScriptedModel(std::vector<float> p, float after = 0.0f) : p_(std::move(p)), after_(after) {}
  std::optional<std::size_t> fail_at;
  std::size_t calls = 0;
  Result<float> speech_probability(std::span<const float>) override {
    if (fail_at && calls == *fail_at) {
      fail_at.reset();
      return Error::failed("scripted inference failure");
    }
    const float v = calls < p_.size() ? p_[calls] : after_;
    ++calls;
    return v;
  }

 private:
  std::vector<float> p_;
  float after_;
};

// Per-frame transitions ('S' start, 'E' end, anything else none); records
// the frames it was given.
class ScriptedSession final : public vad::VadSession {
 public:
  explicit ScriptedSession(std::string script) : script_(std::move(script)) {}
  std::optional<std::size_t> fail_at;  // frame index that fails once
  std::optional<OpenSpeech> open;      // what open_speech() answers
  std::vector<std::vector<float>> frames;
  std::uint64_t start_ms = 0, end_start_ms = 0, end_ms = 0;
  std::vector<float> end_samples;

  Result<std::vector<vad::SileroTransition>> process(std::span<const float> samples) override {
    const std::size_t i = frames.size();
    if (fail_at && *fail_at == i) {
      fail_at.reset();
      return Error::failed("scripted failure");
    }
    frames.emplace_back(samples.begin(), samples.end());
    std::vector<vad::SileroTransition> out;
    const char c = i < script_.size() ? script_[i] : '.';
    if (c == 'S') out.push_back(vad::SpeechStart{start_ms});
    if (c == 'E') out.push_back(vad::SpeechEnd{end_samples, end_start_ms, end_ms});
    return out;
  }
  std::optional<OpenSpeech> open_speech() const override { return open; }

 private:
  std::string script_;
};

// A detector that finishes scripted segments: `on_call[k]` are returned by
// the k-th process_audio call; `on_flush` by flush.
class ScriptedDetector final : public vad::SpeechDetector {
 public:
  std::map<std::size_t, std::vector<vad::SpeechSegment>> on_call;
  std::vector<vad::SpeechSegment> on_flush;
  std::optional<std::size_t> fail_on_call;
  std::size_t calls = 0;
  std::size_t flushes = 0;
  std::uint64_t seen = 0;
  bool is_speaking = false;
  std::vector<float> received;  // every sample given
  Result<std::vector<vad::SpeechSegment>> process_audio(std::span<const float> s) override {
    if (fail_on_call && *fail_on_call == calls) {
      ++calls;
      return Error::failed("scripted detector failure");
    }
    received.insert(received.end(), s.begin(), s.end());
    seen += s.size();
    auto it = on_call.find(calls++);
    if (it == on_call.end()) return std::vector<vad::SpeechSegment>{};
    return it->second;
  }
  Result<std::vector<vad::SpeechSegment>> flush() override {
    ++flushes;
    return on_flush;
  }
  std::uint64_t input_samples_seen() const override { return seen; }
  bool speaking() const override { return is_speaking; }
};

inline vad::SpeechSegment segment(double start_ms, std::size_t samples, float value = 0.3f) {
  return {std::vector<float>(samples, value), start_ms, start_ms + samples / 16.0, 0.9f};
}

inline std::vector<float> sine(double freq, std::size_t n, float amp, std::uint32_t rate = 16000) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / rate));
  return v;
}

inline std::vector<float> noise(std::size_t n, float rms, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, rms);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// A mono 16-bit PCM WAV file's samples and rate (nothing on a bad file).
struct Wav {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};
inline std::optional<Wav> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
                                      static_cast<unsigned char>(b[at + 2]) << 16 |
                                      static_cast<unsigned char>(b[at + 3]) << 24);
  };
  if (b.size() < 44 || std::string(b.data(), 4) != "RIFF") return std::nullopt;
  Wav w;
  std::size_t at = 12;
  std::uint16_t channels = 1, bits = 16;
  while (at + 8 <= b.size()) {
    const std::string id(b.data() + at, 4);
    std::uint32_t len = u32(at + 4);
    if (id == "fmt ") {
      channels = static_cast<std::uint16_t>(static_cast<unsigned char>(b[at + 10]) | static_cast<unsigned char>(b[at + 11]) << 8);
      w.rate = u32(at + 12);
      bits = static_cast<std::uint16_t>(static_cast<unsigned char>(b[at + 22]) | static_cast<unsigned char>(b[at + 23]) << 8);
    } else if (id == "data") {
      if (len == 0xFFFFFFFF || at + 8 + len > b.size()) len = static_cast<std::uint32_t>(b.size() - at - 8);
      if (bits != 16 || channels != 1) return std::nullopt;
      for (std::size_t i = 0; i + 1 < len; i += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(b[at + 8 + i]) |
                                                 static_cast<unsigned char>(b[at + 8 + i + 1]) << 8);
        w.samples.push_back(static_cast<float>(v) / 32768.0f);
      }
      return w;
    }
    at += 8 + len + (len & 1);
  }
  return std::nullopt;
}

// A spoken phrase at 16 kHz (espeak-ng, made once per run), peak-normalised
// to `peak`. Nothing when espeak-ng is not installed (see
// CORVANE_NEED_SPEECH); when it is there but makes no phrase, the calling
// test fails: a broken fixture must not pass for a missing one.
inline std::optional<std::vector<float>> speak(const std::string& text, float peak = 0.5f) {
  auto wav = spoken_phrase(text);
  if (!wav) return std::nullopt;
  auto w = read_wav(*wav);
  if (!w || w->samples.empty()) {
    ADD_FAILURE() << "espeak-ng wrote no readable phrase";
    return std::nullopt;
  }
  auto at16 = audio::capture::resample_audio(w->samples, w->rate, 16000);
  if (!at16) {
    ADD_FAILURE() << "the test phrase could not be resampled";
    return std::nullopt;
  }
  float m = 0;
  for (float x : *at16) m = std::max(m, std::fabs(x));
  if (m > 0)
    for (auto& x : *at16) x *= peak / m;
  return *at16;
}

// Where the audio is louder than `threshold` RMS in 10 ms windows, merged
// over gaps shorter than `bridge_ms`: the utterances' starts in seconds.
inline std::vector<double> utterance_starts(const std::vector<float>& x, double threshold = 0.01,
                                            double bridge_ms = 300) {
  std::vector<double> starts;
  const std::size_t w = 160;
  double last_loud = -1e9;
  for (std::size_t at = 0; at + w <= x.size(); at += w) {
    const double t = at / 16000.0;
    if (rms_of({x.data() + at, w}) < threshold) continue;
    if ((t - last_loud) * 1000.0 > bridge_ms) starts.push_back(t);
    last_loud = t;
  }
  return starts;
}

}  // namespace corvane::test::capture

// Ends the test when a phrase is missing: a missing espeak-ng skips it
// outside the test services and fails it under them; a phrase espeak-ng
// could not make has already failed it (speak()).
#define CORVANE_NEED_SPEECH(have)                                  \
  do {                                                             \
    if (!(have)) {                                                 \
      if (!::testing::Test::HasFailure()) CORVANE_REQUIRE(false, "espeak-ng"); \
      return;                                                      \
    }                                                              \
  } while (0)
