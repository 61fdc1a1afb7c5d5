/*
 * Converts emitted transcript updates into held segments and hands them to the recording's saver.
 * The listener re-reads each payload as JSON text, tries the strict conversion, then the lenient
 * one, and gives up with a warning only when both fail. It shares ownership of the saver, but
 * holds the slot by reference and the recording weakly: the slot must outlive the listener, and
 * the listener does not keep the recording alive.
 */
#include "audio/session/transcript_history.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/records.hpp"
#include "core/time_format.hpp"

namespace corvane::audio::session {

namespace {
constexpr const char* kLog = "app_lib::audio::recording_commands";
// The members the lenient reading may repair. A null in another member is left for the record's
// own conversion to judge.
constexpr const char* kFloatMembers[] = {"chunk_start_time", "confidence", "audio_start_time", "audio_end_time",
                                         "duration"};
}  // namespace

Result<TranscriptHistorySegment> history_segment_from_update(const nlohmann::ordered_json& payload,
                                                             std::chrono::system_clock::time_point wall,
                                                             bool lenient) {
  TranscriptUpdate u;
  try {
    if (lenient && payload.is_object()) {
      nlohmann::ordered_json copy = payload;
      // Only members that are present and null are replaced; a missing one is not added.
      for (const char* k : kFloatMembers)
        if (auto it = copy.find(k); it != copy.end() && it->is_null()) *it = 0.0;
      u = copy.get<TranscriptUpdate>();
    } else {
      u = payload.get<TranscriptUpdate>();
    }
  } catch (const std::exception& e) {
    // Conversion errors leave as a Result, so the listener can retry without handling exceptions
    // itself.
    return Error::invalid(e.what());
  }
  TranscriptHistorySegment s;
  // Sequence 7 becomes "seg_7", so two updates with the same sequence number get the same id.
  s.id = "seg_" + std::to_string(u.sequence_id);
  s.text = std::move(u.text);
  s.audio_start_time = u.audio_start_time;
  s.audio_end_time = u.audio_end_time;
  s.duration = u.duration;
  s.display_time = std::move(u.timestamp);
  s.timestamp = format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(wall), "+00:00");
  s.confidence = u.confidence;
  s.sequence_id = u.sequence_id;
  s.speaker = std::move(u.speaker);
  // Absent word timings leave `words` unset, while a present but empty list gives an empty vector.
  if (u.word_timestamps) {
    std::vector<database::WordTiming> words;
    words.reserve(u.word_timestamps->size());
    for (auto& w : *u.word_timestamps) words.push_back({std::move(w.word), w.startSec, w.endSec, w.confidence});
    s.words = std::move(words);
  }
  return s;
}

std::function<void(const nlohmann::ordered_json&)> make_transcript_history_listener(
    std::shared_ptr<persistence::RecordingSaver> saver, const CurrentRecordingSlot& slot,
    std::weak_ptr<const ActiveRecording> recording) {
  return [saver = std::move(saver), &slot, recording = std::move(recording)](const nlohmann::ordered_json& ordered) {
    // `dump` writes NaN and infinity as null, so the round trip shows the conversion what a reader
    // of the written JSON would see. With exceptions off, a failed parse gives a discarded value
    // instead of throwing.
    const nlohmann::ordered_json payload = nlohmann::ordered_json::parse(ordered.dump(), nullptr, false);
    // Taken once, so the strict and the lenient attempt stamp the segment with the same time.
    const auto now = std::chrono::system_clock::now();
    auto seg = history_segment_from_update(payload, now);
    if (!seg) {
      // A number the emitter could not write must not cost the segment its text.
      auto kept = history_segment_from_update(payload, now, /*lenient=*/true);
      if (!kept) {
        CV_WARN(kLog, "A transcript update could not be read and is not kept: {}", seg.error().message);
        return;
      }
      CV_WARN(kLog, "Transcript segment {} had times that are not numbers ({}); kept with 0 for them", kept->id,
              seg.error().message);
      seg = std::move(kept);
    }
    // An expired recording locks to null, so `r` is tested first; otherwise an empty slot would
    // match it. The result only decides the Debug line: the segment is added either way.
    const bool current = slot.with_locked([&](ActiveRecording* r) { return r && r == recording.lock().get(); });
    if (!current) CV_DEBUG(kLog, "Saving transcript segment {} via the transcript sink (post-stop drain)", seg->id);
    saver->add_segment(std::move(*seg));
  };
}

}  // namespace corvane::audio::session
