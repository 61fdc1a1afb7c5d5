#pragma once
// Bodies of the transcription area's UI commands (registered in register.cpp).
#include "app_api/dispatcher.hpp"

namespace corvane::audio::transcription::commands {

app::Outcome get_provider_presets(app::Request& req);
app::Outcome list_transcription_models(app::Request& req);
app::Outcome test_transcription_provider(app::Request& req);
app::Outcome end_transcription_drain(app::Request& req);

}  // namespace corvane::audio::transcription::commands
