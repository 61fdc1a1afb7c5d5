#pragma once
// The onboarding status: the record the front end walks through on first
// use, kept under the key "status" of `onboarding-status.json` in the app
// data folder. The back end stamps `last_updated` on every save; completion
// sets `completed`, the `all_set` step and step 9; the tray reads
// `completed` to choose its menu.
//
// The store serialises every access of its file under one lock, so a
// completion (read, change, save) and a save from the front end never
// interleave, and a save that fails leaves the file, and so every later
// read, as it was. Files are replaced atomically. Any thread.
// Log target "app_lib::onboarding".
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane::shell {

inline constexpr const char* kOnboardingFile = "onboarding-status.json";
inline constexpr std::uint8_t kCompletedStep = 9;

struct CompletedSteps {
  bool welcome = false;
  bool permissions = false;
  bool llm_choice = false;
  bool ollama_setup = false;
  bool model_download = false;
  bool completion = false;
  bool pro_features = false;
  bool all_set = false;
  bool operator==(const CompletedSteps&) const = default;
};

struct StepData {
  std::optional<std::string> llm_choice;  // written as null when absent
  bool ollama_installed = false;
  // The front end's record of permission states; any JSON value, kept as given.
  nlohmann::ordered_json permissions = {
      {"microphone", "not_determined"}, {"systemAudio", "not_determined"}, {"screenRecording", "not_determined"}};
  bool operator==(const StepData&) const = default;
};

struct OnboardingStatus {
  std::string version = "1.0";
  bool completed = false;
  std::uint8_t current_step = 1;
  CompletedSteps completed_steps;
  StepData step_data;
  std::string last_updated;  // RFC 3339 UTC with "+00:00"
  bool operator==(const OnboardingStatus&) const = default;
};

// The default status, stamped with the current time.
OnboardingStatus default_onboarding_status();
// The current UTC time as `last_updated` holds it (fraction of 3, 6 or 9
// digits when not zero, offset "+00:00").
std::string onboarding_time_now();

// Every member, in record order.
nlohmann::ordered_json to_json(const OnboardingStatus& status);
// Strict: an object (unknown members ignored) or an array in member order,
// each nested record likewise; every member required except `llm_choice`.
// Throws RecordError (core/records.hpp) with the reader's text.
OnboardingStatus onboarding_status_from_json(const nlohmann::ordered_json& value);

class OnboardingStore {
 public:
  explicit OnboardingStore(std::filesystem::path app_data_dir);

  // The stored status, or the default one whatever goes wrong (logged).
  OnboardingStatus load();
  // Stores a copy stamped with the current time. "Failed to access
  // onboarding store: ...", "Failed to serialize onboarding status: ..." or
  // "Failed to save onboarding store to disk: ..."; on failure the file is
  // unchanged.
  [[nodiscard]] Status save(const OnboardingStatus& status);
  // The stored status (a value that does not convert reads as the default
  // one), nothing when none is stored, or "Failed to access store: ...".
  [[nodiscard]] Result<std::optional<OnboardingStatus>> get_stored();
  // Loads, marks completed (the `all_set` step, step 9) and saves, as one step.
  [[nodiscard]] Status complete();
  // Deletes the stored status ("Failed to access onboarding store: ..." or
  // "Failed to save onboarding store after reset: ...").
  [[nodiscard]] Status reset();

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Contents;
  Result<Contents> open_locked();  // caller holds mu_
  OnboardingStatus load_locked();  // caller holds mu_
  Status save_locked(const OnboardingStatus& status);  // caller holds mu_

  std::filesystem::path file_;
  std::mutex mu_;  // serialises every read and write of file_
};

}  // namespace corvane::shell
