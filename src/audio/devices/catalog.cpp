/*
 * Keeps a list of audio devices fresh on one background thread and hands it to readers, who turn
 * to the legacy listing when no snapshot is ready. Source notifications and refresh requests both
 * end in wake(), which sets a flag; run() sees it, lets the burst settle, asks the source for a
 * list and gives it to publish(), which swaps the shared snapshot and wakes waiting readers. Two
 * locks split the state: wake_mu_ guards the thread's flags, cell_mu_ the snapshot and its
 * version. A process-wide slot holds the shared catalogue between start_device_catalog and
 * stop_device_catalog.
 */
#include "audio/devices/catalog.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include "core/log.hpp"

namespace corvane::audio::devices {

namespace pa = platform::pulse;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kTarget = "app_lib::audio::devices::catalog";
constexpr const char* kOsTarget = "app_lib::audio::devices::catalog::os";

// Lifts a to v and never lowers it. A failed exchange reloads cur, so with a at 1 and v at 3, a
// rival that stores 5 first ends the loop and 5 stays.
void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

// The sound server as the catalogue's source: one connection kept for
// change notifications and listings, made again when the server went away.
class PulseSnapshotSource final : public SnapshotSource {
 public:
  Result<std::vector<CatalogDevice>> snapshot() override {
    std::lock_guard lk(mu_);
    if (!client_ || !client_->connected()) CORVANE_CHECK(reconnect());
    auto list = client_->list_endpoints();
    if (!list.ok()) return list.error();
    std::vector<CatalogDevice> out;
    for (const auto& e : endpoint_entries(*list)) {
      CatalogDevice d;
      d.id = e.endpoint_id;
      d.name = e.friendly_name;
      d.is_output = e.is_output;
      d.is_default = e.is_default;
      d.is_default_comm = e.is_default_communications;
      // Inactive devices stay in the list with present false; the readers at the end filter them
      // out.
      d.present = e.is_active;
      d.kind = e.kind;
      d.transport = transport_code(e.kind);
      out.push_back(std::move(d));
    }
    return out;
  }

  Status watch(std::function<void()> notify) override {
    std::lock_guard lk(mu_);
    // Stored before connecting: if this connect fails, the next snapshot() still finds the
    // callback and registers it on the connection it makes.
    notify_ = std::move(notify);
    return reconnect();
  }

 private:
  // Callers hold mu_. The old client goes first, so a failed connect leaves client_ null and the
  // next snapshot() tries again.
  Status reconnect() {
    client_.reset();
    auto c = pa::PulseClient::connect("Corvane Pro device catalog");
    if (!c.ok()) return c.error();
    client_ = std::move(*c);
    if (notify_) {
      // The callbacks carry their own copy, so they need neither notify_ nor the mutex that guards
      // it.
      auto notify = notify_;
      client_->on_connection_lost([notify](const pa::Failure&) { notify(); });
      // Devices coming and going and the server's defaults changing; stream
      // and volume changes of existing devices are not device changes.
      auto sub = client_->subscribe([notify](pa::Facility f, pa::Change c, std::uint32_t) {
        bool device = f == pa::Facility::Sink || f == pa::Facility::Source;
        if ((device && c != pa::Change::Changed) || f == pa::Facility::Server || f == pa::Facility::Card) notify();
      });
      if (!sub.ok()) return sub.error();
    }
    return Unit{};
  }

  std::mutex mu_;
  std::unique_ptr<pa::PulseClient> client_;
  std::function<void()> notify_;
};

}  // namespace

std::unique_ptr<SnapshotSource> make_pulse_snapshot_source() { return std::make_unique<PulseSnapshotSource>(); }

DeviceCatalog::DeviceCatalog(std::string name, std::unique_ptr<SnapshotSource> source,
                             std::chrono::milliseconds debounce)
    : name_(std::move(name)),
      source_(std::move(source)),
      debounce_(debounce),
      snapshot_(std::make_shared<const CatalogSnapshot>()) {}

// The join comes first because run() uses source_, and it waits out a listing in progress. The
// explicit release is needed because source_ is declared before wake_mu_ and wake_cv_: default
// destruction would drop it after them, while notify_os_event uses both.
DeviceCatalog::~DeviceCatalog() {
  {
    // Set under the lock, so run() cannot test the flag, miss the change and then sleep through
    // the notify.
    std::lock_guard lk(wake_mu_);
    stopping_ = true;
  }
  wake_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The source may still call notify_os_event from its own thread until it
  // is gone: release it while the rest of the catalogue is intact.
  source_.reset();
}

bool DeviceCatalog::start() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] {
      // A longer name makes pthread_setname_np fail and set nothing. The prefix alone fills the 15
      // bytes, so name_ itself is cut off.
      std::string tname = ("device-catalog-" + name_).substr(0, 15);  // the kernel keeps 15 bytes
      pthread_setname_np(pthread_self(), tname.c_str());
      run();
    });
  } catch (const std::exception& e) {
    CV_WARN(kTarget, "[DEVICE_CATALOG] catalog thread did not start, readers fall back to the legacy listing: {}",
            e.what());
    return false;
  }
  // The flag persists, so it does not matter whether the new thread is waiting yet. The first
  // listing follows one debounce later.
  request_refresh();
  CV_INFO(kTarget, "[DEVICE_CATALOG] {} catalog started", name_);
  return true;
}

void DeviceCatalog::notify_os_event() { wake(true); }
void DeviceCatalog::request_refresh() { wake(false); }

void DeviceCatalog::wake(bool os_event) {
  if (os_event) os_events_.fetch_add(1);
  {
    std::lock_guard lk(wake_mu_);
    // However many wake-ups arrive during a listing, they share one flag and lead to one more
    // listing, hence a depth of 1.
    if (in_flight_.load() != 0) raise_to(queued_max_, 1);
    wake_flag_ = true;
  }
  wake_cv_.notify_one();
}

void DeviceCatalog::run() {
  if (auto watching = source_->watch([this] { notify_os_event(); }); watching)
    CV_INFO(kOsTarget, "[DEVICE_CATALOG] subscribed to sound server device changes");
  else
    CV_WARN(kOsTarget, "[DEVICE_CATALOG] device change notifications not registered: {}", watching.error().message);

  for (;;) {
    {
      std::unique_lock lk(wake_mu_);
      // The debounce runs from the first wake-up seen and is not extended: at 250 ms, events at 0,
      // 100 and 200 ms give one listing at about 250.
      wake_cv_.wait(lk, [&] { return wake_flag_ || stopping_; });
      if (stopping_) return;
      // Let a burst of notifications settle; later wake-ups only set the flag again.
      if (wake_cv_.wait_for(lk, debounce_, [&] { return stopping_; })) return;
      // Cleared before the listing, not after: a change that arrives while snapshot() runs sets it
      // again and gets its own rebuild.
      wake_flag_ = false;
    }
    raise_to(in_flight_max_, in_flight_.fetch_add(1) + 1);
    auto result = source_->snapshot();
    in_flight_.fetch_sub(1);
    // Failed listings count too, so this number can run ahead of the generation.
    rebuilds_.fetch_add(1);
    if (!result.ok()) {
      CV_WARN(kTarget, "[DEVICE_CATALOG] {} rebuild failed, keeping generation {}: {}", name_,
              current()->generation, result.error().message);
      continue;
    }
    publish(std::move(*result));
  }
}

// Builds a new object instead of editing the old one, so a reader still holding the previous
// snapshot keeps a stable list.
void DeviceCatalog::publish(std::vector<CatalogDevice> devices) {
  {
    std::lock_guard lk(cell_mu_);
    auto snap = std::make_shared<CatalogSnapshot>();
    snap->devices = std::move(devices);
    snap->generation = snapshot_->generation + 1;
    snapshot_ = std::move(snap);
    ++version_;
  }
  cell_cv_.notify_all();
}

std::shared_ptr<const CatalogSnapshot> DeviceCatalog::current(std::uint64_t* version) const {
  std::lock_guard lk(cell_mu_);
  // Read under the same lock as the snapshot, so a caller who passes this version to
  // wait_for_update cannot miss a publication in between.
  if (version) *version = version_;
  return snapshot_;
}

// Publications merge: with seen_version 3 and the cell at 5, one call returns true at once and
// stores 5. On a timeout seen_version stays as it was.
bool DeviceCatalog::wait_for_update(std::uint64_t& seen_version, Clock::time_point deadline) const {
  std::unique_lock lk(cell_mu_);
  if (!cell_cv_.wait_until(lk, deadline, [&] { return version_ != seen_version; })) return false;
  seen_version = version_;
  return true;
}

// The constructor's empty snapshot has generation 0 and does not count, so a timeout gives null
// and not an empty list.
std::shared_ptr<const CatalogSnapshot> DeviceCatalog::wait_for_first(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(cell_mu_);
  if (!cell_cv_.wait_for(lk, timeout, [&] { return snapshot_->generation > 0; })) return nullptr;
  return snapshot_;
}

CatalogStats DeviceCatalog::stats() const {
  CatalogStats s;
  s.os_events = os_events_.load();
  s.rebuilds = rebuilds_.load();
  s.rebuilds_in_flight_max = in_flight_max_.load();
  s.rebuilds_queued_max = queued_max_.load();
  s.legacy_fallbacks = legacy_fallbacks_.load();
  s.generation = current()->generation;
  return s;
}

std::string DeviceCatalog::stats_text() const {
  auto s = stats();
  return fmt::format(
      "device_opens{{source=catalog}}={} catalog_rebuilds_in_flight_max={} catalog_rebuilds_queued_max={} "
      "rebuilds={} os_events={} generation={}",
      s.legacy_fallbacks, s.rebuilds_in_flight_max, s.rebuilds_queued_max, s.rebuilds, s.os_events, s.generation);
}

// ---- the process-wide slot ----

namespace {
std::mutex g_slot_mu;
std::shared_ptr<DeviceCatalog>& slot() {
  // Never destroyed by the static teardown: the exit step stops the
  // catalogue while the program is still whole.
  static auto* s = new std::shared_ptr<DeviceCatalog>();
  return *s;
}
}  // namespace

void start_device_catalog(const std::optional<std::string>& device_observer_flag,
                          std::unique_ptr<SnapshotSource> source) {
  if (device_observer_flag && *device_observer_flag == "legacy") {
    CV_INFO(kTarget, "[DEVICE_CATALOG] device_observer=legacy: no catalog, the legacy listing serves every reader");
    return;
  }
  std::shared_ptr<DeviceCatalog> catalog;
  {
    // Check and fill share one lock, so two callers cannot create two catalogues. The thread
    // starts after the lock is released; a reader who gets the catalogue earlier just waits for
    // its first snapshot.
    std::lock_guard lk(g_slot_mu);
    if (slot()) return;
    if (!source) source = make_pulse_snapshot_source();
    catalog = std::make_shared<DeviceCatalog>("process", std::move(source));
    slot() = catalog;
  }
  catalog->start();
}

std::shared_ptr<DeviceCatalog> device_catalog() {
  std::lock_guard lk(g_slot_mu);
  return slot();
}

void stop_device_catalog() {
  // Declared outside the locked block: if this is the last reference, the destructor and its
  // thread join run after g_slot_mu is free.
  std::shared_ptr<DeviceCatalog> old;
  {
    std::lock_guard lk(g_slot_mu);
    old.swap(slot());
  }
}

namespace {
std::shared_ptr<const CatalogSnapshot> snapshot_or_fallback(const std::shared_ptr<DeviceCatalog>& catalog) {
  auto snap = catalog->wait_for_first(kCatalogReaderWait);
  if (!snap) {
    catalog->count_legacy_fallback();
    CV_WARN(kTarget, "[DEVICE_CATALOG] no catalog snapshot within {}: using the legacy listing", "2s");
  }
  return snap;
}
}  // namespace

Result<std::vector<AudioDevice>> list_devices_via_catalog(const std::shared_ptr<DeviceCatalog>& catalog) {
  if (!catalog) return list_audio_devices_legacy();
  auto snap = snapshot_or_fallback(catalog);
  if (!snap) return list_audio_devices_legacy();
  std::vector<AudioDevice> out;
  for (const auto& d : snap->devices)
    if (d.present) out.push_back({d.name, d.is_output ? DeviceType::Output : DeviceType::Input});
  return out;
}

Result<bool> catalog_device_present(const std::shared_ptr<DeviceCatalog>& catalog, const std::string& name,
                                    DeviceType type) {
  std::shared_ptr<const CatalogSnapshot> snap;
  if (catalog) snap = snapshot_or_fallback(catalog);
  if (!snap) {
    auto list = list_audio_devices_legacy();
    // A failed listing is passed on as an error, so callers can tell an absent device from an
    // unknown state.
    if (!list.ok()) return list.error();
    for (const auto& d : *list)
      if (d.name == name && d.device_type == type) return true;
    return false;
  }
  const bool want_output = type == DeviceType::Output;
  for (const auto& d : snap->devices)
    if (d.present && d.is_output == want_output && d.name == name) return true;
  return false;
}

}  // namespace corvane::audio::devices
