/*
 * Converts templates between markdown, JSON and the record. The markdown reader finds the title
 * and description, then cuts the text into sections and lets a classifier pick each section's
 * format from its table, wording or length. The JSON reader builds the record with throwing field
 * readers, turns those exceptions into an error result, normalizes formats and only then
 * validates. The row and word matchers are hand-written scanners for the patterns quoted above
 * them, and nothing is shared between calls.
 */
#include "summary/templates/types.hpp"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "core/record_reader.hpp"
#include "core/unicode_text.hpp"
#include "summary/text.hpp"

namespace corvane::summary::templates {

using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kShortStringLimit = 50;  // bytes: shorter one-line bodies are "string"
constexpr std::string_view kUntitled = "Untitled Template";
constexpr std::string_view kNoDescription = "No description provided.";

// Moves pos past one whitespace character, or leaves it untouched when there is none. Callers make
// sure that pos is inside the text.
bool is_space_at(std::string_view s, std::size_t& pos) {
  std::size_t p = pos;
  char32_t c = text::next_code_point(s, p);
  if (!text::is_unicode_space(c)) return false;
  pos = p;
  return true;
}
void skip_spaces(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && is_space_at(s, pos)) {
  }
}
bool only_spaces_from(std::string_view s, std::size_t pos) {
  skip_spaces(s, pos);
  return pos == s.size();
}

// "^\|(\s*:?-{3,}:?\s*\|)+\s*$": a table's delimiter row.
bool is_separator_row(std::string_view s) {
  if (s.empty() || s[0] != '|') return false;
  // For "| :---: | --- |" the first pass takes the colons and three dashes up to the second bar,
  // the next pass the plain cell, and the check at the loop's top then accepts the end. "|--|"
  // fails on two dashes and "|---" on the missing closing bar.
  std::size_t pos = 1;
  int cells = 0;
  for (;;) {
    // Tested only after a complete cell, so a lone "|" is not a separator. pos is passed by value
    // and stays put if more cells follow.
    if (cells > 0 && only_spaces_from(s, pos)) return true;
    skip_spaces(s, pos);
    if (pos < s.size() && s[pos] == ':') ++pos;
    std::size_t dashes = 0;
    while (pos < s.size() && s[pos] == '-') ++pos, ++dashes;
    if (dashes < 3) return false;
    if (pos < s.size() && s[pos] == ':') ++pos;
    skip_spaces(s, pos);
    if (pos >= s.size() || s[pos] != '|') return false;
    ++pos;
    ++cells;
  }
}

// "^\|(\s*\|)+\s*$": a row whose cells are all blank.
bool is_empty_row(std::string_view s) {
  if (s.empty() || s[0] != '|') return false;
  std::size_t pos = 1;
  // Set by a second bar, without which "|" or "|  " would pass as a row.
  bool closed = false;
  while (pos < s.size()) {
    if (s[pos] == '|') {
      ++pos;
      closed = true;
    } else if (!is_space_at(s, pos)) {
      return false;
    }
  }
  return closed;
}

// "^\|([^|]+\|)+\s*$": a row of one or more non-empty cells.
bool is_table_row(std::string_view s) {
  if (s.empty() || s[0] != '|') return false;
  auto last = s.rfind('|');
  // The last bar must not be the opening one, and only whitespace may follow it.
  if (last == 0 || !only_spaces_from(s, last + 1)) return false;
  std::size_t start = 1;
  // Walks from bar to bar: "|a|b|" finds bars at 2 and 4 and ends with start at 5. The search
  // cannot miss, since start never passes the last bar inside the loop. A cell holding just a
  // space counts as non-empty, so "| |" is accepted here as well as by is_empty_row.
  while (start <= last) {
    auto bar = s.find('|', start);
    if (bar == start) return false;  // an empty cell
    start = bar + 1;
  }
  return true;
}

// A word character in the Unicode sense (letters, marks, digits, connectors).
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION: return true;
    default: return false;
  }
}

// "(?i)\b(list|bullet|items?)\b" anywhere in the text.
bool has_list_wording(std::string_view s) {
  // Decoding first lets the boundary tests look at whole characters, so a non-ASCII letter next to
  // a word counts as part of it.
  const std::u32string cps = to_code_points(s);
  auto fold = [](char32_t c) -> char32_t {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if (c == 0x017F) return 's';  // LATIN SMALL LETTER LONG S folds to s
    return c;
  };
  auto word_at = [&](std::size_t i, std::u32string_view w) {
    if (i + w.size() > cps.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k)
      if (fold(cps[i + k]) != w[k]) return false;
    return true;
  };
  // The searched words consist of word characters, so a boundary is simply the end of the text or
  // a non-word neighbour. "Items:" matches, while "listing", "bullets" and "to_list" do not.
  auto boundary_after = [&](std::size_t end) { return end == cps.size() || !is_word_char(cps[end]); };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (i > 0 && is_word_char(cps[i - 1])) continue;
    for (std::u32string_view w : {U"list", U"bullet", U"items", U"item"})
      if (word_at(i, w) && boundary_after(i + w.size())) return true;
  }
  return false;
}

// Removes `marker` from the front as often as it repeats, then trims.
std::string strip_marker(std::string_view line, std::string_view marker) {
  while (line.substr(0, marker.size()) == marker) line.remove_prefix(marker.size());
  return std::string(trim(line));
}

// The space is part of the marker, so a "### " line is no section heading and stays in the body of
// the section around it.
bool is_section_heading(std::string_view line) { return line.size() >= 3 && line.substr(0, 3) == "## "; }

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<std::string> opt_string(const rec::ObjectReader& r, std::string_view field) {
  return r.opt(field, rec::read_string);
}

// Only the shape is checked here. The format may be any string, because "table" must get through
// to be normalized later.
TemplateSection section_from_json(const json& v) {
  if (!v.is_object()) rec::fail_type(v, "struct TemplateSection");
  rec::ObjectReader r(v, "TemplateSection", {"title", "instruction", "format", "item_format", "example_item_format"});
  TemplateSection s;
  s.title = r.req("title", rec::read_string);
  s.instruction = r.req("instruction", rec::read_string);
  s.format = r.req("format", rec::read_string);
  s.item_format = opt_string(r, "item_format");
  s.example_item_format = opt_string(r, "example_item_format");
  return s;
}

Template template_from_json(const json& v) {
  if (!v.is_object()) rec::fail_type(v, "struct Template");
  rec::ObjectReader r(v, "Template", {"name", "description", "sections"});
  Template t;
  t.name = r.req("name", rec::read_string);
  t.description = r.req("description", rec::read_string);
  // Taken as a raw value so that each element can go through section_from_json. An empty array
  // passes here and is refused by validate_template.
  const json& sections = r.need("sections");
  if (!sections.is_array()) rec::fail_type(sections, "a sequence");
  for (const auto& s : sections) t.sections.push_back(section_from_json(s));
  return t;
}

}  // namespace

Result<Template> parse_template_markdown(std::string_view text) {
  auto lines = split_lines(text);
  std::size_t title_at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The first match wins, and the marker must start the line. "## " lines cannot match, as their
    // second character is "#".
    if (lines[i].substr(0, 2) == "# ") {
      title_at = i;
      break;
    }
  }
  if (title_at == lines.size()) return Error::invalid("Template must have a title (# Title)");
  Template t;
  t.name = strip_marker(lines[title_at], "# ");
  if (t.name.empty() || t.name == kUntitled) return Error::invalid("Template must have a valid title");

  std::vector<std::string_view> description;
  for (std::size_t i = title_at + 1; i < lines.size(); ++i) {
    auto trimmed = trim(lines[i]);
    if (is_section_heading(trimmed)) break;
    if (!trimmed.empty()) description.push_back(trimmed);
  }
  // Lines are joined with single spaces, so line breaks and blank lines in the description are
  // lost. The fallback text keeps it non-empty, as validate_template demands.
  t.description = description.empty() ? std::string(kNoDescription) : join(description, " ");

  std::optional<std::string> open_title;
  std::vector<std::string_view> body;
  // Finishes the section collected so far; before the first heading there is none, and the call
  // only clears an already empty body.
  auto close = [&] {
    if (open_title) t.sections.push_back(parse_template_section(*open_title, body));
    body.clear();
  };
  // Scans the whole text again, so a section standing above the title line counts too, while other
  // lines before the first heading are ignored.
  for (auto line : lines) {
    if (is_section_heading(line)) {
      close();
      open_title = strip_marker(line, "## ");
    } else if (open_title) {
      body.push_back(line);
    }
  }
  // No heading follows the last section, so it has to be closed here or it would be dropped.
  close();
  if (t.sections.empty()) return Error::invalid("Template must have at least one section (## Section)");
  return t;
}

// Tries three rules in order: a table, then list wording, then length. A table's rows below its
// delimiter row are not kept.
TemplateSection parse_template_section(std::string_view title, const std::vector<std::string_view>& body_lines) {
  std::vector<std::string_view> trimmed;
  // The row matchers expect "|" as the first character, so indented table rows are recognised only
  // after trimming.
  for (auto l : body_lines) trimmed.push_back(trim(l));
  const std::string joined = join(trimmed, "\n");
  const std::string content(trim(joined));
  auto lines = split_lines(content);

  TemplateSection s;
  s.title = std::string(title);
  std::size_t sep = 0;
  while (sep < lines.size() && !is_separator_row(lines[sep])) ++sep;
  // A delimiter row on the first line has no header above it, so it is not treated as a table.
  if (sep < lines.size() && sep > 0) {
    // Blank rows around the header are skipped. With "Fill in", "| |", "|Task|Owner|",
    // "|---|---|", sep is 3, header 2 and start 1, so the instruction is "Fill in" and the item
    // format holds the last two lines.
    std::size_t header = sep - 1;
    while (header > 0 && is_empty_row(lines[header])) --header;
    if (is_table_row(lines[header])) {
      std::size_t start = header;
      while (start > 0 && is_empty_row(lines[start - 1])) --start;
      std::vector<std::string_view> above(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(start));
      std::string instruction(trim(join(above, "\n")));
      s.instruction = instruction.empty() ? s.title : instruction;
      s.format = "list";
      s.item_format = std::string(lines[header]) + "\n" + std::string(lines[sep]);
      return s;
    }
  }
  // Comes before the length test, so the short body "List of risks" gives "list" and not "string".
  if (has_list_wording(content)) {
    s.format = "list";
    s.instruction = content;
  } else if (content.size() < kShortStringLimit && content.find('\n') == std::string::npos) {
    s.format = "string";
    // An empty body falls back to the title, which keeps the instruction non-empty whenever the
    // title is. The limit is in bytes: 49 on one line is still "string", 50 is "paragraph".
    s.instruction = content.empty() ? s.title : content;
  } else {
    s.format = "paragraph";
    s.instruction = content;
  }
  return s;
}

// The format itself is not written, so reading the text back classifies each section afresh: a
// "paragraph" section with the instruction "Decisions" and no item format returns as "string".
std::string format_template_text(const Template& t) {
  std::string out = "# " + t.name + "\n\n" + t.description + "\n\n";
  for (const auto& s : t.sections) {
    out += "## " + s.title + "\n" + s.instruction + "\n";
    if (s.item_format) out += "\n" + *s.item_format + "\n";
    else if (s.example_item_format) out += "\n" + *s.example_item_format + "\n";
    out += "\n";
  }
  return out;
}

void normalize_section_formats(Template& t) {
  for (auto& s : t.sections)
    if (s.format == "table") s.format = "list";
}

Status validate_template(const Template& t) {
  if (t.name.empty()) return Error::invalid("Template name cannot be empty");
  if (t.description.empty()) return Error::invalid("Template description cannot be empty");
  if (t.sections.empty()) return Error::invalid("Template must have at least one section");
  for (std::size_t i = 0; i < t.sections.size(); ++i) {
    const auto& s = t.sections[i];
    // The index counts from zero, so an untitled second section is reported as "Section 1".
    if (s.title.empty()) return Error::invalid("Section " + std::to_string(i) + " has empty title");
    if (s.instruction.empty()) return Error::invalid("Section '" + s.title + "' has empty instruction");
    if (s.format != "paragraph" && s.format != "list" && s.format != "string")
      return Error::invalid("Section '" + s.title + "' has invalid format '" + s.format +
                            "'. Must be 'paragraph', 'list', or 'string'");
  }
  return ok_status();
}

Result<Template> parse_template_json(std::string_view text) {
  Template t;
  try {
    t = rec::read_text(text, template_from_json);
  } catch (const RecordError& e) {
    return Error::invalid(std::string("Failed to parse template JSON: ") + e.what());
  }
  // Must run before validation, which refuses "table".
  normalize_section_formats(t);
  CORVANE_CHECK(validate_template(t));
  return t;
}

ordered_json template_to_json(const Template& t) {
  // Created as an array so that a template without sections gives [] and not null.
  ordered_json sections = ordered_json::array();
  for (const auto& s : t.sections) {
    ordered_json j;
    j["title"] = s.title;
    j["instruction"] = s.instruction;
    j["format"] = s.format;
    // Unset item formats are left out entirely, not written as null.
    if (s.item_format) j["item_format"] = *s.item_format;
    if (s.example_item_format) j["example_item_format"] = *s.example_item_format;
    sections.push_back(std::move(j));
  }
  ordered_json j;
  j["name"] = t.name;
  j["description"] = t.description;
  j["sections"] = std::move(sections);
  return j;
}

// The strings must be valid UTF-8, because dump throws on other bytes with its default settings.
std::string template_pretty_json(const Template& t) { return template_to_json(t).dump(2); }

}  // namespace corvane::summary::templates
