#pragma once
// Which gateway `corvane-pro` talks to, with which bearer credential, and
// the guard that keeps credentials where they belong. Resolved once per run
// by the entry (cli/entry.hpp) into the `GatewayClient` record.
//
// Sources, first match wins: the server is `--server`, else
// CORVANE_PRO_SERVER (also when empty), else this computer at the port the
// desktop program's gateway settings in its data folder name (8420 when
// they name none); the
// credential is `--token-file`, else CORVANE_PRO_TOKEN, else the desktop
// program's loopback token file `gateway-token` in its data folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::cli {

inline constexpr const char* kDefaultServer = "http://127.0.0.1:8420";

std::string resolve_server(const std::optional<std::string>& server_flag);
// "http://127.0.0.1:{port}" with the `port` of gateway_config.json in the
// data folder; kDefaultServer when the file is missing, unreadable, or names
// no valid port (the gateway then listens on its default port too).
std::string default_server();
// May print a line on standard error saying why a credential that was given
// (or the loopback token file that is there) is not sent.
std::optional<std::string> resolve_credential(const std::optional<std::string>& token_file);
// The trimmed content, or why there is no token in it (its message reads
// after "could not be read (": NotFound when the file is missing or blank;
// refused when it is not a regular file (RegularFile: a FIFO, a device),
// holds more than 4096 bytes, is not UTF-8 or its token holds a control
// character).
[[nodiscard]] Result<std::string> read_token_file(const std::filesystem::path& path);
// The loopback token file; fails when there is no data folder (no
// working-directory fallback: a file planted there must never be read).
[[nodiscard]] Result<std::filesystem::path> gateway_token_path();
// `--token-file` given, or CORVANE_PRO_TOKEN set (also when empty).
bool explicit_credential_given(const std::optional<std::string>& token_file);
// Nothing when the request may go out; otherwise the refusal text. The
// built-in credential goes only to this computer, and no credential crosses
// the network over plain http.
std::optional<std::string> credential_guard(const std::string& server, bool explicit_credential, bool credential_present);

// Whether the URL's host is this computer: localhost (any case),
// 127.0.0.0/8 or [::1].
bool is_loopback_server(std::string_view url);
// Whether a request to the URL would travel over plain http to another
// computer (anything that is not https:// and not loopback).
bool is_plain_http_remote(std::string_view url);

// An environment variable that exists and holds valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace corvane::cli
