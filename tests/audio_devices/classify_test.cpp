// Pure rules of the device area: classification, name matching, notices,
// the hardware profile's parsing and tiers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/devices/device_types.hpp"
#include "audio/devices/enumeration.hpp"
#include "audio/devices/hardware_profile.hpp"
#include "audio/devices/power_watch.hpp"
#include "audio/devices/recording_notices.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "support/user_locale.hpp"

namespace dev = corvane::audio::devices;
using dev::ConnectionType;
using dev::DeviceKind;

// Runs the device area's pure functions over tables and hand-built inputs and compares results
// exactly, wording included. Device type is decided from the name first and from buffer latency
// second. Kind comes from server properties, and name lookup works on an endpoint list built in
// the test. The notice and duration tests pin text the user reads, so a changed sentence fails
// here. Tests share no fixture; the log level and locale are overridden by local objects inside
// the test that needs them.
TEST(DeviceTypeDetection, NamePatternsThenLatency) {
  struct Case {
    // Latency is frames / rate, so 512 frames at 16000 Hz last 32 ms and at 8000 Hz 64 ms. The
    // name goes first: "VB-Audio Cable" stays Wired at 64 ms, where "Plain Device" becomes
    // Bluetooth. A zero frame count or rate leaves no latency to judge, hence Unknown. An empty
    // name matches no pattern, and its 11.6 ms makes it Wired.
    const char* name;
    std::uint32_t frames, rate;
    ConnectionType want;
  } cases[] = {
      {"Headset (Bluetooth Hands-Free)", 512, 16000, ConnectionType::Bluetooth},
      {"Bluetooth Audio Receiver", 512, 16000, ConnectionType::Bluetooth},
      {"Speakers (Realtek(R) Audio)", 512, 16000, ConnectionType::Wired},
      {"Microphone (USB Audio Device)", 512, 16000, ConnectionType::Wired},
      {"AirPods Pro", 512, 48000, ConnectionType::Bluetooth},
      {"Jabra Evolve2", 512, 48000, ConnectionType::Bluetooth},
      {"Subtle Mic", 512, 48000, ConnectionType::Wired},   // "bt" without a space: latency decides
      {"MyBT Speaker", 512, 48000, ConnectionType::Bluetooth},
      {"VB-Audio Cable", 512, 8000, ConnectionType::Wired},
      {"Monitor of Built-in Audio", 512, 8000, ConnectionType::Wired},
      {"Plain Device", 0, 48000, ConnectionType::Unknown},
      {"Plain Device", 512, 0, ConnectionType::Unknown},
      {"Plain Device", 512, 16000, ConnectionType::Unknown},  // 32 ms: ambiguous
      {"Plain Device", 512, 8000, ConnectionType::Bluetooth},  // 64 ms
      {"", 512, 44100, ConnectionType::Wired},
      {"ÉCOUTEURS WIRELESS", 512, 48000, ConnectionType::Bluetooth},  // Unicode lowercasing
  };
  for (const auto& c : cases)
    EXPECT_EQ(dev::detect_device_type(c.name, c.frames, c.rate), c.want) << c.name << " " << c.frames << "/" << c.rate;
}

// The latency of the buffer heuristic is logged with two decimals, on
// each side of both thresholds.
TEST(DeviceTypeDetection, LatencyLinesCarryTwoDecimals) {
  // Declared before the capture, so it is destroyed after it and the level holds for as long as
  // the log is read.
  corvane::test::ScopedEnv verbose("CORVANE_DEBUG_LOG", "1");  // two of the lines are at Debug
  corvane::test::LogCapture logs;
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(dev::detect_device_type("Plain Device", 512, 4000), ConnectionType::Bluetooth);   // 128 ms
  EXPECT_EQ(dev::detect_device_type("Plain Device", 512, 16000), ConnectionType::Unknown);    // 32 ms
  // 512 * 1000 / 44100 = 11.6099..., which the log line must show rounded as 11.61.
  EXPECT_EQ(dev::detect_device_type("Plain Device", 512, 44100), ConnectionType::Wired);      // 11.6 ms
  EXPECT_TRUE(logs.wait_for("High buffer latency detected: 128.00ms (buffer_size=512, sample_rate=4000)"))
      << logs.text();
  EXPECT_TRUE(logs.wait_for("Ambiguous buffer latency: 32.00ms - cannot determine device type from buffer size"));
  EXPECT_TRUE(logs.wait_for("Low buffer latency: 11.61ms - likely wired device"));
}

TEST(DeviceTypeDetection, QuickBluetoothNameTest) {
  EXPECT_TRUE(dev::is_bluetooth_name("My AirPods"));
  EXPECT_TRUE(dev::is_bluetooth_name("Wireless Headset"));
  // The quick test knows fewer names than the full detection. The same name is Bluetooth below
  // although 512 frames at 48000 Hz are only 10.67 ms, which by latency alone would count as
  // wired, so there the name decides.
  EXPECT_FALSE(dev::is_bluetooth_name("Sony WH-1000XM4"));
  EXPECT_EQ(dev::detect_device_type("Sony WH-1000XM4", 512, 48000), ConnectionType::Bluetooth);
}

// Device names are matched without the user's language rules: with a
// Turkish locale the I of an upper-case name still lowers to i.
TEST(DeviceTypeDetection, NamesMatchWhateverTheUserLanguage) {
  corvane::test::ScopedIcuLocale turkish("tr", "TR");
  ASSERT_TRUE(turkish.ok());
  EXPECT_EQ(dev::detect_device_type("AIRPODS PRO", 512, 48000), ConnectionType::Bluetooth);
  EXPECT_EQ(dev::detect_device_type("USB HEADSET WIRELESS", 512, 48000), ConnectionType::Bluetooth);
  // At 64 ms the latency rule would say Bluetooth, so Wired proves that the upper-case name was
  // matched.
  EXPECT_EQ(dev::detect_device_type("VIRTUAL CABLE", 512, 8000), ConnectionType::Wired);
  EXPECT_TRUE(dev::is_bluetooth_name("MY AIRPODS"));
  EXPECT_TRUE(dev::is_bluetooth_name("WIRELESS HEADSET"));
}

TEST(DeviceKindClassification, FromServerProperties) {
  struct Case {
    // Passed to the classifier in this order. An empty bus lets the other properties decide:
    // "bluez5" alone is enough for Bluetooth, and four empty strings give Virtual. A bus that is
    // named but not recognised gives Unknown instead. On "pci" the form separates Wired headphones
    // from BuiltIn.
    const char *bus, *form, *api, *cls;
    DeviceKind want;
  } cases[] = {
      {"bluetooth", "headset", "bluez5", "sound", DeviceKind::Bluetooth},
      {"", "", "bluez5", "sound", DeviceKind::Bluetooth},
      {"usb", "headset", "alsa", "sound", DeviceKind::Usb},
      {"pci", "internal", "alsa", "sound", DeviceKind::BuiltIn},
      {"pci", "", "alsa", "sound", DeviceKind::BuiltIn},
      {"pci", "headphone", "alsa", "sound", DeviceKind::Wired},
      {"", "", "", "abstract", DeviceKind::Virtual},  // null sink
      {"", "", "", "filter", DeviceKind::Virtual},    // remapped source
      {"", "", "", "", DeviceKind::Virtual},
      {"firewire", "", "alsa", "sound", DeviceKind::Unknown},
      {"usb", "", "", "abstract", DeviceKind::Usb},  // the bus wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dev::classify_device_kind(c.bus, c.form, c.api, c.cls), c.want)
        << c.bus << "/" << c.form << "/" << c.api << "/" << c.cls;
  }
  // The codes are compared as plain numbers, so reordering the enum or its mapping fails here.
  EXPECT_EQ(dev::transport_code(DeviceKind::Bluetooth), 1);
  EXPECT_EQ(dev::transport_code(DeviceKind::Usb), 2);
  EXPECT_EQ(dev::transport_code(DeviceKind::Virtual), 5);
}

TEST(DeviceNames, SuffixStripping) {
  EXPECT_EQ(dev::base_device_name("Headset (input)"), "Headset");
  // Stripping repeats, but only for the kind of suffix found at the end: "(input)" twice is
  // removed twice, while in the next case the loop stops at "(output)".
  EXPECT_EQ(dev::base_device_name("Mic (input) (input)"), "Mic");
  EXPECT_EQ(dev::base_device_name("Mic (output) (input)"), "Mic (output)");
  EXPECT_EQ(dev::base_device_name("Out (output) (output)"), "Out");
  // A name that is nothing but a suffix becomes empty, so callers must expect an empty base name.
  EXPECT_EQ(dev::base_device_name(" (input)"), "");
}

TEST(DeviceNames, ExactMatchWinsOverSubstring) {
  const std::vector<std::string> names{"USB Mic", "Mic", "Headset"};
  EXPECT_EQ(dev::match_device_name(names, "Mic"), 1u);  // never "USB Mic"
  // The suffix is removed from the wanted name before comparing, so "Mic (input)" finds index 1 as
  // an exact match.
  EXPECT_EQ(dev::match_device_name(names, "Mic (input)"), 1u);
  EXPECT_EQ(dev::match_device_name(names, "USB"), 0u);  // looser rule only without an exact match
  EXPECT_EQ(dev::match_device_name(names, "mic"), std::nullopt);  // case matters
  EXPECT_EQ(dev::match_device_name(names, "Webcam"), std::nullopt);
  // An empty string is a substring of every name, so without its own rule this would return index
  // 0.
  EXPECT_EQ(dev::match_device_name(names, ""), std::nullopt);
}

TEST(DeviceNames, LookupNeverReplacesAMissingDevice) {
  namespace pa = corvane::platform::pulse;
  pa::EndpointList list;
  // The monitor name is built as the sink's name plus ".monitor", which gives "spk.monitor", the
  // name of the monitor source in the list below.
  auto sink = [](std::string name, std::string desc) {
    pa::Endpoint e;
    e.name = name;
    e.description = desc;
    e.is_output = true;
    e.monitor_source = name + ".monitor";
    return e;
  };
  auto source = [](std::string name, std::string desc, bool monitor = false) {
    pa::Endpoint e;
    e.name = name;
    e.description = desc;
    e.is_monitor = monitor;
    return e;
  };
  // "USB Mic" stands before "Mic" on purpose: a lookup that took the first substring match would
  // return "usbmic" for "Mic".
  list.endpoints = {sink("spk", "Speakers"), source("spk.monitor", "Monitor of Speakers", true),
                    source("usbmic", "USB Mic"), source("mic", "Mic")};
  // Default output first, then default input, both as server names and not as descriptions.
  list.defaults = {"spk", "usbmic"};

  auto mic = dev::find_device_in(list, {"Mic", dev::DeviceType::Input});
  ASSERT_TRUE(mic.ok()) << mic.error().message;
  EXPECT_EQ(mic->server_name, "mic");

  auto missing = dev::find_device_in(list, {"Webcam Mic", dev::DeviceType::Input});
  ASSERT_FALSE(missing.ok());
  // The message is pinned only up to "dev#"; what follows may change without failing the test.
  EXPECT_NE(missing.error().message.find("Device not found: dev#"), std::string::npos) << missing.error().message;

  // A monitor is not a microphone, even when asked for by name.
  EXPECT_FALSE(dev::find_device_in(list, {"Monitor of Speakers", dev::DeviceType::Input}).ok());

  // An output's capture source is its monitor; an empty name is the default.
  auto out = dev::find_device_in(list, {"Speakers (output)", dev::DeviceType::Output});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->capture_source, "spk.monitor");
  auto def = dev::find_device_in(list, {"", dev::DeviceType::Input});
  ASSERT_TRUE(def.ok());
  // The device name shown to callers is the endpoint's description; the server name "usbmic" stays
  // in its own field.
  EXPECT_EQ(def->device.name, "USB Mic");
  EXPECT_TRUE(def->is_default);

  auto entries = dev::endpoint_entries(list);
  // Four endpoints minus the monitor leave Speakers, USB Mic and Mic in list order, which the
  // indexes below rely on.
  ASSERT_EQ(entries.size(), 3u);  // the monitor is left out
  EXPECT_TRUE(entries[0].is_output);
  EXPECT_EQ(entries[1].friendly_name, "USB Mic");
  EXPECT_TRUE(entries[1].is_default);
  EXPECT_FALSE(entries[2].is_default);
}

TEST(DeviceRecords, AudioDeviceJson) {
  nlohmann::ordered_json j = std::vector<dev::AudioDevice>{{"Mic", dev::DeviceType::Input}, {"Spk", dev::DeviceType::Output}};
  // ordered_json keeps insertion order and compares it too, so swapping "name" and "device_type"
  // would fail.
  EXPECT_EQ(j, nlohmann::ordered_json::parse(R"([{"name":"Mic","device_type":"Input"},{"name":"Spk","device_type":"Output"}])"));
  EXPECT_EQ(j[0].size(), 2u);
  EXPECT_EQ(j[1].get<dev::AudioDevice>(), (dev::AudioDevice{"Spk", dev::DeviceType::Output}));
  // The type string is case-sensitive on reading: "input" is rejected with an exception instead of
  // falling back to a default.
  EXPECT_THROW((nlohmann::json{{"name", "x"}, {"device_type", "input"}}.get<dev::AudioDevice>()), std::exception);
}

TEST(SleepDuration, Wording) {
  struct Case {
    // Minutes are rounded to the nearest: 89 s is 1.48 and gives 1, 90 s is 1.5 and gives 2. The
    // first wording depends on the raw seconds, since 59 s would otherwise round to 1 min. Hours
    // are chosen after rounding: 3570 s is 59.5 min, becomes 60 and reads "about 1 h", never
    // "about 60 min".
    std::uint64_t s;
    const char* want;
  } cases[] = {{0, "less than a minute"}, {59, "less than a minute"}, {60, "about 1 min"},
               {89, "about 1 min"},       {90, "about 2 min"},        {2400, "about 40 min"},
               {3569, "about 59 min"},    {3570, "about 1 h"},        {5400, "about 1 h 30 min"}};
  for (const auto& c : cases) EXPECT_EQ(dev::format_sleep_duration(c.s), c.want) << c.s;
}

TEST(SaveNotice, OutcomesAndLedger) {
  using L = std::vector<dev::SaveLedgerEntry>;
  // These four give no notice: a false first argument, outcome 2 without a ledger, and ledgers
  // whose gaps are all below one second. A gap of 1.5 s further down does give one.
  EXPECT_FALSE(dev::recording_save_notice(false, 1, std::nullopt, true));
  EXPECT_FALSE(dev::recording_save_notice(true, 2, std::nullopt, true));
  EXPECT_FALSE(dev::recording_save_notice(true, 2, L{{"mic", 0, 0.4}, {"mixed", 0, 0.9}}, true));
  EXPECT_FALSE(dev::recording_save_notice(true, 2, L{{"mic", 0, 0.5}}, true));

  // The last number of an entry is audio that was not recorded, the middle one audio that could
  // not be saved; each has its own sentence. Seconds are rounded, so 12.6 reads as 13 and 3.2 as
  // 3.
  auto n = dev::recording_save_notice(true, 2, L{{"mic", 0, 12.6}, {"mixed", 0, 0}}, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, "audio_saved_partially");
  EXPECT_EQ(n->reason, "About 13 s of audio was not recorded. The rest is saved.");
  n = dev::recording_save_notice(true, 2, L{{"mixed", 3.2, 0}}, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->reason, "About 3 s of audio could not be saved. The rest is saved.");
  // A NaN in one field must not hide the other: it counts as no loss, and the 1.5 s is still
  // reported, rounded up to 2.
  n = dev::recording_save_notice(true, 2, L{{"mic", std::nan(""), 1.5}}, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->reason, "About 2 s of audio was not recorded. The rest is saved.");

  struct Case {
    // The outcome picks the first sentence and the flag picks the second. Outcome 0 ignores the
    // flag, because with no audio saved there is nothing to rebuild. The value 9 takes the same
    // wording as 4, so an unlisted outcome still yields an error notice.
    std::uint8_t outcome;
    bool rebuild;
    const char* want;
  } cases[] = {
      {0, true, "Could not write to the recordings folder, so no audio was saved."},
      {1, true, "Could not save the audio file. Corvane will rebuild it next time it opens."},
      {3, false, "Could not save the audio file. The recorded parts are in the meeting folder."},
      {4, false, "Saving took over 5 minutes and was stopped. The recorded parts are in the meeting folder."},
      {9, true, "Saving took over 5 minutes and was stopped. Corvane will rebuild it next time it opens."},
  };
  for (const auto& c : cases) {
    auto x = dev::recording_save_notice(true, c.outcome, std::nullopt, c.rebuild);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->code, "audio_not_saved");
    EXPECT_EQ(x->severity, dev::NoticeSeverity::Error);
    EXPECT_EQ(x->reason, c.want);
  }
  // Absent track and detail are written as null, not left out, so a reader can count on all five
  // keys.
  EXPECT_EQ(nlohmann::ordered_json(*dev::recording_save_notice(true, 0, std::nullopt, true)),
            nlohmann::ordered_json::parse(R"({"code":"audio_not_saved","severity":"error","track":null,"reason":"Could not write to the recordings folder, so no audio was saved.","detail":null})"));
}

TEST(HardwareProfile, MemoryTiersAndProbe) {
  // Null, empty, negative and too large input all fall back to 8. The range is checked on the
  // value and not on the length: "0016" is 16, while the zero-padded 300 falls back just as "300"
  // does.
  EXPECT_EQ(dev::parse_memory_gb(nullptr), 8);
  EXPECT_EQ(dev::parse_memory_gb("+32"), 32);
  EXPECT_EQ(dev::parse_memory_gb("300"), 8);
  EXPECT_EQ(dev::parse_memory_gb("-1"), 8);
  EXPECT_EQ(dev::parse_memory_gb(""), 8);
  EXPECT_EQ(dev::parse_memory_gb("16"), 16);
  EXPECT_EQ(dev::parse_memory_gb("0016"), 16);
  EXPECT_EQ(dev::parse_memory_gb("00000000000300"), 8);

  using T = dev::PerformanceTier;
  // With true, the last number lifts the tier: 8 gives Medium and 16 gives High, even though the
  // middle number drops from 8 to 6. With false, 16 is not enough for High, and the middle number
  // separates Medium at 8 from Low at 7.
  EXPECT_EQ(dev::performance_tier(true, 8, 8), T::Medium);
  EXPECT_EQ(dev::performance_tier(true, 6, 16), T::High);
  EXPECT_EQ(dev::performance_tier(false, 8, 16), T::Medium);
  EXPECT_EQ(dev::performance_tier(false, 7, 16), T::Low);

  // A library that cannot be loaded is an ordinary result with no label, not an exception.
  auto none = dev::probe_vulkan("libcorvane-no-such-vulkan.so.1");
  EXPECT_FALSE(none.library_loaded);
  EXPECT_FALSE(none.usable);
  EXPECT_FALSE(none.kind_label);

  // Whatever this machine has: without a usable GPU the profile says None.
  const auto& hp = dev::hardware_profile();
  // Addresses are compared, so the profile must be one object kept between calls and not rebuilt.
  EXPECT_EQ(&hp, &dev::hardware_profile());
  EXPECT_EQ(hp.has_gpu_acceleration, hp.gpu_type == dev::GpuType::Vulkan);
  EXPECT_GE(hp.cpu_cores, 1);
  auto probe = dev::probe_vulkan();
  EXPECT_EQ(probe.usable, hp.has_gpu_acceleration);
  // The label is optional even when the library loads, so it is tested before being dereferenced.
  if (probe.kind_label) EXPECT_TRUE(*probe.kind_label == "discrete" || *probe.kind_label == "integrated" ||
                                    *probe.kind_label == "unknown");
}
