#pragma once
// Helpers of the parakeet engine tests: model folders of generated graphs
// (make_graphs.js through node and the cached onnx-proto package), sparse
// files of a chosen size, and scripted utterances for the frame-is-logits
// decoder graph.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane::parakeet_engine::test {

// Whether node and onnx-proto are there; tests that need graphs skip
// otherwise (and fail under the test services, see CORVANE_REQUIRE).
bool can_make_graphs();
#define PARAKEET_REQUIRE_GRAPHS() CORVANE_REQUIRE(::corvane::parakeet_engine::test::can_make_graphs(), "node and onnx-proto")

// Writes graphs described as in make_graphs.js into `folder`.
void make_graphs(const std::filesystem::path& folder, const nlohmann::json& files);

// A file of exactly `size` bytes (sparse beyond `content`).
void sparse_file(const std::filesystem::path& p, std::uint64_t size, const std::string& content = {});

// The scripted model: vocabulary pieces 0 "▁Hel", 1 "lo", 2 "▁world", 3 ",",
// 4 "<blk>"; five duration bins; the decoder-joint's logits are the encoder
// frame itself (10 values), the encoder passes the features through, and the
// preprocessor cuts the waveform into 10 rows: frame t, value d is sample d * F + t.
inline constexpr int kVocab = 5;
inline constexpr int kBlank = 4;
inline constexpr int kDurations = 5;  // moves of 0 to 4 frames, as the real models have
inline constexpr int kDim = kVocab + kDurations;

// Writes the scripted model's graphs and vocabulary; `int8` names the encoder
// and decoder-joint files ".int8.onnx".
void scripted_model_folder(const std::filesystem::path& folder, bool int8);

// Samples that make frame t score token `script[t].token` and duration bin
// `script[t].duration` (token -1: blank).
struct FrameScript {
  int token;
  int duration;
};
std::vector<float> scripted_samples(const std::vector<FrameScript>& frames);
// Ten frames that decode to "Hello world,": "Hel" on frame 3, "lo" on 4,
// "world" on 7 and "," on 9 (a blank on frame 0 jumps to 3).
std::vector<float> hello_world_samples();

}  // namespace corvane::parakeet_engine::test
