#pragma once
// Output forms and the small helpers every command shares: a JSON answer
// printed as compact JSON (`--json`, members in key order), as a human form,
// or not at all (`--quiet`); errors always on standard error; tables; comma
// lists; text given inline or in a file; and the common run sequence of a
// command that sends one GET and prints its answer.
//
// Renderers return text and print nothing; the print functions add the one
// line feed that ends every printed text. Human text reaches the terminal
// only through `terminal_text`: titles, transcripts and error messages come
// from the gateway (and from whoever wrote to it), and a control sequence
// among them must not drive the user's terminal. A value placed in a row or
// a line of a human form goes through `line_text` first, so that a line
// break inside it cannot forge a row or a line of its own. JSON output is
// written as it stands (its strings escape their control characters).
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/gateway_client.hpp"
#include "core/result.hpp"

namespace corvane::cli {

struct OutputMode {
  bool json = false;   // wins over quiet
  bool quiet = false;
};

}  // namespace corvane::cli

namespace corvane::cli::commands {

using Renderer = std::function<std::string(const nlohmann::ordered_json&)>;

// The in-app place named by the reachability hints: the settings section the
// window calls "integrations".
inline constexpr const char* kSettingsPlace = "Corvane Pro > Settings > Integrations";
inline constexpr const char* kSettingsScreen = "integrations";
// The row of the program's built-in key there, as the gateway names it.
inline constexpr const char* kBuiltInKeyName = "Corvane Pro CLI";

// The text as a terminal may show it (text::shown_text): tabs and line feeds
// kept (CR LF as a line feed), every other C0 and C1 control character, DEL,
// every invisible format character but the two zero-width joiners (direction
// marks, overrides and isolates, zero-width spaces, the byte order mark,
// tags), the Unicode line and paragraph separators and invalid UTF-8 replaced
// by U+FFFD: a text's lines are only those its line feeds make.
std::string terminal_text(std::string_view text);
// A value shown inside one row or line of a human form: terminal_text, with
// line feeds and tabs replaced by U+FFFD too.
std::string line_text(std::string_view text);

// Human text on standard output / standard error, through terminal_text.
void print_out(std::string_view text);
void print_err(std::string_view text);
// JSON text on standard output, unchanged.
void print_json(std::string_view text);
// A value as compact JSON (keys sorted) on standard output, written out piece
// by piece rather than built whole first.
void print_json_value(const nlohmann::ordered_json& value);
// render_error of the message on standard error: JSON unchanged; human text
// on one line, through line_text, whatever the message holds (an error
// often echoes what a server or a user sent).
void print_error(const OutputMode& mode, std::string_view message);

std::string render_value(const OutputMode& mode, const nlohmann::ordered_json& value);
// One "key: value" line per member, in key order (strings bare, the rest
// compact JSON), each through line_text.
std::string object_lines(const nlohmann::ordered_json& object);
std::string render_error(const OutputMode& mode, std::string_view message);
// Every cell through line_text, columns as wide as their widest cell in
// bytes, padded in characters, separated by two blanks, no trailing blanks,
// no separator line.
std::string render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);
std::string format_table_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths);
std::vector<std::string> pad_cells(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths);

// The text of a member that is a JSON string, else "".
std::string str_field(const nlohmann::ordered_json& object, std::string_view key);
// str_field through line_text: the member as a row or a line shows it.
std::string shown_field(const nlohmann::ordered_json& object, std::string_view key);
// The member itself (no copy), or null when `object` is no object or lacks it.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, std::string_view key);
// The elements that are strings, in order.
std::vector<std::string> json_string_items(const nlohmann::ordered_json& array);
std::string join(const std::vector<std::string>& items, std::string_view separator);
// Split at ",", trimmed, empty pieces dropped, order kept.
std::vector<std::string> split_list(std::string_view text);
// The inline text, else the file's whole content ("failed to read {path}: {reason}").
[[nodiscard]] Result<std::string> text_or_file(const std::optional<std::string>& inline_text,
                                               const std::optional<std::string>& file);
// The error's text with what the server said (its message) on one line, for
// a human form that puts it among lines of its own.
std::string shown_error_text(const ClientError& error);
// Two lines for Connect and Denied failures (the server's message on the
// first, through line_text); nothing for the other kinds.
std::optional<std::string> reachability_hint(const ClientError& error);

std::string url_of(const GatewayClient& client, std::string_view path);
// Prints the error's text on standard error; its exit status.
int report_client_error(const OutputMode& mode, const ClientError& error);
// Prints a local refusal on standard error; 1.
int report_failure(const OutputMode& mode, std::string_view message);
// JSON mode: the answer; human mode: the renderer's text; quiet: nothing.
int print_answer(const OutputMode& mode, const nlohmann::ordered_json& answer, const Renderer& render);

// GET the path and print the answer.
int get_and_print(const GatewayClient& client, const OutputMode& mode, const std::string& path, const Renderer& render,
                  const CallOptions& options = {});
// POST a body; the human form is a fixed message.
int post_and_report(const GatewayClient& client, const OutputMode& mode, const std::string& path,
                    const nlohmann::ordered_json& body, const std::string& message);

}  // namespace corvane::cli::commands
