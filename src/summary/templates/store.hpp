#pragma once
// The template store: summary templates as "<id>.json" files in the
// templates folder ("templates" in the app data folder). Built-in templates
// always load from their embedded texts; their files are written at
// start-up (and rewritten at every later start) for other programs to read.
// Custom templates are the files the UI saved or imported.
//
// Blocking file I/O on the calling thread. Writes are atomic (temporary
// sibling and rename), so a crash leaves the old file or the new one. Every
// id that names a file must be a plain template id (letters, digits, "-"
// and "_"): anything else is refused before a path is built from it. Safe to
// call from several threads; of two saves of one id the later stays.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "summary/templates/types.hpp"

namespace corvane::summary::templates {

// One entry of the template list.
struct TemplateListEntry {
  std::string id;
  std::string name;
  std::string description;
  bool is_builtin = false;
};

// The id reduced to its alphanumeric characters (any script), "-" and "_",
// in order; empty when nothing is left.
std::string sanitize_template_id(std::string_view id);

// The file name an export proposes for a template called `name`: every
// character but letters, digits, spaces, "-" and "_" becomes "_", the ends
// are trimmed, spaces become "_", and ".md" follows.
std::string export_file_name(std::string_view name);

inline constexpr const char* kTemplatesFolderName = "templates";

class TemplateStore {
 public:
  // `folder` is none when the app data folder could not be resolved: then
  // built-in templates still load and list, everything else fails with
  // "Could not determine templates directory".
  explicit TemplateStore(std::optional<std::filesystem::path> folder);

  const std::optional<std::filesystem::path>& templates_dir() const { return folder_; }

  // A built-in from its text; a custom template from its file (its JSON
  // read, "table" formats turned into "list", validated).
  [[nodiscard]] Result<Template> load_template(std::string_view id) const;
  // The built-in ids and the ids of the folder's ".json" files, sorted by
  // byte order, each once. Never fails (an unreadable folder adds nothing).
  std::vector<std::string> list_templates() const;
  // Every listed id that loads, with its name and description; the others
  // are left out with a warning.
  std::vector<TemplateListEntry> list_templates_with_details() const;
  // Writes `json_text` unchanged as the custom template `id` (callers
  // validate it and refuse built-in ids first).
  [[nodiscard]] Status save_custom_template(std::string_view id, std::string_view json_text) const;
  // Removes the file of `id` (callers refuse built-in ids first).
  [[nodiscard]] Status delete_custom_template(std::string_view id) const;
  // Start-up: a folder without any ".json" file is created and given the
  // seven built-in files (the first failure ends it); otherwise the
  // built-in files are rewritten, each failure only logged.
  [[nodiscard]] Status init_templates_directory() const;

 private:
  Result<std::filesystem::path> file_of(std::string_view id) const;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace corvane::summary::templates
