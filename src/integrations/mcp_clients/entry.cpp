/*
 * Turns a companion path, a token file and a port into a registration in one of two ways, chosen
 * by the type the target variant holds. JSON targets go through update_client_config, which reads,
 * parses, applies the caller's change in memory, writes a temporary file, compares and renames.
 * CLI targets become argument vectors handed to the lookup and runner the caller passes in. Both
 * ways take their arguments from mcp_entry_args, so the companion is started alike however it was
 * registered.
 */
#include "integrations/mcp_clients/entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/atomic_file.hpp"
#include "core/child_process.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "core/unicode_text.hpp"

namespace corvane::integrations::mcp_clients {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr int kUpdateAttempts = 5;

// The file's bytes; nothing when it does not exist. Anything else that
// cannot be read (a folder in its place, no permission) is a failure, never
// an empty file.
Result<std::optional<std::string>> read_bytes(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (bytes) return std::optional<std::string>(std::move(bytes).value());
  const int err = bytes.error().os_error;
  // ENOTDIR means a parent in the path is a plain file, so the configuration cannot exist there
  // either; both codes give "no file" rather than a failure.
  if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>{};
  return Error::io("cannot read " + path.string() + ": " + (err ? std::strerror(err) : bytes.error().message));
}

// `path` serves the error messages only; the content comes from `bytes`. Text that is present but
// malformed is an error, not an empty object, because the caller would otherwise write a nearly
// empty file over the user's settings.
Result<json> parse_config(const fs::path& path, const std::optional<std::string>& bytes) {
  if (!bytes) return json::object();
  std::string_view text = *bytes;
  if (!text::is_valid_utf8(text)) return Error::io("cannot read " + path.string() + ": stream did not contain valid UTF-8");
  // The mark is dropped before the blank test, so a file holding just EF BB BF 0A is reduced to a
  // newline and counts as empty.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object();
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Error::invalid(path.string() + " is not valid JSON: " + e.what());
  }
}

// Writes the temporary sibling: the target's permissions when it exists
// (0600 for a new file), flushed to disk before the caller renames it.
Status write_temp(const fs::path& temp, const fs::path& target, const std::string& text) {
  struct stat st {};
  // Masking with 0777 carries over the permission bits alone: a target of mode 0100644 gives 0644.
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  // O_NOFOLLOW makes the open fail when a symbolic link sits at the temporary name, instead of
  // writing through it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::io("failed to write " + temp.string() + ": " + std::strerror(errno));
  // The error number arrives by value, so it is captured before close and unlink can overwrite
  // errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error::io("failed to write " + temp.string() + ": " + std::strerror(err));
  };
  // The mode given to open is subject to the umask and ignored for a file that already exists, so
  // the exact mode is set here, before any content is written.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may take only part of the text: if 4096 of 10000 bytes go out, the next round starts
    // at offset 4096 with 5904 left.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  ::close(fd);
  return ok_status();
}

// Makes the rename itself durable, since the new name lives in the folder and not in the file.
// Best effort: the file is already replaced by then, so a failure here is not reported.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

std::vector<std::string> cli_add_args(const CliTarget& t, const std::string& companion, const std::string& token_file,
                                      std::uint16_t port) {
  std::vector<std::string> args{"mcp", "add", kServerName};
  args.insert(args.end(), t.extra_args.begin(), t.extra_args.end());
  args.insert(args.end(), {"--", companion});
  const auto entry = mcp_entry_args(token_file, port);
  args.insert(args.end(), entry.begin(), entry.end());
  return args;
}

std::vector<std::string> cli_remove_args(const CliTarget& t) {
  std::vector<std::string> args{"mcp", "remove", kServerName};
  args.insert(args.end(), t.extra_args.begin(), t.extra_args.end());
  return args;
}

}  // namespace

std::vector<std::string> mcp_entry_args(const std::string& token_file, std::uint16_t port) {
  return {"mcp", "--server", "http://127.0.0.1:" + std::to_string(port), "--token-file", token_file};
}

// mcp_refresh_clients compares this value with the stored entry to decide whether to rewrite it,
// so a change of shape here makes the next refresh rewrite existing entries that name a token
// file.
json mcp_entry(const std::string& companion, const std::string& token_file, std::uint16_t port) {
  return json{{"args", mcp_entry_args(token_file, port)}, {"command", companion}};
}

Result<json> read_client_config(const fs::path& path) {
  CORVANE_TRY(bytes, read_bytes(path));
  return parse_config(path, bytes);
}

// Both checks come before the entry is set, so a root or section of the wrong type is reported and
// not overwritten. A section that is present but null also fails; only a missing one is created.
Status upsert_mcp_server_entry(json& config, const std::string& key, const std::string& companion,
                               const std::string& token_file, std::uint16_t port) {
  if (!config.is_object()) return Error::invalid("config root is not a JSON object");
  if (!config.contains(key)) config[key] = json::object();
  if (!config[key].is_object()) return Error::invalid(key + " is not a JSON object");
  // Replaces the entry as a whole: members added to it by hand are lost, while other servers under
  // the same key stay.
  config[key][kServerName] = mcp_entry(companion, token_file, port);
  return ok_status();
}

// Non-ASCII text is written as it is, and bytes that are not valid UTF-8, which a path may
// contain, become the replacement character instead of making dump throw.
std::string serialize_client_config(const json& config) {
  // The whole file is rewritten with sorted keys.
  return with_sorted_keys(config).dump(2, ' ', false, json::error_handler_t::replace);
}

// Renaming onto the link itself would replace it with a plain file and leave its target stale. A
// link in /a/b to ../c/mcp.json gives /a/b/../c/mcp.json. If the link cannot be read, the path is
// used unchanged.
fs::path config_write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  const fs::path stored = fs::read_symlink(path, ec);
  if (ec) return path;
  // A relative link target names a place relative to the link's folder, not
  // to this process's working directory.
  return stored.is_absolute() ? stored : path.parent_path() / stored;
}

// `change` may run up to five times, each time on a freshly parsed configuration, so it must not
// count on the effects of an earlier call.
Status update_client_config(const fs::path& path, const ConfigChange& change) {
  const fs::path target = config_write_target(path);
  for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
    CORVANE_TRY(before, read_bytes(target));
    CORVANE_TRY(config, parse_config(path, before));
    // A failure from `change` returns before any folder or file is created; mcp_refresh_clients
    // uses this to back out when the entry has gone.
    CORVANE_CHECK(change(config));
    const std::string text = serialize_client_config(config);
    // A missing client folder in the user's home (~/.cursor, ~/.config/Claude)
    // is made owner-only: it will hold the path of a key file.
    if (auto made = create_private_dirs(target.parent_path()); !made)
      return Error::io("cannot create " + target.parent_path().string() + ": " + made.error().message);
    fs::path temp = target;
    // A sibling stays on the target's file system, which rename needs to swap the file in one
    // step. For process 4321, mcp.json gives mcp.json.tmp.4321.
    temp.replace_extension("json.tmp." + std::to_string(::getpid()));
    CORVANE_CHECK(write_temp(temp, target, text));
    // The client may have rewritten its file while we worked: start over
    // from its content rather than replace it.
    auto now = read_bytes(target);
    // Both sides are optionals, so a file that appeared or vanished meanwhile counts as changed,
    // just like one with different bytes.
    if (!now || *now != before) {
      ::unlink(temp.c_str());
      if (!now) return now.error();
      continue;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return Error::io("failed to finalize " + target.string() + ": " + std::strerror(err));
    }
    sync_folder(target.parent_path());
    return ok_status();
  }
  return Error::conflict(target.string() + " kept changing while it was being updated; try again");
}

// The checks run from the outside in because reading a missing key of a const JSON object with []
// is undefined. An entry of an unexpected shape still counts as present, only without a token
// file.
EntryStatus mcp_entry_status_in_json(const json& config, const std::string& key) {
  EntryStatus out;
  if (!config.is_object() || !config.contains(key) || !config[key].is_object() || !config[key].contains(kServerName))
    return out;
  out.present = true;
  const json& entry = config[key][kServerName];
  if (!entry.is_object() || !entry.contains("args") || !entry["args"].is_array()) return out;
  const json& args = entry["args"];
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--token-file") {
      // With the arguments from mcp_entry_args the flag sits at index 3 and the path at 4. A flag
      // that comes last, or is followed by something other than a string, leaves token_file empty.
      if (i + 1 < args.size() && args[i + 1].is_string()) out.token_file = args[i + 1].get<std::string>();
      break;
    }
  }
  return out;
}

bool mcp_entry_present_in_text(const std::string& text, McpClientId id) {
  if (id == McpClientId::Codex) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto b = line.find_first_not_of(" \t\r\n\f\v");
      const auto e = line.find_last_not_of(" \t\r\n\f\v");
      // The whole trimmed line must match, so a sub-table such as [mcp_servers.corvane.env] is not
      // taken for the entry.
      if (b != std::string::npos && line.substr(b, e - b + 1) == "[mcp_servers.corvane]") return true;
    }
    return false;
  }
  if (id == McpClientId::ClaudeCode) {
    // Exceptions are switched off here: malformed text gives a discarded value, which counts as no
    // entry.
    json parsed = json::parse(text, nullptr, false);
    return !parsed.is_discarded() && mcp_entry_status_in_json(parsed, "mcpServers").present;
  }
  return false;
}

Status run_cli_command(const fs::path& program, const std::vector<std::string>& args) {
  RunLimits limits;
  limits.timeout = kClientProgramLimit;
  auto run = run_child(ChildCommand{program.string(), args}, std::nullopt, limits);
  if (!run) return Error::failed("failed to run " + program.string() + ": " + run.error().message);
  // Checked before the exit code, so a program stopped at the limit is reported as timed out and
  // not by its exit status.
  if (run->timed_out) return Error::timed_out(program.string() + " timed out");
  if (run->exit_code == 0) return ok_status();
  return Error::failed(std::string(text::trim(text::utf8_lossy(run->err))));
}

Status install_mcp_entry(const McpClientTarget& target, const std::string& companion, const std::string& token_file,
                         std::uint16_t port, const ProgramLookup& lookup, const CommandRunner& runner) {
  if (const auto* cli = std::get_if<CliTarget>(&target)) {
    auto program = lookup(cli->program);
    if (!program) return Error::not_found("cannot find the " + cli->program + " CLI");
    const auto add = cli_add_args(*cli, companion, token_file, port);
    // The error of this first attempt is dropped; if the second add fails too, its error is the
    // one returned. With run_cli_command as the runner, the three runs can take up to 45 s
    // together.
    if (runner(*program, add)) return ok_status();
    // An older registration under the same name: take it out and add again.
    (void)runner(*program, cli_remove_args(*cli));
    return runner(*program, add);
  }
  const auto& file = std::get<JsonFileTarget>(target);
  return update_client_config(file.path, [&](json& config) {
    return upsert_mcp_server_entry(config, file.key, companion, token_file, port);
  });
}

Status remove_mcp_entry(const McpClientTarget& target, const std::optional<fs::path>& own_file, McpClientId id,
                        const ProgramLookup& lookup, const CommandRunner& runner) {
  if (const auto* cli = std::get_if<CliTarget>(&target)) {
    if (own_file) {
      auto bytes = read_bytes(*own_file);
      // Only a file that was read and lacks the entry ends the work here. A missing or unreadable
      // file proves nothing, so the client's program is still asked to remove it.
      if (bytes && *bytes && !mcp_entry_present_in_text(**bytes, id)) return ok_status();
    }
    auto program = lookup(cli->program);
    if (!program) return Error::not_found("cannot find the " + cli->program + " CLI");
    return runner(*program, cli_remove_args(*cli));
  }
  const auto& file = std::get<JsonFileTarget>(target);
  std::error_code ec;
  // Without this check the update would treat the missing file as an empty object and create it.
  if (!fs::exists(file.path, ec) || ec) return ok_status();
  return update_client_config(file.path, [&](json& config) {
    if (config.is_object() && config.contains(file.key) && config[file.key].is_object()) config[file.key].erase(kServerName);
    return ok_status();
  });
}

Result<std::string> locate_companion_executable() {
  std::error_code ec;
  // The link names the running binary itself, so the result depends neither on the working
  // directory nor on how the program was started.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::unavailable("cannot resolve the app binary path: " + ec.message());
  if (!self.has_parent_path()) return Error::unavailable("app binary has no parent directory");
  const fs::path companion = self.parent_path() / "corvane-pro";
  struct stat st {};
  if (::stat(companion.c_str(), &st) != 0)
    return Error::not_found(
        "the bundled MCP helper (corvane-pro) was not found next to the app; the packaged build may be incomplete");
  return text::utf8_lossy(companion.string());
}

// The sense is the reverse of a Status: a returned value is the failure, and install_steps stops
// on it before any token is minted.
std::optional<std::string> probe_companion(const std::string& companion) {
  RunLimits limits;
  limits.timeout = kCompanionProbeLimit;
  auto run = run_child(ChildCommand{companion, {"--version"}}, std::nullopt, limits);
  if (!run) return "the bundled MCP helper could not start: failed to run " + companion + ": " + run.error().message;
  if (run->timed_out) return "the bundled MCP helper could not start: " + companion + " timed out";
  if (run->exit_code != 0)
    return std::string("the bundled MCP helper could not start (non-zero exit); the packaged build may be incomplete");
  return std::nullopt;
}

}  // namespace corvane::integrations::mcp_clients
