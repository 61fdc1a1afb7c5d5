#pragma once
// Free space of the volume that holds a path (statvfs of its nearest
// existing ancestor). May block on a slow or hung volume: call it from a
// thread of its own (the savers' disk probe does), never a runtime worker.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvane::audio::persistence {

// Bytes available to this user; none when it cannot be told.
std::optional<std::uint64_t> free_space_at_path(const std::filesystem::path& path);

}  // namespace corvane::audio::persistence
