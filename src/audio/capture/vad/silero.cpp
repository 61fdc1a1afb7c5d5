#include "audio/capture/vad/silero.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "diarize/onnx_env.hpp"

// The model carried in the program: the build puts the file between these
// two symbols (nothing between them when the build found no model).
extern "C" const unsigned char corvane_silero_model[];
extern "C" const unsigned char corvane_silero_model_end[];

namespace corvane::audio::capture::vad {

namespace {

constexpr const char* kTarget = "silero";
constexpr const char* kModelFile = "silero_vad_legacy.onnx";
constexpr std::size_t kStateSize = 2 * 1 * 64;  // h and c: 2 x batch x 64
constexpr std::int64_t kChunkMs = 30;

// The Silero model on ONNX Runtime. Inputs and outputs are bound once to the
// object's own buffers (the chunk size is fixed per session), so a run
// allocates nothing and skips the per-call name lookups; the new state is
// copied back into the state inputs after each run. The inference session
// (weights and optimised graph) may be shared with other detectors: a run
// reads nothing of it that another run writes, and all that one detector
// carries from chunk to chunk (the bindings, the recurrent state) is its own.
//
// A chunk of another length than the first is bound anew; on a graph fixed
// to 30 ms chunks (see below) its run fails.
class OrtSileroModel final : public SpeechModel {
 public:
  OrtSileroModel(std::shared_ptr<Ort::Session> session, std::int64_t sample_rate)
      : session_(std::move(session)),
        memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)),
        binding_(*session_) {
    sr_[0] = sample_rate;
    Ort::AllocatorWithDefaultOptions names;
    for (std::size_t i = 0; i < session_->GetInputCount(); ++i)
      if (std::string_view(session_->GetInputNameAllocated(i, names).get()) == "sr") rate_input_ = true;
    input_.assign(static_cast<std::size_t>(sample_rate * 30 / 1000), 0.0f);
    bind();
  }

  Result<float> speech_probability(std::span<const float> chunk) override {
    try {
      if (chunk.size() != input_.size()) {
        input_.assign(chunk.begin(), chunk.end());
        bind();
      } else {
        std::copy(chunk.begin(), chunk.end(), input_.begin());
      }
      session_->Run(Ort::RunOptions{nullptr}, binding_);
      h_ = hn_;
      c_ = cn_;
      return probability_;
    } catch (const std::exception& e) {
      return Error::failed(e.what());
    }
  }

 private:
  void bind() {
    binding_.ClearBoundInputs();
    binding_.ClearBoundOutputs();
    const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(input_.size())};
    const std::array<std::int64_t, 1> sr_shape{1};
    const std::array<std::int64_t, 3> state_shape{2, 1, 64};
    const std::array<std::int64_t, 2> output_shape{1, 1};
    binding_.BindInput("input", Ort::Value::CreateTensor<float>(memory_, input_.data(), input_.size(),
                                                                input_shape.data(), input_shape.size()));
    if (rate_input_)
      binding_.BindInput("sr", Ort::Value::CreateTensor<std::int64_t>(memory_, sr_.data(), 1, sr_shape.data(), 1));
    binding_.BindInput("h", Ort::Value::CreateTensor<float>(memory_, h_.data(), kStateSize, state_shape.data(), 3));
    binding_.BindInput("c", Ort::Value::CreateTensor<float>(memory_, c_.data(), kStateSize, state_shape.data(), 3));
    binding_.BindOutput("output",
                        Ort::Value::CreateTensor<float>(memory_, &probability_, 1, output_shape.data(), 2));
    binding_.BindOutput("hn", Ort::Value::CreateTensor<float>(memory_, hn_.data(), kStateSize, state_shape.data(), 3));
    binding_.BindOutput("cn", Ort::Value::CreateTensor<float>(memory_, cn_.data(), kStateSize, state_shape.data(), 3));
  }

  std::shared_ptr<Ort::Session> session_;
  Ort::MemoryInfo memory_;
  Ort::IoBinding binding_;
  std::vector<float> input_;
  std::array<std::int64_t, 1> sr_{};
  bool rate_input_ = false;  // the graph takes the rate as an input (else it is fixed in it)
  std::array<float, kStateSize> h_{}, c_{}, hn_{}, cn_{};
  float probability_ = 0.0f;
};

std::filesystem::path setup_cache_dir() {
  if (const char* c = std::getenv("CORVANE_CACHE"); c && *c) return c;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".cache/corvane-pro";
  return {};
}

std::chrono::nanoseconds samples_to_duration(std::uint64_t samples, std::size_t rate) {
  return std::chrono::nanoseconds(std::llround(static_cast<double>(samples) / static_cast<double>(rate) * 1e9));
}

// Whether the samples' RMS is below `floor` (compared squared, no root).
bool below_rms(std::span<const float> x, float floor) {
  if (x.empty()) return true;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return sum / static_cast<double>(x.size()) < static_cast<double>(floor) * floor;
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Result<std::vector<std::byte>> silero_model_bytes() {
  const auto embedded = static_cast<std::size_t>(corvane_silero_model_end - corvane_silero_model);
  if (embedded > 0) {
    auto first = reinterpret_cast<const std::byte*>(corvane_silero_model);
    return std::vector<std::byte>(first, first + embedded);
  }
  const auto path = setup_cache_dir() / "models" / kModelFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::unavailable("the Silero VAD model is not built into this program and not in the setup cache");
  std::vector<char> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(text.size());
  std::transform(text.begin(), text.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
  return out;
}

namespace {

// ---- the model's graph fixed to one rate and one chunk size ----
//
// The model as shipped takes the rate as an input and the chunk length as a
// free dimension, so every run walks a tree of conditional subgraphs (one
// branch per rate, then reshapes chosen by the shapes it meets), each run a
// nested execution with its own allocations. A detector runs one rate and
// one chunk size for its whole life: with the rate a constant of the graph
// and the dimensions fixed, ONNX Runtime folds every condition at load and
// runs the one flat branch left. The arithmetic is that same branch's, so
// every probability and state comes out as from the model as shipped, bit
// for bit (the VAD's tests compare the two).

// Protobuf wire format, the little of it needed here.
bool read_varint(std::span<const std::byte> b, std::size_t& at, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && at < b.size(); shift += 7) {
    const auto c = std::to_integer<std::uint64_t>(b[at++]);
    v |= (c & 0x7f) << shift;
    if (c < 0x80) return true;
  }
  return false;
}

void put_varint(std::vector<std::byte>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::byte>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::byte>(v));
}

void put_bytes(std::vector<std::byte>& out, std::uint32_t field, std::span<const std::byte> bytes) {
  put_varint(out, (field << 3) | 2);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

struct Field {
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::span<const std::byte> whole;    // tag and value, as they stand
  std::span<const std::byte> payload;  // a length-delimited field's bytes
};

// The fields of one message, in order; nothing on a malformed message.
std::optional<std::vector<Field>> fields_of(std::span<const std::byte> b) {
  std::vector<Field> out;
  std::size_t at = 0;
  while (at < b.size()) {
    const std::size_t begin = at;
    std::uint64_t tag = 0, v = 0;
    if (!read_varint(b, at, tag)) return std::nullopt;
    Field f;
    f.number = static_cast<std::uint32_t>(tag >> 3);
    f.wire = static_cast<std::uint32_t>(tag & 7);
    switch (f.wire) {
      case 0:
        if (!read_varint(b, at, v)) return std::nullopt;
        break;
      case 1:
        at += 8;
        break;
      case 5:
        at += 4;
        break;
      case 2:
        if (!read_varint(b, at, v) || v > b.size() - at) return std::nullopt;
        f.payload = b.subspan(at, static_cast<std::size_t>(v));
        at += static_cast<std::size_t>(v);
        break;
      default:
        return std::nullopt;
    }
    if (at > b.size()) return std::nullopt;
    f.whole = b.subspan(begin, at - begin);
    out.push_back(f);
  }
  return out;
}

bool names(std::span<const std::byte> value_info, std::string_view name) {
  auto fs = fields_of(value_info);
  if (!fs) return false;
  for (const auto& f : *fs)
    if (f.number == 1 && f.wire == 2)  // ValueInfoProto.name
      return std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()) == name;
  return false;
}

// The model with its graph input "sr" turned into a constant (an int64
// scalar `rate`); nothing when the model has no such input or cannot be read.
std::optional<std::vector<std::byte>> with_constant_rate(std::span<const std::byte> model, std::int64_t rate) {
  constexpr std::uint32_t kModelGraph = 7, kGraphInput = 11, kGraphInitializer = 5;
  auto top = fields_of(model);
  if (!top) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(model.size() + 16);
  bool replaced = false;
  for (const auto& f : *top) {
    if (f.number != kModelGraph || f.wire != 2 || replaced) {
      out.insert(out.end(), f.whole.begin(), f.whole.end());
      continue;
    }
    auto graph = fields_of(f.payload);
    if (!graph) return std::nullopt;
    std::vector<std::byte> g;
    g.reserve(f.payload.size() + 16);
    for (const auto& gf : *graph) {
      if (gf.number == kGraphInput && gf.wire == 2 && names(gf.payload, "sr")) {
        replaced = true;
        continue;
      }
      g.insert(g.end(), gf.whole.begin(), gf.whole.end());
    }
    if (!replaced) return std::nullopt;
    // TensorProto: data_type (2) INT64 = 7, int64_data (7), name (8); no
    // dims: a scalar, as the input was.
    std::vector<std::byte> tensor;
    put_varint(tensor, (2 << 3) | 0);
    put_varint(tensor, 7);
    put_varint(tensor, (7 << 3) | 0);
    put_varint(tensor, static_cast<std::uint64_t>(rate));
    const std::string_view name = "sr";
    put_bytes(tensor, 8, std::as_bytes(std::span(name)));
    put_bytes(g, kGraphInitializer, tensor);
    put_bytes(out, kModelGraph, g);
  }
  if (!replaced) return std::nullopt;
  return out;
}

// `fixed_rate`: the graph specialised to that rate and its 30 ms chunks
// (the model as shipped when it cannot be); 0: the model as shipped.
Result<std::shared_ptr<Ort::Session>> new_session(std::span<const std::byte> model, std::int64_t fixed_rate) {
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // One 30 ms chunk per run on a batch of one: more threads only add
    // hand-over cost, and a recording runs several detectors.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    std::optional<std::vector<std::byte>> fixed;
    if (fixed_rate > 0) fixed = with_constant_rate(model, fixed_rate);
    if (fixed) {
      const auto& api = Ort::GetApi();
      Ort::ThrowOnError(api.AddFreeDimensionOverrideByName(options, "batch", 1));
      Ort::ThrowOnError(api.AddFreeDimensionOverrideByName(options, "sequence", fixed_rate * kChunkMs / 1000));
      model = *fixed;
    } else if (fixed_rate > 0) {
      CV_WARN(kTarget, "the Silero model has no rate input to fix; it runs as shipped");
    }
    return std::make_shared<Ort::Session>(diarize::shared_onnx_env(), model.data(), model.size(), options);
  } catch (const std::exception& e) {
    return Error::failed(e.what());
  }
}

// The sessions of the model carried in the program, one per rate, built
// once and shared by every detector at that rate (a recording runs two or
// three, an import one more); each goes when the last of its detectors does.
std::mutex g_embedded_mu;
std::array<std::weak_ptr<Ort::Session>, 2> g_embedded;  // [0] 8 kHz, [1] 16 kHz; guarded by g_embedded_mu

Result<std::shared_ptr<Ort::Session>> embedded_session(std::int64_t rate) {
  std::lock_guard lk(g_embedded_mu);
  auto& slot = g_embedded[rate == 16000 ? 1 : 0];
  if (auto s = slot.lock()) return s;
  CORVANE_TRY(model, silero_model_bytes());
  CORVANE_TRY(session, new_session(model, rate));
  slot = session;
  return session;
}

Result<std::unique_ptr<SpeechModel>> make_model(std::size_t sample_rate, std::span<const std::byte> model,
                                                bool as_shipped) {
  if (sample_rate != 8000 && sample_rate != 16000)
    return Error::invalid("Unsupported sample rate, use 8000 or 16000!");
  const auto rate = static_cast<std::int64_t>(sample_rate);
  Result<std::shared_ptr<Ort::Session>> session = Error::failed("no session");
  if (!as_shipped && model.empty()) {
    session = embedded_session(rate);
  } else if (model.empty()) {
    CORVANE_TRY(bytes, silero_model_bytes());
    session = new_session(bytes, 0);
  } else {
    session = new_session(model, as_shipped ? 0 : rate);
  }
  if (!session) return session.error();
  try {
    return std::unique_ptr<SpeechModel>(std::make_unique<OrtSileroModel>(std::move(*session), rate));
  } catch (const std::exception& e) {
    return Error::failed(e.what());
  }
}

}  // namespace

Result<std::unique_ptr<SpeechModel>> make_silero_model(std::size_t sample_rate, std::span<const std::byte> model) {
  return make_model(sample_rate, model, false);
}

Result<std::unique_ptr<SpeechModel>> make_silero_model_as_shipped(std::size_t sample_rate,
                                                                  std::span<const std::byte> model) {
  return make_model(sample_rate, model, true);
}

struct SileroVadSession::Impl {
  SileroVadConfig cfg;
  std::unique_ptr<SpeechModel> model;
  std::size_t chunk = 0;     // samples per 30 ms
  std::uint64_t spms = 0;    // samples per millisecond
  std::uint64_t pre_pad_samples = 0;

  std::vector<float> session_audio;
  std::uint64_t trimmed = 0;    // stream index of session_audio[0]
  std::uint64_t processed = 0;  // stream samples run through the model
  std::uint64_t silent = 0;     // samples of the latest run of silent chunks
  std::uint64_t quiet_run = 0;  // chunks below the quiet floor in a row
  std::uint64_t settle_chunks = 0;
  std::uint64_t gated = 0;      // chunks taken as silence without the model
  std::optional<std::chrono::nanoseconds> speech_duration;  // a candidate is open
  std::uint64_t candidate_start_ms = 0;
  bool speech_confirmed = false;
  std::optional<std::uint64_t> speech_start_ms;
  // Transitions of a call that failed later: returned by the next call.
  std::vector<SileroTransition> pending;
  std::vector<float> chunk_copy;

  // Stream samples [from, to) that are still kept, clamped to what is.
  std::span<const float> audio_between(std::uint64_t from, std::uint64_t to) const {
    const std::uint64_t end = trimmed + session_audio.size();
    from = std::clamp(from, trimmed, end);
    to = std::clamp(to, from, end);
    return {session_audio.data() + (from - trimmed), static_cast<std::size_t>(to - from)};
  }

  void drop_front(std::uint64_t upto) {
    if (upto <= trimmed) return;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(upto - trimmed, session_audio.size()));
    session_audio.erase(session_audio.begin(), session_audio.begin() + static_cast<std::ptrdiff_t>(n));
    trimmed += n;
  }

  // Outside a kept speech only the pre-pad before the next chunk can still be
  // cut, so everything older goes (a second at a time, to keep erases rare).
  void trim_idle_audio() {
    if (speech_duration && cfg.keep_speech_audio) return;
    if (processed <= pre_pad_samples) return;
    const std::uint64_t keep_from = (processed - pre_pad_samples) / spms * spms;
    if (keep_from > trimmed && keep_from - trimmed >= cfg.sample_rate) drop_front(keep_from);
  }

  std::optional<SileroTransition> end_speech() {
    const std::uint64_t end_unpadded_ms = (processed + chunk - silent) / spms;
    std::uint64_t end_ms = end_unpadded_ms + whole_ms(cfg.post_pad);
    SpeechEnd out;
    out.start_ms = candidate_start_ms;
    // A redemption shorter than the post-pad asks for audio not received
    // yet: the speech ends with the newest sample instead (whether or not its
    // audio is kept, so the two report the same span).
    end_ms = std::min<std::uint64_t>(end_ms, (trimmed + session_audio.size()) / spms);
    if (cfg.keep_speech_audio) {
      auto span = audio_between(candidate_start_ms * spms, end_ms * spms);
      out.samples.assign(span.begin(), span.end());
    }
    out.end_ms = end_ms;
    // Up to and including the unpadded end; the post-pad stays for the next
    // speech's pre-pad.
    drop_front(end_unpadded_ms * spms + 1);
    speech_start_ms.reset();
    speech_duration.reset();
    return SileroTransition(std::move(out));
  }
};

SileroVadSession::SileroVadSession(SileroVadConfig config, std::unique_ptr<SpeechModel> model)
    : impl_(std::make_unique<Impl>()) {
  impl_->cfg = config;
  impl_->model = std::move(model);
  impl_->chunk = config.sample_rate * kChunkMs / 1000;
  impl_->spms = config.sample_rate / 1000;
  impl_->pre_pad_samples = static_cast<std::uint64_t>(std::llround(
      std::chrono::duration<double>(config.pre_pad).count() * static_cast<double>(config.sample_rate)));
  impl_->chunk_copy.reserve(impl_->chunk);
  const auto chunk_ns = samples_to_duration(impl_->chunk, config.sample_rate).count();
  impl_->settle_chunks = static_cast<std::uint64_t>((config.quiet_settle.count() + chunk_ns - 1) / chunk_ns);
}

SileroVadSession::~SileroVadSession() = default;

Result<std::unique_ptr<SileroVadSession>> SileroVadSession::create(SileroVadConfig config,
                                                                   std::unique_ptr<SpeechModel> model) {
  if (config.sample_rate != 8000 && config.sample_rate != 16000)
    return Error::invalid("Unsupported sample rate, use 8000 or 16000!");
  if (!model) return Error::invalid("no speech model");
  return std::unique_ptr<SileroVadSession>(new SileroVadSession(config, std::move(model)));
}

Result<std::unique_ptr<SileroVadSession>> SileroVadSession::with_embedded_model(SileroVadConfig config) {
  if (config.sample_rate != 8000 && config.sample_rate != 16000)
    return Error::invalid("Unsupported sample rate, use 8000 or 16000!");
  auto model = make_silero_model(config.sample_rate);
  if (!model) return model.error();
  return create(config, std::move(*model));
}

Result<std::vector<SileroTransition>> SileroVadSession::process(std::span<const float> samples) {
  Impl& s = *impl_;
  const std::uint64_t waiting = s.session_audio.size() + s.trimmed - s.processed;
  const std::uint64_t chunks = (waiting + samples.size()) / s.chunk;
  s.session_audio.insert(s.session_audio.end(), samples.begin(), samples.end());

  std::vector<SileroTransition> out = std::move(s.pending);
  s.pending.clear();
  const auto chunk_duration = samples_to_duration(s.chunk, s.cfg.sample_rate);
  for (std::uint64_t k = 0; k < chunks; ++k) {
    auto span = s.audio_between(s.processed, s.processed + s.chunk);
    const bool quiet = s.cfg.quiet_floor > 0.0f && below_rms(span, s.cfg.quiet_floor);
    float p = 0.0f;
    if (quiet && !s.speech_duration && s.quiet_run >= s.settle_chunks) {
      ++s.gated;  // far below speech, no speech open, and the model has settled on the quiet
    } else {
      s.chunk_copy.assign(span.begin(), span.end());
      auto p_or = s.model->speech_probability(s.chunk_copy);
      if (!p_or) {
        // The chunk stays unprocessed (the next call runs it again); what this
        // call found so far is kept for that call.
        s.pending = std::move(out);
        return p_or.error();
      }
      p = *p_or;
    }
    s.quiet_run = quiet ? s.quiet_run + 1 : 0;
    if (s.cfg.negative_threshold > p)
      s.silent += s.chunk;
    else
      s.silent = 0;
    CV_TRACE(kTarget, "performed silero inference vad_likelihood={} samples={} silent_samples={}", p, s.chunk,
             s.silent);
    const auto silence_duration = samples_to_duration(s.silent, s.cfg.sample_rate);

    std::optional<SileroTransition> transition;
    if (!s.speech_duration) {
      if (p > s.cfg.positive_threshold) {
        const auto now = samples_to_duration(s.processed, s.cfg.sample_rate);
        std::uint64_t start = now > s.cfg.pre_pad ? whole_ms(now - s.cfg.pre_pad) : 0;
        // A pre-pad longer than the audio kept since the last speech starts
        // at the oldest kept sample.
        start = std::max<std::uint64_t>(start, (s.trimmed + s.spms - 1) / s.spms);
        s.candidate_start_ms = start;
        s.speech_duration = std::chrono::nanoseconds(0);
        s.speech_confirmed = false;
      }
    } else {
      *s.speech_duration += chunk_duration;
      if (!s.speech_confirmed && *s.speech_duration > s.cfg.min_speech) {
        s.speech_confirmed = true;
        s.speech_start_ms = s.candidate_start_ms;
        transition = SileroTransition(SpeechStart{s.candidate_start_ms});
      }
      if (p < s.cfg.negative_threshold) {
        if (!s.speech_confirmed)
          s.speech_duration.reset();
        else if (silence_duration > s.cfg.redemption)
          transition = s.end_speech();
      }
    }
    s.processed += s.chunk;
    if (transition) out.push_back(std::move(*transition));
    s.trim_idle_audio();
  }
  return out;
}

std::optional<VadSession::OpenSpeech> SileroVadSession::open_speech() const {
  const Impl& s = *impl_;
  if (!s.speech_duration || !s.speech_confirmed) return std::nullopt;
  if (!s.cfg.keep_speech_audio) return OpenSpeech{s.candidate_start_ms, {}};
  auto span = s.audio_between(s.candidate_start_ms * s.spms, s.trimmed + s.session_audio.size());
  return OpenSpeech{s.candidate_start_ms, std::vector<float>(span.begin(), span.end())};
}

std::size_t SileroVadSession::kept_samples() const { return impl_->session_audio.size(); }
std::uint64_t SileroVadSession::processed_samples() const { return impl_->processed; }
std::uint64_t SileroVadSession::gated_chunks() const { return impl_->gated; }

}  // namespace corvane::audio::capture::vad
