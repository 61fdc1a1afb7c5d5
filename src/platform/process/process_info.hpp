#pragma once
// What /proc tells about another process of this machine: its executable,
// its start time and its parent. Plain reads, any thread; a process that
// ended, or one this user may not inspect, answers an error or nothing.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace corvane::platform::process {

// The executable of `pid` (/proc/<pid>/exe; " (deleted)" removed when the
// file was replaced since the process started).
[[nodiscard]] Result<std::filesystem::path> executable_path(pid_t pid);

// The fields of /proc/<pid>/stat this program reads.
struct ProcessStat {
  pid_t parent = 0;
  // Clock ticks after boot at which the process started (field 22): equal for
  // the life of one process, different once its id is reused.
  std::uint64_t start_ticks = 0;
};
std::optional<ProcessStat> read_stat(pid_t pid);
// The stat line's fields, or nothing when it does not read (the command name
// in parentheses may hold blanks and parentheses).
std::optional<ProcessStat> parse_stat_line(std::string_view line);

// Whether `pid` is `ancestor` or one of its descendants (walks the parent
// chain; a chain that cannot be read ends the walk with false).
bool is_same_or_descendant(pid_t pid, pid_t ancestor);

}  // namespace corvane::platform::process
