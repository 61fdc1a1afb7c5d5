#pragma once
// The Silero VAD session: the Silero speech model run on fixed 30 ms chunks,
// with a hysteresis (start threshold, silence threshold, minimum speech,
// redemption time) and padding before and after each speech. It turns a
// stream of mono samples into speech transitions and, for every finished
// speech, hands back the speech's padded audio cut from the stream.
//
// A session has one owner (the pipeline thread or a batch task); nothing in
// it is locked. It keeps the audio a speech can still need and no more: the
// pre-pad before the current position while no speech is open, and the open
// speech's audio while one is (unless `keep_speech_audio` is off, for
// callers that never read it), so its memory stays flat however long the
// silence lasts. Log target "silero".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace corvane::audio::capture::vad {

struct SileroVadConfig {
  std::chrono::nanoseconds pre_pad{std::chrono::milliseconds(300)};
  std::chrono::nanoseconds post_pad{std::chrono::milliseconds(400)};
  // How long the probability must stay below the silence threshold before a
  // confirmed speech ends.
  std::chrono::nanoseconds redemption{std::chrono::milliseconds(500)};
  // How long a candidate must last before it is confirmed.
  std::chrono::nanoseconds min_speech{std::chrono::milliseconds(250)};
  std::size_t sample_rate = 16000;  // 8000 or 16000
  float positive_threshold = 0.5f;
  float negative_threshold = 0.35f;
  // Off: SpeechEnd carries no samples and the open speech's audio is not
  // kept (the smoothed processor cuts its own audio; a batch run that reads
  // its audio elsewhere wants the spans alone). The spans are the same.
  bool keep_speech_audio = true;
  // The quiet gate: while no speech is open, a chunk whose RMS is below
  // `quiet_floor` is taken as silence (probability 0) without running the
  // model, once the model has seen `quiet_settle` of such chunks in a row.
  // The model's recurrent state keeps drifting through a silence for tens of
  // seconds; the settling time makes what it is left with close enough that
  // the next speech comes out as without the gate. 0 turns the gate off:
  // every chunk runs the model.
  float quiet_floor = 0.0f;
  std::chrono::nanoseconds quiet_settle{std::chrono::seconds(1)};
};

// An RMS far below speech (-60 dBFS; speech sits around -30 to -15): the
// floor the live processors give their sessions' quiet gate.
inline constexpr float kQuietFloorRms = 0.001f;

// A speech was confirmed; its padded start in stream milliseconds.
struct SpeechStart {
  std::uint64_t timestamp_ms = 0;
};
// A confirmed speech ended: its padded audio and span in stream milliseconds.
struct SpeechEnd {
  std::vector<float> samples;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};
using SileroTransition = std::variant<SpeechStart, SpeechEnd>;

// The speech model: one probability per chunk; it carries its own recurrent
// state from chunk to chunk.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  [[nodiscard]] virtual Result<float> speech_probability(std::span<const float> chunk) = 0;
};

// The Silero model (input/sr/h/c -> output/hn/cn) on ONNX Runtime, built
// from `model` or, when it is empty, from the model carried in the program.
// Its graph is fixed to `sample_rate` and 30 ms chunks (the chunks a
// session runs; another length fails), which makes a run cheaper and leaves
// every output as the model as shipped gives it. Detectors built from the
// carried model share one inference session per rate; each keeps its own
// state. Fails with "Unsupported sample rate, use 8000 or 16000!".
[[nodiscard]] Result<std::unique_ptr<SpeechModel>> make_silero_model(std::size_t sample_rate,
                                                                     std::span<const std::byte> model = {});
// The same model as shipped: the rate an input, any chunk length, each run
// through the graph's conditional branches. The reference the fixed graph
// is checked against.
[[nodiscard]] Result<std::unique_ptr<SpeechModel>> make_silero_model_as_shipped(
    std::size_t sample_rate, std::span<const std::byte> model = {});
// The model carried in the program (empty when the build found none), or
// failing that the copy in the cache that scripts/setup fills.
[[nodiscard]] Result<std::vector<std::byte>> silero_model_bytes();

// What a speech processor needs of a session (its tests use stand-ins).
class VadSession {
 public:
  virtual ~VadSession() = default;
  // Appends the samples (already at the session's rate) and runs every whole
  // chunk now available; at most one transition per chunk, in chunk order.
  [[nodiscard]] virtual Result<std::vector<SileroTransition>> process(std::span<const float> samples) = 0;
  // The confirmed speech still open: its padded start and its audio from
  // there to the newest sample (no audio when the session keeps none).
  // Nothing when none is open.
  struct OpenSpeech {
    std::uint64_t start_ms = 0;
    std::vector<float> samples;
  };
  virtual std::optional<OpenSpeech> open_speech() const = 0;
};

class SileroVadSession final : public VadSession {
 public:
  // Fails with "Unsupported sample rate, use 8000 or 16000!" before it
  // touches the model.
  [[nodiscard]] static Result<std::unique_ptr<SileroVadSession>> create(SileroVadConfig config,
                                                                       std::unique_ptr<SpeechModel> model);
  [[nodiscard]] static Result<std::unique_ptr<SileroVadSession>> with_embedded_model(SileroVadConfig config);
  ~SileroVadSession() override;

  [[nodiscard]] Result<std::vector<SileroTransition>> process(std::span<const float> samples) override;
  std::optional<OpenSpeech> open_speech() const override;

  // Samples held for later cuts (what its memory is proportional to).
  std::size_t kept_samples() const;
  std::uint64_t processed_samples() const;
  // Chunks the quiet gate took as silence without running the model.
  std::uint64_t gated_chunks() const;

 private:
  SileroVadSession(SileroVadConfig config, std::unique_ptr<SpeechModel> model);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::capture::vad
