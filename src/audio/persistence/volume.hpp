#pragma once
// What kind of storage volume holds a path, and how much room is left on it.
//
// The kind comes from the kernel's mount table (/proc/self/mountinfo): the
// longest mount point that holds the path decides; when none does (a process
// whose root is a folder of another file system, as in a chroot, sees no
// entry for "/"), the path is on the root's file system and its device
// numbers come from the path itself. Network file systems are told by their
// type, removable media by the removable flag of the block device (or of the
// disk a partition lies on). Free space comes from disk_space.hpp.
// Stateless; may block on the file system.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/persistence/disk_space.hpp"

namespace corvane::audio::persistence {

enum class VolumeKind : std::uint8_t { Internal = 0, Removable = 1, Network = 2, Unknown = 3 };
std::string_view volume_kind_name(VolumeKind k);  // "Internal", "Removable", "Network", "Unknown"

struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  unsigned major = 0, minor = 0;
};
// The entries of a mountinfo text (mount points unescaped).
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// Network file systems by type (nfs, cifs, smb3, sshfs, ...).
bool is_network_fs_type(std::string_view fs_type);

// The nearest path upward that exists; none when nothing does.
std::optional<std::filesystem::path> nearest_existing(const std::filesystem::path& p);

VolumeKind volume_kind(const std::filesystem::path& p);
// The same by the mount table given as mountinfo text.
VolumeKind volume_kind_by_table(const std::filesystem::path& p, std::string_view mountinfo);

// The probe the truth writer start reads volume kinds through.
struct VolumeProbe {
  VolumeKind (*kind)(const std::filesystem::path&) = &volume_kind;
  std::optional<std::uint64_t> (*free_bytes)(const std::filesystem::path&) = &free_space_at_path;
};

}  // namespace corvane::audio::persistence
