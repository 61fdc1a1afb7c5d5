// The parakeet engine's own cost around the model: feature handling, tensor
// copies, the decoding loop and transcript assembly, against the ONNX
// Runtime session time for the same input. The graphs are generated
// (tests/parakeet_engine/make_graphs.js) with the real models' tensor names
// and shapes: 128 mel rows, an encoder output of frames x 1024 (one frame per
// 8 feature columns) and a decoder-joint that projects a 1024-value frame to
// 1025 token scores and 5 duration bins. Counters per transcription of 60 s:
// session_ms (inside ONNX Runtime), engine_ms (the rest), overhead (engine
// time as a share of session time) and decoder_runs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "parakeet_engine/model.hpp"

extern char** environ;
namespace fs = std::filesystem;
using namespace corvane::parakeet_engine;

namespace {

constexpr int kSampleRate = 16'000;
constexpr int kSeconds = 60;

fs::path source_dir() {
  if (const char* s = std::getenv("CORVANE_SOURCE_DIR")) return s;
  return CORVANE_SOURCE_DIR;
}

fs::path node_modules() {
  if (const char* c = std::getenv("CORVANE_CACHE"); c && *c) return fs::path(c) / "node/node_modules";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/root") / ".cache/corvane-pro/node/node_modules";
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const fs::path& model_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/parakeet-bench-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) std::exit(1);
    const std::string spec = std::string(R"({"out":")") + made + R"(","files":[)" +
                             R"({"name":"nemo128.onnx","kind":"preprocessor","mels":128},)" +
                             R"({"name":"encoder-model.int8.onnx","kind":"encoder","mels":128,"dim":1024,"stride":8},)" +
                             R"({"name":"decoder_joint-model.int8.onnx","kind":"decoder_joint","dim":1024,"logits":1030,"state":640}]})";
    if (run({"env", "NODE_PATH=" + node_modules().string(), "node",
             (source_dir() / "tests/parakeet_engine/make_graphs.js").string(), spec}) != 0) {
      std::fprintf(stderr, "could not generate the graphs (node and onnx-proto from scripts/setup)\n");
      std::exit(1);
    }
    std::ofstream vocab(fs::path(made) / "vocab.txt");
    for (int i = 0; i < 1024; ++i) vocab << "\xE2\x96\x81w" << i << ' ' << i << '\n';
    vocab << "<blk> 1024\n";
    return fs::path(made);
  }();
  return dir;
}

std::vector<float> noise() {
  std::mt19937 rng(42);
  std::normal_distribution<float> n(0.0f, 0.1f);
  std::vector<float> s(static_cast<std::size_t>(kSampleRate) * kSeconds);
  for (auto& x : s) x = n(rng);
  return s;
}

void BM_TranscribeMinute(benchmark::State& state) {
  auto model = ParakeetModel::load(model_dir(), true);
  if (!model) {
    state.SkipWithError(("load failed: " + model.error().display() + " " + model.error().cause).c_str());
    return;
  }
  const auto samples = noise();
  InferenceTimings sum;
  std::int64_t runs = 0;
  for (auto _ : state) {
    InferenceTimings t;
    auto r = (*model)->transcribe_samples(samples, [] { return false; }, &t);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->text);
    sum.session += t.session;
    sum.total += t.total;
    sum.decoder_runs += t.decoder_runs;
    ++runs;
  }
  const double session_ms = std::chrono::duration<double, std::milli>(sum.session).count() / static_cast<double>(runs);
  const double total_ms = std::chrono::duration<double, std::milli>(sum.total).count() / static_cast<double>(runs);
  state.counters["session_ms"] = session_ms;
  state.counters["engine_ms"] = total_ms - session_ms;
  state.counters["overhead"] = (total_ms - session_ms) / session_ms;
  state.counters["decoder_runs"] = static_cast<double>(sum.decoder_runs) / static_cast<double>(runs);
  // 128 mel rows per waveform, then one encoder frame per 8 feature columns.
  state.counters["frames"] = std::ceil(static_cast<double>(samples.size()) / 128.0 / 8.0);
}
BENCHMARK(BM_TranscribeMinute)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
