#pragma once
// Bodies of the recording persistence's UI commands, callable without the
// dispatcher (register.cpp binds them). They run on the async runtime and
// only read files or update one row.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corvane::database {
class Pool;
}

namespace corvane::audio::persistence::commands {

using PoolPtr = std::shared_ptr<database::Pool>;

// Hides a meeting's transcript gap notice (the first dismissal time stays).
// Errors: "No meeting found with id {id}", "Failed to dismiss the notice: {error}".
Status dismiss_transcript_gap(const PoolPtr& pool, const std::string& meeting_id);

// {"gaps": [...], "transcription": {...}|null, "dismissedAt": text|null} of
// a meeting; relative folder paths are taken under `recordings_root`. Fails
// only when the database does.
Result<nlohmann::ordered_json> get_transcript_gaps(const PoolPtr& pool, const std::filesystem::path& recordings_root,
                                           const std::string& meeting_id);

// Starts the local audio file server once per process on 127.0.0.1:`port`,
// serving `recordings_root`; the base URL the front end builds its audio URLs
// on ("http://127.0.0.1:<port>/audio/<key>/"). A server that could not
// start is logged ("Audio streaming server error: {}") and its error returned.
Result<std::string> start_audio_streaming_server(const std::filesystem::path& recordings_root, std::uint16_t port);

// Opens the default microphone for 100 ms; fails with
// "Failed to trigger microphone permission: {error}".
Status trigger_microphone_permission();

}  // namespace corvane::audio::persistence::commands
