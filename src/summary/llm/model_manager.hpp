#pragma once
// The built-in summary models on disk: what the summary models folder holds
// for each catalogue model (by file size against the model's window), model
// deletion, and downloads with resume, a fallback address, a no-data limit,
// progress reports and cancellation.
//
// A download writes "<file>.part" beside the model's file, appending to what
// an interrupted download left, and renames it to the model's name only once
// it is complete and checked (size window and GGUF magic): an interrupted or
// bad download never counts as an available model. Cancel requests are kept
// per model, so a cancel is never lost to another model's download starting.
//
// One manager per process (BuiltinModels holds it). Every operation is safe
// from any thread; the manager's lock is held only to look at or change its
// books, never across disk or network work. Downloads block their caller
// (minutes): run them on a worker.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"
#include "summary/llm/catalog.hpp"

namespace corvane::summary::llm {

// One built-in model as the UI sees it.
struct ModelInfo {
  std::string name;
  std::string display_name;
  ModelStatus status;  // Missing reads "not_downloaded" here
  std::filesystem::path path;
  std::uint64_t size_mb = 0;
  std::uint32_t context_size = 0;
  std::string description;
  std::string provider_name;
  std::string gguf_file;
};

// {"type":"not_downloaded"|"downloading"(+progress)|"available"|
//  "corrupted"(+file_size, expected_min_size, in MiB)|"error"(+message)}
nlohmann::ordered_json builtin_status_json(const ModelStatus& s);
// The record with its keys in the UI's order; fails with "path contains
// invalid UTF-8 characters" for a path that cannot be written as text.
[[nodiscard]] Result<nlohmann::ordered_json> model_info_json(const ModelInfo& info);

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;  // 0: the server gave no length
  double downloaded_mb = 0;
  double total_mb = 0;
  double speed_mbps = 0;
  std::uint8_t percent = 0;
};
using ProgressCallback = std::function<void(const DownloadProgress&)>;

struct DownloadLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::seconds stall{10};            // no byte for this long ends the download
  std::chrono::milliseconds report_every{500};
  std::chrono::milliseconds final_pause{100};
};

inline constexpr std::size_t kDownloadWriteBuffer = 8 * 1024 * 1024;

class ModelManager {
 public:
  // `catalogue`: the models it manages (the built-in catalogue; tests pass
  // their own sizes and addresses).
  explicit ModelManager(std::filesystem::path models_dir, std::vector<BuiltinModelDef> catalogue = {},
                        DownloadLimits limits = {});
  ~ModelManager();
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  // Without a folder: the summary models folder of the user's app data
  // folder; "Could not find system data directory" when there is none.
  [[nodiscard]] static Result<std::shared_ptr<ModelManager>> create(std::optional<std::filesystem::path> dir);

  const std::filesystem::path& models_dir() const { return dir_; }

  // Creates the folder when missing, then scans.
  [[nodiscard]] Status init();
  // Rebuilds every model's status from the folder (a downloading model keeps its own).
  [[nodiscard]] Status scan_models();
  // In catalogue order.
  std::vector<ModelInfo> list_models() const;
  std::optional<ModelInfo> get_model_info(const std::string& name) const;
  // Removes the model's file; "Unknown model: {name}" outside the catalogue.
  [[nodiscard]] Status delete_model(const std::string& name);
  // Asks a running download of that model to stop and marks the model not
  // downloaded; waits 100 ms and returns.
  void cancel_download(const std::string& name);
  // Ends a download's bookkeeping without success.
  void clear_download_state(const std::string& name);
  // Downloads the model (or finds it complete already). Errors: "Download
  // already in progress", "Unknown model: {name}", "Download cancelled", the
  // connection, time-out, file and validation texts.
  [[nodiscard]] Status download_model(const std::string& name, ProgressCallback progress = {});

  // "<models dir>/<gguf_file>.part"
  std::filesystem::path part_path(const BuiltinModelDef& def) const;

 private:
  std::optional<BuiltinModelDef> find(const std::string& name) const;
  void set_status(const std::string& name, ModelStatus status);
  bool cancel_requested(const std::string& name) const;
  struct Download;

  const std::filesystem::path dir_;
  const std::vector<BuiltinModelDef> catalogue_;
  const DownloadLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, ModelInfo> models_;  // guarded by mu_
  std::set<std::string> active_;             // guarded by mu_
  std::set<std::string> cancel_;             // guarded by mu_
};

// A model file begins with "GGUF", "ggml", "ggjt" or "ggla". The error names
// the four bytes found: "Invalid model file: magic number [71, 71, 85, 0]
// doesn't match GGUF/GGML", or the reason they could not be read.
[[nodiscard]] Status check_model_magic(const std::filesystem::path& file);

}  // namespace corvane::summary::llm
