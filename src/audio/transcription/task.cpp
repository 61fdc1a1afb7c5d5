/*
 * Feeds speech segments through a transcription engine and emits the accepted lines as events,
 * using one task thread and one worker thread. The task thread builds the engine, starts the
 * worker and moves segments from the input channel to a work channel; the worker transcribes,
 * filters and emits them in order. Both threads and the owner share one Shared object, whose
 * atomics hold the counts and whose mutex and condition variable carry the state flags. After the
 * input ends, the task thread waits for the worker and compares queued with completed.
 * drain_transcription() puts a time budget on that ending.
 */
#include "audio/transcription/task.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "audio/transcription/emit.hpp"
#include "audio/transcription/filter.hpp"
#include "audio/transcription/selection.hpp"
#include "audio/transcription/session_state.hpp"
#include "audio/transcription/telemetry.hpp"
#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/records.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::transcription {

namespace {

using json = nlohmann::ordered_json;
using capture::TrackKind;
using Kind = TranscriptionError::Kind;
constexpr const char* kTarget = "app_lib::audio::transcription::batch::worker";
constexpr const char* kDrainTarget = "app_lib::audio::transcription_drain";

constexpr std::uint64_t kNumWorkers = 1;  // one worker: lines are emitted in segment order
constexpr std::uint32_t kTargetRate = 16000;
// Timeouts must follow one another without a break to count; see handle(), which also requires the
// input to be finished before it skips anything.
constexpr std::uint32_t kSkipAfterTimeouts = 3;
// Stands in for a missing confidence in the emitted update only; the filter is given the engine's
// optional value as it came.
constexpr float kDefaultConfidence = 0.85f;
constexpr int kAccountingAttempts = 10;
// Ten pauses of this length give a count mismatch about one second to settle before the task
// reports a loss.
constexpr auto kAccountingPause = std::chrono::milliseconds(100);
// Bounds how long a silent input can keep the intake loop from noticing abandon or intake_stop.
constexpr auto kIntakePoll = std::chrono::milliseconds(100);
constexpr auto kInputFinishedPause = std::chrono::milliseconds(1);
// With kStragglerAttempts this makes 200 x 5 ms, so the worker waits about one second in total.
constexpr auto kStragglerPause = std::chrono::milliseconds(5);
// A segment counted as queued that never reaches the worker cannot arrive
// later: the worker gives up after this long and the task reports the loss.
constexpr int kStragglerAttempts = 200;
constexpr const char* kSkippedUnresponsive =
    "The transcription engine stopped answering; the rest of the recording was not sent to it";

// Linux accepts at most 15 characters plus the terminator, and "corvane-tx-work" uses all 15. A
// longer name is refused with an error code, which is dropped here, so the thread would just keep
// its old name.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

struct Counters {
  // Raised by the intake before it sends a segment on; control markers are not counted.
  std::atomic<std::uint64_t> queued{0};
  // Held by shared_ptr because the same counter is handed to publish_completed_chunk_counter() and
  // later withdrawn by passing this pointer again.
  std::shared_ptr<std::atomic<std::uint64_t>> completed = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> emitted{0};
  // Set once the task thread will send nothing more. The worker reads it to tell a final empty
  // receive from a passing one, and to decide whether skipping after timeouts is allowed.
  std::atomic<bool> input_finished{false};
  // One counter per reason a segment gave no transcript line. engine_error also takes the segments
  // skipped without being sent, and model_unavailable takes both a model found unloaded beforehand
  // and one lost during the call.
  struct {
    std::atomic<std::uint64_t> asr_empty{0}, low_conf{0}, hallucination{0}, duplicate{0}, audio_too_short{0},
        model_unavailable{0}, engine_error{0}, emit_error{0};
  } drops;
};

// Milliseconds on the recording's time line: rounded half away from zero,
// negative values as 0, values beyond the range as the largest.
std::uint64_t to_millis(double seconds) {
  // 0.0625 s is 62.5 ms and becomes 63.
  const double ms = std::round(seconds * 1000.0);
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, also
  // ends as 0.
  if (!(ms > 0)) return 0;
  // The literal rounds to 2^64 as a double, so every value that reaches the cast below fits the
  // integer type; casting a larger one would be undefined.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

double chunk_seconds(const SpeechChunk& c) {
  // A zero sample rate yields a length of 0 instead of a division by zero. 8000 samples at 16000
  // per second give 0.5 s. The samples must still be in the chunk, so call this before they are
  // moved out.
  return c.sample_rate ? static_cast<double>(c.samples.size()) / c.sample_rate : 0.0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, because the unsigned sum would otherwise wrap round to a small number.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Jointly owned by the TranscriptionTask and the lambdas of both threads, so it lives until the
// last of them lets go.
struct TranscriptionTask::Shared {
  TranscriptionServices services;
  // Called from several threads: the task thread pushes spans and reports lost segments, the
  // worker resamples and reports failures, and the caller of stop_intake() pushes spans too.
  SessionHooks hooks;
  Counters counters;
  // The segments whose transcription failed: the live view's notice while
  // recording, the meeting's transcript gaps after the stop.
  std::shared_ptr<FailedSegments> failed = std::make_shared<FailedSegments>();
  std::atomic<bool> abandon{false};  // the owner is going away: stop taking input, skip what is queued
  QueueView<SpeechChunk> input;      // the segments not taken yet

  mutable std::mutex mu;
  // One variable serves waiters for different flags: the task thread on worker_done, wait() on
  // finished, stop_intake() on intake_done or finished.
  std::condition_variable cv;
  bool finished = false;     // guarded by mu
  bool worker_done = false;  // guarded by mu
  // The intake: asked to stop (by the drain), running (taking segments), done.
  bool intake_stop = false;     // guarded by mu
  bool intake_running = false;  // guarded by mu
  bool intake_done = false;     // guarded by mu
  std::thread worker;        // started by the task thread, joined by the owner; guarded by mu
  // Not guarded by mu: the owner's side assigns it in start() and joins it in the destructor, and
  // neither thread touches it.
  std::thread task;
  std::optional<std::string> worker_panic;  // written by the worker before worker_done, read after it
  std::optional<std::string> failure;       // why the task itself ended abnormally; guarded by mu

  // A count of zero or an unset hook makes this a no-op, so callers need no check of their own.
  void add_untranscribed(std::uint64_t n) const {
    if (n && hooks.add_untranscribed_chunks) hooks.add_untranscribed_chunks(n);
  }
  // Sets the flag under mu so that a waiter cannot test its predicate, miss the change and then go
  // to sleep. notify_all is needed because the waiters look for different flags. The lock is
  // released first, so a woken thread can take it at once.
  void mark(bool TranscriptionTask::Shared::*flag) {
    {
      std::lock_guard lk(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }
};

// ---- small pieces the worker calls for every segment ----

std::string format_wall_clock() {
  // This is the local time of emission, not the time the words were spoken; the position in the
  // recording travels in separate fields.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a caller's buffer, unlike localtime, whose shared static result another
  // thread could overwrite.
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

Status emit_transcription_progress(EventSink& events, std::uint64_t worker_id, std::atomic<std::uint64_t>& completed,
                                   const std::atomic<std::uint64_t>& queued, bool force_log) {
  // fetch_add returns the old value, hence the + 1. The segment is counted before the event is
  // built, so the count stands even if sending fails.
  const std::uint64_t done = completed.fetch_add(1) + 1;
  const std::uint64_t total = queued.load();
  // Logs on every fifth completion, or whenever the caller forces it.
  if (force_log || done % 5 == 0)
    CV_DEBUG(kTarget, "Worker {}: Progress {}/{} chunks ({:.1f}%)", worker_id, done, total,
             static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1)) * 100.0);
  std::uint64_t percentage = 100;
  if (total > 0) {
    // Truncation keeps the figure from reaching 100 early: 199 of 200 is 99.5 and shows as 99. The
    // clamp keeps the cast to an integer in range.
    const double p = std::trunc(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    percentage = static_cast<std::uint64_t>(std::clamp(p, 0.0, 4294967295.0));
  }
  json payload = {{"worker_id", worker_id},
                  {"chunks_completed", done},
                  {"chunks_queued", total},
                  {"progress_percentage", percentage},
                  {"message", fmt::format("Worker {} processing... ({}/{})", worker_id, done, total)}};
  return emit_event(events, "transcription-progress", payload);
}

namespace {

// ---- one segment through the engine ----

// `language`: the user's chosen transcription language ("auto" lets the engine detect it).
TxResult<EngineTranscript> call_engine(const TranscriptionEngine& engine, std::vector<float> samples,
                                       const std::string& language) {
  // Local engine errors are rewrapped by engine_failed() with just their message, while a
  // provider's result is returned as it is. The provider's error kind therefore survives, and
  // handle() relies on it to recognise EngineTimeout.
  switch (engine.kind()) {
    case TranscriptionEngine::Kind::Whisper:
    case TranscriptionEngine::Kind::Parakeet: {
      const bool whisper = engine.kind() == TranscriptionEngine::Kind::Whisper;
      std::optional<std::string> whisper_language;
      // Parakeet is passed an empty optional, so the user's language choice reaches Whisper and
      // the provider but not Parakeet.
      if (whisper) whisper_language = language;
      auto r = engine.local_engine()->transcribe(std::move(samples), std::move(whisper_language));
      if (!r) return TranscriptionError::engine_failed(r.error().message);
      return std::move(*r);
    }
    case TranscriptionEngine::Kind::Provider:
      return engine.provider()->transcribe(std::move(samples), language);
  }
  return TranscriptionError::engine_failed("unknown engine");
}

// "transcription-error" for a segment that failed: what failed, and the
// stretch of failed segments it belongs to (not for audio too short to
// hold speech).
json segment_failure_payload(const TranscriptionError& e, const std::optional<UntranscribedStretch>& stretch) {
  json payload = {{"error", e.message()}, {"userMessage", "Transcription failed: " + e.message()}, {"actionable", false}};
  // Without a stretch the key is left out of the payload altogether, not sent as null.
  if (stretch)
    payload["untranscribed"] = {{"startS", stretch->start_s},
                                {"endS", stretch->end_s},
                                {"speechS", stretch->speech_s},
                                {"chunks", stretch->chunks}};
  return payload;
}

// `index`: the segment's position in the queue.
TxResult<EngineTranscript> transcribe_speech_chunk(const TranscriptionEngine& engine, TranscriptionTask::Shared& s,
                                                   SpeechChunk& chunk, std::uint64_t index) {
  const double start = chunk.timestamp;
  // Must come before the samples are moved out on the next line, since the length is derived from
  // their count.
  const double end = start + chunk_seconds(chunk);
  std::vector<float> samples = std::move(chunk.samples);
  if (chunk.sample_rate != kTargetRate) {
    // Starts out as an error so that an unset resample hook takes the same path as a failed
    // conversion: the samples go on unconverted.
    Result<std::vector<float>> converted = Error::unavailable("no resampler");
    if (s.hooks.resample) converted = s.hooks.resample(samples, chunk.sample_rate, kTargetRate);
    if (converted) {
      samples = std::move(*converted);
    } else {
      CV_DEBUG(kTarget, "Resampling failed: {}, returning original audio", converted.error().message);
    }
  }
  // Also protects the division by samples.size() below. Returning here comes before the failure
  // branch, so no event is sent and no stretch is recorded; handle() counts the segment as too
  // short.
  if (samples.empty()) {
    CV_WARN(kTarget, "Audio chunk {} is empty, skipping transcription", chunk.chunk_id);
    return TranscriptionError::audio_too_short(0, kMinimumChunkSamples);
  }
  // The mean of the squared samples, used in log lines and nothing else: 0.5 and -0.5 give 0.25.
  float sum = 0;
  for (float x : samples) sum += x * x;
  const float energy = sum / static_cast<float>(samples.size());
  // Kept because the samples are moved into the engine call and the empty-text log line still
  // needs their number.
  const std::size_t n = samples.size();
  CV_DEBUG(kTarget, "Processing speech audio chunk {} with {} samples (energy: {:.6f})", chunk.chunk_id, n, energy);

  auto result = call_engine(engine, std::move(samples), s.services.language());
  if (!result) {
    const TranscriptionError& e = result.error();
    switch (engine.kind()) {
      case TranscriptionEngine::Kind::Whisper:
        CV_ERROR(kTarget, "Whisper transcription failed for chunk {}: {}", chunk.chunk_id, e.detail);
        break;
      case TranscriptionEngine::Kind::Parakeet:
        CV_ERROR(kTarget, "Parakeet transcription failed for chunk {}: {}", chunk.chunk_id, e.detail);
        break;
      case TranscriptionEngine::Kind::Provider:
        CV_ERROR(kTarget, "{} transcription failed for chunk {}: {}", engine.display_name(), chunk.chunk_id,
                 e.message());
        break;
    }
    std::optional<UntranscribedStretch> stretch;
    // Recorded under the queue index, not chunk_id. Audio the engine calls too short gets no
    // stretch, yet it still sends the event and adds one to the untranscribed count.
    if (!e.is(Kind::AudioTooShort)) stretch = s.failed->add(index, start, end, e.message());
    if (s.services.events)
      (void)emit_event(*s.services.events, "transcription-error", segment_failure_payload(e, stretch));
    s.add_untranscribed(1);
    return result;
  }

  EngineTranscript t = std::move(*result);
  // The std::string is built as a separate buffer before t.text is replaced, so the trimmed range
  // is not read from storage already being overwritten.
  t.text = std::string(text::trim(t.text));
  // Empty text is returned as a success: it records no failure, it ends a run of timeouts in
  // handle(), and accept() passes it to the filter like any other text.
  if (t.text.empty()) {
    CV_INFO(kTarget, "ASR_EMPTY chunk={} samples={} energy={:.6f} device={} speaker={}", chunk.chunk_id, n, energy,
            capture::track_display(chunk.source), chunk.label.value_or("?"));
    t.words.reset();
    return t;
  }
  // For the two local engines an empty word list is turned into no list, so the update later
  // carries no word timestamps instead of an empty array. A provider's list is left as it came.
  switch (engine.kind()) {
    case TranscriptionEngine::Kind::Whisper:
      // Whisper reports a word total in all three cases: 0 without a list, 0 plus a degraded count
      // for an empty list beside real text, otherwise the list's size.
      if (!t.words) {
        count_word_timestamps_total(kWhisperTelemetryLabel, 0);
      } else if (t.words->empty()) {
        t.words.reset();
        count_word_timestamps_degraded(kWhisperTelemetryLabel, "DTW 0 words for non-empty text (live worker)");
        count_word_timestamps_total(kWhisperTelemetryLabel, 0);
      } else {
        count_word_timestamps_total(kWhisperTelemetryLabel, t.words->size());
      }
      break;
    case TranscriptionEngine::Kind::Parakeet:
      if (t.words && t.words->empty()) t.words.reset();
      break;
    case TranscriptionEngine::Kind::Provider:
      CV_INFO(kTarget, "{} transcription complete for chunk {}: chars={} ({}, partial: {})", engine.display_name(),
              chunk.chunk_id, text::char_count(t.text),
              t.confidence ? fmt::format("confidence: {:.2f}", *t.confidence) : std::string("no confidence"),
              t.partial);
      break;
  }
  return t;
}

// ---- the worker ----

class Worker {
 public:
  Worker(TranscriptionTask::Shared& s, TranscriptionEngine engine, std::uint64_t id)
      : s_(s), c_(s.counters), engine_(std::move(engine)), id_(id) {}

  void run(Receiver<SpeechChunk>& queue) {
    CV_INFO(kTarget, " Worker {} started", id_);
    const std::string label = engine_.display_name();
    const bool loaded = engine_.is_model_loaded();
    const std::string model = engine_.current_model().value_or("unknown");
    if (loaded)
      CV_INFO(kTarget, " Worker {} pre-validation: {} model '{}' is loaded and ready", id_, label, model);
    else
      CV_WARN(kTarget, " Worker {} pre-validation: {} model not loaded - chunks may be skipped", id_, label);

    int straggler_waits = 0;
    for (;;) {
      auto item = queue.recv();
      if (!item) {
        // An empty receive is not final until the task thread has declared the input finished. The
        // short sleep keeps this retry from spinning at full speed.
        if (!c_.input_finished.load()) {
          std::this_thread::sleep_for(kInputFinishedPause);
          continue;
        }
        // queued no longer grows at this point, so matching counts mean nothing is outstanding.
        // With 5 queued and 4 completed the loop goes on waiting for the fifth.
        if (c_.completed->load() >= c_.queued.load()) break;
        if (straggler_waits == 0)
          CV_WARN(kTarget, " Worker {} detected potential chunk loss: {}/{} completed, waiting...", id_,
                  c_.completed->load(), c_.queued.load());
        // The counter is not reset when a segment does arrive, so the 200 waits are a limit for
        // the whole run, not for each gap.
        if (++straggler_waits > kStragglerAttempts) break;  // the task's accounting reports the loss
        std::this_thread::sleep_for(kStragglerPause);
        continue;
      }
      handle(std::move(*item));
    }
    CV_INFO(kTarget, " Worker {} finishing - all {}/{} chunks processed", id_, c_.completed->load(), c_.queued.load());
    // Skipped segments never reach transcribe_speech_chunk(), which reports its failures one by
    // one, so their number is reported here in a single call.
    if (skipped_ > 0) {
      CV_INFO(kTarget, "[TX_DRAIN] skipped_unresponsive={}", skipped_);
      s_.add_untranscribed(skipped_);
    }
    CV_INFO(kTarget, " Worker {} completed", id_);
  }

 private:
  void progress(bool force) {
    if (s_.services.events) (void)emit_transcription_progress(*s_.services.events, id_, *c_.completed, c_.queued, force);
  }

  void handle(SpeechChunk chunk) {
    // Taken before any early return, so a skipped or unserved segment uses up its position too and
    // later indexes still match the queue order.
    const std::uint64_t index = taken_++;  // one worker: segments are taken in queue order
    const bool log_flag = chunk.chunk_id % 10 == 0;
    if (log_flag)
      CV_INFO(kTarget, " Worker {} processing chunk {} with {} samples", id_, chunk.chunk_id, chunk.samples.size());
    // Checked for each segment because the model can be unloaded while segments are queued. The
    // failed stretch must be recorded here, as the engine path that would do so is not entered.
    if (!engine_.is_model_loaded()) {
      CV_WARN(kTarget, " Worker {}: Model unloaded, but continuing to preserve chunk {}", id_, chunk.chunk_id);
      (void)s_.failed->add(index, chunk.timestamp, chunk.timestamp + chunk_seconds(chunk),
                           TranscriptionError::model_not_loaded().message());
      c_.completed->fetch_add(1);
      c_.drops.model_unavailable.fetch_add(1);
      return;
    }
    // While recording goes on, a silent engine still gets every segment and one answer clears the
    // count. After the input has finished, three timeouts in a row cause the next segment to be
    // skipped; a skip leaves the count unchanged, so the following ones are skipped as well.
    if (s_.abandon.load() || (c_.input_finished.load() && consecutive_timeouts_ >= kSkipAfterTimeouts)) {
      const bool abandoned = s_.abandon.load();
      // What an unresponsive engine leaves is untranscribed like a failure;
      // what is left when the owner goes away is the stop's own gap.
      if (!abandoned)
        (void)s_.failed->add(index, chunk.timestamp, chunk.timestamp + chunk_seconds(chunk), kSkippedUnresponsive);
      skip(log_flag, abandoned);
      return;
    }

    // These values are copied out now because transcribe_speech_chunk() moves the samples out of
    // the chunk, after which the duration could not be computed.
    const double start = chunk.timestamp;
    const double duration =
        chunk.sample_rate ? static_cast<double>(chunk.samples.size()) / static_cast<double>(chunk.sample_rate) : 0.0;
    const std::uint64_t chunk_id = chunk.chunk_id;
    const std::optional<std::string> speaker = chunk.label;
    const TrackKind device = chunk.source;

    auto result = transcribe_speech_chunk(engine_, s_, chunk, index);
    // Any other outcome, even a different error, shows that the engine answered. Timeout, timeout,
    // engine error, timeout therefore leaves the count at 1, not 3.
    if (!result && result.error().is(Kind::EngineTimeout)) {
      // Stops at the maximum, since wrapping to 0 would look like a recovered engine.
      if (consecutive_timeouts_ < std::numeric_limits<std::uint32_t>::max()) ++consecutive_timeouts_;
    } else {
      consecutive_timeouts_ = 0;
    }
    if (!result) {
      // For an engine failure, transcribe_speech_chunk() has already recorded the stretch, sent
      // transcription-error and raised the untranscribed count. Adding any of these here would
      // count the segment twice.
      const TranscriptionError& e = result.error();
      switch (e.kind) {
        case Kind::ModelNotLoaded:
          CV_WARN(kTarget, "Worker {}: Model unloaded during transcription", id_);
          c_.completed->fetch_add(1);
          c_.drops.model_unavailable.fetch_add(1);
          return;
        case Kind::AudioTooShort:
          CV_INFO(kTarget, "Worker {}: {}", id_, e.message());
          c_.completed->fetch_add(1);
          c_.drops.audio_too_short.fetch_add(1);
          return;
        default:
          CV_WARN(kTarget, "Worker {}: Transcription failed: {}", id_, e.message());
          if (s_.services.events) (void)emit_event(*s_.services.events, "transcription-warning", e.message());
          c_.drops.engine_error.fetch_add(1);
          progress(log_flag);
          return;
      }
    }
    accept(std::move(*result), start, duration, chunk_id, speaker, device, log_flag);
  }

  // The drain of an engine that stopped answering: once three requests in a
  // row timed out, what is left after the recording stopped is not sent.
  // The same happens to what is left when the task's owner goes away.
  void skip(bool log_flag, bool abandoned) {
    // Logs the first skip and stays quiet for the rest; run() logs the total at the end.
    if (skipped_ == 0) {
      const std::uint64_t q = c_.queued.load();
      const std::uint64_t done = c_.completed->load();
      if (abandoned)
        CV_WARN(kTarget, "[TX_DRAIN] skip_abandoned remaining={}", q >= done ? q - done : 0);
      else
        CV_WARN(kTarget, "[TX_DRAIN] skip_unresponsive consecutive_timeouts={} remaining={}", consecutive_timeouts_,
                q >= done ? q - done : 0);
    }
    c_.drops.engine_error.fetch_add(1);
    ++skipped_;
    progress(log_flag);
  }

  void announce_degraded(TrackKind track) {
    auto& st = transcription_session_state();
    // The reported flag lives in the session state, not in the worker, so it is looked up for each
    // transcribed segment.
    if (!speaker_id_degraded(track) || st.reported(track).load()) return;
    const std::string_view channel = capture::track_label(track);
    // When both causes apply, the channel mode is the one named.
    const char* reason = degraded_by_channel_mode(track) ? "channel_mode_unavailable" : "aec_reference_starved";
    json payload = {{"channel", channel}, {"reason", reason}, {"at_timestamp", format_wall_clock()}};
    Status sent = s_.services.events ? emit_event(*s_.services.events, "speaker-id-degraded", payload)
                                     : Status(Error::unavailable("no event stream"));
    // The flag is set after a successful send, so a failed notice is tried again with the next
    // transcribed segment.
    if (sent) {
      st.reported(track).store(true);
      CV_WARN(kTarget, " Speaker ID degraded ({}, reason={}) \u2014 emitting {} segments without labels for remainder of session",
              channel, reason, channel);
    } else {
      CV_WARN(kTarget, " Failed to emit speaker-id-degraded ({}): {} \u2014 will retry next iteration", channel,
              sent.error().message);
    }
  }

  // Takes every successful engine result, including empty text. Prompt context, speech-detected
  // and the sequence number all come after the filter, so a rejected line affects none of them.
  void accept(EngineTranscript t, double start, double duration, std::uint64_t chunk_id,
              const std::optional<std::string>& speaker, TrackKind device, bool log_flag) {
    announce_degraded(TrackKind::Microphone);
    announce_degraded(TrackKind::System);

    auto verdict = filter_.check(t.text, t.confidence);
    if (!verdict) {
      const std::string& reason = verdict.error().reason;
      CV_INFO(kTarget,
              "Worker {} post-processing rejected chunk {} (audio {:.2f}s-{:.2f}s, device={} speaker={}): {} "
              "(text_chars={})",
              id_, chunk_id, start, start + duration, capture::track_display(device), speaker.value_or("?"), reason,
              text::char_count(t.text));
      c_.completed->fetch_add(1);
      // The drop counters depend on how the filter's reason begins. A reason with none of these
      // prefixes is still counted as completed but appears in no drop counter, so changing the
      // wording there means changing it here.
      if (reason.starts_with("empty text")) c_.drops.asr_empty.fetch_add(1);
      else if (reason.starts_with("low confidence")) c_.drops.low_conf.fetch_add(1);
      else if (reason.starts_with("hallucination")) c_.drops.hallucination.fetch_add(1);
      else if (reason.starts_with("duplicate")) c_.drops.duplicate.fetch_add(1);
      return;
    }
    // From here on the filter's returned text is used, for the engine context as well as for the
    // update, and not t.text.
    const std::string text = std::move(*verdict);

    // The engine's context for the next segment is built from accepted lines only.
    if (auto* local = engine_.local_engine().get(); local && engine_.kind() == TranscriptionEngine::Kind::Whisper) {
      local->append_prompt_context(text);
      local->set_detected_language(t.detected_language);
    } else if (auto* provider = engine_.provider().get()) {
      provider->append_prompt_context(text);
      provider->set_detected_language(t.detected_language);
    }

    auto& st = transcription_session_state();
    const bool already = st.speech_detected.load();
    CV_DEBUG(kTarget, " Checking speech-detected flag: current={}, will_emit={}", already, !already);
    if (already) {
      CV_DEBUG(kTarget, " Speech already detected in this session, not re-emitting");
    } else {
      st.speech_detected.exchange(true);  // set first: a failed emit is not repeated
      Status sent = s_.services.events
                        ? emit_event(*s_.services.events, "speech-detected", json{{"message", "Speech activity detected"}})
                        : Status(Error::unavailable("no event stream"));
      if (sent)
        CV_DEBUG(kTarget, " First speech detected - successfully emitted speech-detected event");
      else
        CV_ERROR(kTarget, " Failed to emit speech-detected event: {}", sent.error().message);
    }

    TranscriptUpdate u;
    // Numbered after the filter, so rejected segments leave no holes. A failed emit does leave
    // one, because the number is already used up.
    u.sequence_id = st.sequence.fetch_add(1);
    u.text = text;
    u.timestamp = format_wall_clock();
    u.source = "Audio";
    u.chunk_start_time = start;
    u.is_partial = t.partial;
    u.confidence = t.confidence.value_or(kDefaultConfidence);
    u.audio_start_time = start;
    u.audio_end_time = start + duration;
    u.duration = duration;
    u.speaker = speaker;
    if (t.words) {
      // The engine's word times count from the start of the segment and are shifted onto the
      // recording's time line in whole milliseconds. A segment at 12.5 s with a word at 0.25 s
      // gives 12500 + 250 = 12750, sent as 12.75.
      const std::uint64_t offset = to_millis(start);
      std::vector<WordTiming> words;
      words.reserve(t.words->size());
      for (const auto& w : *t.words) {
        words.push_back({w.word, static_cast<double>(saturating_add(offset, to_millis(w.startSec))) / 1000.0,
                         static_cast<double>(saturating_add(offset, to_millis(w.endSec))) / 1000.0, w.confidence});
      }
      u.word_timestamps = std::move(words);
    }
    Status sent = s_.services.events ? emit_event(*s_.services.events, "transcript-update", to_ordered_json(u))
                                     : Status(Error::unavailable("no event stream"));
    if (sent) {
      c_.emitted.fetch_add(1);
    } else {
      CV_ERROR(kTarget, "Worker {}: Failed to emit transcript update: {}", id_, sent.error().message);
      // The line is not sent a second time; the accounting later lists it among the segments that
      // lost real audio.
      c_.drops.emit_error.fetch_add(1);
    }
    progress(log_flag);
  }

  TranscriptionTask::Shared& s_;
  Counters& c_;
  TranscriptionEngine engine_;
  std::uint64_t id_;
  SegmentFilter filter_;
  // This and the two counters below are plain integers because the worker thread alone reads and
  // writes them.
  std::uint32_t consecutive_timeouts_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t taken_ = 0;  // segments taken from the queue so far
};

// ---- the task ----

void run_task(const std::shared_ptr<TranscriptionTask::Shared>& sp, Receiver<SpeechChunk> input) {
  auto& s = *sp;
  auto& c = s.counters;
  CV_INFO(kTarget, "Starting transcription task - guaranteeing zero chunk loss");

  // Runs before the worker starts and before any counter is published, so a failure has nothing to
  // undo. Returning is a normal end: finished() becomes true and failure() stays empty, and the
  // event carries the error.
  auto engine = init_transcription_engine(s.services);
  if (!engine) {
    CV_ERROR(kTarget, "Failed to initialize transcription engine: {}", engine.error().message);
    if (s.services.events) {
      json payload = {
          {"error", engine.error().message},
          {"userMessage", "Recording failed: Unable to initialize speech recognition. Please check your model settings."},
          {"actionable", true}};
      (void)emit_event(*s.services.events, "transcription-error", payload);
    }
    input.close();
    return;
  }

  auto [work_tx, work_rx] = make_channel<SpeechChunk>();
  // Published before the worker exists, so the published counter is in place when the first
  // segment completes.
  publish_completed_chunk_counter(c.completed);
  publish_failed_segments(s.failed);
  TRANSCRIPTION_ACTIVE.exchange(true);
  CV_INFO(kTarget, "Starting {} transcription worker{} (serial mode for ordered emission)", kNumWorkers,
          kNumWorkers == 1 ? "" : "s");

  {
    std::lock_guard lk(s.mu);
    // Assigned under mu because the destructor takes the handle out under the same lock. The
    // lambda is mutable since it moves the engine out of its capture, and its copy of sp keeps
    // Shared alive.
    s.worker = std::thread([sp, engine = std::move(*engine), rx = std::move(work_rx)]() mutable {
      name_thread("corvane-tx-work");
      // An exception leaving a thread's function would end the whole process through
      // std::terminate, so it is kept as text for the task thread to log.
      try {
        Worker(*sp, std::move(engine), 0).run(rx);
      } catch (const std::exception& e) {
        sp->worker_panic = e.what();
      } catch (...) {
        sp->worker_panic = "unknown error";
      }
      // With the receiver closed, the intake's send() can fail and end its loop instead of piling
      // up segments for a worker that has gone.
      rx.close();
      sp->mark(&TranscriptionTask::Shared::worker_done);
    });
  }

  {
    std::lock_guard lk(s.mu);
    // Set under the same lock as intake_stop, so there are two possible orders. Either
    // stop_intake() sees a running intake and waits for it, or its request came first and the loop
    // below ends before taking anything.
    s.intake_running = !s.intake_stop;  // a drain that asked before this does not wait for the intake
  }
  const auto stop_asked = [&s] {
    std::lock_guard lk(s.mu);
    return s.intake_stop;
  };
  while (!s.abandon.load() && !stop_asked()) {
    auto chunk = input.recv_for(kIntakePoll);
    if (!chunk) {
      // An empty result means either that the poll ran out or that the input has ended; finished()
      // tells the two apart.
      if (input.finished()) break;
      continue;
    }
    if (chunk->is_marker()) continue;  // control markers carry no audio
    // Counted before the send. In the other order the worker could complete a segment not yet
    // counted, and its exit test could pass while work was still on the way.
    const std::uint64_t queued = c.queued.fetch_add(1) + 1;
    CHUNKS_QUEUED.exchange(queued);
    CV_DEBUG(kTarget, "Dispatching chunk {} to workers (total queued: {})", chunk->chunk_id, queued);
    if (s.hooks.push_transcribed_span)
      s.hooks.push_transcribed_span(chunk->timestamp, chunk->timestamp + chunk_seconds(*chunk));
    if (!work_tx.send(std::move(*chunk))) {
      CV_ERROR(kTarget, "Failed to send chunk to workers - this should not happen!");
      break;
    }
  }
  input.close();  // further segments of the pipeline are refused, not queued unseen
  // Marked after the loop and the close, so when stop_intake() wakes, the intake is no longer
  // taking segments from the queue it is about to walk.
  s.mark(&TranscriptionTask::Shared::intake_done);

  // Stored before the sender is dropped, so a worker whose receive comes back empty because the
  // channel closed already finds the flag set.
  c.input_finished.store(true);
  work_tx.reset();
  const std::uint64_t total = c.queued.load();
  CV_INFO(kTarget, "Input finished with {} total chunks queued. Waiting for all {} workers to complete...", total,
          kNumWorkers);
  if (s.services.events) {
    json payload = {{"total_chunks", total},
                    {"message", fmt::format("{} chunks queued for processing - waiting for completion", total)}};
    (void)emit_event(*s.services.events, "transcription-queue-complete", payload);
  }

  {
    std::unique_lock lk(s.mu);
    // Has no time limit: a slow engine holds the task here for as long as it needs. Callers limit
    // their own waiting through the budget of wait().
    s.cv.wait(lk, [&] { return s.worker_done; });
  }
  if (s.worker_panic)
    CV_ERROR(kTarget, "Worker {} panicked: {}", 0, *s.worker_panic);
  else
    CV_INFO(kTarget, "Worker {} completed successfully", 0);

  bool balanced = false;
  // Compares up to eleven times with ten pauses between. With 12 queued and 10 completed
  // throughout, the last comparison reports 2 lost.
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t q = c.queued.load();
    const std::uint64_t done = c.completed->load();
    if (q == done) {
      balanced = true;
      break;
    }
    if (attempt < kAccountingAttempts) {
      CV_WARN(kTarget, "Chunk count mismatch (attempt {}): {} queued, {} completed - waiting for stragglers...",
              attempt + 1, q, done);
      std::this_thread::sleep_for(kAccountingPause);
      continue;
    }
    // The guard matters because the counts are unsigned and a negative difference would turn into
    // a huge number.
    const std::uint64_t lost = q >= done ? q - done : 0;
    CV_ERROR(kTarget, "CRITICAL: After {} attempts, chunk loss detected: {} queued, {} completed", kAccountingAttempts,
             q, done);
    s.add_untranscribed(lost);
    if (s.services.events) {
      json payload = {{"chunks_queued", q},
                      {"chunks_completed", done},
                      {"chunks_lost", lost},
                      {"message", "Some transcript chunks may have been lost during shutdown"}};
      (void)emit_event(*s.services.events, "transcript-chunk-loss-detected", payload);
    }
    break;
  }
  if (balanced) {
    const auto& d = c.drops;
    CV_INFO(kTarget, "transcription accounting: queued={} completed={} emitted={}", c.queued.load(),
            c.completed->load(), c.emitted.load());
    CV_INFO(kTarget,
            "drop breakdown: asr_empty={} low_conf={} hallucination={} duplicate={} audio_too_short={} "
            "model_unavailable={} engine_error={} emit_error={}",
            d.asr_empty.load(), d.low_conf.load(), d.hallucination.load(), d.duplicate.load(),
            d.audio_too_short.load(), d.model_unavailable.load(), d.engine_error.load(), d.emit_error.load());
    // Segments that were too short belong to neither sum; they appear in the breakdown line above.
    const std::uint64_t lost = d.asr_empty + d.low_conf + d.model_unavailable + d.engine_error + d.emit_error;
    const std::uint64_t filtered = d.hallucination + d.duplicate;
    if (lost > 0)
      CV_WARN(kTarget, "{} chunk(s) lost real audio (asr_empty/low_conf/engine/emit/model); {} filtered "
              "(hallucination/duplicate)", lost, filtered);
  }

  // A task that ends after a newer recording's task started leaves that one's books alone.
  (void)withdraw_failed_segments(s.failed);
  // The result tells whether the published counter was still this task's, and the active flag is
  // cleared only in that case.
  if (withdraw_completed_chunk_counter(c.completed)) TRANSCRIPTION_ACTIVE.exchange(false);
  CV_INFO(kTarget, "Parallel transcription task completed - all workers finished, ready for model unload");
}

}  // namespace

// ---- the owner ----

TranscriptionTask::TranscriptionTask(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::unique_ptr<TranscriptionTask> TranscriptionTask::start(TranscriptionServices services, SessionHooks hooks,
                                                            Receiver<SpeechChunk> input) {
  auto shared = std::make_shared<Shared>();
  shared->services = std::move(services);
  shared->hooks = std::move(hooks);
  // The view must be taken before the receiver is moved into the thread; stop_intake() uses it to
  // see what the intake left behind.
  shared->input = input.view();
  std::unique_ptr<TranscriptionTask> task(new TranscriptionTask(shared));
  shared->task = std::thread([shared, rx = std::move(input)]() mutable {
    name_thread("corvane-tx-task");
    std::optional<std::string> failure;
    try {
      run_task(shared, std::move(rx));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (failure) {
      CV_ERROR(kTarget, "Transcription task failed: {}", *failure);
      std::lock_guard lk(shared->mu);
      // Stored before finished is marked, so whoever sees finished as true can read the final
      // failure() without waiting further.
      shared->failure = std::move(failure);
    }
    shared->mark(&Shared::finished);
  });
  return task;
}

// Blocks until both threads have ended. abandon makes the intake leave at its next check and the
// worker skip what is queued, but an engine call already under way is waited for. The task thread
// is joined first because it is the one that assigns the worker handle.
TranscriptionTask::~TranscriptionTask() {
  shared_->abandon.store(true);
  if (shared_->task.joinable()) shared_->task.join();
  std::thread worker;
  {
    std::lock_guard lk(shared_->mu);
    // Moved to a local so that the join happens without the lock; the worker takes mu in mark(),
    // and joining while holding it would deadlock.
    worker = std::move(shared_->worker);
  }
  if (worker.joinable()) worker.join();
}

bool TranscriptionTask::finished() const {
  std::lock_guard lk(shared_->mu);
  return shared_->finished;
}

// Ends at whichever comes first: the task finishing, the token being cancelled or the budget
// running out. If the task has finished and the token is cancelled as well, Finished is returned.
// A timeout stops nothing, so waiting again is possible.
TranscriptionTask::WaitEnd TranscriptionTask::wait(std::chrono::milliseconds budget, const CancellationToken* token) {
  auto s = shared_;
  // Registered before taking our lock: the callback runs at once when the token is already cancelled.
  const int callback = token ? token->on_cancel([s] {
    { std::lock_guard lk(s->mu); }
    // Locking and releasing mu first means a waiter has either not tested its predicate yet or is
    // already asleep, so this wake-up cannot fall between the two.
    s->cv.notify_all();
  })
                             : 0;
  bool finished = false;
  {
    std::unique_lock lk(s->mu);
    // wait_for also returns true on cancellation, hence the second test of finished.
    finished = s->cv.wait_for(lk, budget, [&] { return s->finished || (token && token->cancelled()); }) && s->finished;
  }
  // Done after the lock is released, since the callback itself takes mu.
  if (token) token->remove_callback(callback);
  if (finished) return WaitEnd::Finished;
  return token && token->cancelled() ? WaitEnd::Cancelled : WaitEnd::TimedOut;
}

std::optional<std::string> TranscriptionTask::failure() const {
  std::lock_guard lk(shared_->mu);
  return shared_->failure;
}

std::uint64_t TranscriptionTask::queued() const { return shared_->counters.queued.load(); }
// Returns how many audio segments were left in the input. Waiting on finished as well as
// intake_done covers a task that ended by an exception before it could mark the intake done.
std::uint64_t TranscriptionTask::stop_intake() {
  {
    std::unique_lock lk(shared_->mu);
    shared_->intake_stop = true;
    // A running intake looks at the request between two segments, at most
    // one poll apart; one that has not begun never takes a segment.
    if (shared_->intake_running)
      shared_->cv.wait(lk, [&] { return shared_->intake_done || shared_->finished; });
  }
  // They join the spans handed to the transcriber, so the transcript's gap
  // covers them too.
  std::vector<std::pair<double, double>> spans;
  shared_->input.for_each([&](const SpeechChunk& c) {
    // Markers are left out just as the intake leaves them out of queued, so the two numbers can be
    // added.
    if (!c.is_marker()) spans.emplace_back(c.timestamp, c.timestamp + chunk_seconds(c));
  });
  // The hook runs after the walk and outside mu, not from inside the queue's for_each.
  if (const auto& push_span = shared_->hooks.push_transcribed_span)
    for (const auto& [from, to] : spans) push_span(from, to);
  return spans.size();
}
std::uint64_t TranscriptionTask::completed() const { return shared_->counters.completed->load(); }
std::uint64_t TranscriptionTask::emitted() const { return shared_->counters.emitted.load(); }

std::vector<UntranscribedStretch> TranscriptionTask::untranscribed_stretches(std::optional<std::uint64_t> before) const {
  return shared_->failed->stretches(before);
}

DropBreakdown TranscriptionTask::drops() const {
  const auto& d = shared_->counters.drops;
  // The values are matched by position, so their order must follow the fields of DropBreakdown.
  // Each is loaded separately, so while the worker runs they need not belong to the same moment.
  return {d.asr_empty.load(),       d.low_conf.load(),          d.hallucination.load(), d.duplicate.load(),
          d.audio_too_short.load(), d.model_unavailable.load(), d.engine_error.load(),  d.emit_error.load()};
}

// Waits for the task within a budget and accounts for what stays untranscribed. It does not end
// the threads; that is left to the destructor of TranscriptionTask.
DrainResult drain_transcription(TranscriptionTask& task, const std::function<void(std::uint64_t)>& add_untranscribed,
                                std::chrono::milliseconds per_chunk, std::chrono::milliseconds minimum) {
  CancellationToken token = begin_transcription_drain();
  const std::uint64_t queued_at_start = task.queued();
  // The count is capped at 1048576 so that the product stays within range for ordinary durations.
  // With 30 s per segment and a minimum of 120 s, 10 queued segments give 300 s, while 2 would
  // give 60 s and are raised to 120 s.
  const auto scaled = per_chunk * static_cast<std::int64_t>(std::min<std::uint64_t>(queued_at_start, 1u << 20));
  const auto budget = std::max(scaled, minimum);
  CV_INFO(kDrainTarget, "Waiting for transcription with dynamic timeout: {}s ({} chunks \u00d7 {}s, min {}s)",
          std::chrono::duration_cast<std::chrono::seconds>(budget).count(), queued_at_start,
          std::chrono::duration_cast<std::chrono::seconds>(per_chunk).count(),
          std::chrono::duration_cast<std::chrono::seconds>(minimum).count());
  const auto end = task.wait(budget, &token);
  clear_transcription_drain();
  // Read only after Finished, because in the other cases the task may still be running and its
  // failure not yet set.
  const auto failure = end == TranscriptionTask::WaitEnd::Finished ? task.failure() : std::nullopt;

  // Out of time, ended by the user or by the task's own failure: the
  // segments still waiting for the task are as untranscribed as those it holds.
  const std::uint64_t waiting = end == TranscriptionTask::WaitEnd::Finished && !failure ? 0 : task.stop_intake();
  DrainResult r;
  // queued() is read after stop_intake() has returned, so a segment the intake took in the
  // meantime is in one of the two numbers and not in both. With 20 queued, 5 waiting and 18
  // completed, 25 - 18 = 7 are untranscribed.
  r.queued = task.queued() + waiting;
  r.completed = task.completed();
  switch (end) {
    case TranscriptionTask::WaitEnd::Finished:
      // A normal finish computes no untranscribed number here, since the worker and the final
      // accounting have reported through the session hook.
      r.end = DrainResult::End::Finished;
      if (failure) {
        r.end = DrainResult::End::Failed;
        r.error = *failure;
        r.untranscribed = r.queued >= r.completed ? r.queued - r.completed : 0;
        if (r.untranscribed && add_untranscribed) add_untranscribed(r.untranscribed);
      }
      break;
    case TranscriptionTask::WaitEnd::Cancelled:
      r.end = DrainResult::End::EndedByUser;
      // Unlike the other two endings, the callback is handed over here instead of being called
      // directly, and the number comes back from that function.
      r.untranscribed = note_drain_ended_by_user(add_untranscribed, r.queued, r.completed);
      break;
    case TranscriptionTask::WaitEnd::TimedOut:
      r.end = DrainResult::End::TimedOut;
      CV_WARN(kDrainTarget, "TIMEOUT: Transcription did not complete in {} seconds ({} chunks)",
              std::chrono::duration_cast<std::chrono::seconds>(budget).count(), r.queued);
      r.untranscribed = r.queued >= r.completed ? r.queued - r.completed : 0;
      if (r.untranscribed && add_untranscribed) add_untranscribed(r.untranscribed);
      break;
  }
  return r;
}

}  // namespace corvane::audio::transcription
