// initial_prompt.json: per-key load, generic object with sorted keys.
#include "config/config_files.hpp"
#include "config/detail/common.hpp"
#include "config/detail/json_rules.hpp"
#include "core/log.hpp"

namespace corvane::config {

namespace {
constexpr const char* kTarget = "app_lib::config::initial_prompt";
}

// Each key is read on its own: one that is absent or of the wrong type keeps the struct's default
// while the other still counts. A missing file or a root that is not an object also gives the
// defaults, but text that does not parse is returned as an error.
Result<InitialPromptConfigData> load_initial_prompt_config(const fs::path& app_data_dir) {
  auto loaded = detail::load_config_text(app_data_dir, kInitialPromptFile, "initial prompt");
  if (!loaded) return loaded.error();
  InitialPromptConfigData c;
  if (loaded->missing) return c;
  auto v = detail::try_parse_generic(loaded->text);
  if (!v) return Error::invalid("Failed to parse initial prompt config: " + v.error().message);
  if (!v->is_object()) return c;
  // For example, {"enabled": "yes", "default_prompt": "Hi"} sets the prompt to Hi and leaves
  // `enabled` at its default.
  if (auto it = v->find("enabled"); it != v->end() && it->is_boolean()) c.enabled = it->get<bool>();
  if (auto it = v->find("default_prompt"); it != v->end() && it->is_string()) c.default_prompt = it->get<std::string>();
  return c;
}

Status write_initial_prompt_config(const fs::path& app_data_dir, const InitialPromptConfigData& config) {
  CV_INFO(kTarget, "Saving initial prompt config: enabled={}", config.enabled);
  auto path = app_data_file(app_data_dir, kInitialPromptFile);
  if (!path) return path.error();
  detail::json object = {{"enabled", config.enabled}, {"default_prompt", config.default_prompt}};
  // Held across the store, so saves that take the same lock do not interleave.
  std::lock_guard lk(detail::file_lock(*path));
  auto st = detail::store_config_text(*path, detail::pretty_sorted(object), "Failed to write initial prompt config: ");
  if (!st) return st;
  CV_INFO(kTarget, "Initial prompt config saved successfully");
  return {};
}

}  // namespace corvane::config
