// The catalogue's debounce and snapshots, and the device monitor's events,
// driven by a scripted snapshot source.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "audio/devices/catalog.hpp"
#include "audio/devices/device_monitor.hpp"

namespace dev = corvane::audio::devices;
using namespace std::chrono_literals;

namespace {

class ScriptedSource final : public dev::SnapshotSource {
 public:
  dev::Result<std::vector<dev::CatalogDevice>> snapshot() override {
    calls++;
    std::unique_lock lk(mu);
    if (hold) {
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
      held = false;
    }
    if (fail) return dev::Error::failed("server gone");
    return devices;
  }
  corvane::Status watch(std::function<void()>) override { return corvane::Unit{}; }

  void set(std::vector<dev::CatalogDevice> d) {
    std::lock_guard lk(mu);
    devices = std::move(d);
  }
  void set_fail(bool f) {
    std::lock_guard lk(mu);
    fail = f;
  }
  // Holds every rebuild inside its listing until `release`.
  void hold_rebuilds() {
    std::lock_guard lk(mu);
    hold = true;
  }
  bool wait_held() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return held; });
  }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }

  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<dev::CatalogDevice> devices;
  bool fail = false;
  bool hold = false, held = false;
};

dev::CatalogDevice device(std::string id, std::string name, bool output, bool is_default = false,
                          std::uint8_t transport = dev::kTransportOther) {
  dev::CatalogDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.is_output = output;
  d.is_default = is_default;
  d.transport = transport;
  return d;
}

// Waits until the catalogue's generation reaches `g`.
bool wait_generation(const dev::DeviceCatalog& c, std::uint64_t g, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint64_t v = 0;
  for (;;) {
    if (c.current(&v)->generation >= g) return true;
    if (!c.wait_for_update(v, deadline)) return c.current()->generation >= g;
  }
}

}  // namespace

TEST(DeviceCatalog, BurstOfNotificationsCostsOneRebuild) {
  auto src = std::make_unique<ScriptedSource>();
  auto* s = src.get();
  s->set({device("mic", "Mic", false, true), device("spk", "Speakers", true, true)});
  // A settling time far longer than the burst takes on any machine.
  auto catalog = std::make_shared<dev::DeviceCatalog>("test", std::move(src), 1s);
  ASSERT_TRUE(catalog->start());
  auto first = catalog->wait_for_first(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  auto listed = dev::list_devices_via_catalog(catalog);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<dev::AudioDevice>{{"Mic", dev::DeviceType::Input},
                                                          {"Speakers", dev::DeviceType::Output}}));

  for (int i = 0; i < 10; ++i) catalog->notify_os_event();
  ASSERT_TRUE(wait_generation(*catalog, 2));
  std::this_thread::sleep_for(300ms);
  auto st = catalog->stats();
  EXPECT_EQ(st.os_events, 10u);
  EXPECT_EQ(st.generation, 2u);
  EXPECT_EQ(st.rebuilds, 2u);
  EXPECT_EQ(st.rebuilds_queued_max, 0u);
  EXPECT_EQ(catalog->stats_text(),
            "device_opens{source=catalog}=0 catalog_rebuilds_in_flight_max=1 catalog_rebuilds_queued_max=0 "
            "rebuilds=2 os_events=10 generation=2");
}

TEST(DeviceCatalog, WakeDuringRebuildQueuesOneMoreAndFailureKeepsSnapshot) {
  auto src = std::make_unique<ScriptedSource>();
  auto* s = src.get();
  s->set({device("mic", "Mic", false)});
  auto catalog = std::make_shared<dev::DeviceCatalog>("test", std::move(src), 50ms);
  ASSERT_TRUE(catalog->start());
  ASSERT_TRUE(wait_generation(*catalog, 1));

  s->hold_rebuilds();
  catalog->request_refresh();
  ASSERT_TRUE(s->wait_held());
  catalog->notify_os_event();  // inside the rebuild
  s->release();
  ASSERT_TRUE(wait_generation(*catalog, 3));
  EXPECT_EQ(catalog->stats().rebuilds_queued_max, 1u);

  s->set_fail(true);
  const auto rebuilds = catalog->stats().rebuilds;
  catalog->request_refresh();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (catalog->stats().rebuilds == rebuilds && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(catalog->stats().rebuilds, rebuilds + 1) << "the failed rebuild never ran";
  EXPECT_EQ(catalog->current()->generation, 3u);
  EXPECT_EQ(catalog->current()->devices.size(), 1u);

  // Presence is an exact, per-type match.
  EXPECT_TRUE(dev::catalog_device_present(catalog, "Mic", dev::DeviceType::Input).value());
  EXPECT_FALSE(dev::catalog_device_present(catalog, "mic", dev::DeviceType::Input).value());
  EXPECT_FALSE(dev::catalog_device_present(catalog, "Mic (input)", dev::DeviceType::Input).value());
  EXPECT_FALSE(dev::catalog_device_present(catalog, "Mic", dev::DeviceType::Output).value());
}

namespace {
struct MonitorFixture {
  MonitorFixture() {
    auto src = std::make_unique<ScriptedSource>();
    source = src.get();
    source->set(base);
    catalog = std::make_shared<dev::DeviceCatalog>("test", std::move(src), 20ms);
    catalog->start();
    catalog->wait_for_first(10s);
  }
  void publish(std::vector<dev::CatalogDevice> d) {
    source->set(std::move(d));
    std::uint64_t g = catalog->current()->generation;
    catalog->notify_os_event();
    wait_generation(*catalog, g + 1);
  }
  // The first `n` events (waited for), and any that follow them closely, in order.
  std::vector<dev::DeviceEvent> collect_n(dev::DeviceEventChannel& ch, std::size_t n) {
    std::vector<dev::DeviceEvent> out;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n && std::chrono::steady_clock::now() < give_up)
      if (auto ev = ch.receive(100ms)) out.push_back(*ev);
    auto more = collect(ch, 50ms);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  // The observer's clock, moved by hand.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  dev::MonitorTimings timings(std::chrono::milliseconds grace, std::chrono::milliseconds bluetooth_grace) {
    dev::MonitorTimings t;
    t.grace = grace;
    t.bluetooth_grace = bluetooth_grace;
    t.now = [c = clock_ms] { return std::chrono::steady_clock::time_point{} + 1h + std::chrono::milliseconds(c->load()); };
    return t;
  }
  void advance(std::chrono::milliseconds d) { *clock_ms += d.count(); }
  // Events received within `window`, in order.
  std::vector<dev::DeviceEvent> collect(dev::DeviceEventChannel& ch, std::chrono::milliseconds window) {
    std::vector<dev::DeviceEvent> out;
    auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (auto ev = ch.receive(left)) out.push_back(*ev);
    }
    return out;
  }

  std::vector<dev::CatalogDevice> base{device("mic", "Mic", false, true), device("bt", "BT Mic", false, false, 1),
                                       device("spk", "Speakers", true, true)};
  ScriptedSource* source = nullptr;
  std::shared_ptr<dev::DeviceCatalog> catalog;
};

std::vector<dev::DeviceEvent::Kind> kinds(const std::vector<dev::DeviceEvent>& evs) {
  std::vector<dev::DeviceEvent::Kind> k;
  for (auto& e : evs) k.push_back(e.kind);
  return k;
}
}  // namespace

// The graces run on a clock the test moves, so the events follow from what
// the test does, at any machine speed.
TEST(DeviceMonitor, ObserverGraceReconnectAndDisconnect) {
  using K = dev::DeviceEvent::Kind;
  MonitorFixture f;
  dev::DeviceMonitor monitor(dev::make_catalog_monitor_source(f.catalog), f.timings(400ms, 900ms));
  EXPECT_FALSE(monitor.start(std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(monitor.start(dev::AudioDevice{"Mic", dev::DeviceType::Input},
                            dev::AudioDevice{"Speakers", dev::DeviceType::Output})
                  .ok());
  auto ch = monitor.events();
  // The monitor's start asks for a refresh: one list change.
  auto evs = f.collect_n(*ch, 1);
  EXPECT_EQ(kinds(evs), (std::vector<K>{K::DeviceListChanged}));

  // Gone for less than the grace: a reconnect only.
  f.publish({f.base[1], f.base[2]});
  evs = f.collect_n(*ch, 1);
  EXPECT_EQ(kinds(evs), (std::vector<K>{K::DeviceListChanged}));
  f.advance(399ms);
  f.publish(f.base);
  evs = f.collect_n(*ch, 3);
  // The returning microphone is the default input again.
  EXPECT_EQ(kinds(evs), (std::vector<K>{K::DeviceListChanged, K::DefaultInputDeviceChanged, K::DeviceReconnected}));

  // Gone for the grace: one disconnect, then a reconnect.
  f.publish({f.base[1], f.base[2]});
  evs = f.collect_n(*ch, 1);
  EXPECT_EQ(kinds(evs), (std::vector<K>{K::DeviceListChanged}));
  f.advance(399ms);
  EXPECT_TRUE(f.collect(*ch, 250ms).empty());
  f.advance(1ms);
  evs = f.collect_n(*ch, 1);
  ASSERT_EQ(kinds(evs), (std::vector<K>{K::DeviceDisconnected}));
  EXPECT_EQ(evs[0].device_name, "Mic");
  EXPECT_EQ(evs[0].device_type, dev::MonitoredDeviceType::Microphone);
  EXPECT_EQ(evs[0].debug_text(), R"(DeviceDisconnected { device_name: "Mic", device_type: Microphone })");
  f.advance(5000ms);
  f.publish(f.base);
  evs = f.collect_n(*ch, 3);
  EXPECT_EQ(kinds(evs), (std::vector<K>{K::DeviceListChanged, K::DefaultInputDeviceChanged, K::DeviceReconnected}));
  monitor.stop();
}

TEST(DeviceMonitor, ObserverDefaultChangesAndBluetoothGrace) {
  using K = dev::DeviceEvent::Kind;
  MonitorFixture f;
  dev::DeviceMonitor monitor(dev::make_catalog_monitor_source(f.catalog), f.timings(300ms, 1200ms));
  ASSERT_TRUE(monitor.start(dev::AudioDevice{"BT Mic", dev::DeviceType::Input}, std::nullopt).ok());
  auto ch = monitor.events();
  f.collect_n(*ch, 1);

  // The default input moves to the Bluetooth microphone.
  f.publish({device("mic", "Mic", false, false), device("bt", "BT Mic", false, true, 1), f.base[2]});
  auto evs = f.collect_n(*ch, 2);
  ASSERT_EQ(kinds(evs), (std::vector<K>{K::DeviceListChanged, K::DefaultInputDeviceChanged}));
  EXPECT_EQ(evs[1].new_device_name, "BT Mic");

  // A Bluetooth device gets the longer grace.
  f.publish({f.base[0], f.base[2]});
  evs = f.collect_n(*ch, 2);
  EXPECT_EQ(kinds(evs), (std::vector<K>{K::DeviceListChanged, K::DefaultInputDeviceChanged}));
  f.advance(1199ms);
  EXPECT_TRUE(f.collect(*ch, 250ms).empty());
  f.advance(1ms);
  evs = f.collect_n(*ch, 1);
  EXPECT_EQ(kinds(evs), (std::vector<K>{K::DeviceDisconnected}));

  // After a hot swap the monitor tracks the new microphone.
  monitor.post_hot_swap("Mic", std::nullopt);
  f.publish({f.base[0], f.base[2], device("x", "Extra", true)});
  evs = f.collect_n(*ch, 1);
  EXPECT_EQ(kinds(evs), (std::vector<K>{K::DeviceListChanged}));
  monitor.stop();
}

namespace {
class NamesSource final : public dev::MonitorDeviceSource {
 public:
  dev::Result<std::vector<std::string>> list_device_names() override {
    std::lock_guard lk(mu);
    return names;
  }
  std::shared_ptr<dev::DeviceCatalog> observer_catalog() override { return nullptr; }
  void set(std::vector<std::string> n) {
    std::lock_guard lk(mu);
    names = std::move(n);
  }
  std::mutex mu;
  std::vector<std::string> names;
};
}  // namespace

TEST(DeviceMonitor, LegacyPollCountsMissedChecks) {
  using K = dev::DeviceEvent::Kind;
  auto src = std::make_shared<NamesSource>();
  src->set({"Mic", "Speakers"});
  dev::MonitorTimings t;
  t.legacy_fast = 100ms;
  t.legacy_slow = 250ms;
  dev::DeviceMonitor monitor(src, t);
  ASSERT_TRUE(monitor.start(dev::AudioDevice{"Mic", dev::DeviceType::Input}, std::nullopt).ok());
  auto ch = monitor.events();
  auto first = ch->receive(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, K::DeviceListChanged);  // from 0 devices

  src->set({"Speakers"});
  auto ev = ch->receive(10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, K::DeviceListChanged);
  ev = ch->receive(10s);  // the second miss
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, K::DeviceDisconnected);
  EXPECT_FALSE(ch->receive(400ms));  // further misses send nothing

  src->set({"Mic", "Speakers"});
  ev = ch->receive(10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, K::DeviceListChanged);
  ev = ch->receive(10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, K::DeviceReconnected);
  monitor.stop();
}

namespace {
// A listing that hangs until released.
class StuckSource final : public dev::MonitorDeviceSource {
 public:
  dev::Result<std::vector<std::string>> list_device_names() override {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return {};
  }
  std::shared_ptr<dev::DeviceCatalog> observer_catalog() override { return nullptr; }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
};
}  // namespace

TEST(DeviceMonitor, StopGivesUpOnAStuckListing) {
  auto src = std::make_shared<StuckSource>();
  dev::MonitorTimings t;
  t.legacy_fast = 20ms;
  t.stop_wait = 300ms;
  {
    dev::DeviceMonitor monitor(src, t);
    ASSERT_TRUE(monitor.start(dev::AudioDevice{"Mic", dev::DeviceType::Input}, std::nullopt).ok());
    {
      std::unique_lock lk(src->mu);
      ASSERT_TRUE(src->cv.wait_for(lk, 10s, [&] { return src->entered; }));
    }
    auto t0 = std::chrono::steady_clock::now();
    monitor.stop();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);  // a stop that waited for the listing would never return
    // Stopped: a new start would be allowed.
  }
  src->release();  // the detached task ends on its own
}

TEST(DeviceCatalog, ProcessSlotStartsOnceAndHonoursLegacyFlag) {
  dev::stop_device_catalog();
  dev::start_device_catalog(std::string("legacy"), std::make_unique<ScriptedSource>());
  EXPECT_FALSE(dev::device_catalog());

  dev::start_device_catalog(std::string("observer"), std::make_unique<ScriptedSource>());
  auto first = dev::device_catalog();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "process");
  dev::start_device_catalog(std::nullopt, std::make_unique<ScriptedSource>());
  EXPECT_EQ(dev::device_catalog(), first);
  EXPECT_TRUE(first->wait_for_first(10s));
  dev::stop_device_catalog();
  EXPECT_FALSE(dev::device_catalog());
}

TEST(DeviceCatalog, ReadersFallBackWhenNoSnapshotArrives) {
  auto src = std::make_unique<ScriptedSource>();
  src->set_fail(true);
  auto catalog = std::make_shared<dev::DeviceCatalog>("test", std::move(src), 20ms);
  ASSERT_TRUE(catalog->start());
  auto t0 = std::chrono::steady_clock::now();
  auto listed = dev::list_devices_via_catalog(catalog);  // the legacy listing answers (or fails without a server)
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_EQ(catalog->stats().legacy_fallbacks, 1u);
  EXPECT_EQ(catalog->current()->generation, 0u);
  EXPECT_EQ(listed.ok(), dev::list_audio_devices_legacy().ok());
}
