/*
 * Builds the flat string maps for usage events and the JSON for progress events from values the
 * caller already has. Numbers and flags are turned into text for the maps, while the progress
 * payload keeps its counts as JSON numbers. Apart from reading the clock for the timestamp, the
 * functions depend on their arguments alone.
 */
#include "summary/reporting.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "core/time_format.hpp"

namespace corvane::summary {

namespace {
// The cast fixes the precision at nanoseconds, because the tick of system_clock differs between
// standard libraries.
std::string now_stamp() {
  return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                            "+00:00");
}
std::string flag(bool v) { return v ? "true" : "false"; }
}  // namespace

Properties summary_failed_properties(const std::string& provider, const std::string& model,
                                     const std::string& failure_reason) {
  return {{"model_provider", provider},
          {"model_name", model},
          {"failure_reason", failure_reason},
          {"timestamp", now_stamp()}};
}

// Carries neither model nor timestamp, unlike the other three maps.
Properties summary_result_properties(const std::string& outcome, const std::string& provider) {
  return {{"outcome", outcome}, {"model_provider", provider}};
}

Properties summary_chunked_properties(const std::string& provider, const std::string& model, std::uint64_t chunk_count,
                                      std::uint64_t dropped_chunks, std::uint64_t est_total_tokens) {
  // The map sorts by key, so the order written here does not reach the receiver. The counts are
  // written as given; the caller works out how many chunks were dropped.
  return {{"model_provider", provider},
          {"model_name", model},
          {"chunk_count", std::to_string(chunk_count)},
          {"dropped_chunks", std::to_string(dropped_chunks)},
          {"est_total_tokens", std::to_string(est_total_tokens)},
          {"timestamp", now_stamp()}};
}

Properties summary_truncated_properties(const std::string& provider, const std::string& model,
                                        std::uint64_t est_transcript_tokens, std::uint64_t num_ctx_sent,
                                        std::uint64_t output_budget, bool chunked) {
  return {{"model_provider", provider},
          {"model_name", model},
          {"est_transcript_tokens", std::to_string(est_transcript_tokens)},
          {"num_ctx_sent", std::to_string(num_ctx_sent)},
          {"output_budget", std::to_string(output_budget)},
          {"chunked", flag(chunked)},
          {"timestamp", now_stamp()}};
}

// ordered_json keeps the keys in the order written here, and current and total remain numbers that
// a listener can compare without parsing.
nlohmann::ordered_json summary_progress_payload(const std::string& meeting_id, const std::string& run_id,
                                        std::uint64_t current, std::uint64_t total) {
  return {{"meetingId", meeting_id}, {"processId", run_id}, {"current", current}, {"total", total}};
}

}  // namespace corvane::summary
