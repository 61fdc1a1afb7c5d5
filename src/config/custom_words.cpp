// custom_words.json: lenient per-key load, generic writer, start-up creation
// of the default custom words and VAD files.
#include "config/config_files.hpp"
#include "config/detail/common.hpp"
#include "config/detail/json_rules.hpp"
#include "core/log.hpp"

namespace corvane::config {

namespace {
constexpr const char* kTarget = "app_lib::config::custom_words";

// Writes an unset category or threshold as null instead of leaving the key out;
// custom_word_from_json reads null back as unset, so an entry survives a save and load.
detail::json words_to_json(const std::vector<CustomWordData>& words) {
  detail::json out = detail::json::array();
  for (const auto& w : words)
    out.push_back(detail::json{
        {"word", w.word},
        {"category", w.category ? detail::json(*w.category) : detail::json(nullptr)},
        {"threshold", w.threshold ? detail::json(detail::f32_widened(*w.threshold)) : detail::json(nullptr)}});
  return out;
}

// The caller holds the file's lock.
Status write_custom_words_locked(const fs::path& path, const CustomWordsConfigData& config) {
  CV_INFO(kTarget, "Saving custom words config: {} words", config.words.size());
  detail::json object = {{"enabled", config.enabled},
                         {"matching_threshold", detail::f32_widened(config.matching_threshold)},
                         {"words", words_to_json(config.words)}};
  // Replaces the whole file with these three keys, so other keys that stood in it are not kept.
  auto st = detail::store_config_text(path, detail::pretty_sorted(object), "Failed to write custom words config: ");
  if (!st) return st;
  CV_INFO(kTarget, "Custom words config saved successfully");
  return {};
}

}  // namespace

// Only a string `word` is required. An optional key of the wrong type is dropped without losing
// the entry: {"word": "abc", "category": 5, "threshold": 0.5} keeps the word and the threshold and
// leaves the category unset.
std::optional<CustomWordData> custom_word_from_json(const nlohmann::ordered_json& element) {
  if (!element.is_object()) return std::nullopt;
  auto word = element.find("word");
  if (word == element.end() || !word->is_string()) return std::nullopt;
  CustomWordData w;
  w.word = word->get<std::string>();
  if (auto c = element.find("category"); c != element.end() && c->is_string()) w.category = c->get<std::string>();
  if (auto t = element.find("threshold"); t != element.end() && t->is_number()) w.threshold = detail::narrow_number(*t);
  return w;
}

// Fails only when the folder is unknown, the file cannot be read or its text is not JSON. Valid
// JSON of the wrong shape still loads: a file holding [] gives an enabled record with no words.
Result<CustomWordsConfigData> load_custom_words_config(const fs::path& app_data_dir) {
  auto loaded = detail::load_config_text(app_data_dir, kCustomWordsFile, "custom words");
  if (!loaded) return loaded.error();
  if (loaded->missing) return default_custom_words_config();
  auto v = detail::try_parse_generic(loaded->text);
  if (!v) return Error::invalid("Failed to parse custom words config: " + v.error().message);
  return custom_words_from_json(*v);
}

CustomWordsConfigData custom_words_from_json(const nlohmann::ordered_json& v) {
  CustomWordsConfigData c;  // enabled true, 0.2, no words
  if (!v.is_object()) return c;
  // Elements without a usable word are skipped one by one; the others keep their order, and
  // duplicates stay.
  if (auto it = v.find("words"); it != v.end() && it->is_array())
    for (const auto& e : *it)
      if (auto w = custom_word_from_json(e)) c.words.push_back(std::move(*w));
  // The record starts enabled, so only a literal false changes it; 0, null or "false" leave it on.
  if (auto it = v.find("enabled"); it != v.end() && it->is_boolean() && !it->get<bool>()) c.enabled = false;
  if (auto it = v.find("matching_threshold"); it != v.end() && it->is_number())
    c.matching_threshold = detail::narrow_number(*it);
  return c;
}

Status write_custom_words_config(const fs::path& app_data_dir, const CustomWordsConfigData& config) {
  auto path = app_data_file(app_data_dir, kCustomWordsFile);
  if (!path) return path.error();
  std::lock_guard lk(detail::file_lock(*path));
  return write_custom_words_locked(*path, config);
}

// Holds the lock across the existence check and the write, so a save through
// write_custom_words_config cannot land between them and be overwritten by the defaults.
Status init_custom_words_config(const fs::path& app_data_dir) {
  auto path = app_data_file(app_data_dir, kCustomWordsFile);
  if (!path) return path.error();
  std::lock_guard lk(detail::file_lock(*path));
  std::error_code ec;
  // Existence is the only test: a damaged file counts as present and is left for the loader to
  // report.
  if (fs::exists(*path, ec)) {
    CV_DEBUG(kTarget, "Custom words config already exists, skipping initialization");
    return {};
  }
  CV_INFO(kTarget, "Custom words config not found, creating with defaults...");
  // Calling write_custom_words_config here would lock the same non-recursive mutex a second time.
  auto st = write_custom_words_locked(*path, default_custom_words_config());
  if (!st) return st;
  CV_DEBUG(kTarget, "Custom words config initialized successfully");
  return {};
}

void init_default_config_files(const fs::path& app_data_dir) {
  // A failure is only logged, since the loader can still stand in defaults for a missing file.
  if (auto st = init_custom_words_config(app_data_dir); !st)
    CV_ERROR("app_lib", "Failed to initialize custom words config: {}", st.error().message);
  if (auto st = init_vad_config(app_data_dir); !st)
    CV_ERROR("app_lib", "Failed to initialize VAD config: {}", st.error().message);
}

}  // namespace corvane::config
