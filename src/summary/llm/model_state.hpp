#pragma once
// Where the program's one built-in model manager lives (managed state): made
// in the background at start-up, or on first use by a command when that
// failed or has not finished. Creations never overlap (a creation lock), so
// once one succeeds every later caller shares that manager; a failure leaves
// the slot empty and the next command tries again.
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/result.hpp"
#include "summary/llm/model_manager.hpp"

namespace corvane::summary::llm {

class BuiltinModels {
 public:
  // `app_data_dir`: the models live in its models/summary folder.
  explicit BuiltinModels(std::filesystem::path app_data_dir, DownloadLimits limits = {});

  // The start-up task's creation: logs its outcome, reports nothing.
  void init_at_startup();
  // The manager, made first when there is none: "Failed to initialize model
  // manager: {reason}", or "Model manager not initialized".
  [[nodiscard]] Result<std::shared_ptr<ModelManager>> ensure();
  // The manager without making one: "Model manager not initialized".
  [[nodiscard]] Result<std::shared_ptr<ModelManager>> current() const;

 private:
  // Creates, initialises and stores a manager (unless one is there already).
  Status create();

  const std::filesystem::path app_data_dir_;
  const DownloadLimits limits_;
  std::mutex create_mu_;                   // one creation at a time
  mutable std::mutex slot_mu_;             // held only to look at or fill the slot
  std::shared_ptr<ModelManager> manager_;  // guarded by slot_mu_
};

}  // namespace corvane::summary::llm
