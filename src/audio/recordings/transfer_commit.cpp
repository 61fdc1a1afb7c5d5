// The transfer's commit stage: the rename-only promotion of the staging
// folder (an existing folder is parked aside first and put back when the
// promotion fails) and the read-back of the committed tree.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "audio/recordings/folders.hpp"
#include "audio/recordings/preferences.hpp"
#include "audio/recordings/transfer_internal.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::recordings::detail {

namespace {
// Puts a verified staging folder in place and then proves the result. commit_staging uses renames
// alone, so the final name never shows a half-copied tree, and an existing folder is kept aside
// until the new one is in. read_back_verify is a separate step that hashes the committed files and
// the source again. The counter keeps the names of parked folders distinct within one process.
std::atomic<std::uint64_t> g_aside_counter{0};
}

Status commit_staging(const fs::path& staging, const fs::path& final_dir) {
  auto failed = [](std::string what) { return Error::io(std::move(what)); };
  std::error_code ec;
  if (is_symlink_path(staging) || !fs::is_directory(fs::status(staging, ec)))
    return failed("staging directory does not exist: " + staging.string());
  auto parent = final_dir.parent_path();
  if (parent.empty()) parent = final_dir;
  // A rename cannot cross volumes. Asking before anything is parked means a refusal leaves the
  // existing folder where it was.
  auto same = same_volume(staging, parent);
  if (!same) return failed("volume/metadata probe failed: " + same.error().message);
  if (!*same)
    return failed("refusing cross-device commit (never copy at commit): staging " + staging.string() + " and final " +
                  final_dir.string() + " are on different volumes");
  struct stat st {};
  // lstat also sees a dangling link as present, so it is parked too and not taken for a free name.
  if (::lstat(final_dir.c_str(), &st) != 0) {
    fs::rename(staging, final_dir, ec);
    if (ec) return failed("failed to promote staging into final: " + ec.message() + " (old tree restored: false)");
    return Unit{};
  }
  std::string name = final_dir.filename().string();
  if (name.empty()) name = kDefaultFolderName;
  // For example rec.old-4711-0. recover_parked_folders searches for the ".old-" part, so the two
  // must change together.
  auto aside = parent / (name + ".old-" + std::to_string(::getpid()) + "-" + std::to_string(g_aside_counter++));
  fs::rename(final_dir, aside, ec);
  if (ec) return failed("failed to park existing final aside: " + ec.message());
  if (fault(TransferFault::AfterPark)) return Error::cancelled("interrupted (injected fault)");
  fs::rename(staging, final_dir, ec);
  if (ec) {
    std::error_code e2;
    // A separate error code keeps the reason of the failed promotion for the message. If this
    // rename fails too, the old tree stays under its parked name.
    fs::rename(aside, final_dir, e2);
    return failed("failed to promote staging into final: " + ec.message() +
                  " (old tree restored: " + (e2 ? "false" : "true") + ")");
  }
  std::error_code e3;
  // The new tree is already in place, so a failure here does not undo the commit; what remains is
  // offered at the next launch.
  fs::remove_all(aside, e3);
  if (e3)
    CV_DEBUG(kTransferLog, "commit_staging: best-effort aside cleanup failed for {}: {}", redact_path_for_log(aside),
             e3.message());
  return Unit{};
}

Status read_back_verify(const fs::path& final_dir, const fs::path& source, const TransferManifest& m) {
  for (const auto& e : m.entries) {
    auto rel = e.relative_path.string();
    auto committed = hash_file(final_dir / e.relative_path);
    if (!committed) return Error::failed("read-back failed for " + rel + ": " + committed.error().message);
    // With a size of 1000 in the manifest and 900 bytes read, this fails before the source file is
    // hashed.
    if (committed->bytes != e.size)
      return Error::failed("read-back short read for " + rel + ": expected " + std::to_string(e.size) +
                           " bytes, read " + std::to_string(committed->bytes));
    // The source is hashed afresh, so a file whose content changed since it was copied also fails
    // here.
    auto original = hash_file(source / e.relative_path);
    if (!original) return Error::failed("read-back failed for " + rel + ": " + original.error().message);
    if (original->hex != committed->hex)
      return Error::failed("read-back content mismatch for " + rel + ": the committed copy differs from the source");
  }
  return Unit{};
}

}  // namespace corvane::recordings::detail
