// Benchmarks of the diarization engine on a 10-minute synthetic two-speaker
// conversation with the tiny generated models of the tests
// (tests/fixtures/diarize/make_models.py). The models cost little, so the
// figures show the engine's own work: filterbank, pooling, clustering,
// timeline, threading. Counters: real-time factor (seconds of processing
// per second of audio) and the process's peak resident memory during the run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "diarize/clustering.hpp"
#include "diarize/fbank.hpp"
#include "diarize/precompute.hpp"
#include "diarize/segmentor.hpp"
#include "synthetic_audio.hpp"

// POSIX leaves it to the program to declare this; it is passed to posix_spawnp so that the model
// script runs with this process's environment.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// Sets both the length of the generated conversation and the divisor of the real-time factor, so
// the two stay in step when it changes.
constexpr double kSeconds = 600.0;

// The environment variable wins at run time; without it the path compiled in through the macro of
// the same name is used.
fs::path source_dir() {
  if (const char* s = std::getenv("CORVANE_SOURCE_DIR")) return s;
  return CORVANE_SOURCE_DIR;
}

// Generates the models once into a temporary folder.
const fs::path& model_dir() {
  // The static's initialiser runs on the first call only, so the first benchmark to load a model
  // waits for the Python script, and a run filtered down to BM_Fbank30s never starts it.
  static const fs::path dir = [] {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/diarize-bench-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    // A name with a slash is run as it stands; the bare name makes posix_spawnp search PATH.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string script = (source_dir() / "tests/fixtures/diarize/make_models.py").string();
    std::string out = made;
    char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()), out.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", python.c_str());
      std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "make_models.py failed\n");
      std::exit(1);
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(model_dir(), ec);
    });
    // The path copies the name, which still lies in the local array that ends with this lambda.
    return fs::path(made);
  }();
  return dir;
}

const diarize::testing::Conversation& conversation() {
  static const auto c = diarize::testing::make_conversation(kSeconds);
  return c;
}

// The backbone and the fc weights set here are what separates this configuration from the one in
// BM_Diarize10MinPerSignal.
diarize::SegmentorConfig shared_config() {
  diarize::SegmentorConfig c = diarize::SegmentorConfig::make_default();
  c.backbone_model = model_dir() / "backbone.onnx";
  c.fc_weights = model_dir() / "fc.npz";
  return c;
}

// A failed load ends the whole process, so callers use the result without a check.
std::unique_ptr<diarize::Segmentor> load(diarize::SegmentorConfig c) {
  const fs::path& d = model_dir();
  auto s = diarize::Segmentor::create(d / "segmentation.onnx", d / "embedding.onnx", d / "plda.npz",
                                      d / "xvec_transform.npz", std::move(c));
  if (!s.ok()) {
    std::fprintf(stderr, "load failed: %s\n", s.error().message.c_str());
    std::exit(1);
  }
  return std::move(s).value();
}

// Peak resident memory since the last reset, in MiB (VmHWM).
void reset_peak_rss() {
  // Writing 5 makes Linux lower VmHWM to the memory resident now. Models and audio already loaded
  // therefore still count in the peak. The temporary stream closes at the end of the statement,
  // which pushes the write out before the measured work begins.
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives the figure in kB: for "VmHWM: 204800 kB" stod skips the blanks, stops at
    // the unit, and the result is 200 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// Call it after the loop, when the iteration count is final. Time is averaged and the peak is not:
// three runs of 6 s each give 18 / 3 / 600 = 0.01.
void report(benchmark::State& state, double seconds_total, double peak) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["rtf"] = seconds_total / runs / kSeconds;
  state.counters["peak_rss_mib"] = peak;
  state.counters["audio_s"] = kSeconds;
}

void BM_Diarize10MinSharedBackbone(benchmark::State& state) {
  // Loading the models and generating the conversation come before the loop, so neither enters the
  // measured time.
  auto seg = load(shared_config());
  const auto& conv = conversation();
  double total = 0.0, peak = 0.0;
  for (auto _ : state) {
    reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = seg->diarize(conv.samples);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
    // Under UseManualTime this is the time the library reports; the /proc reads around the call
    // stay out of it.
    state.SetIterationTime(dt);
    total += dt;
    peak = std::max(peak, peak_rss_mib());
    if (out.ok()) state.counters["speakers"] = static_cast<double>(out->num_speakers);
  }
  report(state, total, peak);
}
BENCHMARK(BM_Diarize10MinSharedBackbone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Diarize10MinPerSignal(benchmark::State& state) {
  diarize::SegmentorConfig c = diarize::SegmentorConfig::make_default();
  // The speaker count is given here, while the shared-backbone run leaves it at the default.
  c.num_speakers = 2;
  auto seg = load(c);
  const auto& conv = conversation();
  double total = 0.0, peak = 0.0;
  for (auto _ : state) {
    reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = seg->diarize(conv.samples);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
    state.SetIterationTime(dt);
    total += dt;
    peak = std::max(peak, peak_rss_mib());
  }
  report(state, total, peak);
}
BENCHMARK(BM_Diarize10MinPerSignal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Staged while "recording" (pushed in 100 ms blocks), then finalized.
void BM_PrecomputeSession10Min(benchmark::State& state) {
  const auto& conv = conversation();
  double total = 0.0, peak = 0.0, finalize_total = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    // The session takes the segmentor over, so each iteration loads a new one, before the clock
    // and the peak are reset.
    auto session = diarize::SegmentorPrecomputeSession::from_segmentor(load(shared_config()));
    state.ResumeTiming();
    reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t pos = 0; pos < conv.samples.size(); pos += 1600) {
      // Clips the last block: 4000 samples would go in as 1600, 1600 and 800.
      const std::size_t n = std::min<std::size_t>(1600, conv.samples.size() - pos);
      if (!(*session)->push_audio(std::span<const float>(conv.samples).subspan(pos, n)).ok()) {
        state.SkipWithError("push failed");
        break;
      }
    }
    // Splits the run in two: pushing ends here and finalizing begins, while the iteration time
    // covers both.
    const auto t1 = std::chrono::steady_clock::now();
    auto out = (*session)->finalize();
    const auto t2 = std::chrono::steady_clock::now();
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
    const double dt = std::chrono::duration<double>(t2 - t0).count();
    state.SetIterationTime(dt);
    total += dt;
    finalize_total += std::chrono::duration<double>(t2 - t1).count();
    peak = std::max(peak, peak_rss_mib());
  }
  report(state, total, peak);
  // The mean wait left once the last block is in, which is the part a user would notice after a
  // recording stops.
  state.counters["finalize_s"] = finalize_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PrecomputeSession10Min)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Fbank30s(benchmark::State& state) {
  const auto& conv = conversation();
  // 30 s at 16 kHz. The span does not check the length, so kSeconds must not fall below 30.
  const std::span<const float> chunk(conv.samples.data(), 480000);
  for (auto _ : state) benchmark::DoNotOptimize(diarize::compute_fbank(chunk));
  state.SetItemsProcessed(state.iterations() * 480000);
}
BENCHMARK(BM_Fbank30s)->Unit(benchmark::kMillisecond);

// Clustering of an hour's worth of window embeddings (about 11,000).
void BM_ClusterEmbeddings(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto seg = load(shared_config());
  // The fixed seed gives the same embeddings on every run, so timings compare like with like.
  std::mt19937 rng(1);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> centres(4, std::vector<float>(256));
  for (auto& c : centres)
    for (auto& v : c) v = nd(rng);
  std::vector<std::vector<float>> emb;
  std::vector<diarize::EmbeddingKey> keys;
  for (std::size_t i = 0; i < n; ++i) {
    // Neighbouring embeddings come from different centres. In 256 dimensions two centres lie about
    // 22.6 apart (the root of 2 x 256) and the noise moves a point by about 4.8 (0.3 x 16), so the
    // four groups stay well separated.
    std::vector<float> e = centres[i % 4];
    for (auto& v : e) v += 0.3f * nd(rng);
    emb.push_back(std::move(e));
    // Three embeddings share each first number: i = 6, 7, 8 become (2,0), (2,1), (2,2), drawn from
    // centres 2, 3 and 0, so no such trio repeats a centre.
    keys.emplace_back(i / 3, i % 3);
  }
  for (auto _ : state) {
    // The segmentor is loaded only for its parameters; no model runs inside the timed loop.
    auto r = diarize::cluster_embeddings(seg->params(), emb, keys, {});
    benchmark::DoNotOptimize(r);
  }
}
// The rising sizes show how the cost grows with the number of embeddings.
BENCHMARK(BM_ClusterEmbeddings)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(11000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
