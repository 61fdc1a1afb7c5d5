#include "audio/persistence/incremental_saver.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "audio/persistence/checkpoints.hpp"
#include "audio/persistence/encode.hpp"
#include "audio/persistence/metrics_clock.hpp"
#include "audio/persistence/mp4.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::persistence {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kLog = "app_lib::audio::incremental_saver";
constexpr std::uint64_t kCheckpointSeconds = 30;
// Unencoded input kept while FFmpeg cannot run (4.8 M samples, 19.2 MB).
constexpr std::uint64_t kMaxUnencodedSeconds = 300;
// Encoded audio kept while checkpoints cannot be written (AAC is small:
// an hour is some 25 MB).
constexpr std::uint64_t kMaxUnwrittenSeconds = 3600;
// Longest back-off between attempts, in seconds of incoming audio.
constexpr std::uint64_t kMaxBackoffSeconds = 30;
constexpr milliseconds kFinishTimeout{std::chrono::seconds(60)};
constexpr milliseconds kFinalWriteTimeout{std::chrono::seconds(120)};
constexpr unsigned kFileMode = 0600;
constexpr int kFinishAttempts = 3;
// Frames of audio fed again ahead of the restart point of a new encoder and
// left out of its output: the encoder settles on them, so its first kept
// frame joins the last frame of the one before as if one encoder ran on.
constexpr std::uint64_t kRestartOverlapFrames = 4;
constexpr std::uint64_t kRestartOverlap = kRestartOverlapFrames * kAacFrameSamples;

std::uint64_t backoff_samples(std::uint32_t rate, std::uint32_t attempts) {
  std::uint32_t exp = std::min<std::uint32_t>(attempts > 0 ? attempts - 1 : 0, 16);
  return std::uint64_t(rate) * std::min<std::uint64_t>(std::uint64_t(1) << exp, kMaxBackoffSeconds);
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

std::size_t bit_length(std::uint64_t v) {
  std::size_t b = 0;
  while (v) {
    ++b;
    v >>= 1;
  }
  return b;
}

// An encoded frame and the input sample its decode starts at (negative for
// the encoder priming ahead of the first sample).
struct QueuedFrame {
  AdtsFrame frame;
  std::int64_t start = 0;
};

// One FFmpeg run: where its input starts and how many leading frames the
// checkpoints leave out (the priming, and the overlap frame of a restart).
struct EncoderStream {
  std::uint64_t start = 0;
  std::uint32_t drop = 0;
  std::atomic<std::uint64_t> frames{0};
};

}  // namespace

struct IncrementalSaver::Impl : std::enable_shared_from_this<IncrementalSaver::Impl> {
  fs::path meeting_folder;
  fs::path checkpoints_folder;
  std::string final_file;
  std::uint32_t rate = 16000;
  std::uint64_t per_checkpoint = 0;
  Options opts;
  std::shared_ptr<SaveCounters> counters;

  // Feeding side: the feeding thread only, except `encoder`, which
  // `interrupt` reaches under enc_mu.
  std::mutex enc_mu;
  std::unique_ptr<AacStreamEncoder> encoder;  // replaced by the feeding thread under enc_mu
  std::vector<float> tail;                    // input from tail_start on, kept until encoded
  std::uint64_t tail_start = 0;
  std::uint64_t total_in = 0;
  std::uint32_t start_failures = 0;
  std::uint64_t next_start_at = 0;
  std::atomic<std::uint64_t> chunks_since_checkpoint{0};  // for the final checkpoint's log line
  std::atomic<bool> interrupted{false};
  std::atomic<bool> any_frame{false};
  std::atomic<std::uint64_t> covered{0};  // input samples the received frames decode

  // Checkpoint writing.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueuedFrame> frames;   // guarded by mu
  std::uint32_t checkpoint_count = 0;  // guarded by mu
  std::uint32_t write_failures = 0;    // guarded by mu
  std::uint64_t retry_at = 0;          // guarded by mu: covered input before the next attempt
  bool final_requested = false;        // guarded by mu
  std::uint64_t final_total = 0;       // guarded by mu
  bool final_done = false;             // guarded by mu
  std::optional<Error> final_error;    // guarded by mu
  bool stop_writer = false;            // guarded by mu
  std::optional<Error> unreported;     // guarded by mu: first failure since the last add_chunk
  std::thread writer;

  // ---------------------------------------------------------------- frames

  std::uint64_t queued_samples_locked() const {
    if (frames.empty()) return 0;
    std::uint64_t all = frames.size() * std::uint64_t(kAacFrameSamples);
    return frames.front().start < 0 ? all - kAacPrimingSamples : all;
  }
  // A checkpoint is due when the queue, less the newest frame it keeps back, holds 30 s.
  bool due_locked() const {
    return queued_samples_locked() >= per_checkpoint + kAacFrameSamples && covered.load() >= retry_at;
  }
  void note_failure_locked(Error e) {
    if (!unreported) unreported = std::move(e);
  }

  void on_frame(const std::shared_ptr<EncoderStream>& s, AdtsFrame frame) {
    std::uint64_t f = s->frames.fetch_add(1);
    if (f >= 1) {
      std::uint64_t end = s->start + f * kAacFrameSamples;
      std::uint64_t cur = covered.load();
      while (cur < end && !covered.compare_exchange_weak(cur, end)) {
      }
    }
    if (f < s->drop) return;
    std::int64_t start = static_cast<std::int64_t>(s->start) + (static_cast<std::int64_t>(f) - 1) * kAacFrameSamples;
    bool notify;
    {
      std::lock_guard lk(mu);
      frames.push_back({std::move(frame), start});
      any_frame = true;
      notify = due_locked();
    }
    if (notify) cv.notify_all();
  }

  // ---------------------------------------------------------------- writer thread

  void writer_loop() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop_writer || (final_requested ? !final_done : due_locked()); });
      if (final_requested && !final_done) {
        write_final_locked(lk);
        final_done = true;
        cv.notify_all();
        continue;
      }
      if (stop_writer) return;
      if (!final_requested && due_locked()) write_queued_locked(lk, std::nullopt);
    }
  }

  void write_final_locked(std::unique_lock<std::mutex>& lk) {
    while (!frames.empty() && frames.back().start >= static_cast<std::int64_t>(final_total)) frames.pop_back();
    // A writer that fell behind first writes the checkpoints that were due,
    // so the final one holds only the rest, as if it had kept up.
    while (due_locked())
      if (!write_queued_locked(lk, std::nullopt)) break;
    if (frames.empty()) return;
    std::int64_t last_real = static_cast<std::int64_t>(final_total) - frames.back().start;
    auto last_samples = static_cast<std::uint32_t>(std::clamp<std::int64_t>(last_real, 1, kAacFrameSamples));
    CV_INFO(kLog, "Saving final checkpoint with remaining {} chunks", chunks_since_checkpoint.load());
    counters->finalizing = true;
    if (!write_queued_locked(lk, last_samples)) final_error = unreported.value_or(Error::io("checkpoint not written"));
  }

  // Writes queued frames as the next checkpoint (the lock is released for
  // the file work). False when it failed; the frames are then queued again.
  // `final_last_samples` absent: a checkpoint while recording, which takes
  // the oldest frames up to the first that completes 30 s and leaves the rest
  // queued (the newest frame always stays: only the final checkpoint may end
  // on the stream's last, padded frame), so checkpoints are cut every 30 s
  // however late this thread wakes; present: the final one, which takes all
  // and whose last frame holds that many real samples.
  bool write_queued_locked(std::unique_lock<std::mutex>& lk, std::optional<std::uint32_t> final_last_samples) {
    std::deque<QueuedFrame> taken;
    if (final_last_samples) {
      taken.swap(frames);
    } else {
      std::uint64_t held = 0;
      while (held < per_checkpoint && frames.size() > 1) {
        held += frames.front().start < 0 ? kAacFrameSamples - kAacPrimingSamples : kAacFrameSamples;
        taken.push_back(std::move(frames.front()));
        frames.pop_front();
      }
    }
    std::uint32_t last_frame_samples = final_last_samples.value_or(kAacFrameSamples);
    std::uint32_t number = checkpoint_count;
    lk.unlock();

    AacTrack track;
    track.sample_rate = rate;
    track.start_skip = taken.front().start < 0 ? static_cast<std::uint32_t>(-taken.front().start) : 0;
    track.last_frame_samples = last_frame_samples;
    track.frames.reserve(taken.size());
    for (auto& q : taken) track.frames.push_back(std::move(q.frame));
    std::uint64_t samples = track.played_samples();
    std::string name = checkpoint_file_name(number);
    fs::path path = checkpoints_folder / name;
    auto t0 = Clock::now();
    AtomicWriteOptions wo;
    wo.mode = kFileMode;
    wo.temp_name = "." + name + ".tmp";
    auto written = write_file_atomically(path, build_aac_mp4(track), wo);
    bool ok = written.ok();
    std::string err = ok ? std::string() : written.error().message;
    std::uint64_t ms = elapsed_ms(t0);
    if (opts.ledger) opts.ledger({counters->ledger_channel, number + 1, samples, ms, ok});

    lk.lock();
    if (!ok) {
      ++counters->failed;
      // Back into the queue, ahead of what arrived meanwhile.
      for (std::size_t i = track.frames.size(); i-- > 0;)
        frames.push_front({std::move(track.frames[i]), taken[i].start});
      write_failures = write_failures == UINT32_MAX ? write_failures : write_failures + 1;
      retry_at = covered.load() + backoff_samples(rate, write_failures);
      drop_over_cap_locked();
      note_failure_locked(Error::io(fmt::format("Failed to write checkpoint {}: {}", path.string(), err)));
      return false;
    }
    counters->saved_samples += samples;
    ++counters->checkpoints;
    if (counters->finalizing) {
      counters->final_encode_ms = ms;
    } else {
      std::uint64_t cur = counters->max_encode_ms.load();
      while (cur < ms && !counters->max_encode_ms.compare_exchange_weak(cur, ms)) {
      }
      ++counters->encode_histogram[std::min<std::size_t>(bit_length(ms), SaveCounters::kEncodeBuckets - 1)];
    }
    write_failures = 0;
    retry_at = 0;
    checkpoint_count = number + 1;
    chunks_since_checkpoint = 0;
    CV_DEBUG(kLog, "Saved checkpoint {}: {:.2f}s of audio ({} samples)", checkpoint_count,
             static_cast<float>(samples) / static_cast<float>(rate), samples);
    return true;
  }

  void drop_over_cap_locked() {
    std::uint64_t cap = std::uint64_t(rate) * kMaxUnwrittenSeconds;
    std::uint64_t dropped = 0;
    while (queued_samples_locked() > cap) {
      dropped += frames.front().start < 0 ? 0 : kAacFrameSamples;
      frames.pop_front();
    }
    if (dropped) {
      counters->dropped_samples += dropped;
      CV_ERROR(kLog, "Checkpoints of {} keep failing: gave up {:.1f}s of the oldest unsaved audio", final_file,
               static_cast<double>(dropped) / rate);
    }
  }

  // ---------------------------------------------------------------- encoder

  void trim_tail() {
    // Keep what is not encoded yet, and the overlap of a restart before it.
    std::uint64_t keep_from = covered.load();
    keep_from = keep_from > kRestartOverlap ? keep_from - kRestartOverlap : 0;
    if (keep_from > tail_start) {
      std::uint64_t n = std::min<std::uint64_t>(keep_from - tail_start, tail.size());
      tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(n));
      tail_start += n;
    }
    std::uint64_t cap = std::uint64_t(rate) * kMaxUnencodedSeconds;
    if (tail.size() > cap) {
      std::uint64_t n = tail.size() - cap;
      tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(n));
      tail_start += n;
      std::uint64_t before = counters->dropped_samples.fetch_add(n);
      // One line per minute of audio given up, not one per chunk.
      std::uint64_t minute = std::uint64_t(rate) * 60;
      if (before / minute != (before + n) / minute || before == 0)
        CV_ERROR(kLog, "FFmpeg cannot encode {}: {:.1f}s of the oldest unencoded audio given up so far", final_file,
                 static_cast<double>(before + n) / rate);
    }
  }

  void drop_encoder() {
    std::unique_ptr<AacStreamEncoder> old;
    {
      std::lock_guard lk(enc_mu);
      old = std::move(encoder);
    }
    if (old) old->abort();  // joins its reader: every frame it delivered is queued
  }

  void report(Error e) {
    std::lock_guard lk(mu);
    note_failure_locked(std::move(e));
  }

  // Starts FFmpeg on the input not encoded yet and feeds it that input.
  bool start_encoder() {
    auto exe = opts.ffmpeg ? opts.ffmpeg() : std::nullopt;
    if (!exe) {
      ++start_failures;
      next_start_at = total_in + backoff_samples(rate, start_failures);
      report(Error::unavailable("FFmpeg not found. Please install FFmpeg to save recordings."));
      return false;
    }
    std::uint64_t restart = std::max(covered.load(), tail_start);
    auto s = std::make_shared<EncoderStream>();
    if (!any_frame) {
      s->start = restart;  // the first stream: its priming is hidden by the first checkpoint
      s->drop = 0;
    } else if (restart >= tail_start + kRestartOverlap && restart >= kRestartOverlap) {
      s->start = restart - kRestartOverlap;
      s->drop = 1 + kRestartOverlapFrames;  // the priming and the overlap
    } else {
      s->start = restart;
      s->drop = 1;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    auto enc = AacStreamEncoder::start(*exe, rate, [weak, s](AdtsFrame f) {
      if (auto self = weak.lock()) self->on_frame(s, std::move(f));
    });
    if (!enc) {
      ++start_failures;
      next_start_at = total_in + backoff_samples(rate, start_failures);
      report(enc.error());
      return false;
    }
    {
      std::lock_guard lk(enc_mu);
      encoder = std::move(*enc);
    }
    if (interrupted) encoder->kill_async();
    start_failures = 0;
    std::uint64_t from = s->start - tail_start;
    if (from < tail.size()) {
      auto st = encoder->feed(std::span<const float>(tail).subspan(from), opts.encoder_stall);
      if (!st && interrupted) {
        drop_encoder();  // stopped on purpose: the tail keeps the audio for the finalisation
        return false;
      }
      if (!st) {
        CV_WARN(kLog, "FFmpeg stopped taking audio for {}: {}; stderr: {}", final_file, st.error().message,
                redact_for_log(encoder->stderr_tail()));
        drop_encoder();
        report(Error::io("FFmpeg stopped taking audio: " + st.error().message));
        return false;
      }
    }
    return true;
  }

  void feed(std::span<const float> samples) {
    if (!encoder) {
      if (total_in >= next_start_at) start_encoder();  // feeds the whole unencoded tail, these samples included
      return;
    }
    auto st = encoder->feed(samples, opts.encoder_stall);
    if (st) return;
    if (interrupted) {
      // The stop freed this thread from an encoder that did not keep up: no
      // fault of the audio, which the tail keeps for the finalisation to encode.
      drop_encoder();
      return;
    }
    CV_WARN(kLog, "FFmpeg stopped taking audio for {}: {}; stderr: {}", final_file, st.error().message,
            redact_for_log(encoder->stderr_tail()));
    drop_encoder();
    report(Error::io("FFmpeg stopped taking audio: " + st.error().message));
    if (!interrupted) start_encoder();  // once at once; later attempts follow the back-off
  }

  Status take_unreported() {
    std::lock_guard lk(mu);
    if (!unreported) return ok_status();
    Error e = std::move(*unreported);
    unreported.reset();
    return e;
  }

  // Ends the encoder's input and waits for its last frames; restarts it on
  // what it left unencoded. True when all input is encoded.
  bool end_stream() {
    for (int attempt = 0; attempt < kFinishAttempts && covered.load() < total_in; ++attempt) {
      if (!encoder && !start_encoder()) break;
      auto st = encoder->finish(kFinishTimeout);
      if (!st)
        CV_WARN(kLog, "FFmpeg did not end the stream of {} cleanly: {}; stderr: {}", final_file, st.error().message,
                redact_for_log(encoder->stderr_tail()));
      drop_encoder();
    }
    drop_encoder();
    return covered.load() >= total_in;
  }
};

IncrementalSaver::IncrementalSaver() = default;

Result<std::shared_ptr<IncrementalSaver>> IncrementalSaver::create(fs::path meeting_folder, std::uint32_t sample_rate,
                                                                  std::string checkpoint_subfolder,
                                                                  std::string final_file, Options options) {
  fs::path folder = meeting_folder / checkpoint_subfolder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Error::not_found("Checkpoints directory does not exist: " + folder.string());
  std::shared_ptr<IncrementalSaver> saver(new IncrementalSaver());
  auto impl = std::make_shared<Impl>();
  impl->meeting_folder = std::move(meeting_folder);
  impl->checkpoints_folder = std::move(folder);
  impl->rate = sample_rate;
  impl->per_checkpoint = std::uint64_t(sample_rate) * kCheckpointSeconds;
  impl->counters = std::make_shared<SaveCounters>(sample_rate, ledger_channel_for(final_file));
  impl->final_file = std::move(final_file);
  impl->opts = std::move(options);
  Impl* raw = impl.get();
  impl->writer = std::thread([raw] { raw->writer_loop(); });
  saver->impl_ = std::move(impl);
  return saver;
}

IncrementalSaver::~IncrementalSaver() {
  if (!impl_) return;
  impl_->drop_encoder();
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop_writer = true;
  }
  impl_->cv.notify_all();
  if (impl_->writer.joinable()) impl_->writer.join();
}

std::shared_ptr<SaveCounters> IncrementalSaver::counters() const { return impl_->counters; }
const fs::path& IncrementalSaver::checkpoints_folder() const { return impl_->checkpoints_folder; }

std::optional<int> IncrementalSaver::encoder_pid() const {
  std::lock_guard lk(impl_->enc_mu);
  if (!impl_->encoder) return std::nullopt;
  return impl_->encoder->pid();
}

void IncrementalSaver::interrupt() {
  impl_->interrupted = true;
  std::lock_guard lk(impl_->enc_mu);
  if (impl_->encoder) impl_->encoder->kill_async();
}

Status IncrementalSaver::add_chunk(capture::PipelineChunk chunk) {
  Impl& d = *impl_;
  std::vector<float> samples = std::move(chunk.samples);
  d.counters->received_samples += samples.size();
  if (!samples.empty() && d.counters->first_audio_ms.load() == 0) {
    std::uint64_t expected = 0;
    d.counters->first_audio_ms.compare_exchange_strong(expected, std::max<std::uint64_t>(1, metrics_clock_ms()));
  }
  if (samples.empty()) return d.take_unreported();
  ++d.chunks_since_checkpoint;
  d.tail.insert(d.tail.end(), samples.begin(), samples.end());
  d.total_in += samples.size();
  if (!d.interrupted) d.feed(samples);
  d.trim_tail();
  return d.take_unreported();
}

Result<fs::path> IncrementalSaver::finalize() {
  Impl& d = *impl_;
  CV_INFO(kLog, "Finalizing incremental recording...");
  d.interrupted = false;  // from here on the stop itself drives the encoder
  bool all_encoded = d.end_stream();
  std::uint64_t encoded_end = std::min(d.covered.load(), d.total_in);
  if (!all_encoded) {
    std::uint64_t lost = d.total_in - encoded_end;
    d.counters->dropped_samples += lost;
    CV_ERROR(kLog, "{:.1f}s at the end of {} could not be encoded", static_cast<double>(lost) / d.rate, d.final_file);
  }

  std::optional<Error> final_error;
  {
    std::unique_lock lk(d.mu);
    d.final_total = encoded_end;
    d.final_requested = true;
    d.cv.notify_all();
    if (!d.cv.wait_for(lk, kFinalWriteTimeout, [&] { return d.final_done; })) {
      final_error = Error::timed_out("the final checkpoint was not written in time");
    } else if (d.final_error) {
      final_error = d.final_error;
    }
    d.stop_writer = true;
  }
  d.cv.notify_all();
  if (final_error) {
    // The writer may still be in the file write: leave it to the destructor.
    d.counters->save_failed = true;
    return *final_error;
  }
  if (d.writer.joinable()) d.writer.join();

  std::uint32_t count = 0;
  {
    std::lock_guard lk(d.mu);
    count = d.checkpoint_count;
    if (count == 0 && !all_encoded && d.unreported) {
      // Nothing was ever encoded: say why (FFmpeg missing, say).
      d.counters->save_failed = true;
      return *d.unreported;
    }
  }
  if (count == 0) return Error::not_found("No audio checkpoints to merge - recording may have failed");

  fs::path output = d.meeting_folder / d.final_file;
  auto join_start = Clock::now();
  auto fail = [&](Error e) -> Result<fs::path> {
    d.counters->merge_ms = elapsed_ms(join_start);
    d.counters->save_failed = true;
    return e;
  };
  CV_INFO(kLog, "Merging {} checkpoints into final audio file...", count);
  fs::path list = d.checkpoints_folder / kConcatList;
  std::string lines;
  for (std::uint32_t n = 0; n < count; ++n) {
    fs::path p = d.checkpoints_folder / checkpoint_file_name(n);
    std::error_code ec;
    if (!fs::exists(p, ec)) return fail(Error::not_found("Checkpoint file missing: " + p.string()));
    fs::path canonical = fs::canonical(p, ec);
    if (ec) return fail(Error::io(ec.message()));
    lines += concat_list_line(canonical);
  }
  AtomicWriteOptions wo;
  wo.mode = kFileMode;
  if (auto w = write_file_atomically(list, lines, wo); !w)
    return fail(Error::io(std::string("Failed to write ") + kConcatList + ": " + w.error().message));
  auto exe = d.opts.ffmpeg ? d.opts.ffmpeg() : std::nullopt;
  if (!exe) return fail(Error::unavailable("FFmpeg not found. Please install FFmpeg to finalize recordings."));
  CV_INFO(kLog, "Using FFmpeg at: {}", redact_path_for_log(*exe));
  double skip = join_start_skip(d.checkpoints_folder / checkpoint_file_name(0));
  auto merged = merge_checkpoints(*exe, list, output, skip, join_timeout(count));
  if (!merged) return fail(merged.error());
  CV_INFO(kLog, "Successfully merged {} checkpoints → {}", count, redact_path_for_log(output));
  d.counters->merge_ms = elapsed_ms(join_start);

  CV_INFO(kLog, "Cleaning up {} checkpoint files", count);
  if (auto synced = sync_file(output); !synced) {
    CV_WARN(kLog, "audio.mp4 was not synced to disk ({}); the checkpoints are kept", synced.error().message);
  } else {
    double checkpoints = checkpoints_duration_seconds(d.checkpoints_folder).value_or(std::numeric_limits<double>::infinity());
    double merged_s = mp4_duration_seconds(output).value_or(0.0);
    if (checkpoints <= merged_s + 1.0) {
      std::error_code ec;
      fs::remove_all(d.checkpoints_folder, ec);
      if (ec) CV_WARN(kLog, "Failed to clean up checkpoints directory: {}", ec.message());
    } else {
      CV_WARN(kLog, "[SAVE] checkpoints_kept file={} merged_s={:.1f} checkpoints_s={:.1f} short_s={:.1f}", d.final_file,
              merged_s, checkpoints, checkpoints - merged_s);
    }
  }
  CV_INFO(kLog, "Finalized recording: {}", redact_path_for_log(output));
  d.counters->finished = true;
  return output;
}

}  // namespace corvane::audio::persistence
