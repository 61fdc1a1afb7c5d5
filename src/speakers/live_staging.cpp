/*
 * Does the costly part of diarization while a meeting is still being recorded, so that little is
 * left to do after it stops. LiveStagingRecorder pushes audio blocks into a bounded StagingQueue;
 * a StagingWorker thread pops them, brings them to 16 kHz and feeds a precompute session. seal()
 * closes the queue and files the worker in a registry under the meeting folder, from which one
 * taker waits for the session and finalises it. Blocks that do not fit or find the queue closed
 * mark the recording as degraded, and its staged result is then rejected. Entries that are
 * discarded, expired or without a folder are aborted and joined.
 */
#include "speakers/live_staging.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "audio/capture/resample.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::speakers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "app_lib::audio::diarization::live_precompute";
constexpr std::uint32_t kCanonicalRate = 16000;
// Used for the backlog estimates in the log; no audio is timed by it.
constexpr double kNominalBlockSeconds = 0.6;
constexpr auto kLagReportPeriod = std::chrono::seconds(30);

// Folders compare as paths: repeated and trailing separators do not matter.
std::string registry_key(const fs::path& folder) {
  // Example: "/a//b/" normalises to "/a/b/", which has no filename, so the parent "/a/b" becomes
  // the key. The root path is excluded from that step and stays as it is.
  fs::path p = folder.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p.string();
}

// Dropping the last reference to `worker` joins its thread, which can take a while, so entries are
// moved out of the registry and destroyed after its lock is released.
struct SealedEntry {
  std::shared_ptr<StagingWorker> worker;
  std::shared_ptr<StagingFlags> flags;
  fs::path folder;
  std::chrono::steady_clock::time_point sealed_at;
};

// Counts StagingWorker objects from construction until their thread has been joined, sealed or
// not.
std::atomic<std::size_t>& live_workers() {
  static std::atomic<std::size_t> n{0};
  return n;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, SealedEntry> entries;  // guarded by mu
  static Registry& instance() {
    static Registry r;
    return r;
  }
  // Lookup and removal happen under one lock, so of two callers asking for the same folder one
  // gets the session and the other gets nothing.
  std::optional<SealedEntry> take(const fs::path& folder) {
    std::lock_guard lk(mu);
    auto it = entries.find(registry_key(folder));
    if (it == entries.end()) return std::nullopt;
    SealedEntry e = std::move(it->second);
    entries.erase(it);
    return e;
  }
};

// NaN and infinities become 0 and the rest is clamped, so 1.7 becomes 1.0. It runs before
// resampling because one NaN would spread through the filter to its neighbours, and again
// afterwards because a filter can overshoot the range.
void sanitise(std::vector<float>& v) {
  for (auto& x : v) x = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
}

// The worker: queued blocks -> 16 kHz -> the precompute session.
class WorkerBody {
 public:
  WorkerBody(ModelPaths paths, diarize::SegmentorConfig config, std::shared_ptr<StagingQueue> queue)
      : paths_(std::move(paths)), config_(std::move(config)), queue_(std::move(queue)) {}

  Result<StagingWorker::SessionPtr> operator()(const std::atomic<bool>& abort) {
    // Producers see the queue closed from now on, however the run ends.
    struct Close {
      StagingQueue& queue;
      // Also throws away blocks still waiting. A later push is answered with Closed, which marks
      // the recorder as degraded.
      ~Close() { queue.close_consumer(); }
    } close{*queue_};
    return run(abort);
  }

 private:
  Result<StagingWorker::SessionPtr> run(const std::atomic<bool>& abort) {
    const auto opened = std::chrono::steady_clock::now();
    // The models load on the worker thread, so starting a recording does not wait for them; blocks
    // that arrive meanwhile collect in the queue up to its capacity.
    auto session = diarize::SegmentorPrecomputeSession::create(paths_.segmentation, paths_.embedding, paths_.plda,
                                                               paths_.xvec, config_);
    if (!session)
      return Error::failed("Failed to create recording-time diarization precompute session: " +
                           session.error().message);
    auto s = std::move(*session);
    // Once sealed, the chunk under way is finished on every session.
    s->set_stop_coming([queue = queue_] { return queue->producers_closed(); });
    CV_INFO(kLog, "[diarization-staging] started shared-backbone precompute session in {:.2f}s", seconds_since(opened));
    // Started after the models are loaded, so their load time does not lower the first reported
    // rate.
    window_start_ = std::chrono::steady_clock::now();
    // pop() keeps delivering after the producers have closed until the queue is empty, so a sealed
    // recording is processed to its last block. An abort is noticed here once per block.
    while (auto block = queue_->pop()) {
      if (abort.load()) return Error::cancelled("Recording-time diarization staging was stopped");
      if (!rate_) {
        rate_ = block->sample_rate;
        // The program's streaming converter, with the settings its sinc
        // table gives this ratio: beside a sinc converter fed whole seconds
        // it keeps the band clean enough (above 75 dB at every rate
        // bench_staging_resampler measures, above 130 dB at 48, 24 and
        // 8 kHz) at a small share of the CPU, and passes each block on as it
        // comes.
        if (*rate_ != kCanonicalRate) {
          auto rs = audio::capture::make_stream_resampler(*rate_, kCanonicalRate, std::max<std::size_t>(block->samples.size(), *rate_));
          if (!rs) return Error::failed("Failed to initialize canonical diarization resampler: " + rs.error().message);
          resampler_ = std::move(*rs);
        }
      } else if (block->sample_rate != *rate_) {
        // Audio of another rate read as the first one would be time-stretched.
        return Error::failed(fmt::format(
            "Recording-time diarization staging failed while resampling audio: the sample rate changed from {} to {} Hz",
            *rate_, block->sample_rate));
      }
      sanitise(block->samples);
      std::vector<float> out;
      if (resampler_) {
        if (auto r = resampler_->process(block->samples, out); !r)
          return Error::failed("Recording-time diarization staging failed while resampling audio: " + r.error().message);
        sanitise(out);
      } else {
        out = std::move(block->samples);
      }
      // The converter may hold back a short block and return nothing yet; that is no error, and
      // the samples come out with a later block or the flush.
      if (out.empty()) continue;
      if (auto r = s->push_audio(out); !r)
        return Error::failed("Recording-time diarization staging failed while pushing audio: " + r.error().message);
      window_samples_ += out.size();
      total_samples_ += out.size();
      report(false);
    }
    // Asked again because an abort can arrive while pop() is waiting and then returns nothing.
    // Without this check, a stopped stream would be handed on as a complete session.
    if (abort.load()) return Error::cancelled("Recording-time diarization staging was stopped");
    // Fetches the samples still held in the converter; without them the end of the recording would
    // be missing.
    if (resampler_) {
      std::vector<float> tail;
      if (auto r = resampler_->flush(tail); !r)
        return Error::failed("Recording-time diarization staging failed while finalizing resampler: " +
                             r.error().message);
      sanitise(tail);
      if (!tail.empty()) {
        if (auto r = s->push_audio(tail); !r)
          return Error::failed("Recording-time diarization staging failed while pushing final audio: " +
                               r.error().message);
        window_samples_ += tail.size();
        total_samples_ += tail.size();
      }
    }
    report(true);
    CV_INFO(kLog, "[diarization-staging] worker drained mixed audio stream ({:.2f}s precomputed)",
            static_cast<double>(total_samples_) / kCanonicalRate);
    return s;
  }

  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  // Logs at most once per 30 s unless `final`. A window of 30 s that consumed 960000 samples gives
  // consumed_s 60.0 and rate_x 2.00; a rate below 1 means the worker is slower than the audio
  // arrives. The window counters restart after each report, the total does not.
  void report(bool final) {
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - window_start_ < kLagReportPeriod) return;
    const double window_s = seconds_since(window_start_);
    const double consumed_s = static_cast<double>(window_samples_) / kCanonicalRate;
    const double rate_x = window_s > 0 ? consumed_s / window_s : 0.0;
    const double queue_s = final ? 0.0 : static_cast<double>(queue_->size()) * kNominalBlockSeconds;
    CV_INFO(kLog, "[DIAR_LAG] window_s={:.1f} consumed_s={:.1f} rate_x={:.2f} queue_s={:.1f} precomputed_s={:.1f} sealed={}",
            window_s, consumed_s, rate_x, queue_s, static_cast<double>(total_samples_) / kCanonicalRate,
            final || queue_->producers_closed() ? "true" : "false");
    window_start_ = now;
    window_samples_ = 0;
  }

  ModelPaths paths_;
  diarize::SegmentorConfig config_;
  std::shared_ptr<StagingQueue> queue_;
  // Set by the first block and fixed from then on; a block with another rate ends the run with an
  // error.
  std::optional<std::uint32_t> rate_;
  std::unique_ptr<audio::capture::BlockResampler> resampler_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_samples_ = 0;
  std::uint64_t total_samples_ = 0;
};

}  // namespace

// ---- queue ----

StagingQueue::Push StagingQueue::try_push(StagingBlock&& block) {
  {
    std::lock_guard lk(mu_);
    // Never waits for space, so the thread delivering audio is not held up by a slow worker. The
    // block is moved from only when it is accepted.
    if (consumer_closed_ || producers_closed_) return Push::Closed;
    if (blocks_.size() >= capacity_) return Push::Full;
    blocks_.push_back(std::move(block));
  }
  cv_.notify_one();
  return Push::Accepted;
}

// The two closings differ: after close_producers three waiting blocks still come out before the
// empty result, while close_consumer ends the stream at once.
std::optional<StagingBlock> StagingQueue::pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !blocks_.empty() || producers_closed_ || consumer_closed_; });
  if (blocks_.empty() || consumer_closed_) return std::nullopt;
  StagingBlock b = std::move(blocks_.front());
  blocks_.pop_front();
  return b;
}

void StagingQueue::close_producers() {
  {
    std::lock_guard lk(mu_);
    producers_closed_ = true;
  }
  cv_.notify_all();
}

void StagingQueue::close_consumer() {
  {
    std::lock_guard lk(mu_);
    consumer_closed_ = true;
    blocks_.clear();
  }
  cv_.notify_all();
}

std::size_t StagingQueue::size() const {
  std::lock_guard lk(mu_);
  return blocks_.size();
}

bool StagingQueue::producers_closed() const {
  std::lock_guard lk(mu_);
  return producers_closed_;
}

// ---- worker ----

StagingWorker::StagingWorker(Body body) {
  ++live_workers();
  // The thread works on this object's members, so the object must stay in place until the
  // destructor has joined it.
  thread_ = std::thread([this, body = std::move(body)] {
    // A body that throws ends the worker, never the recording's process; the
    // take reports it and the meeting is diarized cold.
    Result<SessionPtr> r = Error::failed("Staged diarization worker join failed: unknown failure");
    try {
      r = body(abort_);
    } catch (const std::exception& e) {
      r = Error::failed(std::string("Staged diarization worker join failed: ") + e.what());
    } catch (...) {
    }
    {
      // result_ and done_ change under one lock, so wait() cannot see a finished worker without
      // its result.
      std::lock_guard lk(mu_);
      result_ = std::move(r);
      done_ = true;
    }
    cv_.notify_all();
  });
}

// Abort sets a flag but does not wake a body waiting in pop(). The queue has to be closed before
// the worker is dropped, as the recorder's destructor and seal() do, or the join would not return.
StagingWorker::~StagingWorker() {
  abort();
  if (thread_.joinable()) thread_.join();
  --live_workers();
}

void StagingWorker::abort() { abort_.store(true); }

// Blocks without a time limit until the body has ended. The result is moved out, so it can be had
// once and a second call gets an error.
Result<StagingWorker::SessionPtr> StagingWorker::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
  if (!result_) return Error::failed("the staging worker's result was already taken");
  auto r = std::move(*result_);
  result_.reset();
  return r;
}

// ---- recorder ----

LiveStagingRecorder::LiveStagingRecorder(std::shared_ptr<StagingQueue> queue, std::shared_ptr<StagingWorker> worker)
    : queue_(std::move(queue)), worker_(std::move(worker)), flags_(std::make_shared<StagingFlags>()) {}

// Without a seal nobody could claim the session, so the work is stopped: closing the queue wakes a
// waiting worker, and the abort makes it give up instead of finishing the backlog.
LiveStagingRecorder::~LiveStagingRecorder() {
  if (sealed_.load()) return;
  queue_->close_producers();
  if (worker_) worker_->abort();
}

void LiveStagingRecorder::push(std::vector<float> samples, std::uint32_t sample_rate) {
  // One lost block leaves a gap in the staged audio, so nothing more is queued after that. Pushing
  // must end before seal(): a closed queue also marks the flags as degraded, and the sealed entry
  // shares them.
  if (flags_->degraded.load()) return;
  switch (queue_->try_push(StagingBlock{std::move(samples), sample_rate})) {
    case StagingQueue::Push::Accepted: return;
    case StagingQueue::Push::Full: {
      flags_->dropped_chunks.fetch_add(1);
      bool expected = false;
      // The exchange succeeds for one caller, so the warning is logged once per recording.
      if (flags_->degraded.compare_exchange_strong(expected, true))
        CV_WARN(kLog, "[diarization-staging] bounded queue overflowed; disabling staged fast path for this recording");
      return;
    }
    case StagingQueue::Push::Closed: {
      bool expected = false;
      if (flags_->degraded.compare_exchange_strong(expected, true))
        CV_WARN(kLog,
                "[diarization-staging] staging worker channel closed early; falling back to post-stop batch diarization");
      return;
    }
  }
}

// The first call counts and later ones do nothing. It does not wait for the backlog; the worker
// goes on draining the queue while its entry sits in the registry.
void LiveStagingRecorder::seal(const std::optional<fs::path>& meeting_folder) {
  if (sealed_.exchange(true)) return;
  queue_->close_producers();
  auto worker = std::move(worker_);
  if (!worker) {
    CV_WARN(kLog, "[diarization-staging] seal requested without an active worker");
    return;
  }
  // The folder is the key under which a session is found again, so without one the work is
  // aborted, and the local `worker` is released on return.
  if (!meeting_folder) {
    CV_WARN(kLog, "[diarization-staging] dropping staged diarization because no meeting folder was bound");
    worker->abort();
    return;
  }
  CV_INFO(kLog, "[diarization-staging] sealing staged precompute session for {} (queue_capacity={}, dropped_chunks={}, degraded={})",
          redact_path_for_log(*meeting_folder), kStagingQueueCapacity, flags_->dropped_chunks.load(),
          flags_->degraded.load() ? "true" : "false");
  SealedEntry replaced;
  {
    auto& reg = Registry::instance();
    std::lock_guard lk(reg.mu);
    // Creates an empty entry when the folder has none, in which case `replaced` ends up without a
    // worker and its destruction does nothing.
    auto& slot = reg.entries[registry_key(*meeting_folder)];
    replaced = std::move(slot);
    slot = SealedEntry{std::move(worker), flags_, *meeting_folder, std::chrono::steady_clock::now()};
  }
  // An older entry of the same folder (dropped outside the lock: its worker is joined).
}

Result<std::shared_ptr<LiveStagingRecorder>> start_live_precompute_worker(const ModelPaths& paths) {
  auto config = build_segmentor_config(paths, std::nullopt);
  auto queue = std::make_shared<StagingQueue>(kStagingQueueCapacity);
  CV_INFO(kLog,
          "[diarization-staging] starting live precompute worker with bounded queue capacity {} (~{:.1f}s backlog at "
          "current mixed-audio cadence)",
          kStagingQueueCapacity, kStagingQueueCapacity * kNominalBlockSeconds);
  // WorkerBody owns its resampler through a unique_ptr and cannot be copied; sharing it keeps the
  // lambda below copyable.
  auto body = std::make_shared<WorkerBody>(paths, std::move(config), queue);
  auto worker = std::make_shared<StagingWorker>([body](const std::atomic<bool>& abort) { return (*body)(abort); });
  return std::make_shared<LiveStagingRecorder>(std::move(queue), std::move(worker));
}

// ---- take and discard ----

FinalizeExecutor& FinalizeExecutor::instance() {
  static FinalizeExecutor e;
  return e;
}

std::size_t FinalizeExecutor::waiting() {
  std::lock_guard lk(mu_);
  return pending_.size();
}

void FinalizeExecutor::run(const std::string& folder, const std::function<void()>& finalize) {
  std::optional<std::string> evicted;
  std::uint64_t ticket;
  {
    std::lock_guard lk(mu_);
    if (pending_.size() >= kPendingDepth) {
      evicted = std::move(pending_.front());
      pending_.pop_front();
    }
    pending_.push_back(folder);
    // Tickets are drawn under the lock and served in order, one finalisation at a time. With
    // serving_ at 3, the holder of ticket 5 waits until 3 and 4 have given theirs back.
    ticket = next_ticket_++;
  }
  if (evicted)
    CV_WARN(kLog, "[diarization-staging] finalize queue at depth {}; evicting oldest pending meeting {} -> on-demand cold "
            "fallback on next open",
            kPendingDepth, *evicted);
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return serving_ == ticket; });
    if (auto it = std::find(pending_.begin(), pending_.end(), folder); it != pending_.end()) pending_.erase(it);
  }
  // The permit is given back however the finalisation ends.
  struct Release {
    FinalizeExecutor* e;
    ~Release() {
      {
        std::lock_guard lk(e->mu_);
        // Each drawn ticket has to be passed on exactly once; if one were skipped, the callers
        // behind it would wait forever.
        ++e->serving_;
      }
      // Waiters look for different ticket numbers, so all are woken; waking a single one could hit
      // the wrong caller and leave the right one asleep.
      e->cv_.notify_all();
    }
  } release{this};
  finalize();
  if (evicted)
    CV_WARN(kLog, "[diarization-staging] finalize queue reported dropped pending meeting {} while taking {}", *evicted,
            folder);
}

// Returns StagedNone when nothing was staged, StagedError when the staged work cannot be used, and
// otherwise the finished output. The entry leaves the registry in each case, so a failed take
// cannot be repeated. `cancel` is consulted by the finalise step.
StagedOutcome take_staged_precompute_result(const fs::path& meeting_folder, const CancelFlag& cancel) {
  auto entry = Registry::instance().take(meeting_folder);
  if (!entry) return StagedNone{};
  const std::string folder = redact_path_for_log(meeting_folder);
  auto session = entry->worker->wait();
  entry->worker.reset();  // the finished thread is joined here
  if (!session) return StagedError{session.error().message};
  // The flag decides and not the count, because a push that found the queue closed sets the flag
  // without counting a chunk.
  if (entry->flags->degraded.load()) {
    const auto n = entry->flags->dropped_chunks.load();
    CV_WARN(kLog, "[diarization-staging] rejecting staged fast path for {} because {} queued chunk(s) were dropped",
            folder, n);
    return StagedError{fmt::format("Staged diarization dropped {} chunk(s) under backlog pressure", n)};
  }
  CV_INFO(kLog, "[diarization-staging] drained sealed queue for {} with 0 dropped chunks; finalizing", folder);
  const auto started = std::chrono::steady_clock::now();
  std::optional<diarize::Result<diarize::DiarizationOutput>> out;
  FinalizeExecutor::instance().run(folder, [&] {
    // Moved into the callback so that the session is destroyed before the executor lets the next
    // finalisation begin.
    auto s = std::move(*session);
    try {
      // The engine asks whether to keep going, hence the negation; a null `cancel` means the run
      // cannot be cancelled.
      out.emplace((*s).finalize([cancel] { return !(cancel && cancel->load()); }));
    } catch (const std::exception& e) {
      out.emplace(diarize::Error::failure(std::string("Staged diarization finalize task panicked: ") + e.what()));
    }
  });
  if (!out || !*out) return StagedError{out ? (*out).error().message : "Staged diarization finalize task panicked"};
  CV_INFO(kLog, "[diarization-staging] finalized sealed session for {} in {:.2f}s", folder,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return std::move(**out);
}

// The entry is destroyed on return, so this call can block until the worker has finished the step
// it is in. False means nothing was held for the folder.
bool discard_staged_precompute(const fs::path& meeting_folder) {
  auto entry = Registry::instance().take(meeting_folder);
  if (!entry) return false;
  entry->worker->abort();
  return true;
}

std::size_t release_unclaimed_staged_precompute(std::chrono::steady_clock::time_point now) {
  std::vector<SealedEntry> released;
  {
    auto& reg = Registry::instance();
    std::lock_guard lk(reg.mu);
    for (auto it = reg.entries.begin(); it != reg.entries.end();) {
      std::error_code ec;
      const bool expired = now - it->second.sealed_at >= kUnclaimedStagingLifetime;
      // A failed check is not taken as a missing folder: if the file system reports an error, the
      // entry stays until its lifetime runs out.
      const bool gone = !fs::exists(it->second.folder, ec) && !ec;
      if (expired || gone) {
        CV_INFO(kLog, "[diarization-staging] releasing staged precompute session for {}: {}",
                redact_path_for_log(it->second.folder),
                gone ? "the meeting folder is gone" : "no diarization took it");
        released.push_back(std::move(it->second));
        it = reg.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Stopped and joined outside the lock.
  for (auto& e : released) e.worker->abort();
  // All workers were told to stop before the vector's destructor joins them one after another, so
  // they wind down side by side.
  return released.size();
}

std::size_t staged_precompute_count() {
  auto& reg = Registry::instance();
  std::lock_guard lk(reg.mu);
  return reg.entries.size();
}

std::size_t live_staging_worker_count() { return live_workers().load(); }

StagingSweeper::StagingSweeper(std::chrono::milliseconds period) {
  thread_ = std::thread([this, period] {
    std::unique_lock lk(mu_);
    // Waits before the first sweep. The lock is released during a sweep so that the destructor can
    // set stopping_, and the predicate is tested before each wait, so a stop set meanwhile is not
    // missed.
    while (!cv_.wait_for(lk, period, [this] { return stopping_; })) {
      lk.unlock();
      release_unclaimed_staged_precompute();
      lk.lock();
    }
  });
}

// Cuts a wait short but lets a sweep under way finish, including the joins it does.
StagingSweeper::~StagingSweeper() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::speakers
