#pragma once
// Moving, copying or backing up the whole recordings folder, in stages:
//   manifest   what the source holds (transfer_manifest.cpp)
//   staging    copy with content hashes into a staging folder beside the
//              destination, prune and verify (transfer_staging.cpp)
//   commit     rename-only promotion and the read-back (transfer_commit.cpp)
//   transfer   the order of the stages, the preference switch and the
//              source removal of a move (transfer.cpp)
//   clean-up   what an interrupted transfer left, at launch
//              (transfer_cleanup.cpp)
// A transfer runs on a runtime thread holding the exclusive storage slot; the
// source is removed only after every committed file was read back equal.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/texts.hpp"

namespace corvane::recordings {

namespace fs = std::filesystem;

class PreferencesStore;

inline constexpr const char* kStagingName = ".corvane-recordings.staging";
inline constexpr const char* kIntentMarker = ".transfer-intent";
inline constexpr const char* kTmpSuffix = ".corvane-transfer.tmp";
// Free space kept at the destination beyond the tree's size.
inline constexpr std::uint64_t kFreeSpaceMargin = 67'108'864;

// ---- manifest

struct ManifestEntry {
  fs::path relative_path;
  std::uint64_t size = 0;
};
struct TransferManifest {
  std::vector<ManifestEntry> entries;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
};
bool is_transfer_bookkeeping_name(std::string_view name);
// Every regular file below `root` (links are skipped), sorted by path; an Io
// error when a folder cannot be listed.
[[nodiscard]] Result<TransferManifest> build_transfer_manifest(const fs::path& root);
std::optional<std::pair<fs::path, fs::path>> find_case_collision(const TransferManifest& m);
std::optional<std::uint64_t> available_space_at(const fs::path& path);
[[nodiscard]] Result<bool> same_volume(const fs::path& a, const fs::path& b);
// Hex SHA-256 of a file's content.
[[nodiscard]] Result<std::string> sha256_file(const fs::path& path);

// ---- the transfer

enum class TransferErrorKind {
  RecordingInProgress,
  SourceUnreadable,
  CaseCollision,
  ResolveFailed,
  DestinationInsideSource,
  SourceInsideDestination,
  InsufficientSpace,
  DestinationExists,
  Io,
  VerificationFailed,
  CommitFailed,
  PreferenceSwitchFailed,
};
struct TransferError {
  TransferErrorKind kind;
  std::string text;  // the text the user sees
  fs::path path;     // DestinationExists: the occupied folder; PreferenceSwitchFailed: the final folder
};

struct TransferOutcome {
  fs::path final_dir;
  TransferManifest manifest;
  std::uint64_t verified_files = 0;
  std::uint64_t verified_bytes = 0;
  std::optional<fs::path> leftover_source;
};

[[nodiscard]] Result<TransferMode> parse_transfer_mode(std::string_view mode);
using ProgressSink = std::function<void(std::uint64_t done, std::uint64_t total)>;
[[nodiscard]] Result<TransferOutcome, TransferError> run_recordings_transfer(TransferMode mode, const fs::path& source,
                                                                             const fs::path& destination,
                                                                             bool overwrite, const std::string& stamp,
                                                                             const PreferencesStore& store,
                                                                             const ProgressSink& sink);

// Points where tests stop a transfer as a crash would (nothing after the
// point runs, nothing is cleaned up). The hook returns true to stop there.
enum class TransferFault {
  AfterMarker,
  AfterFirstFile,
  BeforeCommit,
  AfterPark,
  AfterCommit,
  AfterPreferenceSwitch,
  BeforeSourceRemoval,
};
void set_transfer_fault_hook(std::function<bool(TransferFault)> hook);

// ---- launch clean-up

// Clears what interrupted transfers left beside the active root. `offer`
// receives every folder offered to the user for clean-up (the caller emits
// the event later).
void clear_transfer_leftovers(const PreferencesStore& store, const fs::path& active_root,
                              const std::function<void(const fs::path&)>& offer);

}  // namespace corvane::recordings
