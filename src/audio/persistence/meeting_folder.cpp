/*
 * Turns a meeting title into a new folder on disk and checks that a folder path does not lead out
 * of its root through links. The title is cleaned, cut to the bytes the file system leaves beside
 * the time stamp and suffix, then claimed with mkdir, counting up while names are taken. The base
 * folder has to exist before that claim, and checkpoint sub-folders come after it. No state is
 * shared between calls; the file system itself settles races.
 */
#include "audio/persistence/meeting_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "audio/persistence/checkpoints.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::persistence {

namespace {

constexpr const char* kLog = "app_lib::audio::audio_processing";
// The folders made here hold what was said in meetings: owner-only, as the
// data folder is. Folders that exist already keep their modes.
constexpr unsigned kPrivateFolderMode = 0700;
// Longest file name when the file system cannot say.
constexpr long kDefaultNameMax = 255;
// Room kept for a " (NNN)" suffix of a name already taken.
constexpr std::size_t kSuffixRoom = 6;
// " (999)" is exactly the 6 bytes of kSuffixRoom, so a higher limit needs more room there.
constexpr int kMaxSuffix = 999;

// Lead byte first, then six bits per following byte: U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool replaced(char32_t cp) {
  constexpr char32_t kLineSeparator = 0x2028, kParagraphSeparator = 0x2029;
  switch (cp) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
    case kLineSeparator: case kParagraphSeparator:
      return true;
    default:
      // Controls, and the invisible format characters: a direction override
      // would show "Invoice \u202Egpj.exe" as "Invoice exe.jpg" in every file
      // manager.
      return text::is_control_or_hidden(cp);
  }
}

// Unicode white space trimmed from both ends.
std::string trim(std::string_view s) {
  std::size_t begin = 0, pos = 0;
  while (pos < s.size()) {
    std::size_t at = pos;
    if (!text::is_unicode_space(text::next_code_point(s, pos))) {
      begin = at;
      break;
    }
    begin = pos;
  }
  // `end` moves only past characters that are not white space, so inner spaces stay and trailing
  // ones are cut. When all is white space, `begin` is already at the end and the result is empty.
  std::size_t end = begin;
  pos = begin;
  while (pos < s.size()) {
    char32_t cp = text::next_code_point(s, pos);
    if (!text::is_unicode_space(cp)) end = pos;
  }
  return std::string(s.substr(begin, end - begin));
}

// The longest prefix of `s` of at most `max_bytes` that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t pos = 0, last = 0;
  // `last` trails `pos` by one character: for "aé" (3 bytes) and a limit of 2, `pos` jumps from 1
  // to 3 and "a" is returned.
  while (pos < s.size()) {
    text::next_code_point(s, pos);
    if (pos > max_bytes) break;
    last = pos;
  }
  return s.substr(0, last);
}

// The base may not be created yet, so its nearest existing ancestor is asked. A relative path with
// no existing part, or a pathconf without an answer, gives the default.
std::size_t name_max(const fs::path& base) {
  std::error_code ec;
  fs::path probe = base;
  while (!probe.empty() && !fs::exists(probe, ec)) probe = probe.parent_path();
  long n = probe.empty() ? -1 : ::pathconf(probe.c_str(), _PC_NAME_MAX);
  return static_cast<std::size_t>(n > 0 ? n : kDefaultNameMax);
}

}  // namespace

std::string sanitize_folder_name(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t cp = text::next_code_point(name, pos);
    // Mapping runs before trimming, so a line separator at either end stays as "_". "a/b: c "
    // becomes "a_b_ c".
    if (replaced(cp))
      mapped += '_';
    else
      append_utf8(mapped, cp);
  }
  return trim(mapped);
}

std::string meeting_folder_stamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // gmtime_r fills this local struct, whereas gmtime would share one buffer between threads.
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M", &tm);
  return buf;
}

Result<fs::path> create_meeting_folder(const fs::path& base, std::string_view meeting_name, bool with_checkpoints) {
  return create_meeting_folder_at(base, meeting_name, with_checkpoints, std::chrono::system_clock::now());
}

Result<fs::path> create_meeting_folder_at(const fs::path& base, std::string_view meeting_name, bool with_checkpoints,
                                          std::chrono::system_clock::time_point now) {
  std::string stamp = "_" + meeting_folder_stamp(now);
  std::string title = sanitize_folder_name(meeting_name);
  std::size_t room = name_max(base);
  // With a limit of 255 and the 17-byte stamp, 255 - 17 - 6 leaves 232 bytes for the title. The
  // comparison comes first because the unsigned subtraction would wrap; with no room the title
  // becomes empty.
  room = room > stamp.size() + kSuffixRoom ? room - stamp.size() - kSuffixRoom : 0;
  // The cut can fall just after a space, hence the second trim.
  if (title.size() > room) title = trim(utf8_prefix(title, room));

  if (auto made = create_private_dirs(base, kPrivateFolderMode); !made) return Error::io(made.error().message);
  fs::path folder;
  // The first try has no suffix, the second uses " (2)". Only a taken name moves on to the next
  // number; another mkdir error ends the call.
  for (int n = 1;; ++n) {
    if (n > kMaxSuffix) return Error::conflict("too many meeting folders named " + title + stamp);
    std::string name = n == 1 ? title + stamp : title + " (" + std::to_string(n) + ")" + stamp;
    folder = base / name;
    // mkdir is the claim: two meetings never end up in one folder.
    if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) break;
    if (errno != EEXIST) return Error::io(std::error_code(errno, std::generic_category()).message());
  }
  if (!with_checkpoints) {
    CV_INFO(kLog, "Created meeting folder without checkpoints: {}", redact_for_log(folder.string()));
    return folder;
  }
  for (const auto& stream : kSavedStreams) {
    if (auto made = create_private_dirs(folder / stream.checkpoint_dir, kPrivateFolderMode); !made)
      return Error::io(made.error().message);
  }
  CV_INFO(kLog, "Created meeting folder with checkpoints (mixed + per-channel + post-AEC): {}",
          redact_path_for_log(folder));
  return folder;
}

namespace {
// `p` is `dir` or below it, component by component.
bool is_at_or_below(const fs::path& p, const fs::path& dir) {
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (di->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/rec2/a" is not below "/rec".
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}
}  // namespace

bool stays_under_root(const fs::path& folder, const fs::path& root) {
  if (root.empty()) return true;
  std::error_code ec;
  const fs::path written = folder.lexically_normal();
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return true;
  // Both spellings of the root count: if /rec links to /data/rec, a folder written as /data/rec/a
  // is under it too.
  if (!is_at_or_below(written, root.lexically_normal()) && !is_at_or_below(written, real_root)) return true;
  // Links are followed only here: with root /rec, a link /rec/a to /tmp/x resolves to /tmp/x and
  // gives false.
  const fs::path real = fs::weakly_canonical(written, ec);
  if (ec) return true;
  return is_at_or_below(real, real_root);
}

}  // namespace corvane::audio::persistence
