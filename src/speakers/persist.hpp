#pragma once
// Writing a diarization into the meeting database: the meeting's diarized
// speakers (rows of meeting_speakers with a cluster key) and the detected
// speaker of every transcript row, in one transaction; and the loaders of
// the rows the plans are built from.
//
// Speakers the user created (no cluster key) and the user's assignments are
// kept as long as the speaker they point at still exists. A write refuses
// (Conflict) when the meeting's rows are no longer those the plans were
// built from, so a transcript edited meanwhile is never overwritten; callers
// load and plan again. Blocking; any thread (log target
// "app_lib::audio::diarization::service::persist").
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "speakers/types.hpp"

namespace corvane::database {
class Pool;
}

namespace corvane::speakers {

using PoolPtr = std::shared_ptr<database::Pool>;

// Transcript id -> the user's assignment, for rows that have one.
using CarriedAssignments = std::map<std::string, std::int64_t>;

struct PersistOptions {
  // Re-attribution: a speaker whose cluster key is already on the roster
  // keeps its row untouched (name, binding, embedding, order, times).
  bool keep_existing_speakers = false;
  // Runs inside the transaction just before the commit; an error rolls the
  // whole write back and is returned.
  std::function<Status()> before_commit;
};

// The meeting's rows, timed rows first by start then id, untimed ones last
// by id; `with_words` also reads each row's stored word timings.
[[nodiscard]] Result<std::vector<TranscriptRow>> load_transcript_rows(const PoolPtr& pool,
                                                                      const std::string& meeting_id, bool with_words);
[[nodiscard]] Result<CarriedAssignments> load_assignments(const PoolPtr& pool, const std::string& meeting_id);

// local_speaker_id -> meeting_speakers.id.
using SpeakerIdMap = std::map<std::int64_t, std::int64_t>;
[[nodiscard]] Result<SpeakerIdMap> persist_diarization_result(const PoolPtr& pool, const std::string& meeting_id,
                                                              const std::vector<PersistSpeakerInput>& speakers,
                                                              const std::vector<DiarizedSegment>& segments,
                                                              const std::vector<RowPlan>& plans,
                                                              const CarriedAssignments& carried,
                                                              const PersistOptions& options = {});

// ---- helpers ----
// transcripts.words: NULL or malformed text (warned) give an empty list.
std::vector<WordTiming> parse_words_json(const std::optional<std::string>& text);
// NULL (none) when no word has text; else the compact array of all words.
std::optional<std::string> encode_words_json(const std::vector<WordTiming>& words);
// The start of the speaker's longest turn (the later one on ties) and that
// start plus the turn's length capped at 5 s.
std::optional<std::pair<double, double>> speaker_preview_window(const std::string& speaker_key,
                                                                const std::vector<DiarizedSegment>& segments);
// Speakers whose local id no plan piece names.
std::uint64_t count_orphan_clusters(const std::vector<PersistSpeakerInput>& speakers,
                                    const std::set<std::int64_t>& referenced);
std::set<std::int64_t> referenced_speakers(const std::vector<RowPlan>& plans);

}  // namespace corvane::speakers
