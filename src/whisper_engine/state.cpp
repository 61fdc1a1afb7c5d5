/*
 * Holds the settings from which Whisper engines are made, and runs the thread that passes
 * parallel-processing events to the UI. Setters store values under a lock, and engine_options()
 * gathers them into one bundle when an engine is created. The engine itself lives in the shared
 * slots and is reached by a checked cast. Services sit behind a separate lock in a shared block,
 * because engine callbacks may still need them after the state is gone. The parallel half depends
 * on a strict order: end the processor, join the forwarder, then store the new pair.
 */
#include "whisper_engine/state.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace corvane::whisper_engine {

namespace fs = std::filesystem;
namespace tx = audio::transcription;

WhisperState::WhisperState(std::shared_ptr<tx::EngineSlots> slots, std::shared_ptr<EventSink> events)
    : slots_(std::move(slots)), events_(std::move(events)) {}

void WhisperState::set_models_dir(fs::path dir) {
  std::lock_guard lk(mu_);
  models_dir_ = std::move(dir);
}
std::optional<fs::path> WhisperState::models_dir() const {
  std::lock_guard lk(mu_);
  return models_dir_;
}
void WhisperState::set_custom_words_path(fs::path path) {
  std::lock_guard lk(mu_);
  custom_words_path_ = std::move(path);
}
std::optional<fs::path> WhisperState::custom_words_path() const {
  std::lock_guard lk(mu_);
  return custom_words_path_;
}
void WhisperState::set_services(WhisperServices services) {
  // Takes the shared block's own mutex, not mu_, since the usage callback made in engine_options()
  // locks the same block without access to this object.
  std::lock_guard lk(services_->mu);
  services_->services = std::move(services);
}
WhisperServices WhisperState::services() const {
  std::lock_guard lk(services_->mu);
  return services_->services;
}
void WhisperState::set_decode_tuning(DecodeTuning tuning) {
  std::lock_guard lk(mu_);
  tuning_ = tuning;
}
void WhisperState::set_download_limits(HttpStreamLimits limits) {
  std::lock_guard lk(mu_);
  download_limits_ = limits;
}

EngineOptions WhisperState::engine_options() const {
  EngineOptions o;
  {
    // The inner scope releases this lock before mu_ is taken, so the two are never held together
    // and no lock order between them has to be kept.
    std::lock_guard slk(services_->mu);
    o.batch_job_abort = services_->services.batch_job_abort;
  }
  std::lock_guard lk(mu_);
  o.tuning = tuning_;
  // Without an override, the limits that EngineOptions starts with stay in force.
  if (download_limits_) o.download.limits = *download_limits_;
  // The path is copied into the callback, so it can be called without a lock, but a path set later
  // reaches only engines made afterwards.
  o.custom_words_path = [path = custom_words_path_] { return path; };
  // Read at each event, so analytics wired after the engine was made still counts.
  o.track_event = [shared = services_](std::string_view name, const std::map<std::string, std::string>& props) {
    // The sink is copied under the lock and called after it is released, so a slow sink, or one
    // that calls set_services(), cannot block or deadlock on this mutex.
    UsageEventSink sink;
    {
      std::lock_guard slk(shared->mu);
      sink = shared->services.track_event;
    }
    if (sink) sink(name, props);
  };
  return o;
}

std::shared_ptr<WhisperEngine> WhisperState::engine() const {
  // Gives null both for an empty slot and for an engine of another type.
  return std::dynamic_pointer_cast<WhisperEngine>(slots_->get(tx::LocalEngineKind::Whisper));
}

Result<std::shared_ptr<WhisperEngine>> WhisperState::ensure_engine() {
  CORVANE_TRY(any, slots_->ensure(tx::LocalEngineKind::Whisper));
  // Here a null cast becomes an error, so a successful result holds a usable pointer.
  auto e = std::dynamic_pointer_cast<WhisperEngine>(any);
  if (!e) return Error::failed("Failed to initialize whisper engine: the engine slot holds another engine");
  return e;
}

ParallelProcessorState::ParallelProcessorState(std::shared_ptr<SystemMonitor> monitor,
                                               std::shared_ptr<EventSink> events)
    : monitor_(std::move(monitor)), events_(std::move(events)) {}

ParallelProcessorState::~ParallelProcessorState() {
  std::unique_lock lk(slot_mu_);
  // Destroying the processor closes its event channel, which ends the forwarder's recv() loop.
  // Joining first would wait for a close that has not happened yet.
  processor_.reset();
  if (forwarder_.joinable()) forwarder_.join();
}

void ParallelProcessorState::replace_locked(std::unique_ptr<ParallelProcessor> processor,
                                            Receiver<ProcessingEvent> events) {
  // The old processor's threads end (and its channel closes) before the new one is stored.
  processor_.reset();
  // Assigning to a std::thread that is still joinable terminates the program, so the old forwarder
  // has to be joined before the new one is stored. It also means that old events are all emitted
  // before new ones.
  if (forwarder_.joinable()) forwarder_.join();
  processor_ = std::move(processor);
  // The results reach the UI: every processor event becomes "parallel-processing-event".
  forwarder_ = std::thread([rx = std::move(events), sink = events_]() mutable {
    while (auto e = rx.recv()) sink->emit("parallel-processing-event", nlohmann::ordered_json(to_ordered_json(*e)));
  });
}

}  // namespace corvane::whisper_engine
