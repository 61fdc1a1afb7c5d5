#pragma once
// The stages of a recordings transfer and what they share (internal to the
// recordings storage; see transfer.hpp for the order of the stages).
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "audio/recordings/transfer.hpp"
#include "core/result.hpp"

namespace corvane::recordings::detail {

namespace fs = std::filesystem;

inline constexpr const char* kTransferLog = "app_lib::audio::recordings_transfer";
inline constexpr const char* kCleanupLog = "app_lib::audio::recordings_transfer::cleanup";
// Read and copy block size.
inline constexpr std::size_t kBlock = 65536;

// Whether the test hook asks to stop at `f`.
bool fault(TransferFault f);

struct HashedFile {
  std::string hex;          // lowercase SHA-256
  std::uint64_t bytes = 0;  // bytes read
};
// Reads a file to its end, hashing it.
Result<HashedFile> hash_file(const fs::path& p);
// Flushes a file or folder to disk; best effort.
void fsync_path(const fs::path& p);

// ---- staging (transfer_staging.cpp)
Status write_intent_marker(const fs::path& staging, const fs::path& final_dir);
// Removes the marker; absence is fine.
Status remove_intent_marker(const fs::path& dir);
// Copies every manifest entry into `staging`, hashing as it goes (a staged
// file equal to its source is kept). `stopped` tells a stop at the test
// fault from a failure.
Status copy_into_staging(const fs::path& src_root, const fs::path& staging, const TransferManifest& m,
                         std::vector<std::string>& hashes, const ProgressSink& sink, bool& stopped);
// Removes staged files the manifest does not name, then empty folders.
Status prune_staging(const fs::path& staging, const TransferManifest& m);
// Every entry present with its size and hash, and nothing else; answers the
// file count and the bytes.
Result<std::pair<std::uint64_t, std::uint64_t>> verify_staged_tree(const fs::path& staging, const TransferManifest& m,
                                                                   const std::vector<std::string>& hashes);

// ---- commit (transfer_commit.cpp)
// Renames the staging folder into place (an existing folder is parked aside
// and removed after); never copies across volumes.
Status commit_staging(const fs::path& staging, const fs::path& final_dir);
// Every committed file read to its end and compared by content with its
// source file before the source may go.
Status read_back_verify(const fs::path& final_dir, const fs::path& source, const TransferManifest& m);

}  // namespace corvane::recordings::detail
