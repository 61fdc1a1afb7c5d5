// The transfer's staging stage: the intent marker, the copy with content
// hashes into the staging folder, the prune of what the manifest does not
// name and the verification of the staged tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "audio/recordings/folders.hpp"
#include "audio/recordings/transfer_internal.hpp"
#include "core/crypto.hpp"
#include "core/paths.hpp"

namespace corvane::recordings::detail {

namespace {
using json = nlohmann::ordered_json;

Error os_error(int err) { return Error::io(std::error_code(err, std::generic_category()).message()); }

// Copies `src` to `tmp`, hashing the bytes as they pass; answers the hash.
Result<std::string> copy_hashed(const fs::path& src, const fs::path& tmp) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error(errno);
  // Exclusive creation fails on a name that exists, a link included, so nothing is written through
  // a leftover; the caller removes an old temporary file first.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    auto e = os_error(errno);
    ::close(in);
    return e;
  }
  Digest h;
  std::array<char, kBlock> buf{};
  std::optional<Error> err;
  while (true) {
    auto n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = os_error(errno);
      break;
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    // One write may take less than it was given: after 40000 of 65536 bytes the loop goes on at
    // offset 40000 with 25536 left.
    ssize_t off = 0;
    while (off < n) {
      auto w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = os_error(errno);
        break;
      }
      off += w;
    }
    if (err) break;
  }
  (void)::fsync(out);  // a failed flush never fails the copy
  ::close(out);
  ::close(in);
  // After an error the partial file stays under its temporary name; the staging walk skips it, and
  // the next copy of the same entry removes it.
  if (err) return *err;
  return h.finish_hex();
}

Error fs_error(const std::error_code& ec) { return Error::io(ec.message()); }

// Calls `visit` for every file below `staging`, leaving out links and the
// transfer's own bookkeeping files; the folders met on the way go to
// `dirs` when given. Stops at the first error of the walk or of `visit`.
Status for_each_staged_file(const fs::path& staging, const std::function<Status(const fs::path&)>& visit,
                            std::vector<fs::path>* dirs = nullptr) {
  std::vector<fs::path> stack{staging};
  while (!stack.empty()) {
    auto dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto st = it->symlink_status(ec);
      if (ec) return fs_error(ec);
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
        if (dirs) dirs->push_back(it->path());
        continue;
      }
      if (is_transfer_bookkeeping_name(it->path().filename().string())) continue;
      CORVANE_CHECK(visit(it->path()));
    }
    if (ec) return fs_error(ec);
  }
  return Unit{};
}
}  // namespace

Status write_intent_marker(const fs::path& staging, const fs::path& final_dir) {
  auto marker = staging / kIntentMarker;
  std::error_code ec;
  // Removing a missing file is no error; the exclusive open below needs the name free when an
  // earlier run left its marker.
  fs::remove(marker, ec);
  if (ec) return fs_error(ec);
  std::string content =
      json{{"target_root", final_dir.string()}, {"written_by", "recordings_transfer::stage_and_commit"}}.dump();
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  auto n = ::write(fd, content.data(), content.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) return Error::io("short write of the intent marker");
  return Unit{};
}

Status remove_intent_marker(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / kIntentMarker, ec);
  if (ec) return Error::io("transfer I/O error: " + ec.message());
  return Unit{};
}

// `hashes` is filled by index and must already have a slot for each manifest entry. After a
// failure or a stop the files already renamed stay in staging, where the next call can reuse them.
// Progress advances by whole files, reused ones included.
Status copy_into_staging(const fs::path& src_root, const fs::path& staging, const TransferManifest& m,
                         std::vector<std::string>& hashes, const ProgressSink& sink, bool& stopped) {
  std::uint64_t done = 0;
  // The test comes before the sum, which could wrap; at the top the count stays at the largest
  // value.
  auto add = [&](std::uint64_t n) { done = done > UINT64_MAX - n ? UINT64_MAX : done + n; };
  std::error_code ec;
  auto canon_staging = fs::canonical(staging, ec);
  if (ec) return fs_error(ec);
  bool first = true;
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    const auto& e = m.entries[i];
    auto src = src_root / e.relative_path;
    auto dst = staging / e.relative_path;
    std::error_code e1;
    auto st = fs::symlink_status(dst, e1);
    // The size test comes first because it is cheap: only a staged file of equal size is worth
    // reading both files in full. `e1` is tested again because `file_size` sets it when it fails.
    if (!e1 && fs::is_regular_file(st) && fs::file_size(dst, e1) == e.size && !e1) {
      // Reuse a staged file only when its content equals the source's.
      auto hs = hash_file(src);
      auto hd = hash_file(dst);
      // A file that cannot be hashed counts as different and goes on to the copy, which reports a
      // source that cannot be read.
      if (hs && hd && hs->hex == hd->hex) {
        hashes[i] = hs->hex;
        add(e.size);
        if (sink) sink(done, m.total_bytes);
        continue;
      }
    }
    auto parent = dst.parent_path();
    if (auto made = create_private_dirs(parent); !made) return Error::io(made.error().message);
    // The parent must exist to be resolved, so it is made first. If "staging/sub" is a link to a
    // folder elsewhere, the resolved path lies outside the staging root and the entry fails before
    // its file is written there.
    auto canon_parent = fs::canonical(parent, ec);
    if (ec) return fs_error(ec);
    if (!path_inside(canon_parent, canon_staging))
      return Error::io("staging path escapes the staging root (symlinked directory?): " + parent.string());
    auto tmp = dst;
    tmp += kTmpSuffix;
    // The exclusive create in `copy_hashed` would fail on a temporary file left by an interrupted
    // run.
    fs::remove(tmp, ec);
    if (ec) return fs_error(ec);
    // A file cannot be renamed over a folder, so a folder in its place goes with all it holds.
    if (fs::is_directory(fs::symlink_status(dst, e1))) {
      fs::remove_all(dst, ec);
      if (ec) return fs_error(ec);
    }
    CORVANE_TRY(hex, copy_hashed(src, tmp));
    // The rename within one folder swaps the file in as a whole, so the final name does not show a
    // half-written copy.
    fs::rename(tmp, dst, ec);
    if (ec) return fs_error(ec);
    hashes[i] = hex;
    add(e.size);
    if (sink) sink(done, m.total_bytes);
    // `first` is cleared only by a copy: with entry 0 reused and entry 1 copied, the test stop
    // comes after entry 1.
    if (first && fault(TransferFault::AfterFirstFile)) {
      stopped = true;
      return Error::cancelled("interrupted");
    }
    first = false;
  }
  return Unit{};
}

Status prune_staging(const fs::path& staging, const TransferManifest& m) {
  if (is_symlink_path(staging)) return Error::io("staging root is a symlink; refusing to prune: " + staging.string());
  std::set<std::string> keep;
  // Normalised here and again for each walked file, so both sides of the lookup have the same
  // spelling.
  for (const auto& e : m.entries) keep.insert(e.relative_path.lexically_normal().string());
  std::vector<fs::path> dirs;
  CORVANE_CHECK(for_each_staged_file(
      staging,
      [&](const fs::path& file) -> Status {
        if (keep.count(file.lexically_relative(staging).lexically_normal().string())) return Unit{};
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) return fs_error(ec);
        return Unit{};
      },
      &dirs));
  // Deeper folders go first: "a/b/c" before "a/b", so a parent can already be empty when its turn
  // comes.
  std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::remove(d, ec);  // only empty folders go; failures are ignored
  }
  return Unit{};
}

Result<std::pair<std::uint64_t, std::uint64_t>> verify_staged_tree(const fs::path& staging, const TransferManifest& m,
                                                                   const std::vector<std::string>& hashes) {
  auto mismatch = [](std::string what) { return Error::failed(std::move(what)); };
  // The first pass is cheap and covers presence, type and size for the whole tree before the
  // second reads any content, so a missing last file is found without hashing the others. Each
  // file is flushed here, ahead of its read-back.
  for (const auto& e : m.entries) {
    auto p = staging / e.relative_path;
    auto rel = e.relative_path.string();
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st))
      return mismatch("staged file missing: " + rel + " (" +
                      (ec ? ec.message() : std::string("No such file or directory")) + ")");
    if (!fs::is_regular_file(st)) return mismatch("staged path is not a file: " + rel);
    auto size = fs::file_size(p, ec);
    if (size != e.size)
      return mismatch("staged size mismatch for " + rel + ": expected " + std::to_string(e.size) + ", got " +
                      std::to_string(size));
    fsync_path(p);
  }
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    const auto& e = m.entries[i];
    auto p = staging / e.relative_path;
    auto rel = e.relative_path.string();
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) return mismatch("staged file missing: " + rel + " (" + ec.message() + ")");
    if (size != e.size)
      return mismatch("staged size mismatch for " + rel + ": expected " + std::to_string(e.size) + ", got " +
                      std::to_string(size));
    auto hashed = hash_file(p);
    if (!hashed) return mismatch("read-back failed for " + rel + ": " + hashed.error().message);
    // An empty hash means the copy did not fill that entry, so it cannot count as a match.
    if (hashes[i].empty() || hashed->hex != hashes[i])
      return mismatch("staged content mismatch for " + rel + ": the copy differs from the source");
    bytes += size;
  }
  std::uint64_t count = 0;
  auto walked = for_each_staged_file(staging, [&](const fs::path&) -> Status {
    ++count;
    return Unit{};
  });
  if (!walked) return mismatch("failed to walk staging for count: " + walked.error().message);
  // Every manifest entry was found above, so a larger count means files the manifest does not
  // name: 3 entries and 4 files walked fail here.
  if (count != m.file_count)
    return mismatch("staged file count mismatch: expected " + std::to_string(m.file_count) + ", got " +
                    std::to_string(count));
  return std::make_pair(count, bytes);
}

}  // namespace corvane::recordings::detail
