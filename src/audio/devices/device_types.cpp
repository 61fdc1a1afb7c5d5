/*
 * Turns the device records into text and JSON and back, and sorts devices by two separate routes.
 * classify_device_kind reads the sound server's property strings, and its kinds map on to the
 * one-byte transport code; detect_device_type has just a display name and buffer figures, and
 * tries name patterns before latency. Both are ordered chains in which the first match returns, so
 * moving a test changes the result for devices that fit several. No state is kept between calls.
 */
#include "audio/devices/device_types.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::devices {

namespace {
constexpr const char* kDetectTarget = "app_lib::audio::device_detection";

// Case-sensitive, so callers lower-case the name first and every pattern passed in is written in
// lower case.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
}  // namespace

std::string_view to_string(DeviceType t) { return t == DeviceType::Input ? "Input" : "Output"; }

void to_json(nlohmann::ordered_json& j, const DeviceType& t) { j = std::string(to_string(t)); }

// The match is exact: "input" in lower case is rejected. A value that is not a string already
// throws in get_ref, and `t` keeps its old value in both cases.
void from_json(const nlohmann::ordered_json& j, DeviceType& t) {
  const auto& s = j.get_ref<const std::string&>();
  if (s == "Input")
    t = DeviceType::Input;
  else if (s == "Output")
    t = DeviceType::Output;
  else
    throw std::invalid_argument("unknown variant `" + s + "`, expected `Input` or `Output`");
}

void to_json(nlohmann::ordered_json& j, const AudioDevice& d) {
  j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these two assignments is the order of the
  // keys in the output.
  j["name"] = d.name;
  j["device_type"] = d.device_type;
}

// A missing key throws from at(), while extra keys are ignored. The name is assigned first, so a
// bad device_type leaves `d` with the new name and the old type.
void from_json(const nlohmann::ordered_json& j, AudioDevice& d) {
  d.name = j.at("name").get<std::string>();
  d.device_type = j.at("device_type").get<DeviceType>();
}

std::string_view to_string(DeviceKind k) {
  switch (k) {
    case DeviceKind::BuiltIn: return "built_in";
    case DeviceKind::Usb: return "usb";
    case DeviceKind::Bluetooth: return "bluetooth";
    case DeviceKind::Wired: return "wired";
    case DeviceKind::Virtual: return "virtual";
    case DeviceKind::Unknown: break;
  }
  return "unknown";
}

DeviceKind classify_device_kind(std::string_view bus_in, std::string_view form_in, std::string_view api_in,
                                std::string_view class_in) {
  // Lower-casing all four makes the tests below independent of the server's spelling.
  const std::string bus = text::ascii_lower(bus_in), form = text::ascii_lower(form_in), api = text::ascii_lower(api_in),
                    cls = text::ascii_lower(class_in);
  // Tested before the class, so a Bluetooth device of class "monitor" stays Bluetooth instead of
  // becoming Virtual. The api test is a prefix test: "bluez5" counts too.
  if (bus == "bluetooth" || api.rfind("bluez", 0) == 0) return DeviceKind::Bluetooth;
  if (bus == "usb") return DeviceKind::Usb;
  // Null sinks, remapped and filtered devices, monitors: nothing physical
  // backs them, and the server gives them no device API.
  if (cls == "abstract" || cls == "filter" || cls == "monitor") return DeviceKind::Virtual;
  if (api.empty() && bus.empty() && form.empty()) return DeviceKind::Virtual;
  // Has to precede the next test, which would call any non-empty form factor Wired. On a "pci"
  // bus, "headphone" gives Wired and an empty form factor gives BuiltIn.
  if (form == "internal") return DeviceKind::BuiltIn;
  if (!form.empty()) return DeviceKind::Wired;  // headset, headphone, microphone, speaker... on a jack
  if (bus == "pci" || bus == "platform" || bus == "isa") return DeviceKind::BuiltIn;
  // Left for devices with some clue that fits no rule, such as api "alsa" with bus and form factor
  // empty.
  return DeviceKind::Unknown;
}

std::uint8_t transport_code(DeviceKind k) {
  switch (k) {
    case DeviceKind::Bluetooth: return kTransportBluetooth;
    case DeviceKind::Usb: return kTransportUsb;
    default: return kTransportOther;
  }
}

std::string_view to_string(ConnectionType c) {
  switch (c) {
    case ConnectionType::Wired: return "Wired";
    case ConnectionType::Bluetooth: return "Bluetooth";
    case ConnectionType::Unknown: break;
  }
  return "Unknown";
}

// Order decides mixed names: "Wireless USB Audio" is Wired because "usb audio" is tested before
// "wireless". A zero buffer_size or sample_rate means no figures, and the latency step is skipped.
ConnectionType detect_device_type(std::string_view device_name, std::uint32_t buffer_size, std::uint32_t sample_rate) {
  const std::string pseudo = pseudonymize_device_name(device_name);
  CV_DEBUG(kDetectTarget, "🔍 Detecting device type for: '{}'", pseudo);
  const std::string name = text::to_lower(device_name);

  // Only a prefix counts here; a name with these words further in can still match "bluetooth" in
  // tier 2.
  if (name.rfind("bluetooth audio", 0) == 0) {
    CV_DEBUG(kDetectTarget, "✅ Windows WASAPI: Bluetooth Audio prefix detected for '{}'", pseudo);
    return ConnectionType::Bluetooth;
  }
  if (contains(name, "bluetooth hands-free")) {
    CV_DEBUG(kDetectTarget, "✅ Windows WASAPI: Bluetooth Hands-Free detected for '{}'", pseudo);
    return ConnectionType::Bluetooth;
  }
  if (contains(name, "bluetooth stereo")) {
    CV_DEBUG(kDetectTarget, "✅ Windows WASAPI: Bluetooth Stereo detected for '{}'", pseudo);
    return ConnectionType::Bluetooth;
  }
  if (contains(name, "usb audio")) {
    CV_DEBUG(kDetectTarget, "✅ Windows WASAPI: USB Audio detected for '{}'", pseudo);
    return ConnectionType::Wired;
  }
  if (contains(name, "realtek") || contains(name, "conexant")) {
    CV_DEBUG(kDetectTarget, "✅ Windows WASAPI: Built-in audio detected for '{}'", pseudo);
    return ConnectionType::Wired;
  }
  static constexpr std::array<std::string_view, 3> kTier1{"airpods", "airpods pro", "airpods max"};
  for (auto p : kTier1)
    if (contains(name, p)) {
      CV_DEBUG(kDetectTarget, "🎧 Tier 1 Bluetooth pattern matched: '{}' (pattern: '{}')", pseudo, p);
      return ConnectionType::Bluetooth;
    }
  static constexpr std::array<std::string_view, 9> kTier2{"bluetooth",   "wh-1000xm",          "quietcomfort",
                                                          "freebuds",    "galaxy buds",        "surface headphones",
                                                          "beats",       "jabra",              "plantronics"};
  for (auto p : kTier2)
    if (contains(name, p)) {
      CV_DEBUG(kDetectTarget, "🎧 Tier 2 Bluetooth pattern matched: '{}' (pattern: '{}')", pseudo, p);
      return ConnectionType::Bluetooth;
    }
  // The space asks for "bt" at the start or end of a word: "headset bt" matches, "mybtmic" does
  // not.
  static constexpr std::array<std::string_view, 3> kTier3{"bt ", " bt", "wireless"};
  for (auto p : kTier3)
    if (contains(name, p)) {
      CV_WARN(kDetectTarget, "⚠️ Tier 3 Bluetooth pattern matched: '{}' (pattern: '{}') - lower confidence", pseudo,
              p);
      return ConnectionType::Bluetooth;
    }
  // Comes after the Bluetooth tiers, so "virtual bluetooth cable" is Bluetooth, and before the
  // latency step, so a large buffer cannot turn a loopback device into Bluetooth.
  static constexpr std::array<std::string_view, 5> kVirtual{"blackhole", "vb-audio", "virtual", "loopback",
                                                            "monitor"};
  for (auto p : kVirtual)
    if (contains(name, p)) {
      CV_DEBUG(kDetectTarget, "🔌 Virtual audio device detected: '{}' (pattern: '{}') - treating as Wired", pseudo,
               p);
      return ConnectionType::Wired;
    }
  if (buffer_size != 0 && sample_rate != 0) {
    // At 48000 Hz, 4096 frames last 85.33 ms and give Bluetooth, 512 frames last 10.67 ms and give
    // Wired, and 1440 frames last 30 ms and stay undecided. Exactly 20 or 50 ms is undecided too.
    const double latency_ms = static_cast<double>(buffer_size) / static_cast<double>(sample_rate) * 1000.0;
    if (latency_ms > 50.0) {
      CV_WARN(kDetectTarget, "⚠️ High buffer latency detected: {:.2f}ms (buffer_size={}, sample_rate={})", latency_ms,
              buffer_size, sample_rate);
      CV_WARN(kDetectTarget, "   Treating as Bluetooth device (buffer size heuristic)");
      return ConnectionType::Bluetooth;
    }
    if (latency_ms < 20.0) {
      CV_DEBUG(kDetectTarget, "✓ Low buffer latency: {:.2f}ms - likely wired device", latency_ms);
      return ConnectionType::Wired;
    }
    CV_DEBUG(kDetectTarget, "⚠️ Ambiguous buffer latency: {:.2f}ms - cannot determine device type from buffer size",
             latency_ms);
  }
  CV_WARN(kDetectTarget, "⚠️ Could not determine device type for '{}', using conservative (Bluetooth-like) settings",
          pseudo);
  return ConnectionType::Unknown;
}

// Knows far fewer patterns than detect_device_type and has no wired exceptions: "Galaxy Buds" is
// false here but Bluetooth there, and "Wireless USB Audio" is true here but Wired there.
bool is_bluetooth_name(std::string_view device_name) {
  const std::string name = text::to_lower(device_name);
  return contains(name, "airpods") || contains(name, "bluetooth") || contains(name, "wireless");
}

}  // namespace corvane::audio::devices
