// Finding a meeting folder's whole-meeting audio and its SHA-256, the
// identity diarization.json records of the audio it was made from.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/persistence/folder_audio.hpp"
#include "core/crypto.hpp"
#include "speakers/service.hpp"

namespace corvane::speakers {

namespace fs = std::filesystem;

namespace {

// The folder scan's audio extensions. "aac" is there too: an imported AAC
// file is stored as audio.aac, which the whole-meeting names do not cover.
constexpr const char* kScanExtensions[] = {"mp4", "m4a", "wav", "mp3", "ogg", "mkv", "wma", "flac", "webm", "aac"};
constexpr const char* kPerTrackOnly = "this folder has only per-track audio; the whole-meeting file is missing";
// Bytes asked for per read; the digest does not depend on it.
constexpr std::size_t kHashChunk = 65536;

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  // With the error_code overload a missing or unreadable path gives false instead of throwing.
  return fs::is_regular_file(p, ec);  // follows links
}

bool has_scan_extension(const fs::path& p) {
  const std::string ext = p.extension().string();
  // extension() includes the dot, so "talk.WAV" gives ".WAV" and is compared as "wav". A name
  // without an extension, or ending in a bare dot, has nothing to compare.
  if (ext.size() < 2) return false;
  const std::string e = lower(ext.substr(1));
  return std::any_of(std::begin(kScanExtensions), std::end(kScanExtensions), [&](const char* x) { return e == x; });
}

// Per-track and auxiliary audio of a recording: the truth files, the
// microphone and system tracks, the echo-cancelled copy, anchor files.
bool is_per_track_audio_name(const std::string& name) {
  const std::string n = lower(name);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  auto starts = [&](const char* p) { return n.rfind(p, 0) == 0; };
  auto ends = [&](const std::string& s) { return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0; };
  return starts("audio_truth_") || starts("audio_mic") || starts("audio_system") ||
         n.find("_post_aec") != std::string::npos || ends(".anchors");
}

enum class ScanOutcome { Found, PerTrackOnly, Nothing };

ScanOutcome scan_folder(const fs::path& folder, fs::path& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened counts as one without audio.
  if (ec) return ScanOutcome::Nothing;
  std::vector<fs::path> whole;
  bool per_track = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A read error midway ends the scan, and the files gathered up to then still count.
    if (ec) break;
    const fs::path p = it->path();
    if (!has_scan_extension(p) || !regular_file(p)) continue;
    if (is_per_track_audio_name(p.filename().string())) {
      // Remembered only to choose the error text; a single whole-meeting file outweighs any number
      // of tracks.
      per_track = true;
      continue;
    }
    whole.push_back(p);
  }
  if (!whole.empty()) {
    // Directory order is unspecified, so the smallest path is taken to make the choice repeatable:
    // of "b.wav" and "a.mp3" it is "a.mp3".
    found = *std::min_element(whole.begin(), whole.end());  // paths compare component by component
    return ScanOutcome::Found;
  }
  return per_track ? ScanOutcome::PerTrackOnly : ScanOutcome::Nothing;
}

}  // namespace

Result<fs::path> find_meeting_audio_for_diarization(const fs::path& folder) {
  // The known names are tried in their listed order, and the folder is scanned only when none of
  // them exists.
  for (const char* name : audio::persistence::kWholeMeetingAudioNames) {
    fs::path p = folder / name;
    if (regular_file(p)) return p;
  }
  fs::path found;
  switch (scan_folder(folder, found)) {
    case ScanOutcome::Found: return found;
    case ScanOutcome::PerTrackOnly: return Error::not_found(std::string(kPerTrackOnly) + ": " + folder.string());
    case ScanOutcome::Nothing: break;
  }
  return Error::not_found("no meeting audio file found in " + folder.string());
}

// Hashes in chunks, so memory use does not grow with the recording. An empty file yields the
// digest of zero bytes, not an error.
Result<std::string> hash_meeting_audio(const fs::path& file) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error::io("failed to open meeting audio for hashing: " + file.string() + ": " + std::strerror(errno));
  Digest digest;
  std::vector<char> buf(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error::io("failed to read meeting audio for hashing: " + file.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so only the n bytes it delivered are hashed.
    digest.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return digest.finish_hex();
}

}  // namespace corvane::speakers
