// The transfer's manifest of the source tree, file hashes, free space and
// volume probes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_map>

#include "audio/recordings/transfer.hpp"
#include "audio/recordings/transfer_internal.hpp"
#include "core/crypto.hpp"
#include "core/input_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "database/text.hpp"

namespace corvane::recordings {

namespace detail {

Result<HashedFile> hash_file(const fs::path& p) {
  InputFile in(p);
  // If the failed open left errno at zero, EIO stands in, so the error still carries a text.
  if (!in) return Error::io(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  Digest h;
  std::array<char, kBlock> buf{};
  HashedFile out;
  while (in) {
    in.read(buf.data(), buf.size());
    // The last read is usually short, yet its bytes still count: a file of 65537 bytes gives one
    // block of 65536 and one of 1 before the loop ends.
    auto n = in.gcount();
    if (n > 0) {
      h.update(buf.data(), static_cast<std::size_t>(n));
      out.bytes += static_cast<std::uint64_t>(n);
    }
  }
  if (in.bad()) return Error::io(std::make_error_code(std::errc::io_error).message());
  out.hex = h.finish_hex();
  return out;
}

void fsync_path(const fs::path& p) {
  // A folder can only be opened read-only, so this mode serves files and folders alike.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace detail

Result<std::string> sha256_file(const fs::path& path) {
  CORVANE_TRY(hashed, detail::hash_file(path));
  return std::move(hashed.hex);
}

// The manifest build and the staging walk both leave these names out, so a leftover temporary file
// does not upset the file count that the verification compares.
bool is_transfer_bookkeeping_name(std::string_view name) {
  if (name == kIntentMarker) return true;
  std::string_view suf = kTmpSuffix;
  return name.size() >= suf.size() && name.substr(name.size() - suf.size()) == suf;
}

Result<TransferManifest> build_transfer_manifest(const fs::path& root) {
  auto failed = [](const std::error_code& ec) { return Error::io(ec.message()); };
  TransferManifest m;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    auto dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return failed(ec);
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return failed(ec);
      // The status of the entry itself, not of a link's target, so a linked folder is not entered
      // and the walk cannot loop.
      auto st = it->symlink_status(ec);
      if (ec) return failed(ec);
      if (fs::is_symlink(st)) {
        CV_WARN(detail::kTransferLog, "manifest: skipping symlink (not copied) {}",
                redact_for_log(it->path().string()));
        continue;
      }
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
        continue;
      }
      if (is_transfer_bookkeeping_name(it->path().filename().string())) continue;
      struct stat s {};
      if (::lstat(it->path().c_str(), &s) != 0) return failed(std::error_code(errno, std::generic_category()));
      m.entries.push_back({it->path().lexically_relative(root), static_cast<std::uint64_t>(s.st_size)});
    }
    // A failed increment turns the iterator into the end, which leaves the loop without reaching
    // the check inside it; without this one a half-read folder would pass as complete.
    if (ec) return failed(ec);
  }
  // Paths compare part by part: "a/b" comes before "a.txt", though as plain strings it would come
  // after.
  std::stable_sort(m.entries.begin(), m.entries.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.relative_path < b.relative_path; });
  m.file_count = m.entries.size();
  for (const auto& e : m.entries) m.total_bytes += e.size;
  return m;
}

std::optional<std::pair<fs::path, fs::path>> find_case_collision(const TransferManifest& m) {
  std::unordered_map<std::string, fs::path> seen;
  for (const auto& e : m.entries) {
    auto key = database::unicode_lower(e.relative_path.string());
    // `emplace` keeps the first path under a key, so "Talk/a.wav" and "talk/A.wav" are answered as
    // a pair in manifest order.
    auto [it, fresh] = seen.emplace(key, e.relative_path);
    if (!fresh) return std::make_pair(it->second, e.relative_path);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> available_space_at(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct statvfs v {};
  if (::statvfs(c.c_str(), &v) != 0) return std::nullopt;
  // Widened before multiplying, as 2000000 blocks of 4096 bytes already pass 32 bits.
  return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

Result<bool> same_volume(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  // Links are followed, so the volume of the target counts; both paths must exist.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
    return Error::io(std::error_code(errno, std::generic_category()).message());
  return sa.st_dev == sb.st_dev;
}

}  // namespace corvane::recordings
