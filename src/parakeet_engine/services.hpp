#pragma once
// The parakeet area's managed state: the folders stored at start-up and what
// the commands need from outside the area (the desktop's file manager).
// Filled once at start-up and by the desktop wiring, read by commands on
// runtime threads; the mutex guards the folders.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/result.hpp"
#include "parakeet_engine/engine.hpp"

namespace corvane::parakeet_engine {

struct ParakeetServices {
  // Shows a folder in the file manager (the desktop host's opener); unset
  // in window-free runs.
  std::function<Status(const std::filesystem::path&)> open_folder;
  // Base options of the engine the slot's factory creates: the app wiring
  // sets their `abort` to the batch-job abort check; tests adjust them.
  EngineOptions engine_options;

  void set_models_root(std::filesystem::path p) {
    std::lock_guard lk(mu_);
    models_root_ = std::move(p);
  }
  std::optional<std::filesystem::path> models_root() const {
    std::lock_guard lk(mu_);
    return models_root_;
  }
  void set_custom_words_path(std::filesystem::path p) {
    std::lock_guard lk(mu_);
    custom_words_path_ = std::move(p);
  }
  std::optional<std::filesystem::path> custom_words_path() const {
    std::lock_guard lk(mu_);
    return custom_words_path_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> models_root_;        // the app's models folder; guarded by mu_
  std::optional<std::filesystem::path> custom_words_path_;  // guarded by mu_
};

}  // namespace corvane::parakeet_engine
