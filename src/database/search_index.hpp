#pragma once
// The transcript search index: an FTS5 trigram index over the Unicode
// lower-cased text of every transcript segment, kept by triggers on
// `transcripts`.
//
// Derived data, never the source of truth. The feature schema pass creates
// it when it is missing (or of another version) and fills it from the rows;
// a failure leaves no index and searches scan as before. The search asks it
// only for candidate segments and keeps its own LIKE test on each, so an
// answer through the index never differs from the scan's.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::database {

class Connection;
class Pool;

inline constexpr std::int64_t kTranscriptSearchIndexVersion = 1;

// Builds the index unless it is present and current. Logs what it did; never
// fails the caller.
void ensure_transcript_search_index(const std::shared_ptr<Pool>& pool);

// Whether the index, its triggers and its version mark are all in place on
// the database of `c` (false when that cannot be read).
bool transcript_search_index_ready(Connection& c);

// The FTS5 phrase that finds the candidates of `query` (taken as typed,
// lower-cased, spaces kept, nothing a wildcard), or nothing when the index
// cannot answer it: fewer than three characters (a trigram index finds
// nothing shorter), or text that is not valid UTF-8.
std::optional<std::string> transcript_search_phrase(std::string_view query);

}  // namespace corvane::database
