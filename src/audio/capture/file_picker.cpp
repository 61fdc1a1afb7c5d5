/*
 * Passes the fixed audio filter to the host's dialog and returns its answer; an unset dialog is an
 * error, while a cancel is a success without a path.
 */
#include "audio/capture/file_picker.hpp"

namespace corvane::audio::capture {

const FileDialogFilter& audio_file_filter() {
  static const FileDialogFilter filter{
      "Audio Files", {"mp4", "m4a", "wav", "mp3", "flac", "ogg", "aac", "mkv", "webm", "wma"}};
  return filter;
}

Result<std::optional<std::string>> pick_audio_file(const FileDialog& dialog) {
  if (!dialog) return Error::unavailable("File selection needs the desktop window, which this run does not have");
  return dialog(audio_file_filter());
}

}  // namespace corvane::audio::capture
