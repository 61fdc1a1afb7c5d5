// 60 s of speech (espeak-ng, resampled to 16 kHz by sox) through the Whisper
// engine's transcription path (`WhisperEngine::transcribe_audio`: prompt,
// locks, decoding, segment reading, clean-up), against a direct
// `whisper_full_with_state` call on a context of the same model file with
// the same parameters and threads. The program prints the ratio of the two
// median wall times (target at most 1.05) and the engine's real-time factor;
// on a shared, busy machine the wall times wander, so it also prints the
// ratio of the fastest runs and of the process CPU time (all threads).
//
// The model is generated at the real dimensions of the smallest catalogue
// model ("tiny") with random weights, into the setup cache (never the
// repository). A random model never emits end-of-text, so both sides run
// without temperature fallback (temperature_inc 0): each 30 s window then
// decodes to its token limit once instead of six times.
//
// CORVANE_BENCH_THREADS (default 2) and CORVANE_BENCH_REPS (default 3).
#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/child_process.hpp"
#include "model_file.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

constexpr double kSeconds = 60.0;
constexpr int kRate = 16000;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_whisper: %s\n", what.c_str());
  std::exit(1);
}

fs::path cache_dir() {
  const char* c = std::getenv("CORVANE_CACHE");
  fs::path base = c && *c ? fs::path(c) : fs::path(std::getenv("HOME")) / ".cache" / "corvane-pro";
  return base / "bench" / "whisper";
}

// The model file of the "tiny" catalogue entry, generated once.
const fs::path& model_dir() {
  static const fs::path dir = [] {
    fs::path d = cache_dir();
    fs::create_directories(d);
    if (!fs::exists(d / "ggml-tiny.bin")) {
      test::write_whisper_model(d / "ggml-tiny.bin.tmp", test::tiny_model_shape(), 11);
      fs::rename(d / "ggml-tiny.bin.tmp", d / "ggml-tiny.bin");
    }
    return d;
  }();
  return dir;
}

const std::vector<float>& speech() {
  static const std::vector<float> samples = [] {
    std::string text;
    while (text.size() < 1400)
      text += "The quarterly review covered the budget, the hiring plan and the release date. Everyone agreed to "
              "meet again next week with updated numbers and a short list of risks. ";
    RunLimits limits;
    limits.timeout = std::chrono::minutes(2);
    auto wav = run_child({"/usr/bin/espeak-ng", {"--stdout", "-s", "160", text}}, std::nullopt, limits);
    if (!wav || !wav->exited_ok()) die("espeak-ng failed");
    auto raw = run_child({"/usr/bin/sox", {"-t", "wav", "-", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16",
                                           "-e", "signed-integer", "-"}},
                         wav->out, limits);
    if (!raw || !raw->exited_ok()) die("sox failed");
    std::vector<float> out(static_cast<std::size_t>(kSeconds * kRate), 0.0f);
    const std::size_t n = std::min(out.size(), raw->out.size() / 2);
    for (std::size_t i = 0; i < n; ++i) {
      std::int16_t s;
      std::memcpy(&s, raw->out.data() + 2 * i, 2);
      out[i] = static_cast<float>(s) / 32768.0f;
    }
    if (n < out.size() / 2) die("espeak-ng produced under 30 s of speech");
    return out;
  }();
  return samples;
}

whisper_engine::DecodeTuning tuning() {
  whisper_engine::DecodeTuning t;
  t.threads = env_int("CORVANE_BENCH_THREADS", 2);
  t.temperature_inc = 0.0f;
  return t;
}

std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// CPU seconds of every thread of this process.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

void BM_EnginePath(benchmark::State& state) {
  whisper_engine::EngineOptions o;
  o.tuning = tuning();
  auto engine = whisper_engine::WhisperEngine::create(model_dir(), std::move(o));
  if (!engine) die(engine.error().message);
  (*engine)->discover_model_infos();
  if (auto r = (*engine)->load_model("tiny", false); !r) die(r.error().message);
  const auto& audio = speech();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    auto r = (*engine)->transcribe_audio(audio, "en");
    samples()["engine"].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    samples()["engine_cpu"].push_back(process_cpu_seconds() - c0);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}

// The same decoding the engine asks for, called directly.
void BM_DirectWhisperFull(benchmark::State& state) {
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  cp.flash_attn = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state((model_dir() / "ggml-tiny.bin").c_str(), cp);
  if (!ctx) die("whisper_init failed");
  const auto& audio = speech();
  const auto t = tuning();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    whisper_state* st = whisper_init_state(ctx);
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    p.beam_search.beam_size = 2;
    p.beam_search.patience = 1.0f;
    p.no_timestamps = true;
    p.single_segment = true;
    p.token_timestamps = true;
    p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
    p.language = "en";
    p.suppress_blank = p.suppress_nst = true;
    p.temperature = 0.2f;
    p.max_initial_ts = 1.0f;
    p.entropy_thold = 2.4f;
    p.logprob_thold = -1.0f;
    p.no_speech_thold = 0.45f;
    p.max_len = 200;
    p.initial_prompt = "Meeting discussion with team members.";
    p.n_threads = *t.threads;
    p.temperature_inc = *t.temperature_inc;
    const int rc = whisper_full_with_state(ctx, st, p, audio.data(), static_cast<int>(audio.size()));
    std::string text;
    for (int i = 0; i < whisper_full_n_segments_from_state(st); ++i) text += whisper_full_get_segment_text_from_state(st, i);
    whisper_free_state(st);
    samples()["direct"].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    samples()["direct_cpu"].push_back(process_cpu_seconds() - c0);
    benchmark::DoNotOptimize(text);
    if (rc != 0) state.SkipWithError("whisper_full failed");
  }
  whisper_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = env_int("CORVANE_BENCH_REPS", 3);
  std::fprintf(stderr, "model %s (%.1f MiB), %d threads, %d runs each\n", (model_dir() / "ggml-tiny.bin").c_str(),
               static_cast<double>(fs::file_size(model_dir() / "ggml-tiny.bin")) / (1 << 20), *tuning().threads, reps);
  speech();
  ggml_backend_load_all();  // before the first context, as the engine does
  // Alternate the two so that a change in the machine's load hits both alike.
  for (int i = 0; i < reps; ++i) {
    benchmark::RegisterBenchmark(("direct_whisper_full/" + std::to_string(i)).c_str(), BM_DirectWhisperFull)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RegisterBenchmark(("engine_transcribe_audio/" + std::to_string(i)).c_str(), BM_EnginePath)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& m = samples();
  const double engine = median(m["engine"]), direct = median(m["direct"]);
  std::printf("median wall time: engine %.3f s, direct whisper_full %.3f s, ratio %.3f (target <= 1.05); "
              "real-time factor %.3f (%.0f s of audio)\n",
              engine, direct, ratio(engine, direct), engine / kSeconds, kSeconds);
  std::printf("fastest run: engine %.3f s, direct %.3f s, ratio %.3f; median process CPU time: engine %.3f s, "
              "direct %.3f s, ratio %.3f\n",
              fastest(m["engine"]), fastest(m["direct"]), ratio(fastest(m["engine"]), fastest(m["direct"])),
              median(m["engine_cpu"]), median(m["direct_cpu"]), ratio(median(m["engine_cpu"]), median(m["direct_cpu"])));
  return 0;
}
