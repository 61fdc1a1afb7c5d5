#include "audio/capture/track.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <future>
#include <limits>
#include <thread>

#include "audio/capture/track_recording.hpp"
#include "audio/devices/device_types.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kLog = "app_lib::audio::capture::track_thread";
constexpr std::uint64_t kNsPerSec = 1'000'000'000;
// Conversion failures are logged at most this often (the count is exact).
constexpr std::uint64_t kUnconvertedWarnEveryMs = 10'000;
// A packet starting this much later than the previous one ended is a hole in
// the capture, even when no frame number is missing.
constexpr std::uint64_t kClockGapNs = 100'000'000;

using SteadyClock = std::chrono::steady_clock;

std::uint64_t wall_ms_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t output_position(std::uint64_t frame, std::uint64_t base_frame, std::uint64_t base_position,
                              std::uint32_t base_rate) {
  const unsigned __int128 rate = std::max<std::uint32_t>(base_rate, 1);
  const unsigned __int128 delta = frame > base_frame ? frame - base_frame : 0;
  return base_position + static_cast<std::uint64_t>((delta * kPipelineRate + rate / 2) / rate);
}

// ---- event log ----

void TrackEventLog::record(const TrackEvent& event) {
  truth_.push(to_truth_item(event));
  std::lock_guard lk(mu_);
  if (events_.size() < kMaxEvents) events_.push_back(event);
}

std::vector<TrackEvent> TrackEventLog::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

// ---- what the handle and the thread share ----

struct TrackHandle::Shared {
  std::atomic<std::uint64_t> pending_xruns{0};
  std::atomic<bool> has_errors{false};
  std::mutex errors_mu;
  std::vector<StreamError> errors;  // guarded by errors_mu
};

struct TrackHandle::Join {
  std::thread thread;
  std::future<int> done;
};

namespace {

// The thread's own state: everything here is touched by the track thread only.
class TrackThread {
 public:
  TrackThread(TrackSpec spec, std::shared_ptr<TrackRecording> recording, CaptureRingReader reader,
              std::shared_ptr<TrackEventLog> events, std::shared_ptr<LiveQueue> live,
              std::shared_ptr<std::atomic<std::uint32_t>> rate_cell, std::shared_ptr<TrackHandle::Shared> shared,
              TrackOptions options)
      : spec_(std::move(spec)),
        pseudonym_(pseudonymize_device_name(spec_.device_name)),
        recording_(std::move(recording)),
        liveness_(recording_->liveness(spec_.kind)),
        reader_(std::move(reader)),
        channels_(reader_.channels()),
        events_(std::move(events)),
        live_(std::move(live)),
        rate_cell_(std::move(rate_cell)),
        shared_(std::move(shared)),
        opt_(std::move(options)),
        device_rate_(spec_.sample_rate),
        base_rate_(std::max<std::uint32_t>(spec_.sample_rate, 1)),
        stall_watch_(spec_.kind == TrackKind::Microphone),
        zero_watch_(spec_.kind == TrackKind::Microphone),
        wake_seen_(recording_->wake_generation()) {
    acc_.reserve(2 * kResamplerBlock);
    needs_resample_ = device_rate_ != kPipelineRate;
    if (needs_resample_) resampler_ = create_resampler(device_rate_);
  }

  int run();

 private:
  std::unique_ptr<BlockResampler> create_resampler(std::uint32_t rate);
  Result<std::vector<float>> one_shot(std::span<const float> mono, std::uint32_t rate);
  SteadyClock::time_point now() const { return opt_.now ? opt_.now() : SteadyClock::now(); }
  std::uint64_t position(std::uint64_t frame) const {
    return output_position(frame, base_frame_, base_pos_, base_rate_);
  }
  std::uint32_t rate_now() const { return std::max<std::uint32_t>(rate_cell_->load(std::memory_order_relaxed), 1); }

  void handle_stream_errors();
  void process_packet(const PacketRecord& rec);
  void rate_changed(std::uint32_t new_rate, const PacketRecord& rec);
  void convert(const PacketRecord& rec);
  void convert_one_shot(std::span<const float> mono, std::uint64_t capture_ns);
  void drain_resampler();
  std::uint64_t input_capture_ns(double input_index) const;
  void lose(std::uint64_t samples, std::uint64_t from_ns, std::uint64_t to_ns, const std::string& why);
  void emit(std::uint64_t capture_ns);
  void idle_checks();
  void report_stall(const char* reason);

  TrackSpec spec_;
  std::string pseudonym_;
  std::shared_ptr<TrackRecording> recording_;
  TrackLiveness& liveness_;
  CaptureRingReader reader_;
  std::uint16_t channels_;
  std::shared_ptr<TrackEventLog> events_;
  std::shared_ptr<LiveQueue> live_;
  std::shared_ptr<std::atomic<std::uint32_t>> rate_cell_;
  std::shared_ptr<TrackHandle::Shared> shared_;
  TrackOptions opt_;

  // Timing.
  std::optional<std::uint64_t> expected_frame_, last_anchor_frame_;
  bool anchor_due_ = false;
  std::uint32_t device_rate_;
  std::uint64_t base_frame_ = 0, base_pos_ = 0;
  std::uint32_t base_rate_;
  std::uint64_t expected_next_ns_ = 0;
  bool paused_seen_ = false;

  // Conversion. The persistent resampler takes fixed blocks from `acc_`;
  // `segments_` remembers where each packet starts in the resampler's input
  // (and when it was captured), so every output chunk gets the capture
  // instant of its first sample despite the filter's delay.
  bool needs_resample_ = false;
  std::unique_ptr<BlockResampler> resampler_;
  std::vector<float> acc_;
  std::uint64_t fed_ = 0;      // input samples given to the resampler
  std::uint64_t emitted_ = 0;  // output samples it gave back
  struct Segment {
    std::uint64_t input_index;
    std::uint64_t capture_ns;
  };
  std::deque<Segment> segments_;
  std::uint64_t last_unconverted_warn_ms_ = 0;

  // Watches.
  std::optional<SteadyClock::time_point> armed_at_, last_packet_at_;
  std::optional<SteadyClock::time_point> last_poll_;  // the latest idle check's time
  std::uint64_t zero_run_frames_ = 0;
  bool stall_watch_, zero_watch_, stall_reported_ = false;
  std::uint64_t last_live_warning_ms_ = 0;
  std::uint64_t wake_seen_;
  std::uint32_t zero_runs_ = 0;

  // Buffers reused from packet to packet.
  std::vector<float> raw_, mono_, out_;
};

std::unique_ptr<BlockResampler> TrackThread::create_resampler(std::uint32_t rate) {
  auto r = opt_.make_resampler ? opt_.make_resampler(rate) : make_stream_resampler(rate, kPipelineRate, kResamplerBlock);
  if (!r) {
    CV_WARN(kLog, " Failed to create persistent resampler: {}, will use fallback", r.error().message);
    return nullptr;
  }
  CV_INFO(kLog, " Persistent resampler initialized for '{}' ({}Hz → {}Hz, chunk_size={})", pseudonym_, rate,
          kPipelineRate, kResamplerBlock);
  return std::move(r).value();
}

Result<std::vector<float>> TrackThread::one_shot(std::span<const float> mono, std::uint32_t rate) {
  return opt_.one_shot ? opt_.one_shot(mono, rate) : resample_audio(mono, rate, kPipelineRate);
}

int TrackThread::run() {
  for (;;) {
    const bool stop = events_->stop.load();
    handle_stream_errors();
    while (auto rec = reader_.read_packet(raw_)) process_packet(*rec);
    // Every packet written before the stop was seen has been processed.
    if (stop) break;
    idle_checks();
    // The device callback cannot wake us without a lock or a system call,
    // so the thread polls its rings.
    std::this_thread::sleep_for(kTrackPoll);
  }
  drain_resampler();
  CV_INFO(kLog, "Track thread for {} ended", track_display(spec_.kind));
  return 0;
}

void TrackThread::handle_stream_errors() {
  for (std::uint64_t n = shared_->pending_xruns.exchange(0); n > 0; --n)
    detect_device_disconnect(spec_.kind, *recording_, spec_.device_name, *events_, xrun_error());
  if (!shared_->has_errors.load(std::memory_order_acquire)) return;
  std::vector<StreamError> errors;
  {
    std::lock_guard lk(shared_->errors_mu);
    errors.swap(shared_->errors);
    shared_->has_errors.store(false, std::memory_order_release);
  }
  for (const auto& e : errors) detect_device_disconnect(spec_.kind, *recording_, spec_.device_name, *events_, e);
}

void TrackThread::process_packet(const PacketRecord& rec) {
  const TrackKind kind = spec_.kind;
  const bool first = !last_packet_at_;
  last_packet_at_ = now();
  stall_reported_ = false;
  if (first && recording_->track_counters(kind).status == TrackSupervisorStatus::Restarting) {
    // A restarted track's first packet closes the gap its restart left.
    const std::uint64_t prev = liveness_.last_capture_ns.load();
    std::uint64_t gap_ms = 0;
    if (prev != 0 && prev < rec.capture_ns) {
      gap_ms = (rec.capture_ns - prev) / 1'000'000;
      events_->record(Gap{GapCause::RestartGap, prev, rec.capture_ns});
    } else {
      const std::uint64_t wall = wall_ms_now();
      std::uint64_t since = liveness_.last_packet_wall_ms.load();
      if (since == 0) since = recording_->started_at_wall_ms().value_or(wall);
      gap_ms = wall > since ? wall - since : 0;
    }
    recording_->track_recovered_gap(kind, gap_ms);
  }
  liveness_.last_packet_wall_ms.store(std::max<std::uint64_t>(wall_ms_now(), 1));
  liveness_.last_capture_ns.store(rec.capture_ns);
  if (!recording_->is_recording()) return;
  events_->last_capture_ns.store(rec.capture_ns);

  if (recording_->is_paused()) {
    if (!paused_seen_) {
      paused_seen_ = true;
      events_->record(Paused{rec.capture_ns, position(rec.first_frame)});
    }
    events_->paused_frames.fetch_add(rec.frames);
    expected_frame_ = rec.first_frame + rec.frames;
    expected_next_ns_ = saturating_add(rec.capture_ns, std::uint64_t{rec.frames} * kNsPerSec / rate_now());
    return;
  }
  if (paused_seen_) {
    paused_seen_ = false;
    events_->record(Resumed{rec.capture_ns, position(rec.first_frame)});
    anchor_due_ = true;
  }
  if (expected_frame_ && rec.first_frame > *expected_frame_) {
    events_->record(Gap{GapCause::MissingFrames, expected_next_ns_, rec.capture_ns});
    anchor_due_ = true;
  } else if (expected_frame_ && rec.capture_ns > expected_next_ns_ + kClockGapNs) {
    // No frame is missing, but the device delivered nothing for a while (a
    // suspended source resumes where it stopped counting): the same hole on
    // the capture clock.
    events_->record(Gap{GapCause::MissingFrames, expected_next_ns_, rec.capture_ns});
    anchor_due_ = true;
  }
  const std::uint32_t cell = rate_cell_->load(std::memory_order_relaxed);
  if (cell != 0 && cell != device_rate_) rate_changed(cell, rec);

  const bool armed = events_->health_checks_armed.load(std::memory_order_relaxed);
  // A NaN compares unequal to 0 and so counts as sound.
  const bool sound = std::any_of(raw_.begin(), raw_.end(), [](float s) { return s != 0.0f; });
  if (zero_watch_ && armed) {
    if (sound) {
      zero_run_frames_ = 0;
      liveness_.zero_run_flag.store(false);
    } else {
      zero_run_frames_ = saturating_add(zero_run_frames_, rec.frames);
      if (zero_run_frames_ >= std::uint64_t{kZeroRunSeconds} * device_rate_ && !liveness_.zero_run_flag.exchange(true)) {
        if (zero_runs_ < std::numeric_limits<std::uint32_t>::max()) ++zero_runs_;
        CV_WARN(kLog, "[TRACK] {} {} (run {} on this stream): logged only, no restart", track_label(kind),
                "exact-zero samples for 5 s", zero_runs_);
      }
    }
  }
  if (armed && sound) {
    recording_->track_resumed(kind);
    if (kind == TrackKind::System) recording_->take_stream_flag();
  }

  const std::uint32_t rate = rate_now();
  if (!last_anchor_frame_ || anchor_due_ || rec.first_frame - *last_anchor_frame_ >= rate) {
    events_->record(Anchor{rec.capture_ns, rec.first_frame, position(rec.first_frame)});
    last_anchor_frame_ = rec.first_frame;
    anchor_due_ = false;
  }
  expected_frame_ = rec.first_frame + rec.frames;
  expected_next_ns_ = saturating_add(rec.capture_ns, std::uint64_t{rec.frames} * kNsPerSec / rate);

  mix_to_mono(raw_, channels_, mono_);
  convert(rec);
}

void TrackThread::rate_changed(std::uint32_t new_rate, const PacketRecord& rec) {
  const std::uint32_t old_rate = device_rate_;
  // What the old resampler still holds was captured at the old rate: send it
  // on before the timeline changes rate, rather than dropping it.
  drain_resampler();
  needs_resample_ = new_rate != kPipelineRate;
  resampler_ = needs_resample_ ? create_resampler(new_rate) : nullptr;
  device_rate_ = new_rate;
  const std::uint64_t p = position(rec.first_frame);
  base_frame_ = rec.first_frame;
  base_pos_ = p;
  base_rate_ = std::max<std::uint32_t>(new_rate, 1);
  events_->record(RateChanged{old_rate, new_rate, rec.capture_ns, p});
  CV_WARN(kLog, "[TRACK] {} device rate changed {} Hz -> {} Hz; resampler rebuilt", track_display(spec_.kind),
          old_rate, new_rate);
}

// The capture instant of the resampler's input sample `input_index`.
std::uint64_t TrackThread::input_capture_ns(double input_index) const {
  if (segments_.empty()) return 0;
  auto it = std::upper_bound(segments_.begin(), segments_.end(), input_index,
                             [](double v, const Segment& s) { return v < static_cast<double>(s.input_index); });
  if (it != segments_.begin()) --it;
  const double offset = std::max(0.0, input_index - static_cast<double>(it->input_index));
  return it->capture_ns + static_cast<std::uint64_t>(offset * kNsPerSec / device_rate_);
}

void TrackThread::convert(const PacketRecord& rec) {
  if (!needs_resample_) {
    out_.assign(mono_.begin(), mono_.end());
    emit(rec.capture_ns);
    return;
  }
  if (!resampler_) {
    convert_one_shot(mono_, rec.capture_ns);
    return;
  }
  segments_.push_back({fed_ + acc_.size(), rec.capture_ns});
  acc_.insert(acc_.end(), mono_.begin(), mono_.end());
  const double first_input = static_cast<double>(emitted_) * device_rate_ / kPipelineRate;
  const std::uint64_t first_ns = input_capture_ns(first_input);
  out_.clear();
  std::size_t consumed = 0;
  while (acc_.size() - consumed >= kResamplerBlock) {
    const std::span<const float> block(acc_.data() + consumed, kResamplerBlock);
    if (auto st = resampler_->process(block, out_); !st) {
      CV_WARN(kLog, " Persistent resampler processing failed: {}", st.error().message);
      // The block is lost and counted. The resampler's state is now unknown:
      // the rest of this track goes through the one-shot conversion.
      const std::uint64_t from = input_capture_ns(static_cast<double>(fed_ + consumed));
      const std::uint64_t to = input_capture_ns(static_cast<double>(fed_ + consumed + kResamplerBlock));
      lose(kResamplerBlock, from, to, st.error().message);
      consumed += kResamplerBlock;
      const std::uint64_t rest_ns = input_capture_ns(static_cast<double>(fed_ + consumed));
      std::vector<float> rest(acc_.begin() + static_cast<std::ptrdiff_t>(consumed), acc_.end());
      resampler_.reset();
      acc_.clear();
      segments_.clear();
      fed_ = emitted_ = 0;
      emit(first_ns);
      convert_one_shot(rest, rest_ns);
      return;
    }
    consumed += kResamplerBlock;
  }
  acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(consumed));
  fed_ += consumed;
  emitted_ += out_.size();
  // Segments wholly before the next output sample are no longer needed.
  const double next_input = static_cast<double>(emitted_) * device_rate_ / kPipelineRate;
  while (segments_.size() > 1 && static_cast<double>(segments_[1].input_index) <= next_input) segments_.pop_front();
  emit(first_ns);
}

void TrackThread::convert_one_shot(std::span<const float> mono, std::uint64_t capture_ns) {
  if (mono.empty()) return;
  auto r = one_shot(mono, device_rate_);
  if (!r) {
    const std::uint64_t to = capture_ns + mono.size() * kNsPerSec / std::max<std::uint32_t>(device_rate_, 1);
    lose(mono.size(), capture_ns, to, r.error().message);
    return;
  }
  out_ = std::move(r).value();
  emit(capture_ns);
}

// Sends on what the persistent resampler still holds: the tail of its input
// and the filter's delay. At a rate change and at the end of the thread.
void TrackThread::drain_resampler() {
  if (!resampler_) return;
  const double first_input = static_cast<double>(emitted_) * device_rate_ / kPipelineRate;
  const std::uint64_t first_ns = input_capture_ns(first_input);
  out_.clear();
  Status st = resampler_->process(acc_, out_);
  if (st) st = resampler_->flush(out_);
  if (!st) {
    CV_WARN(kLog, " Persistent resampler processing failed: {}", st.error().message);
    const std::uint64_t from = input_capture_ns(static_cast<double>(fed_));
    lose(acc_.size(), from, from + acc_.size() * kNsPerSec / std::max<std::uint32_t>(device_rate_, 1),
         st.error().message);
    out_.clear();
  }
  acc_.clear();
  segments_.clear();
  fed_ = emitted_ = 0;
  emit(first_ns);
}

// Audio that could not be converted: counted, recorded as a gap and logged,
// never handed on at the device rate.
void TrackThread::lose(std::uint64_t samples, std::uint64_t from_ns, std::uint64_t to_ns, const std::string& why) {
  if (samples == 0) return;
  const std::uint64_t total = events_->unconverted_samples.fetch_add(samples) + samples;
  events_->record(Gap{GapCause::Unconverted, from_ns, to_ns});
  anchor_due_ = true;
  const std::uint64_t now_ms = wall_ms_now();
  if (last_unconverted_warn_ms_ == 0 || now_ms - last_unconverted_warn_ms_ >= kUnconvertedWarnEveryMs) {
    last_unconverted_warn_ms_ = now_ms;
    CV_WARN(kLog, "[TRACK] {} {} samples at {} Hz could not be resampled ({}): left out as a gap, {} in total",
            track_label(spec_.kind), samples, device_rate_, why, total);
  }
}

void TrackThread::emit(std::uint64_t capture_ns) {
  if (out_.empty()) return;
  events_->truth().push(TruthSamples{out_});
  double recording_time = 0.0;
  if (auto start = recording_->capture_started_at())
    recording_time = std::chrono::duration<double>(std::chrono::system_clock::now() - *start).count();
  const std::uint64_t evicted =
      live_->push(LiveChunk{std::move(out_), static_cast<double>(capture_ns) / kNsPerSec, recording_time});
  out_ = {};
  if (evicted == 0) return;
  const std::uint64_t now_ms = wall_ms_now();
  if (now_ms - last_live_warning_ms_ >= static_cast<std::uint64_t>(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(kLiveWarnEvery).count())) {
    last_live_warning_ms_ = now_ms;
    CV_WARN(kLog,
            "[LIVE_QUEUE] {} dropped {} oldest samples (queue cap reached), session total {}: missing from the saved "
            "recording and the transcript until gap-fill",
            track_display(spec_.kind), evicted, live_->dropped_total());
  }
}

void TrackThread::idle_checks() {
  if (!recording_->is_recording()) return;
  if (recording_->asleep()) {
    if (!paused_seen_ && recording_->is_paused() && expected_frame_) {
      paused_seen_ = true;
      events_->record(Paused{expected_next_ns_, position(*expected_frame_)});
    }
    return;
  }
  // The wake is looked at before the clock is read: a wake that comes in
  // between is seen at the next poll, whose time is then not older than it.
  const std::uint64_t wake = recording_->wake_generation();
  const auto t = now();
  // A poll a stall's length after the one before: this thread itself stood
  // still (the program was stopped, a debugger held it, the machine was
  // suspended), and the packets of that time wait in the ring. The timers
  // start again, as at a wake, rather than report the standstill as the
  // stream's.
  const auto stood = last_poll_ ? t - *last_poll_ : SteadyClock::duration::zero();
  last_poll_ = t;
  const bool stood_still = stood >= kStallAfter;
  if (wake != wake_seen_ || stood_still) {
    if (armed_at_) armed_at_ = t;
    if (last_packet_at_) last_packet_at_ = t;
    stall_reported_ = false;
  }
  if (stood_still)
    CV_INFO(kLog, "[TRACK] {} thread stood still for {} ms: stall timer re-armed", track_label(spec_.kind),
            std::chrono::duration_cast<std::chrono::milliseconds>(stood).count());
  if (wake != wake_seen_) {
    wake_seen_ = wake;
    zero_run_frames_ = 0;
    CV_INFO(kLog, "[POWER] {} detectors re-armed at the wake", track_label(spec_.kind));
  }
  if (events_->stream_started.load() && !armed_at_) armed_at_ = t;
  if (!stall_watch_ || stall_reported_) return;
  if (last_packet_at_) {
    if (t - *last_packet_at_ >= kStallAfter) {
      stall_reported_ = true;
      // A restarting or failed track is already being dealt with.
      if (recording_->track_counters(spec_.kind).status == TrackSupervisorStatus::Active)
        report_stall("no packet for 3 s");
    }
  } else if (armed_at_ && t - *armed_at_ >= kStallAfter) {
    stall_reported_ = true;
    report_stall("no first packet within 3 s");
  }
}

void TrackThread::report_stall(const char* reason) {
  CV_WARN(kLog, "[TRACK] {} {}: reporting a track failure", track_label(spec_.kind), reason);
  recording_->report_track_failure(spec_.kind, AudioError::StreamFailed);
}

// The thread entry: runs the loop, turns an escaping exception into a track
// failure of this track only, and always signals completion.
void track_thread_main(std::shared_ptr<TrackThread> state, std::shared_ptr<TrackRecording> recording, TrackKind kind,
                       std::promise<int> done) {
  pthread_setname_np(pthread_self(), "corvane-track");
  int result = 0;
  try {
    result = state->run();
  } catch (...) {
    CV_ERROR(kLog, "[TRACK] {} track thread panicked: reporting a track failure", track_label(kind));
    try {
      recording->report_track_failure(kind, AudioError::StreamFailed);
    } catch (...) {
    }
  }
  state.reset();
  done.set_value(result);
}

}  // namespace

// ---- handle ----

TrackHandle::~TrackHandle() {
  join();
  if (live_branch_) live_branch_->stop();
}

Result<CaptureRingWriter> TrackHandle::take_ring_writer() {
  std::lock_guard lk(writer_mu_);
  if (!writer_) return Error::conflict("Capture ring was already taken");
  CaptureRingWriter w = std::move(*writer_);
  writer_.reset();
  return w;
}

void TrackHandle::note_xrun() noexcept { shared_->pending_xruns.fetch_add(1, std::memory_order_relaxed); }

void TrackHandle::note_stream_error(StreamError error) {
  {
    std::lock_guard lk(shared_->errors_mu);
    shared_->errors.push_back(std::move(error));
    shared_->has_errors.store(true, std::memory_order_release);
  }
}

bool TrackHandle::has_thread() const {
  std::lock_guard lk(join_mu_);
  return join_ != nullptr;
}

void TrackHandle::join() {
  events_->stop.store(true);
  std::unique_ptr<Join> j;
  {
    std::lock_guard lk(join_mu_);
    j = std::move(join_);
  }
  if (!j) return;
  if (j->thread.get_id() == std::this_thread::get_id()) {
    // Dropped from its own thread (a handler that should have deferred the
    // stop): the loop sees the stop flag and ends by itself.
    j->thread.detach();
    return;
  }
  if (j->done.wait_for(join_timeout_) == std::future_status::ready) {
    j->thread.join();
    return;
  }
  CV_WARN(kLog, "Track thread did not drain within {}s; letting it go",
          std::chrono::duration<double>(join_timeout_).count());
  // The thread owns its state through shared pointers and ends on its own.
  j->thread.detach();
}

std::shared_ptr<TrackHandle> spawn_track_thread(TrackSpec spec, std::shared_ptr<TrackRecording> recording,
                                                const LiveBranchStarter& live_branch, TrackOptions options) {
  auto rings = CaptureRings::create(spec.sample_rate, spec.channels);
  auto handle = std::shared_ptr<TrackHandle>(new TrackHandle());
  handle->kind_ = spec.kind;
  handle->device_name_ = spec.device_name;
  handle->join_timeout_ = options.join_timeout;
  handle->stats_ = rings.stats;
  handle->writer_ = std::make_unique<CaptureRingWriter>(std::move(rings.writer));
  handle->rate_ = std::make_shared<std::atomic<std::uint32_t>>(spec.sample_rate);
  handle->live_ = std::make_shared<LiveQueue>(spec.kind, recording->live_drop_counter());
  if (live_branch) handle->live_branch_ = live_branch(handle->live_, spec.device_name, spec.kind);
  auto feed = recording->truth_feed();
  handle->events_ = std::make_shared<TrackEventLog>(feed ? feed->attach(spec.kind) : TruthFeedHandle{});
  handle->shared_ = std::make_shared<TrackHandle::Shared>();

  const std::string pseudonym = pseudonymize_device_name(spec.device_name);
  const auto type = devices::detect_device_type(spec.device_name, kResamplerBlock, spec.sample_rate);
  const std::string_view label = track_display(spec.kind);
  if (spec.sample_rate == kPipelineRate) {
    CV_INFO(kLog, " [{}] Audio device '{}' ({}) uses {} Hz (matches pipeline)", label, pseudonym,
            devices::to_string(type), spec.sample_rate);
  } else {
    CV_WARN(kLog, " SAMPLE RATE MISMATCH DETECTED ");
    CV_WARN(kLog, " [{}] Audio device '{}' ({}) reports {} Hz (pipeline expects {} Hz)", label, pseudonym,
            devices::to_string(type), spec.sample_rate, kPipelineRate);
    CV_WARN(kLog, " Automatic resampling will be applied: {} Hz → {} Hz", spec.sample_rate, kPipelineRate);
  }

  const TrackKind kind = spec.kind;
  auto state = std::make_shared<TrackThread>(std::move(spec), recording, std::move(rings.reader), handle->events_,
                                             handle->live_, handle->rate_, handle->shared_, std::move(options));
  std::promise<int> done;
  auto future = done.get_future();
  try {
    std::thread t(track_thread_main, std::move(state), recording, kind, std::move(done));
    handle->join_ = std::make_unique<TrackHandle::Join>(TrackHandle::Join{std::move(t), std::move(future)});
  } catch (const std::system_error& e) {
    CV_WARN(kLog, "Track thread could not start: {}", e.what());
  }
  return handle;
}

}  // namespace corvane::audio::capture
