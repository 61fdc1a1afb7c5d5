// Generation speed of the built-in summary engine through its helper process
// (the program's whole path: prompt layout, the request line, the pipes, the
// helper's request loop and its reply) against llama.cpp called directly in
// this process, with the same generated model, request and settings (one
// compute thread, the fixed seed: both produce the same tokens).
//
// The model is a tiny random-weight GGUF written by the tests' generator
// (with the gguf package of llama.cpp's sources), so the figure measures the
// engine path's overhead per token rather than a real model's speed. The
// program prints tokens per second of each and the ratio helper / in process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/child_process.hpp"
#include "core/unicode_text.hpp"
#include "summary/llm/builtin_engine.hpp"
#include "summary/llm/catalog.hpp"
#include "summary/llm/helper/engine.hpp"
#include "summary/llm/protocol.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::summary::llm;

namespace {

constexpr const char* kModel = "qwen3.5:2b";
constexpr const char* kSystem = "You write short meeting notes.";
constexpr const char* kUser = "Summarise: the team agreed to ship the release next week; Dana owns the test plan.";
constexpr int kRepetitions = 7;

struct Setup {
  fs::path app_data;
  fs::path model;
  helper::GenerateParams params;
  std::string expected;  // the in-process answer; the helper must give the same
  int tokens = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_llm_engine: %s\n", what.c_str());
  std::exit(1);
}

Setup& setup() {
  static Setup s = [] {
    Setup x;
    x.app_data = fs::temp_directory_path() / ("corvane-bench-llm-" + std::to_string(::getpid()));
    fs::create_directories(summary_models_dir(x.app_data));
    x.model = summary_models_dir(x.app_data) / find_builtin_model(kModel)->gguf_file;
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/summary_llm/make_tiny_gguf.py";
    // The gguf package comes with llama.cpp's sources, outside Python's path.
    auto made = run_child(
        {"/usr/bin/env", {"PYTHONPATH=" CORVANE_GGUF_PYTHONPATH, "/usr/bin/python3", script, x.model.string()}},
        std::nullopt, RunLimits{});
    if (!made || !made->exited_ok())
      die("cannot write the test model (the gguf package of llama.cpp's sources: run scripts/setup)");
    // The request the program sends, read back into the engine's parameters.
    const auto def = *find_builtin_model(kModel);
    auto prompt = format_prompt(def.prompt_format, kSystem, kUser);
    x.params = build_generate_request(def, *prompt, x.model.string(), normalize_sampling(def.sampling));
    ::setenv("QUILLET_THREADS", "1", 1);
    return x;
  }();
  return s;
}

std::map<std::string, std::vector<double>>& rates() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_InProcess(benchmark::State& state) {
  auto& s = setup();
  static helper::Engine engine(1);
  static bool warm = [&] { return engine.generate(s.params).ok(); }();
  if (!warm) die("in-process generation failed");
  for (auto _ : state) {
    helper::GenerateStats stats;
    const auto t0 = std::chrono::steady_clock::now();
    auto text = engine.generate(s.params, &stats);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!text) die(text.error().message);
    s.expected = text::utf8_lossy(*text);  // as the reply line carries it
    s.tokens = stats.generated_tokens;
    rates()["in_process"].push_back(stats.generated_tokens / secs);
    state.counters["tokens"] = stats.generated_tokens;
    state.counters["tokens_per_s"] = stats.generated_tokens / secs;
  }
}

void BM_Helper(benchmark::State& state) {
  auto& s = setup();
  static BuiltinEngine engine(s.app_data);
  static bool warm = engine.generate(kModel, kSystem, kUser).ok();  // starts the helper, loads the model
  if (!warm) die("the helper's first generation failed");
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto text = engine.generate(kModel, kSystem, kUser);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!text) die(text.error().message);
    if (!s.expected.empty() && *text != s.expected) die("the helper's answer differs from the in-process one");
    rates()["helper"].push_back(s.tokens / secs);
    state.counters["tokens_per_s"] = s.tokens / secs;
  }
}

void configure(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

// In process first: it fixes the answer and its token count that the helper's runs are checked against.
BENCHMARK(BM_InProcess)->Apply(configure);
BENCHMARK(BM_Helper)->Apply(configure);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup();
  benchmark::RunSpecifiedBenchmarks();
  const double direct = median(rates()["in_process"]), helper = median(rates()["helper"]);
  std::printf("median tokens/s over %d tokens: helper %.0f, in process %.0f, ratio helper/in-process %.3f\n",
              setup().tokens, helper, direct, direct > 0 ? helper / direct : 0.0);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(setup().app_data, ec);
  return 0;
}
