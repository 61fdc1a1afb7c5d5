/*
 * Converts the onboarding record to and from JSON and keeps it as one key of a file that may hold
 * others. Public store calls take the mutex once and leave the work to the _locked helpers, which
 * must not lock again because std::mutex is not recursive. Those helpers read through open_locked,
 * which reports an unreadable file as an error but a missing or malformed one as empty contents.
 * Loading falls back to defaults, while saving rereads the file, replaces its own key and writes
 * everything back, so the other keys survive.
 */
#include "shell/onboarding.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/time_format.hpp"

namespace corvane::shell {

namespace {

constexpr const char* kLog = "app_lib::onboarding";
using json = nlohmann::ordered_json;
using ojson = nlohmann::ordered_json;

// A missing flag is not read as false: it fails the conversion of the whole status, and
// load_locked then falls back to the defaults.
CompletedSteps steps_from_json(const json& v) {
  rec::ObjectReader r(v, "CompletedSteps",
                      {"welcome", "permissions", "llm_choice", "ollama_setup", "model_download", "completion",
                       "pro_features", "all_set"});
  CompletedSteps s;
  s.welcome = r.req("welcome", rec::read_bool);
  s.permissions = r.req("permissions", rec::read_bool);
  s.llm_choice = r.req("llm_choice", rec::read_bool);
  s.ollama_setup = r.req("ollama_setup", rec::read_bool);
  s.model_download = r.req("model_download", rec::read_bool);
  s.completion = r.req("completion", rec::read_bool);
  s.pro_features = r.req("pro_features", rec::read_bool);
  s.all_set = r.req("all_set", rec::read_bool);
  return s;
}

StepData step_data_from_json(const json& v) {
  rec::ObjectReader r(v, "StepData", {"llm_choice", "ollama_installed", "permissions"});
  StepData d;
  d.llm_choice = r.opt("llm_choice", rec::read_string);
  d.ollama_installed = r.req("ollama_installed", rec::read_bool);
  // Only the presence of this member is required; its value is not checked. Going through text
  // gives the record its own copy.
  d.permissions = ojson::parse(r.need("permissions").dump());
  return d;
}

// What the store file holds: its keys (only "status" is ours; others are
// kept as found) and why the "status" value cannot be trusted, when the file
// repeats a key.
struct FileContents {
  // Starts as an empty object rather than JSON null, because erasing a key from null throws and a
  // dump would write "null" instead of "{}".
  ojson keys = ojson::object();
  std::optional<std::string> status_error;
};

}  // namespace

// Gives the header's private nested type the fields of the file-local struct, so the header need
// not show them.
struct OnboardingStore::Contents : FileContents {};

std::string onboarding_time_now() {
  return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                            "+00:00");
}

OnboardingStatus default_onboarding_status() {
  OnboardingStatus s;
  s.last_updated = onboarding_time_now();
  return s;
}

ojson to_json(const OnboardingStatus& s) {
  const auto& c = s.completed_steps;
  const auto& d = s.step_data;
  ojson steps = {{"welcome", c.welcome},           {"permissions", c.permissions},
                 {"llm_choice", c.llm_choice},     {"ollama_setup", c.ollama_setup},
                 {"model_download", c.model_download}, {"completion", c.completion},
                 {"pro_features", c.pro_features}, {"all_set", c.all_set}};
  ojson data = {{"llm_choice", d.llm_choice ? ojson(*d.llm_choice) : ojson(nullptr)},
                {"ollama_installed", d.ollama_installed},
                {"permissions", d.permissions}};
  return ojson{{"version", s.version},       {"completed", s.completed}, {"current_step", s.current_step},
               {"completed_steps", steps},   {"step_data", data},       {"last_updated", s.last_updated}};
}

OnboardingStatus onboarding_status_from_json(const json& v) {
  rec::ObjectReader r(v, "OnboardingStatus",
                      {"version", "completed", "current_step", "completed_steps", "step_data", "last_updated"});
  OnboardingStatus s;
  s.version = r.req("version", rec::read_string);
  s.completed = r.req("completed", rec::read_bool);
  // The bound keeps the narrowing cast from losing bits: an unchecked 256 would wrap to 0. Values
  // above kCompletedStep, such as 200, still pass.
  s.current_step = static_cast<std::uint8_t>(rec::read_uint(r.need("current_step"), 255, "u8"));
  s.completed_steps = steps_from_json(r.need("completed_steps"));
  s.step_data = step_data_from_json(r.need("step_data"));
  s.last_updated = r.req("last_updated", rec::read_string);
  return s;
}

OnboardingStore::OnboardingStore(std::filesystem::path app_data_dir) : file_(app_data_dir / kOnboardingFile) {}

Result<OnboardingStore::Contents> OnboardingStore::open_locked() {
  Contents c;
  std::error_code ec;
  // With an error_code, exists() returns false both for a missing file and for one it could not
  // examine, and ec tells them apart. Taking the second for missing would let a save overwrite
  // keys that were never read.
  if (!std::filesystem::exists(file_, ec)) {
    if (ec) return Error::io("cannot read " + file_.filename().string() + ": " + ec.message());
    return c;
  }
  auto text = read_file(file_);
  if (!text) return text.error();
  try {
    (void)rec::parse_text(*text);  // a repeated key fails here, and only here
  } catch (const RecordError& e) {
    // The second parse accepts repeated keys and keeps the last value. For {"a": 1, "a": 2} the
    // contents hold a = 2 and status_error is set, so a load distrusts "status" while a save still
    // carries the other keys over. Text that is not JSON at all is discarded here and leaves the
    // contents empty.
    auto lenient = ojson::parse(*text, nullptr, false);
    if (lenient.is_discarded() || !lenient.is_object()) {
      CV_WARN(kLog, "The onboarding store file is not valid JSON ({}); it is replaced at the next save", e.what());
      return c;
    }
    c.keys = std::move(lenient);
    c.status_error = e.what();
    return c;
  }
  auto parsed = ojson::parse(*text, nullptr, false);
  // A discarded parse result is not an object either, so this one test covers both a failed parse
  // and a top-level array or number.
  if (!parsed.is_object()) {
    CV_WARN(kLog, "The onboarding store file holds no JSON object; it is replaced at the next save");
    return c;
  }
  c.keys = std::move(parsed);
  return c;
}

OnboardingStatus OnboardingStore::load_locked() {
  auto contents = open_locked();
  if (!contents) {
    CV_WARN(kLog, "Failed to access onboarding store: {}, using defaults", contents.error().message);
    return default_onboarding_status();
  }
  auto it = contents->keys.find("status");
  if (it == contents->keys.end()) {
    CV_INFO(kLog, "No stored onboarding status found, using defaults");
    return default_onboarding_status();
  }
  try {
    // Thrown on purpose, so that a repeated key takes the same logged fallback as a value that
    // does not convert.
    if (contents->status_error) throw RecordError(*contents->status_error);
    auto status = onboarding_status_from_json(json::parse(it->dump()));
    CV_DEBUG(kLog, "Loaded onboarding status from store - Step: {}, Completed: {}", status.current_step,
             status.completed);
    return status;
  } catch (const RecordError& e) {
    CV_WARN(kLog, "Failed to deserialize onboarding status: {}, using defaults", e.what());
  } catch (const json::exception& e) {
    CV_WARN(kLog, "Failed to deserialize onboarding status: {}, using defaults", e.what());
  }
  return default_onboarding_status();
}

Status OnboardingStore::save_locked(const OnboardingStatus& status) {
  CV_INFO(kLog, "Saving onboarding status: step={}, completed={}", status.current_step, status.completed);
  auto contents = open_locked();
  if (!contents) return Error::io("Failed to access onboarding store: " + contents.error().message);
  // The stamp goes on a copy, so the caller's record keeps its old last_updated.
  OnboardingStatus copy = status;
  copy.last_updated = onboarding_time_now();
  std::string text;
  try {
    // Replaces the value in place or appends the key. Building the whole text before the write
    // matters because dump throws on a string that is not valid UTF-8, and the file is then still
    // untouched.
    contents->keys["status"] = to_json(copy);
    text = contents->keys.dump(2);
  } catch (const json::exception& e) {
    return Error::invalid(std::string("Failed to serialize onboarding status: ") + e.what());
  }
  if (auto written = write_file_atomically(file_, text); !written)
    return Error::io("Failed to save onboarding store to disk: " + written.error().message);
  CV_INFO(kLog, "Successfully persisted onboarding status to disk");
  return ok_status();
}

OnboardingStatus OnboardingStore::load() {
  std::lock_guard lk(mu_);
  return load_locked();
}

Status OnboardingStore::save(const OnboardingStatus& status) {
  std::lock_guard lk(mu_);
  return save_locked(status);
}

// load_locked hides why it fell back to defaults, so the file is opened again to tell an
// unreadable store and an absent key from a stored value. One lock spans both reads, so no save
// through this store can fall between them.
Result<std::optional<OnboardingStatus>> OnboardingStore::get_stored() {
  std::lock_guard lk(mu_);
  auto status = load_locked();
  auto contents = open_locked();
  if (!contents) return Error::io("Failed to access store: " + contents.error().message);
  if (!contents->keys.contains("status")) return std::optional<OnboardingStatus>();
  return std::optional<OnboardingStatus>(std::move(status));
}

// The record is completed on top of whatever loads. With no file yet, the defaults are saved with
// completed and all_set true and step 9, while the other step flags stay false.
Status OnboardingStore::complete() {
  std::lock_guard lk(mu_);
  auto status = load_locked();
  status.completed = true;
  status.completed_steps.all_set = true;
  status.current_step = kCompletedStep;
  return save_locked(status);
}

Status OnboardingStore::reset() {
  std::lock_guard lk(mu_);
  CV_INFO(kLog, "Resetting onboarding status");
  auto contents = open_locked();
  if (!contents) return Error::io("Failed to access onboarding store: " + contents.error().message);
  // Removes the key instead of storing defaults, so get_stored reports nothing afterwards while
  // load still returns a default record. Erasing an absent key does nothing, and a reset without a
  // file writes one holding "{}".
  contents->keys.erase("status");
  if (auto written = write_file_atomically(file_, contents->keys.dump(2)); !written)
    return Error::io("Failed to save onboarding store after reset: " + written.error().message);
  CV_INFO(kLog, "Successfully reset onboarding status");
  return ok_status();
}

}  // namespace corvane::shell
