/*
 * Writes a complete Whisper model file in the ggml format, with random weights, from a shape and a
 * seed. The parts go out as one stream: magic, shape numbers, mel filters, vocabulary, then
 * encoder and decoder tensors. A loader reads that stream in sequence, so the order and width of
 * the header writes are part of the format. All random weights come from one generator, so adding
 * or moving a random tensor changes the values of those after it.
 */
#include "model_file.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

namespace corvane::test {

namespace {

// Stored in the machine's byte order, so on a little-endian one the file begins with "lmgg".
constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
constexpr std::int32_t kFftBins = 201;
// Text tokens of a multilingual vocabulary (the library adds the special ones).
constexpr std::int32_t kTextTokensMultilingual = 50257;
constexpr std::int32_t kTextTokensEnglish = 50256;
constexpr std::int32_t kSpaceToken = 220;

// Converts to half precision by shifting the exponent bias from 127 to 15 and cutting the mantissa
// from 23 to 10 bits without rounding. For example 1.0 becomes 0x3c00 and 0.1 becomes 0x2e66.
std::uint16_t to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000;
  const std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xff) - 127 + 15;
  std::uint32_t mant = x & 0x7fffff;
  if (exp <= 0) return static_cast<std::uint16_t>(sign);  // tiny values flush to zero
  // Too large for a half, so it becomes infinity with the sign kept; 65536 is the first power of
  // two to land here.
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00);
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13));
}

class Writer {
 public:
  Writer(const std::filesystem::path& path, std::uint32_t seed) : out_(path, std::ios::binary), rng_(seed) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
  }
  void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void u32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void f32(float v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }

  enum class Fill { Random, Ones, Zeros };
  // One tensor: header (dims, name length, type, dims innermost first, name)
  // and data; random data has the writer's spread unless `spread` is given.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, bool weight_type, Fill fill,
              std::optional<float> spread = std::nullopt) {
    // An ftype of 0 stores everything as F32. Otherwise just the tensors flagged as weights shrink
    // to F16, while biases, norms and positional embeddings stay F32.
    const std::int32_t type = weight_type && ftype_ != 0 ? kTypeF16 : kTypeF32;
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(type);
    // The header carries no byte count, so the data must hold exactly the product of the
    // dimensions: {3, 80, 384} means 92160 values.
    std::int64_t n = 1;
    for (auto d : ne) {
      i32(d);
      n *= d;
    }
    bytes(name);
    std::normal_distribution<float> normal(0.0f, spread.value_or(spread_));
    if (type == kTypeF16) {
      std::vector<std::uint16_t> data(static_cast<std::size_t>(n));
      for (auto& v : data) v = to_half(fill == Fill::Random ? normal(rng_) : fill == Fill::Ones ? 1.0f : 0.0f);
      out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 2));
    } else {
      std::vector<float> data(static_cast<std::size_t>(n));
      for (auto& v : data) v = fill == Fill::Random ? normal(rng_) : fill == Fill::Ones ? 1.0f : 0.0f;
      out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
    }
  }
  void set_ftype(std::int32_t f) { ftype_ = f; }
  void set_spread(float s) { spread_ = s; }
  void finish(const std::filesystem::path& path) {
    out_.flush();
    // Stream errors persist, so this one check after the flush also catches any earlier write that
    // failed, such as on a full disk.
    if (!out_) throw std::runtime_error("cannot write " + path.string());
  }

 private:
  std::ofstream out_;
  std::mt19937 rng_;
  std::int32_t ftype_ = 1;
  float spread_ = 0.05f;
};

// Letters for token i: ASCII words, about a third of them starting a new word.
std::string token_text(std::int32_t i) {
  if (i == kSpaceToken) return " ";
  std::string w;
  std::int32_t v = i;
  // Base-26 digits, lowest first: token 27 gives "bb", and as a multiple of three it becomes "
  // bb". The do-while still gives token 0 a letter. Four letters are enough to keep the words
  // distinct for this vocabulary size.
  do {
    w += static_cast<char>('a' + v % 26);
    v /= 26;
  } while (v > 0 && w.size() < 4);
  return i % 3 == 0 ? " " + w : w;
}

// Ones and zeros make the learned scale and shift neutral, so a norm layer just normalises.
void norm(Writer& w, const std::string& prefix, std::int32_t n) {
  w.tensor(prefix + ".weight", {n}, false, Writer::Fill::Ones);
  w.tensor(prefix + ".bias", {n}, false, Writer::Fill::Zeros);
}

// The key projection has no bias in Whisper's layout, so none is written for it.
void attention(Writer& w, const std::string& prefix, std::int32_t s) {
  w.tensor(prefix + ".query.weight", {s, s}, true, Writer::Fill::Random);
  w.tensor(prefix + ".query.bias", {s}, false, Writer::Fill::Zeros);
  w.tensor(prefix + ".key.weight", {s, s}, true, Writer::Fill::Random);
  w.tensor(prefix + ".value.weight", {s, s}, true, Writer::Fill::Random);
  w.tensor(prefix + ".value.bias", {s}, false, Writer::Fill::Zeros);
  w.tensor(prefix + ".out.weight", {s, s}, true, Writer::Fill::Random);
  w.tensor(prefix + ".out.bias", {s}, false, Writer::Fill::Zeros);
}

void mlp(Writer& w, const std::string& prefix, std::int32_t s) {
  norm(w, prefix + ".mlp_ln", s);
  // Dimensions run innermost first, so this maps s inputs to 4 * s outputs, 384 to 1536 for
  // example, and "mlp.2" maps back. Index 1 is the activation, which has no weights.
  w.tensor(prefix + ".mlp.0.weight", {s, 4 * s}, true, Writer::Fill::Random);
  w.tensor(prefix + ".mlp.0.bias", {4 * s}, false, Writer::Fill::Zeros);
  w.tensor(prefix + ".mlp.2.weight", {4 * s, s}, true, Writer::Fill::Random);
  w.tensor(prefix + ".mlp.2.bias", {s}, false, Writer::Fill::Zeros);
}

}  // namespace

WhisperModelShape tiny_model_shape() {
  WhisperModelShape s;
  s.n_audio_state = 384;
  // The state size must divide evenly among the heads: 384 / 6 gives 64 per head.
  s.n_audio_head = 6;
  s.n_audio_layer = 4;
  s.n_text_state = 384;
  s.n_text_head = 6;
  s.n_text_layer = 4;
  return s;
}

void write_whisper_model(const std::filesystem::path& path, const WhisperModelShape& m, std::uint32_t seed) {
  Writer w(path, seed);
  w.set_ftype(m.ftype);
  w.set_spread(m.weight_spread);
  w.u32(kGgmlMagic);
  // The numbers carry no labels in the file, so swapping two of them would make a loader misread
  // the shape.
  for (std::int32_t v : {m.n_vocab, m.n_audio_ctx, m.n_audio_state, m.n_audio_head, m.n_audio_layer, m.n_text_ctx,
                         m.n_text_state, m.n_text_head, m.n_text_layer, m.n_mels, m.ftype})
    w.i32(v);
  // Mel filters.
  w.i32(m.n_mels);
  w.i32(kFftBins);
  // Puts a single 0.05 in each filter row, on the diagonal: index 404 is row 2, column 2, since
  // 404 = 2 * 201 + 2.
  for (std::int32_t i = 0; i < m.n_mels * kFftBins; ++i) w.f32(i % kFftBins == (i / kFftBins) % kFftBins ? 0.05f : 0.0f);
  // Vocabulary: the text tokens only; the library appends the special tokens.
  const std::int32_t words = m.n_vocab >= 51865 ? kTextTokensMultilingual : kTextTokensEnglish;
  w.i32(words);
  for (std::int32_t i = 0; i < words; ++i) {
    auto t = token_text(i);
    // The length goes first because the text has no terminator.
    w.u32(static_cast<std::uint32_t>(t.size()));
    w.bytes(t);
  }
  // Encoder.
  const auto a = m.n_audio_state;
  w.tensor("encoder.positional_embedding", {a, m.n_audio_ctx}, false, Writer::Fill::Random);
  w.tensor("encoder.conv1.weight", {3, m.n_mels, a}, true, Writer::Fill::Random);
  // The leading dimension of 1 lets the bias spread over the time axis of the convolution's
  // output.
  w.tensor("encoder.conv1.bias", {1, a}, false, Writer::Fill::Zeros);
  w.tensor("encoder.conv2.weight", {3, a, a}, true, Writer::Fill::Random);
  w.tensor("encoder.conv2.bias", {1, a}, false, Writer::Fill::Zeros);
  norm(w, "encoder.ln_post", a);
  for (std::int32_t l = 0; l < m.n_audio_layer; ++l) {
    const std::string p = "encoder.blocks." + std::to_string(l);
    mlp(w, p, a);
    norm(w, p + ".attn_ln", a);
    attention(w, p + ".attn", a);
  }
  // Decoder.
  const auto t = m.n_text_state;
  w.tensor("decoder.positional_embedding", {t, m.n_text_ctx}, false, Writer::Fill::Random);
  // Sized by the full n_vocab, special tokens included, unlike the shorter word list above.
  w.tensor("decoder.token_embedding.weight", {t, m.n_vocab}, true, Writer::Fill::Random, m.token_embedding_spread);
  norm(w, "decoder.ln", t);
  for (std::int32_t l = 0; l < m.n_text_layer; ++l) {
    const std::string p = "decoder.blocks." + std::to_string(l);
    mlp(w, p, t);
    norm(w, p + ".attn_ln", t);
    attention(w, p + ".attn", t);
    // Decoder blocks carry a second attention, over the encoder's output, that encoder blocks
    // lack.
    norm(w, p + ".cross_attn_ln", t);
    attention(w, p + ".cross_attn", t);
  }
  w.finish(path);
}

}  // namespace corvane::test
