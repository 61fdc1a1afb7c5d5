#pragma once
// What the recordings storage asks of other areas. One StorageServices is
// managed in the app's state registry by register_audio_recordings; the
// app's wiring (and the desktop program for the dialogs) fills it once every
// area has registered. Unset members fall back to the defaults named here.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace corvane::recordings {

using EventProps = std::vector<std::pair<std::string, std::string>>;

struct StorageServices {
  // Recording persistence: restrict the local audio file server to the root.
  // Unset: nothing to restrict.
  std::function<void(const std::filesystem::path& root)> set_audio_server_allowed_dir;
  // Background jobs: an import, a re-transcription or a diarization is
  // running (a move or a retention sweep waits for it). Unset: none runs.
  std::function<bool()> background_work_running;
  // Usage analytics (fire and forget). Unset: nothing is sent.
  std::function<void(const std::string& name, const EventProps& props)> track_event;
  // Desktop: the folder picker (the chosen folder, none when the user
  // cancelled) and the file manager. Unset: this run has no desktop.
  std::function<Result<std::optional<std::string>>()> select_folder;
  std::function<Status(const std::filesystem::path& folder)> open_folder;

  bool background_busy() const { return background_work_running && background_work_running(); }
  void track(const std::string& name, const EventProps& props) const {
    if (track_event) track_event(name, props);
  }
};

}  // namespace corvane::recordings
