// The live capture path over a synthetic meeting, fed from memory as fast as
// it goes: two tracks of 48 kHz stereo float in 10 ms blocks (what the sound
// server hands over), each mixed down and resampled to 16 kHz by a
// persistent resampler as its track thread does, the microphone conditioned
// as its live branch does (high-pass, loudness normaliser), then the
// pipeline in channel mode: AEC joiner and AEC3, the Silero detector on both
// channels, the echo gate and the mixer.
//
// The meeting: speech-like bursts (voiced harmonics with a syllable rhythm)
// and pauses on both sides, each side on its own (the reference figure) or
// the two taking turns (each channel silent while the other talks); the
// microphone also hears the far end at -10 dB, 50 ms late. Figures: CPU
// seconds of the whole process per second of audio (target 0.015), against
// the reference of the same blocks through the track-side conversion alone
// (the ratio is printed), and the resident
// memory (current and peak) after 1, 10 and 60 minutes (target: flat), and
// the speech segments cut (their count and a digest of them, bit for bit:
// a change that should not alter the output must leave it as it was).
// CORVANE_BENCH_MINUTES shortens the run (default 60).
//
// The truth tracks' forcing to disk (BM_TruthSync): the raw copy of both
// tracks written in real time for CORVANE_BENCH_TRUTH_SECONDS (default 60)
// into CORVANE_BENCH_TRUTH_DIR (default a folder under the working
// directory: put it on the disk recordings go to, not on a RAM disk), once
// with the writer's cadence (every second) and once with the earlier 5 s as
// the reference. Figures: CPU s per audio s of each run and their
// difference, the time spent inside fsync per second of audio, the slowest
// round, and the widest span between two completed rounds (what a power
// cut can lose, plus the 250 ms not yet written).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string_view>
#include <string>
#include <thread>

#include "audio/capture/audio_processing.hpp"
#include "audio/capture/pipeline.hpp"
#include "audio/capture/resample.hpp"
#include "audio/capture/vad/silero.hpp"
#include "audio/capture/vad/config.hpp"
#include "audio/capture/truth_feed.hpp"
#include "audio/persistence/truth_writer.hpp"

#include <sys/statfs.h>

namespace cap = corvane::audio::capture;
using cap::PipelineChunk;
using cap::TrackKind;

namespace {

constexpr std::uint32_t kDeviceRate = 48000;
constexpr std::size_t kBlockFrames = 480;  // 10 ms
constexpr std::size_t kLoopSeconds = 60;   // the generated audio repeats every minute
constexpr std::size_t kChunk16k = 320;     // 20 ms chunks into the pipeline

int minutes() {
  if (const char* m = std::getenv("CORVANE_BENCH_MINUTES")) return std::max(1, std::atoi(m));
  return 60;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads named `name` (as /proc shows it,
// cut to 15 characters), user and system.
double thread_cpu_seconds(std::string_view name) {
  double total = 0.0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    total += (utime + stime) / tick;
  }
  return total;
}

// VmRSS and VmHWM in MiB.
std::pair<double, double> rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024.0;
  }
  return {rss, hwm};
}

// One burst of speech: voiced harmonics on a drifting pitch with a 4 Hz
// syllable envelope, written into `out` from `at` (mono, 48 kHz).
void speak_burst(std::vector<float>& out, std::size_t at, std::size_t len, double f0, double level, std::mt19937& gen,
                 std::normal_distribution<float>& hiss) {
  double phase = 0.0;
  for (std::size_t i = 0; i < len && at + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kDeviceRate;
    const double f = f0 * (1.0 + 0.08 * std::sin(2 * std::numbers::pi * 0.7 * t));
    phase += 2 * std::numbers::pi * f / kDeviceRate;
    double v = 0.0;
    for (int k = 1; k <= 10; ++k) v += std::sin(k * phase) / k;
    const double syllable = std::pow(std::fabs(std::sin(2 * std::numbers::pi * 2.0 * t)), 0.6);
    out[at + i] = static_cast<float>(level * syllable * (0.6 * v + 0.05 * hiss(gen)));
  }
}

// One side's speech: bursts of 1-4 s with pauses of 0.5-3 s, regardless of
// the other side (both talk about 60 % of the time). Mono at 48 kHz.
std::vector<float> talker(unsigned seed, double level) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> burst(1.0, 4.0), pause(0.5, 3.0), pitch(100.0, 220.0);
  std::normal_distribution<float> hiss(0.0f, 1.0f);
  const std::size_t n = kLoopSeconds * kDeviceRate;
  std::vector<float> out(n, 0.0f);
  std::size_t at = static_cast<std::size_t>(pause(gen) * kDeviceRate);
  while (at < n) {
    const auto len = static_cast<std::size_t>(burst(gen) * kDeviceRate);
    speak_burst(out, at, len, pitch(gen), level, gen, hiss);
    at += len + static_cast<std::size_t>(pause(gen) * kDeviceRate);
  }
  return out;
}

// A conversation that takes turns: turns of 2-8 s, alternately near and far
// end, 0.3-1.5 s apart; each side is silent while the other talks.
std::pair<std::vector<float>, std::vector<float>> turns(unsigned seed, double level) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> turn(2.0, 8.0), gap(0.3, 1.5), pitch(100.0, 220.0);
  std::normal_distribution<float> hiss(0.0f, 1.0f);
  const std::size_t n = kLoopSeconds * kDeviceRate;
  std::vector<float> near_end(n, 0.0f), far_end(n, 0.0f);
  std::size_t at = static_cast<std::size_t>(gap(gen) * kDeviceRate);
  for (bool near = true; at < n; near = !near) {
    const auto len = static_cast<std::size_t>(turn(gen) * kDeviceRate);
    speak_burst(near ? near_end : far_end, at, len, pitch(gen), level, gen, hiss);
    at += len + static_cast<std::size_t>(gap(gen) * kDeviceRate);
  }
  return {std::move(near_end), std::move(far_end)};
}

// The two tracks' minute of 48 kHz stereo (interleaved).
struct Meeting {
  std::vector<float> mic, system;
};
// The microphone hears its talker, the far end at -10 dB 50 ms late, and the room.
Meeting meeting_of(const std::vector<float>& near_end, const std::vector<float>& far_end) {
  std::mt19937 gen(3);
  std::normal_distribution<float> room(0.0f, 0.0005f);
  const std::size_t n = near_end.size(), delay = kDeviceRate / 20;
  Meeting out;
  out.mic.resize(2 * n);
  out.system.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const float echo = i >= delay ? 0.316f * far_end[i - delay] : 0.0f;
    const float m = near_end[i] + echo + room(gen);
    out.mic[2 * i] = m;
    out.mic[2 * i + 1] = 0.95f * m;
    out.system[2 * i] = far_end[i];
    out.system[2 * i + 1] = 0.9f * far_end[i];
  }
  return out;
}
// Both sides talking on their own (the reference meeting of the figures).
const Meeting& meeting() {
  static const Meeting m = meeting_of(talker(1, 0.25), talker(2, 0.25));
  return m;
}
// The same voices taking turns.
const Meeting& turn_taking_meeting() {
  static const Meeting m = [] {
    auto [near_end, far_end] = turns(1, 0.25);
    return meeting_of(near_end, far_end);
  }();
  return m;
}

// One track as its thread and live branch treat it: 48 kHz stereo blocks to
// 16 kHz mono chunks (the microphone conditioned). Each chunk carries the
// capture instant after its last sample, counted in the samples the
// resampler has released (as the track thread stamps them): the resampler
// releases its output in bursts, and a chunk stamped with the block it came
// out in would seem to start a hole in the capture whenever a burst began.
class Track {
 public:
  Track(TrackKind kind, const std::vector<float>& source, bool condition) : kind_(kind), source_(source) {
    auto rs = cap::make_stream_resampler(kDeviceRate, 16000, kBlockFrames);
    if (!rs) std::abort();
    resampler_ = std::move(*rs);
    if (condition) {
      high_pass_ = std::make_unique<cap::HighPassFilter>(80.0f, 16000.0f);
      auto n = cap::LoudnessNormalizer::create(1, 16000);
      if (n) normalizer_ = std::move(*n);
    }
  }
  // Converts the block at `block`; appends finished 20 ms chunks to `out`,
  // stamped on the timeline that starts at `start`.
  void step(std::size_t block, double start, std::vector<PipelineChunk>& out) {
    const std::size_t per_loop = source_.size() / (2 * kBlockFrames);
    const float* at = source_.data() + (block % per_loop) * 2 * kBlockFrames;
    cap::mix_to_mono({at, 2 * kBlockFrames}, 2, mono_);
    if (!resampler_->process(mono_, pending_).ok()) std::abort();
    while (pending_.size() >= kChunk16k) {
      std::vector<float> chunk(pending_.begin(), pending_.begin() + kChunk16k);
      pending_.erase(pending_.begin(), pending_.begin() + kChunk16k);
      if (high_pass_) chunk = high_pass_->process(chunk);
      if (normalizer_) chunk = normalizer_->process(chunk);
      emitted_ += kChunk16k;
      PipelineChunk c;
      c.samples = std::move(chunk);
      c.timestamp = start + static_cast<double>(emitted_) / 16000.0;
      c.source = kind_;
      out.push_back(std::move(c));
    }
  }

 private:
  TrackKind kind_;
  const std::vector<float>& source_;
  std::unique_ptr<cap::BlockResampler> resampler_;
  std::unique_ptr<cap::HighPassFilter> high_pass_;
  std::unique_ptr<cap::LoudnessNormalizer> normalizer_;
  std::vector<float> mono_, pending_;
  std::uint64_t emitted_ = 0;  // 16 kHz samples handed out in chunks
};

// The speech segments a run sent to transcription, folded into one number
// (FNV-1a over each one's source, label, start and samples, bit for bit), so
// that two builds can be shown to cut the same segments from a meeting.
struct SegmentDigest {
  std::size_t count = 0;
  std::uint64_t hash = 0xcbf29ce484222325ull;
  void add_bytes(const void* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      hash ^= static_cast<const unsigned char*>(p)[i];
      hash *= 0x100000001b3ull;
    }
  }
  void add(const PipelineChunk& c) {
    ++count;
    const auto source = static_cast<int>(c.source);
    add_bytes(&source, sizeof source);
    const std::string label = c.label.value_or("");
    add_bytes(label.data(), label.size());
    add_bytes(&c.timestamp, sizeof c.timestamp);
    add_bytes(c.samples.data(), c.samples.size() * sizeof(float));
  }
};

// Runs `blocks` 10 ms blocks of both tracks; with `pipeline` the chunks go
// to it (the feeder keeps at most ~1 s queued), else they are dropped.
void run_blocks(const Meeting& m, std::size_t blocks, corvane::Sender<PipelineChunk>* pipeline,
                const std::function<void(std::size_t minute)>& at_minute) {
  Track mic(TrackKind::Microphone, m.mic, true), sys(TrackKind::System, m.system, false);
  std::vector<PipelineChunk> out;
  const std::size_t blocks_per_minute = 60 * 100;
  for (std::size_t b = 0; b < blocks; ++b) {
    mic.step(b, 1000.0, out);
    sys.step(b, 1000.0, out);
    if (pipeline) {
      for (auto& c : out) pipeline->send(std::move(c));
      while (pipeline->depth() > 100) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    out.clear();
    if ((b + 1) % blocks_per_minute == 0 && at_minute) at_minute((b + 1) / blocks_per_minute);
  }
}

void BM_LivePathChannelMode(benchmark::State& state, const Meeting& (*which)()) {
  const int total_minutes = minutes();
  const std::size_t blocks = static_cast<std::size_t>(total_minutes) * 60 * 100;
  const double audio_s = total_minutes * 60.0;
  const Meeting& m = which();  // generated outside the measurement
  for (auto _ : state) {
    // Reference: the track-side conversion alone.
    const double ref0 = cpu_seconds();
    run_blocks(m, blocks, nullptr, {});
    const double reference = cpu_seconds() - ref0;

    const std::filesystem::path cfg = std::filesystem::temp_directory_path() / "corvane-bench-capture";
    std::filesystem::create_directories(cfg);
    cap::vad::set_vad_config_path(cfg);
    corvane::Sender<PipelineChunk> input;
    cap::PipelineHooks hooks;
    hooks.set_pipeline_sender = [&input](corvane::Sender<PipelineChunk> s) { input = std::move(s); };
    auto [speech_tx, speech_rx] = corvane::make_channel<PipelineChunk>();
    SegmentDigest segments;
    {
      cap::AudioPipelineManager manager(hooks);
      cap::PipelineStart start;
      start.outputs.transcription = speech_tx;
      start.speaker_config = corvane::config::SpeakerIdentificationConfig{};
      start.mic = {"Bench Microphone", corvane::audio::devices::ConnectionType::Wired};
      start.system = {"Bench Speaker", corvane::audio::devices::ConnectionType::Wired};
      if (!manager.start(std::move(start)).ok()) {
        state.SkipWithError("the pipeline did not start");
        return;
      }
      speech_tx.reset();
      const double live0 = cpu_seconds();
      run_blocks(m, blocks, &input, [&](std::size_t minute) {
        while (auto c = speech_rx.try_recv()) segments.add(*c);
        if (minute == 1 || minute == 10 || minute == 60) {
          auto [rss, hwm] = rss_mib();
          state.counters["rss_mib_" + std::to_string(minute) + "min"] = rss;
          state.counters["peak_rss_mib_" + std::to_string(minute) + "min"] = hwm;
        }
      });
      manager.flush(std::chrono::seconds(30));
      const double pipeline = thread_cpu_seconds("corvane-pipelin");
      input.reset();
      manager.stop(std::chrono::seconds(30));
      const double live = cpu_seconds() - live0;
      while (auto c = speech_rx.try_recv()) segments.add(*c);
      state.counters["cpu_s_per_audio_s"] = live / audio_s;
      state.counters["reference_cpu_s_per_audio_s"] = reference / audio_s;
      state.counters["pipeline_thread_cpu_s_per_audio_s"] = pipeline / audio_s;
      state.counters["ratio_to_reference"] = reference > 0 ? live / reference : 0.0;
      state.counters["speech_segments"] = static_cast<double>(segments.count);
      state.counters["audio_minutes"] = total_minutes;
      std::printf("live path (%s): %.4f CPU s per audio s (target 0.015; the pipeline thread %.4f); reference "
                  "(track conversion) %.4f; ratio %.1f; %zu speech segments, digest %016llx\n",
                  which == &meeting ? "both sides talking" : "taking turns", live / audio_s, pipeline / audio_s,
                  reference / audio_s, reference > 0 ? live / reference : 0.0, segments.count,
                  static_cast<unsigned long long>(segments.hash));
    }
  }
}
BENCHMARK_CAPTURE(BM_LivePathChannelMode, both_sides_talking, &meeting)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LivePathChannelMode, taking_turns, &turn_taking_meeting)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ---- the truth tracks' forcing to disk ----

int truth_seconds() {
  if (const char* v = std::getenv("CORVANE_BENCH_TRUTH_SECONDS")) return std::max(5, std::atoi(v));
  return 60;
}

std::filesystem::path truth_dir() {
  if (const char* v = std::getenv("CORVANE_BENCH_TRUTH_DIR")) return v;
  return std::filesystem::current_path() / "bench-truth";
}

struct TruthRun {
  double cpu_s = 0;
  corvane::audio::persistence::TruthWriter::SyncStats stats;
};

// Both tracks' raw copy written in real time (10 ms blocks, as the track
// threads hand it over) for `seconds`, forced to disk every `cadence`.
TruthRun run_truth(int seconds, std::chrono::milliseconds cadence, const std::filesystem::path& folder) {
  namespace ap = corvane::audio::persistence;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto feed = cap::TruthFeed::create();
  feed->open();
  auto mic = feed->attach(TrackKind::Microphone);
  auto sys = feed->attach(TrackKind::System);
  ap::TruthWriter::Options options;
  options.sync_every = cadence;
  auto writer = ap::TruthWriter::spawn(feed, folder, ap::posix_truth_file_factory(), {}, options);
  TruthRun r;
  if (!writer) return r;
  std::vector<float> block(160);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.2f * std::sin(static_cast<float>(i) * 0.3f);
  const double cpu0 = cpu_seconds();
  auto next = std::chrono::steady_clock::now();
  const std::uint64_t blocks = static_cast<std::uint64_t>(seconds) * 100;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t ns = 1'000'000'000'000 + b * 10'000'000;
    for (auto* track : {&mic, &sys}) {
      if (b % 100 == 0) track->push(cap::Anchor{ns, b * 480, b * 160});
      track->push(cap::TruthSamples{block});
    }
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  r.stats = writer->sync_stats();
  feed->finish();
  writer->wait_finished(std::chrono::seconds(30));
  r.cpu_s = cpu_seconds() - cpu0;
  std::filesystem::remove_all(folder);
  return r;
}

void BM_TruthSync(benchmark::State& state) {
  const int seconds = truth_seconds();
  const auto folder = truth_dir();
  std::filesystem::create_directories(folder);
  struct statfs fs {};
  const bool ram_disk = ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
  if (ram_disk) state.SkipWithError("the truth folder is on a RAM disk: its fsync costs nothing");
  for (auto _ : state) {
    const TruthRun every_second = run_truth(seconds, std::chrono::seconds(1), folder / "every-second");
    const TruthRun reference = run_truth(seconds, std::chrono::seconds(5), folder / "every-5-seconds");
    auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const double per_audio_s = every_second.cpu_s / seconds, ref_per_audio_s = reference.cpu_s / seconds;
    const double sync_ms_per_s = ms(every_second.stats.busy) / seconds;
    state.counters["cpu_s_per_audio_s"] = per_audio_s;
    state.counters["reference_5s_cpu_s_per_audio_s"] = ref_per_audio_s;
    state.counters["extra_cpu_s_per_audio_s"] = per_audio_s - ref_per_audio_s;
    state.counters["fsync_ms_per_audio_s"] = sync_ms_per_s;
    state.counters["reference_5s_fsync_ms_per_audio_s"] = ms(reference.stats.busy) / seconds;
    state.counters["slowest_round_ms"] = ms(every_second.stats.longest);
    state.counters["widest_unsynced_span_ms"] = ms(every_second.stats.widest_gap);
    std::printf("truth sync every 1 s: %.5f CPU s per audio s (every 5 s: %.5f; difference %+.5f); fsync %.2f ms per "
                "audio s (every 5 s: %.2f), %llu rounds, slowest %.1f ms; widest span without a completed round "
                "%.0f ms (every 5 s: %.0f ms); %d s of two tracks in %s\n",
                per_audio_s, ref_per_audio_s, per_audio_s - ref_per_audio_s, sync_ms_per_s,
                ms(reference.stats.busy) / seconds, static_cast<unsigned long long>(every_second.stats.rounds),
                ms(every_second.stats.longest), ms(every_second.stats.widest_gap), ms(reference.stats.widest_gap),
                seconds, folder.c_str());
  }
  std::error_code ec;
  std::filesystem::remove(folder, ec);  // only when the runs left it empty
}
BENCHMARK(BM_TruthSync)->Iterations(1)->Unit(benchmark::kSecond);

// The two costly stages alone, per unit of audio they handle.

// `detectors` Silero detectors at 16 kHz, each running `chunks` 30 ms chunks
// of noise in turn per iteration.
void run_silero(benchmark::State& state, int detectors, int chunks) {
  std::vector<std::unique_ptr<cap::vad::SpeechModel>> models;
  for (int i = 0; i < detectors; ++i) {
    auto model = cap::vad::make_silero_model(16000);
    if (!model) {
      state.SkipWithError("no Silero model");
      return;
    }
    models.push_back(std::move(*model));
  }
  std::mt19937 gen(4);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> chunk(480);
  for (auto& x : chunk) x = d(gen);
  for (auto _ : state)
    for (auto& model : models)
      for (int i = 0; i < chunks; ++i) benchmark::DoNotOptimize(model->speech_probability(chunk));
  state.counters["cpu_s_per_audio_s"] = benchmark::Counter(
      0.030 * chunks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SileroChunk(benchmark::State& state) { run_silero(state, 1, 1); }
BENCHMARK(BM_SileroChunk)->Unit(benchmark::kMicrosecond);

// The two channels' detectors as the pipeline runs them: four chunks of the
// microphone's, then four of the system's (a 120 ms pair), per iteration.
void BM_SileroTwoChannels(benchmark::State& state) { run_silero(state, 2, 4); }
BENCHMARK(BM_SileroTwoChannels)->Unit(benchmark::kMicrosecond);

void BM_Aec3Pair(benchmark::State& state) {
  auto aec = cap::aec::AecProcessor::create(16000);
  if (!aec) {
    state.SkipWithError("no AEC3");
    return;
  }
  std::mt19937 gen(5);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> mic(1920), sys(1920);
  for (auto& x : mic) x = d(gen);
  for (auto& x : sys) x = d(gen);
  for (auto _ : state) benchmark::DoNotOptimize((*aec)->process(mic, sys));
  state.counters["cpu_s_per_audio_s"] = benchmark::Counter(0.120, benchmark::Counter::kIsIterationInvariantRate |
                                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_Aec3Pair)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
