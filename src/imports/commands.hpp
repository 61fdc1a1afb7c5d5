#pragma once
// The import and retranscription UI commands (registered in register.cpp).
#include "app_api/dispatcher.hpp"

namespace corvane::imports::commands {

// select_and_validate_audio_command: the desktop's file dialog, then the
// validation; null when the dialog was closed without a choice.
app::Outcome select_and_validate_audio(app::Request& r);
// validate_audio_file_command {path}
app::Outcome validate_audio_file_command(app::Request& r);
// start_import_audio_command {sourcePath, title, language?, model?, provider?}
app::Outcome start_import_audio(app::Request& r);
// start_retranscription_command {meetingId, meetingFolderPath, language?,
// model?, provider?, displayTitle?, force, spanStartS?}
app::Outcome start_retranscription(app::Request& r);

}  // namespace corvane::imports::commands

namespace corvane::app {
class AppContext;
void register_imports(AppContext& ctx);
}  // namespace corvane::app
