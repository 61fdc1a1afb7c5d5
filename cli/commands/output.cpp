/*
 * Turns gateway answers, errors and tables into text and writes it to standard output or standard
 * error. A GET runs from get_and_print through url_of and get_json; a failure goes to
 * report_client_error, which prints it and picks the exit status, a success to print_answer, which
 * chooses JSON, the renderer's text or nothing. Human forms clean single values with line_text
 * while they are built, and terminal_text covers the whole text just before write_line sends it.
 * Calls share no state except the constant null that member hands out.
 */
#include "cli/commands/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/records.hpp"
#include "core/unicode_text.hpp"

namespace corvane::cli::commands {

using json = nlohmann::ordered_json;

namespace {

// The size is passed on because a string_view need not end in a NUL. The flush matters when the
// stream is a pipe, which is fully buffered: a script sees the text at once, even if the command
// then waits.
void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

// Line feeds and tabs are the layout of a whole human form; inside one value
// of it they would start a row or a line that the value made up.
std::string terminal_text(std::string_view text) { return text::shown_text(text, text::Breaks::Kept); }

std::string line_text(std::string_view text) { return text::shown_text(text, text::Breaks::StandIn); }

void print_out(std::string_view text) { write_line(stdout, terminal_text(text)); }

void print_err(std::string_view text) { write_line(stderr, terminal_text(text)); }

void print_json_value(const json& value) {
  // The callback gets bare pieces with no line feed, so the one that ends the output is added
  // after the last piece.
  write_sorted_json(value, -1, [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_json(std::string_view text) { write_line(stdout, text); }

void print_error(const OutputMode& mode, std::string_view message) {
  if (mode.json)
    write_line(stderr, render_error(mode, message));
  else
    print_err(render_error(mode, line_text(message)));
}

// Only the message is cleaned, in a copy; text() then builds the full wording around it, so breaks
// that text() itself adds survive.
std::string shown_error_text(const ClientError& error) {
  ClientError shown = error;
  shown.message = line_text(error.message);
  return shown.text();
}

// The order of the tests is the rule: json wins over quiet, and a top-level string comes out bare,
// without JSON quotes. Numbers, arrays, booleans and null fall through to compact JSON.
std::string render_value(const OutputMode& mode, const json& value) {
  if (mode.json) return compact(value);
  if (mode.quiet) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return object_lines(value);
  return compact(value);
}

std::string object_lines(const json& object) {
  // The members in byte-wise key order, whatever order the answer gave them.
  std::vector<json::const_iterator> members;
  // Iterators are sorted instead of copied members, so `object` must stay unchanged until the loop
  // below ends. The argument must be an object, since key() throws for other JSON types;
  // render_value tests that first.
  for (auto it = object.begin(); it != object.end(); ++it) members.push_back(it);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
  std::string out;
  for (const auto& it : members) {
    if (!out.empty()) out += '\n';
    out += line_text(it.key()) + ": " + line_text(it->is_string() ? it->get<std::string>() : compact(*it));
  }
  return out;
}

std::string render_error(const OutputMode& mode, std::string_view message) {
  if (mode.json) return compact(json{{"error", std::string(message)}});
  return "error: " + std::string(message);
}

// Stops at the shorter of the two lists, so cells beyond the last width are dropped. A cell longer
// than its width is kept whole: the test before the subtraction keeps the unsigned difference from
// wrapping to a huge count.
std::vector<std::string> pad_cells(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
    const std::size_t chars = text::char_count(cells[i]);
    out.push_back(cells[i] + std::string(widths[i] > chars ? widths[i] - chars : 0, ' '));
  }
  return out;
}

std::string format_table_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  // The last column is padded like the others, and an empty last cell is nothing but blanks, so
  // the end of the line is stripped after joining.
  std::string line = join(pad_cells(cells, widths), "  ");
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

std::string render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  // One row per entry, whatever its cells hold.
  auto shown = [](const std::vector<std::string>& cells) {
    std::vector<std::string> out;
    out.reserve(cells.size());
    for (const auto& c : cells) out.push_back(line_text(c));
    return out;
  };
  // Cells are cleaned before they are measured because line_text can change their length: one
  // control byte becomes U+FFFD, which takes three bytes.
  const std::vector<std::string> head = shown(headers);
  std::vector<std::vector<std::string>> body;
  body.reserve(rows.size());
  for (const auto& row : rows) body.push_back(shown(row));
  std::vector<std::size_t> widths;
  // The headers fix the number of columns. Widths count bytes, which are never fewer than
  // characters, so every cell fits: for "é" and "ab" the width is 2, and pad_cells adds one blank
  // to "é" and none to "ab".
  for (const auto& h : head) widths.push_back(h.size());
  for (const auto& row : body)
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  std::string out = format_table_row(head, widths);
  for (const auto& row : body) out += "\n" + format_table_row(row, widths);
  return out;
}

// A missing member and one of another type look the same to the caller: {"id": 7} gives "" for
// "id", not "7".
std::string str_field(const json& object, std::string_view key) {
  const json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string shown_field(const json& object, std::string_view key) { return line_text(str_field(object, key)); }

const json& member(const json& object, std::string_view key) {
  // Static because a reference to it is returned. A found member is likewise a reference into
  // `object`, so the result must not outlive the object passed in.
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : kNull;
}

std::vector<std::string> json_string_items(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Tests the index, not whether `out` is empty, so an empty first item still gets its
    // separator: "" and "x" joined by "," give ",x".
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `start` may equal the size after a trailing comma: "a," reaches 2, where substr is still valid
  // and gives an empty piece, which is dropped, and the missing comma ends the loop.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::string> text_or_file(const std::optional<std::string>& inline_text, const std::optional<std::string>& file) {
  // An inline value wins even when it is empty or a file is named too; the file is then not
  // opened.
  if (inline_text) return *inline_text;
  if (!file) return Error::invalid("either an inline value or --file must be given");
  std::ifstream in(*file, std::ios::binary);
  if (!in) return Error::io(fmt::format("failed to read {}: {}", *file, std::strerror(errno)));
  std::ostringstream buf;
  // Inserting an empty file's buffer sets failbit on `buf`, which is not tested, so an empty file
  // gives an empty string and no error.
  buf << in.rdbuf();
  if (in.bad()) return Error::io(fmt::format("failed to read {}: read error", *file));
  std::string content = buf.str();
  if (!text::is_valid_utf8(content))
    return Error::io(fmt::format("failed to read {}: stream did not contain valid UTF-8", *file));
  return content;
}

// The first line says what failed, the second where to put it right. The second is the same for
// both kinds, so it is built once up front.
std::optional<std::string> reachability_hint(const ClientError& error) {
  const std::string second =
      fmt::format("turn the API on, and the key of the row \"{}\", in {}", kBuiltInKeyName, kSettingsPlace);
  if (error.kind == ClientErrorKind::Connect) return "the local API is not listening\n" + second;
  if (error.kind == ClientErrorKind::Denied)
    return fmt::format("refused (HTTP {}): {}\n{}", error.status, line_text(error.message), second);
  return std::nullopt;
}

std::string url_of(const GatewayClient& client, std::string_view path) { return client.base_url + std::string(path); }

// For failures of a gateway call: the exit status depends on the error, whereas report_failure
// returns 1 for refusals decided locally.
int report_client_error(const OutputMode& mode, const ClientError& error) {
  print_error(mode, error.text());
  return exit_status_for(error);
}

int report_failure(const OutputMode& mode, std::string_view message) {
  print_error(mode, message);
  return 1;
}

// `render` runs only in human mode, so a renderer must not do work that the other modes rely on.
int print_answer(const OutputMode& mode, const json& answer, const Renderer& render) {
  if (mode.json)
    print_json_value(answer);
  else if (!mode.quiet)
    print_out(render(answer));
  return 0;
}

int get_and_print(const GatewayClient& client, const OutputMode& mode, const std::string& path, const Renderer& render,
                  const CallOptions& options) {
  auto answer = get_json(url_of(client, path), client.token, client.timeout_secs, options);
  if (!answer) return report_client_error(mode, answer.error());
  return print_answer(mode, *answer, render);
}

int post_and_report(const GatewayClient& client, const OutputMode& mode, const std::string& path, const json& body,
                    const std::string& message) {
  auto answer = post_json(url_of(client, path), client.token, body, client.timeout_secs);
  if (!answer) return report_client_error(mode, answer.error());
  // The answer is ignored in human mode but still printed with --json. The capture by reference
  // holds because print_answer calls the renderer before it returns.
  return print_answer(mode, *answer, [&](const json&) { return message; });
}

}  // namespace corvane::cli::commands
