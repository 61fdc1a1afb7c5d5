// The parallel processing commands: set a processor up, drive it, read the
// system monitor, cut audio into chunks and run the self-test.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "core/process_flags.hpp"
#include "whisper_engine/commands.hpp"
#include "whisper_engine/state.hpp"

namespace corvane::whisper_engine::commands {

using json = nlohmann::ordered_json;

namespace {

// Shared by the commands that go through with_processor, so an empty slot gives the same text for
// start, pause, resume, stop and status.
constexpr const char* kNotInitialized = "Parallel processor not initialized";
constexpr double kDefaultChunkMs = 30000.0;

std::shared_ptr<ParallelProcessorState> parallel(Request& req) {
  return req.state<ParallelProcessorState>("ParallelProcessorState");
}

// Both lambdas given to the engine factory hold `st` by value, so the whisper state outlives this
// request for as long as the processor keeps them. They ask it for the folder and options when
// called, not now.
ProcessorCollaborators collaborators(Request& req) {
  auto st = req.state<WhisperState>("whisper");
  ProcessorCollaborators c;
  c.make_engine = whisper_chunk_engine_factory([st] { return st->models_dir(); }, [st] { return st->engine_options(); });
  // The preference is looked up once here, but its value is read on each call, so a later language
  // change is seen. With no preference registered the answer is "auto".
  c.language = [language = req.ctx().states().get<app::LanguagePreference>()] {
    return std::optional<std::string>(language ? language->get() : "auto");
  };
  return c;
}

enum class Lock { Shared, Exclusive };

// Runs `body` on the processor in the slot, under the slot's lock; an empty
// slot answers "Parallel processor not initialized".
template <class Body>
Outcome with_processor(Request& req, Lock lock, Body body) {
  auto st = parallel(req);
  // Both locks start unlocked and exactly one is taken below. They live at function scope so that
  // the lock is still held while `body` runs.
  std::shared_lock shared(st->slot_mutex(), std::defer_lock);
  std::unique_lock exclusive(st->slot_mutex(), std::defer_lock);
  if (lock == Lock::Shared) {
    shared.lock();
  } else {
    exclusive.lock();
  }
  // The pointer is good only while the slot lock is held, since initializing again replaces the
  // processor. A body must not keep it.
  auto* p = st->processor_locked();
  if (!p) return Outcome::failure(kNotInitialized);
  return body(*p);
}

// (d x rate) / 1000 truncated, saturating: negative gives 0.
std::uint64_t chunk_samples(double d, std::uint32_t rate) {
  // For example, 30000 ms at 16000 Hz gives 480000 samples, while 0.05 ms gives 0.8, which
  // truncates to 0.
  const double v = d * static_cast<double>(rate) / 1000.0;
  // Written as a negated test so that NaN also ends up here, as every comparison with NaN is
  // false.
  if (!(v > 0)) return 0;
  // The bound is 2^64, which a double holds exactly. Converting a value that large, or infinity,
  // to a 64-bit integer would be undefined behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

Outcome initialize_parallel_processor(Request& req) {
  auto st = parallel(req);
  ParallelConfig config;
  if (auto n = req.opt_arg<std::uint64_t>("maxWorkers"))
    config.max_workers = static_cast<std::size_t>(std::min<std::uint64_t>(*n, SystemMonitor::kMaxWorkers));
  if (auto mb = req.opt_arg<std::uint64_t>("memoryBudgetMb")) config.memory_per_worker_mb = *mb;
  // The safe count is a ceiling, not a default: a request for 4 workers with a safe count of 2
  // gives 2, and a request for 1 stays 1. A failure here returns before the slot is touched, so an
  // earlier processor stays in place.
  auto safe = st->monitor()->calculate_safe_worker_count();
  if (!safe) return Outcome::failure("Failed to calculate safe worker count: " + safe.error().message);
  config.max_workers = std::min(config.max_workers, *safe);
  auto [processor, events] = ParallelProcessor::create(config, st->monitor(), collaborators(req));
  {
    // The new processor is built before the lock is taken, so other commands wait only for the
    // swap.
    std::unique_lock lk(st->slot_mutex());
    st->replace_locked(std::move(processor), std::move(events));
  }
  return Outcome::success(fmt::format("Parallel processor initialized with {} workers, {}MB memory per worker",
                                      config.max_workers, config.memory_per_worker_mb));
}

Outcome start_parallel_processing(Request& req) {
  const auto raw = req.arg<json>("audioChunks");
  const auto model = req.arg<std::string>("modelName");
  if (!raw.is_array()) return Outcome::failure("Failed to parse audio chunks: invalid type: expected a sequence");
  // All chunks are parsed before the slot is locked. One bad chunk refuses the whole request, and
  // nothing has been started by then.
  std::vector<AudioChunk> chunks;
  for (const auto& e : raw) {
    auto c = audio_chunk_from_json(e);
    if (!c) return Outcome::failure("Failed to parse audio chunks: " + c.error().message);
    chunks.push_back(std::move(*c));
  }
  // Taken now because the body moves `chunks` away before the success message is built.
  const std::size_t count = chunks.size();
  return with_processor(req, Lock::Exclusive, [&](ParallelProcessor& p) {
    if (auto r = p.start_processing(std::move(chunks), model); !r)
      return Outcome::failure("Failed to start parallel processing: " + r.error().message);
    return Outcome::success(fmt::format("Started parallel processing of {} chunks with model {}", count, model));
  });
}

Outcome pause_parallel_processing(Request& req) {
  // The shared lock keeps the processor from being replaced, yet lets pause, resume and status
  // calls overlap on it.
  return with_processor(req, Lock::Shared, [](ParallelProcessor& p) {
    p.pause();
    return Outcome::success("Processing paused");
  });
}

Outcome resume_parallel_processing(Request& req) {
  return with_processor(req, Lock::Shared, [](ParallelProcessor& p) {
    p.resume();
    return Outcome::success("Processing resumed");
  });
}

Outcome stop_parallel_processing(Request& req) {
  // Exclusive, so it waits for running pause, resume and status calls and holds new ones back
  // until stop() returns. The command itself leaves the processor in the slot.
  return with_processor(req, Lock::Exclusive, [](ParallelProcessor& p) {
    p.stop();
    return Outcome::success("Processing stopped");
  });
}

Outcome get_parallel_processing_status(Request& req) {
  return with_processor(req, Lock::Shared, [](ParallelProcessor& p) {
    return Outcome::success(json(to_ordered_json(p.get_status())));
  });
}

Outcome get_system_resources(Request& req) {
  auto monitor = parallel(req)->monitor();
  // Refreshed first so that the reading below is taken after an update. No slot lock is needed,
  // and this works before any processor is initialized.
  monitor->refresh();
  auto r = monitor->get_current_resources();
  if (!r) return Outcome::failure("Failed to get system resources: " + r.error().message);
  return Outcome::success(json(to_ordered_json(*r)));
}

Outcome check_resource_constraints(Request& req) {
  auto r = parallel(req)->monitor()->check_resource_constraints();
  if (!r) return Outcome::failure("Failed to check resource constraints: " + r.error().message);
  return Outcome::success(json(to_ordered_json(*r)));
}

Outcome calculate_optimal_workers(Request& req) {
  // The same figure that caps the worker count during initialization, so a caller can ask for it
  // beforehand.
  auto r = parallel(req)->monitor()->calculate_safe_worker_count();
  if (!r) return Outcome::failure("Failed to calculate optimal workers: " + r.error().message);
  return Outcome::success(*r);
}

Outcome prepare_audio_chunks(Request& req) {
  const auto data = req.arg<std::vector<float>>("audioData");
  const auto rate = req.arg<std::uint32_t>("sampleRate");
  const double d = req.opt_arg<double>("chunkDurationMs").value_or(kDefaultChunkMs);
  const std::uint64_t size = chunk_samples(d, rate);
  // A chunk of no samples cannot be cut (the loop would never advance).
  if (size == 0)
    return Outcome::failure("Invalid chunk size: sampleRate and chunkDurationMs must give at least one sample per chunk");
  json list = json::array();
  std::uint32_t index = 0;
  // With 1000000 samples and a size of 480000 the chunks hold 480000, 480000 and 40000 samples.
  // Empty audio gives an empty list. `start` cannot wrap: a size of at least the data length ends
  // the loop after one step, and a smaller one keeps the sum below twice that length.
  for (std::uint64_t start = 0; start < data.size(); start += size, ++index) {
    const std::uint64_t len = std::min<std::uint64_t>(size, data.size() - start);
    AudioChunk c;
    c.id = index;
    c.data.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                  data.begin() + static_cast<std::ptrdiff_t>(start + len));
    c.sample_rate = rate;
    // Start times step by the requested duration: 0, 30000 and 60000 ms with the default.
    c.start_time_ms = static_cast<double>(index) * d;
    // Counted from the samples really held, so a last chunk of 40000 samples at 16000 Hz lasts
    // 2500 ms. The rate cannot be 0 here, because that would have given a chunk size of 0.
    c.duration_ms = static_cast<double>(len) / static_cast<double>(rate) * 1000.0;
    list.push_back(json(to_ordered_json(c)));
  }
  return Outcome::success(std::move(list));
}

// Each failed check adds its own line and the next one still runs. The command answers success
// either way, so the outcome has to be read from the report text. The processor in the slot is not
// touched.
Outcome test_parallel_processing_setup(Request& req) {
  auto st = parallel(req);
  const auto& monitor = st->monitor();
  std::string report;
  if (auto r = monitor->get_current_resources()) {
    report += fmt::format("✅ System Resources: {:.1f}% CPU, {:.1f}% Memory, {} cores\n", r->cpu_usage_percent,
                          r->memory_used_percent, r->cpu_cores);
  } else {
    report += "❌ System monitoring failed: " + r.error().message + "\n";
  }
  // The failed case is tested first, so the later branches, where `c` is still in scope, can read
  // its value.
  if (auto c = monitor->check_resource_constraints(); !c) {
    report += "❌ Resource constraint check failed: " + c.error().message + "\n";
  } else if (c->can_proceed) {
    report += "✅ Resource constraints: All clear\n";
  } else {
    report += "⚠️ Resource constraints: " + c->blocking_reason().value_or("Unknown constraint") + "\n";
  }
  if (auto n = monitor->calculate_safe_worker_count()) {
    report += fmt::format("✅ Safe worker count: {}\n", *n);
  } else {
    report += "❌ Worker calculation failed: " + n.error().message + "\n";
  }
  // A trial processor with the default settings: made and dropped, nothing launched.
  auto trial = ParallelProcessor::create(ParallelConfig{}, monitor, collaborators(req));
  report += "✅ Parallel processor: Can be initialized\n";
  return Outcome::success(report);
}

}  // namespace corvane::whisper_engine::commands
