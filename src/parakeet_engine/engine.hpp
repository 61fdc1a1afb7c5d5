#pragma once
// The parakeet engine: the models folder, the loaded model and its name, the
// model table with statuses, and the bookkeeping of downloads. One per
// process, held in the parakeet slot of transcription's `EngineSlots`
// (engine_slot.hpp adapts it to `LocalSpeechEngine`).
//
// Every operation may be called from any runtime or worker thread at once.
// Each mutable field has its own reader-writer lock; only `unload_model` and
// the swap at the end of `load_model` hold two (model before current name),
// and a download's progress write (table before cancel mark).
// Loads and transcriptions block: call them off the UI and capture threads.
// A transcription holds the model lock for its whole run, so transcriptions
// run one at a time and loads and unloads wait for them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"
#include "parakeet_engine/catalogue.hpp"

namespace corvane::parakeet_engine {

class ParakeetModel;
struct InferenceTimings;

// Base addresses of the model files (no trailing slash): settings, see
// download_sources_from_settings().
struct DownloadSources {
  std::string v3_hub;  // .../parakeet-tdt-0.6b-v3-onnx/resolve/main
  std::string v2_hub;  // .../parakeet-tdt-0.6b-v2-onnx/resolve/main
  std::string mirror;  // .../models/parakeet-tdt-0.6b-v3-onnx
};
// CORVANE_PARAKEET_V3_HUB_BASE, CORVANE_PARAKEET_V2_HUB_BASE and
// CORVANE_PARAKEET_MIRROR_BASE when set to an http(s) address, else the defaults.
DownloadSources download_sources_from_settings();

struct EngineOptions {
  MinFileSizes min_sizes = default_min_file_sizes();
  DownloadSources sources = download_sources_from_settings();
  std::chrono::milliseconds stall{10'000};    // no body byte for this long ends a download
  std::chrono::milliseconds connect{30'000};
  std::chrono::seconds request_limit{3'600};  // one file's whole request
  // Asked before every decoder-joint run, from the transcribing thread; true
  // ends the call. The app hands in the batch-job abort check (an import or
  // retranscription with an engine call in flight was asked to pause or
  // cancel). Unset: nothing stops a transcription.
  std::function<bool()> abort;
  // The custom-words file; empty: none configured.
  std::filesystem::path custom_words_path;
};

struct ParakeetDownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double downloaded_mb = 0;
  double total_mb = 0;
  double speed_mbps = 0;
  std::uint8_t percent = 0;
};
// Called inline on the download's thread; must not block.
using DownloadProgressCallback = std::function<void(const ParakeetDownloadProgress&)>;

struct EngineTranscription {
  std::string text;
  std::vector<WordTiming> words;
};

class ParakeetEngine {
 public:
  // With a models root, the engine's folder is its "parakeet" sub-folder;
  // without one, the user's data folder's "Corvane/models/parakeet". The
  // folder is created when missing.
  [[nodiscard]] static Result<std::shared_ptr<ParakeetEngine>> create(std::optional<std::filesystem::path> models_root,
                                                                      EngineOptions options = {});
  ~ParakeetEngine();
  ParakeetEngine(const ParakeetEngine&) = delete;
  ParakeetEngine& operator=(const ParakeetEngine&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }

  // The three catalogue rows with the status their files give; replaces the table.
  std::vector<ParakeetModelInfo> discover_models();
  // A copy of the table (catalogue order), without looking at the disk.
  std::vector<ParakeetModelInfo> model_table() const;

  [[nodiscard]] Status load_model(const std::string& name);
  bool unload_model();
  bool is_model_loaded() const;
  std::optional<std::string> get_current_model() const;
  // Non-waiting answers: a lock held by a writer reads as not loaded / absent.
  bool try_is_model_loaded() const;
  std::optional<std::string> try_current_model() const;

  // 16 kHz mono samples. `timings`, when given, collects where the time went.
  [[nodiscard]] Result<EngineTranscription> transcribe_audio(std::vector<float> samples,
                                                             InferenceTimings* timings = nullptr);

  // Removes the name from the running downloads and sets its row Missing.
  void reset_download_state(const std::string& name);
  [[nodiscard]] Status download_model(const std::string& name, const DownloadProgressCallback& progress);
  // Marks the model's download to stop at its next chunk and forgets it.
  void cancel_download(const std::string& name);
  // Before a retry: drops a stale running-download entry and sets the row Missing.
  void prepare_retry(const std::string& name);
  // Removes an Available or Corrupted model's folder; the success text.
  [[nodiscard]] Result<std::string> delete_model(const std::string& name);

 private:
  ParakeetEngine(std::filesystem::path models_dir, EngineOptions options);
  std::optional<ParakeetModelInfo> row(const std::string& name) const;
  void set_status(const std::string& name, ModelStatus status);
  // Downloading with `percent`, unless a cancel of the model came first.
  void set_download_progress(const std::string& name, std::uint8_t percent);
  bool cancel_requested(const std::string& name) const;
  void forget_download(const std::string& name);

  const std::filesystem::path models_dir_;
  const EngineOptions options_;

  mutable std::shared_mutex model_mu_;
  std::unique_ptr<ParakeetModel> model_;  // guarded by model_mu_
  mutable std::shared_mutex current_mu_;
  std::optional<std::string> current_;  // guarded by current_mu_
  mutable std::shared_mutex table_mu_;
  std::map<std::string, ParakeetModelInfo> table_;  // guarded by table_mu_
  mutable std::shared_mutex cancel_mu_;
  // Models whose running download must stop at its next chunk. One mark per
  // model, so a cancel is never lost to another model's cancel or start.
  std::set<std::string> cancel_marks_;  // guarded by cancel_mu_
  mutable std::shared_mutex active_mu_;
  std::set<std::string> active_downloads_;  // guarded by active_mu_
};

}  // namespace corvane::parakeet_engine
