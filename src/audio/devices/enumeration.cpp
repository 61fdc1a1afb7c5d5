/*
 * Answers questions about the sound server's devices by filtering and matching one endpoint
 * listing. The functions that take no listing fetch a new one over a connection of their own, so
 * two calls may see different devices; endpoint_entries and find_device_in work on a listing the
 * caller already holds. Requested names are compared with endpoint descriptions, while defaults
 * are compared with the server's own names, and the two must not be mixed.
 */
#include "audio/devices/enumeration.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::devices {

namespace pa = platform::pulse;

namespace {
constexpr const char* kTarget = "app_lib::audio::devices::platform::pulse";
constexpr const char* kDiscoveryTarget = "app_lib::audio::devices::discovery";

// The size test comes first because the unsigned subtraction would wrap for a string shorter than
// the suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

DeviceKind kind_of(const pa::Endpoint& e) {
  return classify_device_kind(e.bus, e.form_factor, e.api, e.device_class);
}

bool listed(const pa::Endpoint& e) { return e.is_output || !e.is_monitor; }

bool is_default_of(const pa::Endpoint& e, const pa::ServerDefaults& d) {
  const std::string& def = e.is_output ? d.default_sink : d.default_source;
  // Without the empty test, an unset default would match an endpoint whose name is empty.
  return !def.empty() && e.name == def;
}
}  // namespace

std::vector<EndpointEntry> endpoint_entries(const pa::EndpointList& list) {
  std::vector<EndpointEntry> out;
  // Two passes put outputs first and keep the server's order within each group: mic, speakers,
  // headset output becomes speakers, headset output, mic.
  for (bool outputs : {true, false}) {
    for (const auto& e : list.endpoints) {
      if (e.is_output != outputs || !listed(e)) continue;
      EndpointEntry entry;
      entry.endpoint_id = e.name;
      entry.friendly_name = e.description;
      entry.is_output = e.is_output;
      entry.is_default = is_default_of(e, list.defaults);
      entry.kind = kind_of(e);
      out.push_back(std::move(entry));
    }
  }
  return out;
}

Result<std::unique_ptr<pa::PulseClient>> connect_for_query() {
  return pa::PulseClient::connect("Corvane Pro device query", std::chrono::seconds(3));
}

namespace {
// The client is a local, so its connection lasts for just this one listing.
Result<pa::EndpointList> query_endpoints() {
  auto client = connect_for_query();
  if (!client.ok()) return client.error();
  return (*client)->list_endpoints();
}
}  // namespace

// An empty list is a success and means that nothing was listed; failure to reach the server comes
// back as the error, logged here and passed on unchanged.
Result<std::vector<AudioDevice>> list_audio_devices_legacy() {
  auto list = query_endpoints();
  if (!list.ok()) {
    CV_WARN(kTarget, "Failed to enumerate audio devices: {}", list.error().message);
    return list.error();
  }
  std::vector<AudioDevice> out;
  for (const auto& e : endpoint_entries(*list))
    out.push_back({e.friendly_name, e.is_output ? DeviceType::Output : DeviceType::Input});
  CV_DEBUG(kTarget, "Found {} audio devices", out.size());
  return out;
}

Result<std::vector<std::string>> list_output_device_names() {
  auto list = query_endpoints();
  if (!list.ok()) return Error::failed("Failed to enumerate output devices: " + list.error().message);
  std::vector<std::string> names;
  // No listed() call is needed, since that test lets every output through.
  for (const auto& e : list->endpoints)
    if (e.is_output) names.push_back(e.description);
  return names;
}

// The ending picks one branch, so just one kind of suffix is removed: "Mic (input) (input)"
// becomes "Mic", but "X (output) (input)" becomes "X (output)". A name made of suffixes alone can
// become empty.
std::string base_device_name(const std::string& requested) {
  std::string s = requested;
  static const std::string kIn = " (input)", kOut = " (output)";
  if (ends_with(s, kIn)) {
    while (ends_with(s, kIn)) s.resize(s.size() - kIn.size());
  } else if (ends_with(s, kOut)) {
    while (ends_with(s, kOut)) s.resize(s.size() - kOut.size());
  }
  return s;
}

std::optional<std::size_t> match_device_name(const std::vector<std::string>& names, const std::string& requested) {
  const std::string base = base_device_name(requested);
  // find("") succeeds at position 0, so without this check an empty name would take the first
  // device.
  if (base.empty()) return std::nullopt;
  // A full pass for exact names runs first: with "USB Mic 2" listed before "USB Mic", a request
  // for "USB Mic" returns index 1, not 0.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == base) return i;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].find(base) != std::string::npos) return i;
  return std::nullopt;
}

Result<ResolvedDevice> find_device_in(const pa::EndpointList& list, const AudioDevice& requested) {
  const bool want_output = requested.device_type == DeviceType::Output;
  // These point into `list`, so they are good only while the caller's listing lives.
  std::vector<const pa::Endpoint*> candidates;
  for (const auto& e : list.endpoints)
    if (e.is_output == want_output && listed(e)) candidates.push_back(&e);

  const std::string base = base_device_name(requested.name);
  CV_DEBUG(kTarget, "Looking for device with base name: {}", base);
  const pa::Endpoint* chosen = nullptr;
  if (base.empty()) {
    // The default may be missing from the candidates, for instance when the default source is a
    // monitor. `chosen` then stays null and the call fails instead of picking another device.
    const std::string& def = want_output ? list.defaults.default_sink : list.defaults.default_source;
    for (const auto* e : candidates)
      if (!def.empty() && e->name == def) chosen = e;
    if (!chosen)
      return Error::failed(want_output ? "No default output device" : "No default input device");
  } else {
    std::vector<std::string> names;
    // Each candidate adds exactly one name, in the same order, because the index found in `names`
    // is used on `candidates` below.
    for (const auto* e : candidates) {
      if (want_output)
        CV_DEBUG(kTarget, "Checking output device: {}", pseudonymize_device_name(e->description));
      else
        CV_DEBUG(kTarget, "Checking input device: {}", pseudonymize_device_name(e->description));
      names.push_back(e->description);
    }
    // Takes the full requested name, not `base`, because the callee strips suffixes itself: a
    // second strip would cut "X (output)", the base of "X (output) (input)", down to "X".
    auto idx = match_device_name(names, requested.name);
    if (!idx) {
      CV_WARN(kTarget, "No matching {} device found: {}", want_output ? "output" : "input",
              pseudonymize_device_name(requested.name));
      return Error::not_found("Device not found: " + pseudonymize_device_name(requested.name));
    }
    chosen = candidates[*idx];
    if (chosen->description != base)
      CV_INFO(kTarget, "Requested device {} taken as {} (name contains it)", pseudonymize_device_name(base),
              pseudonymize_device_name(chosen->description));
  }
  ResolvedDevice r;
  r.device = {chosen->description, requested.device_type};
  r.server_name = chosen->name;
  // An output cannot be recorded directly, so its monitor source stands in; if the server names
  // none, the check below turns that into an error.
  r.capture_source = want_output ? chosen->monitor_source : chosen->name;
  r.sample_rate = chosen->sample_rate;
  r.channels = chosen->channels;
  r.sample_format = chosen->sample_format;
  r.kind = kind_of(*chosen);
  r.is_default = is_default_of(*chosen, list.defaults);
  if (r.capture_source.empty())
    return Error::failed("No capture source for device: " +
                                           pseudonymize_device_name(chosen->description));
  return r;
}

Result<ResolvedDevice> find_device(const AudioDevice& requested) {
  auto list = query_endpoints();
  if (!list.ok()) return list.error();
  return find_device_in(*list, requested);
}

Result<DefaultDeviceNames> default_device_names() {
  auto list = query_endpoints();
  if (!list.ok()) return list.error();
  DefaultDeviceNames out;
  // Both defaults come from the same listing, so they belong to one moment. A side without a match
  // stays unset.
  for (const auto& e : list->endpoints) {
    if (!listed(e) || !is_default_of(e, list->defaults)) continue;
    (e.is_output ? out.output : out.input) = e.description;
  }
  return out;
}

}  // namespace corvane::audio::devices
