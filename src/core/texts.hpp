#pragma once
// Debug and display texts of the shared enumerations and small records, as
// log lines and error strings print them (the job enumerations' texts are
// the jobs area's `title_case`). Debug text rules: a unit variant
// prints its name; a variant with one value "Name(value)"; named fields
// "Name { a: 1, b: \"x\" }"; texts quoted and escaped; floats shortest.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace corvane {

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);
// Shortest decimal that reads back to the same value ("0.5", "1", "1e-7").
std::string debug_float(double v);
std::string debug_float(float v);
// None / Some("text")
std::string debug_optional(const std::optional<std::string>& v);

std::string_view debug_text(StartOrigin v);
std::string_view debug_text(StopNoOpReason v);
std::string debug_text(const StopOutcome& v);  // Stopped / NoOp(StartInProgress)
std::string debug_text(const ModelStatus& v);
std::string_view debug_text(FlagSource v);

enum class RetentionMode { AudioOnly, WholeMeeting };
enum class TransferMode { Move, Copy, Backup };
enum class MonitoredDeviceType { Microphone, SystemAudio };
enum class DeviceRole { CommunicationsInput, CommunicationsOutput };
enum class GpuType { None, Metal, Cuda, Vulkan, OpenCL };
enum class PerformanceTier { Low, Medium, High, Ultra };
enum class AudioSourceKind { Microphone, System };
enum class RecordingPhase { Stopped, Starting, Recording, Pausing, Paused, Resuming, Stopping };
enum class TranscriptionProviderKind { LocalWhisper, Parakeet, Groq, OpenAI, OpenAICompatible };
enum class TrayMode { Normal, OnboardingMode };

std::string_view debug_text(RetentionMode v);
std::string_view debug_text(TransferMode v);
std::string_view debug_text(MonitoredDeviceType v);
std::string_view debug_text(DeviceRole v);
std::string_view debug_text(GpuType v);
std::string_view debug_text(PerformanceTier v);
std::string_view debug_text(AudioSourceKind v);
std::string_view debug_text(RecordingPhase v);
std::string_view debug_text(TranscriptionProviderKind v);
std::string_view debug_text(TrayMode v);

// The audio I/O library of the capture streams (the one AudioHostKind).
inline constexpr std::string_view kAudioHostName = "PulseAudio";
// Platform name of the meeting-app detector.
inline constexpr std::string_view kDetectorPlatformName = "Linux (PulseAudio)";

// A device monitor event, e.g.
// DeviceDisconnected { device_name: "Mic", device_type: Microphone }.
struct DeviceMonitorEvent {
  enum class Kind {
    DeviceDisconnected, DeviceReconnected, DeviceListChanged, DefaultInputDeviceChanged,
    DefaultOutputDeviceChanged, DefaultRoleChanged
  };
  Kind kind = Kind::DeviceListChanged;
  std::string device_name;  // Disconnected/Reconnected; new_device_name for the default changes
  MonitoredDeviceType device_type = MonitoredDeviceType::Microphone;
  DeviceRole role = DeviceRole::CommunicationsInput;
};
std::string debug_text(const DeviceMonitorEvent& v);

struct HardwareProfile {
  std::uint32_t cpu_cores = 0;
  bool has_gpu_acceleration = false;
  GpuType gpu_type = GpuType::None;
  std::uint32_t memory_gb = 0;
  PerformanceTier performance_tier = PerformanceTier::Low;
};
std::string debug_text(const HardwareProfile& v);

struct RebuildReport {
  std::uint64_t listed = 0, rebuilt = 0, skipped = 0, failed = 0;
};
std::string debug_text(const RebuildReport& v);

// Display texts of the summary and diarization errors.
enum class SummaryErrorKind { Cancelled, Llm, Other };
std::string display_summary_error(SummaryErrorKind kind, std::string_view message);
enum class DiarizationRunErrorKind { Init, Cancelled, Processing, Worker };
std::string display_diarization_run_error(DiarizationRunErrorKind kind, std::string_view message);

// The stop sequence's phases, in order.
enum class StopPhase {
  GuardAcquired, OverlayHide, StoppingStarted, ManagerTaken, IsRecordingFalse, MonitorStop, StreamsStopped,
  FlushAcked, PipelineExited, DiarizationSealed, DrainStarted, DrainDone, ModelUnloaded, MetricsDone, SaveStarted,
  AudioFinalized, SaveDone, StoppedEmitted, DbSeeded, GuardDropped, StoppingFinished, StopComplete
};
std::string_view debug_text(StopPhase v);

// The provider name the OpenAI-compatible batch engine reports.
std::string_view batch_provider_label(std::string_view configured_name);

}  // namespace corvane
