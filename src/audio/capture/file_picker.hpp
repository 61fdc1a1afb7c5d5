#pragma once
// The open-file dialog before an import: one existing audio or video file,
// one filter "Audio Files". The dialog is the desktop host's; it blocks the
// calling thread until the user answers, so the import command calls this on
// a blocking worker thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace corvane::audio::capture {

struct FileDialogFilter {
  std::string name;                     // "Audio Files"
  std::vector<std::string> extensions;  // without dot or wildcard, in display order
};
// The desktop host's dialog: the chosen path, or nothing when cancelled.
using FileDialog = std::function<std::optional<std::string>(const FileDialogFilter&)>;

// mp4 m4a wav mp3 flac ogg aac mkv webm wma.
const FileDialogFilter& audio_file_filter();

// The chosen path unchanged (checking it is the import's business), or
// nothing when the user cancelled. Without a dialog (a run with no window)
// it fails with a clear message instead.
[[nodiscard]] Result<std::optional<std::string>> pick_audio_file(const FileDialog& dialog);

}  // namespace corvane::audio::capture
