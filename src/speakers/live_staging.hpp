#pragma once
// Recording-time diarization staging. While a meeting is recorded the
// capture pipeline hands every block of mixed audio to the recording's
// LiveStagingRecorder; a worker thread resamples it to 16 kHz and feeds the
// engine's precompute session, which segments and embeds each 30 s chunk as
// soon as it is complete. At the stop the recorder is sealed under the
// meeting folder; the meeting's first diarization takes the staged session
// and only finalises it, one finalisation at a time in the whole process.
//
// The pipeline never waits on staging: blocks go into a bounded queue of 500
// (about five minutes of audio); a full queue, a worker that ended early or
// a change of sample rate turns the staged path off for that recording and
// the diarization after the stop runs on the saved audio instead.
//
// Threads: push() on the pipeline thread (lock held for a queue move only);
// the worker on a thread the recorder's worker object owns (joined when the
// last owner lets go); seal() and take on the stop flow's and the
// diarization's threads. Log target
// "app_lib::audio::diarization::live_precompute".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "diarize/output.hpp"
#include "diarize/precompute.hpp"
#include "speakers/models.hpp"
#include "speakers/service.hpp"

namespace corvane::speakers {

inline constexpr std::size_t kStagingQueueCapacity = 500;

struct StagingBlock {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 16000;
};

// The bounded queue between the pipeline and the worker.
class StagingQueue {
 public:
  enum class Push { Accepted, Full, Closed };
  explicit StagingQueue(std::size_t capacity) : capacity_(capacity) {}
  Push try_push(StagingBlock&& block);
  // Blocks until a block arrives; none once the producers closed it and it is empty.
  std::optional<StagingBlock> pop();
  void close_producers();  // no more blocks will come
  void close_consumer();   // the worker ended: pushes see Closed
  std::size_t size() const;
  bool producers_closed() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StagingBlock> blocks_;  // guarded by mu_
  bool producers_closed_ = false;    // guarded by mu_
  bool consumer_closed_ = false;     // guarded by mu_
};

// The staging worker of one recording: its thread and its result.
class StagingWorker {
 public:
  using SessionPtr = std::unique_ptr<diarize::SegmentorPrecomputeSession>;
  using Body = std::function<Result<SessionPtr>(const std::atomic<bool>& abort)>;
  explicit StagingWorker(Body body);
  // Asks the body to stop and joins the thread.
  ~StagingWorker();
  StagingWorker(const StagingWorker&) = delete;
  StagingWorker& operator=(const StagingWorker&) = delete;

  void abort();
  // Waits for the body's result; callable once (later calls: an error).
  Result<SessionPtr> wait();

 private:
  std::atomic<bool> abort_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;                          // guarded by mu_
  std::optional<Result<SessionPtr>> result_;  // guarded by mu_
  std::thread thread_;
};

// The shared flags of one recording's staging.
struct StagingFlags {
  std::atomic<bool> degraded{false};
  std::atomic<std::uint64_t> dropped_chunks{0};
};

class LiveStagingRecorder {
 public:
  LiveStagingRecorder(std::shared_ptr<StagingQueue> queue, std::shared_ptr<StagingWorker> worker);
  // Without a seal: the worker is stopped and nothing is registered.
  ~LiveStagingRecorder();
  LiveStagingRecorder(const LiveStagingRecorder&) = delete;
  LiveStagingRecorder& operator=(const LiveStagingRecorder&) = delete;

  // One block of mixed audio (pipeline thread); never waits.
  void push(std::vector<float> samples, std::uint32_t sample_rate);
  // At the stop: closes the queue and files the worker under the meeting
  // folder for the diarization after the stop; without a folder the staged
  // work is dropped. Once only.
  void seal(const std::optional<std::filesystem::path>& meeting_folder);

  bool degraded() const { return flags_->degraded.load(); }
  std::uint64_t dropped_chunks() const { return flags_->dropped_chunks.load(); }
  // Blocks waiting for the worker.
  std::size_t queued_blocks() const { return queue_->size(); }

 private:
  std::shared_ptr<StagingQueue> queue_;
  std::shared_ptr<StagingWorker> worker_;
  std::shared_ptr<StagingFlags> flags_;
  std::atomic<bool> sealed_{false};
};

// Starts the worker of a new recording over the installed models.
[[nodiscard]] Result<std::shared_ptr<LiveStagingRecorder>> start_live_precompute_worker(const ModelPaths& paths);

// What the meeting's first diarization gets of its staging.
struct StagedNone {};
struct StagedError {
  std::string message;
};
using StagedOutcome = std::variant<StagedNone, StagedError, diarize::DiarizationOutput>;

// Removes the folder's sealed entry, waits for its worker, refuses a
// recording that lost blocks, and finalises the session (stopping when
// `cancel` is set), one finalisation at a time process-wide.
StagedOutcome take_staged_precompute_result(const std::filesystem::path& meeting_folder, const CancelFlag& cancel);
// Drops the folder's sealed entry (its worker is stopped); whether there was one.
bool discard_staged_precompute(const std::filesystem::path& meeting_folder);

// A sealed entry that no diarization took within this long is released: the
// diarization after a stop takes it within moments, a later one runs on the
// saved audio. Without this, a recording that is never diarized would keep
// its staged session in memory until the program exits.
inline constexpr std::chrono::minutes kUnclaimedStagingLifetime{60};

// Releases the sealed entries sealed more than kUnclaimedStagingLifetime
// before `now` and those whose meeting folder no longer exists (a discarded
// recording, a deleted meeting); their workers are stopped and joined.
// Returns how many were released.
std::size_t release_unclaimed_staged_precompute(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Sealed entries waiting in the registry.
std::size_t staged_precompute_count();
// Staging workers alive in the process (sealed, recording or stopping).
std::size_t live_staging_worker_count();

// Runs release_unclaimed_staged_precompute every `period` on a thread of
// its own until destroyed.
class StagingSweeper {
 public:
  explicit StagingSweeper(std::chrono::milliseconds period = std::chrono::minutes(1));
  ~StagingSweeper();
  StagingSweeper(const StagingSweeper&) = delete;
  StagingSweeper& operator=(const StagingSweeper&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// The process-wide queue of staged finalisations: one runs at a time, in
// the order they asked; at most five waiting folders are remembered for the
// log (the oldest is named and forgotten when a sixth arrives).
class FinalizeExecutor {
 public:
  static FinalizeExecutor& instance();
  void run(const std::string& folder_for_log, const std::function<void()>& finalize);
  // How many finalisations wait for their turn.
  std::size_t waiting();

  static constexpr std::size_t kPendingDepth = 5;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;    // guarded by mu_
  std::uint64_t serving_ = 0;        // guarded by mu_
  std::deque<std::string> pending_;  // guarded by mu_
};

}  // namespace corvane::speakers
