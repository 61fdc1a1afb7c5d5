/*
 * Runs a queue of audio chunks through several speech engines at once and turns the records
 * involved into JSON. start_processing() checks the machine, joins the threads of an earlier run,
 * fills the queue in Shared, then starts the workers and a watch thread. In worker_loop() a chunk
 * moves from pending or the retry queue to the processing map, is transcribed without the lock,
 * and ends as completed, failed or queued again. Shared keeps this state under one mutex and one
 * condition variable, on which threads waiting for a permit, the end of a pause, more work or a
 * stop all sleep.
 */
#include "whisper_engine/parallel_processor.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/unicode_text.hpp"

namespace corvane::whisper_engine {

using json = nlohmann::ordered_json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLog = "app_lib::whisper_engine::parallel_processor";

// JSON has no NaN or infinity, so such a value is stored as null.
ordered_json finite_or_null(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

// Adapter that lets worker_loop() drive a WhisperEngine through the ChunkEngine interface, so that
// the loop depends on no concrete engine.
class WhisperChunkEngine final : public ChunkEngine {
 public:
  explicit WhisperChunkEngine(std::shared_ptr<WhisperEngine> e) : e_(std::move(e)) {}
  Result<WhisperTranscriptionResult> transcribe(std::vector<float> samples, std::optional<std::string> language,
                                                const AbortCheck& abort) override {
    return e_->transcribe_audio_basic(std::move(samples), std::move(language), abort);
  }
  void append_prompt_context(const std::string& text) override { e_->append_prompt_context(text); }
  void set_detected_language(const std::optional<std::string>& language) override {
    e_->set_detected_language(language);
  }

 private:
  std::shared_ptr<WhisperEngine> e_;
};

}  // namespace

// ---------------------------------------------------------------- records

ordered_json to_ordered_json(const AudioChunk& c) {
  ordered_json j;
  j["id"] = c.id;
  j["data"] = c.data;
  j["sample_rate"] = c.sample_rate;
  j["start_time_ms"] = finite_or_null(c.start_time_ms);
  j["duration_ms"] = finite_or_null(c.duration_ms);
  return j;
}

// The reading helpers report bad input by throwing RecordError, which is turned into an Error
// here. Any other exception, such as a failed allocation, reaches the caller.
Result<AudioChunk> audio_chunk_from_json(const json& j) {
  static const std::vector<std::string_view> kKeys = {"id", "data", "sample_rate", "start_time_ms", "duration_ms"};
  try {
    AudioChunk c;
    auto read_samples = [](const json& v) {
      if (!v.is_array()) rec::fail_type(v, "a sequence");
      std::vector<float> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        if (!e.is_number()) rec::fail_type(e, "f32");
        // Reading as double first accepts integers too: a sample written as 1 becomes 1.0f.
        out.push_back(static_cast<float>(e.get<double>()));
      }
      return out;
    };
    auto read_number = [](const json& v) {
      if (!v.is_number()) rec::fail_type(v, "f64");
      return v.get<double>();
    };
    rec::ObjectReader r(j, "AudioChunk", {kKeys.begin(), kKeys.end()});
    // UINT32_MAX is passed as the upper limit so that the cast to 32 bits loses nothing.
    c.id = static_cast<std::uint32_t>(rec::read_uint(r.need("id"), UINT32_MAX, "u32"));
    c.data = read_samples(r.need("data"));
    c.sample_rate = static_cast<std::uint32_t>(rec::read_uint(r.need("sample_rate"), UINT32_MAX, "u32"));
    c.start_time_ms = read_number(r.need("start_time_ms"));
    c.duration_ms = read_number(r.need("duration_ms"));
    return c;
  } catch (const RecordError& e) {
    return Error::invalid(e.what());
  }
}

ordered_json to_ordered_json(const ProcessingEvent& e) {
  using K = ProcessingEvent::Kind;
  // Indexed by the numeric value of Kind, so the order must match the enum: WorkerStopped has the
  // value 3 and picks names[3]. A new kind needs its name at the same position.
  static constexpr const char* names[] = {"ChunkCompleted", "ChunkFailed", "WorkerStarted", "WorkerStopped",
                                          "ResourceConstraint", "Paused", "Resumed"};
  ordered_json j;
  j["type"] = names[static_cast<int>(e.kind)];
  switch (e.kind) {
    case K::ChunkCompleted:
      // The optional is read without a check: whoever builds a ChunkCompleted event must fill in
      // result, and for a ChunkFailed event failure.
      j["chunk_id"] = e.result->chunk_id;
      j["text"] = e.result->text;
      j["start_time_ms"] = finite_or_null(e.result->start_time_ms);
      j["processing_time_ms"] = e.result->processing_time_ms;
      j["model_name"] = e.result->model_name;
      break;
    case K::ChunkFailed:
      j["chunk_id"] = e.failure->chunk_id;
      j["error"] = e.failure->error;
      j["retry_count"] = e.failure->retry_count;
      j["will_retry"] = e.failure->will_retry;
      break;
    case K::WorkerStarted:
    case K::WorkerStopped: j["worker"] = e.worker; break;
    case K::ResourceConstraint: j["reason"] = e.reason; break;
    default: break;
  }
  return j;
}

ordered_json to_ordered_json(const ProcessingStatus& s) {
  ordered_json j;
  j["total_chunks"] = s.total_chunks;
  j["pending_chunks"] = s.pending_chunks;
  j["processing_chunks"] = s.processing_chunks;
  j["completed_chunks"] = s.completed_chunks;
  j["failed_chunks"] = s.failed_chunks;
  j["retry_queue_size"] = s.retry_queue_size;
  j["is_paused"] = s.is_paused;
  j["is_stopped"] = s.is_stopped;
  return j;
}

ChunkEngineFactory whisper_chunk_engine_factory(std::function<std::optional<std::filesystem::path>()> models_dir,
                                                std::function<EngineOptions()> options) {
  // Folder and options are asked for again on each call, so an engine built after a settings
  // change uses the new values. An empty function stands for no folder or for default options.
  // Each call creates its own engine, which is what keeps the workers' engines private.
  return [models_dir = std::move(models_dir),
          options = std::move(options)](const std::string& model) -> Result<std::shared_ptr<ChunkEngine>> {
    auto engine = WhisperEngine::create(models_dir ? models_dir() : std::nullopt, options ? options() : EngineOptions{});
    if (!engine) return Error{engine.error().kind, "Failed to create WhisperEngine: " + engine.error().message};
    (*engine)->discover_model_infos();
    if (auto loaded = (*engine)->load_model(model, std::nullopt); !loaded) {
      const std::string prefix = "Failed to load model " + model + ": ";
      const std::string& m = loaded.error().message;
      // Adds the prefix only where the message does not start with it already. For model "base",
      // "no memory" becomes "Failed to load model base: no memory", while a message that already
      // reads so passes unchanged. The error kind is kept either way.
      return Error{loaded.error().kind, m.rfind(prefix, 0) == 0 ? m : prefix + m};
    }
    return std::shared_ptr<ChunkEngine>(std::make_shared<WhisperChunkEngine>(*engine));
  };
}

// ---------------------------------------------------------------- the processor

struct ParallelProcessor::Shared {
  std::mutex mu;
  std::condition_variable cv;
  // A chunk goes from one of these containers to the next within a single hold of mu, so
  // get_status() and the drained test in worker_loop() do not see it missing in between.
  std::vector<AudioChunk> pending;                                // guarded by mu
  std::vector<std::pair<AudioChunk, std::uint32_t>> retry_queue;  // guarded by mu
  // This map and the two below keep one entry per chunk id, so the ids of one start must be
  // unique; a second chunk with the same id would overwrite the first one's entry.
  std::map<std::uint32_t, AudioChunk> processing;                 // guarded by mu
  std::map<std::uint32_t, ChunkResult> completed;                 // guarded by mu
  std::map<std::uint32_t, ChunkFailure> failed;                   // guarded by mu
  bool paused = false;                                            // guarded by mu
  std::atomic<bool> stopped{false};                               // written under mu; read anywhere
  std::size_t permits = 0;                                        // guarded by mu
  Sender<ProcessingEvent> events;

  void send(ProcessingEvent e) const { events.send(std::move(e)); }
};

std::pair<std::unique_ptr<ParallelProcessor>, Receiver<ProcessingEvent>> ParallelProcessor::create(
    ParallelConfig config, std::shared_ptr<SystemMonitor> monitor, ProcessorCollaborators collaborators) {
  auto [tx, rx] = make_channel<ProcessingEvent>();
  const std::size_t n = std::min<std::size_t>(config.max_workers, SystemMonitor::kMaxWorkers);
  if (config.max_workers > SystemMonitor::kMaxWorkers)
    CV_WARN(kLog, "Limiting workers from {} to {} for system safety", config.max_workers, n);
  // The capped value is stored, so config() and the permits agree with what can really run.
  config.max_workers = n;
  std::unique_ptr<ParallelProcessor> p(
      new ParallelProcessor(config, std::move(monitor), std::move(collaborators), std::move(tx)));
  CV_INFO(kLog, "Parallel processor initialized with {} workers", n);
  return {std::move(p), std::move(rx)};
}

ParallelProcessor::ParallelProcessor(ParallelConfig config, std::shared_ptr<SystemMonitor> monitor,
                                     ProcessorCollaborators c, Sender<ProcessingEvent> events)
    : config_(config), monitor_(std::move(monitor)), collaborators_(std::move(c)), shared_(std::make_shared<Shared>()) {
  // No thread exists yet, so Shared can be filled without taking mu.
  shared_->events = std::move(events);
  shared_->permits = config_.max_workers;
}

ParallelProcessor::~ParallelProcessor() {
  std::lock_guard lk(threads_mu_);
  join_all();
}

// The caller must hold threads_mu_. Leaves stopped set, which start_processing() clears again, and
// does nothing harmful when no thread is running.
void ParallelProcessor::join_all() {
  {
    // stopped is atomic, yet it is set under mu: otherwise a thread that has just found it false
    // but is not asleep yet could miss the notification and, in a wait without timeout, sleep on
    // while the join waits for it.
    std::lock_guard lk(shared_->mu);
    shared_->stopped = true;
  }
  shared_->cv.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  if (watch_.joinable()) watch_.join();
}

namespace {

// Interrupted is kept apart from Failed because a stop must not use up one of the chunk's retries.
enum class Attempt { Done, Failed, Interrupted };

// One worker: a permit, a private engine, then chunks until the queue is
// drained or the processor stops.
void worker_loop(std::shared_ptr<ParallelProcessor::Shared> sh, std::uint32_t id, std::string model,
                 std::uint32_t max_retries, ProcessorCollaborators c);

}  // namespace

// The checks come before join_all(), so a refused start leaves an earlier run working.
// Collaborators run on the worker threads and must not call this or stop(), which would wait for
// the very thread they run on.
Status ParallelProcessor::start_processing(std::vector<AudioChunk> chunks, std::string model_name) {
  std::lock_guard tl(threads_mu_);
  CV_INFO(kLog, "Starting parallel processing of {} chunks with model {}", chunks.size(), model_name);
  // Judge the machine as it is now, not as the last refresh saw it.
  monitor_->refresh();
  CORVANE_TRY(check, monitor_->check_resource_constraints());
  if (!check.can_proceed)
    return Error::unavailable("Cannot start processing: " +
                              check.blocking_reason().value_or("Resource constraints violated"));
  CORVANE_TRY(safe, monitor_->calculate_safe_worker_count());
  // The smaller limit wins: with max_workers 2 and a safe count of 3, two workers start.
  const std::size_t count = std::min(config_.max_workers, safe);
  CV_INFO(kLog, "Calculated safe worker count: {} (system: {}, config: {})", count, safe, config_.max_workers);
  // Chunks nobody would take must not be accepted as started work.
  if (count == 0) return Error::invalid("Cannot start processing: the processor has no workers (max_workers is 0)");

  join_all();  // workers of an earlier start end before the queue is replaced
  {
    std::lock_guard lk(shared_->mu);
    // Replaces the queue instead of adding to it: chunks left over from an earlier run are dropped
    // unless the caller passes them again. The lock also covers the results, so get_status() sees
    // either the old run or the new one.
    shared_->pending = std::move(chunks);
    shared_->retry_queue.clear();
    shared_->processing.clear();
    shared_->completed.clear();
    shared_->failed.clear();
    shared_->paused = false;
    shared_->stopped = false;
    shared_->permits = config_.max_workers;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    CV_INFO(kLog, "Creating worker {}", i);
    // Captures the shared state and copies of the settings, not the processor itself, so a worker
    // does not touch the processor's members.
    workers_.emplace_back([sh = shared_, i, model_name, retries = config_.max_retries, c = collaborators_] {
      // An exception must not end the program from a worker thread: the worker ends, its permit returns.
      try {
        worker_loop(sh, i, model_name, retries, c);
      } catch (const std::exception& e) {
        CV_ERROR(kLog, "Worker {} failed to stop cleanly: {}", i, e.what());
      } catch (...) {
        CV_ERROR(kLog, "Worker {} failed to stop cleanly: unknown exception", i);
      }
    });
  }
  watch_ = std::thread([sh = shared_, monitor = monitor_, interval = std::chrono::milliseconds(config_.resource_check_interval_ms),
                        grace = collaborators_.constraint_grace] {
    // Counting from the start gives a new run the full grace period before its first pause for
    // resources.
    auto last_pause = Clock::now();
    for (;;) {
      {
        std::unique_lock lk(sh->mu);
        // Worker notifications wake this wait too, but the predicate sends it back to sleep until
        // the interval is over. Only a stop ends the thread, so it goes on checking after the
        // queue is drained.
        if (sh->cv.wait_for(lk, interval, [&] { return sh->stopped.load(); })) return;
      }
      // Measured without holding mu, so workers can take and record chunks meanwhile.
      monitor->refresh_now();
      auto check = monitor->check_resource_constraints();
      if (!check) {
        CV_ERROR(kLog, "Failed to check system resources: {}", check.error().message);
        continue;
      }
      if (!check->can_proceed) {
        // With a 10 s interval and 30 s of grace, the checks near 10 s and 20 s change nothing
        // even if a limit is broken. If the shortage lasts after a pause, the events are posted
        // again once another grace period has passed.
        if (Clock::now() - last_pause <= grace) continue;
        const std::string reason = check->blocking_reason().value_or("Resource constraints violated");
        CV_WARN(kLog, "Resource constraint detected: {}", reason);
        sh->send({ProcessingEvent::Kind::ResourceConstraint, {}, {}, 0, reason});
        {
          std::lock_guard lk(sh->mu);
          sh->paused = true;
        }
        sh->send({ProcessingEvent::Kind::Paused});
        last_pause = Clock::now();
      } else {
        bool was_paused = false;
        {
          std::lock_guard lk(sh->mu);
          // Reading and clearing the flag under one lock means that Resumed is sent only when this
          // check really lifted a pause.
          was_paused = sh->paused;
          sh->paused = false;
        }
        if (was_paused) {
          CV_INFO(kLog, "Resources available, auto-resuming processing");
          sh->cv.notify_all();
          sh->send({ProcessingEvent::Kind::Resumed});
        }
      }
    }
  });
  CV_INFO(kLog, "Parallel processing started with {} workers", count);
  return ok_status();
}

// Takes effect between chunks: a running transcription goes on, because its abort check looks only
// at the stop flag and the time limit. No notification is needed, as no thread waits for a pause
// to begin.
void ParallelProcessor::pause() {
  CV_INFO(kLog, "Pausing parallel processing");
  {
    std::lock_guard lk(shared_->mu);
    shared_->paused = true;
  }
  shared_->send({ProcessingEvent::Kind::Paused});
}

void ParallelProcessor::resume() {
  CV_INFO(kLog, "Resuming parallel processing");
  {
    std::lock_guard lk(shared_->mu);
    shared_->paused = false;
  }
  // Paused workers wait without a timeout, so they have to be woken here.
  shared_->cv.notify_all();
  shared_->send({ProcessingEvent::Kind::Resumed});
}

void ParallelProcessor::stop() {
  // Held through the joins so that no start can add threads meanwhile. The threads themselves
  // never take threads_mu_, so waiting for them here cannot lock up on it.
  std::lock_guard tl(threads_mu_);
  CV_INFO(kLog, "Stopping parallel processing");
  join_all();
  CV_INFO(kLog, "All workers stopped");
}

ProcessingStatus ParallelProcessor::get_status() const {
  // One lock for all figures gives a consistent snapshot. With 10 chunks of which one waits for a
  // retry, total_chunks reads 9 until a worker picks that chunk up.
  std::lock_guard lk(shared_->mu);
  ProcessingStatus s;
  s.pending_chunks = shared_->pending.size();
  s.processing_chunks = shared_->processing.size();
  s.completed_chunks = shared_->completed.size();
  s.failed_chunks = shared_->failed.size();
  s.retry_queue_size = shared_->retry_queue.size();
  s.total_chunks = s.pending_chunks + s.processing_chunks + s.completed_chunks + s.failed_chunks;
  s.is_paused = shared_->paused;
  s.is_stopped = shared_->stopped;
  return s;
}

namespace {

void worker_loop(std::shared_ptr<ParallelProcessor::Shared> sh, std::uint32_t id, std::string model,
                 std::uint32_t max_retries, ProcessorCollaborators c) {
  {
    std::unique_lock lk(sh->mu);
    sh->cv.wait(lk, [&] { return sh->permits > 0 || sh->stopped.load(); });
    if (sh->stopped) return;
    --sh->permits;
  }
  // Returns the permit on every way out of the function, exceptions included, and wakes a worker
  // that may be waiting for it. Declared only after the permit was taken, so the early return
  // above gives nothing back.
  struct PermitBack {
    ParallelProcessor::Shared& sh;
    ~PermitBack() {
      {
        std::lock_guard lk(sh.mu);
        ++sh.permits;
      }
      sh.cv.notify_all();
    }
  } permit_back{*sh};

  CV_INFO(kLog, "Worker {} started", id);
  sh->send({ProcessingEvent::Kind::WorkerStarted, {}, {}, id});
  // Runs without the lock, so a slow model load does not hold up the other workers. On failure
  // only this worker ends, and those with an engine still drain the queue.
  auto made = c.make_engine ? c.make_engine(model) : Result<std::shared_ptr<ChunkEngine>>(Error::unavailable("no engine factory"));
  if (!made) {
    CV_WARN(kLog, "Worker {} could not begin: {}", id, made.error().message);
    return;
  }
  std::shared_ptr<ChunkEngine> engine = *made;
  CV_INFO(kLog, "Worker {} loaded model {}", id, model);

  for (;;) {
    AudioChunk chunk;
    std::uint32_t retries = 0;
    {
      std::unique_lock lk(sh->mu);
      // A stop also ends this wait, so a paused processor can be shut down.
      sh->cv.wait(lk, [&] { return !sh->paused || sh->stopped.load(); });
      if (sh->stopped) {
        CV_INFO(kLog, "Worker {} stopped", id);
        sh->send({ProcessingEvent::Kind::WorkerStopped, {}, {}, id});
        return;
      }
      // Both queues are taken from the back. With one worker and pending chunks 1, 2, 3, chunk 3
      // goes first, and if it fails it is tried again before chunk 2.
      if (!sh->retry_queue.empty()) {
        chunk = std::move(sh->retry_queue.back().first);
        retries = sh->retry_queue.back().second;
        sh->retry_queue.pop_back();
      } else if (!sh->pending.empty()) {
        chunk = std::move(sh->pending.back());
        sh->pending.pop_back();
      } else {
        if (sh->processing.empty()) {
          // Drained, and no other worker holds a chunk that could come back for a retry.
          CV_INFO(kLog, "Worker {} stopped", id);
          sh->send({ProcessingEvent::Kind::WorkerStopped, {}, {}, id});
          return;
        }
        // Another worker's chunk may still fail and return to the retry queue, so this worker
        // stays. The timeout bounds the sleep, and continue checks pause and stop again before
        // looking for work.
        sh->cv.wait_for(lk, c.idle_poll);
        continue;
      }
      // Stores a copy; the local chunk is still needed for the transcription and for a possible
      // requeue.
      sh->processing[chunk.id] = chunk;
    }

    const auto started = Clock::now();
    const auto deadline = started + c.chunk_time_limit;
    CV_DEBUG(kLog, "Worker {} processing chunk {} ({:.1f}s audio)", id, chunk.id, chunk.duration_ms / 1000.0);
    // Called by the engine during transcription without mu, which is why stopped is atomic. The
    // time limit works only as far as the engine calls this check and gives up when it returns
    // true.
    const AbortCheck abort = [&sh, deadline] { return sh->stopped.load() || Clock::now() > deadline; };
    // A throwing engine fails this chunk like any other error: the chunk must not stay "processing" forever.
    Result<WhisperTranscriptionResult> r = Error::failed("unknown exception");
    try {
      // The samples are passed as a copy, since a retry needs them again. The language is asked
      // for per chunk, so a changed preference applies from the next chunk on.
      r = engine->transcribe(chunk.data, c.language ? c.language() : std::nullopt, abort);
    } catch (const std::exception& e) {
      r = Error::failed(e.what());
    } catch (...) {
      r = Error::failed("unknown exception");
    }
    Attempt outcome = Attempt::Done;
    std::string error;
    ChunkResult result;
    if (!r) {
      // Stop is tested before the deadline, so a chunk cancelled when both hold is put back rather
      // than counted as a timeout. A cancellation with neither cause is an ordinary failure.
      if (r.error().is(ErrorKind::Cancelled) && sh->stopped) {
        outcome = Attempt::Interrupted;
      } else if (r.error().is(ErrorKind::Cancelled) && Clock::now() > deadline) {
        outcome = Attempt::Failed;
        error = "Transcription timeout for chunk " + std::to_string(chunk.id);
      } else {
        outcome = Attempt::Failed;
        error = "Transcription failed for chunk " + std::to_string(chunk.id) + ": " + r.error().message;
      }
    } else {
      // Blank text, as from silence, leaves the engine's prompt context and language alone, but
      // the chunk still counts as completed. The context comes from the chunks this worker
      // handled, which need not be neighbours in the recording.
      if (const std::string_view trimmed = text::trim(r->text); !trimmed.empty()) {
        engine->append_prompt_context(std::string(trimmed));
        engine->set_detected_language(r->language);
      }
      result.chunk_id = chunk.id;
      result.text = r->text;
      result.start_time_ms = chunk.start_time_ms;
      result.processing_time_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
      result.model_name = model;
      CV_DEBUG(kLog, "Worker {} completed chunk {} in {}ms", id, chunk.id, result.processing_time_ms);
    }

    {
      // Leaving processing and entering the next container must be one locked step. Otherwise an
      // idle worker could find everything empty and exit while this chunk is about to be queued
      // for a retry. Sending under the lock also keeps the outcome events in the order in which
      // they were recorded.
      std::lock_guard lk(sh->mu);
      sh->processing.erase(chunk.id);
      if (outcome == Attempt::Done) {
        sh->completed[chunk.id] = result;
        sh->send({ProcessingEvent::Kind::ChunkCompleted, result});
      } else if (outcome == Attempt::Interrupted) {
        // Stopped mid-chunk: not an attempt that counts; it waits for the next start.
        sh->pending.push_back(std::move(chunk));
      } else {
        // retries counts the earlier failed attempts. With max_retries 3, failures at 0, 1 and 2
        // requeue the chunk with 1, 2 and 3, and a failure at 3 is final, which makes four
        // attempts. With 0 the first failure is final.
        const bool will_retry = retries < max_retries;
        // Copies the id before the chunk is moved into the retry queue.
        ChunkFailure f{chunk.id, error, retries, will_retry};
        if (will_retry) {
          CV_WARN(kLog, "Worker {} failed chunk {}, queued for retry {}/{}", id, chunk.id, retries + 1, max_retries);
          sh->retry_queue.emplace_back(std::move(chunk), retries + 1);
        } else {
          sh->failed[f.chunk_id] = f;
          CV_ERROR(kLog, "Worker {} permanently failed chunk {} after {} retries", id, f.chunk_id, retries);
        }
        sh->send({ProcessingEvent::Kind::ChunkFailed, std::nullopt, f});
      }
    }
    // Wakes idle workers at once to take a requeued chunk, or to exit if this was the last one.
    sh->cv.notify_all();
  }
}

}  // namespace

}  // namespace corvane::whisper_engine
