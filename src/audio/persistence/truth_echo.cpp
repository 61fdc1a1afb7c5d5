/*
 * Rebuilds a microphone track offline by pulling both recordings from disk block by block and
 * passing them through a chain of stateful processors: high-pass filter, optional loudness
 * normaliser, echo canceller. TruthSamples answers for positions before the start or past the end
 * too, which lets the loop line the two tracks up by index arithmetic alone. Blocks must run in
 * order from position 0, because the processors carry state from one to the next. Inputs and the
 * canceller are checked before the output is opened, so those failures leave an existing output
 * file untouched.
 */
#include "audio/persistence/truth_echo.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "audio/capture/aec/processor.hpp"
#include "audio/capture/audio_processing.hpp"
#include "audio/persistence/truth_format.hpp"
#include "core/log.hpp"

namespace corvane::audio::persistence {

namespace {

constexpr const char* kLog = "app_lib::audio::incremental_saver::truth_render";
// The pipeline hands its canceller frames of 120 ms.
constexpr std::size_t kBlock = 1920;

// Samples of a truth WAV by position; positions outside the file read as silence.
class TruthSamples {
 public:
  explicit TruthSamples(const fs::path& path) : in_(path, std::ios::binary) {
    if (!in_) return;
    in_.seekg(0, std::ios::end);
    const auto bytes = static_cast<std::int64_t>(in_.tellg());
    // The length comes from the file size, not from the header. A 1061-byte file gives (1061 - 60)
    // / 2 = 500 samples and the odd byte is ignored; a bare or cut-off header gives 0.
    count_ = bytes > static_cast<std::int64_t>(kTruthWavHeaderBytes)
                 ? (bytes - static_cast<std::int64_t>(kTruthWavHeaderBytes)) / 2
                 : 0;
  }
  bool ok() const { return static_cast<bool>(in_); }
  std::int64_t count() const { return count_; }

  void read(std::int64_t from, std::size_t n, std::vector<float>& out) {
    out.assign(n, 0.0f);
    const std::int64_t lo = std::max<std::int64_t>(from, 0);
    // With from = -100, n = 1920 and 5000 samples in the file, lo is 0 and hi is 1820: the audio
    // fills out[100] to out[1919] after 100 zeros.
    const std::int64_t hi = std::min<std::int64_t>(from + static_cast<std::int64_t>(n), count_);
    if (lo >= hi) return;
    bytes_.resize(static_cast<std::size_t>(hi - lo) * 2);
    // A short read leaves the stream failed, and seekg does nothing on a failed stream.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(kTruthWavHeaderBytes + lo * 2));
    in_.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    const auto got = static_cast<std::size_t>(in_.gcount()) / 2;
    for (std::size_t i = 0; i < got; ++i) {
      // Low byte first: 0x00 0x80 becomes -32768, which scales to exactly -1.0.
      const auto v = static_cast<std::int16_t>(bytes_[2 * i] | (bytes_[2 * i + 1] << 8));
      out[static_cast<std::size_t>(lo - from) + i] = static_cast<float>(v) / 32768.0f;
    }
  }

 private:
  std::ifstream in_;
  std::int64_t count_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

Status write_echo_cancelled_mic(const fs::path& mic_wav, const std::optional<fs::path>& system_wav,
                                std::int64_t system_offset, const fs::path& out_path) {
  TruthSamples mic(mic_wav);
  if (!mic.ok()) return Error::io("cannot read " + display_path(mic_wav));
  std::unique_ptr<TruthSamples> system;
  if (system_wav) {
    system = std::make_unique<TruthSamples>(*system_wav);
    if (!system->ok()) return Error::io("cannot read " + display_path(*system_wav));
  }
  auto canceller = capture::aec::AecProcessor::create(kTruthSampleRate);
  if (!canceller) return canceller.error();
  capture::HighPassFilter high_pass(capture::kMicHighPassHz, static_cast<float>(kTruthSampleRate));
  std::unique_ptr<capture::LoudnessNormalizer> normalizer;
  if (auto n = capture::LoudnessNormalizer::create(1, kTruthSampleRate))
    normalizer = std::move(*n);
  else
    CV_WARN(kLog, "[RECOVER_AUDIO] the microphone is not normalised for its echo-cancelled track: {}",
            n.error().message);

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  const auto header = truth_wav_header(1);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  // The normaliser's output lags its input: it is fed that much silence
  // past the end, and its first outputs (before the first sample) are dropped.
  const auto lag = static_cast<std::int64_t>(normalizer ? normalizer->lookahead() : 0);
  std::vector<float> m, s;
  std::vector<std::uint8_t> bytes;
  // 5000 samples with a lag of 100 run as blocks of 1920, 1920 and 1260.
  for (std::int64_t at = 0; at < mic.count() + lag; at += static_cast<std::int64_t>(kBlock)) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, mic.count() + lag - at));
    mic.read(at, n, m);
    m = high_pass.process(m);
    if (normalizer) m = normalizer->process(m);
    // m[k] is now the microphone sample at - lag + k; its reference is the
    // system sample captured with it.
    if (system)
      system->read(at - lag - system_offset, n, s);
    else
      s.assign(n, 0.0f);
    // With at = 1920, lag = 100 and system_offset = 800, m[0] is microphone sample 1820 and s[0]
    // is system sample 1020.
    const std::vector<float> clean = (*canceller)->process(m, s);
    bytes.clear();
    for (std::size_t k = 0; k < clean.size(); ++k) {
      const std::int64_t index = at - lag + static_cast<std::int64_t>(k);
      // With a lag of 100 this drops the first 100 outputs, which belong to positions -100 to -1.
      if (index < 0 || index >= mic.count()) continue;
      const auto v = static_cast<std::uint16_t>(truth_pcm16(clean[k]));
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  out.flush();
  // Stream errors stick, so this one test covers a failed open and the writes above.
  if (!out) return Error::io("cannot write " + display_path(out_path));
  return ok_status();
}

}  // namespace corvane::audio::persistence
