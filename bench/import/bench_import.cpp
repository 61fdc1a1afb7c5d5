// Imports of 10, 30 and 60 minutes of espeak-ng speech, encoded to MP3 and
// to M4A with FFmpeg, through the real job path (start_import_audio_command,
// the job manager, the worker: copy, decode, resample, speech detection,
// Whisper, the transaction and the folder's files) of the whole back end in
// this process, on a generated Whisper model with the real dimensions of
// "tiny" and random weights.
//
// Reference, in the same run and on the same audio: the Whisper engine's own
// transcription time, the sum of its `transcribe` calls over the same coarse
// windows the import plans (decoding and speech detection done beforehand,
// untimed). The program prints the ratio import wall time / engine time
// (target at most 1.1: decoding, speech detection, writing and job
// bookkeeping add at most 10 %) and the peak resident memory of each import
// (target: flat with the file's length), with the load of the machine.
//
// A random model never emits end-of-text, so decoding runs without
// temperature fallback and to a token limit per window (as in bench_whisper).
// The audio is made once into the setup cache. CORVANE_BENCH_THREADS
// (default 2) sets the engine's threads; CORVANE_BENCH_MINUTES (default
// "10,30,60") the lengths; CORVANE_BENCH_KEEP keeps the data folder and its log;
// CORVANE_BENCH_ENGINE=0 leaves the engine's time out (ratio printed as 0).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/process.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/capture/resample.hpp"
#include "audio/capture/vad/continuous.hpp"
#include "audio/persistence/decoder.hpp"
#include "audio/transcription/coarse_window.hpp"
#include "audio/transcription/services.hpp"
#include "core/child_process.hpp"
#include "core/event_sink.hpp"
#include "model_file.hpp"
#include "whisper_engine/state.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using json = nlohmann::ordered_json;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_import: %s\n", what.c_str());
  std::exit(1);
}

fs::path cache_dir() {
  static const fs::path dir = [] {
    const char* c = std::getenv("CORVANE_CACHE");
    fs::path base = c && *c ? fs::path(c) : fs::path(std::getenv("HOME")) / ".cache" / "corvane-pro";
    fs::path d = base / "bench" / "import";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void run(const std::vector<std::string>& argv) {
  ChildCommand cmd{argv[0], {argv.begin() + 1, argv.end()}};
  RunLimits limits;
  limits.timeout = std::chrono::minutes(30);
  auto r = run_child(cmd, std::nullopt, limits);
  if (!r || !r->exited_ok()) die("command failed: " + describe_command(cmd) + (r ? ": " + r->err : ""));
}

std::string which(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
  die(name + " is not installed");
}

// Ten minutes of speech (espeak-ng at 22,050 Hz, a pause between sentences).
fs::path ten_minutes_wav() {
  const fs::path out = cache_dir() / "speech-10min.wav";
  if (fs::exists(out)) return out;
  const std::string paragraph =
      "Good morning everyone. <break time=\"800ms\"/> Let us review the quarterly numbers first. <break "
      "time=\"800ms\"/> Sales grew by eight percent and support closed more tickets than ever. <break "
      "time=\"1200ms\"/> The release is planned for the second week of June, after the design review. <break "
      "time=\"800ms\"/> Please send your travel requests by Friday afternoon. <break time=\"1500ms\"/> ";
  std::string ssml = "<speak>";
  for (int i = 0; i < 40; ++i) ssml += paragraph;
  ssml += "</speak>";
  const fs::path raw = cache_dir() / "speech-raw.wav";
  run({which("espeak-ng"), "-m", "-w", raw.string(), ssml});
  run({which("ffmpeg"), "-nostdin", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i", raw.string(), "-t", "600",
       (cache_dir() / "speech-10min.tmp.wav").string()});
  fs::rename(cache_dir() / "speech-10min.tmp.wav", out);
  return out;
}

// `minutes` of speech in the given container (mp3 or m4a).
fs::path speech_file(int minutes, const std::string& ext) {
  const fs::path out = cache_dir() / ("speech-" + std::to_string(minutes) + "min." + ext);
  if (fs::exists(out)) return out;
  const fs::path tmp = cache_dir() / ("speech-" + std::to_string(minutes) + "min.tmp." + ext);
  std::vector<std::string> args = {which("ffmpeg"), "-nostdin", "-loglevel", "error", "-y", "-stream_loop", "-1",
                                   "-i", ten_minutes_wav().string(), "-t", std::to_string(minutes * 60)};
  if (ext == "mp3") args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "64k"});
  else args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
  args.push_back(tmp.string());
  run(args);
  fs::rename(tmp, out);
  return out;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  return 0.0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The back end on a private data folder, for the whole run.
struct Backend {
  fs::path home;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::unique_ptr<app::RunningApp> running;

  Backend() {
    char tmpl[] = "/tmp/corvane-bench-import-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp failed");
    home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      ::unsetenv(var);
    running = app::start_headless(hub);
    if (!running) die("the back end did not start");
    auto whisper = running->ctx->states().get<whisper_engine::WhisperState>();
    whisper_engine::DecodeTuning tuning;
    tuning.threads = env_int("CORVANE_BENCH_THREADS", 2);
    tuning.max_tokens = 16;
    tuning.temperature_inc = 0.0f;
    whisper->set_decode_tuning(tuning);
    // The engine is made in the background at start-up, maybe before the
    // tuning above: put one in place that decodes with it.
    auto tuned = whisper_engine::WhisperEngine::create(whisper->models_dir(), whisper->engine_options());
    if (!tuned) die("whisper engine: " + tuned.error().message);
    whisper->slots()->install(audio::transcription::LocalEngineKind::Whisper, *tuned);
    const fs::path models = running->ctx->app_data_dir() / "models" / "custom";
    fs::create_directories(models);
    if (!fs::exists(cache_dir() / "ggml-tiny.bin")) {
      test::write_whisper_model(cache_dir() / "ggml-tiny.bin.tmp", test::tiny_model_shape(), 11);
      fs::rename(cache_dir() / "ggml-tiny.bin.tmp", cache_dir() / "ggml-tiny.bin");
    }
    fs::copy_file(cache_dir() / "ggml-tiny.bin", models / "ggml-tiny.bin", fs::copy_options::overwrite_existing);
    auto init = call("initialize_fresh_database", json::object());
    if (!init.ok) die("database: " + init.value.dump());
  }
  ~Backend() {
    running->shutdown();
    running.reset();
    // CORVANE_BENCH_KEEP leaves the data folder (its log has every stage's time).
    if (std::getenv("CORVANE_BENCH_KEEP")) {
      std::fprintf(stderr, "data folder kept: %s\n", home.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  app::Outcome call(const std::string& name, json payload) {
    return running->ctx->dispatcher().invoke(name, std::move(payload));
  }
  json wait_job(const std::string& id) {
    for (;;) {
      for (const auto& j : call("jobs_list", json::object()).value)
        if (j["id"] == id && (j["state"] == "succeeded" || j["state"] == "failed" || j["state"] == "cancelled"))
          return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// Made on first use, ended by main before the program's static objects go.
std::unique_ptr<Backend>& backend_slot() {
  static std::unique_ptr<Backend> b;
  return b;
}
Backend& backend() {
  if (!backend_slot()) backend_slot() = std::make_unique<Backend>();
  return *backend_slot();
}

constexpr const char* kModel = "custom:ggml-tiny.bin";

struct Figures {
  double import_s = 0, engine_s = 0, peak_mib = 0, base_mib = 0, audio_s = 0;
  std::size_t windows = 0, rows = 0;
};
std::map<std::string, Figures> results;

// The engine's own time over the windows the import plans for the same file.
double engine_time(const fs::path& file, std::size_t& windows) {
  namespace capture = audio::capture;
  // The file at 16 kHz as the import's streamed pass makes it.
  std::vector<float> pcm;
  auto streamed = audio::persistence::stream_audio_file_at_pipeline_rate(
      file,
      [&pcm](std::span<const float> block) {
        pcm.insert(pcm.end(), block.begin(), block.end());
        return ok_status();
      },
      [&pcm] { pcm.clear(); });
  if (!streamed) die("decode: " + streamed.error().text());
  const double duration = streamed->source.duration_secs;
  // Speech and windows as the import finds them: the batch detector, then the window plan.
  const auto t = capture::vad::batch_vad_thresholds();
  auto detector = capture::vad::ContinuousVadProcessor::create(capture::kPipelineRate, 2000, t.positive, t.negative, 250,
                                                               /*keep_segment_samples=*/false);
  if (!detector) die("vad: " + detector.error().message);
  auto found = (*detector)->process_audio(pcm);
  if (!found) die("vad: " + found.error().message);
  auto rest = (*detector)->flush();
  if (!rest) die("vad: " + rest.error().message);
  std::vector<audio::transcription::SpeakerSpan> spans;
  for (const auto* part : {&*found, &*rest})
    for (const auto& s : *part) spans.push_back({std::nullopt, s.start_ms / 1000.0, s.end_ms / 1000.0});
  std::vector<std::vector<float>> chunks;
  for (const auto& w : audio::transcription::plan_coarse_windows(spans, duration, {}))
    if (auto r = audio::transcription::window_sample_range(w, pcm.size()))
      chunks.emplace_back(pcm.begin() + static_cast<std::ptrdiff_t>(r->first),
                          pcm.begin() + static_cast<std::ptrdiff_t>(r->last));
  windows = chunks.size();
  auto engines = backend().running->ctx->states().get<audio::transcription::TranscriptionContext>()->engines();
  auto engine = engines->ensure(audio::transcription::LocalEngineKind::Whisper);
  if (!engine) die("engine: " + engine.error().message);
  if (auto loaded = (*engine)->load_model(kModel, false); !loaded) die("model: " + loaded.error().message);
  (*engine)->reset_session_state();
  const auto t0 = std::chrono::steady_clock::now();
  // The same engine work as the import's: each window's text goes into the
  // prompt of the next, and the detected language is kept.
  for (auto& c : chunks) {
    auto r = (*engine)->transcribe(std::move(c), std::nullopt);
    if (!r) die("transcribe: " + r.error().message);
    std::string text = r->text;
    text.erase(0, text.find_first_not_of(" \t\n"));
    text.erase(text.find_last_not_of(" \t\n") + 1);
    if (!text.empty()) {
      (*engine)->append_prompt_context(text);
      (*engine)->set_detected_language(r->detected_language);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The next import starts from the state an import leaves: no model loaded,
  // freed memory handed back.
  (*engine)->unload_model();
  return seconds;
}

// CORVANE_BENCH_ENGINE=0 leaves out the engine's own time (half the run),
// for a memory-only run; the import's peak is compared with the shortest
// import's all the same.
bool with_engine_reference() {
  const char* v = std::getenv("CORVANE_BENCH_ENGINE");
  return !(v && std::string(v) == "0");
}

void BM_Import(benchmark::State& state, int minutes, std::string ext) {
  const fs::path file = speech_file(minutes, ext);
  const std::string key = std::to_string(minutes) + " min " + ext;
  for (auto _ : state) {
    auto& b = backend();
    Figures f;
    f.audio_s = minutes * 60.0;
    f.base_mib = status_mib("VmRSS:");
    reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = b.call("start_import_audio_command",
                    {{"sourcePath", file.string()}, {"title", "Bench " + key}, {"model", kModel}});
    if (!r.ok) die("import: " + r.value.dump());
    auto done = b.wait_job(r.value["jobId"]);
    f.import_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.peak_mib = status_mib("VmHWM:");
    if (done["state"] != "succeeded") die("import ended " + done.dump());
    if (with_engine_reference()) {
      f.engine_s = engine_time(file, f.windows);
      state.counters["ratio"] = f.import_s / f.engine_s;
      state.counters["engine_s"] = f.engine_s;
    }
    ::malloc_trim(0);
    state.SetIterationTime(f.import_s);
    state.counters["peak_rss_mib"] = f.peak_mib;
    results[key] = f;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> minutes;
  {
    std::stringstream list(std::getenv("CORVANE_BENCH_MINUTES") ? std::getenv("CORVANE_BENCH_MINUTES") : "10,30,60");
    for (std::string m; std::getline(list, m, ',');)
      if (std::atoi(m.c_str()) > 0) minutes.push_back(std::atoi(m.c_str()));
  }
  // Made before the back end moves HOME.
  for (int m : minutes)
    for (const char* ext : {"mp3", "m4a"}) (void)speech_file(m, ext);
  (void)cache_dir();
  std::fprintf(stderr, "load before: %s; %d engine threads; %u cores\n", load_average().c_str(),
               env_int("CORVANE_BENCH_THREADS", 2), std::thread::hardware_concurrency());
  for (int m : minutes)
    for (const char* ext : {"mp3", "m4a"})
      benchmark::RegisterBenchmark(("import/" + std::to_string(m) + "min/" + ext).c_str(), BM_Import, m,
                                   std::string(ext))
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  backend_slot().reset();
  std::printf("\n%-12s %9s %9s %8s %7s %10s %9s %10s\n", "audio", "import s", "engine s", "windows", "ratio",
              "peak MiB", "base MiB", "growth MiB");
  for (const auto& [key, f] : results)
    std::printf("%-12s %9.1f %9.1f %8zu %7.3f %10.0f %9.0f %10.0f\n", key.c_str(), f.import_s, f.engine_s, f.windows,
                f.engine_s > 0 ? f.import_s / f.engine_s : 0.0, f.peak_mib, f.base_mib, f.peak_mib - f.base_mib);
  // The reference for memory is the shortest import of the same container
  // in this run: the longest one's peak over it.
  for (const char* ext : {"mp3", "m4a"}) {
    const Figures* shortest = nullptr;
    const Figures* longest = nullptr;
    for (const auto& [key, f] : results) {
      if (key.substr(key.rfind(' ') + 1) != ext) continue;
      if (!shortest || f.audio_s < shortest->audio_s) shortest = &f;
      if (!longest || f.audio_s > longest->audio_s) longest = &f;
    }
    if (shortest && longest && longest != shortest)
      std::printf("peak %s: %.0f min over %.0f min = %.3f\n", ext, longest->audio_s / 60, shortest->audio_s / 60,
                  longest->peak_mib / shortest->peak_mib);
  }
  std::printf("targets: ratio <= 1.1; peak of the longest import at most 1.2 x the shortest's\nload after: %s\n",
              load_average().c_str());
  std::fflush(stdout);
  return 0;
}
