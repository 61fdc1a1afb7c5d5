/*
 * Decides which notice, if any, the user gets about the saved audio, and writes notices as JSON.
 * recording_save_notice() reads the "mic" and "mixed" entries of the ledger, takes the largest
 * loss and words the sentence accordingly. The other outcomes lead to a fixed error text.
 */
#include "audio/devices/recording_notices.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace corvane::audio::devices {

std::string_view to_string(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::Info: return "info";
    case NoticeSeverity::Warn: return "warn";
    case NoticeSeverity::Error: return "error";
  }
  return "info";
}

std::string_view to_string(NoticeTrack t) {
  switch (t) {
    case NoticeTrack::Mic: return "mic";
    case NoticeTrack::System: return "system";
    case NoticeTrack::None: return "none";
  }
  return "none";
}

void to_json(nlohmann::ordered_json& j, const RecordingNotice& n) {
  j = nlohmann::ordered_json::object();
  j["code"] = n.code;
  j["severity"] = to_string(n.severity);
  // An absent track is sent as null, not as the "none" that to_string() would give.
  if (n.track == NoticeTrack::None)
    j["track"] = nullptr;
  else
    j["track"] = to_string(n.track);
  j["reason"] = n.reason;
  if (n.detail)
    j["detail"] = *n.detail;
  else
    j["detail"] = nullptr;
}

namespace {
// max that ignores a NaN operand (the other one wins).
double nan_max(double a, double b) {
  // Comparisons with NaN are false, so the result of plain std::max would depend on the argument
  // order.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// The pointer leads into the ledger and is valid only as long as that vector is unchanged. With
// duplicate channels the first entry wins.
const SaveLedgerEntry* first_of(const std::vector<SaveLedgerEntry>& ledger, const char* channel) {
  for (const auto& e : ledger)
    if (e.channel == channel) return &e;
  return nullptr;
}
}  // namespace

std::optional<RecordingNotice> recording_save_notice(bool audio_saving_on, std::uint8_t outcome,
                                                     const std::optional<std::vector<SaveLedgerEntry>>& ledger,
                                                     bool rebuild_on_next_start) {
  if (!audio_saving_on) return std::nullopt;
  if (outcome == 2) {
    if (!ledger) return std::nullopt;
    const SaveLedgerEntry* mic = first_of(*ledger, "mic");
    const SaveLedgerEntry* mixed = first_of(*ledger, "mixed");
    // A missing entry counts as 0, and the final 0.0 keeps the result a number even if both
    // figures are NaN.
    double lost = nan_max(nan_max(mic ? mic->in_saver_s : 0.0, mic ? mic->judged_s : 0.0), 0.0);
    if (mixed) lost = nan_max(lost, nan_max(mixed->in_saver_s, mixed->judged_s));
    // Losses under one second are not reported.
    if (!(lost >= 1.0)) return std::nullopt;
    // Uses the in_saver_s figures alone, to choose the wording. With mic in_saver_s 0.4 and
    // judged_s 2.5 and no mixed entry, lost is 2.5 and unsaved 0.4, which gives "About 3 s of
    // audio was not recorded."
    double unsaved = nan_max(mic ? mic->in_saver_s : 0.0, 0.0);
    if (mixed) unsaved = nan_max(unsaved, mixed->in_saver_s);
    double rounded = std::round(lost);  // halves away from zero
    // Casting a double beyond the integer's range is undefined, so huge or infinite values are
    // capped first.
    std::uint64_t seconds = rounded >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                                ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(rounded);
    RecordingNotice n;
    n.code = "audio_saved_partially";
    n.severity = NoticeSeverity::Warn;
    n.reason = fmt::format("About {} s of audio {}. The rest is saved.", seconds,
                           unsaved < 1.0 ? "was not recorded" : "could not be saved");
    return n;
  }
  RecordingNotice n;
  n.code = "audio_not_saved";
  n.severity = NoticeSeverity::Error;
  if (outcome == 0) {
    n.reason = "Could not write to the recordings folder, so no audio was saved.";
  } else if (outcome == 1 || outcome == 3) {
    n.reason = rebuild_on_next_start
                   ? "Could not save the audio file. Corvane will rebuild it next time it opens."
                   : "Could not save the audio file. The recorded parts are in the meeting folder.";
  } else {
    n.reason = rebuild_on_next_start
                   ? "Saving took over 5 minutes and was stopped. Corvane will rebuild it next time it opens."
                   : "Saving took over 5 minutes and was stopped. The recorded parts are in the meeting folder.";
  }
  return n;
}

}  // namespace corvane::audio::devices
