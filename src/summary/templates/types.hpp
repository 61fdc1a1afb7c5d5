#pragma once
// Summary templates: the record, its two text forms (markdown, in which the
// built-in templates are written and users import and export them; JSON, in
// which custom templates are stored and handed over by the UI), the
// classification of a markdown section body, validation and the markdown
// export.
//
// Pure functions of their inputs: no I/O, no logging. Safe on any thread.
// Failures are one line of text for people (InvalidInput), worded as the UI
// shows them.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::summary::templates {

struct TemplateSection {
  std::string title;
  std::string instruction;
  std::string format;  // "paragraph", "list" or "string" in a valid template
  std::optional<std::string> item_format;
  std::optional<std::string> example_item_format;  // used only where item_format is unset
  bool operator==(const TemplateSection&) const = default;
};

struct Template {
  std::string name;
  std::string description;
  std::vector<TemplateSection> sections;
  bool operator==(const Template&) const = default;
};

// ---- markdown form ----

// "# " title line, description lines, "## " sections. Checks only its own
// three rules (a title line, a valid title, at least one section).
[[nodiscard]] Result<Template> parse_template_markdown(std::string_view text);
// One section from its title and its body lines as they stand in the text.
TemplateSection parse_template_section(std::string_view title, const std::vector<std::string_view>& body_lines);
// The markdown form: "# name", description, then per section "## title",
// the instruction and the item format, each section closed by an empty line.
std::string format_template_text(const Template& t);

// ---- JSON form ----

// Reads the JSON form ("Failed to parse template JSON: {reason}"), turns a
// "table" format into "list", then validates.
[[nodiscard]] Result<Template> parse_template_json(std::string_view text);
// Each section whose format is exactly "table" gets "list".
void normalize_section_formats(Template& t);
// The first rule that fails: empty name, description, no sections, then per
// section an empty title, an empty instruction, an unknown format.
[[nodiscard]] Status validate_template(const Template& t);

// Members in record order (name, description, sections; title, instruction,
// format, then the item formats only when set).
nlohmann::ordered_json template_to_json(const Template& t);
// Two-space indented JSON, the form of the template files the program writes.
std::string template_pretty_json(const Template& t);

}  // namespace corvane::summary::templates
