#pragma once
// The input of a meeting's latest summary run (one row per meeting).
#include <cstdint>
#include <string>

#include "database/sql.hpp"

namespace corvane::database::transcript_chunks {

// Runs inside the caller's transaction.
Status save_transcript_data(Connection& conn, const std::string& meeting_id, const std::string& text,
                            const std::string& model, const std::string& model_name, std::int32_t chunk_size,
                            std::int32_t overlap);

}  // namespace corvane::database::transcript_chunks
