/*
 * Measures how loud the requested devices are and reports it at a fixed tick. start() resolves the
 * names, opens one record stream per distinct capture source and then starts a thread. The stream
 * callbacks add samples to a Meter; run(), on that thread, drains each Meter once per tick and
 * delivers one record per requested name. The Meter's mutex joins these two sides. The list of
 * requested names is filled before the thread starts and stays unchanged until it is joined, so
 * run() reads it without a lock.
 */
#include "audio/devices/level_monitor.hpp"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::devices {

namespace pa = platform::pulse;

namespace {
constexpr const char* kTarget = "app_lib::audio::level_monitor";

// Sums of one device's samples since the last tick.
struct Meter {
  std::mutex mu;
  double sum_squares = 0.0;
  std::uint64_t count = 0;
  float peak = 0.0f;

  void add(const float* samples, std::size_t n) {
    double sq = 0.0;
    float pk = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      float v = samples[i];
      // One NaN or infinity would spoil the sum for the whole interval, so such a sample adds
      // nothing to it.
      if (!std::isfinite(v)) continue;
      sq += static_cast<double>(v) * v;
      pk = std::max(pk, std::fabs(v));
    }
    // The loop above works on locals, so the lock covers three updates and the ticking thread
    // hardly waits for a stream callback.
    std::lock_guard lk(mu);
    sum_squares += sq;
    count += n;
    peak = std::max(peak, pk);
  }
  // RMS and peak of the interval; resets the sums.
  std::pair<float, float> take() {
    std::lock_guard lk(mu);
    // An interval without samples reads as 0 instead of dividing by zero. Samples 0.6 and -0.8
    // give sum 1.0 over count 2, so the RMS is about 0.707 and the peak 0.8.
    float rms = count ? static_cast<float>(std::sqrt(sum_squares / static_cast<double>(count))) : 0.0f;
    float pk = peak;
    sum_squares = 0.0;
    count = 0;
    peak = 0.0f;
    return {std::min(rms, 1.0f), std::min(pk, 1.0f)};
  }
};

std::uint64_t epoch_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const DeviceLevel& l) {
  j = nlohmann::ordered_json::object();
  j["device_name"] = l.device_name;
  j["device_type"] = l.device_type;
  j["rms_level"] = l.rms_level;
  j["peak_level"] = l.peak_level;
  j["is_active"] = l.is_active;
}

struct LevelMonitor::Impl {
  std::unique_ptr<pa::PulseClient> client;
  // One meter per capture source; several requested names may share one.
  std::map<std::string, std::shared_ptr<Meter>> meters;
  std::vector<std::unique_ptr<pa::RecordStream>> streams;
  struct Requested {
    std::string name;
    const char* type;  // "input", or "output" for a sink read through its monitor
    std::shared_ptr<Meter> meter;
  };
  std::vector<Requested> requested;  // in request order

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;

  // The thread is joined first because run() uses the members of this object. An Impl dropped by a
  // failed start() has no thread yet, hence the joinable() check.
  ~Impl() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
    streams.clear();  // before the client that carries them
    client.reset();
  }

  void run(std::shared_ptr<EventSink> events, std::chrono::milliseconds tick) {
    // Linux limits a thread name to 15 characters; this one has 14.
    pthread_setname_np(pthread_self(), "corvane-levels");
    auto next = std::chrono::steady_clock::now() + tick;
    for (;;) {
      {
        std::unique_lock lk(mu);
        // Returns true only once stop is set, so a spurious wake-up emits nothing and a stop ends
        // the wait at once.
        if (cv.wait_until(lk, next, [&] { return stop; })) break;
      }
      // Counts from the last deadline, not from now, so the time spent on delivery does not add up
      // as drift.
      next += tick;
      std::map<Meter*, std::pair<float, float>> taken;
      nlohmann::ordered_json levels = nlohmann::ordered_json::array();
      for (auto& [name, type, meter] : requested) {
        auto it = taken.find(meter.get());
        // take() resets the meter, so its result is kept for this tick. Without that, the second
        // of two names sharing a source would read 0.
        if (it == taken.end()) it = taken.emplace(meter.get(), meter->take()).first;
        DeviceLevel l;
        l.device_name = name;
        l.device_type = type;
        l.rms_level = it->second.first;
        l.peak_level = it->second.second;
        l.is_active = l.rms_level > kActiveLevel;
        levels.push_back(l);
      }
      nlohmann::ordered_json payload = nlohmann::ordered_json::object();
      payload["timestamp"] = epoch_ms();
      payload["levels"] = std::move(levels);
      if (auto sent = events->deliver("audio-levels", payload); !sent) {
        CV_ERROR(kTarget, "Failed to emit audio levels: {}", sent.error().message);
        break;
      }
    }
    CV_INFO(kTarget, "Audio level monitoring task ended");
  }
};

LevelMonitor::LevelMonitor(std::shared_ptr<EventSink> events, std::chrono::milliseconds tick)
    : events_(std::move(events)), tick_(tick) {}

LevelMonitor::~LevelMonitor() { stop(); }

Result<bool> LevelMonitor::start(const std::vector<std::string>& device_names) {
  std::lock_guard lk(mu_);
  // Happens before the names are checked, so a start() that fails also leaves the earlier meter
  // stopped.
  impl_.reset();  // the previous meter ends before the new one starts

  auto impl = std::make_unique<Impl>();
  // With no names there is no need for the sound server; the thread still runs and sends empty
  // lists.
  if (!device_names.empty()) {
    auto client = pa::PulseClient::connect("Corvane Pro level meter");
    if (!client.ok()) return Error::failed("Failed to start audio level monitoring: " + client.error().message);
    impl->client = std::move(*client);
    auto list = impl->client->list_endpoints();
    if (!list.ok()) return Error::failed("Failed to start audio level monitoring: " + list.error().message);

    std::vector<std::string> missing;
    for (const auto& name : device_names) {
      // An input first; else an output device, whose level is read from
      // its monitor (what the system plays, as the recording hears it).
      const char* type = "input";
      auto found = find_device_in(*list, {name, DeviceType::Input});
      if (!found.ok()) {
        found = find_device_in(*list, {name, DeviceType::Output});
        type = "output";
      }
      if (!found.ok()) {
        missing.push_back(name);
        continue;
      }
      const std::string source = found->capture_source;
      // A new key yields a null pointer, which means that no stream is open for this source yet. A
      // later name with the same source reuses the meter.
      auto& meter = impl->meters[source];
      if (!meter) {
        meter = std::make_shared<Meter>();
        // The callback holds no ownership: samples that arrive after the meter is gone are
        // dropped.
        std::weak_ptr<Meter> weak = meter;
        pa::RecordOptions opts;
        opts.source = source;
        // At 16000 Hz mono, a 20 ms fragment is 320 samples, so the default 100 ms tick covers
        // about five fragments.
        opts.sample_rate = 16000;
        opts.channels = 1;
        opts.fragment_ms = 20;
        opts.stream_name = "Corvane Pro level meter";
        auto stream = impl->client->open_record_stream(
            opts,
            [weak](const float* s, std::size_t frames, std::uint8_t ch) {
              if (auto m = weak.lock()) m->add(s, frames * ch);
            },
            [name](const pa::Failure& f) {
              CV_WARN(kTarget, "Level meter stream of {} ended: {}", pseudonymize_device_name(name), f.reason);
            });
        if (!stream.ok())
          return Error::failed("Failed to start audio level monitoring: " + stream.error().message);
        impl->streams.push_back(std::move(*stream));
      }
      impl->requested.push_back({name, type, meter});
    }
    // Checked after the loop so that the error lists all unknown names together. Returning
    // destroys impl, which closes the streams already opened.
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) {
        if (!names.empty()) names += ", ";
        names += m;
        CV_WARN(kTarget, "Level meter: no input device named {}", pseudonymize_device_name(m));
      }
      return Error::failed("Input device not found: " + names);
    }
  }
  // The raw pointer stays valid: moving the unique_ptr does not move the Impl, and its destructor
  // joins the thread before the memory goes.
  Impl* raw = impl.get();
  auto events = events_;
  auto tick = tick_;
  impl->thread = std::thread([raw, events, tick] { raw->run(events, tick); });
  impl_ = std::move(impl);
  return true;
}

// Impl is moved out under the lock but destroyed after it is released, so running() need not wait
// for the thread to be joined.
void LevelMonitor::stop() {
  std::unique_ptr<Impl> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(impl_);
  }
}

bool LevelMonitor::running() const {
  std::lock_guard lk(mu_);
  return impl_ != nullptr;
}

}  // namespace corvane::audio::devices
