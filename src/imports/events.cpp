/*
 * Turns what a batch run reports into JSON events for the UI, and its progress also into reports
 * for the job link. Stage methods map their own 0 to 100 onto a band of the whole job's
 * percentage, then go through `progress`, which feeds both channels. An import decodes in 15 to
 * 20, resamples in 20 to 25 and transcribes in 30 to 80; a retranscription uses 5 to 15, 15 to 20
 * and 25 to 80. Speaker identification takes 80 to 99 for both kinds.
 */
#include "imports/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "jobs/batch_jobs.hpp"

namespace corvane::imports {

using json = nlohmann::ordered_json;

namespace {

// trunc(p x factor) in single precision, never below 0.
std::uint32_t scaled(std::uint32_t p, float factor) {
  // The cast drops the fraction: 50 x 0.05 = 2.5 gives 2. Input above 100 is not clamped, so it
  // would run past the caller's band.
  const float v = static_cast<float>(p) * factor;
  return v <= 0.0f ? 0u : static_cast<std::uint32_t>(v);
}

}  // namespace

Reporter::Reporter(BatchJobKind kind, std::shared_ptr<EventSink> events, std::shared_ptr<jobs::BatchRunLink> link,
                   std::string scope_id, std::string meeting_id, std::optional<std::string> job_id)
    : kind_(kind),
      events_(std::move(events)),
      link_(std::move(link)),
      scope_id_(std::move(scope_id)),
      meeting_id_(std::move(meeting_id)),
      job_id_(std::move(job_id)) {}

void Reporter::progress(std::string_view stage, std::uint32_t percent, const std::string& message) const {
  // Sink and link are independent and either may be null: without a sink the job still gets its
  // progress, and without a link the UI still does.
  if (events_) {
    json p;
    p["scope_id"] = scope_id_;
    if (kind_ == BatchJobKind::Retranscription) p["meeting_id"] = meeting_id_;
    p["stage"] = stage;
    p["progress_percentage"] = percent;
    p["message"] = message;
    events_->emit(kind_ == BatchJobKind::Import ? "import-progress" : "retranscription-progress", p);
  }
  // The job's own "job-progress" comes from its manager alone, which orders
  // it against the job's end.
  if (link_) link_->progress(jobs::ProgressReport{std::string(stage), static_cast<float>(percent), message});
}

void Reporter::decode_progress(std::uint32_t percent, const std::string& message) const {
  progress("decoding", decode_percent(kind_, percent), message);
}

void Reporter::resample_progress(std::uint32_t percent, const std::string& message) const {
  progress("resampling", resample_percent(kind_, percent), message);
}

void Reporter::diarization_progress(std::uint8_t kind, std::uint8_t percent) const {
  const auto step = diarizing_step(kind, percent);
  progress("diarizing", step.percent, step.message);
}

void Reporter::no_speech_warning() const { warning(kNoSpeechWarning, kNoSpeechDetails); }

// Unlike progress and errors, a warning has one event name for both kinds and carries no scope id.
void Reporter::warning(const std::string& title, const std::string& details) const {
  if (!events_) return;
  json p;
  p["warning"] = title;
  p["details"] = details;
  events_->emit("import-warning", p);
}

void Reporter::import_complete(const ImportCompletion& c) const {
  if (!events_) return;
  json p = {{"scope_id", scope_id_},
            {"meeting_id", c.meeting_id},
            {"title", c.title},
            {"segments_count", c.segments_count},
            {"duration_seconds", c.duration_seconds}};
  events_->emit("import-complete", p);
}

// Absent values are sent as explicit nulls, so the keys are present in every event. A NaN or
// infinite duration becomes null too, since JSON has no number for it.
void Reporter::retranscription_complete(const RetranscriptionCompletion& c) const {
  if (!events_) return;
  json p = {{"scope_id", scope_id_},
            {"meeting_id", c.meeting_id},
            {"segments_count", c.segments_count},
            {"duration_seconds", std::isfinite(c.duration_seconds) ? json(c.duration_seconds) : json(nullptr)},
            {"language", c.language ? json(*c.language) : json(nullptr)},
            {"provider", c.provider ? json(*c.provider) : json(nullptr)},
            {"speaker_label_restore_dropped_count", c.speaker_label_restore_dropped_count}};
  events_->emit("retranscription-complete", p);
}

void Reporter::error(const std::string& text) const {
  if (!events_) return;
  json p;
  p["scope_id"] = scope_id_;
  if (kind_ == BatchJobKind::Retranscription) p["meeting_id"] = meeting_id_;
  p["error"] = text;
  events_->emit(kind_ == BatchJobKind::Import ? "import-error" : "retranscription-error", p);
}

// Decoding ends where resampling starts: at p = 100 an import reaches 15 + 5 = 20 and a
// retranscription 5 + 10 = 15, the bases used in resample_percent.
std::uint32_t decode_percent(BatchJobKind kind, std::uint32_t p) {
  return kind == BatchJobKind::Import ? 15 + scaled(p, 0.05f) : 5 + scaled(p, 0.1f);
}

std::uint32_t resample_percent(BatchJobKind kind, std::uint32_t p) {
  return (kind == BatchJobKind::Import ? 20 : 15) + scaled(p, 0.05f);
}

std::uint32_t unit_percent(BatchJobKind kind, std::size_t i, std::size_t n) {
  // Whole numbers: the single-precision quotient would put the last of 11
  // units at 74 instead of 75.
  const std::size_t total = std::max<std::size_t>(n, 1);
  // Multiplying before dividing keeps the precision: unit 3 of 8 gives 30 + 150 / 8 = 48, while 3
  // / 8 first would be 0. An `i` equal to `n` gives 80 for both kinds, and `n` = 0 divides by 1.
  if (kind == BatchJobKind::Import) return static_cast<std::uint32_t>(30 + (50 * i) / total);
  return static_cast<std::uint32_t>(25 + (55 * i) / total);
}

DiarizingStep diarizing_step(std::uint8_t kind, std::uint8_t percent) {
  switch (kind) {
    case 2: return {99, "Aligning transcript..."};
    case 3: return {99, "Saving speakers..."};
    case 4: {
      // The clamp keeps the result at 99 or below, whatever percent comes in.
      const float p = static_cast<float>(std::min<std::uint8_t>(percent, 100));
      // The first 70 percent spread over 80 to 96 and the rest over 96 to 99, so the bar does not
      // step back at the change of message: 35 gives 88, 69 and 70 both give 96, and 85 gives 98
      // (1.5 rounds up).
      if (p < 70.0f) return {80 + static_cast<std::uint32_t>(std::lround(p / 70.0f * 16.0f)), "Identifying speakers..."};
      return {96 + static_cast<std::uint32_t>(std::lround((p - 70.0f) / 30.0f * 3.0f)), "Grouping speakers..."};
    }
    default: return {80, "Identifying speakers..."};
  }
}

// Only exactly one is singular; zero reads "Found 0 speech segments".
std::string found_segments_text(std::size_t n) {
  return fmt::format("Found {} speech segment{}", n, n == 1 ? "" : "s");
}

}  // namespace corvane::imports
