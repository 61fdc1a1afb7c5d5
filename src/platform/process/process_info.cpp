/*
 * Answers questions about a process from its /proc entries, keeping no state. `parse_stat_line`
 * works on text alone; `read_stat` feeds it the live file, and the ancestry walk calls `read_stat`
 * once for each step up.
 */
#include "platform/process/process_info.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include "core/atomic_file.hpp"

namespace corvane::platform::process {

namespace fs = std::filesystem;

namespace {
// Parent chains are short; a cycle or a very deep chain ends the walk.
constexpr int kMaxChainLength = 128;
constexpr std::string_view kDeletedSuffix = " (deleted)";
}  // namespace

Result<fs::path> executable_path(pid_t pid) {
  if (pid <= 0) return Error::invalid("no process id");
  std::error_code ec;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return Error::io("cannot read the executable of process " + std::to_string(pid) + ": " + ec.message());
  std::string text = target.string();
  // The kernel appends this suffix to the link's target once the file is unlinked; a target made
  // up of the suffix alone is left as it is.
  if (text.size() > kDeletedSuffix.size() && text.ends_with(kDeletedSuffix))
    text.resize(text.size() - kDeletedSuffix.size());
  if (text.empty()) return Error::io("process " + std::to_string(pid) + " has no executable");
  return fs::path(text);
}

std::optional<ProcessStat> parse_stat_line(std::string_view line) {
  // The last parenthesis ends the name, even in "42 (a) b) S 1", where the rest is " S 1".
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // Fields after the command name, starting with field 3 (the state).
  int field = 3;
  ProcessStat st;
  bool have_parent = false, have_start = false;
  std::size_t pos = 0;
  // In that rest "S" is field 3 and "1" is field 4, the parent. The loop stops once field 22 is
  // read too.
  while (pos < rest.size() && !(have_parent && have_start)) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view tok = rest.substr(pos, end - pos);
    if (field == 4) {
      long long v = 0;
      if (std::from_chars(tok.data(), tok.data() + tok.size(), v).ec != std::errc()) return std::nullopt;
      st.parent = static_cast<pid_t>(v);
      have_parent = true;
    } else if (field == 22) {
      std::uint64_t v = 0;
      if (std::from_chars(tok.data(), tok.data() + tok.size(), v).ec != std::errc()) return std::nullopt;
      st.start_ticks = v;
      have_start = true;
    }
    ++field;
    pos = end;
  }
  // A line that ends before field 22 gives nothing rather than a half-filled result.
  if (!have_parent || !have_start) return std::nullopt;
  return st;
}

std::optional<ProcessStat> read_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  return parse_stat_line(*text);
}

bool is_same_or_descendant(pid_t pid, pid_t ancestor) {
  // With 300 a child of 200 and 200 a child of 100, asking for ancestor 100 succeeds on the third
  // pass. The top of a chain has parent 0, which ends the loop, so an ancestor of 0 or below never
  // matches.
  for (int i = 0; i < kMaxChainLength && pid > 0; ++i) {
    if (pid == ancestor) return true;
    auto st = read_stat(pid);
    if (!st || st->parent == pid) return false;
    pid = st->parent;
  }
  return false;
}

}  // namespace corvane::platform::process
