#pragma once
// The user's work on a meeting's speakers, carried across whatever rebuilds
// the roster or the transcript rows: a new speaker identification (the
// engine's speakers come back under other keys, ids and default names), a
// retranscription (new rows), a re-attribution. Kept are the names the user
// gave to speakers, the voice profiles the user bound them to, merges (a
// speaker whose every line went to one other speaker) and lines the user
// gave to another speaker.
//
// `read_user_edits` takes them before the change. `reapply_user_edits`
// gives them back afterwards: a speaker's name, binding and merge go to the
// speaker that is unchanged (same id, cluster key and voice) or, failing
// that, whose voice matches best (the rule of best_speaker_match, each new
// speaker to at most one old one, the most similar first); a line's speaker
// goes to the same row when it still exists, else to the new rows that the
// old line covers for at least half of their length.
//
// Both work on the caller's connection (inside its transaction) or on a pool
// in a transaction of their own. Blocking; any thread. Log target
// "app_lib::audio::diarization::service::user_edits".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace corvane::database {
class Pool;
class Connection;
}  // namespace corvane::database

namespace corvane::speakers {

// "Speaker " followed by one or more ASCII digits and nothing else: the
// names a run gives; any other name is the user's.
bool is_default_speaker_label(const std::string& label);

// One speaker of the roster as it was.
struct SpeakerBefore {
  std::int64_t id = 0;
  std::optional<std::string> cluster_key;
  std::int64_t display_order = 0;
  std::string stored_label;
  // The user's name for it: not a default name, on a speaker that owned lines.
  std::optional<std::string> user_label;
  // The voice profile the user bound it to.
  std::optional<std::int64_t> manual_profile;
  // A diarized speaker that owns none of the lines it was detected on, which
  // all (or most) went to this one: merged into it.
  std::optional<std::int64_t> merged_into;
  std::optional<std::vector<std::uint8_t>> embedding_blob;  // as stored
  std::optional<std::vector<float>> embedding;              // decoded; none when absent or unreadable
};

// A line the user gave to a speaker.
struct LineBefore {
  std::string row_id;
  std::optional<double> start, end;
  std::int64_t speaker = 0;
};

struct UserEdits {
  std::vector<SpeakerBefore> speakers;  // the whole roster, in roster order
  std::vector<LineBefore> lines;
  std::vector<std::string> rows;  // the ids of every row, sorted: a row that was there keeps its own state
  // Nothing of the user's to carry over.
  bool empty() const;
  std::uint64_t label_count() const;
};

struct ReappliedEdits {
  std::uint64_t labels_restored = 0, labels_dropped = 0;
  std::uint64_t bindings_kept = 0, bindings_dropped = 0;
  std::uint64_t merges_kept = 0, merges_dropped = 0;
  std::uint64_t lines_kept = 0, lines_dropped = 0;
};

[[nodiscard]] Result<UserEdits> read_user_edits(database::Connection& conn, const std::string& meeting_id);
[[nodiscard]] Result<ReappliedEdits> reapply_user_edits(database::Connection& conn, const std::string& meeting_id,
                                                        const UserEdits& edits);

// A write that fails (a name, a binding, a line's speaker, a merge) is
// undone alone, logged and counted as dropped; the others stand. The
// reapply fails only when a read fails or the transaction is lost.
//
// The same on a pool. Never fail: a read that fails is logged and reads as
// no edits; a reapply that fails is rolled back, logged, and drops everything.
UserEdits read_user_edits(const std::shared_ptr<database::Pool>& pool, const std::string& meeting_id);
ReappliedEdits reapply_user_edits(const std::shared_ptr<database::Pool>& pool, const std::string& meeting_id,
                                  const UserEdits& edits);

}  // namespace corvane::speakers
