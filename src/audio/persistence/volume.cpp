/*
 * Tells what kind of volume holds a path by reducing it to a mount entry and then testing that
 * entry in a fixed order: file system type, missing block device, sysfs removable flag. The live
 * entry point only reads the kernel's table and passes it on, so the whole decision also runs on a
 * table supplied as text. A path that does not exist yet is judged by its closest existing
 * ancestor, with links resolved before it is compared with the mount points. Unknown results when
 * no mount can be determined, whereas a missing removable flag counts as Internal.
 */
#include "audio/persistence/volume.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

namespace corvane::audio::persistence {

namespace fs = std::filesystem;

std::string_view volume_kind_name(VolumeKind k) {
  switch (k) {
    case VolumeKind::Internal: return "Internal";
    case VolumeKind::Removable: return "Removable";
    case VolumeKind::Network: return "Network";
    case VolumeKind::Unknown: return "Unknown";
  }
  return "Unknown";
}

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // All three digits must be present and octal; a cut-off or malformed escape is copied as it
    // stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) &&
        oct(s[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The fields are views into `line`, so they are valid only while the mountinfo text lives. Runs of
// blanks yield no empty fields, which keeps the field indexes fixed.
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool starts_with_path(const std::string& path, const std::string& mount) {
  // Handled apart because the boundary test below would look at path[1], which is 'h' for "/home"
  // and not a slash.
  if (mount == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, mount.size(), mount) != 0) return false;
  // Matches whole components only: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab".
  return path.size() == mount.size() || path[mount.size()] == '/';
}

std::optional<MountEntry> mount_of(const fs::path& p, std::string_view mountinfo) {
  auto existing = nearest_existing(p);
  if (!existing) return std::nullopt;
  std::error_code ec;
  fs::path canon = fs::canonical(*existing, ec);
  if (ec) return std::nullopt;
  const std::string text = canon.string();
  std::optional<MountEntry> best;
  // The longest mount point wins; on equal length the later entry (mounted on top).
  for (auto& m : parse_mountinfo(mountinfo))
    if (starts_with_path(text, m.mount_point) && (!best || m.mount_point.size() >= best->mount_point.size()))
      best = m;
  if (best) return best;
  // No entry holds it: the table hides the mount of this process's root (a
  // chroot into a plain folder). The path is on the root's file system, whose
  // type the table does not tell; its device numbers are the path's own.
  struct stat st {};
  if (::stat(canon.c_str(), &st) != 0) return std::nullopt;
  // fs_type stays empty, so the caller's network test fails and the device numbers alone decide
  // the kind.
  MountEntry root;
  root.mount_point = "/";
  root.major = ::major(st.st_dev);
  root.minor = ::minor(st.st_dev);
  return root;
}

std::string read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// None (missing file or no number) differs from a flag of 0: only none makes the caller try the
// parent disk.
std::optional<bool> read_flag(const fs::path& file) {
  std::ifstream in(file);
  int v = 0;
  if (!(in >> v)) return std::nullopt;
  return v != 0;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto fields = split_ws(text.substr(pos, end - pos));
    // Advanced before the checks below, so that a skipped line cannot be read again.
    pos = end + 1;
    // id parent maj:min root mount-point options [optional...] - type source super-options
    if (fields.size() < 7) continue;
    // The optional fields vary in number, so the type is found from the dash. In "36 35 98:0 /
    // /mnt rw - ext4 ..." the dash is at index 6 and the type at 7.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    MountEntry e;
    e.mount_point = unescape(fields[4]);
    e.fs_type = std::string(fields[dash + 1]);
    auto dev = fields[2];
    auto colon = dev.find(':');
    if (colon != std::string_view::npos) {
      e.major = static_cast<unsigned>(std::strtoul(std::string(dev.substr(0, colon)).c_str(), nullptr, 10));
      e.minor = static_cast<unsigned>(std::strtoul(std::string(dev.substr(colon + 1)).c_str(), nullptr, 10));
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool is_network_fs_type(std::string_view t) {
  static constexpr std::string_view kNetwork[] = {"nfs",    "nfs4",          "cifs",          "smb3",  "smbfs",
                                                  "ncpfs",  "afs",           "ceph",          "9p",    "fuse.sshfs",
                                                  "fuse.rclone", "fuse.davfs2", "davfs",      "glusterfs", "fuse.glusterfs",
                                                  "lustre", "gfs2",          "ocfs2",         "coda"};
  for (auto n : kNetwork)
    if (t == n) return true;
  return false;
}

std::optional<fs::path> nearest_existing(const fs::path& p) {
  std::error_code ec;
  fs::path cur = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (fs::exists(cur, ec)) return cur;
    // The root is its own parent, so without this stop the loop would never end.
    if (!cur.has_relative_path()) return std::nullopt;
    cur = cur.parent_path();
  }
}

VolumeKind volume_kind(const fs::path& p) { return volume_kind_by_table(p, read_mountinfo()); }

VolumeKind volume_kind_by_table(const fs::path& p, std::string_view mountinfo) {
  auto m = mount_of(p, mountinfo);
  if (!m) return VolumeKind::Unknown;
  // Must come before the test for major 0: network mounts such as NFS have no block device either
  // and would pass as Internal.
  if (is_network_fs_type(m->fs_type)) return VolumeKind::Network;
  if (m->major == 0) return VolumeKind::Internal;  // tmpfs, overlay and other volumes without a block device
  const fs::path dev = fs::path("/sys/dev/block") / (std::to_string(m->major) + ":" + std::to_string(m->minor));
  // A partition has no flag of its own: its disk (the parent folder) carries it.
  auto flag = read_flag(dev / "removable");
  // The "major:minor" entry is a link into the device tree, and the kernel follows it before
  // applying "..". Normalizing this path as text would lead to /sys/dev/block/removable instead.
  if (!flag) flag = read_flag(dev / ".." / "removable");
  if (!flag) return VolumeKind::Internal;
  return *flag ? VolumeKind::Removable : VolumeKind::Internal;
}

}  // namespace corvane::audio::persistence
