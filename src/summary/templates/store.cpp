/*
 * Resolves template ids to content or to files, with the built-in texts taking precedence over the
 * folder. Loading tries the embedded markdown first and turns to JSON files only for other ids;
 * the detailed list runs that same load on each listed id. Loading a custom template, saving and
 * deleting all get their path from one shared check of the id. The only state is the folder path,
 * set at construction, and the folder's content is looked up anew on each call.
 */
#include "summary/templates/store.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"
#include "summary/templates/builtin.hpp"
#include "summary/text.hpp"

namespace corvane::summary::templates {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "app_lib::summary::templates::loader";
constexpr std::string_view kJsonSuffix = ".json";
constexpr const char* kNoFolder = "Could not determine templates directory";

// Outside ASCII the ICU tables decide: alphabetic characters and decimal, letter and other numbers
// count, so "é" and "½" pass while "€" does not.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
  return out;
}

// Mode 0600 asks for a file that only its owner can read and write. A failure is passed on as an
// I/O error with the message unchanged.
Status write_file(const fs::path& path, std::string_view content) {
  auto written = write_file_atomically(path, content, AtomicWriteOptions{0600});
  if (!written) return Error::io(written.error().message);
  return ok_status();
}

}  // namespace

// Copies the source bytes of each kept character, so a plain id comes out byte for byte equal to
// its input; file_of depends on that comparison.
std::string sanitize_template_id(std::string_view id) {
  std::string out;
  for (std::size_t pos = 0; pos < id.size();) {
    std::size_t start = pos;
    char32_t c = text::next_code_point(id, pos);
    if (c == '-' || c == '_' || (c != 0xFFFD && is_alphanumeric(c))) out.append(id.substr(start, pos - start));
  }
  return out;
}

// A refused character gives one underscore, however many bytes it takes. "Q3: Plan/Review " is
// first kept as "Q3_ Plan_Review ", then trimmed, and ends as "Q3__Plan_Review.md".
std::string export_file_name(std::string_view name) {
  std::string kept;
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t start = pos;
    char32_t c = text::next_code_point(name, pos);
    bool keep = c == ' ' || c == '-' || c == '_' || (c != 0xFFFD && is_alphanumeric(c));
    kept += keep ? std::string(name.substr(start, pos - start)) : std::string("_");
  }
  // Trimming has to come before the replacement, otherwise outer spaces would survive as
  // underscores.
  std::string out(trim(kept));
  std::replace(out.begin(), out.end(), ' ', '_');
  return out + ".md";
}

TemplateStore::TemplateStore(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

// An id such as "../x" sanitizes to "x", differs from its input and is refused, not silently
// renamed. Success also means that folder_ holds a value, which save_custom_template needs when it
// dereferences it.
Result<fs::path> TemplateStore::file_of(std::string_view id) const {
  if (!folder_) return Error::unavailable(kNoFolder);
  // The id becomes a file name: only a plain id may.
  if (id.empty() || sanitize_template_id(id) != id)
    return Error::invalid("Invalid template ID: must contain at least one alphanumeric character");
  return *folder_ / (std::string(id) + std::string(kJsonSuffix));
}

Result<Template> TemplateStore::load_template(std::string_view id) const {
  CV_DEBUG(kLog, "Loading template: {}", id);
  // Built-in ids return from this branch whether or not parsing succeeds, so an edited
  // daily_standup.json in the folder has no effect on what is loaded.
  if (auto text = builtin_template_markdown(id)) {
    auto t = parse_template_markdown(*text);
    if (!t) return Error::failed("Failed to parse embedded template '" + std::string(id) + "': " + t.error().message);
    return t;
  }
  CORVANE_TRY(path, file_of(id));
  std::error_code ec;
  // The error code form does not throw; a lookup that fails reads as absent and ends in the
  // not-found error.
  if (!fs::exists(path, ec))
    return Error::not_found("Template '" + std::string(id) + "' not found. Available templates: " +
                            join_ids(list_templates()));
  // The file can still vanish or prove unreadable after the check above, so the read reports its
  // own error.
  auto text = read_file(path);
  if (!text) return Error::io("Failed to read template '" + std::string(id) + "': " + text.error().message);
  CV_DEBUG(kLog, "Loaded template '{}' from {}", id, redact_path_for_log(path));
  return parse_template_json(*text);
}

std::vector<std::string> TemplateStore::list_templates() const {
  // Starting from the built-in ids lets the duplicate check below drop the files that
  // init_templates_directory writes for them.
  std::vector<std::string> ids(kBuiltinTemplateIds.begin(), kBuiltinTemplateIds.end());
  if (folder_) {
    std::error_code ec;
    // A missing folder sets ec and the loop never starts; an error midway ends it and keeps the
    // ids collected so far.
    for (fs::directory_iterator it(*folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!text::is_valid_utf8(name) || name.size() < 5) continue;
      std::string_view id = name;
      if (!id.ends_with(kJsonSuffix)) continue;
      while (id.ends_with(kJsonSuffix)) id.remove_suffix(kJsonSuffix.size());
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<TemplateListEntry> TemplateStore::list_templates_with_details() const {
  std::vector<TemplateListEntry> out;
  for (const auto& id : list_templates()) {
    auto t = load_template(id);
    // One broken file must not hide the other templates, so its error goes to the log and the loop
    // carries on.
    if (!t) {
      CV_WARN(kLog, "Failed to load template '{}': {}", id, redact_for_log(t.error().message));
      continue;
    }
    out.push_back({id, t->name, t->description, is_builtin_template(id)});
  }
  return out;
}

// The text is not parsed here, so malformed JSON would show up only when the template is loaded.
Status TemplateStore::save_custom_template(std::string_view id, std::string_view json_text) const {
  CORVANE_TRY(path, file_of(id));
  std::error_code ec;
  if (!fs::exists(*folder_, ec)) {
    if (auto made = create_private_dirs(*folder_); !made)
      return Error::io("Failed to create templates directory: " + made.error().message);
    CV_INFO(kLog, "Created templates directory at {}", redact_path_for_log(*folder_));
  }
  auto written = write_file(path, json_text);
  if (!written) return Error::io("Failed to save template '" + std::string(id) + "': " + written.error().message);
  CV_INFO(kLog, "Saved custom template '{}' to {}", id, redact_path_for_log(path));
  return ok_status();
}

Status TemplateStore::delete_custom_template(std::string_view id) const {
  CORVANE_TRY(path, file_of(id));
  std::error_code ec;
  if (!fs::exists(path, ec)) return Error::not_found("Template '" + std::string(id) + "' not found");
  // remove returns false without an error code when the file has already gone, for example deleted
  // by another thread since the check above; that case gets its own wording.
  if (!fs::remove(path, ec) || ec)
    return Error::io("Failed to delete template '" + std::string(id) + "': " +
                     (ec ? ec.message() : std::string("the file is gone")));
  CV_INFO(kLog, "Deleted template '{}' from {}", id, redact_path_for_log(path));
  return ok_status();
}

Status TemplateStore::init_templates_directory() const {
  if (!folder_) return Error::unavailable(kNoFolder);
  const fs::path& dir = *folder_;
  bool initialised = false;
  {
    std::error_code ec;
    // One file with this extension is enough to count as initialised, even a custom template. A
    // missing folder sets ec and leaves the flag false.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == kJsonSuffix) {
        initialised = true;
        break;
      }
  }
  if (initialised) {
    CV_DEBUG(kLog, "Templates directory already initialized at {}", redact_path_for_log(dir));
    // Restores each built-in file to its embedded content, replacing edits made on disk. A failure
    // here leaves start-up successful, because loading does not depend on these files.
    for (auto id : kBuiltinTemplateIds) {
      // The dereference requires that each id in kBuiltinTemplateIds has a text; a new id needs
      // both.
      auto t = parse_template_markdown(*builtin_template_markdown(id));
      if (!t) {
        CV_WARN(kLog, "Failed to parse built-in template '{}': {}", id, t.error().message);
        continue;
      }
      auto written = write_file(dir / (std::string(id) + std::string(kJsonSuffix)), template_pretty_json(*t));
      if (!written) CV_WARN(kLog, "Failed to refresh built-in template '{}': {}", id, written.error().message);
    }
    return ok_status();
  }
  if (auto made = create_private_dirs(dir); !made)
    return Error::io("Failed to create templates directory: " + made.error().message);
  CV_INFO(kLog, "Initializing default templates at {}", redact_path_for_log(dir));
  // Files written before a failure stay in place. If the third write fails, two files remain, so
  // the next start takes the refresh branch above and writes the rest from there.
  for (auto id : kBuiltinTemplateIds) {
    auto t = parse_template_markdown(*builtin_template_markdown(id));
    if (!t) return Error::failed("Failed to parse default template '" + std::string(id) + "': " + t.error().message);
    const fs::path path = dir / (std::string(id) + std::string(kJsonSuffix));
    auto written = write_file(path, template_pretty_json(*t));
    if (!written)
      return Error::io("Failed to write template '" + std::string(id) + "': " + written.error().message);
    CV_DEBUG(kLog, "Created default template: {} at {}", id, redact_path_for_log(path));
  }
  CV_INFO(kLog, "Successfully initialized {} default templates", kBuiltinTemplateIds.size());
  return ok_status();
}

}  // namespace corvane::summary::templates
