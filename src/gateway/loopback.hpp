#pragma once
// The loopback credential's file `gateway-token`: the 43-character token,
// owner-only, for tools on this computer.
#include <filesystem>
#include <optional>
#include <string>

#include "gateway/db.hpp"

namespace corvane::gateway {

std::filesystem::path loopback_token_path(const std::filesystem::path& app_data_dir);
// Fails (kind Io) with "Failed to create app data directory: ..." or
// "Failed to write loopback token file: ...".
[[nodiscard]] Status write_loopback_token(const std::filesystem::path& path, const std::string& token);
// Reads the file and trims white space; nothing when missing or empty.
std::optional<std::string> read_loopback_token(const std::filesystem::path& path);

enum class LoopbackOutcome { Kept, Minted, ConsumerRevoked };
// The start-up step: keep a valid file, or mint the credential (consumer
// "first-party", client "loopback", scope read, reach computer), revoke older
// loopback tokens and write the file. Answers the outcome or the error text.
Result<LoopbackOutcome> prepare_loopback_credential(GatewayDb& db, const std::filesystem::path& app_data_dir);

}  // namespace corvane::gateway
