#pragma once
// The transcription task of one recording: takes the pipeline's speech
// segments, hands them to one worker that transcribes them strictly in
// order, emits each accepted line as "transcript-update", and keeps exact
// books (every segment queued is completed exactly once, whatever its
// outcome; a disagreement is reported as "transcript-chunk-loss-detected").
//
// Lifecycle: the start flow calls reset_transcription_session_state
// (drain.hpp), then `TranscriptionTask::start` once capture is live. The task
// prepares its engine on its own thread ("corvane-tx-task"), the worker runs
// on "corvane-tx-work". Intake ends when the pipeline drops its last sender;
// the worker then finishes what is queued. The stop flow waits with
// `drain_transcription`. Destroying the task abandons what is still queued
// (counted as untranscribed) and joins both threads; that wait is bounded by
// the engine call in flight (a remote request by its 30 s limit).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/capture/chunk.hpp"
#include "audio/transcription/drain.hpp"
#include "audio/transcription/progress.hpp"
#include "audio/transcription/services.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"

namespace corvane::audio::transcription {

using SpeechChunk = capture::PipelineChunk;

// What the recording's session record offers the task; the recording
// session fills these. Each may be unset.
struct SessionHooks {
  // Records a queued segment's span on the recording's time line, in queue
  // order (the stop flow turns the untranscribed tail into a transcript gap).
  std::function<void(double start_s, double end_s)> push_transcribed_span;
  // Adds to the recording's count of segments left untranscribed.
  std::function<void(std::uint64_t count)> add_untranscribed_chunks;
  // The pipeline's resampler; unset or failing: the samples are used as they are.
  std::function<Result<std::vector<float>>(std::span<const float> samples, std::uint32_t from_rate,
                                           std::uint32_t to_rate)>
      resample;
};

// Finished segments that produced no transcript line, by reason.
struct DropBreakdown {
  std::uint64_t asr_empty = 0, low_conf = 0, hallucination = 0, duplicate = 0, audio_too_short = 0,
                model_unavailable = 0, engine_error = 0, emit_error = 0;
};

class TranscriptionTask {
 public:
  // Starts the task; it ends once `input` is closed and drained, or at once
  // when the engine cannot be prepared ("transcription-error", actionable).
  static std::unique_ptr<TranscriptionTask> start(TranscriptionServices services, SessionHooks hooks,
                                                  Receiver<SpeechChunk> input);
  ~TranscriptionTask();
  TranscriptionTask(const TranscriptionTask&) = delete;
  TranscriptionTask& operator=(const TranscriptionTask&) = delete;

  bool finished() const;
  enum class WaitEnd { Finished, TimedOut, Cancelled };
  // Waits for the first of: the task's end, `budget`, the token's cancellation.
  WaitEnd wait(std::chrono::milliseconds budget, const CancellationToken* token = nullptr);

  // Why the task ended abnormally (an exception escaped it), once it has ended.
  std::optional<std::string> failure() const;
  std::uint64_t queued() const;
  // Stops taking segments from the input and answers how many are left
  // there, never to be transcribed; `queued` is final from then on.
  std::uint64_t stop_intake();
  std::uint64_t completed() const;
  std::uint64_t emitted() const;
  DropBreakdown drops() const;
  // The stretches of segments whose transcription failed (the engine or
  // the service answered an error, or stopped answering during the drain),
  // among the first `before` segments of the queue (all when none given).
  std::vector<UntranscribedStretch> untranscribed_stretches(std::optional<std::uint64_t> before = std::nullopt) const;

  struct Shared;

 private:
  explicit TranscriptionTask(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// The stop flow's wait: begins the drain (so `end_transcription_drain` can
// end it), waits for the task under a budget of max(per_chunk x queued,
// minimum), clears the drain. Ended by the user: the untranscribed segments
// are counted through `note_drain_ended_by_user`; out of time: logged and
// counted; the task failed: its error, and what it left is counted. The
// stop flow builds the transcript gap from the result.
struct DrainResult {
  enum class End { Finished, EndedByUser, TimedOut, Failed };
  End end = End::Finished;
  std::optional<std::string> error;  // End::Failed: why the task ended
  std::uint64_t queued = 0;
  std::uint64_t completed = 0;
  std::uint64_t untranscribed = 0;  // queued - completed when the wait did not see the end
};
inline constexpr std::chrono::milliseconds kDrainPerChunk{30'000};
inline constexpr std::chrono::milliseconds kDrainMinimum{600'000};
DrainResult drain_transcription(TranscriptionTask& task, const std::function<void(std::uint64_t)>& add_untranscribed,
                                std::chrono::milliseconds per_chunk = kDrainPerChunk,
                                std::chrono::milliseconds minimum = kDrainMinimum);

// "transcription-progress" for one finished segment: adds one to
// `completed`; the emission's failure comes back.
[[nodiscard]] Status emit_transcription_progress(EventSink& events, std::uint64_t worker_id,
                                                 std::atomic<std::uint64_t>& completed,
                                                 const std::atomic<std::uint64_t>& queued, bool force_log);
// The local wall-clock time as "%H:%M:%S".
std::string format_wall_clock();

}  // namespace corvane::audio::transcription
