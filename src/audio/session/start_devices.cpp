/*
 * Chooses the microphone and the system audio source for a recording start by asking the callbacks
 * of a DeviceDirectory. resolve_start_devices tries the requested microphone first, then the
 * default input, and looks up the default output independently of both. A lookup that fails or
 * finds nothing is logged and leaves that device unset, so the caller must check both members of
 * the result.
 */
#include "audio/session/start_devices.hpp"

#include "audio/devices/catalog.hpp"
#include "audio/devices/enumeration.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::recording_commands";
using devices::AudioDevice;
using devices::DeviceType;
}  // namespace

DeviceDirectory DeviceDirectory::system() {
  DeviceDirectory d;
  d.defaults = []() -> Result<Defaults> {
    CORVANE_TRY(names, devices::default_device_names());
    return Defaults{names.input, names.output};
  };
  d.input_present = [](const std::string& name) {
    return devices::catalog_device_present(devices::device_catalog(), name, DeviceType::Input);
  };
  return d;
}

Result<AudioDevice> default_input_device(const DeviceDirectory& dir) {
  // A directory built without callbacks is allowed; calling an empty std::function would throw
  // std::bad_function_call.
  if (!dir.defaults) return Error::unavailable("No default input device found");
  CORVANE_TRY(names, dir.defaults());
  if (!names.input) return Error::not_found("No default input device found");
  return AudioDevice{*names.input, DeviceType::Input};
}

Result<AudioDevice> default_output_device(const DeviceDirectory& dir) {
  if (!dir.defaults) return Error::unavailable("No default output device found");
  // The server may be between two defaults (a device just went away): ask once more.
  auto names = dir.defaults();
  // The retry covers both a failed query and an answer without an output. The second answer
  // replaces the first entirely, so its error is the one returned.
  if (!names || !names->output) names = dir.defaults();
  if (!names) return names.error();
  if (!names->output) return Error::not_found("No default output device found");
  return AudioDevice{*names->output, DeviceType::Output};
}

Result<StartDevices> resolve_start_devices(const DeviceDirectory& dir, const std::optional<std::string>& microphone,
                                           const std::optional<std::string>& system_audio) {
  StartDevices out;
  if (microphone) {
    // Three outcomes follow: a failed listing keeps the requested name, a present device is taken,
    // and an absent one leaves the microphone unset for the default lookup below. A directory
    // without this callback counts as absent.
    auto present = dir.input_present ? dir.input_present(*microphone) : Result<bool>(false);
    if (!present) {
      // The stream's own lookup decides when the devices cannot be listed now.
      CV_WARN(kLog, "[start_recording] mic device enumeration failed ({}); opening '{}' without the presence check",
              present.error().message, pseudonymize_device_name(*microphone));
      out.microphone = AudioDevice{*microphone, DeviceType::Input};
    } else if (*present) {
      out.microphone = AudioDevice{*microphone, DeviceType::Input};
    } else {
      // A saved microphone that is unplugged now must not cost the meeting:
      // the recording takes the default input, as a disconnect mid-recording does.
      CV_WARN(kLog,
              "[start_recording] Requested mic '{}' not enumerated — falling back to system default (same logic as "
              "mid-recording disconnect fallback)",
              pseudonymize_device_name(*microphone));
    }
  }
  // Reached with no microphone both when none was requested and when the requested one is absent.
  // For a request "USB Mic" that is not listed while the default input is "Built-in", the result
  // is "Built-in".
  if (!out.microphone) {
    if (auto mic = default_input_device(dir)) {
      CV_INFO(kLog, "[start_recording] Using default input device: '{}'", pseudonymize_device_name(mic->name));
      out.microphone = std::move(*mic);
    } else {
      CV_WARN(kLog, "[start_recording] No default input device available: {}", mic.error().message);
    }
  }

  // The requested system device affects only this log line, not the choice below.
  if (system_audio)
    CV_DEBUG(kLog, "[start_recording] Ignoring user-specified system device '{}' — system audio always captured via the default output's monitor",
             pseudonymize_device_name(*system_audio));
  // Handled apart from the microphone, so a missing output still lets a microphone-only recording
  // be resolved, and the reverse.
  if (auto out_dev = default_output_device(dir)) {
    CV_INFO(kLog, "[start_recording] System audio always uses default output: '{}'", pseudonymize_device_name(out_dev->name));
    out.system = std::move(*out_dev);
  } else {
    CV_WARN(kLog, "[start_recording] No default output device available — system audio will not be recorded: {}",
            out_dev.error().message);
  }
  return out;
}

std::string catalog_summary() {
  auto catalog = devices::device_catalog();
  // The catalogue pointer is null when no catalogue runs, hence the test before it is used.
  return catalog ? catalog->stats_text() : std::string("catalog=off");
}

}  // namespace corvane::audio::session
