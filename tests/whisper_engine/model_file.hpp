#pragma once
// Writes whisper.cpp model files in the library's own (legacy ggml) layout
// with random weights, for the tests and the benchmark: magic, the eleven
// hyper-parameters, mel filters, a vocabulary of the real size, then every
// tensor the loader expects (dims innermost first). Such a model loads,
// decodes and times tokens like a real one; its words mean nothing.
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane::test {

struct WhisperModelShape {
  std::int32_t n_vocab = 51865;  // multilingual
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_audio_state = 64;
  std::int32_t n_audio_head = 2;
  std::int32_t n_audio_layer = 1;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_state = 64;
  std::int32_t n_text_head = 8;
  // 4 layers and 8 heads hold the "tiny" alignment heads, so DTW runs. Two
  // text layers would read as a distilled model (timestamps forced off).
  std::int32_t n_text_layer = 4;
  std::int32_t n_mels = 80;
  std::int32_t ftype = 1;  // 1: F16 weights; 0: all F32 (refused by the engine)
  // Standard deviations of the random weights and of the token embeddings
  // (which are also the output projection). At 0.05 the decoded text barely
  // depends on the audio and the token probabilities are flat, so every text
  // has a confidence near 0; at 0.4 and 0.5 the model decodes confident
  // texts that differ from one utterance to the next (its words still mean
  // nothing).
  float weight_spread = 0.05f;
  float token_embedding_spread = 0.05f;
};

// The real dimensions of the smallest catalogue model ("tiny").
WhisperModelShape tiny_model_shape();

// Writes the file (deterministic for a given seed). Throws std::runtime_error
// when the file cannot be written.
void write_whisper_model(const std::filesystem::path& path, const WhisperModelShape& shape,
                         std::uint32_t seed = 1);

}  // namespace corvane::test
