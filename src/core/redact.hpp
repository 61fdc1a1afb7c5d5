#pragma once
// Redaction helpers: every log line that carries user text, paths, URLs or
// device names passes through these before it is logged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// User-folder names, network hosts and meeting titles in paths and texts.
std::string redact_for_log(std::string_view text);
std::string redact_path_for_log(const std::filesystem::path& path);
// API keys, bearer tokens and long tokens become "[redacted]".
std::string redact_secrets(std::string_view text);
// One URL without credentials, query and fragment.
std::string redact_url(std::string_view url);
// Every URL inside a longer text.
std::string redact_urls(std::string_view text);
// A free-form value as one space-free token for key=value log lines.
std::string sanitize_log_value(std::optional<std::string_view> value, std::string_view fallback);
// "dev#" and eight lower-case hex digits (FNV-1a 32 of the name).
std::string pseudonymize_device_name(std::string_view name);
// A request path with its user-supplied segments redacted (gateway audit log).
std::string redact_path_segments(std::string_view path);
// An optional user text for display in logs: masked, never the text itself.
std::string format_optional_display(const std::optional<std::string>& value);

}  // namespace corvane
