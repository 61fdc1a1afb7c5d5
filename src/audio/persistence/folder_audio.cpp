#include "audio/persistence/folder_audio.hpp"

#include <string>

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

bool is_auxiliary_audio_name(std::string_view name) {
  std::string n = lower(name);
  if (n.size() >= 12 && (starts(n, "audio_truth_") || starts(n, "audio_mic") || starts(n, "audio_system"))) return true;
  if (n.size() >= 9 && n.size() <= 11 && starts(n, "audio_mic")) return true;
  if (n.find("_post_aec") != std::string::npos) return true;
  return n.size() >= 8 && ends(n, ".anchors");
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
    if (ec == std::errc::no_such_file_or_directory) return false;
    return Error::io(ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::io(ec.message());
    std::error_code e2;
    if (!it->is_regular_file(e2) || e2) continue;
    std::string n = lower(it->path().filename().string());
    bool named = n.size() >= 5 && starts(n, "audio") &&
                 (ends(n, ".mp4") || ends(n, ".m4a") || ends(n, ".wav") || is_truth_audio_name(n));
    if (!named) continue;
    auto size = it->file_size(e2);
    if (!e2 && size > 0) return true;
  }
  return false;
}

bool folder_has_audio(const std::filesystem::path& folder) { return probe_folder_audio(folder).value_or(false); }

}  // namespace corvane::audio::persistence
