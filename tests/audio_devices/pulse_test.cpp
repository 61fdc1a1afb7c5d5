// Against the headless PulseAudio of the test services: listing with kinds
// and defaults, device changes seen while running, exact-name lookups, the
// real level meter and the device commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/devices/catalog.hpp"
#include "audio/devices/device_monitor.hpp"
#include "audio/devices/enumeration.hpp"
#include "audio/devices/level_monitor.hpp"
#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/private_pulse.hpp"
#include "support/test_support.hpp"

namespace corvane::app {
// Declared here by hand so that App below can call it; no header included above is relied on for
// it, so the signature must match the definition or the program does not link.
void register_audio_devices(AppContext& ctx);
}

namespace dev = corvane::audio::devices;
namespace pa = corvane::platform::pulse;
using corvane::test::CapturingSink;
using corvane::test::PulseModule;
using corvane::test::unique_name;
using corvane::test::run_process;
using corvane::test::TempDir;
using namespace std::chrono_literals;

namespace {

// Runs one pactl subcommand and strips the line ending, since callers compare the answer with a
// device name by ==. Empty output stays empty and then equals no device name.
std::string server_default(const char* which) {
  auto r = run_process({"pactl", which});
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The first exact match wins. The pointer goes into the caller's vector, so it holds only while
// that vector lives and is not changed; nullptr means no entry has the name, which is why callers
// assert it before use.
const dev::EndpointEntry* entry_named(const std::vector<dev::EndpointEntry>& v, const std::string& name) {
  for (auto& e : v)
    if (e.friendly_name == name) return &e;
  return nullptr;
}

}  // namespace

TEST(PulseDevices, ListingKindsDefaultsAndNoMonitors) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  const std::string usb_feed = unique_name("cv_usb_feed"), usb_mic = unique_name("cv_usb_mic"), bt = unique_name("cv_bt_speaker");
  // Loaded before the remapped microphone, whose master is this sink's monitor: that source has to
  // exist when the second module loads.
  PulseModule feed({"module-null-sink", "sink_name=" + usb_feed});
  // The description contains spaces, so it needs two levels of quoting: single quotes hold the
  // whole property list together, and the inner double quotes hold the one value. The device.bus
  // property is what separates this source from a plain virtual one, and the kind checked further
  // down rests on it.
  PulseModule mic({"module-remap-source", "source_name=" + usb_mic, "master=" + usb_feed + ".monitor",
                   "source_properties='device.description=\"Test USB Mic\" device.bus=usb'"});
  PulseModule spk({"module-null-sink", "sink_name=" + bt,
                   "sink_properties='device.description=\"Test BT Speaker\" device.bus=bluetooth'"});
  ASSERT_TRUE(feed.ok() && mic.ok() && spk.ok()) << mic.error() << spk.error();

  auto client = dev::connect_for_query();
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto list = (*client)->list_endpoints();
  ASSERT_TRUE(list.ok()) << list.error().message;
  auto entries = dev::endpoint_entries(*list);

  // Checked on the id, because a monitor's friendly name need not contain this suffix.
  for (auto& e : entries) EXPECT_EQ(e.endpoint_id.find(".monitor"), std::string::npos) << e.endpoint_id;
  const auto* vmic = entry_named(entries, "Virtual_Microphone");
  ASSERT_TRUE(vmic);
  EXPECT_FALSE(vmic->is_output);
  EXPECT_EQ(vmic->kind, dev::DeviceKind::Virtual);
  // Compared with what the server says now instead of with a fixed true: which source is the
  // default depends on the state of the shared server, and both answers are acceptable as long as
  // they agree.
  EXPECT_EQ(vmic->is_default, server_default("get-default-source") == "corvane_mic");
  const auto* vspk = entry_named(entries, "Virtual_Speaker");
  ASSERT_TRUE(vspk);
  EXPECT_TRUE(vspk->is_output);
  EXPECT_EQ(vspk->is_default, server_default("get-default-sink") == "corvane_speaker");
  const auto* umic = entry_named(entries, "Test USB Mic");
  ASSERT_TRUE(umic);
  EXPECT_EQ(umic->kind, dev::DeviceKind::Usb);
  EXPECT_FALSE(umic->is_output);
  const auto* bspk = entry_named(entries, "Test BT Speaker");
  ASSERT_TRUE(bspk);
  EXPECT_EQ(bspk->kind, dev::DeviceKind::Bluetooth);
  EXPECT_TRUE(bspk->is_output);

  // The legacy listing: outputs first, no monitor among the inputs.
  auto legacy = dev::list_audio_devices_legacy();
  ASSERT_TRUE(legacy.ok());
  // Latches at the first input and never goes back. Output, output, input passes; output, input,
  // output fails at the third entry.
  bool seen_input = false;
  for (auto& d : *legacy) {
    if (d.device_type == dev::DeviceType::Input) seen_input = true;
    EXPECT_FALSE(seen_input && d.device_type == dev::DeviceType::Output) << "outputs must come first";
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the name begins with the prefix.
    EXPECT_NE(d.name.rfind("Monitor of", 0), 0u) << d.name;
  }
}

TEST(PulseDevices, ExactNameLookupOnTheServer) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  // Inputs "USB Mic" and "Mic", in that order.
  const std::string feed = unique_name("cv_name_feed");
  PulseModule f({"module-null-sink", "sink_name=" + feed});
  // Loaded first on purpose: "Mic" is contained in "USB Mic", so a lookup that accepted part of a
  // name could stop at this source when asked for the other one.
  PulseModule a({"module-remap-source", "source_name=" + unique_name("cv_usbmic"), "master=" + feed + ".monitor",
                 "source_properties='device.description=\"USB Mic\"'"});
  PulseModule b({"module-remap-source", "source_name=" + unique_name("cv_mic"), "master=" + feed + ".monitor",
                 "source_properties='device.description=\"Mic\"'"});
  ASSERT_TRUE(f.ok() && a.ok() && b.ok());

  auto mic = dev::find_device({"Mic", dev::DeviceType::Input});
  ASSERT_TRUE(mic.ok()) << mic.error().message;
  // This relies on unique_name giving the same result for the same prefix within one run, so the
  // name used at loading can be rebuilt here.
  EXPECT_EQ(mic->server_name, unique_name("cv_mic"));
  EXPECT_GT(mic->sample_rate, 0u);
  // The lookup also takes a name with its direction appended: "USB Mic (input)" has to find the
  // device described as "USB Mic".
  auto usb = dev::find_device({"USB Mic (input)", dev::DeviceType::Input});
  ASSERT_TRUE(usb.ok());
  EXPECT_EQ(usb->server_name, unique_name("cv_usbmic"));

  // The reverse of the case above: here the wanted name contains that of an existing device,
  // "Mic", and that must not count as a match either.
  auto missing = dev::find_device({"Conference Mic", dev::DeviceType::Input});
  EXPECT_FALSE(missing.ok());
  // An output name is not an input.
  EXPECT_FALSE(dev::find_device({"Virtual_Speaker", dev::DeviceType::Input}).ok());
  auto spk = dev::find_device({"Virtual_Speaker", dev::DeviceType::Output});
  ASSERT_TRUE(spk.ok());
  // An output cannot be recorded directly, so the lookup has to name the sink's monitor as the
  // source to capture from.
  EXPECT_EQ(spk->capture_source, "corvane_speaker.monitor");
}

TEST(PulseDevices, RecordStreamFailsWhenItsDeviceGoesAway) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  const std::string feed = unique_name("cv_stream_feed"), source = unique_name("cv_stream_src");
  PulseModule f({"module-null-sink", "sink_name=" + feed});
  PulseModule src({"module-remap-source", "source_name=" + source, "master=" + feed + ".monitor"});
  ASSERT_TRUE(f.ok() && src.ok());

  auto client = pa::PulseClient::connect("corvane test");
  ASSERT_TRUE(client.ok()) << client.error().message;
  // Guards frames and failure, which the stream's callbacks write while the test body waits on
  // them.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t frames = 0;
  std::optional<pa::Failure> failure;
  pa::RecordOptions opts;
  opts.source = source;
  opts.sample_rate = 16000;
  opts.channels = 2;
  // The callbacks hold references to mu, cv, frames and failure. Those are declared before the
  // stream, so they are destroyed after it; keep that order, or a late callback would touch dead
  // objects.
  auto stream = (*client)->open_record_stream(
      opts,
      [&](const float*, std::size_t n, std::uint8_t ch) {
        std::lock_guard lk(mu);
        EXPECT_EQ(ch, 2);
        frames += n;
        cv.notify_all();
      },
      [&](const pa::Failure& fl) {
        std::lock_guard lk(mu);
        failure = fl;
        cv.notify_all();
      });
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  EXPECT_EQ((*stream)->sample_rate(), 16000u);
  {
    std::unique_lock lk(mu);
    // At 16000 frames a second, 1600 frames are a tenth of a second of sound, so nearly all of the
    // limit is allowance for a slow start. Waiting here also makes sure that the stream was really
    // running before its device is taken away.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return frames >= 1600; })) << "samples flow";
  }
  // Only the remapped source goes; its feed sink and that sink's monitor stay loaded. The server
  // therefore still has a source left, and the stream must report a failure instead of carrying on
  // with another device.
  src.unload();
  {
    std::unique_lock lk(mu);
    // The predicate is tested before sleeping, so a failure that arrived between the unload and
    // this wait is not lost.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return failure.has_value(); })) << "not moved to another device";
    EXPECT_EQ(failure->kind, pa::Failure::Kind::DeviceGone) << failure->reason;
  }
  // A source that does not exist cannot be opened.
  opts.source = unique_name("cv_no_such_source");
  // Opening is expected to fail, so there is nothing for the callbacks to receive and null ones
  // are passed.
  EXPECT_FALSE((*client)->open_record_stream(opts, nullptr, nullptr).ok());
}

TEST(PulseDevices, CatalogueAndMonitorSeeArrivalDefaultChangeAndRemoval) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  // A server of the test's own: moving the shared server's default output
  // would tell every recording the other tests run that its sound moved.
  corvane::test::TempDir dir;
  corvane::test::PrivatePulse pulse(dir.path() / "pulse");
  ASSERT_TRUE(pulse.ok()) << pulse.log();
  // Set before the catalogue, the monitor and the pactl calls, all of which must reach the private
  // server. Being declared earlier, it also outlives them, so nothing below is torn down with the
  // variable already restored.
  corvane::test::ScopedEnv on_server("PULSE_SERVER", pulse.server());
  using K = dev::DeviceEvent::Kind;
  auto catalog = std::make_shared<dev::DeviceCatalog>("test", dev::make_pulse_snapshot_source());
  ASSERT_TRUE(catalog->start());
  // The monitor reads its devices from the catalogue, so a first snapshot is awaited before it
  // starts.
  auto first = catalog->wait_for_first(10s);
  ASSERT_TRUE(first);

  const std::string sink = unique_name("cv_hotplug");
  const std::string desc = "Hotplug Speaker " + std::to_string(::getpid());
  dev::MonitorTimings t;
  // How long a device may be away before its loss is reported; kept short so that the removal step
  // need not wait long.
  t.grace = 500ms;
  dev::DeviceMonitor monitor(dev::make_catalog_monitor_source(catalog), t);
  // The output named here does not exist yet, as its module is loaded further down. Starting must
  // succeed all the same, with the device picked up when it arrives.
  ASSERT_TRUE(monitor.start(dev::AudioDevice{corvane::test::PrivatePulse::kMicName, dev::DeviceType::Input},
                            dev::AudioDevice{desc, dev::DeviceType::Output})
                  .ok());
  auto ch = monitor.events();

  // Other programs may change devices meanwhile: wait for the event about this test's device.
  auto wait_kind = [&](K kind, std::chrono::milliseconds limit,
                       const std::string& name = {}) -> std::optional<dev::DeviceEvent> {
    // One deadline covers the whole wait, however many unrelated events come in. With a limit of
    // 10 s and a stray event after 3 s, the next receive gets about 7 s.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto ev = ch->receive(left);
      // Events that do not match are dropped for good, so callers must wait for events in the
      // order in which they happen. A name may match either the old or the new device field, and
      // an empty name accepts any event of the kind.
      if (ev && ev->kind == kind && (name.empty() || ev->device_name == name || ev->new_device_name == name))
        return ev;
    }
  };

  PulseModule mod({"module-null-sink", "sink_name=" + sink,
                   "sink_properties='device.description=\"" + desc + "\"'"});
  ASSERT_TRUE(mod.ok()) << mod.error();
  // Arrival: the new device is in the catalogue, and the monitor binds it.
  auto arrived = [&] {
    for (auto& d : catalog->current()->devices)
      if (d.name == desc && d.is_output) return true;
    return false;
  };
  ASSERT_TRUE(wait_kind(K::DeviceListChanged, 10s));
  // The list event may have been about some other device, so the catalogue is polled for this one,
  // up to 100 times 100 ms, or 10 s.
  for (int i = 0; i < 100 && !arrived(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(arrived());
  // Seeing the device does not tell how the catalogue learned of it; the counter shows that at
  // least one system event was counted.
  EXPECT_GT(catalog->stats().os_events, 0u);

  // Default change.
  ASSERT_EQ(run_process({"pactl", "set-default-sink", sink}).exit_code, 0);
  auto def = wait_kind(K::DefaultOutputDeviceChanged, 10s, desc);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->new_device_name, desc);

  // Removal: reported once the grace has passed.
  mod.unload();
  auto gone = wait_kind(K::DeviceDisconnected, 15s, desc);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->device_name, desc);
  EXPECT_EQ(gone->device_type, dev::MonitoredDeviceType::SystemAudio);
  for (auto& d : catalog->current()->devices) EXPECT_NE(d.name, desc);
  monitor.stop();
}

TEST(PulseDevices, LevelMeterReadsTheVirtualMicrophone) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  // A microphone of this test's own, fed through its own sink, so that other
  // programs using the shared virtual microphone cannot disturb the readings.
  const std::string feed = unique_name("cv_level_feed");
  const std::string mic_name = "Level Test Mic " + std::to_string(::getpid());
  const std::string speakers = "Level Test Speakers " + std::to_string(::getpid());
  PulseModule feed_sink({"module-null-sink", "sink_name=" + feed, "sink_properties='device.description=\"" + speakers + "\"'"});
  PulseModule mic({"module-remap-source", "source_name=" + unique_name("cv_level_mic"), "master=" + feed + ".monitor",
                   "source_properties='device.description=\"" + mic_name + "\"'"});
  ASSERT_TRUE(feed_sink.ok() && mic.ok()) << mic.error();
  TempDir tmp;
  // Kept in the temporary folder, which must outlive both playbacks below.
  const auto wav = (tmp.path() / "tone.wav").string();
  // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.35. That leaves a wide margin over the
  // 0.1 demanded of the loud readings and stays well under the peak limit of 1.0.
  auto made = run_process({"sox", "-n", "-r", "44100", "-c", "2", wav, "synth", "2.5", "sine", "440", "vol", "0.5"});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  auto sink = std::make_shared<CapturingSink>();
  dev::LevelMonitor meter(sink, 100ms);
  EXPECT_FALSE(meter.running());
  // One name is known and one is not. The start must fail as a whole and leave the meter stopped,
  // not run with the device it did find.
  auto missing = meter.start({mic_name, "No Such Mic"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Input device not found: No Such Mic");
  EXPECT_FALSE(meter.running());

  // The same device is asked for twice: each event then has two entries, one for each requested
  // name, and the loop below expects them to be identical.
  ASSERT_TRUE(meter.start({mic_name, mic_name}).ok());
  EXPECT_TRUE(meter.running());
  // Five events at one per 100 ms take about half a second; the limit of 10 s only covers a slow
  // start.
  ASSERT_TRUE(sink->wait_for("audio-levels", 5, 10000));
  auto quiet = sink->named("audio-levels");
  float quiet_max = 0;
  for (auto& e : quiet) {
    ASSERT_EQ(e.payload["levels"].size(), 2u);
    const auto& l = e.payload["levels"][0];
    EXPECT_EQ(l["device_name"], mic_name);
    EXPECT_EQ(l["device_type"], "input");
    EXPECT_EQ(l, e.payload["levels"][1]);  // one device, one reading
    // Tells milliseconds since the epoch from seconds, which would be a thousand times smaller and
    // fail.
    EXPECT_GT(e.payload["timestamp"].get<std::uint64_t>(), 1'600'000'000'000ull);
    quiet_max = std::max(quiet_max, l["rms_level"].get<float>());
  }
  EXPECT_LT(quiet_max, 0.01f) << "silence reads as silence";

  // Drops the silent readings, so that the maxima below come from the playback alone.
  sink->clear();
  // Returns only when playback has ended, so by then the readings taken during the tone, roughly
  // 25 for 2.5 s, are already in the sink.
  auto play = run_process({"paplay", "--device=" + feed, wav}, {}, 20000);
  ASSERT_EQ(play.exit_code, 0) << play.err;
  // Maxima are taken because readings at the edges of the tone can still be quiet.
  float loud_max = 0, peak_max = 0;
  bool active = false;
  for (auto& e : sink->named("audio-levels")) {
    const auto& l = e.payload["levels"][0];
    loud_max = std::max(loud_max, l["rms_level"].get<float>());
    peak_max = std::max(peak_max, l["peak_level"].get<float>());
    active = active || l["is_active"].get<bool>();
  }
  EXPECT_GT(loud_max, 0.1f) << "a played tone shows as its level";
  // Within one reading the RMS cannot exceed the peak, so the largest RMS cannot exceed the
  // largest peak either, even if the two come from different events.
  EXPECT_GE(peak_max, loud_max);
  EXPECT_LE(peak_max, 1.0f);
  EXPECT_TRUE(active);

  // An output device reads through its monitor: what the system plays.
  ASSERT_TRUE(meter.start({speakers}).ok());
  // Cleared after the restart, not before it, since every event left in the sink must now name the
  // output device.
  sink->clear();
  play = run_process({"paplay", "--device=" + feed, wav}, {}, 20000);
  ASSERT_EQ(play.exit_code, 0) << play.err;
  float played = 0;
  for (auto& e : sink->named("audio-levels")) {
    const auto& l = e.payload["levels"][0];
    EXPECT_EQ(l["device_name"], speakers);
    EXPECT_EQ(l["device_type"], "output");
    played = std::max(played, l["rms_level"].get<float>());
  }
  EXPECT_GT(played, 0.1f) << "the tone played on the output shows as its level";

  meter.stop();
  EXPECT_FALSE(meter.running());
  auto n = sink->named("audio-levels").size();
  // Three intervals of 100 ms, enough for a meter that was still running to send something.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink->named("audio-levels").size(), n) << "no events after stop";
}

// A meter whose readings cannot reach the window ends, saying why, rather
// than sending into the void every 100 ms.
TEST(PulseDevices, LevelMeterEndsWhenItsEventsCannotBeDelivered) {
  // Set up before the meter starts, so that its messages cannot come before the capture.
  corvane::test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto hub = std::make_shared<corvane::EventHub>();
  // Atomic because the handler may run on the meter's own thread while the test body reads the
  // count.
  std::atomic<int> attempts{0};
  hub->subscribe([&](std::string_view name, const nlohmann::ordered_json&) {
    if (name != "audio-levels") return;
    ++attempts;
    // The exception passes out through the hub to the meter, and its text has to reappear in the
    // log line checked below.
    throw std::runtime_error("window gone");
  });
  dev::LevelMonitor meter(hub, 20ms);
  ASSERT_TRUE(meter.start({}).ok());  // no device: nothing to open, events with no levels
  // The end of the task is awaited before counting, so both counts are final when they are read.
  // At 20 ms an interval, a meter that kept trying would soon have logged and counted more than
  // one attempt.
  ASSERT_TRUE(log.wait_for("Audio level monitoring task ended")) << log.text();
  EXPECT_EQ(log.count("Failed to emit audio levels: window gone"), 1u) << log.text();
  EXPECT_EQ(attempts.load(), 1);
  meter.stop();
}

namespace {
// Compares whole objects: an entry with any further field does not match, while the order of the
// keys does not matter.
bool has_device(const nlohmann::json& list, const std::string& name, const std::string& type) {
  for (const auto& d : list)
    if (d == nlohmann::json{{"name", name}, {"device_type", type}}) return true;
  return false;
}

// Members are built in the order in which they are declared, and ctx takes the three others, so it
// must stay last; it is then also destroyed first. Construction only registers the commands:
// startup steps run when a test calls run_startup, which lets a test prepare files in tmp
// beforehand.
struct App {
  App()
      : sink(std::make_shared<CapturingSink>()),
        runtime(std::make_shared<corvane::Runtime>(2)),
        ctx(tmp.path(), sink, runtime) {
    corvane::app::register_audio_devices(ctx);
  }
  // Arguments default to an empty object, not to null. On failure the outcome's value holds the
  // error text, which is why tests compare value with messages.
  corvane::app::Outcome call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return ctx.dispatcher().invoke(name, std::move(args));
  }
  TempDir tmp;
  std::shared_ptr<CapturingSink> sink;
  std::shared_ptr<corvane::Runtime> runtime;
  corvane::app::AppContext ctx;
};
}  // namespace

TEST(DeviceCommands, AnswersOfTheFourteenCommands) {
  App app;
  for (const char* name :
       {"check_screen_recording_permission_command", "check_system_audio_permissions_command", "get_audio_devices",
        "get_system_audio_monitoring_status", "get_system_audio_permission", "is_audio_level_monitoring",
        "list_system_audio_devices_command", "request_screen_recording_permission_command",
        "start_audio_level_monitoring", "start_system_audio_capture_command", "start_system_audio_monitoring",
        "stop_audio_level_monitoring", "stop_system_audio_monitoring", "trigger_system_audio_permission_command"})
    EXPECT_TRUE(app.ctx.dispatcher().contains(name)) << name;

  EXPECT_EQ(app.call("get_system_audio_permission").value, "granted");
  EXPECT_EQ(app.call("check_screen_recording_permission_command").value, true);
  EXPECT_TRUE(app.call("request_screen_recording_permission_command").value.is_null());
  EXPECT_TRUE(app.call("trigger_system_audio_permission_command").value.is_null());
  // Asked twice, to show that a failed start leaves nothing behind: the second answer is the same
  // text, not a complaint about a capture already running.
  for (int i = 0; i < 2; ++i) {
    auto cap = app.call("start_system_audio_capture_command");
    EXPECT_FALSE(cap.ok);
    EXPECT_EQ(cap.value,
              "Failed to start system audio capture: System audio capture not yet implemented for this platform");
  }
  // Status, start, status, start, stop, stop.
  EXPECT_EQ(app.call("get_system_audio_monitoring_status").value, false);
  EXPECT_TRUE(app.call("start_system_audio_monitoring").ok);
  EXPECT_EQ(app.call("get_system_audio_monitoring_status").value, true);
  EXPECT_EQ(app.call("start_system_audio_monitoring").value, "System audio monitoring is already active");
  EXPECT_TRUE(app.call("stop_system_audio_monitoring").ok);
  EXPECT_EQ(app.call("stop_system_audio_monitoring").value, "System audio monitoring is not active");
  // None of the commands so far may have sent an event; the monitoring pair only changes a status.
  EXPECT_TRUE(app.sink->events().empty());

  // A bare string where a list of names is expected. The command must refuse it, and the status
  // check after it shows that no meter was started on the way.
  auto bad = app.call("start_audio_level_monitoring", {{"deviceNames", "Mic"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(app.call("is_audio_level_monitoring").value, false);
}

// The data folder's feature flags reach the catalogue's start: "legacy"
// keeps it off and every reader uses the legacy listing.
TEST(DeviceCommands, LegacyDeviceObserverFlagKeepsTheCatalogueOff) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  // Clears any inherited setting, so that only the file written below decides the flag.
  corvane::test::ScopedEnv env("CORVANE_FLAG_DEVICE_OBSERVER", std::nullopt);
  // The catalogue belongs to the process and not to App, so one left by an earlier test would
  // defeat the check that none exists.
  dev::stop_device_catalog();
  App app;
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before run_startup reads it.
  std::ofstream(app.tmp.path() / "feature_flags.json") << R"({"device_observer":"legacy"})";
  ASSERT_TRUE(app.ctx.run_startup(false));
  EXPECT_FALSE(dev::device_catalog());
  auto devices = app.call("get_audio_devices");
  ASSERT_TRUE(devices.ok) << devices.value;
  EXPECT_TRUE(has_device(devices.value, "Virtual_Microphone", "Input")) << devices.value;
  app.ctx.run_exit_steps();
}

TEST(DeviceCommands, DeviceListsFromTheServer) {
  CORVANE_REQUIRE_SERVICE(corvane::test::have_pulseaudio(), "PulseAudio");
  // The first listing below is meant to run without a catalogue, so any that an earlier test left
  // is stopped first.
  dev::stop_device_catalog();
  App app;
  // Without a catalogue the legacy listing answers.
  auto devices = app.call("get_audio_devices");
  ASSERT_TRUE(devices.ok) << devices.value;
  EXPECT_TRUE(has_device(devices.value, "Virtual_Microphone", "Input")) << devices.value;

  // Startup brings the catalogue up; the same command is then asked again and must give entries of
  // the same form.
  ASSERT_TRUE(app.ctx.run_startup(false));
  ASSERT_TRUE(dev::device_catalog());
  devices = app.call("get_audio_devices");
  ASSERT_TRUE(devices.ok);
  EXPECT_TRUE(has_device(devices.value, "Virtual_Speaker", "Output")) << devices.value;
  // A generation of at least 1 means that a snapshot has been taken, so the list was not just an
  // initial empty state.
  EXPECT_GE(dev::device_catalog()->current()->generation, 1u);

  auto outputs = app.call("list_system_audio_devices_command");
  ASSERT_TRUE(outputs.ok);
  // This command answers with a flat array of names, outputs only, so the microphone must be
  // absent.
  EXPECT_NE(std::find(outputs.value.begin(), outputs.value.end(), "Virtual_Speaker"), outputs.value.end());
  EXPECT_EQ(std::find(outputs.value.begin(), outputs.value.end(), "Virtual_Microphone"), outputs.value.end());
  EXPECT_EQ(app.call("check_system_audio_permissions_command").value, true);

  // The inner braces make a one-element array, unlike the bare string that the command refuses in
  // the test above.
  EXPECT_TRUE(app.call("start_audio_level_monitoring", {{"deviceNames", {"Virtual_Microphone"}}}).ok);
  EXPECT_EQ(app.call("is_audio_level_monitoring").value, true);
  EXPECT_TRUE(app.sink->wait_for("audio-levels", 2, 10000));
  EXPECT_TRUE(app.call("stop_audio_level_monitoring").ok);
  EXPECT_EQ(app.call("is_audio_level_monitoring").value, false);
  app.ctx.run_exit_steps();
  // Stopped explicitly because it would otherwise outlive App and be seen by later tests in this
  // process.
  dev::stop_device_catalog();
}

TEST(DeviceCommands, WithoutASoundServer) {
  // Points the client library at a socket that does not exist, so connecting fails even on a
  // machine where a sound server runs. This is why the test does not require the service.
  corvane::test::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/corvane-test/native");
  App app;
  EXPECT_EQ(app.call("check_system_audio_permissions_command").value, false);
  auto devices = app.call("get_audio_devices");
  EXPECT_FALSE(devices.ok);
  // Only the start is compared, since the rest is the underlying cause, whose wording is not fixed
  // here.
  EXPECT_EQ(devices.value.get<std::string>().rfind("Failed to list audio devices: ", 0), 0u) << devices.value;
  auto outputs = app.call("list_system_audio_devices_command");
  EXPECT_FALSE(outputs.ok);
  // Two prefixes are expected in a row: the command's own, then the one from the enumeration step
  // that failed.
  EXPECT_EQ(outputs.value.get<std::string>().rfind("Failed to list system audio devices: Failed to enumerate output devices: ", 0), 0u)
      << outputs.value;
}
