#pragma once
// The recording saver: turns one recording's audio and transcript into the
// files of its meeting folder: audio.mp4 and the per-track files (through
// one incremental saver per channel), transcripts.json and transcripts.txt
// (kept current segment by segment), and metadata.json.
//
// One saver per recording, owned by the recording manager. At `start` it
// creates the meeting folder, the savers and the channels, and hands the
// sending ends to the capture pipeline's start (a collaborator the session
// wires); one accumulation thread per channel moves the chunks into its
// saver (capture never waits for a saver; the backlog shows in the queue
// gauges). `stop` ends the threads within bounded waits, finalises every
// saver, writes the final transcripts and completes metadata.json.
//
// Threads: the setters, `start` and `stop` come from the recording manager,
// one at a time; `add_segment` from any thread. `start` and `stop` block on
// file and FFmpeg work (bounded): call them from the start and stop flows'
// blocking steps, never from a capture thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture/chunk.hpp"
#include "audio/devices/device_types.hpp"
#include "audio/devices/recording_notices.hpp"
#include "audio/persistence/ffmpeg.hpp"
#include "audio/persistence/metadata.hpp"
#include "audio/persistence/save_counters.hpp"
#include "audio/persistence/transcript_files.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"

namespace corvane {
class EventSink;
}

namespace corvane::audio::persistence {

namespace fs = std::filesystem;
using capture::PipelineChunk;

// The sending ends the saver hands to the capture pipeline. An empty sender
// (`valid()` false) means that channel has no saver: send nothing there.
struct SaverChannels {
  Sender<PipelineChunk> mixed;
  Sender<PipelineChunk> mic;
  Sender<PipelineChunk> system;
  Sender<PipelineChunk> mic_post_aec;
  Sender<PipelineChunk> speech;  // speech segments, for the transcription task
};

// What the pipeline start gets from the saver (the caller's own pipeline
// options stay with the caller's collaborator).
struct SaverPipelineStart {
  SaverChannels channels;
  std::uint32_t sample_rate = 16000;
  std::string mic_name;  // "No Microphone" without a microphone
  devices::ConnectionType mic_kind = devices::ConnectionType::Unknown;
  std::string system_name;  // "No System Audio" without system audio
  devices::ConnectionType system_kind = devices::ConnectionType::Unknown;
};

// The start snapshot as far as the saver uses it.
struct SaverStartSnapshot {
  std::string session_key;
  std::optional<MetadataTranscription> transcription;
  std::optional<MetadataCapture> capture;
  bool truth_writer = false;
};

// Where user-visible notices go ("recording-notice"). Called on saver threads; must not block.
using NoticeSink = std::function<void(const devices::RecordingNotice&)>;

struct RecordingSaverCollaborators {
  // Starts the capture pipeline with the saver's channels (the session wires
  // it to the pipeline manager with its options). Unset: the start fails.
  std::function<Status(SaverPipelineStart)> start_pipeline;
  // Marks the recording state as started; unset: nothing to mark.
  std::function<Status()> begin_recording;
  // "recording-saved" and the like; unset: no events.
  std::shared_ptr<EventSink> events;
  // The recordings folder when none is set.
  std::function<fs::path()> default_recordings_root;
  // Free bytes of the volume of a folder (may block; asked on a probe thread).
  std::function<std::optional<std::uint64_t>(const fs::path&)> free_space;
  // The truth writer's check of a probe's answer (it keeps its own warning
  // flags for the recording); called on the main accumulation thread only.
  // Unset: no disk probe.
  std::function<void(std::optional<std::uint64_t> free_bytes, const NoticeSink&)> disk_space_check;
  CheckpointLedger ledger;
  FfmpegLocator ffmpeg = default_ffmpeg_locator();
};

class RecordingSaver {
 public:
  explicit RecordingSaver(RecordingSaverCollaborators collaborators);
  ~RecordingSaver();  // ends the threads when `stop` did not
  RecordingSaver(const RecordingSaver&) = delete;
  RecordingSaver& operator=(const RecordingSaver&) = delete;

  // Filled in by the start flow before `start`.
  void set_meeting_name(std::string name);
  void set_recordings_folder(fs::path folder);
  void set_notice_sink(NoticeSink sink);
  void set_meeting_id(std::string id);
  void set_start_snapshot(SaverStartSnapshot snapshot);

  // Creates the meeting folder, the savers and metadata.json, starts the
  // accumulation threads and the capture pipeline. Returns the receiving
  // end of the speech channel, or the error of the state or pipeline start
  // (the channels are then closed and the threads end). A folder that
  // cannot be made is logged and remembered, not returned: the recording
  // goes on and the stop reports it.
  Result<Receiver<PipelineChunk>> start(std::optional<std::string> mic_device, std::optional<std::string> system_device,
                                        bool auto_save);

  // Records the devices in metadata.json (names absent for a missing device).
  void update_metadata_devices(std::optional<std::string> microphone, std::optional<std::string> system_audio);

  // Records in metadata.json whether live transcription runs (the pipeline's
  // speech detector started); called by the pipeline start, on its caller's
  // thread. Nothing happens without a `capture` block in the record.
  void update_metadata_live_transcription(bool running);

  // Holds one transcribed segment (replacing one of the same sequence id)
  // and brings the transcript files up to date; failures are only logged.
  void add_segment(HeldTranscriptSegment segment);

  // Ends the recording's persistence: the final audio path, none when no
  // audio was saved, or the error ("Failed to finalize audio: {}", "audio not
  // saved: the recordings folder could not be created", a transcript or
  // metadata error). Emits "recording-saved" on success. `duration_seconds`:
  // the recording's length as the recording state knows it, if it does.
  Result<std::optional<std::string>> stop(std::optional<double> duration_seconds);

  std::optional<fs::path> meeting_folder() const;
  // A copy of the held transcript segments, in their order.
  std::vector<HeldTranscriptSegment> transcript_segments() const;
  // Whether transcripts.json holds every held segment as it is held (its
  // last write succeeded, or there is nothing to hold). When it does not,
  // the held segments are the only whole copy of the transcript.
  bool transcripts_file_current() const;
  // (channel index, counters) per saver, in creation order (what the reliability metrics read).
  std::vector<std::pair<std::uint8_t, std::shared_ptr<SaveCounters>>> save_counters() const;
  // The running encoders of the savers (tests stop them to exercise restarts).
  std::vector<int> encoder_pids() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::audio::persistence
