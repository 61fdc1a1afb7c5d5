// `install-cli`: copies the running program into a folder on the PATH.
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/commands/commands.hpp"
#include "cli/connection.hpp"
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
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return report_failure(mode, "cannot locate the running binary: " + ec.message());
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
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
    if (!force) return report_failure(mode, target.string() + " already exists; pass --force to overwrite");
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
      if (fs::is_directory(fs::symlink_status(target, ec)) || !fs::remove(target, ec) || ec)
        return report_failure(mode, fmt::format("failed to remove existing {}: {}", target.string(),
                                                ec ? ec.message() : "Is a directory (os error 21)"));
    }
  }
  fs::copy_file(self, target, fs::copy_options::none, ec);
  if (ec) return report_failure(mode, fmt::format("failed to copy to {}: {}", target.string(), ec.message()));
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
