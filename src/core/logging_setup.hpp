#pragma once
// Set-up of the program's log file: "logs/Corvane Pro.log" under the app data
// folder, rotated before it passes 10,000,000 bytes, 5 rotated files kept.
// Normal mode logs the app's modules at Info and other libraries at Warn;
// CORVANE_DEBUG_LOG=1 or =true (any case) selects the verbose debug mode.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::log {

// Opens (creating the folder when missing) the log file and routes every
// record there. Reads CORVANE_DEBUG_LOG. Fails when the folder or the file
// cannot be created. Until this succeeds, warnings and errors go to stderr.
[[nodiscard]] Status init_file_logging(const std::filesystem::path& app_data_dir);
// Whether the running configuration is the debug mode.
bool is_debug_logging();
// Closes the file; later records take the stderr fallback again.
void shutdown_logging();

// Log targets of the libraries and wrappers the level tables name. The app's
// own modules log under "app_lib::<area>::<module>".
namespace targets {
inline constexpr std::string_view kApp = "app_lib";
inline constexpr std::string_view kDiarize = "diarize";             // diarization engine library
inline constexpr std::string_view kWhisper = "whisper";             // speech engine binding
inline constexpr std::string_view kOnnxRuntime = "ort";             // ONNX Runtime wrapper
inline constexpr std::string_view kAudioIo = "pulse";               // audio device input/output
inline constexpr std::string_view kWebviewHost = "webview_host";    // web-view application host
inline constexpr std::string_view kWindowing = "gtk";               // window and event-loop library
inline constexpr std::string_view kWebView = "webkit";              // web-view library
inline constexpr std::string_view kResampler = "soxr";
inline constexpr std::string_view kEchoCanceller = "webrtc_apm";
inline constexpr std::string_view kWebSocket = "websocket";
inline constexpr std::string_view kHttpServer = "beast";            // HTTP/1 implementation
inline constexpr std::string_view kHttpClient = "http";
inline constexpr std::string_view kHttp2 = "http2";
inline constexpr std::string_view kAsyncIo = "asio";                // non-blocking input/output
inline constexpr std::string_view kTracing = "tracing";
}  // namespace targets

}  // namespace corvane::log
