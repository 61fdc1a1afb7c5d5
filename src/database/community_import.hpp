#pragma once
// Importing the community edition's meetings into this program's database.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "database/launch_services.hpp"
#include "database/sql.hpp"

namespace corvane::database {

struct CommunityImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t files_copied = 0;  // meeting folders copied
};

// The counts, or an error whose message is the text for the UI (Conflict
// while recording or while another storage operation holds the slot).
[[nodiscard]] corvane::Result<CommunityImportResult> import_community_meetings(
    const std::shared_ptr<Pool>& pro, const std::filesystem::path& community_dir,
    const std::filesystem::path& recordings_root, const LaunchServices& services);

// Copies the other edition's model files from `from` into `to` (created when
// missing), keeping files that already exist there; answers how many files
// were copied. Only real folders and regular files inside `from` count: a
// symbolic link (to a file or a folder, anywhere) is skipped, and a `from`
// that is itself a link copies nothing.
[[nodiscard]] corvane::Result<std::uint64_t> copy_community_models(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to);

}  // namespace corvane::database
