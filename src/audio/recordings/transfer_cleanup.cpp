// The launch clean-up of what interrupted transfers left: a parked folder
// put back or offered, a stray intent marker, orphan staging folders, and
// second copies (the old default folder, moved sources) offered to the user.
// Never deletes a folder holding recordings on its own.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "audio/recordings/folders.hpp"
#include "audio/recordings/preferences.hpp"
#include "audio/recordings/transfer.hpp"
#include "audio/recordings/transfer_internal.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::recordings {

using detail::kCleanupLog;

namespace {
// Tidies up at launch after transfers that did not finish, starting from clear_transfer_leftovers.
// Parked folders are handled first, since that step may bring back the active root which the later
// steps examine. On its own it deletes only the intent marker and staging folders; folders with
// content are passed to the offer callback. Failures are logged and not returned, so one failed
// step does not stop the next.
enum class Listing { Empty, NonEmpty, Unlistable };
Listing dir_listing_state(const fs::path& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  // A missing folder is Unlistable, not Empty, so a leftover on a drive that is not mounted keeps
  // its list entry.
  if (ec) return Listing::Unlistable;
  return it == fs::directory_iterator() ? Listing::Empty : Listing::NonEmpty;
}

void remove_stray_intent_marker(const fs::path& root) {
  auto marker = root / kIntentMarker;
  std::error_code ec;
  // symlink_status does not follow links. A link or a folder under the marker's name is left
  // alone.
  auto st = fs::symlink_status(marker, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st) || fs::is_symlink(st)) return;
  if (fs::remove(marker, ec); ec)
    CV_WARN(kCleanupLog, "launch cleanup: could not remove stray intent-marker ({}); harmless, retries next launch",
            ec.message());
  else
    CV_INFO(kCleanupLog, "launch cleanup: removed stray intent-marker in active recordings root {}",
            redact_for_log(root.string()));
}

void remove_orphan_staging(const fs::path& active, const fs::path& def) {
  // Two roots with the same parent share one staging path: /d/a and /d/b both lead to the one in
  // /d, which is then handled once.
  std::vector<fs::path> done;
  for (const auto& root : {active, def}) {
    auto parent = root.parent_path();
    if (parent.empty() || path_equal(parent, root)) continue;
    auto staging = parent / kStagingName;
    bool seen = false;
    for (const auto& d : done) seen = seen || path_equal(d, staging);
    if (seen) continue;
    done.push_back(staging);
    std::error_code ec;
    auto st = fs::symlink_status(staging, ec);
    if (ec || !fs::is_directory(st)) continue;  // links are never followed
    // Staging holds only copies, as a source is removed only after the commit. No transfer may be
    // running at this point, or its staging folder would vanish under it.
    fs::remove_all(staging, ec);
    if (ec)
      CV_WARN(kCleanupLog, "launch cleanup: could not remove orphan staging {} ({}); harmless, retries next launch",
              redact_path_for_log(staging), ec.message());
    else
      CV_INFO(kCleanupLog, "launch cleanup: removed orphan staging dir {}", redact_path_for_log(staging));
  }
}

// A folder parked aside by an interrupted commit ("{name}.old-{pid}-{n}")
// beside the active root: put back when the root itself is missing, else
// offered for clean-up like any other second copy.
void recover_parked_folders(const fs::path& active, const std::function<void(const fs::path&)>& offer) {
  auto parent = active.parent_path();
  auto prefix = active.filename().string() + ".old-";
  // Without a file name the prefix would be just ".old-" and could match folders that have nothing
  // to do with this root.
  if (parent.empty() || active.filename().empty()) return;
  std::error_code ec;
  std::vector<fs::path> asides;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // For a root named rec this matches rec.old-4711-0 but not rec2.old-4711-0. Links to folders
    // are not collected.
    if (name.rfind(prefix, 0) == 0 && fs::is_directory(it->symlink_status(ec))) asides.push_back(it->path());
  }
  std::sort(asides.begin(), asides.end());
  struct stat st {};
  // This is the state left by a stop between the two renames of commit_staging. With two parked
  // folders nothing tells which one belongs here, so neither is put back. Only ENOENT counts as
  // missing; after another lstat error the root may still exist.
  if (asides.size() == 1 && ::lstat(active.c_str(), &st) != 0 && errno == ENOENT) {
    fs::rename(asides[0], active, ec);
    if (!ec) {
      CV_INFO(kCleanupLog, "launch cleanup: restored parked recordings folder {}", redact_path_for_log(active));
      return;
    }
  }
  // Also reached when the rename back failed, so the parked recordings are still shown to the
  // user.
  for (const auto& a : asides)
    if (dir_listing_state(a) == Listing::NonEmpty) offer(a);
}
}  // namespace

void clear_transfer_leftovers(const PreferencesStore& store, const fs::path& active_root,
                              const std::function<void(const fs::path&)>& offer) {
  auto def = default_recordings_root();
  auto offer_logged = [&](const fs::path& p) {
    CV_INFO(kCleanupLog, "launch cleanup: benign double-store at {} offered for cleanup (not auto-deleted)",
            redact_for_log(p.string()));
    offer(p);
  };
  recover_parked_folders(active_root, offer_logged);
  remove_stray_intent_marker(active_root);
  remove_orphan_staging(active_root, def);
  if (!path_equal(active_root, def) && dir_listing_state(def) == Listing::NonEmpty) offer_logged(def);
  std::vector<fs::path> populated, empty;
  for (const auto& p : store.load_leftover_sources()) {
    // The default folder was dealt with just above and would be offered twice; the active root is
    // in use and must not be offered at all.
    if (path_equal(p, def) || path_equal(p, active_root)) continue;
    switch (dir_listing_state(p)) {
      case Listing::NonEmpty: populated.push_back(p); break;
      case Listing::Empty: empty.push_back(p); break;
      case Listing::Unlistable: break;
    }
  }
  for (const auto& p : populated) offer_logged(p);
  // An emptied leftover has nothing left to offer, so its entry is dropped; if that fails, only a
  // warning is logged.
  for (const auto& p : empty)
    if (auto removed = store.remove_leftover_source(p); !removed)
      CV_WARN(kCleanupLog, "transfer leftover: could not clear leftover source {}: {}", redact_for_log(p.string()),
              removed.error().message);
}

}  // namespace corvane::recordings
