#pragma once
// The names of a meeting's two channel speakers: `host_label` in the
// meeting folder's metadata.json names the microphone channel (transcript
// rows whose speaker is "mic"), `guest_label` the system-audio channel
// ("system"); without one of its own a channel is "Host" or "Guest". Every
// place that shows a channel's name (the meeting page, its exports, search,
// the gateway's transcript and export) reads the names here, so they say the
// same; the rows keep "mic" and "system", which stored files and the API
// rely on. The labels are written by the speaker-label commands of config/.
//
// Blocking file read; any thread. Never fails: a missing, unreadable or
// malformed file gives the defaults (the last two are logged).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::audio::persistence {

inline constexpr std::string_view kDefaultMicLabel = "Host";
inline constexpr std::string_view kDefaultSystemLabel = "Guest";

// The meeting's own labels: trimmed, absent when missing, not a string or blank.
struct ChannelLabelOverrides {
  std::optional<std::string> mic;
  std::optional<std::string> system;
};

struct ChannelLabels {
  std::string mic{kDefaultMicLabel};
  std::string system{kDefaultSystemLabel};
  // The name shown for a row's stored speaker: exactly "mic" or "system"
  // gives its channel's label; anything else (an import's own names, none) nothing.
  std::optional<std::string> of(const std::optional<std::string>& speaker) const;
};

ChannelLabelOverrides read_channel_label_overrides(const std::filesystem::path& meeting_folder);
ChannelLabels resolve_channel_labels(const ChannelLabelOverrides& overrides);
// The labels of the meeting whose folder is `folder` (as
// database::resolve_stored_folder reads its stored path); the defaults
// without one.
ChannelLabels meeting_channel_labels(const std::optional<std::filesystem::path>& folder);

}  // namespace corvane::audio::persistence
