#pragma once
// What an import and a retranscription run do alike: their pause points, and
// the road from an audio file to transcribed units (decode, resample to
// 16 kHz mono, detect speech, plan the units, prepare the engine, transcribe
// unit by unit with one retry). The two job bodies (import_run.cpp,
// retranscription_run.cpp) are built on it; the texts that differ between
// the kinds are in `KindTexts`.
//
// Pause and cancel reach a run only through its kind's flags (the job
// manager's WorkerControl, mirrored in EngineCallFlags for the engines). The
// run reads them at its pause points (`checkpoint`), hands them to the
// decoder, the resampler and the speech detector, and polls them every
// 50 ms around a cloud request. A paused run parks: it gives up the batch
// slot, unloads the local model, waits, then reclaims the slot and reloads.
//
// One run per thread: the worker thread its start routine made. Nothing
// here is shared with another run.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/spill.hpp"
#include "audio/capture/vad/speech_segment.hpp"
#include "audio/transcription/engine.hpp"
#include "core/result.hpp"
#include "imports/events.hpp"
#include "imports/folder_files.hpp"
#include "imports/routines.hpp"
#include "imports/services.hpp"
#include "jobs/types.hpp"

namespace corvane::audio::transcription {
class BatchTranscriptionProvider;
}  // namespace corvane::audio::transcription
namespace corvane::jobs {
class WorkerControl;
class EngineCallFlags;
}  // namespace corvane::jobs

namespace corvane::imports {

namespace fs = std::filesystem;

// The texts of one kind.
struct KindTexts {
  const char* name;       // "Import" / "Retranscription" (log lines)
  const char* cancelled;  // "Import cancelled" / "Retranscription cancelled"
  const char* too_short_label;  // "Imported audio" / "Retranscription audio"
  const char* load_failed;      // "Failed to load model '{}': {}" / "Failed to load Whisper model '{}': {}"
  const char* no_base_url;      // the OpenAI-compatible provider without a base URL
  bool label_in_unit_failure;   // "{label} transcription failed ..." (retranscription) or "Transcription failed ..."
  float remote_confidence;      // a cloud result's confidence when the service gives none
};
const KindTexts& texts_of(jobs::BatchJobKind kind);

// The timings of the pause machinery (tests shorten them).
struct PauseTimings {
  std::chrono::milliseconds park_poll{250};
  std::chrono::milliseconds reclaim_poll{500};
  int reclaim_attempts = 240;
  std::chrono::milliseconds interrupt_poll{50};
};

// What one run was asked for.
struct RunRequest {
  std::string scope_id;
  std::optional<std::string> job_id;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;  // as given
  DiarizationUsage::Attempt attempt = DiarizationUsage::Attempt::Initial;
};

// The file at the pipeline's rate, with its speech. The 16 kHz audio lies in
// a scratch file, never whole in memory; the segments carry their samples
// only when asked to (the non-windowed units are made of them).
struct PreparedAudio {
  std::unique_ptr<audio::capture::SampleScratch> audio;  // 16 kHz mono
  std::uint64_t samples = 0;                             // in `audio`
  double duration_seconds = 0.0;                         // of the decoded file
  // The audio read from the file (at most `duration_seconds`; less where
  // damaged timestamps spread it out with silence).
  double read_seconds = 0.0;
  std::uint64_t source_frames = 0;
  std::uint32_t source_rate = 0;
  std::vector<audio::capture::vad::SpeechSegment> segments;
  // Why the file could be read only up to `read_seconds` (the
  // decoder's text); none when it was read to its end.
  std::optional<std::string> unread;
};

// A piece of speech one engine call transcribes: its own samples, or (a
// coarse window) a stretch of the run's 16 kHz audio, read from the scratch
// file only when the unit is transcribed.
struct SpeechUnit {
  std::vector<float> samples;  // 16 kHz mono; empty for a window
  double start_ms = 0.0;
  double end_ms = 0.0;
  std::size_t window_first = 0, window_last = 0;  // the window's samples in the whole audio
  bool window = false;
  std::size_t size() const { return window ? window_last - window_first : samples.size(); }
};

// What the transcription of all units gave.
struct Transcription {
  std::vector<TranscribedUnit> units;   // the units with text, in order
  std::vector<WordTiming> words;        // every word, on the recording's time line
  std::size_t unit_count = 0;
};

class BatchRun {
 public:
  BatchRun(jobs::BatchJobKind kind, ImportServices services, std::shared_ptr<jobs::WorkerControl> workers,
           std::shared_ptr<jobs::EngineCallFlags> engine_calls, Reporter reporter, RunRequest request,
           PauseTimings timings = {});
  virtual ~BatchRun();
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  jobs::BatchJobKind kind() const { return kind_; }
  const Reporter& reporter() const { return reporter_; }
  const KindTexts& texts() const { return texts_of(kind_); }

  bool cancel_requested() const;
  bool pause_requested() const;
  // The pause point: success to go on; the cancellation text, or a failed
  // resume ("Failed to reclaim batch slot after pause: ...", "Failed to
  // reload model after pause: ..."), to stop. Parks while paused.
  [[nodiscard]] Status checkpoint();

  // The provider the run resolved (after parse_batch_provider).
  Provider provider() const { return provider_; }
  // Cloud requests the run abandoned on a pause or cancel (they end within
  // the client's time limit); the caller keeps them until they do.
  std::list<std::future<void>> take_abandoned() { return std::move(abandoned_); }

 protected:
  [[nodiscard]] Status resolve_provider();
  // One streamed pass over the file (decode, mono, 16 kHz, speech
  // detection, into the scratch file), holding a block at a time; run
  // again when the file's peak turns out to exceed 1, since the scale
  // applies from the first sample. Parks and starts again on a pause.
  // `ceiling`: the import's 4 GiB limit of decoded samples.
  [[nodiscard]] Result<PreparedAudio> prepare_audio(const fs::path& file, std::optional<std::uint64_t> ceiling,
                                                    bool keep_segment_samples);
  // Coarse windows over the speech (read from `audio` when transcribed;
  // the run keeps it until the transcription ends), or the segments split
  // at silences.
  std::vector<SpeechUnit> build_units(PreparedAudio audio, bool coarse);
  // Loads the local model or builds the cloud client; `gate`: speaker identification is on.
  [[nodiscard]] Status prepare_engine(bool gate);
  // Every unit, with the pause points, the paused reports and one retry.
  [[nodiscard]] Result<Transcription> transcribe_units(std::vector<SpeechUnit> units);
  // The speaker identification gate (an error reads as off, with a warning).
  bool speaker_gate();

  // The configured model of a local engine ("whisper" / "parakeet") or its default.
  [[nodiscard]] Result<std::string> configured_local_model(const std::string& engine);

  const ImportServices& services() const { return services_; }
  const std::shared_ptr<jobs::WorkerControl>& workers() const { return workers_; }
  const RunRequest& request() const { return request_; }
  std::shared_ptr<audio::transcription::EngineSlots> engines() const;
  std::shared_ptr<database::Pool> pool() const;
  Error cancelled_error() const { return Error::cancelled(texts().cancelled); }

 private:
  [[nodiscard]] Result<audio::transcription::EngineTranscript> call_engine(const SpeechUnit& unit);
  [[nodiscard]] Result<audio::transcription::EngineTranscript> call_remote(std::vector<float> samples);
  [[nodiscard]] Result<std::vector<float>> unit_samples(const SpeechUnit& unit) const;

  jobs::BatchJobKind kind_;
  ImportServices services_;
  std::shared_ptr<jobs::WorkerControl> workers_;
  std::shared_ptr<jobs::EngineCallFlags> engine_calls_;
  Reporter reporter_;
  RunRequest request_;
  PauseTimings timings_;
  Provider provider_ = Provider::LocalWhisper;
  std::shared_ptr<audio::transcription::LocalSpeechEngine> local_;
  std::shared_ptr<audio::transcription::BatchTranscriptionProvider> remote_;
  std::unique_ptr<audio::capture::SampleScratch> window_source_;  // the 16 kHz audio while windows are transcribed
  // Cloud requests abandoned on a pause or cancel; they end within the
  // client's own time limit and are waited for when the run goes away.
  std::list<std::future<void>> abandoned_;
};

}  // namespace corvane::imports
