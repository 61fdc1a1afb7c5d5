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

}  // namespace corvane::database
