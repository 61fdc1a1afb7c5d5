#pragma once
// Redaction helpers: every log line that carries user text, paths, URLs or
// device names passes through these before it is logged. The log formatter
// applies redact_log_message, redact_urls and redact_secrets once more to
// every line.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// User-folder names, network hosts and meeting titles in paths and texts.
std::string redact_for_log(std::string_view text);
// The path as text (invalid UTF-8 becomes U+FFFD), then redact_for_log.
std::string redact_path_for_log(const std::filesystem::path& path);
// API keys, bearer tokens and long tokens become "[redacted]".
std::string redact_secrets(std::string_view text);
// One URL without credentials, query and fragment.
std::string redact_url(std::string_view url);
// Every URL inside a longer text.
std::string redact_urls(std::string_view text);
// A free-form value as one space-free token (at most 120 characters) for
// key=value log lines; `fallback` when nothing is left.
std::string sanitize_log_value(std::optional<std::string_view> value, std::string_view fallback);
// "dev#" and eight lower-case hex digits (FNV-1a 32 of the name). Names longer
// than 4 bytes are remembered, so later log lines that carry the name show the
// placeholder instead.
std::string pseudonymize_device_name(std::string_view name);
// "<title:N chars>", N the number of characters of the title.
std::string redacted_title(std::string_view title);
// "None" for an absent value, else "Some(" + formatter(value) + ")". The
// formatter runs once for a present value.
using DisplayFormatter = std::string (*)(std::string_view);
std::string format_optional_display(std::optional<std::string_view> value,
                                    DisplayFormatter formatter = &redacted_title);

// Whether a configuration key names a secret whose value is withheld from
// readers (the gateway's configuration routes). Case folded in ASCII; a
// secret is a key containing "api_key", "apikey", "token", "secret",
// "password", "passphrase", "private", "signing", "hmac", "credential" or
// "cookie", or ending in "key" after something else ("signingKey",
// "hmac_key"). "key" alone is not.
bool is_secret_key_name(std::string_view key);

// Remembered device names and paths in a log message (used by the formatter).
std::string redact_log_message(std::string_view message);
// Renames "analytics" words to "metrics" (all three capitalisations).
std::string rename_analytics_to_metrics(std::string_view text);
// Target, source-file text and message of one record after the analytics
// renaming: target and file always, the message only for the analytics modules.
std::array<std::string, 3> redact_log_record(std::string_view target, std::string_view file,
                                             std::string_view message);

}  // namespace corvane
