#pragma once
// Audio device records shared by the device listing, the catalogue, the
// device monitor and the capture code, and the classifiers that tell what
// kind of device a name or a server description stands for.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::audio::devices {

// Data flow of a device: a microphone-like source or a playback output whose
// sound the system-audio track records through its monitor.
enum class DeviceType { Input, Output };

// One listed device, serialised as {"name", "device_type"} in that order.
struct AudioDevice {
  std::string name;
  DeviceType device_type = DeviceType::Input;
  bool operator==(const AudioDevice&) const = default;
};

std::string_view to_string(DeviceType t);  // "Input" / "Output"
void to_json(nlohmann::ordered_json& j, const DeviceType& t);
void from_json(const nlohmann::ordered_json& j, DeviceType& t);
void to_json(nlohmann::ordered_json& j, const AudioDevice& d);
void from_json(const nlohmann::ordered_json& j, AudioDevice& d);

// What a device physically is, from the sound server's description of it.
enum class DeviceKind { BuiltIn, Usb, Bluetooth, Wired, Virtual, Unknown };
std::string_view to_string(DeviceKind k);  // "built_in", "usb", "bluetooth", "wired", "virtual", "unknown"

// Decides the kind from the server's device properties: `device.bus`,
// `device.form_factor`, `device.api` and `device.class` (empty when unset).
DeviceKind classify_device_kind(std::string_view bus, std::string_view form_factor, std::string_view api,
                                std::string_view device_class);

// The catalogue's one-byte transport code: 1 Bluetooth, 2 USB, 5 anything else.
inline constexpr std::uint8_t kTransportBluetooth = 1;
inline constexpr std::uint8_t kTransportUsb = 2;
inline constexpr std::uint8_t kTransportOther = 5;
std::uint8_t transport_code(DeviceKind k);

// Wired or Bluetooth, guessed from a device's name and buffer latency.
enum class ConnectionType { Wired, Bluetooth, Unknown };
std::string_view to_string(ConnectionType c);

// Classifies by name patterns, then by the latency `buffer_size` frames
// imply at `sample_rate`; logs how it decided.
ConnectionType detect_device_type(std::string_view device_name, std::uint32_t buffer_size, std::uint32_t sample_rate);
// Quick test used to lengthen disconnect thresholds.
bool is_bluetooth_name(std::string_view device_name);

}  // namespace corvane::audio::devices
