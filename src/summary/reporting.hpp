#pragma once
// The outward reports of a summary run: the property maps of its four usage
// events and the payloads of its UI events. Pure.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace corvane::summary {

using Properties = std::map<std::string, std::string>;

// Event names.
inline constexpr const char* kEventProgress = "summary-progress";
inline constexpr const char* kEventFailed = "summary-failed";
inline constexpr const char* kEventCompleted = "summary-completed";
inline constexpr const char* kEventTitleUpdated = "meeting-title-updated";
inline constexpr const char* kUsageFailed = "summary_failed";
inline constexpr const char* kUsageResult = "summary_generation_result";
inline constexpr const char* kUsageChunked = "summary_chunked";
inline constexpr const char* kUsageTruncated = "summary_truncated";

// Numbers in decimal, flags "true"/"false", `timestamp` RFC 3339 UTC with "+00:00".
Properties summary_failed_properties(const std::string& provider, const std::string& model,
                                     const std::string& failure_reason);
Properties summary_result_properties(const std::string& outcome, const std::string& provider);
Properties summary_chunked_properties(const std::string& provider, const std::string& model, std::uint64_t chunk_count,
                                      std::uint64_t dropped_chunks, std::uint64_t est_total_tokens);
Properties summary_truncated_properties(const std::string& provider, const std::string& model,
                                        std::uint64_t est_transcript_tokens, std::uint64_t num_ctx_sent,
                                        std::uint64_t output_budget, bool chunked);

// {"meetingId", "processId", "current", "total"}
nlohmann::ordered_json summary_progress_payload(const std::string& meeting_id, const std::string& run_id,
                                        std::uint64_t current, std::uint64_t total);

}  // namespace corvane::summary
