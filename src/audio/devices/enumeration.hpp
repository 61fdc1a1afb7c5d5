#pragma once
// Listing and lookup of audio devices on the sound server.
//
// Inputs are the server's sources except monitors (a monitor records a
// sink's output; it is reached as the loopback of its output device, never
// offered as a microphone). Outputs are the server's sinks. A device's
// `name` is the server's description of it, the text people see; the
// server's own unique name stays internal (`server_name`).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/device_types.hpp"
#include "platform/pulse/pulse_client.hpp"

namespace corvane::audio::devices {

template <class T>
using Result = platform::pulse::Result<T>;
using corvane::Error;

// One device of the server as the catalogue keeps it.
struct EndpointEntry {
  std::string endpoint_id;    // the server's unique name
  std::string friendly_name;  // the description people see
  bool is_output = false;
  bool is_default = false;
  // The sound server has no separate communications default; this stays
  // false, so no communications-role change is ever reported.
  bool is_default_communications = false;
  bool is_active = true;
  DeviceKind kind = DeviceKind::Unknown;
};

// Builds the entries from one server listing: outputs and then inputs, in
// the server's order; monitor sources are left out.
std::vector<EndpointEntry> endpoint_entries(const platform::pulse::EndpointList& list);

// Connects for one query (the catalogue and the level meter keep their own
// connections instead).
Result<std::unique_ptr<platform::pulse::PulseClient>> connect_for_query();

// Every device: outputs first, then inputs. Fails when the sound server
// cannot be reached.
Result<std::vector<AudioDevice>> list_audio_devices_legacy();

// Names of the output devices, in the server's order. Errors read
// "Failed to enumerate output devices: {}".
Result<std::vector<std::string>> list_output_device_names();

// The requested name without trailing " (input)" repetitions, or else
// without trailing " (output)" repetitions.
std::string base_device_name(const std::string& requested);

// Picks the device a requested name stands for among `names` (the devices
// of the requested type, in listing order): an exact match wins over any
// other; only when no device has exactly that name does the first device
// whose name contains it match. An empty base name matches nothing here.
std::optional<std::size_t> match_device_name(const std::vector<std::string>& names, const std::string& requested);

// A device found for capture, with the stream format the server gives it.
struct ResolvedDevice {
  AudioDevice device;          // as listed (its own name, the requested type)
  std::string server_name;     // the source or sink
  std::string capture_source;  // what to record: the source itself, or the sink's monitor
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::string sample_format;
  DeviceKind kind = DeviceKind::Unknown;
  bool is_default = false;
};

// Finds the requested device. An empty (or suffix-only) name means the
// server's default device of that type. A name that matches no device is an
// error ("Device not found: {}" with the pseudonym): the lookup never
// silently takes another device.
Result<ResolvedDevice> find_device(const AudioDevice& requested);
Result<ResolvedDevice> find_device_in(const platform::pulse::EndpointList& list, const AudioDevice& requested);

// Names of the server's default input and output devices (absent when the
// server has none, or its default is not a listed device).
struct DefaultDeviceNames {
  std::optional<std::string> input;
  std::optional<std::string> output;
};
Result<DefaultDeviceNames> default_device_names();

}  // namespace corvane::audio::devices
