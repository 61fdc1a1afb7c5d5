#pragma once
// The microphone permission probe: opens the sound server's default input
// for a tenth of a second and closes it again, so that a desktop that asks
// for microphone access asks before any recording needs it. The samples are
// not used. Blocks for about 100 ms plus the open: call it from a blocking
// worker.
#include <chrono>

#include "core/result.hpp"

namespace corvane::audio::persistence {

// Fails with "No default input device found" when the server has no default
// input, with the sound server's text when the stream cannot be opened, and
// with the stream's error when it fails while it runs.
Status probe_microphone_permission(std::chrono::milliseconds hold = std::chrono::milliseconds(100));

}  // namespace corvane::audio::persistence
