#pragma once
// Log hook of the diarization engine. The library does not depend on any
// logging framework: the host sets one callback that receives every record
// with its level, its target (module path, root "diarize") and its text.
// Without a callback, records are dropped. The callback may be called from
// any engine thread (worker threads log too), so it must be thread-safe.
#include <functional>
#include <string_view>

namespace diarize {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

using LogCallback = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// Installs (or, with an empty function, removes) the callback. Safe to call
// at any time from any thread; records emitted concurrently see either the
// old or the new callback.
void set_log_callback(LogCallback callback);

// The most verbose level the host wants; records below it are not even
// formatted. Default Trace (everything goes to the callback).
void set_log_level(LogLevel max_level);

// The engine's log target.
inline constexpr std::string_view kSegmentorTarget = "diarize::segmentor";

}  // namespace diarize
