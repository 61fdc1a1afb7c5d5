#pragma once
// Owner-only files: mode 0600 inside 0700 folders, set before any content is
// written; a failure to restrict stops the write.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace corvane::gateway {

// Creates the folder (0700) or tightens an existing one of ours to 0700.
// Refuses a symbolic link. Fails with kind Io.
[[nodiscard]] Status ensure_private_dir(const std::filesystem::path& dir);
// Atomic replacement of `path` by an owner-only file.
[[nodiscard]] Status write_owner_only_file(const std::filesystem::path& path, std::string_view bytes);
// Writes the key, then the certificate, each owner-only and atomic.
[[nodiscard]] Status write_owner_only_pair(const std::filesystem::path& key_path, std::string_view key,
                                           const std::filesystem::path& cert_path, std::string_view cert);

}  // namespace corvane::gateway
