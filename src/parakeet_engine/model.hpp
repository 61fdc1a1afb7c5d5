#pragma once
// A loaded parakeet model: the three ONNX Runtime sessions of a model folder
// (preprocessor "nemo128.onnx", encoder, decoder-joint), its vocabulary and
// optional mel statistics, and the inference that runs them: preprocessing
// and encoding once per call, then the greedy TDT loop (decoding.hpp) and
// the transcript assembly (transcript.hpp).
//
// Built only whole by `load` (blocking: file reads and session creation; call
// it from a blocking worker), never changed afterwards. Inference needs
// exclusive use of the model for the whole call (the engine's model lock
// gives it) and runs on the caller's thread; ONNX Runtime spreads each run
// over its own threads. Sessions live in the process's one ONNX Runtime
// environment, shared with the diarization engine.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "parakeet_engine/transcript.hpp"

namespace corvane::parakeet_engine {

// Mel bins of the shipped preprocessor; statistics of another length are dropped.
inline constexpr std::size_t kMelBins = 128;
inline constexpr float kNormEpsilon = 1e-5f;
// A vocabulary id above this is refused: a damaged "vocab.txt" must not be
// able to demand an enormous table (real vocabularies hold a few thousand).
inline constexpr std::uint64_t kMaxVocabId = 1'000'000;

enum class ParakeetErrorKind { OnnxRuntime, Io, Shape, InputNotFound, OutputNotFound, TensorShape, Aborted };

// The model's error. `display()` is the fixed text of the kind (the names of
// missing inputs and outputs included); `cause` keeps the underlying
// library or file-system message for logs and tests, never printed by display().
struct ParakeetError {
  ParakeetErrorKind kind = ParakeetErrorKind::Io;
  std::string name;   // InputNotFound, OutputNotFound, TensorShape
  std::string cause;  // OnnxRuntime, Io, Shape
  std::string display() const;
  // display() followed by ": " and the cause when there is one: what logs
  // and the load error show, so that "I/O error" says which file and why.
  std::string with_cause() const { return cause.empty() ? display() : display() + ": " + cause; }
};
template <class T>
using ModelResult = Result<T, ParakeetError>;

struct MelNormStats {
  std::vector<float> mean;
  std::vector<float> std;
};

struct Vocabulary {
  std::vector<std::string> pieces;  // by id; ids no line names hold ""
  std::int32_t blank_id = 0;
};
// Parses "vocab.txt" ("<piece> <id>" lines; see the .cpp for the rules).
ModelResult<Vocabulary> parse_vocabulary(std::string_view text);
// Reads "preprocessor_norm_stats.json" at `path`: none when the file is
// absent or unusable (each problem logged as a warning).
std::optional<MelNormStats> load_norm_stats(const std::filesystem::path& path);

// A dense row-major array with its shape.
template <class T>
struct Array {
  std::vector<std::int64_t> shape;
  std::vector<T> values;
};
using FloatArray = Array<float>;
using Int64Array = Array<std::int64_t>;

// x <- (x - mean[f]) / (std[f] + kNormEpsilon) along the second-to-last axis;
// nothing changes when the array has fewer than two axes or that axis is not
// as long as the statistics.
void normalise_features(FloatArray& features, const MelNormStats& stats);

// The decoder-joint network's recurrent state.
struct DecoderState {
  FloatArray state1;
  FloatArray state2;
};

// Where one transcription spent its time (for the benchmark): inside the
// ONNX Runtime session runs, and in total.
struct InferenceTimings {
  std::chrono::nanoseconds session{0};
  std::chrono::nanoseconds total{0};
  std::uint64_t decoder_runs = 0;
};

class ParakeetModel {
 public:
  // Loads the folder; `quantized` tries the ".int8.onnx" file of the encoder
  // and of the decoder-joint first (each on its own), falling back to ".onnx".
  static ModelResult<std::unique_ptr<ParakeetModel>> load(const std::filesystem::path& folder, bool quantized);
  ~ParakeetModel();
  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;

  const std::vector<std::string>& vocab() const;
  std::size_t vocab_size() const;
  std::int32_t blank_idx() const;
  const std::optional<MelNormStats>& norm_stats() const;
  // The file names the three sessions were created from.
  struct Files {
    std::string encoder, decoder_joint, preprocessor;
  };
  const Files& files() const;

  // waveforms [B, N], waveforms_lens [B] -> features [B, M, F] (normalised
  // when statistics are present) and feature lengths [B].
  ModelResult<std::pair<FloatArray, Int64Array>> preprocess(std::span<const float> waveforms, std::int64_t batch,
                                                             const std::vector<std::int64_t>& lens);
  // features [B, M, F] -> encoder frames [B, T, D] and encoded lengths [B].
  ModelResult<std::pair<FloatArray, Int64Array>> encode(const FloatArray& features, const Int64Array& lens);
  ModelResult<DecoderState> create_decoder_state();
  // One decoder-joint run: the logits of batch item 0 and the next state.
  ModelResult<std::pair<std::vector<float>, DecoderState>> decode_step(const std::vector<EmittedToken>& tokens,
                                                                       const DecoderState& state,
                                                                       std::span<const float> frame);

  // `abort` is asked before every decoder-joint run; true ends the call with Aborted.
  using AbortCheck = std::function<bool()>;
  ModelResult<std::vector<ParakeetTranscript>> transcribe_batch(std::span<const float> waveforms, std::int64_t batch,
                                                                const std::vector<std::int64_t>& lens,
                                                                const AbortCheck& abort,
                                                                InferenceTimings* timings = nullptr);
  ModelResult<ParakeetTranscript> transcribe_samples(std::vector<float> samples, const AbortCheck& abort,
                                                     InferenceTimings* timings = nullptr);

 private:
  struct Impl;
  explicit ParakeetModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::parakeet_engine
