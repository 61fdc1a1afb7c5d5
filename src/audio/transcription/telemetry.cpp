/*
 * Turns each word-timing event into one log record and keeps no running total here, so the label
 * is written twice, in the counter's name and as the provider.
 */
#include "audio/transcription/telemetry.hpp"

#include "core/log.hpp"

namespace corvane::audio::transcription {

namespace {
constexpr const char* kTarget = "app_lib::telemetry::transcription";
}

void count_word_timestamps_total(std::string_view label, std::uint64_t word_count) {
  CV_DEBUG(kTarget,
           "word_timestamps transcription counted counter=\"transcription.word_timestamps.total_count.{}\" "
           "provider=\"{}\" word_count={}",
           label, label, word_count);
}

void count_word_timestamps_degraded(std::string_view label, std::string_view reason) {
  // The arguments follow the placeholders, not the parameter list: reason fills the first slot.
  CV_WARN(kTarget,
          "word_timestamps degraded to None: {} counter=\"transcription.word_timestamps.degraded_count.{}\" "
          "provider=\"{}\"",
          reason, label, label);
}

}  // namespace corvane::audio::transcription
