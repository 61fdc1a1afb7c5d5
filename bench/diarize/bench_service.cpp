// The speaker service's diarization of a stored meeting with models of the
// real models' size (bench/diarize/make_real_models.py: the shipped
// architectures and parameter counts, random weights): 10, 30 and 60 minutes
// of a synthetic two-speaker meeting, two tracks mixed into the meeting's
// audio.mp4, with transcript rows every 10 s.
//
//  cold:   the whole run from the stored audio (decode, engine, matching,
//          alignment, diarization.json, database); `ratio` = run time /
//          audio duration (target: at most 0.1).
//  staged: the recording's mixed audio goes through the staging worker as
//          it would while recording (paced by the worker's queue, not by the
//          clock); then the stop: seal, drain, finalise, persist.
//          `stop_to_speakers_s` is that last part (target: at most 5 s for
//          60 minutes), `ratio` the same over the audio duration (target: at
//          most 0.02), `staging_speed_x` how many times faster than real time
//          the worker kept up while "recording".
// Every figure comes with the process's peak resident memory and the
// machine's load average at the start of the run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "database/manager.hpp"
#include "diarize/log.hpp"
#include "diarize/segmentor.hpp"
#include "database/sql.hpp"
#include "speakers/live_staging.hpp"
#include "speakers/service.hpp"
#include "synthetic_audio.hpp"

extern char** environ;
namespace fs = std::filesystem;
using namespace corvane;

namespace {

fs::path source_dir() {
  if (const char* s = std::getenv("CORVANE_SOURCE_DIR")) return s;
  return CORVANE_SOURCE_DIR;
}

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct World {
  fs::path dir;
  fs::path app_data, root;
  std::shared_ptr<database::Pool> pool;
  std::shared_ptr<speakers::SpeakerService> service;
};

World& world() {
  static World w = [] {
    World x;
    char tmpl[] = "/tmp/diarize-service-bench-XXXXXX";
    x.dir = mkdtemp(tmpl);
    x.app_data = x.dir / "data";
    x.root = x.dir / "recordings";
    fs::create_directories(x.root);
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (run({python, (source_dir() / "bench/diarize/make_real_models.py").string(),
             (x.app_data / "models/diarization").string()}) != 0) {
      std::fprintf(stderr, "make_real_models.py failed\n");
      std::exit(1);
    }
    auto db = database::open_database_with_wal_recovery(x.dir / "db");
    if (!db) {
      std::fprintf(stderr, "database: %s\n", db.error().text().c_str());
      std::exit(1);
    }
    x.pool = (*db)->pool();
    speakers::SpeakerServiceDeps deps;
    deps.app_data_dir = x.app_data;
    deps.database = [pool = x.pool] { return pool; };
    deps.recordings_root = [root = x.root] { return root; };
    x.service = std::make_shared<speakers::SpeakerService>(std::move(deps));
    // The engine's own lines (clustering and timeline times) beside its
    // load and pass lines on standard error.
    diarize::set_log_level(diarize::LogLevel::Info);
    diarize::set_log_callback([](diarize::LogLevel, std::string_view, std::string_view message) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    });
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(world().dir, ec);
    });
    return x;
  }();
  return w;
}

void exec(const std::string& sql) {
  auto c = world().pool->acquire();
  if (!c || !(*c)->exec(sql)) {
    std::fprintf(stderr, "sql failed: %s\n", sql.c_str());
    std::exit(1);
  }
}

struct BenchMeeting {
  std::string id;
  fs::path folder;
  std::vector<float> mixed;  // 16 kHz
  double seconds = 0;
};

// A meeting of `minutes`: the two speakers each on a track, mixed, encoded
// as the recording's audio.mp4; rows every 10 s.
const BenchMeeting& bench_meeting(int minutes) {
  static std::map<int, BenchMeeting> cache;
  auto& m = cache[minutes];
  if (!m.id.empty()) return m;
  m.id = "bench-" + std::to_string(minutes);
  m.seconds = minutes * 60.0;
  m.folder = world().root / m.id;
  fs::create_directories(m.folder);
  m.mixed = diarize::testing::make_conversation(m.seconds).samples;
  {
    std::ofstream out(m.folder / "mixed.raw", std::ios::binary);
    out.write(reinterpret_cast<const char*>(m.mixed.data()), static_cast<std::streamsize>(m.mixed.size() * 4));
  }
  if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "f32le", "-ar", "16000", "-ac", "1", "-i",
           (m.folder / "mixed.raw").string(), "-c:a", "aac", "-b:a", "96k", (m.folder / "audio.mp4").string()}) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    std::exit(1);
  }
  fs::remove(m.folder / "mixed.raw");
  exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('" + m.id + "', 'Bench', "
       "'2025-03-07T14:05:09+00:00', '2025-03-07T14:05:09+00:00', '" + m.id + "')");
  std::string rows = "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time) VALUES ";
  for (int s = 0; s < static_cast<int>(m.seconds); s += 10) {
    if (s) rows += ", ";
    rows += "('" + m.id + "-" + std::to_string(s) + "', '" + m.id + "', 'words', 't', " + std::to_string(s) + ", " +
            std::to_string(s + 10) + ")";
  }
  exec(rows);
  return m;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}
double load_average() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}
double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Each run's time by meeting length, for the summary: the stop's time is
// compared with the cold run of the same meeting and with the shortest
// meeting's stop.
std::map<int, double> cold_seconds, stop_seconds;

speakers::DiarizeRequest request(const BenchMeeting& m) {
  speakers::DiarizeRequest r;
  r.meeting_id = m.id;
  r.meeting_folder = m.folder;
  return r;
}

void BM_ServiceCold(benchmark::State& state) {
  const auto& m = bench_meeting(static_cast<int>(state.range(0)));
  state.counters["load_avg"] = load_average();
  for (auto _ : state) {
    reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = world().service->run_batch_diarization(request(m));
    const double dt = since(t0);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    state.SetIterationTime(dt);
    state.counters["ratio"] = dt / m.seconds;
    state.counters["speakers"] = static_cast<double>(out->speaker_count);
    state.counters["peak_rss_mib"] = peak_rss_mib();
    cold_seconds[static_cast<int>(state.range(0))] = dt;
  }
}

void BM_ServiceStaged(benchmark::State& state) {
  const auto& m = bench_meeting(static_cast<int>(state.range(0)));
  constexpr std::size_t kBlock = 9600;  // 0.6 s at 16 kHz, the pipeline's mixed windows
  state.counters["load_avg"] = load_average();
  for (auto _ : state) {
    reset_peak_rss();
    auto recorder = world().service->start_live_staging();
    if (!recorder) {
      state.SkipWithError(recorder.error().message.c_str());
      return;
    }
    // "Recording": as fast as the worker takes the blocks, never overflowing its queue.
    const auto rec0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < m.mixed.size(); at += kBlock) {
      while ((*recorder)->queued_blocks() > 400) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (*recorder)->push({m.mixed.begin() + static_cast<std::ptrdiff_t>(at),
                         m.mixed.begin() + static_cast<std::ptrdiff_t>(std::min(m.mixed.size(), at + kBlock))},
                        16000);
    }
    while ((*recorder)->queued_blocks() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double recording = since(rec0);
    // The stop: seal, then the meeting's diarization takes the staged session.
    const auto t0 = std::chrono::steady_clock::now();
    (*recorder)->seal(m.folder);
    auto req = request(m);
    double matched = 0, written = 0;
    req.progress = [&](speakers::DiarizationProgress p) {
      if (p.kind == speakers::ProgressKind::Align) matched = since(t0);
      if (p.kind == speakers::ProgressKind::Persist) written = since(t0);
    };
    auto out = world().service->run_batch_diarization(req);
    const double dt = since(t0);
    // Where the stop's time goes: the staged session's finalisation (with
    // profile matching), the row plans and diarization.json, the database.
    state.counters["finalize_s"] = matched;
    state.counters["plan_artifact_s"] = written - matched;
    state.counters["persist_s"] = dt - written;
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    state.SetIterationTime(dt);
    state.counters["stop_to_speakers_s"] = dt;
    state.counters["ratio"] = dt / m.seconds;
    state.counters["staging_speed_x"] = m.seconds / recording;
    const int minutes = static_cast<int>(state.range(0));
    stop_seconds[minutes] = dt;
    if (cold_seconds.count(minutes)) state.counters["of_cold"] = dt / cold_seconds[minutes];
    state.counters["speakers"] = static_cast<double>(out->speaker_count);
    state.counters["peak_rss_mib"] = peak_rss_mib();
  }
}

}  // namespace

BENCHMARK(BM_ServiceCold)->Arg(10)->Arg(30)->Arg(60)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_ServiceStaged)->Arg(10)->Arg(30)->Arg(60)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
  std::printf("load before: %.2f; %u cores available to the engine\n", load_average(),
              diarize::available_core_count());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-8s %8s %8s %8s\n", "minutes", "cold s", "stop s", "stop/cold");
  for (const auto& [minutes, stop] : stop_seconds) {
    const double cold = cold_seconds.count(minutes) ? cold_seconds[minutes] : 0.0;
    std::printf("%-8d %8.2f %8.2f %8.3f\n", minutes, cold, stop, cold > 0 ? stop / cold : 0.0);
  }
  if (stop_seconds.size() > 1) {
    const auto& [short_min, short_s] = *stop_seconds.begin();
    const auto& [long_min, long_s] = *stop_seconds.rbegin();
    std::printf("stop to speakers, %d min over %d min: %.2f (audio %.1fx); target: at most 5 s at 60 min\n", long_min,
                short_min, long_s / short_s, static_cast<double>(long_min) / short_min);
  }
  std::printf("load after: %.2f\n", load_average());
  return 0;
}
