/*
 * Turns a meeting folder's metadata into the two names shown for its channels, in two steps: the
 * read keeps an absent label distinct from a set one, and the resolve step lays what was found
 * over the defaults. A problem with the file ends in empty overrides, so callers have no error to
 * handle. Nothing is cached, so a lookup with a folder goes to the file again.
 */
#include "audio/persistence/channel_labels.hpp"

#include <nlohmann/json.hpp>

#include "audio/persistence/metadata_file.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::persistence {

namespace {
constexpr const char* kLog = "app_lib::database::repositories::transcript";
}

std::optional<std::string> ChannelLabels::of(const std::optional<std::string>& speaker) const {
  if (speaker == "mic") return mic;
  if (speaker == "system") return system;
  return std::nullopt;
}

ChannelLabelOverrides read_channel_label_overrides(const fs::path& folder) {
  ChannelLabelOverrides labels;
  const fs::path file = folder / kMetadataFile;
  std::error_code ec;
  // A missing file returns before the read and so leaves no warning; the error_code overload
  // reports a failed check as false instead of throwing.
  if (!fs::exists(file, ec)) return labels;
  auto text = read_file(file);
  if (!text) {
    CV_WARN(kLog, "Failed to read channel label overrides at {}: {}; using defaults", redact_path_for_log(file),
            text.error().message);
    return labels;
  }
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::ordered_json::exception& e) {
    CV_WARN(kLog, "Unparsable metadata.json at {}: {}; using default Host/Guest labels", redact_path_for_log(file),
            e.what());
    return labels;
  }
  auto label = [&](const char* key) -> std::optional<std::string> {
    // Valid JSON need not be an object: a top-level array such as [1] leaves both labels absent.
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    auto t = text::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  labels.mic = label("host_label");
  labels.system = label("guest_label");
  return labels;
}

ChannelLabels resolve_channel_labels(const ChannelLabelOverrides& overrides) {
  ChannelLabels labels;
  if (overrides.mic) labels.mic = *overrides.mic;
  if (overrides.system) labels.system = *overrides.system;
  return labels;
}

ChannelLabels meeting_channel_labels(const std::optional<fs::path>& folder) {
  if (!folder) return {};
  return resolve_channel_labels(read_channel_label_overrides(*folder));
}

}  // namespace corvane::audio::persistence
