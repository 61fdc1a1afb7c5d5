/*
 * Finds lock holders by comparing the device and inode of the given files with the records in
 * /proc/locks, then names each process found and can join them into one text for a message.
 * Nothing is kept between calls, so a result is a snapshot: a holder may let go or exit while it
 * is being built.
 */
#include "platform/process/file_locks.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "core/atomic_file.hpp"

namespace corvane::platform::process {

namespace fs = std::filesystem;

namespace {

// The lock table holds no paths, so a file is known by device and inode; two hard links to one
// file therefore match the same record.
struct FileId {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
  bool operator==(const FileId&) const = default;
};

bool parse_hex(std::string_view s, unsigned& out) {
  return std::from_chars(s.data(), s.data() + s.size(), out, 16).ec == std::errc() && !s.empty();
}

// "fd:01:1234567": the device's major and minor (hexadecimal) and the inode.
bool parse_file_id(std::string_view text, FileId& id) {
  // For "fd:01:1234567" the colons are at 2 and 5, giving major 253, minor 1 and inode 1234567.
  const auto a = text.find(':');
  const auto b = a == std::string_view::npos ? a : text.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  const std::string_view ino = text.substr(b + 1);
  return parse_hex(text.substr(0, a), id.major) && parse_hex(text.substr(a + 1, b - a - 1), id.minor) &&
         std::from_chars(ino.data(), ino.data() + ino.size(), id.inode).ec == std::errc();
}

std::string comm_of(pid_t pid) {
  auto text = read_file(fs::path("/proc") / std::to_string(pid) / "comm").value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::vector<LockHolder> write_lock_holders(const std::vector<fs::path>& files) {
  std::vector<FileId> ids;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) continue;
    ids.push_back({::major(st.st_dev), ::minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)});
  }
  std::vector<LockHolder> out;
  // Without an existing file nothing can match, so the table is not read.
  if (ids.empty()) return out;
  const auto table = read_file("/proc/locks");
  if (!table) return out;
  const pid_t self = ::getpid();
  std::istringstream lines(*table);
  std::string line;
  // "1: POSIX  ADVISORY  WRITE 4242 fd:01:1234567 120 120"; a waiter's line
  // has "->" after the number.
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid_text, file;
    // Only two fields are read at first, since a waiter's "->" would shift the others by one.
    fields >> number >> kind;
    if (kind == "->") continue;
    fields >> mode >> access >> pid_text >> file;
    if (kind != "POSIX" || access != "WRITE") continue;
    pid_t pid = 0;
    if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec != std::errc() || pid <= 0 ||
        pid == self)
      continue;
    FileId id;
    if (!parse_file_id(file, id) || std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    // A process has a line for each range it locks; only its first one adds an entry.
    if (std::any_of(out.begin(), out.end(), [&](const LockHolder& h) { return h.pid == pid; })) continue;
    out.push_back(process_of(pid));
  }
  return out;
}

LockHolder process_of(pid_t pid) { return {pid, comm_of(pid)}; }

std::string describe_holders(const std::vector<LockHolder>& holders) {
  std::string out;
  for (const auto& h : holders) {
    if (!out.empty()) out += ", ";
    // Without a name the entry reads "process 4242".
    out += h.name.empty() ? "process " + std::to_string(h.pid) : h.name + " (process " + std::to_string(h.pid) + ")";
  }
  return out;
}

}  // namespace corvane::platform::process
