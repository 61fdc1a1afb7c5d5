// The parallel processor with a stand-in engine and a scripted machine:
// order, retries, time limit, pause on resource pressure, stop; and the
// system monitor's arithmetic and procfs reading.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "fixtures.hpp"
#include "whisper_engine/parallel_processor.hpp"

namespace corvane::whisper_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using EK = ProcessingEvent::Kind;

// Answers from a rule per chunk (by its first sample), records the order of attempts.
class FakeEngine final : public ChunkEngine {
 public:
  using Rule = std::function<Result<WhisperTranscriptionResult>(float key, const AbortCheck& abort)>;
  explicit FakeEngine(Rule rule) : rule_(std::move(rule)) {}
  // The first sample is the chunk's key, so a chunk needs at least one sample: at(0) throws on an
  // empty one. The attempt is noted before the rule runs, so retries, failures and aborted
  // attempts also show up in order().
  Result<WhisperTranscriptionResult> transcribe(std::vector<float> s, std::optional<std::string>,
                                                const AbortCheck& abort) override {
    {
      // The lock ends with this block, before the rule is called. A rule may block until it is
      // aborted, and holding the lock through that would stall order() and a second worker's
      // transcribe.
      std::lock_guard lk(mu_);
      order_.push_back(static_cast<int>(s.at(0)));
    }
    return rule_(s.at(0), abort);
  }
  void append_prompt_context(const std::string& t) override {
    std::lock_guard lk(mu_);
    prompts_.push_back(t);
  }
  void set_detected_language(const std::optional<std::string>&) override {}
  // Returns a copy taken under the lock, so a test can compare it while workers are still adding
  // attempts.
  std::vector<int> order() const {
    std::lock_guard lk(mu_);
    return order_;
  }
  std::vector<std::string> prompts() const {
    std::lock_guard lk(mu_);
    return prompts_;
  }

 private:
  // Set once in the constructor and called without the lock, possibly by two workers at once, so a
  // rule must not change shared state unguarded.
  Rule rule_;
  // Guards order_ and prompts_; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<int> order_;
  std::vector<std::string> prompts_;
};

// Makes chunks with ids 0 to n-1 whose first sample equals the id, which is how FakeEngine tells
// them apart. For i = 2: id 2, samples {2, 0}, start 2000 ms, length 1000 ms. The two samples do
// not fill that length, which is of no concern to the fake engine.
std::vector<AudioChunk> chunks(int n) {
  std::vector<AudioChunk> out;
  for (int i = 0; i < n; ++i) out.push_back({static_cast<std::uint32_t>(i), {static_cast<float>(i), 0.f}, 16000, i * 1000.0, 1000.0});
  return out;
}

Result<WhisperTranscriptionResult> text(std::string t) {
  WhisperTranscriptionResult r;
  r.text = std::move(t);
  return r;
}

// Waits until the abort check asks to stop.
Result<WhisperTranscriptionResult> block_until_aborted(const AbortCheck& abort) {
  while (!abort()) std::this_thread::sleep_for(5ms);
  // The processor does not pass this text on when the time limit is the cause:
  // TimeLimitAbortsTheDecode expects a timeout message instead.
  return Error::cancelled("Transcription stopped on request");
}

// Members are destroyed in reverse order, so the processor goes before the engine and the scripted
// machine declared above it.
struct Processor : ::testing::Test {
  test::ScriptedMonitor machine;
  std::shared_ptr<FakeEngine> engine;
  std::unique_ptr<ParallelProcessor> processor;
  Receiver<ProcessingEvent> events;

  // Builds a fresh engine, processor and event stream; a test may call it again to start over with
  // another rule or config. In the config the first number is the worker count and the last the
  // retries allowed per chunk. The default grace of zero lets a test see a pause without waiting
  // for one to become due.
  void make(FakeEngine::Rule rule, ParallelConfig config = {1, 512, 10, 3},
            std::chrono::milliseconds time_limit = 120s, std::chrono::milliseconds grace = 0ms) {
    engine = std::make_shared<FakeEngine>(std::move(rule));
    ProcessorCollaborators c;
    // Hands the same engine to each worker that asks, so order() and prompts() cover the whole
    // run. The captured pointer also keeps that engine alive for its own processor after a later
    // make() has replaced the member.
    c.make_engine = [e = engine](const std::string&) -> Result<std::shared_ptr<ChunkEngine>> { return std::shared_ptr<ChunkEngine>(e); };
    c.chunk_time_limit = time_limit;
    c.constraint_grace = grace;
    c.idle_poll = 5ms;
    auto [p, rx] = ParallelProcessor::create(config, machine.monitor, std::move(c));
    // Replacing the pointer destroys an earlier processor while its receiver still exists; the
    // receiver is replaced on the next line.
    processor = std::move(p);
    events = std::move(rx);
  }
  // Events until `last` arrives (or 10 s pass).
  std::vector<ProcessingEvent> until(EK last, int count = 1) {
    // Returns the events seen so far, ending with the awaited one. If time runs out the list is
    // shorter or empty, so callers check its size before indexing. Events after the awaited one
    // stay in the stream for the next call.
    std::vector<ProcessingEvent> out;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      // The short wait lets the loop look at the deadline again even when no event comes.
      auto e = events.recv_for(50ms);
      if (!e) continue;
      out.push_back(*e);
      // The count drops only on events of the awaited kind: with a count of 2, the second
      // WorkerStarted ends the wait and other kinds in between do not matter.
      if (e->kind == last && --count == 0) break;
    }
    return out;
  }
};

TEST_F(Processor, LastChunkFirstAndOneWorkerDrains) {
  make([](float k, const AbortCheck&) { return text(k == 1 ? "  " : "chunk " + std::to_string(int(k))); });
  ASSERT_TRUE(processor->start_processing(chunks(3), "tiny"));
  // A worker stops by itself once the queue is drained, so after this event the order, prompts and
  // counters are final.
  auto seen = until(EK::WorkerStopped);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().kind, EK::WorkerStarted);
  // With a single worker the order is exact; two workers could record their attempts in either
  // order.
  EXPECT_EQ(engine->order(), (std::vector<int>{2, 1, 0}));
  // A blank text is recorded but feeds no prompt.
  EXPECT_EQ(engine->prompts(), (std::vector<std::string>{"chunk 2", "chunk 0"}));
  auto s = processor->get_status();
  EXPECT_EQ(s.completed_chunks, 3u);
  EXPECT_EQ(s.total_chunks, 3u);
  EXPECT_EQ(nlohmann::json(to_ordered_json(seen[1])).at("type"), "ChunkCompleted");
}

TEST_F(Processor, RetriesThenFails) {
  // Three retries mean four attempts, numbered 0 to 3, with will_retry true for the first three.
  // Zero retries mean one attempt that is already final.
  for (std::uint32_t max_retries : {3u, 0u}) {
    make([](float, const AbortCheck&) -> Result<WhisperTranscriptionResult> { return Error::failed("boom"); },
         {1, 512, 10, max_retries});
    ASSERT_TRUE(processor->start_processing(chunks(1), "tiny"));
    auto seen = until(EK::WorkerStopped);
    std::vector<ChunkFailure> failures;
    for (const auto& e : seen)
      if (e.kind == EK::ChunkFailed) failures.push_back(*e.failure);
    // Must be an assert: the loop below indexes up to max_retries.
    ASSERT_EQ(failures.size(), max_retries + 1);
    for (std::uint32_t i = 0; i <= max_retries; ++i) {
      EXPECT_EQ(failures[i].retry_count, i);
      EXPECT_EQ(failures[i].will_retry, i < max_retries);
      EXPECT_EQ(failures[i].error, "Transcription failed for chunk 0: boom");
    }
    auto s = processor->get_status();
    // Counts chunks, not attempts: four failed attempts of one chunk still give 1.
    EXPECT_EQ(s.failed_chunks, 1u);
    EXPECT_EQ(s.retry_queue_size, 0u);
  }
}

// A throwing engine fails its chunk; the worker goes on and the run drains instead of waiting on it.
TEST_F(Processor, ThrowingEngineFailsTheChunkOnly) {
  make([](float k, const AbortCheck&) -> Result<WhisperTranscriptionResult> {
         // The worker takes 2, then 1, then 0, so the throw comes in the middle and chunk 0 shows
         // that the same worker carried on.
         if (k == 1) throw std::runtime_error("bad alloc in decoder");
         return text("ok");
       },
       {1, 512, 10, 0});
  ASSERT_TRUE(processor->start_processing(chunks(3), "tiny"));
  auto seen = until(EK::WorkerStopped);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kind, EK::WorkerStopped);
  auto s = processor->get_status();
  EXPECT_EQ(s.completed_chunks, 2u);
  EXPECT_EQ(s.failed_chunks, 1u);
  // The chunk that threw must also leave the processing count, or the run would never look
  // finished.
  EXPECT_EQ(s.processing_chunks, 0u);
  for (const auto& e : seen) {
    if (e.kind == EK::ChunkFailed) {
      EXPECT_EQ(e.failure->error, "Transcription failed for chunk 1: bad alloc in decoder");
    }
  }
}

TEST_F(Processor, TimeLimitAbortsTheDecode) {
  // The rule ends only through the abort check, so the 50 ms limit has to reach the running decode
  // through it. With no retries the first timeout is final.
  make([](float, const AbortCheck& abort) { return block_until_aborted(abort); }, {1, 512, 10, 0}, 50ms);
  ASSERT_TRUE(processor->start_processing(chunks(1), "tiny"));
  auto seen = until(EK::ChunkFailed);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().failure->error, "Transcription timeout for chunk 0");
}

TEST_F(Processor, StopEndsRunningWorkInBoundedTime) {
  make([](float, const AbortCheck& abort) { return block_until_aborted(abort); }, {2, 512, 10, 3});
  ASSERT_TRUE(processor->start_processing(chunks(3), "tiny"));
  // Waits for both workers to start; the pause after it gives them time to take a chunk and block
  // in the rule, so that stop() meets running work.
  until(EK::WorkerStarted, 2);
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  processor->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // unaborted work would block forever
  auto s = processor->get_status();
  EXPECT_TRUE(s.is_stopped);
  // Two interrupted chunks go back to the queue and join the one not yet taken: 2 + 1 = 3.
  EXPECT_EQ(s.pending_chunks, 3u);  // the interrupted chunks wait for the next start
  // An interruption by stop() is not a failed attempt, so it uses up no retry.
  EXPECT_EQ(s.failed_chunks + s.retry_queue_size + s.processing_chunks, 0u);
  processor->stop();  // a second stop waits for nothing

  // A new start replaces the queue and clears the stopped flag.
  ASSERT_TRUE(processor->start_processing(chunks(1), "tiny"));
  EXPECT_FALSE(processor->get_status().is_stopped);
  // 1 and not 4: the three chunks left by the stop are dropped.
  EXPECT_EQ(processor->get_status().total_chunks, 1u);
}

TEST_F(Processor, PauseStopsTakingChunksAndStopWhilePausedTakesNone) {
  make([](float k, const AbortCheck&) { return text("t" + std::to_string(int(k))); });
  processor->pause();
  EXPECT_TRUE(processor->get_status().is_paused);
  ASSERT_TRUE(processor->start_processing(chunks(2), "tiny"));  // a start clears the pause
  until(EK::WorkerStopped);
  EXPECT_EQ(processor->get_status().completed_chunks, 2u);

  make([](float k, const AbortCheck&) { return text("t" + std::to_string(int(k))); }, {1, 512, 60'000, 3});
  ASSERT_TRUE(processor->start_processing(chunks(2), "tiny"));
  processor->pause();
  // Read after the pause, yet a chunk taken before it may still finish later, hence the allowance
  // of one below.
  const auto done_before = processor->get_status().completed_chunks;
  processor->stop();
  EXPECT_LE(processor->get_status().completed_chunks, done_before + 1);  // at most the chunk already in hand
  // Resuming after a stop clears the pause flag.
  processor->resume();
  EXPECT_FALSE(processor->get_status().is_paused);
}

TEST_F(Processor, ResourcePressurePausesAndRelief) {
  // The rule blocks, so the only chunk stays in hand throughout: pause and resume must come about
  // while a decode is running, not between chunks.
  make([](float, const AbortCheck& abort) { return block_until_aborted(abort); }, {1, 512, 10, 3});
  ASSERT_TRUE(processor->start_processing(chunks(1), "tiny"));
  // Raised after the start, because a start under this load would be refused, as StartRefusals
  // shows.
  machine.set_memory_used_percent(90);
  auto seen = until(EK::Paused);
  // Keeps the size() - 2 index below valid. The constraint event must come directly before the
  // pause and carry its reason.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].kind, EK::ResourceConstraint);
  EXPECT_EQ(seen[seen.size() - 2].reason, "Memory usage too high");
  EXPECT_TRUE(processor->get_status().is_paused);
  machine.set_memory_used_percent(10);
  until(EK::Resumed);
  EXPECT_FALSE(processor->get_status().is_paused);
  // Aborts the decode that is still blocked.
  processor->stop();
}

TEST_F(Processor, NoPauseWithinTheGraceTime) {
  // Same load as in the test above, but with 60 s of grace the 100 ms wait is far too short for a
  // pause.
  make([](float, const AbortCheck& abort) { return block_until_aborted(abort); }, {1, 512, 10, 3}, 120s, 60s);
  ASSERT_TRUE(processor->start_processing(chunks(1), "tiny"));
  machine.set_memory_used_percent(90);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(processor->get_status().is_paused);
  processor->stop();
}

TEST_F(Processor, StartRefusals) {
  make([](float, const AbortCheck&) { return text("x"); });
  machine.set_memory_used_percent(75);
  EXPECT_EQ(processor->start_processing(chunks(2), "tiny").error().message, "Cannot start processing: Memory usage too high");
  EXPECT_EQ(processor->get_status().total_chunks, 0u);  // nothing loaded
  // Memory has to drop first: when both are over the limit, the memory reason is the one reported.
  machine.set_memory_used_percent(10);
  machine.set_cpu({95, 90});
  EXPECT_EQ(processor->start_processing(chunks(2), "tiny").error().message, "Cannot start processing: CPU usage too high");
  // Back to an idle machine, so that the refusal below can come only from the worker count.
  machine.set_cpu({10, 10});

  make([](float, const AbortCheck&) { return text("x"); }, {0, 512, 10, 3});
  auto none = processor->start_processing(chunks(2), "tiny");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Cannot start processing: the processor has no workers (max_workers is 0)");

  // A request for more workers than the cap is lowered to 4, not refused.
  make([](float, const AbortCheck&) { return text("x"); }, {7, 512, 10, 3});
  EXPECT_EQ(processor->config().max_workers, 4u);
}

// Builds its own processor because make() supplies a factory that succeeds, while here each load
// must fail.
TEST_F(Processor, WorkersThatCannotLoadLeaveTheQueue) {
  ProcessorCollaborators c;
  c.make_engine = [](const std::string& m) -> Result<std::shared_ptr<ChunkEngine>> {
    return Error::not_found("Failed to load model " + m + ": Model " + m + " not found");
  };
  c.idle_poll = 5ms;
  auto [p, rx] = ParallelProcessor::create({2, 512, 10, 3}, machine.monitor, std::move(c));
  ASSERT_TRUE(p->start_processing(chunks(3), "missing"));
  // A fixed wait, since the point is that nothing happens: the chunks must be neither failed nor
  // lost when no worker gets an engine.
  std::this_thread::sleep_for(100ms);
  auto s = p->get_status();
  EXPECT_EQ(s.pending_chunks, 3u);
  EXPECT_EQ(s.completed_chunks, 0u);
}

TEST(Records, ChunksAndStatus) {
  using nlohmann::json;
  // Whole numbers are accepted for the floating-point fields, and the unknown key x is ignored.
  auto c = audio_chunk_from_json(json::parse(R"({"id":3,"data":[1,0.5],"sample_rate":16000,"start_time_ms":1,"duration_ms":2.5,"x":1})"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, (AudioChunk{3, {1.0f, 0.5f}, 16000, 1.0, 2.5}));
  // The same record as a plain array, with the values in field order.
  EXPECT_TRUE(audio_chunk_from_json(json::parse(R"([3,[1],16000,0,1])")));
  EXPECT_EQ(audio_chunk_from_json(json::parse(R"({"data":[],"sample_rate":1,"start_time_ms":0,"duration_ms":0})")).error().message,
            "missing field `id`");
  // The id is unsigned, so a negative one is refused instead of wrapping round.
  EXPECT_FALSE(audio_chunk_from_json(json::parse(R"({"id":-1,"data":[],"sample_rate":1,"start_time_ms":0,"duration_ms":0})")));
  EXPECT_FALSE(audio_chunk_from_json(json(5)));
  // JSON has no NaN, so it is written as null, while a whole double keeps its decimal: 4.0.
  EXPECT_EQ(to_ordered_json(AudioChunk{1, {0.5f}, 8000, std::nan(""), 4}).dump(),
            R"({"id":1,"data":[0.5],"sample_rate":8000,"start_time_ms":null,"duration_ms":4.0})");
  ProcessingStatus s{11, 5, 2, 3, 1, 2, true, false};
  EXPECT_EQ(to_ordered_json(s).dump(),
            R"({"total_chunks":11,"pending_chunks":5,"processing_chunks":2,"completed_chunks":3,"failed_chunks":1,)"
            R"("retry_queue_size":2,"is_paused":true,"is_stopped":false})");
}

// ---- the system monitor ----

TEST(Monitor, Arithmetic) {
  const MonitorLimits limits;
  struct Case {
    std::size_t cores;
    std::uint64_t available_mb;
    std::size_t workers;
  };
  // With ample memory the cores decide, so 2 cores give 2 workers. The result never falls to zero
  // here: 400 MB or an unknown core count of 0 still gives 1.
  for (const auto& c : std::vector<Case>{{8, 8192, 4}, {8, 400, 1}, {2, 64000, 2}, {0, 64000, 1}}) {
    SystemResources r;
    r.cpu_cores = c.cores;
    r.available_memory_mb = c.available_mb;
    EXPECT_EQ(safe_worker_count(r, limits), c.workers) << c.cores << " cores, " << c.available_mb << " MB";
  }
  SystemResources r;
  r.memory_used_percent = 70.0f;
  r.cpu_usage_percent = 80.0f;
  auto ok = check_resources(r, limits);
  EXPECT_TRUE(ok.can_proceed);  // equal to the limit passes
  // Just over the limit blocks, as the comparison is strict. Both problems are listed as warnings,
  // but blocking_reason() names only one, memory before CPU.
  r.memory_used_percent = 70.1f;
  r.cpu_usage_percent = 90.0f;
  auto bad = check_resources(r, limits);
  EXPECT_FALSE(bad.can_proceed);
  // No temperature was set, and a missing reading counts as fine.
  EXPECT_TRUE(bad.temperature_ok);
  EXPECT_EQ(bad.warnings, (std::vector<std::string>{"Memory usage too high: 70.1% > 70.0%", "CPU usage too high: 90.0% > 80.0%"}));
  EXPECT_EQ(bad.blocking_reason(), "Memory usage too high");
  EXPECT_EQ(to_ordered_json(bad).begin().key(), "can_proceed");

  ResourceCheck c;
  EXPECT_EQ(c.blocking_reason(), std::nullopt);
  c.cpu_ok = false;
  EXPECT_EQ(c.blocking_reason(), "CPU usage too high");
  // The CPU flag is still false here, so this shows that temperature takes precedence over CPU
  // load.
  c.temperature_ok = false;
  EXPECT_EQ(c.blocking_reason(), "CPU temperature too high");

  // A missing temperature is written as null; the key is not left out.
  EXPECT_EQ(to_ordered_json(SystemResources{}).dump().find(R"("cpu_temperature_celsius":null)") != std::string::npos, true);
}

TEST(Monitor, ProcfsAndCgroupLimit) {
  test::TempDir dir;
  fs::create_directories(dir / "proc" / "self");
  fs::create_directories(dir / "cg" / "app.slice");
  // MemFree is set to a tiny value so that the check on available memory passes only if
  // MemAvailable is read. The figures are in kB, hence the factor 1024 below.
  std::ofstream(dir / "proc" / "meminfo") << "MemTotal:       16384000 kB\nMemFree: 1 kB\nMemAvailable:    8192000 kB\n";
  std::ofstream(dir / "proc" / "self" / "cgroup") << "0::/app.slice\n";
  auto write_stat = [&](int busy, int idle) {
    // Each call replaces the whole file, and the stream closes at the end of the statement, so the
    // next reading sees complete content. The first line, the total over all cores, must not
    // appear as a core of its own.
    std::ofstream(dir / "proc" / "stat") << "cpu  1 1 1 1 1 1 1 1\n"
                                         << "cpu0 " << busy << " 0 0 " << idle << " 0 0 0 0 0 0\n"
                                         << "cpu1 " << busy << " 0 0 " << idle << " 0 0 0 0 0 0\n";
  };
  write_stat(100, 100);
  auto source = procfs_source(dir / "proc", dir / "cg");
  auto first = source->read_all();
  EXPECT_EQ(first.total_memory_bytes, 16384000ull * 1024);
  EXPECT_EQ(first.available_memory_bytes, 8192000ull * 1024);
  // Load is the change between two readings of growing counters, so the first reading has nothing
  // to compare with and gives 0 for both cores.
  EXPECT_EQ(first.cpu_usage_percent, (std::vector<float>{0, 0}));
  write_stat(175, 125);  // 75 busy of 100 since the last reading
  // Busy went from 100 to 175 and idle from 100 to 125: 75 of 100 ticks, so 75 %. The same source
  // must be used, as it holds the earlier counters.
  auto second = source->read_cpu();
  EXPECT_EQ(second.cpu_usage_percent, (std::vector<float>{75, 75}));

  // A cgroup limit below the machine bounds what the process may use.
  std::ofstream(dir / "cg" / "app.slice" / "memory.max") << "4294967296\n";
  // 4 GiB allowed less 3 GiB in use leaves 1 GiB, which is below the machine's own available
  // figure and therefore the one reported.
  std::ofstream(dir / "cg" / "app.slice" / "memory.current") << "3221225472\n";
  auto limited = source->read_all();
  EXPECT_EQ(limited.total_memory_bytes, 4294967296ull);
  EXPECT_EQ(limited.available_memory_bytes, 1073741824ull);

  // The real machine: figures that agree with each other.
  SystemMonitor real;
  auto r = *real.get_current_resources();
  EXPECT_GT(r.total_memory_mb, 0u);
  EXPECT_LE(r.available_memory_mb, r.total_memory_mb);
  EXPECT_GE(r.cpu_cores, 1u);
  EXPECT_FALSE(r.cpu_temperature_celsius);
  EXPECT_EQ(real.get_current_resources()->total_memory_mb, r.total_memory_mb);  // no refresh between: same figures
}

}  // namespace
}  // namespace corvane::whisper_engine
