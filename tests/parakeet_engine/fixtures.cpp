/*
 * Builds what the engine tests run on, both on disk and in memory. Graphs come from a node script
 * started as a child process and given a JSON description, so can_make_graphs has to hold before
 * make_graphs or scripted_model_folder is used. The sample builders need no process: they set
 * scores of 1 in a flat waveform, laid out so that the preprocessor graph's rows turn it back into
 * one logit vector per frame.
 */
#include "fixtures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "support/test_support.hpp"

namespace corvane::parakeet_engine::test {

namespace fs = std::filesystem;

namespace {

// Read once, before any test points HOME elsewhere.
const fs::path& node_modules() {
  static const fs::path p = corvane::test::setup_cache_dir() / "node" / "node_modules";
  return p;
}

}  // namespace

bool can_make_graphs() {
  static const bool ok = [] {
    if (!fs::exists(node_modules() / "onnx-proto")) return false;
    auto r = corvane::test::run_process({"/usr/bin/env", "node", "--version"});
    return r.exit_code == 0;
  }();
  return ok;
}

void make_graphs(const fs::path& folder, const nlohmann::json& files) {
  const nlohmann::json spec{{"out", folder.string()}, {"files", files}};
  const fs::path script = corvane::test::source_dir() / "tests" / "parakeet_engine" / "make_graphs.js";
  auto r = corvane::test::run_process(
      {"/usr/bin/env", "NODE_PATH=" + node_modules().string(), "node", script.string(), spec.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

void sparse_file(const fs::path& p, std::uint64_t size, const std::string& content) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // The inner block has closed the stream, so the content is flushed before the size is set. A
  // size below the content's length cuts it.
  fs::resize_file(p, size);
}

void scripted_model_folder(const fs::path& folder, bool int8) {
  const std::string ext = int8 ? ".int8.onnx" : ".onnx";
  make_graphs(folder, nlohmann::json::array({
                          {{"name", "nemo128.onnx"}, {"kind", "preprocessor"}, {"mels", kDim}},
                          {{"name", "encoder-model" + ext}, {"kind", "encoder"}, {"mels", kDim}, {"dim", kDim}},
                          {{"name", "decoder_joint-model" + ext}, {"kind", "decoder_joint"}, {"dim", kDim}, {"logits", kDim}},
                      }));
  std::ofstream vocab(folder / "vocab.txt", std::ios::binary);
  vocab << "\xE2\x96\x81Hel 0\nlo 1\n\xE2\x96\x81world 2\n, 3\n<blk> 4\n";
}

std::vector<float> scripted_samples(const std::vector<FrameScript>& frames) {
  const std::size_t f = frames.size();
  std::vector<float> samples(kDim * f, 0.0f);
  for (std::size_t t = 0; t < f; ++t) {
    // Duration 5 would address row 10 of a ten-row table, past the end of the vector.
    if (frames[t].duration < 0 || frames[t].duration >= kDurations) throw std::out_of_range("no such duration bin");
    const int token = frames[t].token < 0 ? kBlank : frames[t].token;
    // With 10 frames, token 0 and duration 1 on frame 3 set samples 0 * 10 + 3 = 3 and (5 + 1) *
    // 10 + 3 = 63.
    samples[static_cast<std::size_t>(token) * f + t] = 1.0f;
    samples[static_cast<std::size_t>(kVocab + frames[t].duration) * f + t] = 1.0f;
  }
  return samples;
}

std::vector<float> hello_world_samples() {
  // The moves lead through frames 0, 3, 4, 7 and 9 and end at 10, so the blanks left at their
  // default are jumped over.
  std::vector<FrameScript> script(10, FrameScript{-1, 1});
  script[0] = {-1, 3};
  script[3] = {0, 1};
  script[4] = {1, 3};
  script[7] = {2, 2};
  script[9] = {3, 1};
  return scripted_samples(script);
}

}  // namespace corvane::parakeet_engine::test
