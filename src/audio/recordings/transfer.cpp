// The transfer of the whole recordings folder: the order of its stages
// (manifest, staging, commit), the preference switch of a move and the
// removal of the source once every committed file was read back equal.
#include "audio/recordings/transfer.hpp"

#include <mutex>

#include "audio/recordings/deletion.hpp"
#include "audio/recordings/folders.hpp"
#include "audio/recordings/preferences.hpp"
#include "audio/recordings/transfer_internal.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process_flags.hpp"
#include "core/redact.hpp"

namespace corvane::recordings {

using detail::kTransferLog;

namespace {

// Runs a transfer as a chain of stages that ends at the first error. stage_and_commit lists the
// source, checks paths and free space, fills and verifies the staging folder and renames it into
// place. run_recordings_transfer chooses the final folder name first; a copy or backup ends after
// the commit, while a move goes on to the read-back, the preference switch and the source removal.
// That order keeps the source whole until its replacement is proved and in use. One process-wide
// hook, guarded by this mutex, can stop the chain at fixed points.
std::mutex& fault_mu() {
  static std::mutex m;
  return m;
}
std::function<bool(TransferFault)>& fault_hook() {
  static std::function<bool(TransferFault)> h;
  return h;
}

TransferError terr(TransferErrorKind k, std::string text, fs::path p = {}) { return {k, std::move(text), std::move(p)}; }
TransferError io_err(const std::string& what) { return terr(TransferErrorKind::Io, "transfer I/O error: " + what); }
TransferError verify_err(const std::string& what) {
  return terr(TransferErrorKind::VerificationFailed, "staged tree failed verification: " + what);
}
TransferError injected() { return io_err("transfer interrupted (injected fault)"); }

// A missing or empty folder counts as free. Any other listing failure, such as a plain file of
// that name or a denied folder, counts as occupied, so the caller refuses instead of replacing
// something it could not look into.
bool destination_occupied(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return it != fs::directory_iterator();
}

// The refusals come first and write nothing; the first change at the destination is the creation
// of the staging folder. An error after that returns without removing the staging folder here.
Result<TransferOutcome, TransferError> stage_and_commit(const fs::path& src, const fs::path& dst,
                                                        const std::string& final_name, const ProgressSink& sink) {
  if (is_recording_in_progress())
    return terr(TransferErrorKind::RecordingInProgress, "refusing transfer: a recording is in progress");
  auto man = build_transfer_manifest(src);
  if (!man) return terr(TransferErrorKind::SourceUnreadable, "failed to read source tree: " + man.error().message);
  auto& m = *man;
  // On a file system that ignores case, A.wav and a.wav would land on the same file and one would
  // be lost.
  if (auto c = find_case_collision(m))
    return terr(TransferErrorKind::CaseCollision,
                "source has a case-folding collision that cannot be copied safely: " + c->first.string() + " vs " +
                    c->second.string());
  std::error_code ec;
  // canonical needs an existing path, so both folders must be there already. The final name is
  // joined afterwards because that folder may not exist yet.
  auto cs = fs::canonical(src, ec);
  if (ec) return terr(TransferErrorKind::ResolveFailed, "could not resolve src/dst paths: " + ec.message());
  auto cd = fs::canonical(dst, ec);
  if (ec) return terr(TransferErrorKind::ResolveFailed, "could not resolve src/dst paths: " + ec.message());
  auto target = cd / final_name;
  if (path_inside(target, cs))
    return terr(TransferErrorKind::DestinationInsideSource,
                "refusing transfer: destination " + target.string() + " is inside source " + cs.string());
  // Here an existing target holds the source: with source /d/rec/old and target /d/rec, the commit
  // would park /d/rec and then delete it, source included.
  if (path_inside(cs, target))
    return terr(TransferErrorKind::SourceInsideDestination,
                "refusing transfer: source " + cs.string() + " is inside destination " + target.string());
  // The sum stops at UINT64_MAX instead of wrapping round to a small number that would pass the
  // test. A tree of 100,000,000 bytes needs 167,108,864.
  std::uint64_t need =
      m.total_bytes > UINT64_MAX - kFreeSpaceMargin ? UINT64_MAX : m.total_bytes + kFreeSpaceMargin;
  if (auto have = available_space_at(dst)) {
    if (*have < need)
      return terr(TransferErrorKind::InsufficientSpace, "insufficient free space at destination: need " +
                                                            std::to_string(need) + " bytes, have " +
                                                            std::to_string(*have));
  } else {
    // Unknown free space does not block the transfer; a copy that then fails is reported as an I/O
    // error.
    CV_WARN(kTransferLog, "transfer: could not determine free space at {}; proceeding (need {} bytes)",
            redact_path_for_log(dst), need);
  }
  // Staging lies beside the final folder, so that the commit can be a rename; commit_staging
  // refuses when the two are on different volumes.
  auto staging = dst / kStagingName;
  auto final_dir = dst / final_name;
  if (is_symlink_path(staging)) return io_err("staging root is a symlink; refusing to transfer: " + staging.string());
  // The staging folder becomes the new recordings folder: owner-only, as the
  // program makes that folder.
  if (auto made = create_private_dirs(staging); !made) return io_err(made.error().message);
  // Tested again because the name may have become a link between the first test and the creation,
  // and the copy would then write through it to another place.
  if (is_symlink_path(staging)) return io_err("staging root is a symlink; refusing to transfer: " + staging.string());
  // Written before the first file, so even a barely started staging folder carries its marker. The
  // commit renames the folder as a whole, which is why the marker is later removed from the final
  // folder.
  if (auto marked = detail::write_intent_marker(staging, final_dir); !marked) return io_err(marked.error().message);
  if (detail::fault(TransferFault::AfterMarker)) return injected();
  // One slot for each manifest entry: the copy receives the list to fill, the verification
  // receives it to compare against.
  std::vector<std::string> hashes(m.entries.size());
  // An injected stop and a real copy error both come back as a failed result; this flag tells them
  // apart.
  bool stopped = false;
  if (auto copied = detail::copy_into_staging(src, staging, m, hashes, sink, stopped); !copied)
    return stopped ? injected() : io_err(copied.error().message);
  // Pruning must come before the verification, so that the tree that was checked is the tree that
  // is committed.
  if (auto pruned = detail::prune_staging(staging, m); !pruned) return io_err(pruned.error().message);
  auto v = detail::verify_staged_tree(staging, m, hashes);
  if (!v) return verify_err(v.error().message);
  if (detail::fault(TransferFault::BeforeCommit)) return injected();
  if (auto committed = detail::commit_staging(staging, final_dir); !committed)
    return terr(TransferErrorKind::CommitFailed, "commit failed (source intact): " + committed.error().message);
  TransferOutcome out;
  out.final_dir = final_dir;
  // m refers to the manifest inside man, so nothing may read m after this move.
  out.manifest = std::move(m);
  out.verified_files = v->first;
  out.verified_bytes = v->second;
  return out;
}

// The source tree still holds exactly what was transferred.
bool source_unchanged(const fs::path& src, const TransferManifest& m) {
  auto now = build_transfer_manifest(src);
  if (!now) return false;
  const auto& n = *now;
  // Equal counts come first, so that the loop can index both lists together. Both are sorted by
  // path, so equal trees line up entry by entry; one file added since the copy is enough to keep
  // the source.
  if (n.file_count != m.file_count) return false;
  // Only paths and sizes are compared here; the contents were compared by hash in read_back_verify
  // before the preference switch.
  for (std::size_t i = 0; i < n.entries.size(); ++i)
    if (n.entries[i].relative_path != m.entries[i].relative_path || n.entries[i].size != m.entries[i].size)
      return false;
  return true;
}

// Removes the moved source; answers the source when it stays (the caller
// keeps it on the leftover list).
std::optional<fs::path> remove_source_tree(const fs::path& src, const TransferManifest& m) {
  std::string reason;
  // The deletion is tried only on an unchanged tree, because a file added after the copy exists
  // nowhere else.
  if (!source_unchanged(src, m)) {
    reason = "the source changed after it was copied";
  } else if (auto removed = delete_recording_folder(src, src, true); !removed) {
    reason = removed.error().message;
  }
  if (reason.empty()) return std::nullopt;
  CV_WARN(kTransferLog,
          "move: source tree {} was not removed ({}); data is safe at the destination, leftover will be reconciled at "
          "launch",
          redact_path_for_log(src), reason);
  return src;
}
}  // namespace

namespace detail {
bool fault(TransferFault f) {
  // The hook runs with the mutex held, so it must not call set_transfer_fault_hook, which would
  // lock the same mutex again. Without a hook the answer is false.
  std::lock_guard<std::mutex> g(fault_mu());
  return fault_hook() && fault_hook()(f);
}
}  // namespace detail

void set_transfer_fault_hook(std::function<bool(TransferFault)> hook) {
  std::lock_guard<std::mutex> g(fault_mu());
  fault_hook() = std::move(hook);
}

Result<TransferMode> parse_transfer_mode(std::string_view mode) {
  // The match is exact: "Move" or an empty string is refused.
  if (mode == "move") return TransferMode::Move;
  if (mode == "copy") return TransferMode::Copy;
  if (mode == "backup") return TransferMode::Backup;
  return Error::invalid("unknown transfer mode: " + std::string(mode));
}

Result<TransferOutcome, TransferError> run_recordings_transfer(TransferMode mode, const fs::path& source,
                                                               const fs::path& destination, bool overwrite,
                                                               const std::string& stamp, const PreferencesStore& store,
                                                               const ProgressSink& sink) {
  std::string final_name = mode == TransferMode::Backup ? std::string(kDefaultFolderName) + "-backup-" + stamp
                                                        : std::string(kDefaultFolderName);
  // A backup skips this test because its name carries the stamp. The caller must pass a fresh
  // stamp, since commit_staging replaces a folder that already has the final name.
  if (mode != TransferMode::Backup && !overwrite && destination_occupied(destination / final_name))
    return terr(TransferErrorKind::DestinationExists,
                "destination already contains a recordings folder that would be overwritten: " +
                    (destination / final_name).string(),
                destination / final_name);
  CORVANE_TRY(out, stage_and_commit(source, destination, final_name, sink));
  if (detail::fault(TransferFault::AfterCommit)) return injected();
  if (mode != TransferMode::Move) {
    // The copy is complete and committed: a marker that cannot be removed is
    // only a warning (every later walk skips it).
    if (auto removed = detail::remove_intent_marker(out.final_dir); !removed)
      CV_WARN(kTransferLog, "{}: could not remove stale intent-marker: {}", debug_text(mode), removed.error().message);
    return out;
  }
  // Done before the switch, so a mismatch leaves the preferences on the old root and the source
  // untouched. The committed copy stays at the destination.
  if (auto read_back = detail::read_back_verify(out.final_dir, source, out.manifest); !read_back)
    return verify_err(read_back.error().message);
  // From the switch on, the old tree is a second copy: it stays on the
  // leftover list until it is gone, so an interruption anywhere after the
  // switch still gets it offered at the next launch.
  store.record_leftover_source(source);
  // When the switch fails the source is still the recordings root, so its leftover entry is
  // withdrawn again; the error carries the path of the committed copy.
  if (auto switched = store.set_recordings_root(out.final_dir); !switched) {
    (void)store.remove_leftover_source(source);
    return terr(TransferErrorKind::PreferenceSwitchFailed,
                "pref flip failed (source intact, not deleted): " + switched.error().message, out.final_dir);
  }
  // A stop here leaves the marker in the new active root, where the launch clean-up removes it.
  if (detail::fault(TransferFault::AfterPreferenceSwitch)) return injected();
  if (auto removed = detail::remove_intent_marker(out.final_dir); !removed)
    CV_WARN(kTransferLog, "move: could not remove stale intent-marker: {}", removed.error().message);
  if (detail::fault(TransferFault::BeforeSourceRemoval)) return injected();
  // A source that stays does not fail the move: the outcome names it, and its leftover entry is
  // cleared only once the tree is gone.
  out.leftover_source = remove_source_tree(source, out.manifest);
  if (!out.leftover_source) (void)store.remove_leftover_source(source);
  return out;
}

}  // namespace corvane::recordings
