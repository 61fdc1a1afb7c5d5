#pragma once
// What an import or a retranscription tells the user interface while it
// works and when it ends, and the same progress for its job.
//
// Events: "import-progress" {scope_id, stage, progress_percentage, message},
// "import-warning" {warning, details}, "import-complete", "import-error"
// {scope_id, error}; "retranscription-progress" {scope_id, meeting_id, stage,
// progress_percentage, message}, "retranscription-complete",
// "retranscription-error" {scope_id, meeting_id, error}. The completion
// payloads are plain objects (keys sorted); the others keep the member order
// above.
//
// A `Reporter` is one run's mouthpiece: it emits the events and hands the
// progress and the end to the run's job (jobs::BatchRunLink), whose manager
// sends the job's "job-progress". Copies share the link; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/types.hpp"

namespace corvane {
class EventSink;
}
namespace corvane::jobs {
class BatchRunLink;
}

namespace corvane::imports {

using jobs::BatchJobKind;

struct ImportCompletion {
  std::string meeting_id;
  std::string title;
  std::uint64_t segments_count = 0;
  double duration_seconds = 0.0;
  // Set when only part of the file could be read ("Only 0:02 of 0:30 ...").
  std::optional<std::string> warning;
};

struct RetranscriptionCompletion {
  std::string meeting_id;
  std::uint64_t segments_count = 0;
  double duration_seconds = 0.0;
  std::optional<std::string> language;
  std::optional<std::string> provider;
  std::uint64_t speaker_label_restore_dropped_count = 0;
};

class Reporter {
 public:
  Reporter() = default;
  Reporter(BatchJobKind kind, std::shared_ptr<EventSink> events, std::shared_ptr<jobs::BatchRunLink> link,
           std::string scope_id, std::string meeting_id, std::optional<std::string> job_id);

  BatchJobKind kind() const { return kind_; }
  const std::string& scope_id() const { return scope_id_; }
  const std::optional<std::string>& job_id() const { return job_id_; }
  const std::shared_ptr<jobs::BatchRunLink>& link() const { return link_; }

  // One progress step: the kind's progress event, and the report to the
  // job's runner.
  void progress(std::string_view stage, std::uint32_t percent, const std::string& message) const;
  // The decoder's and the resampler's own 0-100 squeezed into the kind's band.
  void decode_progress(std::uint32_t percent, const std::string& message) const;
  void resample_progress(std::uint32_t percent, const std::string& message) const;
  // The speaker step's progress (kind 0-4 of the diarization service).
  void diarization_progress(std::uint8_t kind, std::uint8_t percent) const;
  // "import-warning" (imports only): no speech, or only part of the file read.
  void no_speech_warning() const;
  void warning(const std::string& title, const std::string& details) const;

  // The end events. They do not tell the job (the worker does, with its
  // own result).
  void import_complete(const ImportCompletion& c) const;
  void retranscription_complete(const RetranscriptionCompletion& c) const;
  void error(const std::string& text) const;

 private:
  BatchJobKind kind_ = BatchJobKind::Import;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<jobs::BatchRunLink> link_;
  std::string scope_id_;
  std::string meeting_id_;  // retranscription
  std::optional<std::string> job_id_;
};

// ---- the numbers of the stage tables ----

// Decoder progress: import 15 + trunc(p x 0.05), retranscription 5 + trunc(p x 0.1).
std::uint32_t decode_percent(BatchJobKind kind, std::uint32_t p);
// Resampler progress: import 20 + trunc(p x 0.05), retranscription 15 + trunc(p x 0.05).
std::uint32_t resample_percent(BatchJobKind kind, std::uint32_t p);
// Before unit i of n: import 30 + floor(50 i / max(n, 1)), retranscription
// 25 + floor(55 i / n), in whole numbers.
std::uint32_t unit_percent(BatchJobKind kind, std::size_t i, std::size_t n);

// A diarization progress message as the job's "diarizing" step shows it.
struct DiarizingStep {
  std::uint32_t percent = 80;
  const char* message = "Identifying speakers...";
};
DiarizingStep diarizing_step(std::uint8_t kind, std::uint8_t percent);

// "Found {n} speech segment{s}".
std::string found_segments_text(std::size_t n);

inline constexpr const char* kPartReadWarning = "Only part of the file could be read";
inline constexpr const char* kNoSpeechWarning = "No speech detected in audio file";
inline constexpr const char* kNoSpeechDetails =
    "The file was imported successfully, but VAD did not detect any speech. The meeting was created but contains no "
    "transcripts.";

}  // namespace corvane::imports
