// The UI commands and the start-up step of the audio devices area.
#include <nlohmann/json.hpp>

#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/devices/catalog.hpp"
#include "audio/devices/devices_state.hpp"
#include "audio/devices/enumeration.hpp"
#include "config/feature_flags.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::app {

namespace {
namespace dev = corvane::audio::devices;
using json = nlohmann::ordered_json;

constexpr const char* kAppTarget = "app_lib";
constexpr const char* kLevelTarget = "app_lib::audio::level_monitor";
constexpr const char* kPermTarget = "app_lib::audio::permissions";
constexpr const char* kSysTarget = "app_lib::audio::system_audio_commands";
constexpr const char* kDetectorTarget = "app_lib::audio::system_detector";

// Builds a bracketed, quoted list for the log, with pseudonyms in place of the device names. An
// empty list gives "[]".
std::string pseudonym_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + corvane::pseudonymize_device_name(names[i]) + "\"";
  }
  return out + "]";
}

Outcome get_audio_devices(Request&) {
  auto catalog = dev::device_catalog();
  // The catalogue pointer can be null, so it is tested before the refresh is requested; the
  // listing below is called in either case.
  if (catalog) catalog->request_refresh();
  auto list = dev::list_devices_via_catalog(catalog);
  if (!list.ok()) return Outcome::failure("Failed to list audio devices: " + list.error().message);
  return Outcome::success(json(*list));
}

Outcome start_level_monitoring(Request& req) {
  auto names = req.arg<std::vector<std::string>>("deviceNames");
  auto st = req.state<dev::AudioDevicesState>("state");
  CV_INFO(kAppTarget, "Starting audio level monitoring for devices: {}", pseudonym_list(names));
  CV_INFO(kLevelTarget, "Starting simplified audio level monitoring for devices: {}", pseudonym_list(names));
  // Replaces a meter that is already running. If it fails, the error text goes to the UI unchanged
  // and metering is off, even if it was on before.
  auto r = st->levels->start(names);
  if (!r.ok()) return Outcome::failure(r.error().message);
  return Outcome::success();
}

Outcome stop_level_monitoring(Request& req) {
  auto st = req.state<dev::AudioDevicesState>("state");
  CV_INFO(kAppTarget, "Stopping audio level monitoring");
  CV_INFO(kLevelTarget, "Stopping simplified audio level monitoring");
  // Succeeds as well when no meter runs, unlike stop_monitoring(), which reports that as a
  // failure. It returns after the meter thread has ended.
  st->levels->stop();
  return Outcome::success();
}

Outcome is_level_monitoring(Request& req) {
  return Outcome::success(req.state<dev::AudioDevicesState>("state")->levels->running());
}

Outcome check_system_audio_permissions(Request&) {
  // Reaching the sound server and reading its device list is all the
  // access this platform asks for.
  auto client = dev::connect_for_query();
  // An unreachable server or an unreadable device list is the answer "false", not a failed
  // command, so the caller gets a plain yes or no.
  if (!client.ok()) return Outcome::success(false);
  auto list = (*client)->list_endpoints();
  return Outcome::success(list.ok());
}

Outcome list_system_audio_devices(Request&) {
  auto names = dev::list_output_device_names();
  if (!names.ok()) return Outcome::failure("Failed to list system audio devices: " + names.error().message);
  return Outcome::success(json(*names));
}

Outcome monitoring_status(Request& req) {
  auto slot = req.state<dev::SystemAudioDetectorSlot>("detectorState");
  std::lock_guard lk(slot->mu);
  // The status is simply whether the slot holds a detector, which start_monitoring() fills and
  // stop_monitoring() empties.
  return Outcome::success(slot->detector.has_value());
}

Outcome start_monitoring(Request& req) {
  auto slot = req.state<dev::SystemAudioDetectorSlot>("detectorState");
  std::lock_guard lk(slot->mu);
  // The test and the emplace below happen under one lock, so of two simultaneous starts one
  // succeeds and the other gets this failure.
  if (slot->detector) return Outcome::failure("System audio monitoring is already active");
  CV_WARN(kDetectorTarget, "System audio detection is not supported on this platform");
  // Filled although nothing is detected here, so that the status reads true and a later stop has
  // something to end.
  slot->detector.emplace();
  return Outcome::success();
}

Outcome stop_monitoring(Request& req) {
  auto slot = req.state<dev::SystemAudioDetectorSlot>("detectorState");
  std::lock_guard lk(slot->mu);
  // Stopping twice is an error: the first call empties the slot and the second finds it empty.
  if (!slot->detector) return Outcome::failure("System audio monitoring is not active");
  slot->detector.reset();
  return Outcome::success();
}
}  // namespace

void register_audio_devices(AppContext& ctx) {
  // Shared between the state registry and the start-up and exit steps below, whose lambdas each
  // hold a reference and so keep it alive.
  auto state = std::make_shared<dev::AudioDevicesState>();
  // The `device_observer` feature flag of this data folder, read when the
  // catalogue starts ("legacy" keeps it off).
  state->device_observer_flag = [dir = ctx.app_data_dir()]() -> std::optional<std::string> {
    // Evaluated at each call, not at registration, so the start-up step sees the flag as it is at
    // that moment.
    return config::feature_flags(config::FlagSources{dir}).text(config::Flag::DeviceObserver);
  };
  // Constructing the two objects starts nothing: the meter waits for its command and the power
  // watch for the start-up step. Both send through the context's event sink.
  state->levels = std::make_shared<dev::LevelMonitor>(ctx.events_ptr());
  state->power = std::make_shared<dev::PowerWatch>(ctx.events_ptr());
  // The command handlers fetch these two objects by type through req.state(), so both are
  // registered along with the commands.
  ctx.states().manage(state);
  ctx.states().manage(std::make_shared<dev::SystemAudioDetectorSlot>());

  ctx.add_command({"get_audio_devices", Mode::Async, get_audio_devices});
  ctx.add_command({"start_audio_level_monitoring", Mode::Async, start_level_monitoring});
  ctx.add_command({"stop_audio_level_monitoring", Mode::Async, stop_level_monitoring});
  ctx.add_command({"is_audio_level_monitoring", Mode::Async, is_level_monitoring});
  // Linux has no per-application permission prompts for audio: access is
  // granted to every program the user runs.
  ctx.add_command({"get_system_audio_permission", Mode::Async, [](Request&) { return Outcome::success("granted"); }});
  ctx.add_command({"trigger_system_audio_permission_command", Mode::Async, [](Request&) {
                     CV_INFO(kPermTarget, "System audio permissions not required on this platform");
                     return Outcome::success();
                   }});
  // No screen recording permission is requested here: this command does nothing and succeeds, and
  // the check below answers true.
  ctx.add_command(
      {"request_screen_recording_permission_command", Mode::Async, [](Request&) { return Outcome::success(); }});
  ctx.add_command(
      {"check_screen_recording_permission_command", Mode::Async, [](Request&) { return Outcome::success(true); }});
  ctx.add_command({"check_system_audio_permissions_command", Mode::Async, check_system_audio_permissions});
  ctx.add_command({"list_system_audio_devices_command", Mode::Async, list_system_audio_devices});
  // Fails on every call without touching the sound server; the level meter does not depend on this
  // command.
  ctx.add_command({"start_system_audio_capture_command", Mode::Async, [](Request&) {
                     CV_DEBUG(kSysTarget, "dedicated system audio capture requested");
                     return Outcome::failure(
                         "Failed to start system audio capture: System audio capture not yet implemented for this "
                         "platform");
                   }});
  ctx.add_command({"get_system_audio_monitoring_status", Mode::Async, monitoring_status});
  ctx.add_command({"start_system_audio_monitoring", Mode::Async, start_monitoring});
  ctx.add_command({"stop_system_audio_monitoring", Mode::Async, stop_monitoring});

  ctx.add_startup_step({startup_order::kDevices, "device catalogue and power watch", false, [state](AppContext&) {
                          std::optional<std::string> flag;
                          // If no flag reader is set, the flag stays empty and the catalogue is
                          // started without a value.
                          if (state->device_observer_flag) flag = state->device_observer_flag();
                          dev::start_device_catalog(flag);
                          // The result is ignored on purpose of the step's outcome: without a
                          // system bus the power watch stays off, and start-up still counts as
                          // successful.
                          state->power->start();
                          return true;
                        }});
  ctx.add_exit_step({450, "audio devices", [state](AppContext&) {
                       // The meter goes first, which joins its thread and closes its record
                       // streams; the power watch and the catalogue follow. The first two calls do
                       // nothing if their part was not running, so this step also suits an exit
                       // before any metering.
                       state->levels->stop();
                       state->power->stop();
                       dev::stop_device_catalog();
                       return true;
                     }});
}

}  // namespace corvane::app
