/*
 * Holds at most one loaded speech model and a table with the status of each catalogue model, and
 * serves loading, transcription, deletion and download bookkeeping from them. `discover_models`
 * fills the table from disk; until it has run, loading and deleting answer "not found". The model,
 * its name, the table, the active downloads and the cancel marks each have their own mutex. Where
 * two are held together, `model_mu_` comes before `current_mu_` and `table_mu_` before
 * `cancel_mu_`; new code must keep that order to avoid a deadlock.
 */
#include "parakeet_engine/engine.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/texts.hpp"
#include "core/unicode_text.hpp"
#include "core/web_url.hpp"
#include "config/records_json.hpp"
#include "parakeet_engine/model.hpp"

namespace corvane::parakeet_engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "app_lib::parakeet_engine::parakeet_engine";
// Used to show a length in the log: 48,000 samples read as 3.0s.
constexpr double kSampleRate = 16'000.0;

// Default base addresses; each is a setting (download_sources_from_settings).
constexpr const char* kDefaultV3Hub = "https://huggingface.co/corvane/parakeet-tdt-0.6b-v3-onnx/resolve/main";
constexpr const char* kDefaultV2Hub = "https://huggingface.co/corvane/parakeet-tdt-0.6b-v2-onnx/resolve/main";
// Tried first for models without `-v2-` in their name, except for the encoder's `.data` file; the
// v3 hub takes over once if no reply comes.
constexpr const char* kDefaultMirror = "https://models.corvane.app/models/parakeet-tdt-0.6b-v3-onnx";

// An unset or empty variable gives the fallback. Trailing slashes are cut because `download_model`
// adds "/" and the file name itself, so a base ending in `m//` is kept as `m`.
std::string base_setting(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  if (!v || !*v) return fallback;
  std::string s(v);
  if (!parse_web_url(s)) {
    // Names the variable but leaves its value out of the log.
    CV_WARN(kLog, "{} is not an http(s) address; using {}", env, fallback);
    return fallback;
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// What a transcription needs of the custom-words file. The correction itself
// leaves the text as it is; the file is still read so that its problems show
// in the log on every transcription. It is read as the whole record, strictly
// (a file without `matching_threshold` fails as a whole), like the record the
// configuration commands save; a file that fails leaves no custom words.
struct CustomWords {
  std::size_t words = 0;
  bool enabled = true;
};

// Each failure ends in the same defaults, 0 words and enabled, so a transcription never fails over
// this file. A missing file is silent, an unreadable one gives a debug line and an unparsable one
// a warning.
CustomWords read_custom_words(const fs::path& path) {
  CustomWords defaults;
  if (path.empty()) return defaults;
  if (!path_exists(path)) return defaults;
  auto text = read_file(path);
  if (!text) {
    CV_DEBUG(kLog, "Could not read custom words config: {}", text.error().message);
    return defaults;
  }
  auto read = config::from_json_text<config::CustomWordsConfig>(*text);
  if (!read) {
    CV_WARN(kLog, "Failed to parse custom words config: {}", read.error().message);
    return defaults;
  }
  CV_DEBUG(kLog, "Loaded custom words config: {} words, enabled: {}", read->words.size(),
           read->enabled ? "true" : "false");
  return {read->words.size(), read->enabled};
}

}  // namespace

// The initialiser is positional, so these three values must stay in the order of the struct's
// fields.
DownloadSources download_sources_from_settings() {
  return {base_setting("CORVANE_PARAKEET_V3_HUB_BASE", kDefaultV3Hub),
          base_setting("CORVANE_PARAKEET_V2_HUB_BASE", kDefaultV2Hub),
          base_setting("CORVANE_PARAKEET_MIRROR_BASE", kDefaultMirror)};
}

ParakeetEngine::ParakeetEngine(fs::path models_dir, EngineOptions options)
    : models_dir_(std::move(models_dir)), options_(std::move(options)) {}

ParakeetEngine::~ParakeetEngine() = default;

// A given root `/data/models` leads to `/data/models/parakeet`; without one, the folder sits
// beside the application's data directory. The folder is created when absent, but the table stays
// empty until `discover_models` runs.
Result<std::shared_ptr<ParakeetEngine>> ParakeetEngine::create(std::optional<fs::path> models_root,
                                                              EngineOptions options) {
  fs::path dir;
  if (models_root) {
    dir = *models_root / "parakeet";
  } else {
    auto data = app_data_dir();
    if (!data) return Error::unavailable("Could not find system data directory");
    dir = data->parent_path() / "Corvane" / "models" / "parakeet";
  }
  CV_INFO(kLog, "ParakeetEngine using models directory: {}", redact_for_log(dir.string()));
  std::error_code ec;
  if (!path_exists(dir)) {
    fs::create_directories(dir, ec);
    if (ec) return Error::io(ec.message());
  }
  return std::shared_ptr<ParakeetEngine>(new ParakeetEngine(std::move(dir), std::move(options)));
}

// The rows are built from disk before the lock is taken, so readers of the table don't wait for
// file checks. The table is then replaced as a whole, statuses included.
std::vector<ParakeetModelInfo> ParakeetEngine::discover_models() {
  std::vector<ParakeetModelInfo> rows;
  for (const auto& entry : model_catalogue()) rows.push_back(model_status_row(entry, models_dir_, options_.min_sizes));
  std::unique_lock lk(table_mu_);
  table_.clear();
  for (const auto& r : rows) table_.emplace(r.name, r);
  return rows;
}

// Walks the catalogue rather than the table so that rows come out in catalogue order; names
// without a row are skipped.
std::vector<ParakeetModelInfo> ParakeetEngine::model_table() const {
  std::vector<ParakeetModelInfo> rows;
  std::shared_lock lk(table_mu_);
  for (const auto& entry : model_catalogue())
    if (auto it = table_.find(std::string(entry.name)); it != table_.end()) rows.push_back(it->second);
  return rows;
}

// Returns a copy, so callers can go on without the lock; the status in it may be out of date by
// the time they use it.
std::optional<ParakeetModelInfo> ParakeetEngine::row(const std::string& name) const {
  std::shared_lock lk(table_mu_);
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

// An unknown name is ignored: this changes existing rows and never adds one.
void ParakeetEngine::set_status(const std::string& name, ModelStatus status) {
  std::unique_lock lk(table_mu_);
  if (auto it = table_.find(name); it != table_.end()) it->second.status = std::move(status);
}

void ParakeetEngine::set_download_progress(const std::string& name, std::uint8_t percent) {
  // The table's lock is held across the look at the cancel mark: a cancel
  // that set its mark before this look is skipped here, and one that sets it
  // after writes its Missing after this write. Either way Missing is last.
  std::unique_lock lk(table_mu_);
  {
    // Taken inside `table_mu_`. `cancel_download` releases `cancel_mu_` before it touches the
    // table, so the two can't block each other.
    std::shared_lock cancel(cancel_mu_);
    if (cancel_marks_.contains(name)) return;
  }
  if (auto it = table_.find(name); it != table_.end())
    it->second.status = ModelStatus{ModelStatus::Kind::Downloading, percent};
}

// Trusts the table's status, then swaps models in steps: release the old one, load the new one,
// publish it with its name. If loading fails, the old model is already gone and none is loaded by
// this call.
Status ParakeetEngine::load_model(const std::string& name) {
  const auto info = row(name);
  if (!info) return Error::not_found(fmt::format("Model {} not found", name));
  using K = ModelStatus::Kind;
  switch (info->status.kind) {
    case K::Available: break;
    case K::Missing: return Error::unavailable(fmt::format("Parakeet model {} is not downloaded", name));
    case K::Downloading: return Error::conflict(fmt::format("Parakeet model {} is currently downloading", name));
    case K::Error: return Error::failed(fmt::format("Parakeet model {} has error: {}", name, info->status.message));
    case K::Corrupted:
      return Error::invalid(fmt::format("Parakeet model {} is corrupted and cannot be loaded", name));
  }
  const auto current = get_current_model();
  // An empty `current` equals no name, so a first load goes on.
  if (current == name) {
    CV_INFO(kLog, "Parakeet model {} is already loaded, skipping reload", name);
    return ok_status();
  }
  // The old model goes first: two models at once would need twice the memory.
  if (current) {
    CV_INFO(kLog, "Unloading current Parakeet model '{}' before loading '{}'", *current, name);
    unload_model();
  }
  CV_INFO(kLog, "Loading Parakeet model: {}", name);
  // Runs without an engine lock, so status queries still get answers during a long load. A
  // transcription that arrives while `model_` is null gets "No Parakeet model loaded".
  auto loaded = ParakeetModel::load(info->path, info->quantization == ModelQuantization::Int8);
  if (!loaded)
    return Error::failed(fmt::format("Failed to load Parakeet model {}: {}", name, loaded.error().with_cause()));
  std::unique_ptr<ParakeetModel> old;
  {
    std::unique_lock model_lock(model_mu_);
    old = std::move(model_);  // a concurrent load's model, released outside the locks
    model_ = std::move(*loaded);
    // The name changes while `model_mu_` is still held, so no other load or unload can slip in
    // between the model and its name.
    std::unique_lock name_lock(current_mu_);
    current_ = name;
  }
  old.reset();
  CV_INFO(kLog, "Successfully loaded Parakeet model: {} ({})", name,
          info->quantization == ModelQuantization::Int8 ? "Int8 quantized" : "FP32");
  return ok_status();
}

// Waits for a running transcription, which holds `model_mu_` to its end, so a model is never
// released while in use. The name is cleared even when there was no model; the result tells
// whether there was one.
bool ParakeetEngine::unload_model() {
  std::unique_lock model_lock(model_mu_);
  const bool had = model_ != nullptr;
  if (had) {
    model_.reset();
    CV_INFO(kLog, "Parakeet model unloaded");
  }
  std::unique_lock name_lock(current_mu_);
  current_.reset();
  return had;
}

bool ParakeetEngine::is_model_loaded() const {
  std::shared_lock lk(model_mu_);
  return model_ != nullptr;
}

std::optional<std::string> ParakeetEngine::get_current_model() const {
  std::shared_lock lk(current_mu_);
  return current_;
}

// Never waits: false means either that no model is loaded or that the lock was not free, for
// example during a transcription. Use `is_model_loaded` where the difference matters.
bool ParakeetEngine::try_is_model_loaded() const {
  std::shared_lock lk(model_mu_, std::try_to_lock);
  return lk.owns_lock() && model_ != nullptr;
}

// Likewise, an empty result can mean that the name's lock was busy.
std::optional<std::string> ParakeetEngine::try_current_model() const {
  std::shared_lock lk(current_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return current_;
}

// Holds `model_mu_` exclusively throughout, so transcriptions run one at a time and loads or
// unloads wait for them.
Result<EngineTranscription> ParakeetEngine::transcribe_audio(std::vector<float> samples, InferenceTimings* timings) {
  std::unique_lock lk(model_mu_);
  if (!model_) return Error::unavailable("No Parakeet model loaded. Please load a model first.");
  CV_DEBUG(kLog, "Parakeet transcribing {} samples ({:.1f}s duration)", samples.size(),
           static_cast<double>(samples.size()) / kSampleRate);
  auto result = model_->transcribe_samples(std::move(samples), options_.abort, timings);
  if (!result) {
    // Keeps a requested abort apart from a real failure, so callers can tell the two by the
    // error's kind.
    const auto kind = result.error().kind == ParakeetErrorKind::Aborted ? ErrorKind::Cancelled : ErrorKind::Failed;
    return Error{kind, "Parakeet transcription failed: " + result.error().display()};
  }
  EngineTranscription out{std::move(result->text), std::move(result->words)};
  CV_DEBUG(kLog, "Parakeet transcription result: chars={} words={}", text::char_count(out.text), out.words.size());
  (void)read_custom_words(options_.custom_words_path);
  // The correction keeps the text; should it ever change the word count,
  // the timings follow the corrected text.
  const std::size_t tokens = text::split_words(out.text).size();
  // Equal counts leave the timings untouched. With 4 timed words against 5 whitespace tokens, the
  // timings are rebuilt to follow the text.
  if (tokens != out.words.size()) {
    CV_WARN(kLog,
            "parakeet word/text count mismatch after custom-word correction: {} word timings vs {} whitespace "
            "tokens; realigning to text",
            out.words.size(), tokens);
    out.words = reconcile_words_to_text(std::move(out.words), out.text);
  }
  return out;
}

// Shared by `cancel_download` and the failure path of `download_model`. It leaves files and cancel
// marks alone, so a partial body can be resumed.
void ParakeetEngine::reset_download_state(const std::string& name) {
  forget_download(name);
  set_status(name, ModelStatus{ModelStatus::Kind::Missing});
}

// Erasing an absent name does nothing, so a cancelled download may call this again after
// `cancel_download` already has.
void ParakeetEngine::forget_download(const std::string& name) {
  std::unique_lock lk(active_mu_);
  active_downloads_.erase(name);
}

// Polled by the running transfer, hence the shared lock.
bool ParakeetEngine::cancel_requested(const std::string& name) const {
  std::shared_lock lk(cancel_mu_);
  return cancel_marks_.contains(name);
}

// Only asks for the stop and does not wait for the transfer to end. The mark must be set before
// the status, since `set_download_progress` relies on that order. It stays until `download_model`
// erases it, on starting this model again or on completing it.
void ParakeetEngine::cancel_download(const std::string& name) {
  CV_INFO("app_lib::parakeet_engine::commands", "Cancelling download for Parakeet model: {}", name);
  {
    std::unique_lock lk(cancel_mu_);
    cancel_marks_.insert(name);
  }
  reset_download_state(name);
  CV_INFO("app_lib::parakeet_engine::commands", "Cancelled download for {} \u2014 partial files preserved for resume",
          name);
}

// Clears what would make the next `download_model` answer "already in progress". The cancel mark
// needs no care here, because that call erases it itself.
void ParakeetEngine::prepare_retry(const std::string& name) {
  constexpr const char* kCmd = "app_lib::parakeet_engine::commands";
  {
    std::unique_lock lk(active_mu_);
    if (active_downloads_.erase(name) > 0)
      CV_WARN(kCmd, "Retry: Model {} was still in active downloads, removing", name);
  }
  std::unique_lock lk(table_mu_);
  if (auto it = table_.find(name); it != table_.end()) {
    CV_INFO(kCmd, "Retry: Resetting model {} status from {} to Missing", name, debug_text(it->second.status));
    it->second.status = ModelStatus{ModelStatus::Kind::Missing};
  }
}

Result<std::string> ParakeetEngine::delete_model(const std::string& name) {
  constexpr const char* kCmd = "app_lib::parakeet_engine::commands";
  CV_INFO(kCmd, "Attempting to delete Parakeet model: {}", name);
  const auto info = row(name);
  if (!info) return Error::not_found(fmt::format("Parakeet model '{}' not found", name));
  CV_INFO(kCmd, "Parakeet model '{}' has status: {}", name, debug_text(info->status));
  using K = ModelStatus::Kind;
  // Refuses the other states, so a folder being filled by a download marked Downloading is not
  // removed under it.
  if (info->status.kind != K::Available && info->status.kind != K::Corrupted)
    return Error::conflict(fmt::format(
        "Can only delete corrupted or available Parakeet models. Model '{}' has status: {}", name,
        debug_text(info->status)));
  std::error_code ec;
  if (!path_exists(info->path)) {
    // An absent folder counts as success: the row still becomes Missing.
    CV_WARN(kCmd, "Directory '{}' does not exist, nothing to delete", redact_for_log(info->path.string()));
  } else {
    fs::remove_all(info->path, ec);
    // Returns before the status changes, so the row keeps its state and the deletion can be tried
    // again.
    if (ec) return Error::io(fmt::format("Failed to delete directory '{}': {}", info->path.string(), ec.message()));
    CV_INFO(kCmd, "Successfully deleted Parakeet model directory: {}", redact_path_for_log(info->path));
  }
  set_status(name, ModelStatus{ModelStatus::Kind::Missing});
  return fmt::format("Successfully deleted Parakeet model '{}'", name);
}

}  // namespace corvane::parakeet_engine
