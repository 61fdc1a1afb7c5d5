// `install-cli`: copies the running program into a folder on the PATH.
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/commands/commands.hpp"
#include "cli/connection.hpp"
#include "core/atomic_file.hpp"
#include "core/paths.hpp"

namespace corvane::cli::commands {

namespace fs = std::filesystem;

namespace {

// Component-wise comparison: repeated and trailing separators do not matter.
bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
      if (!c.empty() && c != "/") out.push_back(c.string());
    return std::make_pair(p.is_absolute(), out);
  };
  return parts(a) == parts(b);
}

bool on_path(const fs::path& dir) {
  const std::string path = env_text("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto colon = path.find(':', start);
    const std::string piece = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!piece.empty() && same_path(fs::path(piece), dir)) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

}  // namespace

int run_install_cli(const std::optional<std::string>& dir, bool force, bool copy, const OutputMode& mode) {
  (void)copy;  // the program file is always copied
  constexpr unsigned kProgramMode = 0755;
  // The running program's own file, readable through /proc even when its path
  // now names another file.
  const fs::path running = "/proc/self/exe";
  std::error_code ec;
  if (fs::read_symlink(running, ec).empty() || ec) return report_failure(mode, "cannot locate the running binary: " + ec.message());
  fs::path target_dir;
  if (dir) {
    target_dir = *dir;
  } else {
    auto home = home_dir();
    if (!home) return report_failure(mode, "cannot determine home directory; pass --dir");
    target_dir = *home / ".local" / "bin";
  }
  fs::create_directories(target_dir, ec);
  if (ec) return report_failure(mode, fmt::format("failed to create {}: {}", target_dir.string(), ec.message()));
  const fs::path target = target_dir / "corvane-pro";
  const auto existing = fs::symlink_status(target, ec).type();
  if (existing != fs::file_type::not_found && !ec) {
    // The target is this very program (the installed copy run again, or a
    // link to the running file): replacing it would only risk losing it.
    if (std::error_code same_ec; fs::equivalent(running, target, same_ec) && !same_ec) {
      if (!mode.quiet) print_out(fmt::format("{} is already this program (the one running now); nothing was changed", target.string()));
      return 0;
    }
    if (!force) return report_failure(mode, target.string() + " already exists; pass --force to overwrite");
    if (existing == fs::file_type::directory)
      return report_failure(mode, fmt::format("failed to remove existing {}: Is a directory (os error 21)", target.string()));
  }
  // The new file is written beside the target and renamed over it: the old
  // one stays in place until the new one is whole.
  auto program = read_file(running);
  if (!program) return report_failure(mode, fmt::format("failed to copy to {}: {}", target.string(), program.error().message));
  AtomicWriteOptions options;
  options.mode = kProgramMode;
  if (auto written = write_file_atomically(target, *program, options); !written)
    return report_failure(mode, fmt::format("failed to copy to {}: {}", target.string(), written.error().message));
  if (!mode.quiet) {
    std::string out = fmt::format("installed corvane-pro (copied) at {}", target.string());
    if (!on_path(target_dir))
      out += fmt::format("\nnote: {} is not on your PATH. Add it, e.g. in your shell profile:\n  export PATH=\"{}:$PATH\"",
                         target_dir.string(), target_dir.string());
    print_out(out);
  }
  return 0;
}

}  // namespace corvane::cli::commands
