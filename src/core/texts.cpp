/*
 * Renders enums, structs and a few basic values as text, in a style where fields appear as "Name {
 * field: value }" and strings are quoted. Plain enums index a fixed table of names through pick(),
 * while types that carry data switch on their kind and build the text from the quoting helper and
 * the enum overloads. The display functions near the end produce sentences for people instead,
 * passing the message through unquoted. Nothing here keeps mutable state, and values outside the
 * known range still yield some text.
 */
#include "core/texts.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdio>

#include "core/redact.hpp"

namespace corvane {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative, compare below
  // 0x20 and be escaped. As it stands, UTF-8 sequences pass through byte for byte.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Without a precision, to_chars gives the fewest digits that read back as the same value of type
// F. That is why float has its own overload: 0.1f prints as "0.1", whereas widened to double it
// would print 0.10000000149011612.
template <class F>
static std::string shortest(F v) {
  // The shortest form of a double takes at most 24 characters, so 64 leaves ample room. to_chars
  // adds no terminator, hence the string is built from the end pointer.
  std::array<char, 64> buf{};
  auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  std::string s(buf.data(), p);
  // Whole numbers print without a fraction ("1"), matching the shortest form.
  return s;
}
std::string debug_float(double v) { return shortest(v); }
std::string debug_float(float v) { return shortest(v); }

std::string debug_optional(const std::optional<std::string>& v) { return format_optional_display(v, &debug_quote); }

namespace {
// Looks a name up by the enum's numeric value. The sign is tested before the cast, since -1 as
// size_t would be a huge index; both -1 and N give "?".
template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, int i) {
  return (i >= 0 && static_cast<std::size_t>(i) < N) ? names[static_cast<std::size_t>(i)] : std::string_view("?");
}
}  // namespace

// A name's position must equal its enumerator's value, here and in the tables below, so a new
// enumerator needs its name at the same position. Listing fewer names than the declared size still
// compiles and leaves empty names at the end, so the size has to change along with the list. The
// views refer to string literals and stay valid for the whole run.
std::string_view debug_text(StartOrigin v) {
  static constexpr std::array<std::string_view, 11> n{"MainWindow", "Sidebar",   "TrayItem", "TrayToggle", "Hotkey",
                                                       "OverlayPill", "Detection", "DeepLink", "Api",        "FatalError",
                                                       "Shutdown"};
  return pick(n, static_cast<int>(v));
}
std::string_view debug_text(StopNoOpReason v) {
  static constexpr std::array<std::string_view, 3> n{"AlreadyStopping", "NotRecording", "StartInProgress"};
  return pick(n, static_cast<int>(v));
}
// The reason is read only when one is present, giving for example "NoOp(NotRecording)"; an empty
// `no_op` means the stop went ahead.
std::string debug_text(const StopOutcome& v) {
  return v.no_op ? "NoOp(" + std::string(debug_text(*v.no_op)) + ")" : "Stopped";
}
// Only the fields belonging to the current kind are printed; `progress`, `message` and the sizes
// are ignored for the others.
std::string debug_text(const ModelStatus& v) {
  using K = ModelStatus::Kind;
  switch (v.kind) {
    case K::Available: return "Available";
    case K::Missing: return "Missing";
    // With progress 40 this yields "Downloading { progress: 40 }".
    case K::Downloading: return fmt::format("Downloading {{ progress: {} }}", v.progress);
    // Quoting escapes line breaks and quotes in the message, so it stays on one line and its end
    // is recognisable.
    case K::Error: return "Error(" + debug_quote(v.message) + ")";
    case K::Corrupted:
      return fmt::format("Corrupted {{ file_size: {}, expected_min_size: {} }}", v.file_size, v.expected_min_size);
  }
  // Reached only when `kind` holds a value that no case names, such as one cast from an integer.
  return "?";
}
std::string_view debug_text(FlagSource v) {
  static constexpr std::array<std::string_view, 5> n{"ManagedPolicy", "EnterpriseConfig", "LocalFile", "EnvOverride",
                                                      "Default"};
  return pick(n, static_cast<int>(v));
}
std::string_view debug_text(RetentionMode v) {
  static constexpr std::array<std::string_view, 2> n{"AudioOnly", "WholeMeeting"};
  return pick(n, static_cast<int>(v));
}
std::string_view debug_text(TransferMode v) {
  static constexpr std::array<std::string_view, 3> n{"Move", "Copy", "Backup"};
  return pick(n, static_cast<int>(v));
}
std::string_view debug_text(MonitoredDeviceType v) {
  static constexpr std::array<std::string_view, 2> n{"Microphone", "SystemAudio"};
  return pick(n, static_cast<int>(v));
}
std::string_view debug_text(DeviceRole v) {
  static constexpr std::array<std::string_view, 2> n{"CommunicationsInput", "CommunicationsOutput"};
  return pick(n, static_cast<int>(v));
}
std::string_view debug_text(GpuType v) {
  static constexpr std::array<std::string_view, 5> n{"None", "Metal", "Cuda", "Vulkan", "OpenCL"};
  return pick(n, static_cast<int>(v));
}
std::string_view debug_text(PerformanceTier v) {
  static constexpr std::array<std::string_view, 4> n{"Low", "Medium", "High", "Ultra"};
  return pick(n, static_cast<int>(v));
}
std::string_view debug_text(AudioSourceKind v) {
  static constexpr std::array<std::string_view, 2> n{"Microphone", "System"};
  return pick(n, static_cast<int>(v));
}
std::string_view debug_text(RecordingPhase v) {
  static constexpr std::array<std::string_view, 7> n{"Stopped", "Starting", "Recording", "Pausing",
                                                      "Paused",  "Resuming", "Stopping"};
  return pick(n, static_cast<int>(v));
}
std::string_view debug_text(TranscriptionProviderKind v) {
  static constexpr std::array<std::string_view, 5> n{"LocalWhisper", "Parakeet", "Groq", "OpenAI", "OpenAICompatible"};
  return pick(n, static_cast<int>(v));
}
std::string_view debug_text(TrayMode v) {
  static constexpr std::array<std::string_view, 2> n{"Normal", "OnboardingMode"};
  return pick(n, static_cast<int>(v));
}

// Device names are quoted because they are free text, while types and roles go through the enum
// tables and appear bare.
std::string debug_text(const DeviceMonitorEvent& v) {
  using K = DeviceMonitorEvent::Kind;
  switch (v.kind) {
    // Both kinds carry the same fields, so they share one format and differ only in the leading
    // name.
    case K::DeviceDisconnected:
    case K::DeviceReconnected:
      return fmt::format("{} {{ device_name: {}, device_type: {} }}",
                         v.kind == K::DeviceDisconnected ? "DeviceDisconnected" : "DeviceReconnected",
                         debug_quote(v.device_name), debug_text(v.device_type));
    case K::DeviceListChanged: return "DeviceListChanged";
    case K::DefaultInputDeviceChanged:
      // The same `device_name` field is labelled `new_device_name` here, and the device type is
      // left out.
      return fmt::format("DefaultInputDeviceChanged {{ new_device_name: {} }}", debug_quote(v.device_name));
    case K::DefaultOutputDeviceChanged:
      return fmt::format("DefaultOutputDeviceChanged {{ new_device_name: {} }}", debug_quote(v.device_name));
    case K::DefaultRoleChanged: return fmt::format("DefaultRoleChanged {{ role: {} }}", debug_text(v.role));
  }
  return "?";
}

// The nested enums use their own overloads, so an unknown gpu_type shows as "?" while the
// remaining fields still print.
std::string debug_text(const HardwareProfile& v) {
  return fmt::format(
      "HardwareProfile {{ cpu_cores: {}, has_gpu_acceleration: {}, gpu_type: {}, memory_gb: {}, performance_tier: {} }}",
      v.cpu_cores, v.has_gpu_acceleration, debug_text(v.gpu_type), v.memory_gb, debug_text(v.performance_tier));
}

std::string debug_text(const RebuildReport& v) {
  return fmt::format("RebuildReport {{ listed: {}, rebuilt: {}, skipped: {}, failed: {} }}", v.listed, v.rebuilt,
                     v.skipped, v.failed);
}

// The message is inserted as it is, without quotes or escapes, so line breaks in it survive.
std::string display_summary_error(SummaryErrorKind kind, std::string_view message) {
  switch (kind) {
    // Cancellation has a fixed sentence; any message passed along with it is dropped.
    case SummaryErrorKind::Cancelled: return "Summary generation was cancelled";
    case SummaryErrorKind::Llm: return "LLM API request failed: " + std::string(message);
    case SummaryErrorKind::Other: return std::string(message);
  }
  // For a kind outside the cases the bare message is returned, so its detail is not lost.
  return std::string(message);
}

// Every kind but Cancelled puts a prefix naming the failed stage before the message, so Worker
// with "panicked" gives "diarization worker task failed: panicked".
std::string display_diarization_run_error(DiarizationRunErrorKind kind, std::string_view message) {
  switch (kind) {
    case DiarizationRunErrorKind::Init: return "failed to initialize diarization engine: " + std::string(message);
    case DiarizationRunErrorKind::Cancelled: return "speaker diarization cancelled";
    case DiarizationRunErrorKind::Processing: return "diarization processing failed: " + std::string(message);
    case DiarizationRunErrorKind::Worker: return "diarization worker task failed: " + std::string(message);
  }
  return std::string(message);
}

// Twenty-two names, read row by row: value 6 is "StreamsStopped", the first entry of the second
// row.
std::string_view debug_text(StopPhase v) {
  static constexpr std::array<std::string_view, 22> n{
      "GuardAcquired", "OverlayHide",    "StoppingStarted",   "ManagerTaken",  "IsRecordingFalse", "MonitorStop",
      "StreamsStopped", "FlushAcked",    "PipelineExited",    "DiarizationSealed", "DrainStarted", "DrainDone",
      "ModelUnloaded", "MetricsDone",    "SaveStarted",       "AudioFinalized", "SaveDone",        "StoppedEmitted",
      "DbSeeded",      "GuardDropped",   "StoppingFinished",  "StopComplete"};
  return pick(n, static_cast<int>(v));
}

// Reduces a free-form provider name to one of five fixed labels, so arbitrary caller text never
// appears in the result.
std::string_view batch_provider_label(std::string_view name) {
  // The match is exact, including case and spaces: "groq" falls through to the general label.
  // Returning `known` and not `name` keeps the view valid after the caller's buffer is gone.
  for (std::string_view known : {"Groq", "OpenAI", "Together AI", "Fireworks AI"})
    if (name == known) return known;
  return "OpenAI-Compatible";
}

}  // namespace corvane
