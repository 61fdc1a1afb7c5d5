#pragma once
// Pieces the meeting, summary and wait routes share: the transcript answer
// with speaker display names, the summary read, and the rendered exports.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "database/records.hpp"
#include "gateway/api/dto.hpp"
#include "gateway/routes/common.hpp"

namespace corvane::gateway::routes {

// The meeting's segments in store order, each with the display name of its
// speaker: the roster label of the assigned (else detected) speaker when it
// is not blank, else the meeting's channel label for "mic" and "system"
// ("Host" and "Guest" unless the user named them).
[[nodiscard]] RouteResult<api::TranscriptResponse> build_transcript_response(const GatewayState& state,
                                                                             const database::MeetingDetails& meeting);
// The meeting's summary as the routes answer it; none without a summary row.
[[nodiscard]] RouteResult<std::optional<api::SummaryDto>> read_summary_dto(const GatewayState& state,
                                                                           const std::string& meeting_id);
std::string render_export_markdown(const api::TranscriptResponse& t, const std::optional<nlohmann::ordered_json>& summary);
std::string render_export_text(const api::TranscriptResponse& t, const std::optional<nlohmann::ordered_json>& summary);

}  // namespace corvane::gateway::routes
