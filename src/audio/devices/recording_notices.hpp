#pragma once
// Recording notices built by the device and power code: the notice after a
// sleep and the notice about the saved audio at the end of a recording. The
// notice emitter of the recording session sends them as "recording-notice".
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::audio::devices {

enum class NoticeSeverity { Info, Warn, Error };
enum class NoticeTrack { Mic, System, None };
std::string_view to_string(NoticeSeverity s);  // "info", "warn", "error"
std::string_view to_string(NoticeTrack t);     // "mic", "system", "none"

struct RecordingNotice {
  std::string code;
  NoticeSeverity severity = NoticeSeverity::Info;
  NoticeTrack track = NoticeTrack::None;
  std::string reason;  // the sentence shown to the user
  std::optional<std::string> detail;
};
// {"code", "severity": "info"|"warn"|"error", "track": "mic"|"system"|null, "reason", "detail": text|null}
void to_json(nlohmann::ordered_json& j, const RecordingNotice& n);

// One channel's loss figures of the save ledger.
struct SaveLedgerEntry {
  std::string channel;  // "mixed", "mic", "sys", "aec"
  double in_saver_s = 0.0;
  double judged_s = 0.0;
};

// The save outcome of the stop flow: 0 no meeting folder, 1 saving failed,
// 2 saved, 4 stopped at the 5-minute limit (3 reads as 1, above 4 as 4).
std::optional<RecordingNotice> recording_save_notice(bool audio_saving_on, std::uint8_t outcome,
                                                     const std::optional<std::vector<SaveLedgerEntry>>& ledger,
                                                     bool rebuild_on_next_start);

}  // namespace corvane::audio::devices
