/*
 * Watches up to two devices, a microphone and a system audio device, and reports their loss,
 * return and related changes as events in a queue. DeviceMonitor::start asks its source for a
 * catalogue and runs one of two loops on a thread: ObserverLoop reacts to catalogue snapshots and
 * measures absence in time, legacy_loop polls a list of names and counts missed checks. Monitor
 * and thread meet in a Shared block with the stop and done flags, the event channel and the
 * hot-swap slot. The thread holds its own reference to that block, so stop() can leave a stuck
 * thread behind.
 */
#include "audio/devices/device_monitor.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <thread>

#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::devices {

using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kTarget = "app_lib::audio::device_monitor";

// Escapes only the quote and the backslash: a"b becomes "a\"b". Control characters pass unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

std::string_view to_string(MonitoredDeviceType t) {
  return t == MonitoredDeviceType::Microphone ? "Microphone" : "SystemAudio";
}

std::string DeviceEvent::debug_text() const {
  switch (kind) {
    case Kind::DeviceDisconnected:
      return fmt::format("DeviceDisconnected {{ device_name: {}, device_type: {} }}", quoted(device_name),
                         to_string(device_type));
    case Kind::DeviceReconnected:
      return fmt::format("DeviceReconnected {{ device_name: {}, device_type: {} }}", quoted(device_name),
                         to_string(device_type));
    case Kind::DeviceListChanged:
      return "DeviceListChanged";
    case Kind::DefaultInputDeviceChanged:
      return fmt::format("DefaultInputDeviceChanged {{ new_device_name: {} }}", quoted(new_device_name));
    case Kind::DefaultOutputDeviceChanged:
      return fmt::format("DefaultOutputDeviceChanged {{ new_device_name: {} }}", quoted(new_device_name));
    case Kind::DefaultRoleChanged:
      return fmt::format("DefaultRoleChanged {{ role: {} }}", role == DefaultRole::Microphone ? "Microphone" : "System");
  }
  return {};
}

// The queue has no upper limit; events stay until receive() or drain() takes them, even after the
// monitor has stopped.
void DeviceEventChannel::send(DeviceEvent ev) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(ev));
  }
  cv_.notify_all();
}

// Takes the oldest event. The queue is checked before any waiting, so a zero timeout still returns
// an event that is already there; nullopt means none came in time.
std::optional<DeviceEvent> DeviceEventChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  DeviceEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

std::vector<DeviceEvent> DeviceEventChannel::drain() {
  std::lock_guard lk(mu_);
  std::vector<DeviceEvent> out(queue_.begin(), queue_.end());
  queue_.clear();
  return out;
}

// ---- device sources ----

namespace {
// Chooses the loop by flag: an absent flag counts as "observer", and any other value than exactly
// that yields no catalogue and so the polling loop. Even with "observer" the result is null when
// no process catalogue exists.
class DefaultMonitorSource final : public MonitorDeviceSource {
 public:
  explicit DefaultMonitorSource(std::optional<std::string> flag) : flag_(std::move(flag)) {}
  Result<std::vector<std::string>> list_device_names() override {
    auto list = list_audio_devices_legacy();
    if (!list.ok()) return list.error();
    std::vector<std::string> names;
    for (auto& d : *list) names.push_back(d.name);
    return names;
  }
  std::shared_ptr<DeviceCatalog> observer_catalog() override {
    const std::string value = flag_.value_or("observer");
    auto catalog = value == "observer" ? device_catalog() : nullptr;
    CV_INFO(kTarget, "[DEVICE_MONITOR] device_observer={} catalog={}", value, catalog ? "on" : "off (legacy poll)");
    return catalog;
  }

 private:
  std::optional<std::string> flag_;
};

// Ties the monitor to a given catalogue, whatever the flag or the process-wide slot says. With a
// null catalogue the monitor polls, and the names then come from the legacy listing.
class CatalogMonitorSource final : public MonitorDeviceSource {
 public:
  explicit CatalogMonitorSource(std::shared_ptr<DeviceCatalog> c) : catalog_(std::move(c)) {}
  Result<std::vector<std::string>> list_device_names() override {
    auto list = list_devices_via_catalog(catalog_);
    if (!list.ok()) return list.error();
    std::vector<std::string> names;
    for (auto& d : *list) names.push_back(d.name);
    return names;
  }
  std::shared_ptr<DeviceCatalog> observer_catalog() override { return catalog_; }

 private:
  std::shared_ptr<DeviceCatalog> catalog_;
};
}  // namespace

std::shared_ptr<MonitorDeviceSource> make_default_monitor_source(std::optional<std::string> flag) {
  return std::make_shared<DefaultMonitorSource>(std::move(flag));
}
std::shared_ptr<MonitorDeviceSource> make_catalog_monitor_source(std::shared_ptr<DeviceCatalog> catalog) {
  return std::make_shared<CatalogMonitorSource>(std::move(catalog));
}

// ---- the task ----

struct DeviceMonitor::HotSwapSlot {
  std::mutex mu;
  std::optional<std::pair<std::string, std::optional<std::string>>> value;
};

// State of one run, owned jointly by the monitor and its thread, so it outlives whichever lets go
// first. mu guards stop and done, and cv signals both: stop towards the thread, done back to
// stop().
struct DeviceMonitor::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool done = false;

  std::shared_ptr<HotSwapSlot> swap;
  std::shared_ptr<DeviceEventChannel> events;
  std::shared_ptr<MonitorDeviceSource> source;
  MonitorTimings timings;
  std::thread thread;

  bool stopping() {
    std::lock_guard lk(mu);
    return stop;
  }
  // Sleeps until the stop or `until`; true when stopped.
  bool sleep_until(Clock::time_point until) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, until, [&] { return stop; });
  }
  std::optional<std::pair<std::string, std::optional<std::string>>> take_hot_swap() {
    std::lock_guard lk(swap->mu);
    auto v = std::move(swap->value);
    // Moving from an optional leaves it engaged with a moved-from pair. Without the reset the next
    // call would return that pair again and rename the tracked devices to whatever is left in it.
    swap->value.reset();
    return v;
  }
  // The thread's last step. Once done is set, stop() can join knowing that no device scan is left
  // to wait for.
  void finish() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
};

namespace {

// missing counts successful checks in a row without the device and returns to 0 when it is seen or
// swapped.
struct LegacyEntry {
  std::string name;
  std::uint32_t missing = 0;
  MonitoredDeviceType type = MonitoredDeviceType::Microphone;
  bool bluetooth = false;
};

// id pins the device after the first match by name. missing_since marks the start of the current
// absence, and reported keeps that absence from being announced twice.
struct ObserverEntry {
  std::string name;
  std::optional<std::string> id;
  std::optional<Clock::time_point> missing_since;
  MonitoredDeviceType type = MonitoredDeviceType::Microphone;
  bool long_grace = false;
  bool reported = false;
};

using Defaults = std::array<std::optional<std::string>, 4>;

// Roles in order: (input, console), (output, console), (input, comm), (output, comm).
Defaults defaults_of(const CatalogSnapshot& snap) {
  Defaults d;
  for (int role = 0; role < 4; ++role) {
    const bool output = role % 2 == 1;
    const bool comm = role >= 2;
    for (const auto& dev : snap.devices) {
      if (!dev.present || dev.is_output != output) continue;
      if (comm ? dev.is_default_comm : dev.is_default) {
        d[role] = dev.id;
        break;
      }
    }
  }
  return d;
}

// The catalogue-driven loop. run() sleeps until a publication or the nearest grace deadline, and
// evaluate() does all the comparing, sends the events and returns the next deadline. Only the
// monitor thread touches its fields once that thread runs.
class ObserverLoop {
 public:
  ObserverLoop(std::shared_ptr<DeviceMonitor::Shared> shared, std::shared_ptr<DeviceCatalog> catalog,
               std::vector<ObserverEntry> entries)
      : s_(std::move(shared)), catalog_(std::move(catalog)), entries_(std::move(entries)) {
    // Takes the current state as the baseline, so defaults already in place raise no events. If
    // the catalogue is still at generation 0 the baseline is empty, and the first real snapshot
    // announces the defaults it finds.
    auto snap = catalog_->current(&seen_version_);
    defaults_ = defaults_of(*snap);
    last_generation_ = snap->generation;
  }

  void run() {
    auto deadline = evaluate();
    for (;;) {
      if (s_->stopping()) break;
      // A stop signals the Shared condition variable, not the catalogue's, so the wait is cut into
      // slices of at most 100 ms. A deadline 30 ms away shortens the slice to 30, one 5 s away
      // leaves it at 100, and one already past gives zero.
      Clock::duration wait = std::chrono::milliseconds(100);  // stop checks
      if (deadline) wait = std::clamp(*deadline - now(), Clock::duration::zero(), wait);
      bool changed = catalog_->wait_for_update(seen_version_, Clock::now() + wait);
      if (s_->stopping()) break;
      if (changed || (deadline && now() >= *deadline)) deadline = evaluate();
    }
    CV_INFO(kTarget, "Device monitor received stop signal");
  }

 private:
  // Grace periods are measured on this clock, which the timings can replace; the actual sleep in
  // run() uses the steady clock.
  Clock::time_point now() const { return s_->timings.now ? s_->timings.now() : Clock::now(); }

  std::chrono::milliseconds grace_of(const ObserverEntry& e) const {
    return e.long_grace ? s_->timings.bluetooth_grace : s_->timings.grace;
  }

  // Applies a pending swap, compares the latest snapshot with the remembered state and sends what
  // changed. Returns the earliest moment at which a missing device falls due, or nullopt when only
  // a publication can bring news.
  std::optional<Clock::time_point> evaluate() {
    if (auto swap = s_->take_hot_swap()) {
      for (auto& e : entries_) {
        std::optional<std::string> new_name;
        if (e.type == MonitoredDeviceType::Microphone) new_name = swap->first;
        else if (swap->second) new_name = *swap->second;
        // No new system audio name means that entry keeps its device and its absence state.
        if (!new_name) continue;
        CV_INFO(kTarget, "[DEVICE_MONITOR] Updated tracked device: '{}' → '{}' (hot-swap)",
                pseudonymize_device_name(e.name), pseudonymize_device_name(*new_name));
        e.name = *new_name;
        // The id belongs to the old device; kept, it would go on matching that one despite the new
        // name.
        e.id.reset();
        e.missing_since.reset();
        e.long_grace = false;
        e.reported = false;
      }
    }
    auto snap = catalog_->current(&seen_version_);
    const auto now = this->now();
    std::vector<DeviceEvent> out;
    // Generation 0 is the placeholder from before the first listing. Its empty list says nothing
    // about the devices, and reading it as real would mark every tracked one missing.
    if (snap->generation != 0) {
      // A grace deadline can bring evaluate() back with the same snapshot; this test keeps the
      // list and default events from being sent again.
      if (snap->generation != last_generation_) {
        last_generation_ = snap->generation;
        out.push_back({DeviceEvent::Kind::DeviceListChanged});
        Defaults fresh = defaults_of(*snap);
        for (int role = 0; role < 4; ++role) {
          // A role that lost its default raises no event, but defaults_ still records the gap. So
          // A, then none, then A again announces A on its return.
          if (!fresh[role] || fresh[role] == defaults_[role]) continue;
          const bool output = role % 2 == 1;
          const bool comm = role >= 2;
          for (const auto& dev : snap->devices) {
            if (!dev.present || dev.is_output != output || dev.id != *fresh[role]) continue;
            CV_INFO(kTarget, "[DEVICE_MONITOR] Default {} (communications: {}) is now '{}'",
                    output ? "Output" : "Input", comm ? "true" : "false",
                    pseudonymize_device_name(dev.name));
            DeviceEvent ev;
            if (comm) {
              ev.kind = DeviceEvent::Kind::DefaultRoleChanged;
              ev.role = output ? DefaultRole::System : DefaultRole::Microphone;
            } else {
              ev.kind = output ? DeviceEvent::Kind::DefaultOutputDeviceChanged
                               : DeviceEvent::Kind::DefaultInputDeviceChanged;
              ev.new_device_name = dev.name;
            }
            out.push_back(std::move(ev));
            break;
          }
        }
        defaults_ = fresh;
      }
      for (auto& e : entries_) {
        const bool output = e.type == MonitoredDeviceType::SystemAudio;
        // Looked up by name until a present device matches, then kept, even through an absence.
        // From then on the id decides, so a changed display name does not lose the device.
        if (!e.id) {
          for (const auto& dev : snap->devices)
            if (dev.present && dev.is_output == output && dev.name == e.name) {
              e.id = dev.id;
              break;
            }
        }
        const CatalogDevice* found = nullptr;
        if (e.id)
          for (const auto& dev : snap->devices)
            if (dev.present && dev.is_output == output && dev.id == *e.id) {
              found = &dev;
              break;
            }
        if (found) {
          // Noted while the device is visible, because a missing one may have no present entry to
          // read the transport from when its grace is worked out.
          e.long_grace = found->transport == kTransportBluetooth;
          e.reported = false;
          bool was_missing = e.missing_since.has_value();
          e.missing_since.reset();
          // Any recorded absence ends in this event, even one shorter than the grace, so receivers
          // can get DeviceReconnected without a DeviceDisconnected before it.
          if (was_missing) {
            CV_INFO(kTarget, "[DEVICE_MONITOR] Device '{}' is back in the catalog", pseudonymize_device_name(e.name));
            DeviceEvent ev;
            ev.kind = DeviceEvent::Kind::DeviceReconnected;
            ev.device_name = e.name;
            ev.device_type = e.type;
            out.push_back(std::move(ev));
          }
        } else if (!e.missing_since) {
          e.missing_since = now;
        }
      }
      for (auto& e : entries_) {
        // Fires once per absence. With a grace of 2 s and a device missing since second 10,
        // evaluations before 12 stay silent, the first at or after 12 reports, and reported blocks
        // the rest. A zero grace reports in the same pass.
        if (e.missing_since && !e.reported && now >= *e.missing_since + grace_of(e)) {
          e.reported = true;
          CV_WARN(kTarget, "Device '{}' ({}) disconnected!", pseudonymize_device_name(e.name), to_string(e.type));
          DeviceEvent ev;
          ev.kind = DeviceEvent::Kind::DeviceDisconnected;
          ev.device_name = e.name;
          ev.device_type = e.type;
          out.push_back(std::move(ev));
        }
      }
    }
    // Receivers see a fixed order within one pass: list change, default changes, reconnections,
    // then disconnections.
    for (auto& ev : out) s_->events->send(std::move(ev));
    // Reported devices no longer count here. With deadlines at 3 s and 5 s this gives 3, and once
    // that device has been reported, 5.
    std::optional<Clock::time_point> next;
    for (const auto& e : entries_)
      if (e.missing_since && !e.reported) {
        auto d = *e.missing_since + grace_of(e);
        if (!next || d < *next) next = d;
      }
    return next;
  }

  std::shared_ptr<DeviceMonitor::Shared> s_;
  std::shared_ptr<DeviceCatalog> catalog_;
  std::vector<ObserverEntry> entries_;
  Defaults defaults_;
  std::uint64_t last_generation_ = 0;
  std::uint64_t seen_version_ = 0;
};

// The polling loop: list the names, compare them with the tracked entries, send the events, then
// choose the next interval. It sleeps first, so the first check comes one fast interval after the
// start.
void legacy_loop(const std::shared_ptr<DeviceMonitor::Shared>& s, std::vector<LegacyEntry> entries) {
  std::size_t previous_count = 0;
  auto interval = s->timings.legacy_fast;
  for (;;) {
    if (s->sleep_until(Clock::now() + interval)) break;
    auto names = s->source->list_device_names();
    // Listing can take long, so the stop is checked again; a thread that stop() has already
    // detached ends here without sending events or taking a swap meant for a later run.
    if (s->stopping()) break;
    // A failed listing is no evidence of absence: the missing counters stay, and a pending swap
    // waits in its slot for the next good listing.
    if (!names.ok()) {
      CV_ERROR(kTarget, "Failed to list audio devices: {}", names.error().message);
      continue;
    }
    std::vector<DeviceEvent> out;
    if (auto swap = s->take_hot_swap()) {
      for (auto& e : entries) {
        if (e.type == MonitoredDeviceType::Microphone) {
          CV_INFO(kTarget, "[DEVICE_MONITOR] Updated tracked mic: '{}' → '{}' (hot-swap)",
                  pseudonymize_device_name(e.name), pseudonymize_device_name(swap->first));
          e.name = swap->first;
        } else if (swap->second) {
          CV_INFO(kTarget, "[DEVICE_MONITOR] Updated tracked system audio: '{}' → '{}' (hot-swap)",
                  pseudonymize_device_name(e.name), pseudonymize_device_name(*swap->second));
          e.name = *swap->second;
        } else {
          // Also skips the reset below, so an entry that was not swapped keeps its missing count.
          continue;
        }
        // The threshold depends on this flag, so it must follow the new name.
        e.bluetooth = is_bluetooth_name(e.name);
        e.missing = 0;
      }
    }
    const auto& list = *names;
    // previous_count starts at 0, so the first successful check that finds any device sends this
    // event.
    if (list.size() != previous_count) {
      CV_DEBUG(kTarget, "Device list changed: {} -> {} devices", previous_count, list.size());
      out.push_back({DeviceEvent::Kind::DeviceListChanged});
      previous_count = list.size();
    }
    for (auto& e : entries) {
      bool present = false;
      for (const auto& n : list)
        if (n == e.name) present = true;
      DeviceEvent ev;
      ev.device_name = e.name;
      ev.device_type = e.type;
      if (present) {
        if (e.missing > 0) {
          CV_INFO(kTarget, "Device '{}' reconnected after {} missing checks", pseudonymize_device_name(e.name),
                  e.missing);
          ev.kind = DeviceEvent::Kind::DeviceReconnected;
          out.push_back(ev);
        }
        e.missing = 0;
      } else {
        ++e.missing;
        const std::uint32_t threshold = e.bluetooth ? 3 : 2;
        CV_DEBUG(kTarget, "Device '{}' missing for {} checks (threshold: {})", pseudonymize_device_name(e.name),
                 e.missing, threshold);
        // Equality, not "at least", gives one report per absence: a Bluetooth device is reported
        // at its third miss in a row, other devices at the second, and further misses stay silent.
        if (e.missing == threshold) {
          CV_WARN(kTarget, "Device '{}' ({}) disconnected!", pseudonymize_device_name(e.name), to_string(e.type));
          ev.kind = DeviceEvent::Kind::DeviceDisconnected;
          out.push_back(ev);
        }
      }
    }
    for (auto& ev : out) s->events->send(std::move(ev));
    // One missing device is enough for the fast interval, and it stays fast after the report so
    // that a return is noticed soon.
    bool any_missing = false;
    for (const auto& e : entries) any_missing = any_missing || e.missing > 0;
    auto next = any_missing ? s->timings.legacy_fast : s->timings.legacy_slow;
    if (next != interval) {
      CV_DEBUG(kTarget, "Adjusting monitor interval to {}s", next.count() / 1000);
      interval = next;
    }
  }
  CV_INFO(kTarget, "Device monitor received stop signal");
}

}  // namespace

// The channel and the swap slot are made once and passed to each run, so unread events and a swap
// posted before start() carry over.
DeviceMonitor::DeviceMonitor(std::shared_ptr<MonitorDeviceSource> source, MonitorTimings timings)
    : source_(std::move(source)),
      timings_(timings),
      events_(std::make_shared<DeviceEventChannel>()),
      swap_(std::make_shared<HotSwapSlot>()) {}

// Signals the thread but does not wait for it; stop() is the call that waits. The detach is
// required, since destroying a joinable std::thread ends the program, and the thread's own
// reference keeps Shared alive until it finishes.
DeviceMonitor::~DeviceMonitor() {
  if (!shared_) return;
  {
    std::lock_guard lk(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  if (shared_->thread.joinable()) shared_->thread.detach();
}

Result<bool> DeviceMonitor::start(const std::optional<AudioDevice>& microphone,
                                  const std::optional<AudioDevice>& system_audio) {
  // Counts as success, but the devices passed in are ignored; to follow others, post a hot swap or
  // stop first.
  if (shared_) {
    CV_WARN(kTarget, "Device monitor already running");
    return true;
  }
  std::vector<LegacyEntry> tracked;
  if (microphone) {
    // The Bluetooth guess from the name only sets the polling threshold. The observer loop reads
    // the transport from the catalogue instead.
    LegacyEntry e{microphone->name, 0, MonitoredDeviceType::Microphone, is_bluetooth_name(microphone->name)};
    CV_INFO(kTarget, "Monitoring microphone: '{}' (Bluetooth: {})", pseudonymize_device_name(e.name), e.bluetooth);
    tracked.push_back(std::move(e));
  }
  if (system_audio) {
    LegacyEntry e{system_audio->name, 0, MonitoredDeviceType::SystemAudio, is_bluetooth_name(system_audio->name)};
    CV_INFO(kTarget, "Monitoring system audio: '{}' (Bluetooth: {})", pseudonymize_device_name(e.name), e.bluetooth);
    tracked.push_back(std::move(e));
  }
  if (tracked.empty()) return Error::failed("No devices to monitor");

  auto shared = std::make_shared<Shared>();
  shared->events = events_;
  shared->swap = swap_;
  shared->source = source_;
  shared->timings = timings_;
  auto catalog = source_->observer_catalog();
  try {
    if (catalog) {
      catalog->request_refresh();
      std::vector<ObserverEntry> entries;
      for (auto& t : tracked) {
        ObserverEntry o;
        o.name = t.name;
        o.type = t.type;
        entries.push_back(std::move(o));
      }
      // Built here, before the thread exists, so the baseline dates from the start() call and not
      // from whenever the thread gets to run.
      auto loop = std::make_shared<ObserverLoop>(shared, catalog, std::move(entries));
      shared->thread = std::thread([shared, loop] {
        pthread_setname_np(pthread_self(), "device-monitor");
        loop->run();
        shared->finish();
      });
    } else {
      shared->thread = std::thread([shared, tracked = std::move(tracked)]() mutable {
        pthread_setname_np(pthread_self(), "device-monitor");
        legacy_loop(shared, std::move(tracked));
        shared->finish();
      });
    }
  } catch (const std::exception& e) {
    return Error::failed(std::string("device monitor thread did not start: ") + e.what());
  }
  // Set only once the thread runs: after a failure shared_ stays null and start() can be called
  // again.
  shared_ = std::move(shared);
  CV_INFO(kTarget, "Device monitor started");
  return true;
}

// Does not wake the loop. The polling loop takes the value after its next successful listing, the
// observer loop at its next evaluation, which a publication or a grace deadline brings about.
void DeviceMonitor::post_hot_swap(std::string microphone, std::optional<std::string> system_audio) {
  std::lock_guard lk(swap_->mu);
  swap_->value = std::make_pair(std::move(microphone), std::move(system_audio));
}

void DeviceMonitor::stop() {
  CV_INFO(kTarget, "Stopping device monitor");
  // Clearing shared_ first lets start() begin a new run even when the old thread has to be left
  // behind; that thread keeps its own Shared with stop set.
  auto shared = std::move(shared_);
  shared_.reset();
  if (shared) {
    std::unique_lock lk(shared->mu);
    shared->stop = true;
    shared->cv.notify_all();
    // The wait releases mu, which the thread needs to see stop and to set done. It lasts at most
    // stop_wait, so a scan that hangs cannot hang the caller.
    bool ended = shared->cv.wait_for(lk, timings_.stop_wait, [&] { return shared->done; });
    lk.unlock();
    if (ended) {
      if (shared->thread.joinable()) shared->thread.join();
    } else {
      CV_WARN(kTarget, "[DEVICE_MONITOR] monitor task still busy after {}s (a device scan is stuck): detached",
              timings_.stop_wait.count() / 1000);
      if (shared->thread.joinable()) shared->thread.detach();
    }
  }
  if (auto catalog = device_catalog())
    CV_INFO(kTarget, "[DEVICE_CATALOG] {}", catalog->stats_text());
  else
    CV_INFO(kTarget, "[DEVICE_CATALOG] {}", "catalog=off");
  CV_INFO(kTarget, "Device monitor stopped");
}

}  // namespace corvane::audio::devices
