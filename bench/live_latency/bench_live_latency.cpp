// How long a user waits for a sentence's line in the live transcript.
//
// espeak-ng sentences with pauses between them are fed in real time the way
// a sound server delivers a call: 10 ms buffers of 48 kHz stereo written into
// the capture rings of a microphone track and a system-output track. From
// there everything is the recording's own live path: the track threads,
// the live branches (high-pass, loudness normaliser), the pipeline in channel
// mode (AEC joiner, echo canceller, a speech detector per channel with the
// default VAD settings, echo gate), the transcription task and its engine, up
// to the "transcript-update" event. The sentences take turns on the two
// sides, and the microphone hears the far end at -10 dB, 50 ms late.
//
// For every sentence: the time from the capture instant of its last voiced
// sample (the end of its last 10 ms window within 30 dB of its loudest) to
// the "transcript-update" of the segment that carries it. Two engines, one
// after the other: an OpenAI-compatible service on 127.0.0.1 (it answers at
// once), and the generated Whisper model of the tests (random weights, wider
// than the tests' so that its lines pass the confidence and duplicate
// filters; the tests' decoding bounds: one thread, 16 tokens, about a short
// sentence's words, since a random model never ends a window, and no
// temperature fallback). CORVANE_BENCH_THREADS sets the engine's threads.
//
// Printed per engine: "speech end to transcript: p50 X s, p95 Y s", then
// where the time goes, from the instants at which the segment left the
// pipeline (a pass-through on the pipeline's speech channel) and at which the
// worker finished each segment ("transcription-progress"):
//   speech detector  last voiced sample -> segment out of the pipeline, in
//                    two parts: the hang-over it heard in the audio (the
//                    segment's end where its timestamp places it on the
//                    recording's timeline, minus the last voiced sample's
//                    place), beside the part of it that the VAD settings fix
//                    (silence longer than the redemption time, then the
//                    smoothing's hang-over frames), and the capture path (the
//                    rest: the track thread's poll, the live branch, the
//                    joiner's frames, the thread hand-overs);
//   queueing         segment out -> the worker free for it (the previous
//                    segment's end);
//   engine           worker start -> the event (the engine call, the filters,
//                    the emission).
// With the load of the machine (/proc/loadavg). CORVANE_BENCH_SENTENCES sets
// how many sentences each engine hears (default 20, about 100 s each);
// CORVANE_BENCH_LOG names a folder for the program's log (its "logs" file,
// verbose with CORVANE_DEBUG_LOG=1); CORVANE_BENCH_VERBOSE prints every
// sentence's figures.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/channel_flags.hpp"
#include "audio/capture/live_branch.hpp"
#include "audio/capture/pipeline.hpp"
#include "audio/capture/track.hpp"
#include "audio/capture/vad/config.hpp"
#include "audio/transcription/drain.hpp"
#include "audio/transcription/services.hpp"
#include "audio/transcription/task.hpp"
#include "config/records.hpp"
#include "core/child_process.hpp"
#include "core/event_sink.hpp"
#include "core/logging_setup.hpp"
#include "fake_recording.hpp"
#include "model_file.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace fs = std::filesystem;
namespace cap = corvane::audio::capture;
namespace tx = corvane::audio::transcription;
using namespace corvane;
using cap::PipelineChunk;
using cap::TrackKind;
using json = nlohmann::ordered_json;

namespace {

constexpr std::uint32_t kDeviceRate = 48000;
constexpr std::size_t kPacketFrames = 480;  // 10 ms
constexpr std::uint64_t kPacketNs = 10'000'000;
constexpr float kEchoGain = 0.316f;                    // -10 dB
constexpr std::size_t kEchoDelay = kDeviceRate / 20;  // 50 ms
constexpr double kVoicedBelowPeak = 0.0316;           // -30 dB
// The tests' model shape, with weights that make its texts confident and
// different from one sentence to the next (see WhisperModelShape): with the
// tests' flat weights every line would fall to the confidence filter.
constexpr const char* kWhisperModel = "ggml-tiny-test.bin";
constexpr float kWeightSpread = 0.4f;
constexpr float kTokenEmbeddingSpread = 0.5f;

const char* const kSentences[] = {
    "Good morning everyone, let's get started with the weekly review.",
    "The budget for the next quarter is almost final.",
    "Can you share the slides after the meeting?",
    "We moved the release date to the end of the month.",
    "The new hire starts on Monday in the design team.",
    "Sales grew by twelve percent since the last report.",
    "I will send the contract to legal this afternoon.",
    "Please check the numbers in the second table.",
    "The customer asked for a demo next Thursday.",
    "Our servers were down for ten minutes last night.",
    "Let's keep the discussion short and focused today.",
    "The marketing plan needs one more round of edits.",
    "Who is taking notes for this call?",
    "The office will be closed on the public holiday.",
    "We need a decision on the vendor by Friday.",
    "The test results look much better than last week.",
    "Remember to update the risk list before the review.",
    "I agree, we should ask the finance team first.",
    "The training session is booked for next month.",
    "Thanks everyone, that's all for today.",
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_live_latency: %s\n", what.c_str());
  std::exit(1);
}

int sentence_count() {
  const char* v = std::getenv("CORVANE_BENCH_SENTENCES");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 20;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", a, b, c);
  return buf;
}

// ---- the call ----

// A sentence as espeak-ng says it, mono at the device rate.
std::vector<float> speak(const std::string& text) {
  RunLimits limits;
  limits.timeout = std::chrono::minutes(1);
  auto wav = run_child({"/usr/bin/espeak-ng", {"--stdout", "-s", "160", text}}, std::nullopt, limits);
  if (!wav || !wav->exited_ok()) die("espeak-ng failed");
  auto raw = run_child({"/usr/bin/sox", {"-t", "wav", "-", "-t", "raw", "-r", std::to_string(kDeviceRate), "-c", "1",
                                         "-b", "16", "-e", "signed-integer", "-"}},
                       wav->out, limits);
  if (!raw || !raw->exited_ok()) die("sox failed");
  std::vector<float> out(raw->out.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, raw->out.data() + 2 * i, 2);
    out[i] = static_cast<float>(s) / 32768.0f;
  }
  float peak = 0.0f;
  for (float x : out) peak = std::max(peak, std::fabs(x));
  if (peak <= 0.0f) die("espeak-ng said nothing");
  for (float& x : out) x *= 0.4f / peak;
  return out;
}

struct Sentence {
  TrackKind side = TrackKind::Microphone;
  std::size_t first_voiced = 0;  // device frames on the call's timeline
  std::size_t last_voiced = 0;
};

struct Call {
  std::vector<float> mic, system;  // mono at the device rate
  std::vector<Sentence> sentences;
};

// The voiced extent of a sentence: its 10 ms windows within 30 dB of the loudest.
std::pair<std::size_t, std::size_t> voiced_extent(const std::vector<float>& x) {
  std::vector<double> rms;
  for (std::size_t at = 0; at + kPacketFrames <= x.size(); at += kPacketFrames) {
    double sum = 0;
    for (std::size_t i = at; i < at + kPacketFrames; ++i) sum += static_cast<double>(x[i]) * x[i];
    rms.push_back(std::sqrt(sum / kPacketFrames));
  }
  const double floor = *std::max_element(rms.begin(), rms.end()) * kVoicedBelowPeak;
  std::size_t first = 0, last = 0;
  while (first < rms.size() && rms[first] < floor) ++first;
  for (std::size_t w = 0; w < rms.size(); ++w)
    if (rms[w] >= floor) last = w;
  return {first * kPacketFrames, (last + 1) * kPacketFrames - 1};
}

// Sentences taking turns, 1.6 to 2.2 s apart; the room's noise in the
// microphone, and the far end's echo in it.
Call make_call(int count) {
  Call call;
  const std::size_t lead = kDeviceRate * 3 / 2;
  std::vector<std::vector<float>> said;
  for (int i = 0; i < count; ++i) said.push_back(speak(kSentences[i % std::size(kSentences)]));
  std::size_t total = lead + 3 * kDeviceRate;
  for (int i = 0; i < count; ++i) total += said[i].size() + kDeviceRate * 22 / 10;
  call.mic.assign(total, 0.0f);
  call.system.assign(total, 0.0f);
  std::size_t at = lead;
  for (int i = 0; i < count; ++i) {
    const auto& s = said[i];
    Sentence sentence;
    sentence.side = i % 2 == 0 ? TrackKind::Microphone : TrackKind::System;
    auto& track = sentence.side == TrackKind::Microphone ? call.mic : call.system;
    std::copy(s.begin(), s.end(), track.begin() + static_cast<std::ptrdiff_t>(at));
    const auto [first, last] = voiced_extent(s);
    sentence.first_voiced = at + first;
    sentence.last_voiced = at + last;
    call.sentences.push_back(sentence);
    at += s.size() + kDeviceRate * (16 + 3 * (i % 3)) / 10;
  }
  std::mt19937 gen(7);
  std::normal_distribution<float> room(0.0f, 0.0005f);
  for (std::size_t i = 0; i < total; ++i) {
    const float echo = i >= kEchoDelay ? kEchoGain * call.system[i - kEchoDelay] : 0.0f;
    call.mic[i] += echo + room(gen);
  }
  return call;
}

const Call& the_call() {
  static const Call call = make_call(sentence_count());
  return call;
}

// ---- the loopback OpenAI-compatible service ----

// Answers every transcription request at once with a line of its own.
class LoopbackService {
 public:
  LoopbackService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      die("the loopback service could not listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = in.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::size_t length = 0;
    if (auto at = head.find("content-length:"); at != std::string::npos)
      length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    while (in.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string text = "Line " + std::to_string(++served_) + " of the call.";
    const std::string body =
        json{{"text", text},
             {"segments", json::array({json{{"text", text}, {"start", 0}, {"end", 1}, {"avg_logprob", -0.1}}})},
             {"words", json::array()}}
            .dump();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  int served_ = 0;  // the serving thread's
  std::thread thread_;
};

// ---- the Whisper engine on the tests' generated model ----

// A folder of this run under the temporary folder, removed at the end.
struct ScratchDir {
  fs::path path;
  explicit ScratchDir(const std::string& name)
      : path(fs::temp_directory_path() / ("corvane-bench-live-latency-" + std::to_string(::getpid()) + "-" + name)) {
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::shared_ptr<whisper_engine::WhisperEngine> whisper_engine_on_test_model(const fs::path& dir) {
  const fs::path file = dir / "custom" / kWhisperModel;
  fs::create_directories(file.parent_path());
  test::WhisperModelShape shape;
  shape.weight_spread = kWeightSpread;
  shape.token_embedding_spread = kTokenEmbeddingSpread;
  test::write_whisper_model(file, shape);
  whisper_engine::EngineOptions o;
  const char* threads = std::getenv("CORVANE_BENCH_THREADS");
  o.tuning.threads = threads && std::atoi(threads) > 0 ? std::atoi(threads) : 1;
  o.tuning.max_tokens = 16;
  o.tuning.temperature_inc = 0.0f;
  auto engine = whisper_engine::WhisperEngine::create(dir, std::move(o));
  if (!engine) die(engine.error().message);
  (*engine)->discover_model_infos();
  if (auto r = (*engine)->load_model(std::string("custom:") + kWhisperModel, false); !r) die(r.error().message);
  return *engine;
}

// ---- one recording's live path ----

std::uint64_t now_ns() { return cap::monotonic_ns(); }

// The events the worker emits, each with the instant it was emitted.
class TimedSink final : public EventSink {
 public:
  struct Seen {
    std::uint64_t at_ns;
    std::string name;
    json payload;
  };
  void emit(std::string_view name, const json& payload) noexcept override {
    if (name != "transcript-update" && name != "transcription-progress") return;
    const std::uint64_t at = now_ns();
    std::lock_guard lk(mu_);
    seen_.push_back({at, std::string(name), payload});
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

// A speech segment as it left the pipeline.
struct SegmentOut {
  std::uint64_t at_ns;
  double start_s;
  double end_s;
  std::optional<std::string> label;
};

struct Run {
  std::vector<SegmentOut> segments;     // in the order the worker takes them
  std::vector<TimedSink::Seen> events;  // in emission order
  std::vector<std::uint64_t> pushed_ns;  // when each 10 ms buffer was written
};

// Writes the call into both tracks' capture rings in real time; `pushed_ns`
// gets the instant each buffer was written (its last frame's capture instant).
void feed(const Call& call, cap::CaptureRingWriter& mic, cap::CaptureRingWriter& system,
          std::vector<std::uint64_t>& pushed_ns) {
  const std::size_t packets = call.mic.size() / kPacketFrames;
  pushed_ns.assign(packets, 0);
  std::vector<float> buf(2 * kPacketFrames);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t p = 0; p < packets; ++p) {
    next += std::chrono::nanoseconds(kPacketNs);
    std::this_thread::sleep_until(next);
    const std::uint64_t at = now_ns();
    for (auto [track, writer] : {std::pair{&call.mic, &mic}, std::pair{&call.system, &system}}) {
      for (std::size_t i = 0; i < kPacketFrames; ++i) {
        const float x = (*track)[p * kPacketFrames + i];
        buf[2 * i] = x;
        buf[2 * i + 1] = 0.95f * x;
      }
      writer->push(buf.data(), buf.size(), at - kPacketNs);
    }
    pushed_ns[p] = at;
  }
}

Run record_call(const Call& call, const tx::TranscriptionServices& base_services, std::shared_ptr<TimedSink> sink) {
  ScratchDir config_dir("config");
  cap::vad::set_vad_config_path(config_dir.path);  // no vad_config.json: the defaults users start with
  cap::reset_channel_flags();
  tx::reset_transcription_session_state();

  Run run;
  std::mutex seg_mu;
  auto [speech_tx, speech_rx] = make_channel<PipelineChunk>();
  auto [task_tx, task_rx] = make_channel<PipelineChunk>();
  tx::TranscriptionServices services = base_services;
  services.events = sink;
  auto task = tx::TranscriptionTask::start(services, {}, std::move(task_rx));
  // A pass-through on the pipeline's speech channel: notes when each segment leaves the pipeline.
  std::thread relay([&, rx = std::move(speech_rx), out = std::move(task_tx)]() mutable {
    while (auto c = rx.recv()) {
      const double len = static_cast<double>(c->samples.size()) / std::max<std::uint32_t>(c->sample_rate, 1);
      {
        std::lock_guard lk(seg_mu);
        run.segments.push_back({now_ns(), c->timestamp, c->timestamp + len, c->label});
      }
      (void)out.send(std::move(*c));
    }
  });

  // The recording's other outputs, read and let go as its savers would.
  std::vector<Receiver<PipelineChunk>> saved;
  cap::PipelineStart start;
  for (auto* out : {&start.outputs.mixed, &start.outputs.mic, &start.outputs.system, &start.outputs.mic_post_aec}) {
    auto [t, r] = make_channel<PipelineChunk>();
    *out = std::move(t);
    saved.push_back(std::move(r));
  }
  std::atomic<bool> saving{true};
  std::thread savers([&] {
    while (saving.load()) {
      for (auto& r : saved)
        while (r.try_recv()) {
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::mutex sender_mu;
  Sender<PipelineChunk> state_sender;
  cap::PipelineHooks hooks;
  hooks.set_pipeline_sender = [&](Sender<PipelineChunk> s) {
    std::lock_guard lk(sender_mu);
    state_sender = std::move(s);
  };
  {
    cap::AudioPipelineManager manager(hooks);
    start.outputs.transcription = std::move(speech_tx);
    start.mic = {"Bench Microphone", audio::devices::ConnectionType::Wired};
    start.system = {"Bench Speakers", audio::devices::ConnectionType::Wired};
    start.speaker_config = config::SpeakerIdentificationConfig{};
    if (!manager.start(std::move(start)).ok()) die("the pipeline did not start");

    cap::LiveBranchHooks live;
    live.send_to_pipeline = [&](PipelineChunk c) -> Status {
      std::lock_guard lk(sender_mu);
      if (!state_sender.valid()) return Error::unavailable("Audio pipeline not ready");
      if (!state_sender.send(std::move(c))) return Error::failed("channel closed");
      return ok_status();
    };
    auto rec = std::make_shared<cap::testing::FakeRecording>();
    rec->truth_feed()->close();  // no truth writer runs here
    auto spec = [](TrackKind kind) {
      cap::TrackSpec s;
      s.device_name = kind == TrackKind::Microphone ? "Bench Microphone" : "Bench Speakers";
      s.sample_rate = kDeviceRate;
      s.channels = 2;
      s.kind = kind;
      return s;
    };
    auto mic = cap::spawn_track_thread(spec(TrackKind::Microphone), rec, cap::live_branch_starter(live));
    auto system = cap::spawn_track_thread(spec(TrackKind::System), rec, cap::live_branch_starter(live));
    {
      auto mic_writer = mic->take_ring_writer();
      auto system_writer = system->take_ring_writer();
      if (!mic_writer || !system_writer) die("no capture ring");
      feed(call, *mic_writer, *system_writer, run.pushed_ns);
    }

    // The stop: the streams let go of their rings (above), the rest of the
    // audio goes through, the tracks and the input are let go.
    mic.reset();
    system.reset();
    manager.flush(std::chrono::seconds(30));
    {
      std::lock_guard lk(sender_mu);
      state_sender.reset();
    }
    manager.stop(std::chrono::seconds(30));
  }
  relay.join();
  if (task->wait(std::chrono::minutes(5)) != tx::TranscriptionTask::WaitEnd::Finished)
    die("the transcription task did not finish");
  saving = false;
  savers.join();
  run.events = sink->seen();
  return run;
}

// ---- the figures ----

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

struct Figures {
  std::vector<double> total, detector, queueing, engine;
  std::vector<double> heard, capture_path;  // the detector's wait: in the audio, and in getting there
  int sentences = 0;
};

// The capture instant of device frame `frame` of the call.
double capture_s(const Run& run, std::size_t frame) {
  const std::size_t p = std::min(frame / kPacketFrames, run.pushed_ns.size() - 1);
  const double first = static_cast<double>(run.pushed_ns[p] - kPacketNs) / 1e9;
  return first + static_cast<double>(frame - p * kPacketFrames + 1) / kDeviceRate;
}

Figures figures_of(const Call& call, const Run& run) {
  Figures f;
  f.sentences = static_cast<int>(call.sentences.size());
  // When the worker finished each segment: its progress event (a segment the
  // filters rejected has none).
  std::vector<std::optional<double>> done(run.segments.size());
  std::vector<std::optional<double>> update_at(run.segments.size());
  for (const auto& e : run.events) {
    const double at = static_cast<double>(e.at_ns) / 1e9;
    if (e.name == "transcription-progress") {
      const auto n = e.payload.value("chunks_completed", std::uint64_t{0});
      if (n >= 1 && n <= done.size()) done[n - 1] = at;
    } else {
      const double start = e.payload.value("audio_start_time", -1.0);
      for (std::size_t k = 0; k < run.segments.size(); ++k)
        if (run.segments[k].start_s == start && !update_at[k]) {
          update_at[k] = at;
          break;
        }
    }
  }
  for (const auto& s : call.sentences) {
    const double from = static_cast<double>(s.first_voiced) / kDeviceRate;
    const double to = static_cast<double>(s.last_voiced) / kDeviceRate;
    const std::string side = std::string(cap::track_label(s.side));
    // The last segment of this side that holds part of the sentence: the user
    // has its line once that one is shown.
    std::optional<std::size_t> carrier;
    for (std::size_t k = 0; k < run.segments.size(); ++k) {
      const auto& seg = run.segments[k];
      if (seg.label && *seg.label != side) continue;
      if (seg.end_s > from && seg.start_s < to) carrier = k;
    }
    if (!carrier || !update_at[*carrier]) continue;
    const std::size_t k = *carrier;
    const double spoken = capture_s(run, s.last_voiced);
    const double out = static_cast<double>(run.segments[k].at_ns) / 1e9;
    double free = out;
    if (k > 0 && done[k - 1]) free = std::max(out, *done[k - 1]);
    f.total.push_back(*update_at[k] - spoken);
    f.detector.push_back(out - spoken);
    // The segment ends where the detector let the speech go: what lies after
    // the last voiced sample is the hang-over it heard; the rest of its wait
    // went on bringing the audio to it.
    const double heard = run.segments[k].end_s - static_cast<double>(s.last_voiced + 1) / kDeviceRate;
    f.heard.push_back(heard);
    if (std::getenv("CORVANE_BENCH_VERBOSE"))
      std::printf("  sentence at %.2f s (%s): segment %.2f-%.2f s, line after %.2f s (hang-over %.2f s)\n", to,
                  side.c_str(), run.segments[k].start_s, run.segments[k].end_s, *update_at[k] - spoken, heard);
    f.capture_path.push_back(out - spoken - heard);
    f.queueing.push_back(free - out);
    f.engine.push_back(*update_at[k] - free);
  }
  return f;
}

// The part of the detector's wait that its settings fix: the Silero session
// ends a speech once its silence is longer than the redemption time (whole
// 30 ms chunks), and the smoothing layer ends it on its hang-over frame count.
double configured_hangover_s() {
  const config::VadConfigData d;
  constexpr double kChunkS = 0.030;
  const double silero = std::floor(d.redemption_time_ms / 30.0 + 1.0) * kChunkS;
  const double smoothing = static_cast<double>(std::max<std::uint64_t>(d.hangover_frames, 2) - 1) * kChunkS;
  return silero + smoothing;
}

void report(benchmark::State& state, const char* engine, const Figures& f) {
  const auto n = f.total.size();
  auto p50 = [](const std::vector<double>& v) { return percentile(v, 0.50); };
  auto p95 = [](const std::vector<double>& v) { return percentile(v, 0.95); };
  std::printf("%s: speech end to transcript: p50 %.2f s, p95 %.2f s (%zu of %d sentences; load %s)\n", engine,
              p50(f.total), p95(f.total), n, f.sentences, load_average().c_str());
  std::printf("  speech detector p50 %.2f s, p95 %.2f s: its hang-over in the audio p50 %.2f s, p95 %.2f s (the VAD "
              "settings fix %.2f s of it), the capture path p50 %.3f s, p95 %.3f s\n",
              p50(f.detector), p95(f.detector), p50(f.heard), p95(f.heard), configured_hangover_s(),
              p50(f.capture_path), p95(f.capture_path));
  std::printf("  queueing p50 %.3f s, p95 %.3f s; engine p50 %.2f s, p95 %.2f s\n", p50(f.queueing), p95(f.queueing),
              p50(f.engine), p95(f.engine));
  std::fflush(stdout);
  state.counters["p50_s"] = p50(f.total);
  state.counters["p95_s"] = p95(f.total);
  state.counters["detector_p95_s"] = p95(f.detector);
  state.counters["hangover_p95_s"] = p95(f.heard);
  state.counters["capture_path_p95_s"] = p95(f.capture_path);
  state.counters["queueing_p95_s"] = p95(f.queueing);
  state.counters["engine_p95_s"] = p95(f.engine);
  state.counters["sentences_with_line"] = static_cast<double>(n);
  if (static_cast<int>(n) < f.sentences)
    std::printf("  %d sentence(s) got no line of their own\n", f.sentences - static_cast<int>(n));
}

tx::TranscriptionServices services_for(tx::TranscriptConfig config, std::shared_ptr<tx::EngineSlots> slots) {
  tx::TranscriptionServices s;
  s.engines = std::move(slots);
  s.read_config = [config]() -> Result<std::optional<tx::TranscriptConfig>> { return std::optional(config); };
  return s;
}

void BM_OpenAiCompatibleService(benchmark::State& state) {
  const Call& call = the_call();
  LoopbackService service;
  tx::TranscriptConfig config;
  config.provider = std::string(tx::kProviderOpenAiCompatible);
  config.model = "whisper-1";
  config.base_url = service.base_url();
  for (auto _ : state) {
    const Run run = record_call(call, services_for(config, std::make_shared<tx::EngineSlots>()),
                                std::make_shared<TimedSink>());
    report(state, "loopback OpenAI-compatible service", figures_of(call, run));
  }
}
BENCHMARK(BM_OpenAiCompatibleService)->Iterations(1)->Unit(benchmark::kSecond);

void BM_GeneratedWhisperModel(benchmark::State& state) {
  const Call& call = the_call();
  auto slots = std::make_shared<tx::EngineSlots>();
  ScratchDir models("models");
  slots->install(tx::LocalEngineKind::Whisper, whisper_engine_on_test_model(models.path / "models"));
  const tx::TranscriptConfig config{std::string(tx::kProviderLocalWhisper), std::string("custom:") + kWhisperModel};
  for (auto _ : state) {
    const Run run = record_call(call, services_for(config, slots), std::make_shared<TimedSink>());
    report(state, "generated Whisper model", figures_of(call, run));
  }
}
BENCHMARK(BM_GeneratedWhisperModel)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("CORVANE_BENCH_LOG"); dir && *dir) {
    if (auto st = log::init_file_logging(dir); !st) die("no log file: " + st.error().message);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  log::shutdown_logging();
  return 0;
}
