#pragma once
// The devices a recording captures, chosen at its start: the microphone the
// user asked for when the sound server has it present (a requested
// microphone that is not there is an error, never a silent switch to
// another device), else the default input; the system audio always from the
// default output (recorded through its monitor), whatever name was asked
// for. Also the lookups of the default devices and the device catalogue's
// status line for the stop's log.
//
// The sound server and the catalogue are reached through `DeviceDirectory`
// (tests give their own). Lookups may block briefly (a listing, or up to
// 2 s for a first catalogue snapshot): call from the start flow, never from a
// capture thread. Device names in log lines are pseudonyms.
// Log target "app_lib::audio::recording_commands".
#include <functional>
#include <optional>
#include <string>

#include "audio/devices/device_types.hpp"
#include "core/result.hpp"

namespace corvane::audio::session {

struct DeviceDirectory {
  struct Defaults {
    std::optional<std::string> input;
    std::optional<std::string> output;
  };
  // The server's default input and output names; fails when the server cannot be reached.
  std::function<Result<Defaults>()> defaults;
  // Whether a present input has exactly this name; fails when the devices cannot be listed.
  std::function<Result<bool>(const std::string& name)> input_present;
  // The sound server and the process catalogue.
  static DeviceDirectory system();
};

struct StartDevices {
  std::optional<devices::AudioDevice> microphone;
  std::optional<devices::AudioDevice> system;
};

// "No default input device found" when the server has none.
[[nodiscard]] Result<devices::AudioDevice> default_input_device(const DeviceDirectory& dir);
// Asks twice before it gives up with "No default output device found".
[[nodiscard]] Result<devices::AudioDevice> default_output_device(const DeviceDirectory& dir);

// The devices of a start that named its devices. The microphone is the
// requested one when it is present (exact name), otherwise the default input
// (none: no microphone). The system audio is the default output (none: no
// system audio), whatever name was asked for.
[[nodiscard]] Result<StartDevices> resolve_start_devices(const DeviceDirectory& dir,
                                                         const std::optional<std::string>& microphone,
                                                         const std::optional<std::string>& system_audio);

// The catalogue's counter line, or "catalog=off" when it does not run.
std::string catalog_summary();

}  // namespace corvane::audio::session
