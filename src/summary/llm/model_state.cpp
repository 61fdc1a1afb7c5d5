/*
 * Fills and hands out a single shared model manager slot. Start-up and first use both go through
 * one creation step that runs under a creation lock, while a second lock, held briefly, guards the
 * slot itself. Looking at the slot therefore does not wait for an initialisation in progress.
 */
#include "summary/llm/model_state.hpp"

#include "core/log.hpp"

namespace corvane::summary::llm {

namespace {
constexpr const char* kLog = "app_lib::summary::summary_engine::commands";
}  // namespace

BuiltinModels::BuiltinModels(std::filesystem::path app_data_dir, DownloadLimits limits)
    : app_data_dir_(std::move(app_data_dir)), limits_(limits) {}

Status BuiltinModels::create() {
  std::lock_guard creating(create_mu_);
  {
    std::lock_guard lk(slot_mu_);
    if (manager_) return ok_status();  // another creation finished meanwhile
  }
  // Built and initialised with slot_mu_ released, so current() can answer meanwhile. create_mu_ is
  // still held, so the slot seen empty above is still empty when it is filled below.
  auto manager = std::make_shared<ModelManager>(summary_models_dir(app_data_dir_), std::vector<BuiltinModelDef>{},
                                                limits_);
  CORVANE_CHECK(manager->init());
  std::lock_guard lk(slot_mu_);
  manager_ = std::move(manager);
  return ok_status();
}

void BuiltinModels::init_at_startup() {
  if (auto st = create(); !st) {
    CV_WARN(kLog, "Failed to initialize ModelManager at startup: Failed to initialize ModelManager: {}",
            st.error().message);
    CV_WARN(kLog, "ModelManager will be lazy-initialized on first use");
    return;
  }
  CV_DEBUG(kLog, "ModelManager initialized at startup");
  CV_DEBUG(kLog, "ModelManager initialized successfully at startup");
}

Result<std::shared_ptr<ModelManager>> BuiltinModels::ensure() {
  {
    std::lock_guard lk(slot_mu_);
    if (manager_) return manager_;
  }
  if (auto st = create(); !st) return Error{st.error().kind, "Failed to initialize model manager: " + st.error().message};
  CV_INFO(kLog, "Built-in AI model manager initialized");
  // Reads the slot again because create() yields only a status; the manager found may be one that
  // a concurrent caller stored.
  return current();
}

Result<std::shared_ptr<ModelManager>> BuiltinModels::current() const {
  std::lock_guard lk(slot_mu_);
  if (!manager_) return Error::unavailable("Model manager not initialized");
  return manager_;
}

}  // namespace corvane::summary::llm
