// The import and retranscription UI commands. Each reads its arguments, asks
// the area's ImportService (managed state) and answers its result or the
// refusal text.
#include "imports/commands.hpp"

#include <nlohmann/json.hpp>

#include "app_api/active_work.hpp"
#include "app_api/app_context.hpp"
#include "app_api/dispatcher.hpp"
#include "audio/capture/file_picker.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "imports/service.hpp"
#include "imports/validation.hpp"

namespace corvane::imports::commands {

using app::Outcome;
using app::Request;

namespace {
constexpr const char* kLog = "app_lib::audio::import";

// Both start commands reach the managed service through here. The two validation commands call
// validate_audio_file directly and do without it.
std::shared_ptr<ImportService> service(Request& r) { return r.state<ImportService>("import service"); }

// Shared by both validation commands, so a picked file and a given path get the same answer: the
// file info as JSON, or the validator's error text unchanged.
Outcome answer_validation(const Result<AudioFileInfo>& info) {
  if (!info) return Outcome::failure(info.error().message);
  return Outcome::success(nlohmann::ordered_json(to_json(*info)));
}
}  // namespace

Outcome select_and_validate_audio(Request& r) {
  CV_INFO(kLog, "Opening file dialog for audio import");
  // The desktop host's dialog; a run without a window has none.
  audio::capture::FileDialog dialog;
  auto hooks = r.ctx().states().get<app::AppHooks>();
  // Without hooks, or with an empty pick_file, `dialog` stays default-constructed. The lambda
  // holds its own copy of the callable, so it does not depend on `hooks` staying alive.
  if (hooks && hooks->pick_file)
    dialog = [pick = hooks->pick_file](const audio::capture::FileDialogFilter& f) { return pick(f.name, f.extensions); };
  auto chosen = audio::capture::pick_audio_file(dialog);
  if (!chosen) return Outcome::failure("File dialog task failed: " + chosen.error().message);
  // Two layers to unwrap: the Result tells whether the dialog worked, the optional inside it
  // whether a file was chosen. Closing the dialog is therefore a success with null, which the UI
  // can tell from a failure.
  if (!*chosen) {
    CV_INFO(kLog, "User cancelled file selection");
    return Outcome::success(nullptr);
  }
  // Paths pass through redact_for_log before they reach the log, here and in the command below.
  CV_INFO(kLog, "User selected: {}", redact_for_log(**chosen));
  auto info = validate_audio_file(**chosen);
  if (!info) CV_ERROR(kLog, "Validation failed: {}", info.error().message);
  return answer_validation(info);
}

Outcome validate_audio_file_command(Request& r) {
  auto path = r.arg<std::string>("path");
  CV_INFO(kLog, "Validating audio file: {}", redact_for_log(path));
  return answer_validation(validate_audio_file(path));
}

// Answers as soon as enqueue_import returns, with the id it gave. Language, model and provider are
// passed on as received, and no default is filled in here.
Outcome start_import_audio(Request& r) {
  ImportRequest req;
  req.source_path = r.arg<std::string>("sourcePath");
  req.title = r.arg<std::string>("title");
  req.language = r.opt_arg<std::string>("language");
  req.model = r.opt_arg<std::string>("model");
  req.provider = r.opt_arg<std::string>("provider");
  req.origin = jobs::JobOrigin::Desktop;
  auto id = service(r)->enqueue_import(req);
  if (!id) return Outcome::failure(id.error().message);
  return Outcome::success(nlohmann::ordered_json(import_started_json(*id)));
}

// The answer pairs the caller's meeting id with the id the service returned, so the UI can match
// the two. A refusal by the service comes back as its own text.
Outcome start_retranscription(Request& r) {
  RetranscriptionRequest req;
  req.meeting_id = r.arg<std::string>("meetingId");
  req.meeting_folder_path = r.arg<std::string>("meetingFolderPath");
  req.language = r.opt_arg<std::string>("language");
  req.model = r.opt_arg<std::string>("model");
  req.provider = r.opt_arg<std::string>("provider");
  req.display_title = r.opt_arg<std::string>("displayTitle");
  (void)r.arg<bool>("force");  // required by the command's contract; it changes nothing
  req.span_start_s = r.opt_arg<double>("spanStartS");
  auto id = service(r)->start_retranscription(req);
  if (!id) return Outcome::failure(id.error().message);
  return Outcome::success(nlohmann::ordered_json(retranscription_started_json(req.meeting_id, *id)));
}

}  // namespace corvane::imports::commands
