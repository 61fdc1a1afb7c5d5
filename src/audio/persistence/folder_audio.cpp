/*
 * Decides from file names which audio in a meeting folder is the whole meeting and which is a
 * single track or a by-product. Finding the file to play tries the fixed names first and falls
 * back to a scan that passes over auxiliary names. The probe asks something looser, whether any
 * recorded audio is there at all, so single tracks count for it. Nothing here opens or decodes a
 * file.
 */
#include "audio/persistence/folder_audio.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::persistence {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

}  // namespace

// The two "audio_mic" tests together cover every length from 9 up; the other two prefixes are 12
// long themselves. "_post_aec" counts anywhere in the name, ".anchors" only at its end.
bool is_auxiliary_audio_name(std::string_view name) {
  std::string n = lower(name);
  if (n.size() >= 12 && (starts(n, "audio_truth_") || starts(n, "audio_mic") || starts(n, "audio_system"))) return true;
  if (n.size() >= 9 && n.size() <= 11 && starts(n, "audio_mic")) return true;
  if (n.find("_post_aec") != std::string::npos) return true;
  return n.size() >= 8 && ends(n, ".anchors");
}

bool has_supported_audio_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // A name such as ".mp4" has no extension by the library's rules and is refused here; "Song.MP4"
  // passes as "mp4".
  if (ext.empty()) return false;
  ext.erase(0, 1);
  if (!text::is_valid_utf8(ext)) return false;
  const std::string lowered = text::to_lower(ext);
  for (auto e : kSupportedAudioExtensions)
    if (e == lowered) return true;
  return false;
}

Result<std::optional<std::filesystem::path>> find_whole_meeting_audio_in_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened gives an empty result, the same as one without audio; the error
  // is kept for folders where candidates were seen but all passed over.
  if (ec) return std::optional<fs::path>{};
  std::vector<fs::path> whole;
  bool per_track = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (!has_supported_audio_extension(p)) continue;
    const std::string name = p.filename().string();
    if (!text::is_valid_utf8(name) || is_auxiliary_audio_name(name)) {
      per_track = true;
      continue;
    }
    whole.push_back(p);
  }
  if (!whole.empty()) {
    // A listing comes in no set order, so sorting makes the pick repeatable: of "b.mp4" and
    // "a.wav" it is "a.wav".
    std::sort(whole.begin(), whole.end());
    return std::optional<fs::path>(whole.front());
  }
  if (per_track) return Error::not_found("this folder has only per-track audio; the whole-meeting file is missing");
  return std::optional<fs::path>{};
}

Result<std::filesystem::path> find_meeting_audio_file(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const char* name : kWholeMeetingAudioNames) {
    const std::filesystem::path p = folder / name;
    if (std::filesystem::exists(p, ec)) return p;
  }
  auto scanned = find_whole_meeting_audio_in_folder(folder);
  // The scan's message goes on with the folder added in redacted form, so per-track audio alone
  // reads differently from no audio.
  if (!scanned) return Error::not_found(scanned.error().message + ": " + redact_path_for_log(folder));
  if (!*scanned) return Error::not_found("No audio file found in: " + redact_path_for_log(folder));
  return **scanned;
}

bool is_truth_audio_name(std::string_view name) {
  std::string n = lower(name);
  return n.size() >= 12 && starts(n, "audio_truth_") && (ends(n, ".wav") || ends(n, ".flac"));
}

Result<bool> probe_folder_audio(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A missing folder surely holds no audio, so that is an answer; other failures to open it
    // leave the question undecided and are errors.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return Error::io(ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::io(ec.message());
    std::error_code e2;
    if (!it->is_regular_file(e2) || e2) continue;
    std::string n = lower(it->path().filename().string());
    // "audio_mic.wav" counts here although the whole-meeting scan skips it. FLAC counts only as a
    // truth track: "audio_truth_a.flac" does, "audio.flac" does not.
    bool named = n.size() >= 5 && starts(n, "audio") &&
                 (ends(n, ".mp4") || ends(n, ".m4a") || ends(n, ".wav") || is_truth_audio_name(n));
    if (!named) continue;
    auto size = it->file_size(e2);
    // An empty file is no audio, and one whose size cannot be read is passed over.
    if (!e2 && size > 0) return true;
  }
  return false;
}

// An error becomes false here, so a caller that must tell "none" from "could not look" needs
// `probe_folder_audio`.
bool folder_has_audio(const std::filesystem::path& folder) { return probe_folder_audio(folder).value_or(false); }

}  // namespace corvane::audio::persistence
