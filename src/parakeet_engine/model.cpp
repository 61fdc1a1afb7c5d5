/*
 * Turns audio samples into text with three ONNX Runtime sessions, loaded once together with the
 * vocabulary and optional normalisation figures. A transcription sends samples through the
 * preprocessor, the features through the encoder, and the encoder's frames one by one through the
 * decoder-joint session. That last stage is driven by run_tdt_loop, which calls back to run a step
 * and to keep or drop its new decoder state. Token ids become text at the end, through the
 * vocabulary. Runtime exceptions are caught at each stage and returned as ParakeetError values. A
 * model serves one transcription at a time, because its calls share one timings pointer.
 */
#include "parakeet_engine/model.hpp"

#include <onnxruntime_cxx_api.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "diarize/onnx_env.hpp"
#include "parakeet_engine/catalogue.hpp"
#include "parakeet_engine/decoding.hpp"

namespace corvane::parakeet_engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "app_lib::parakeet_engine::model";
constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581, the word-start mark
constexpr const char* kStatsFile = "preprocessor_norm_stats.json";

using Clock = std::chrono::steady_clock;

// These three kinds carry a cause and no name; named() below fills the name and leaves the cause
// empty. display() appends only the name.
ParakeetError ort_error(std::string cause) { return {ParakeetErrorKind::OnnxRuntime, {}, std::move(cause)}; }
ParakeetError io_error(std::string cause) { return {ParakeetErrorKind::Io, {}, std::move(cause)}; }
ParakeetError shape_error(std::string cause) { return {ParakeetErrorKind::Shape, {}, std::move(cause)}; }
ParakeetError named(ParakeetErrorKind k, std::string name) { return {k, std::move(name), {}}; }

std::string element_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "u8";
    default: return fmt::format("type {}", static_cast<int>(t));
  }
}

// One session and what the model needs to know of its graph.
struct Session {
  // Held by pointer so that the model's destructor can release the three sessions in an order of
  // its choosing.
  std::unique_ptr<Ort::Session> session;
  // The file name really opened, which after a fallback differs from the quantized one asked for.
  std::string file;
  // run() looks requested names up here before it starts the session.
  std::set<std::string> outputs;
  // Declared input shapes by name; absent for inputs that are not tensors.
  std::map<std::string, std::optional<std::vector<std::int64_t>>> inputs;
};

// Opens one graph and records its input and output names. With `quantized`, "encoder-model" is
// looked up as encoder-model.int8.onnx and falls back to encoder-model.onnx when that is missing.
// The fallback covers absence only: an int8 file that exists but fails to open ends the load with
// an error.
ModelResult<Session> load_session(const fs::path& folder, const std::string& stem, bool quantized) {
  Session s;
  if (quantized) {
    const std::string int8 = stem + ".int8.onnx";
    if (path_exists(folder / int8)) {
      s.file = int8;
      CV_INFO(kLog, "Loading quantized Parakeet model from {}...", s.file);
    } else {
      s.file = stem + ".onnx";
      CV_INFO(kLog, "Quantized model not found, loading regular Parakeet model from {}...", s.file);
    }
  } else {
    s.file = stem + ".onnx";
    CV_INFO(kLog, "Loading Parakeet model from {}...", s.file);
  }
  try {
    Ort::Env& env = diarize::shared_onnx_env();
    Ort::SessionOptions opts;
    opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_BASIC);
    // The CPU provider is the only one; its arena stays off so a run's memory goes back at once.
    opts.DisableCpuMemArena();
    // Lets branches of the graph that don't depend on each other run at the same time.
    opts.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
    const fs::path path = folder / s.file;
    // The runtime takes paths in the platform's native character type, which is what path::c_str()
    // gives. The session is built on the shared environment, which has to outlive it.
    s.session = std::make_unique<Ort::Session>(env, path.c_str(), opts);
    Ort::AllocatorWithDefaultOptions alloc;
    // The name is held by a temporary that frees it at the end of the statement, so it is copied
    // into the set at once.
    for (std::size_t i = 0; i < s.session->GetOutputCount(); ++i)
      s.outputs.insert(s.session->GetOutputNameAllocated(i, alloc).get());
    for (std::size_t i = 0; i < s.session->GetInputCount(); ++i) {
      const std::string name = s.session->GetInputNameAllocated(i, alloc).get();
      Ort::TypeInfo type = s.session->GetInputTypeInfo(i);
      std::string description;
      if (type.GetONNXType() == ONNX_TYPE_TENSOR) {
        auto info = type.GetTensorTypeAndShapeInfo();
        const auto shape = info.GetShape();
        // A dimension the graph leaves open is reported as a negative number.
        // create_decoder_state() relies on that to tell fixed sizes from open ones.
        s.inputs[name] = shape;
        description = fmt::format("Tensor {{ ty: {}, dimensions: [{}] }}", element_name(info.GetElementType()),
                                  fmt::join(shape, ", "));
      } else {
        s.inputs[name] = std::nullopt;
        description = fmt::format("onnx type {}", static_cast<int>(type.GetONNXType()));
      }
      CV_INFO(kLog, "Parakeet Model '{}' input: name={}, type={}", s.file, name, description);
    }
  } catch (const Ort::Exception& e) {
    return ort_error(e.what());
  } catch (const std::exception& e) {
    return ort_error(e.what());
  }
  return s;
}

// The product of the dimensions, with negative ones counted as zero: {2, 1, 4} gives 8, {2, -1, 4}
// gives 0, and an empty shape gives 1, as for a scalar.
std::size_t element_count(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
  return n;
}

// Wraps the caller's buffer without copying it. The data must stay alive and in place until the
// run that reads it has returned, so callers keep it in locals or in arguments they were handed. T
// decides the element type the graph sees.
template <class T>
Ort::Value make_tensor(const Ort::MemoryInfo& mem, const T* data, std::size_t count,
                       const std::vector<std::int64_t>& shape) {
  // Input tensors are only read by the runtime.
  return Ort::Value::CreateTensor<T>(mem, const_cast<T*>(data), count, shape.data(), shape.size());
}

// Whatever is not float maps to INT64, so take_output() can only be used with float and
// std::int64_t; another type would be checked against the wrong element type.
template <class T>
constexpr ONNXTensorElementDataType element_type() {
  if constexpr (std::is_same_v<T, float>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  else return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

// Copies a named output into an owned array, checking its element type.
template <class T>
Array<T> take_output(Ort::Value& v, const std::string& name) {
  // Mismatches are thrown, not returned, so calls to this belong inside a try block that catches
  // Ort::Exception, as in preprocess(), encode() and decode_step().
  if (!v.IsTensor()) throw Ort::Exception("output '" + name + "' is not a tensor", ORT_FAIL);
  auto info = v.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != element_type<T>())
    throw Ort::Exception("output '" + name + "' has element type " + element_name(info.GetElementType()), ORT_FAIL);
  Array<T> a;
  a.shape = info.GetShape();
  // The pointer leads into memory owned by the Ort::Value, which the callers drop when they
  // return; hence the copy.
  const T* p = v.GetTensorData<T>();
  a.values.assign(p, p + info.GetElementCount());
  return a;
}

// Runs a session with named inputs and outputs; the time spent goes to `timings`.
ModelResult<std::vector<Ort::Value>> run(Session& s, const std::vector<const char*>& in_names,
                                          std::vector<Ort::Value>& inputs, const std::vector<std::string>& out_names,
                                          InferenceTimings* timings) {
  // Checked ahead of the run so that the caller learns which output the graph lacks, as
  // OutputNotFound, and not just a general runtime error.
  for (const auto& name : out_names)
    if (!s.outputs.contains(name)) return named(ParakeetErrorKind::OutputNotFound, name);
  std::vector<const char*> outs;
  // Only pointers are stored: `out_names` must not change or go away before Run returns.
  for (const auto& n : out_names) outs.push_back(n.c_str());
  const auto start = Clock::now();
  try {
    auto values = s.session->Run(Ort::RunOptions{nullptr}, in_names.data(), inputs.data(), inputs.size(),
                                 outs.data(), outs.size());
    // Added to the running sum, so one transcription's preprocessor, encoder and decoder runs pile
    // up in the same field. The catch branch does the same, which means a failed run's time counts
    // too.
    if (timings) timings->session += Clock::now() - start;
    return values;
  } catch (const Ort::Exception& e) {
    if (timings) timings->session += Clock::now() - start;
    return ort_error(e.what());
  }
}

}  // namespace

// The text for the first three kinds is fixed and leaves out `cause`; a caller that wants the
// detail has to read that field itself.
std::string ParakeetError::display() const {
  switch (kind) {
    case ParakeetErrorKind::OnnxRuntime: return "ORT error";
    case ParakeetErrorKind::Io: return "I/O error";
    case ParakeetErrorKind::Shape: return "Array shape error";
    case ParakeetErrorKind::InputNotFound: return "Model input not found: " + name;
    case ParakeetErrorKind::OutputNotFound: return "Model output not found: " + name;
    case ParakeetErrorKind::TensorShape: return "Failed to get tensor shape for input: " + name;
    case ParakeetErrorKind::Aborted: return "transcription aborted (pause/cancel requested)";
  }
  return "unknown error";
}

// "vocab.txt": LF lines (a CR before the LF is dropped), each cut at every
// single space; field 1 is the piece, field 2 the id (unsigned decimal, an
// optional "+"). Shorter or malformed lines are skipped; a later line wins
// for the same id; the last "<blk>" line names the blank.
ModelResult<Vocabulary> parse_vocabulary(std::string_view text) {
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  std::optional<std::uint64_t> blank;
  std::uint64_t highest = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    // Steps over the LF. For a last line without one, `pos` ends up one past the size, which ends
    // the loop as well.
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    const std::string_view piece = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    // Without a second space find() gives npos, and substr then takes the whole rest as the id.
    // Further fields are ignored.
    const std::string_view id_field = rest.substr(0, rest.find(' '));
    const auto id = text::parse_decimal_u64(id_field);
    if (!id) continue;
    // The table built below is as long as the highest id, so without this limit a single bad line
    // could ask for a huge allocation. Unlike a malformed line, an id over the limit fails the
    // whole parse.
    if (*id > kMaxVocabId)
      return io_error(fmt::format("Token id {} in vocabulary exceeds the limit of {}", *id, kMaxVocabId));
    std::string stored;
    // Replaces each word mark, three bytes long, with one space and copies other bytes one at a
    // time, which leaves other multi-byte characters whole. A piece made of the mark and "the" is
    // stored as " the"; those spaces are what separates words once pieces are joined.
    for (std::size_t i = 0; i < piece.size();) {
      if (piece.substr(i, kWordMark.size()) == kWordMark) {
        stored += ' ';
        i += kWordMark.size();
      } else {
        stored += piece[i++];
      }
    }
    // Compared with the piece as it stands in the file, before marks are replaced.
    if (piece == "<blk>") blank = *id;
    highest = std::max(highest, *id);
    entries.emplace_back(std::move(stored), *id);
  }
  if (!blank) return io_error("Missing <blk> token in vocabulary");
  Vocabulary v;
  // Indexed by id, with gaps left as empty strings: the ids 0, 1 and 5 make a table of six pieces
  // in which 2, 3 and 4 are empty. An id up to the highest can therefore be looked up without a
  // missing entry.
  v.pieces.assign(entries.empty() ? 0 : highest + 1, std::string{});
  if (entries.empty()) v.pieces.resize(1);
  // Runs in file order, which is what lets a later line overwrite an earlier one with the same id.
  for (auto& [piece, id] : entries) v.pieces[id] = std::move(piece);
  v.blank_id = static_cast<std::int32_t>(*blank);
  return v;
}

// Reads the optional mean and std arrays. No failure here stops a model from loading: a missing,
// unreadable, malformed or wrongly sized file gives nullopt, and preprocess() then passes the
// features on as the preprocessor made them.
std::optional<MelNormStats> load_norm_stats(const fs::path& path) {
  const std::string shown = redact_path_for_log(path);
  auto none = [] {
    CV_DEBUG(kLog, "A0: no preprocessor_norm_stats.json found - per-instance norm active");
    return std::nullopt;
  };
  if (!path_exists(path)) return none();
  auto content = read_file(path);
  if (!content) {
    CV_WARN(kLog, "A0: failed to read stats at {}: {}", shown, content.error().message);
    return none();
  }
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(*content);
  } catch (const nlohmann::ordered_json::exception& e) {
    CV_WARN(kLog, "A0: failed to parse stats at {}: {}", shown, e.what());
    return none();
  }
  // Returns one array as floats, or nullopt when the field is absent or not an array. Elements
  // that are not numbers are skipped, which shortens the result; the length checks further down
  // then reject the file instead of letting later bins shift by one.
  auto numbers = [&](const char* key) -> std::optional<std::vector<float>> {
    // The order matters: contains() must come before j[key], because indexing a non-const object
    // with an absent key inserts a null there.
    if (!j.is_object() || !j.contains(key) || !j[key].is_array()) {
      CV_WARN(kLog, "A0: stats file at {} missing or non-array '{}' field", shown, key);
      return std::nullopt;
    }
    std::vector<float> out;
    for (const auto& e : j[key])
      if (e.is_number()) out.push_back(e.get<float>());
    return out;
  };
  auto mean = numbers("mean");
  if (!mean) return none();
  auto sd = numbers("std");
  if (!sd) return none();
  if (mean->empty() || sd->empty() || mean->size() != sd->size()) {
    CV_WARN(kLog, "A0: stats arrays at {} have empty or mismatched lengths (mean={}, std={})", shown, mean->size(),
            sd->size());
    return none();
  }
  // Both arrays have the same length by now, so testing one is enough. Stats that get past this
  // hold exactly kMelBins entries each.
  if (mean->size() != kMelBins) {
    CV_WARN(kLog,
            "A0: mel norm stats bin count mismatch (file={}, expected={}) at {}; dropping stats and falling back to "
            "per-instance norm",
            mean->size(), kMelBins, shown);
    return none();
  }
  CV_INFO(kLog, "A0: loaded mel norm stats ({} bins) from {}", kMelBins, shown);
  return MelNormStats{std::move(*mean), std::move(*sd)};
}

// Rewrites features in place as (x - mean) / (std + epsilon), with one mean and std per bin. The
// second-to-last axis is read as bins and the last as time; axes before those are treated as a
// batch. With fewer than two axes, or a bin count unlike that of the stats, the features are left
// untouched.
void normalise_features(FloatArray& features, const MelNormStats& stats) {
  const auto& shape = features.shape;
  if (shape.size() < 2) return;
  const auto bins = static_cast<std::size_t>(shape[shape.size() - 2]);
  if (bins != stats.mean.size() || stats.std.size() != bins) return;
  const auto inner = static_cast<std::size_t>(shape.back());
  // How many bins-by-time blocks the values hold: shape {2, 4, 3} has 24 values, and 24 / 12 gives
  // 2. An empty axis would make the divisor zero, so it gives no blocks at all.
  const std::size_t outer = bins * inner == 0 ? 0 : features.values.size() / (bins * inner);
  float* x = features.values.data();
  for (std::size_t o = 0; o < outer; ++o)
    for (std::size_t f = 0; f < bins; ++f) {
      const float mean = stats.mean[f];
      // Keeps the division finite for a bin whose std is zero.
      const float denom = stats.std[f] + kNormEpsilon;
      // Start of bin f in block o. With 4 bins and 3 time steps, block 1 and bin 2 start at (1 * 4
      // + 2) * 3 = 18.
      float* row = x + (o * bins + f) * inner;
      for (std::size_t i = 0; i < inner; ++i) row[i] = (row[i] - mean) / denom;
    }
}

// Filled by load(). Afterwards the model's own calls change no field but `timings`, until the
// destructor releases the sessions.
struct ParakeetModel::Impl {
  Session encoder;
  Session decoder_joint;
  Session preprocessor;
  Vocabulary vocab;
  std::optional<MelNormStats> norm_stats;
  Files files;
  // Describes plain CPU memory; make_tensor() needs it to wrap buffers that live outside the
  // runtime.
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  InferenceTimings* timings = nullptr;  // set for the duration of one transcription
};

ParakeetModel::ParakeetModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ParakeetModel::~ParakeetModel() {
  if (!impl_) return;
  CV_DEBUG(kLog, "Dropping ParakeetModel with {} vocab tokens", impl_->vocab.pieces.size());
  // Sessions first, in this order; then the tables.
  impl_->encoder.session.reset();
  // Left to member destruction, the order would be the reverse of the declarations: tables first,
  // then preprocessor, decoder-joint and encoder.
  impl_->decoder_joint.session.reset();
  impl_->preprocessor.session.reset();
}

// All or nothing: the first session or vocabulary that fails returns its error, and what was
// loaded so far is released with `impl`. Only the norm stats may be absent.
ModelResult<std::unique_ptr<ParakeetModel>> ParakeetModel::load(const fs::path& folder, bool quantized) {
  auto impl = std::make_unique<Impl>();
  CORVANE_TRY(encoder, load_session(folder, "encoder-model", quantized));
  impl->encoder = std::move(encoder);
  CORVANE_TRY(decoder, load_session(folder, "decoder_joint-model", quantized));
  impl->decoder_joint = std::move(decoder);
  // Quantization is not passed on, so nemo128.onnx is opened even for a quantized model.
  CORVANE_TRY(pre, load_session(folder, "nemo128", false));
  impl->preprocessor = std::move(pre);
  impl->files = {impl->encoder.file, impl->decoder_joint.file, impl->preprocessor.file};

  auto text = read_file(folder / "vocab.txt");
  if (!text) return io_error(text.error().message);
  // parse_vocabulary() works on bytes and would not notice broken text, which would then end up in
  // transcripts.
  if (!text::is_valid_utf8(*text)) return io_error("stream did not contain valid UTF-8");
  CORVANE_TRY(vocab, parse_vocabulary(*text));
  impl->vocab = std::move(vocab);
  CV_INFO(kLog, "Loaded Parakeet vocabulary with {} tokens, blank_idx={}", impl->vocab.pieces.size(),
          impl->vocab.blank_id);
  impl->norm_stats = load_norm_stats(folder / kStatsFile);
  return std::unique_ptr<ParakeetModel>(new ParakeetModel(std::move(impl)));
}

// The references returned by these accessors point into the model and are valid only as long as it
// lives.
const std::vector<std::string>& ParakeetModel::vocab() const { return impl_->vocab.pieces; }
std::size_t ParakeetModel::vocab_size() const { return impl_->vocab.pieces.size(); }
std::int32_t ParakeetModel::blank_idx() const { return impl_->vocab.blank_id; }
const std::optional<MelNormStats>& ParakeetModel::norm_stats() const { return impl_->norm_stats; }
const ParakeetModel::Files& ParakeetModel::files() const { return impl_->files; }

// Turns raw samples into features and their lengths. `waveforms` holds the batch items back to
// back, all equally long and padded if need be, while `lens` gives each item's real sample count.
ModelResult<std::pair<FloatArray, Int64Array>> ParakeetModel::preprocess(std::span<const float> waveforms,
                                                                          std::int64_t batch,
                                                                          const std::vector<std::int64_t>& lens) {
  CV_TRACE(kLog, "Running Parakeet preprocessor inference...");
  // Samples per item: 32000 samples in a batch of 2 make the shape {2, 16000}. A batch of zero or
  // less gives 0 and avoids the division.
  const std::int64_t n = batch > 0 ? static_cast<std::int64_t>(waveforms.size()) / batch : 0;
  try {
    const std::vector<std::int64_t> wave_shape{batch, n};
    const std::vector<std::int64_t> lens_shape{static_cast<std::int64_t>(lens.size())};
    std::vector<Ort::Value> inputs;
    inputs.push_back(make_tensor(impl_->mem, waveforms.data(), waveforms.size(), wave_shape));
    inputs.push_back(make_tensor(impl_->mem, lens.data(), lens.size(), lens_shape));
    CORVANE_TRY(out, run(impl_->preprocessor, {"waveforms", "waveforms_lens"}, inputs, {"features", "features_lens"},
                         impl_->timings));
    // Outputs come back in the order their names were requested, not in the order the graph
    // declares them.
    auto features = take_output<float>(out[0], "features");
    auto feature_lens = take_output<std::int64_t>(out[1], "features_lens");
    // Has to happen before the encoder sees the features, and applies to the values only; the
    // lengths stay as they are.
    if (impl_->norm_stats) normalise_features(features, *impl_->norm_stats);
    return std::pair{std::move(features), std::move(feature_lens)};
  } catch (const Ort::Exception& e) {
    return ort_error(e.what());
  }
}

// Runs the encoder and swaps its last two axes, so that the D values of one time step lie next to
// each other. transcribe_batch() depends on this layout to hand decode_step() a frame as a plain
// span.
ModelResult<std::pair<FloatArray, Int64Array>> ParakeetModel::encode(const FloatArray& features,
                                                                      const Int64Array& lens) {
  CV_TRACE(kLog, "Running Parakeet encoder inference...");
  try {
    std::vector<Ort::Value> inputs;
    inputs.push_back(make_tensor(impl_->mem, features.values.data(), features.values.size(), features.shape));
    inputs.push_back(make_tensor(impl_->mem, lens.values.data(), lens.values.size(), lens.shape));
    CORVANE_TRY(out, run(impl_->encoder, {"audio_signal", "length"}, inputs, {"outputs", "encoded_lengths"},
                         impl_->timings));
    auto raw = take_output<float>(out[0], "outputs");
    auto encoded = take_output<std::int64_t>(out[1], "encoded_lengths");
    // The axes are indexed right below, so their number is settled first.
    if (raw.shape.size() != 3) return shape_error(fmt::format("encoder output has {} axes, expected 3", raw.shape.size()));
    // [B, D, T] -> [B, T, D]
    const auto b = static_cast<std::size_t>(raw.shape[0]);
    const auto d = static_cast<std::size_t>(raw.shape[1]);
    const auto t = static_cast<std::size_t>(raw.shape[2]);
    FloatArray frames;
    frames.shape = {raw.shape[0], raw.shape[2], raw.shape[1]};
    frames.values.resize(raw.values.size());
    // Each item is transposed on its own. With D = 2 and T = 3, the value for di = 1, ti = 0 moves
    // from index 1 * 3 + 0 = 3 to index 0 * 2 + 1 = 1, right behind the di = 0 value of the same
    // time step.
    for (std::size_t i = 0; i < b; ++i) {
      const float* src = raw.values.data() + i * d * t;
      float* dst = frames.values.data() + i * d * t;
      for (std::size_t di = 0; di < d; ++di)
        for (std::size_t ti = 0; ti < t; ++ti) dst[ti * d + di] = src[di * t + ti];
    }
    return std::pair{std::move(frames), std::move(encoded)};
  } catch (const Ort::Exception& e) {
    return ort_error(e.what());
  }
}

// Builds the all-zero state a decode starts from, with sizes taken from what the decoder-joint
// graph declares for its two state inputs. The sizes are thus not fixed in code, but a graph that
// leaves axis 0 or 2 open is refused.
ModelResult<DecoderState> ParakeetModel::create_decoder_state() {
  std::vector<std::int64_t> shapes[2];
  const char* names[2] = {"input_states_1", "input_states_2"};
  for (int i = 0; i < 2; ++i) {
    auto it = impl_->decoder_joint.inputs.find(names[i]);
    if (it == impl_->decoder_joint.inputs.end()) return named(ParakeetErrorKind::InputNotFound, names[i]);
    // Only a tensor with at least three axes and fixed sizes in axes 0 and 2 can be built.
    if (!it->second || it->second->size() < 3 || (*it->second)[0] <= 0 || (*it->second)[2] <= 0)
      return named(ParakeetErrorKind::TensorShape, names[i]);
    // The batch axis is set to 1 whatever the graph declares, since items are decoded one at a
    // time. A declared {2, -1, 8} becomes {2, 1, 8}, which is 16 zeros.
    shapes[i] = {(*it->second)[0], 1, (*it->second)[2]};
  }
  DecoderState s;
  s.state1 = {shapes[0], std::vector<float>(element_count(shapes[0]), 0.0f)};
  s.state2 = {shapes[1], std::vector<float>(element_count(shapes[1]), 0.0f)};
  return s;
}

// Runs the decoder-joint once, for one encoder frame and the last emitted token. `state` is only
// read; the new state is returned beside the logits, so the caller stays free to discard it and
// repeat from the old one.
ModelResult<std::pair<std::vector<float>, DecoderState>> ParakeetModel::decode_step(
    const std::vector<EmittedToken>& tokens, const DecoderState& state, std::span<const float> frame) {
  CV_TRACE(kLog, "Running Parakeet decoder inference...");
  // Before the first token there is nothing to feed back, so the blank id stands in as the
  // previous token.
  const std::int32_t target = tokens.empty() ? impl_->vocab.blank_id : tokens.back().id;
  const std::int32_t target_length = 1;
  try {
    // One item, D values, one time step. The graph takes D before time, as the encoder put it out,
    // but with a single step the contiguous frame needs no rearranging.
    const std::vector<std::int64_t> frame_shape{1, static_cast<std::int64_t>(frame.size()), 1};
    const std::vector<std::int64_t> target_shape{1, 1};
    const std::vector<std::int64_t> length_shape{1};
    std::vector<Ort::Value> inputs;
    inputs.push_back(make_tensor(impl_->mem, frame.data(), frame.size(), frame_shape));
    inputs.push_back(make_tensor(impl_->mem, &target, 1, target_shape));
    inputs.push_back(make_tensor(impl_->mem, &target_length, 1, length_shape));
    inputs.push_back(make_tensor(impl_->mem, state.state1.values.data(), state.state1.values.size(), state.state1.shape));
    inputs.push_back(make_tensor(impl_->mem, state.state2.values.data(), state.state2.values.size(), state.state2.shape));
    CORVANE_TRY(out, run(impl_->decoder_joint,
                         {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"}, inputs,
                         {"outputs", "output_states_1", "output_states_2"}, impl_->timings));
    // Reached only after a successful run, so failed runs add to the session time but not to this
    // count.
    if (impl_->timings) ++impl_->timings->decoder_runs;
    auto logits = take_output<float>(out[0], "outputs");
    CV_TRACE(kLog, "Parakeet Logits shape: [{}], vocab_size: {}", fmt::join(logits.shape, ", "),
             impl_->vocab.pieces.size());
    auto s1 = take_output<float>(out[1], "output_states_1");
    auto s2 = take_output<float>(out[2], "output_states_2");
    if (logits.shape.empty() || logits.shape[0] < 1) return shape_error("decoder-joint output has no batch item");
    // Both states go back in as inputs of a later step, so a wrong number of axes is reported here
    // and not at that later run.
    if (s1.shape.size() != 3 || s2.shape.size() != 3) return shape_error("decoder state must have three axes");
    // Batch item 0: the first 1/B of the values, contiguous in row-major order.
    const std::size_t per_item = logits.values.size() / static_cast<std::size_t>(logits.shape[0]);
    logits.values.resize(per_item);
    return std::pair{std::move(logits.values), DecoderState{std::move(s1), std::move(s2)}};
  } catch (const Ort::Exception& e) {
    return ort_error(e.what());
  }
}

// Transcribes the items one after another after a single preprocessor and encoder pass over the
// whole batch. An error or abort in one item ends the call, and the transcripts of items already
// finished are dropped with it.
ModelResult<std::vector<ParakeetTranscript>> ParakeetModel::transcribe_batch(std::span<const float> waveforms,
                                                                             std::int64_t batch,
                                                                             const std::vector<std::int64_t>& lens,
                                                                             const AbortCheck& abort,
                                                                             InferenceTimings* timings) {
  const auto start = Clock::now();
  impl_->timings = timings;
  // Clears the pointer on each way out, early error returns included. Otherwise the model would
  // keep pointing at a timings object its caller may have destroyed.
  struct Reset {
    Impl* impl;
    ~Reset() { impl->timings = nullptr; }
  } reset{impl_.get()};
  CORVANE_TRY(pre, preprocess(waveforms, batch, lens));
  CORVANE_TRY(enc, encode(pre.first, pre.second));
  const FloatArray& frames = enc.first;
  const auto b_count = static_cast<std::size_t>(frames.shape[0]);
  const auto t_count = static_cast<std::uint64_t>(frames.shape[1]);
  const auto d = static_cast<std::size_t>(frames.shape[2]);
  std::vector<ParakeetTranscript> out;
  // Bounded by the number of lengths as well, so a short length output is not read past its end.
  for (std::size_t b = 0; b < b_count && b < enc.second.values.size(); ++b) {
    // An encoded length beyond the frames the encoder returned is clamped to them.
    const std::uint64_t n = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(enc.second.values[b], 0)), t_count);
    // Start of this item's frames: with 50 time steps of 4 values, item 1 begins at 1 * 50 * 4 =
    // 200. The padding steps count here even though `n` leaves them out.
    const float* item = frames.values.data() + b * t_count * d;
    // Created anew for each item so that nothing heard in one recording carries over into the
    // next.
    CORVANE_TRY(state, create_decoder_state());
    DecoderState next;
    TdtStep<ParakeetError> step;
    std::optional<ParakeetError> failure;
    // Decodes frame t from the accepted `state` and parks the outcome in `next`. Nothing is
    // committed here: the loop does that through the two callbacks below. The lambdas capture
    // locals by reference, so `step` must not outlive this iteration.
    step.run = [&](std::uint64_t t, const std::vector<EmittedToken>& tokens) -> ModelResult<std::vector<float>> {
      auto r = decode_step(tokens, state, std::span<const float>(item + t * d, d));
      if (!r) return std::move(r).error();
      next = std::move(r->second);
      return std::move(r->first);
    };
    // Makes the last step's state the starting point of the following one. It moves `next` away,
    // so a further accept needs another run first.
    step.accept_state = [&] { state = std::move(next); };
    // Leaves `state` as it was before the step, so the next run starts from the same decoder
    // state.
    step.drop_state = [&] { next = DecoderState{}; };
    CORVANE_TRY(decoded, run_tdt_loop<ParakeetError>(n, impl_->vocab.pieces.size(), impl_->vocab.blank_id, abort, step));
    if (decoded.aborted) return ParakeetError{ParakeetErrorKind::Aborted, {}, {}};
    if (decoded.tokens.empty())
      CV_DEBUG(kLog,
               "Parakeet decoded zero tokens (all blank) for audio with {} encoding timesteps - audio may be too "
               "short or low energy",
               n);
    // Also done when no token was decoded, which keeps the results in line with the batch items.
    out.push_back(assemble_transcript(decoded.tokens, impl_->vocab.pieces));
  }
  // Only a batch that completes adds to the total; the returns above leave it alone.
  if (timings) timings->total += Clock::now() - start;
  return out;
}

// The single-recording form: a batch of one whose length is the full sample count, so there is no
// padding. `samples` is owned here and outlives the tensors that point into it.
ModelResult<ParakeetTranscript> ParakeetModel::transcribe_samples(std::vector<float> samples, const AbortCheck& abort,
                                                                  InferenceTimings* timings) {
  const std::vector<std::int64_t> lens{static_cast<std::int64_t>(samples.size())};
  CORVANE_TRY(list, transcribe_batch(samples, 1, lens, abort, timings));
  // Happens when the encoder returns no batch item or no length, since the loop then has nothing
  // to go through.
  if (list.empty()) return io_error("No transcription result returned");
  return std::move(list.front());
}

}  // namespace corvane::parakeet_engine
