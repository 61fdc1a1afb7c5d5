// The pipeline manager: builds a recording's pipeline, hands its input
// sender to the recording state and owns the "corvane-pipeline" thread.
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/capture/pipeline_internal.hpp"
#include "audio/capture/queue_gauge.hpp"
#include "core/log.hpp"
#include "core/process_clock.hpp"
#include "core/redact.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kTarget = "app_lib::audio::pipeline";
constexpr std::string_view kThreadName = "corvane-pipeline";
constexpr auto kRestartJoinLimit = std::chrono::seconds(10);

// The thread's outcome, shared between the thread and the manager.
struct ResultSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                // guarded by mu
  Status outcome = ok_status();    // guarded by mu

  void store(Status s) {
    {
      std::lock_guard lk(mu);
      outcome = std::move(s);
      done = true;
    }
    cv.notify_all();
  }
  std::optional<Status> wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return done; })) return std::nullopt;
    return outcome;
  }
};

struct Running {
  std::thread thread;
  std::shared_ptr<ResultSlot> slot;
};

// Pipeline threads a stop let go of (they did not end in time) are kept
// here, not detached: the process's end waits for them, at most
// kLetGoExitWait, before the libraries they still use (the speech detector's
// runtime) are torn down under them. Never destroyed: the wait runs at exit.
constexpr auto kLetGoExitWait = std::chrono::seconds(10);
struct LetGo {
  std::mutex mu;
  std::vector<Running> threads;  // guarded by mu
};
LetGo& let_go() {
  static auto* g = new LetGo;
  return *g;
}

void join_let_go_at_exit() {
  std::vector<Running> threads;
  {
    std::lock_guard lk(let_go().mu);
    threads.swap(let_go().threads);
  }
  const auto until = std::chrono::steady_clock::now() + kLetGoExitWait;
  for (auto& r : threads) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (r.slot->wait(std::max(left, std::chrono::milliseconds(0))))
      r.thread.join();
    else
      r.thread.detach();  // still stuck: the process ends under it
  }
}

// Registered with the first thread let go, so after the libraries it uses:
// it runs before their static objects go.
void let_go_of(Running r) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(join_let_go_at_exit); });
  std::lock_guard lk(let_go().mu);
  auto& threads = let_go().threads;
  // Those that ended since are joined here, so the list holds only the stuck.
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->slot->wait(std::chrono::milliseconds(0))) {
      it->thread.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  threads.push_back(std::move(r));
}

}  // namespace

struct AudioPipelineManager::Impl {
  PipelineHooks hooks;
  PipelineFactories factories;
  std::shared_ptr<FlushSignal> flush_done = std::make_shared<FlushSignal>();
  mutable std::mutex mu;
  Sender<PipelineChunk> input;          // guarded by mu
  std::optional<Running> running;       // guarded by mu
  std::optional<std::string> live_off;  // guarded by mu

  // Lets the running pipeline's input go and waits for its thread; joins it
  // when it ended in time, else leaves it to end by itself.
  std::optional<Status> end_running(std::chrono::milliseconds limit) {
    std::optional<Running> r;
    {
      std::lock_guard lk(mu);
      input.reset();
      r = std::move(running);
      running.reset();
    }
    if (!r) return std::nullopt;
    auto outcome = r->slot->wait(limit);
    if (outcome) {
      if (r->thread.joinable()) r->thread.join();
    } else {
      CV_WARN(kTarget, "Audio pipeline thread did not end within {}s; letting it go",
              std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      if (r->thread.joinable()) let_go_of(std::move(*r));
    }
    return outcome;
  }
};

AudioPipelineManager::AudioPipelineManager(PipelineHooks hooks, PipelineFactories factories)
    : impl_(std::make_unique<Impl>()) {
  impl_->hooks = std::move(hooks);
  impl_->factories = std::move(factories);
}

AudioPipelineManager::~AudioPipelineManager() { impl_->end_running(kRestartJoinLimit); }

Status AudioPipelineManager::start(PipelineStart start) {
  CV_INFO(kTarget, " Starting pipeline with device info:");
  CV_INFO(kTarget, " Microphone: '{}' ({})", pseudonymize_device_name(start.mic.display_name),
          devices::to_string(start.mic.kind));
  CV_INFO(kTarget, " System Audio: '{}' ({})", pseudonymize_device_name(start.system.display_name),
          devices::to_string(start.system.kind));

  auto [tx, rx] = make_channel<PipelineChunk>();
  if (impl_->hooks.set_pipeline_sender) impl_->hooks.set_pipeline_sender(tx);
  // A previous pipeline of this manager ends before the new one starts: its
  // input is gone now (the recording state holds the new sender), so it
  // flushes, ends and is joined rather than left running.
  if (auto previous = impl_->end_running(kRestartJoinLimit))
    CV_INFO(kTarget, "Previous audio pipeline of this manager ended before the restart");

  const std::uint64_t now_ms = process_clock_ms();
  queue_gauges().pipe_in.reset(now_ms);
  if (impl_->hooks.arm_queue_gauges) impl_->hooks.arm_queue_gauges(now_ms);

  auto pipeline = std::make_unique<AudioPipeline>(std::move(rx), impl_->flush_done, start, impl_->factories);
  const auto live_off = pipeline->live_off_reason();
  if (live_off) {
    CV_WARN(kTarget, "Live transcription is off for this recording: {}", *live_off);
    if (impl_->hooks.notice_sink) impl_->hooks.notice_sink(live_transcription_off_notice(*live_off));
  }

  auto slot = std::make_shared<ResultSlot>();
  std::thread thread;
  try {
    thread = std::thread([p = std::move(pipeline), slot]() mutable {
      pthread_setname_np(pthread_self(), std::string(kThreadName.substr(0, 15)).c_str());  // the kernel keeps 15 bytes
      Status outcome = ok_status();
      try {
        outcome = p->run();
      } catch (const std::exception& e) {
        outcome = Error::failed(std::string("audio pipeline failed: ") + e.what());
      }
      p.reset();  // drops the pipeline's senders, closing the savers' channels from this side
      slot->store(std::move(outcome));
    });
  } catch (const std::system_error& e) {
    return Error::failed(std::string("pipeline thread could not start: ") + e.what());
  }
  {
    std::lock_guard lk(impl_->mu);
    impl_->running = Running{std::move(thread), slot};
    impl_->input = std::move(tx);
    impl_->live_off = live_off;
  }
  CV_INFO(kTarget, "Audio pipeline manager started with mixed audio recording");
  return ok_status();
}

bool AudioPipelineManager::flush(std::chrono::milliseconds limit) {
  Sender<PipelineChunk> input = input_sender();
  const std::uint64_t seen = impl_->flush_done->count();
  if (!input.valid() || !input.send(PipelineChunk::flush_marker())) return false;
  CV_INFO(kTarget, " Sent flush signal to pipeline");
  if (impl_->flush_done->wait_past(seen, limit)) {
    CV_INFO(kTarget, " Pipeline flush acknowledged - all audio processed");
    return true;
  }
  CV_WARN(kTarget, " Pipeline flush timed out after {}s - proceeding with stop",
          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  return false;
}

Sender<PipelineChunk> AudioPipelineManager::input_sender() const {
  std::lock_guard lk(impl_->mu);
  return impl_->input;
}

std::optional<Status> AudioPipelineManager::stop(std::chrono::milliseconds limit) {
  return impl_->end_running(limit);
}

std::optional<std::string> AudioPipelineManager::live_off_reason() const {
  std::lock_guard lk(impl_->mu);
  return impl_->live_off;
}

}  // namespace corvane::audio::capture
