/*
 * Carries the hand-made edits of a meeting's speakers (names, manual profile bindings, merges,
 * line assignments) across a change of its speakers and transcript rows. Reading takes a snapshot
 * of the edits and has to happen before the change; reapplying takes that snapshot afterwards and
 * compares it with the roster and rows as they are then. Old speakers are first mapped to current
 * ones, by unchanged row or else by voice, and every later step goes through that map. Each write
 * runs in its own savepoint, so one refused write costs one edit, which is counted as dropped. The
 * pool versions wrap the connection versions and turn failures into logged, empty or all-dropped
 * results.
 */
#include "speakers/user_edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/log.hpp"
#include "database/sql.hpp"
#include "database/text.hpp"
#include "speakers/profiles.hpp"
#include "speakers/service.hpp"

namespace corvane::speakers {

namespace {

constexpr const char* kLog = "app_lib::audio::diarization::service::user_edits";

Error db_error(const database::DbError& e) { return Error::failed(e.text()); }

// Keeps NULL apart from zero: SQLite's own conversion reads a NULL as 0, which would place a line
// without a time at the start of the meeting.
std::optional<double> opt_real(const database::Statement& st, int i) {
  if (st.is_null(i)) return std::nullopt;
  return st.double_at(i);
}
std::optional<std::int64_t> opt_int(const database::Statement& st, int i) {
  if (st.is_null(i)) return std::nullopt;
  return st.int_at(i);
}

// Runs `sql` with the meeting id bound and hands every row to `each`.
template <class F>
Status each_row(database::Connection& c, const char* sql, const std::string& meeting_id, F&& each) {
  // The meeting id is the only value bound, so `sql` must have exactly one placeholder. Rows reach
  // `each` as they are stepped, so after an error the caller may hold part of the result and must
  // discard it.
  auto st = c.prepare(sql);
  if (!st) return db_error(st.error());
  st->bind_all(meeting_id);
  for (;;) {
    auto has = st->step();
    if (!has) return db_error(has.error());
    if (!*has) return ok_status();
    each(*st);
  }
}

// One current row of meeting_speakers, used both for the snapshot and for finding where old edits
// belong now.
struct RosterRow {
  std::int64_t id = 0;
  std::optional<std::string> cluster_key;
  std::int64_t display_order = 0;
  std::string label;
  std::optional<std::int64_t> bound_profile;
  std::string binding_source;
  // The raw bytes are kept beside the decoded vector because the test for an unchanged speaker
  // compares them exactly, which also works for a blob that cannot be decoded.
  std::optional<std::vector<std::uint8_t>> blob;
  std::optional<std::vector<float>> embedding;
};

// The roster in roster order, embeddings decoded (an unreadable one is
// logged and left out of voice matching).
Result<std::vector<RosterRow>> read_roster(database::Connection& c, const std::string& meeting_id) {
  std::vector<RosterRow> out;
  CORVANE_CHECK(each_row(
      c,
      "SELECT id, source_cluster_key, display_order, placeholder_label, bound_profile_id, binding_source, embedding, "
      "embedding_dim FROM meeting_speakers WHERE meeting_id = ? ORDER BY display_order ASC, id ASC",
      meeting_id, [&](const database::Statement& st) {
        RosterRow r;
        r.id = st.int_at(0);
        if (!st.is_null(1)) r.cluster_key = st.text_at(1);
        r.display_order = st.int_at(2);
        r.label = st.text_at(3);
        r.bound_profile = opt_int(st, 4);
        r.binding_source = st.text_at(5);
        const auto dim = opt_int(st, 7);
        if (!st.is_null(6)) r.blob = st.blob_at(6);
        // A blob without a dimension, or the reverse, takes the same path as a failed decode: a
        // warning, and the speaker stays in the roster without an embedding. With neither stored
        // there is nothing to warn about.
        if (r.blob || dim) {
          auto decoded = r.blob && dim ? decode_embedding_blob(*r.blob, *dim)
                                       : Result<std::vector<float>>(Error::invalid("Embedding blob/dimension mismatch"));
          if (decoded && !decoded->empty()) {
            r.embedding = std::move(*decoded);
          } else if (!decoded) {
            CV_WARN(kLog, "speaker {} has an undecodable embedding ({}); its voice is not matched", r.id,
                    decoded.error().message);
          }
        }
        out.push_back(std::move(r));
      }));
  return out;
}

// Old speaker id -> the current speaker that carries its edits.
std::map<std::int64_t, std::int64_t> match_speakers(const UserEdits& edits, const std::vector<RosterRow>& now) {
  // Each current speaker is given to at most one old speaker, so two old names can never compete
  // for one row. Old speakers that find no match are absent from the map.
  std::map<std::int64_t, std::int64_t> mapped;
  std::set<std::int64_t> taken;
  // Unchanged speakers keep their edits.
  for (const auto& old : edits.speakers) {
    auto it = std::find_if(now.begin(), now.end(), [&](const RosterRow& r) { return r.id == old.id; });
    // An equal id is not enough. If the cluster key or the embedding bytes differ, the row may now
    // stand for another voice, so the old speaker has to claim a match by voice like the rest.
    if (it == now.end() || it->cluster_key != old.cluster_key || it->blob != old.embedding_blob) continue;
    mapped[old.id] = it->id;
    taken.insert(it->id);
  }
  // The others go by voice: the most similar claim first, each current speaker once.
  std::vector<MatchCandidate> candidates;
  for (const auto& r : now)
    if (r.embedding && !taken.count(r.id)) candidates.push_back({r.id, *r.embedding});
  struct Claim {
    std::int64_t old_id, old_order, new_id;
    double score;
  };
  std::vector<Claim> claims;
  for (const auto& old : edits.speakers) {
    if (mapped.count(old.id) || !old.embedding) continue;
    // Every old speaker makes one claim at most, for its best candidate only; there is no second
    // choice if it loses.
    if (auto m = best_speaker_match(*old.embedding, candidates)) claims.push_back({old.id, old.display_order, m->id, m->score});
  }
  // Display order and then id settle equal scores, so the same data gives the same mapping each
  // time.
  std::stable_sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.old_order != b.old_order) return a.old_order < b.old_order;
    return a.old_id < b.old_id;
  });
  // Example: old speakers 1 and 2 both claim current speaker 9, with scores 0.91 and 0.84. Speaker
  // 1 comes first and gets 9; the insert for speaker 2 then fails, and it stays unmapped even if
  // another current speaker was nearly as similar.
  for (const auto& c : claims) {
    if (!taken.insert(c.new_id).second) continue;
    mapped[c.old_id] = c.new_id;
  }
  return mapped;
}

// Returns the database's own error type, so that the caller decides whether a failure is only text
// to report or ends the whole operation.
database::Status run(database::Connection& c, const std::string& sql, const auto&... args) {
  CORVANE_TRY(st, c.prepare(sql));
  st.bind_all(args...);
  CORVANE_CHECK(st.execute());
  return database::ok_status();
}

// One write of the carry-over in a savepoint of its own, so that a write
// that fails is undone alone and the others stand: answers nothing when it
// was written, else the failure's text. Fails only when the transaction it
// ran in is lost with it (SQLite rolls a whole transaction back on some
// errors): then nothing of the carry-over stands.
Result<std::optional<std::string>> write_alone(database::Connection& c, const std::string& sql, const auto&... args) {
  // Has to be read before the savepoint, because SAVEPOINT outside a transaction opens one itself.
  const bool in_transaction = c.in_transaction();
  if (auto begun = c.exec("SAVEPOINT user_edit_write"); !begun) return db_error(begun.error());
  auto w = run(c, sql, args...);
  if (w) {
    if (auto released = c.exec("RELEASE user_edit_write"); !released) return db_error(released.error());
    return std::optional<std::string>();
  }
  // Checked before ROLLBACK TO: when SQLite has dropped the whole transaction the savepoint is
  // gone too, and going on would write the remaining edits outside any transaction.
  if (in_transaction && !c.in_transaction()) return db_error(w.error());
  if (auto undone = c.exec("ROLLBACK TO user_edit_write"); !undone) return db_error(undone.error());
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so it still has to be released
  // or later writes would nest inside it.
  if (auto released = c.exec("RELEASE user_edit_write"); !released) return db_error(released.error());
  return std::optional<std::string>(w.error().text());
}

// Seconds shared by two spans, 0 when they are apart: 10-20 and 8-14 give min(20, 14) - max(10, 8)
// = 4.
double overlap(double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); }

}  // namespace

// Accepts "Speaker " followed by ASCII digits only, such as "Speaker 12"; "Speaker A" and "speaker
// 1" count as names a user gave. The length test rules out the bare prefix, for which all_of over
// no characters would answer true.
bool is_default_speaker_label(const std::string& label) {
  constexpr std::string_view prefix = "Speaker ";
  if (label.size() <= prefix.size() || label.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(label.begin() + static_cast<std::ptrdiff_t>(prefix.size()), label.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; });
}

// `rows` does not count: a meeting whose transcript has rows but no edit is empty, and reapplying
// then returns without touching the database.
bool UserEdits::empty() const {
  if (!lines.empty()) return false;
  return std::none_of(speakers.begin(), speakers.end(), [](const SpeakerBefore& s) {
    return s.user_label || s.manual_profile || s.merged_into;
  });
}

std::uint64_t UserEdits::label_count() const {
  return static_cast<std::uint64_t>(
      std::count_if(speakers.begin(), speakers.end(), [](const SpeakerBefore& s) { return s.user_label.has_value(); }));
}

// Builds the snapshot from the roster and one pass over the rows. Names, merges and line
// assignments are not stored as edits anywhere here; they are inferred from labels and from how
// detected and assigned speakers differ.
Result<UserEdits> read_user_edits(database::Connection& c, const std::string& meeting_id) {
  CORVANE_TRY(roster, read_roster(c, meeting_id));
  // Per speaker: the lines it owns (assigned, else detected), and where the
  // lines it was detected on went.
  std::map<std::int64_t, std::int64_t> owned, detected;
  std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> moved;  // detected -> assigned -> lines
  UserEdits edits;
  CORVANE_CHECK(each_row(
      c,
      "SELECT id, audio_start_time, audio_end_time, detected_meeting_speaker_id, assigned_meeting_speaker_id FROM "
      "transcripts WHERE meeting_id = ? ORDER BY (audio_start_time IS NULL), audio_start_time, id",
      meeting_id, [&](const database::Statement& st) {
        const auto det = opt_int(st, 3);
        const auto ass = opt_int(st, 4);
        // A row detected as 3 and assigned to 5 counts as owned by 5, detected on 3 and moved from
        // 3 to 5. If that holds for every row detected on 3, and none is assigned to 3, it owns
        // nothing and is taken as merged into 5 below.
        if (ass || det) ++owned[ass ? *ass : *det];
        if (det) {
          ++detected[*det];
          if (ass && *ass != *det) ++moved[*det][*ass];
        }
        // Only rows with an assignment become lines to carry over, but every row id is recorded,
        // so that reapplying can tell a new row from an old one that was left to the detection.
        if (ass) edits.lines.push_back({st.text_at(0), opt_real(st, 1), opt_real(st, 2), *ass});
        edits.rows.push_back(st.text_at(0));
      }));
  // Reapplying looks ids up with binary_search, which needs them sorted in std::string order,
  // whatever order the query gave.
  std::sort(edits.rows.begin(), edits.rows.end());
  for (auto& r : roster) {
    SpeakerBefore s;
    s.id = r.id;
    s.cluster_key = r.cluster_key;
    s.display_order = r.display_order;
    s.stored_label = r.label;
    const bool owns_lines = owned.count(r.id) > 0;
    // A name counts only while the speaker owns lines, so the leftover label of a speaker that was
    // merged away is neither carried over nor counted as dropped.
    if (owns_lines && !is_default_speaker_label(r.label)) s.user_label = r.label;
    if (r.binding_source == "manual" && r.bound_profile) s.manual_profile = r.bound_profile;
    if (r.cluster_key && !owns_lines && detected.count(r.id)) {
      // Where most of its lines went (the lower id on a tie).
      const auto& to = moved[r.id];
      auto best = std::max_element(to.begin(), to.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      if (best != to.end()) s.merged_into = best->first;
    }
    s.embedding_blob = std::move(r.blob);
    s.embedding = std::move(r.embedding);
    edits.speakers.push_back(std::move(s));
  }
  return edits;
}

// Works in three steps whose order matters: names and bindings, then lines, then merges. A refused
// write is counted and logged; an error is returned only when reading fails or when the savepoint
// or its transaction cannot be kept, and the counts are then void.
Result<ReappliedEdits> reapply_user_edits(database::Connection& c, const std::string& meeting_id,
                                          const UserEdits& edits) {
  ReappliedEdits out;
  if (edits.empty()) return out;
  CORVANE_TRY(now, read_roster(c, meeting_id));
  const auto mapped = match_speakers(edits, now);
  // Ids in the map come from this same roster, so a lookup of a mapped id always finds its row.
  // The roster is not read again after the writes, which is enough because each row receives the
  // edits of one old speaker only.
  auto current = [&](std::int64_t id) -> const RosterRow* {
    auto it = std::find_if(now.begin(), now.end(), [&](const RosterRow& r) { return r.id == id; });
    return it == now.end() ? nullptr : &*it;
  };
  auto target_of = [&](std::int64_t old_id) -> std::optional<std::int64_t> {
    auto it = mapped.find(old_id);
    if (it == mapped.end()) return std::nullopt;
    return it->second;
  };
  const std::string stamp = database::rfc3339(database::now_utc());

  // Names and bindings go to the matching speakers.
  for (const auto& old : edits.speakers) {
    const auto to = target_of(old.id);
    if (old.user_label) {
      if (!to) {
        ++out.labels_dropped;
        CV_WARN(kLog, "speaker {} of meeting {} matches no speaker now; its name is not carried over", old.id,
                meeting_id);
      } else {
        std::optional<std::string> failed;
        // A label that already reads as wanted needs no write and still counts as restored.
        if (current(*to)->label != *old.user_label) {
          CORVANE_TRY(w, write_alone(c, "UPDATE meeting_speakers SET placeholder_label = ?, updated_at = ? WHERE id = ?",
                                     *old.user_label, stamp, *to));
          failed = std::move(w);
        }
        if (failed) {
          ++out.labels_dropped;
          CV_WARN(kLog, "FX-T7 re-map: failed to restore label on new speaker {}: {}", *to, *failed);
        } else {
          ++out.labels_restored;
        }
      }
    }
    if (old.manual_profile) {
      if (!to) {
        ++out.bindings_dropped;
      } else {
        const auto* row = current(*to);
        std::optional<std::string> failed;
        // The source is compared as well as the profile: a row bound to the right profile by other
        // means is still rewritten, so that the binding is marked as manual again.
        if (row->bound_profile != old.manual_profile || row->binding_source != "manual") {
          CORVANE_TRY(w, write_alone(c,
                                     "UPDATE meeting_speakers SET bound_profile_id = ?, binding_source = 'manual', "
                                     "updated_at = ? WHERE id = ?",
                                     *old.manual_profile, stamp, *to));
          failed = std::move(w);
        }
        if (failed) {
          ++out.bindings_dropped;
          CV_WARN(kLog, "speaker {} of meeting {} could not be bound to its voice profile again: {}", *to, meeting_id,
                  *failed);
        } else {
          ++out.bindings_kept;
        }
      }
    }
  }

  // Lines: the same row when it is still there, else the rows the old line
  // covers for at least half of their length.
  struct Row {
    std::string id;
    std::optional<double> start, end;
    std::optional<std::int64_t> assigned;
  };
  std::vector<Row> rows;
  CORVANE_CHECK(each_row(
      c, "SELECT id, audio_start_time, audio_end_time, assigned_meeting_speaker_id FROM transcripts WHERE meeting_id = ?",
      meeting_id, [&](const database::Statement& st) {
        rows.push_back({st.text_at(0), opt_real(st, 1), opt_real(st, 2), opt_int(st, 3)});
      }));
  std::set<std::string> row_ids;
  for (const auto& r : rows) row_ids.insert(r.id);
  std::map<std::string, const LineBefore*> line_of_row;
  std::vector<const LineBefore*> gone;  // lines whose rows are no longer there
  for (const auto& l : edits.lines) {
    // A line without both times, or with no positive length, cannot overlap anything. It is left
    // out here and counted as dropped at the end, since it never lands.
    if (row_ids.count(l.row_id)) line_of_row[l.row_id] = &l;
    else if (l.start && l.end && *l.end > *l.start) gone.push_back(&l);
  }
  // One old line may feed several new rows, so success and failure are collected per line and
  // settled after the loop. The pointers lead into `edits.lines`, which does not change meanwhile.
  std::set<const LineBefore*> landed, lost;
  for (const auto& r : rows) {
    // Starting from the present assignment means a row that no edit concerns is left as it is,
    // without a write.
    std::optional<std::int64_t> want = r.assigned;
    std::vector<const LineBefore*> carried;  // the user's lines this row's speaker comes from
    if (auto it = line_of_row.find(r.id); it != line_of_row.end()) {
      // When the old speaker has no match this becomes empty, and the row's assignment is cleared
      // below, leaving it to its detected speaker.
      want = target_of(it->second->speaker);
      if (want) carried.push_back(it->second);
      else lost.insert(it->second);
    } else if (!std::binary_search(edits.rows.begin(), edits.rows.end(), r.id) && r.start && r.end &&
               *r.end > *r.start) {
      std::map<std::int64_t, double> cover;  // old speaker -> seconds of this row
      std::map<std::int64_t, std::vector<const LineBefore*>> from;
      for (const auto* l : gone) {
        const double o = overlap(*r.start, *r.end, *l->start, *l->end);
        if (o <= 0) continue;
        // Seconds are added up per speaker, not per line, so several short old lines of one
        // speaker can reach the half together.
        cover[l->speaker] += o;
        from[l->speaker].push_back(l);
      }
      auto best = std::max_element(cover.begin(), cover.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      // Example: a new row at 10-20 and vanished lines of speaker 3 at 8-14 and 16-18. The cover
      // is 4 + 2 = 6 seconds, and 2 * 6 >= 10, so the row goes to the match of speaker 3. With the
      // first line alone, 2 * 4 < 10 and the row keeps its present assignment.
      if (best != cover.end() && 2 * best->second >= *r.end - *r.start) {
        if (auto to = target_of(best->first)) {
          want = to;
          carried = from[best->first];
        }
      }
    }
    if (want != r.assigned) {
      CORVANE_TRY(failed,
                  write_alone(c, "UPDATE transcripts SET assigned_meeting_speaker_id = ? WHERE id = ? AND meeting_id = ?",
                              want, r.id, meeting_id));
      if (failed) {
        CV_WARN(kLog, "line {} of meeting {} could not be given its speaker again: {}", r.id, meeting_id, *failed);
        // All lines behind this row are marked lost, and the `continue` keeps them from being
        // marked landed through it.
        lost.insert(carried.begin(), carried.end());
        continue;
      }
    }
    landed.insert(carried.begin(), carried.end());
  }
  for (const auto& l : edits.lines) {
    // A line is kept only if it landed somewhere and none of its writes failed; a line that fed
    // two rows and failed on one is counted as dropped.
    if (landed.count(&l) && !lost.count(&l)) ++out.lines_kept;
    else ++out.lines_dropped;
  }

  // Merges: whatever the merged speaker's match owns goes to the target's match.
  for (const auto& old : edits.speakers) {
    if (!old.merged_into) continue;
    const auto from = target_of(old.id);
    const auto to = target_of(*old.merged_into);
    if (!from || !to || *from == *to) {
      ++out.merges_dropped;
      continue;
    }
    // Runs after the lines step because it moves what the speaker owns by then, including rows
    // just assigned to it. COALESCE picks the owner as the snapshot did, the assigned speaker
    // before the detected one, so rows merely detected on the merged speaker move as well.
    CORVANE_TRY(failed, write_alone(c,
                                    "UPDATE transcripts SET assigned_meeting_speaker_id = ? WHERE meeting_id = ? AND "
                                    "COALESCE(assigned_meeting_speaker_id, detected_meeting_speaker_id) = ?",
                                    *to, meeting_id, *from));
    if (failed) {
      ++out.merges_dropped;
      CV_WARN(kLog, "the merge of speaker {} into {} of meeting {} could not be made again: {}", *from, *to, meeting_id,
              *failed);
      continue;
    }
    ++out.merges_kept;
  }
  CV_INFO(kLog,
          "[speaker-edits] meeting={} names={}/{} bindings={}/{} merges={}/{} lines={}/{} (kept/dropped)", meeting_id,
          out.labels_restored, out.labels_dropped, out.bindings_kept, out.bindings_dropped, out.merges_kept,
          out.merges_dropped, out.lines_kept, out.lines_dropped);
  return out;
}

// A missing pool or a failed read gives an empty snapshot, which makes the later reapplication do
// nothing, so the caller's own work is not held up by it.
UserEdits read_user_edits(const std::shared_ptr<database::Pool>& pool, const std::string& meeting_id) {
  if (!pool) return {};
  auto conn = pool->acquire();
  Result<UserEdits> edits = conn ? read_user_edits(**conn, meeting_id) : Result<UserEdits>(db_error(conn.error()));
  if (!edits) {
    CV_WARN(kLog, "the speaker edits of meeting {} could not be read ({}); they will not be carried over", meeting_id,
            edits.error().message);
    return {};
  }
  return std::move(*edits);
}

ReappliedEdits reapply_user_edits(const std::shared_ptr<database::Pool>& pool, const std::string& meeting_id,
                                  const UserEdits& edits) {
  if (edits.empty()) return {};
  // The answer for every way of failing as a whole, worked out beforehand: each edit of the
  // snapshot is reported as dropped and nothing as kept.
  ReappliedEdits none;
  none.labels_dropped = edits.label_count();
  none.lines_dropped = edits.lines.size();
  for (const auto& s : edits.speakers) {
    if (s.manual_profile) ++none.bindings_dropped;
    if (s.merged_into) ++none.merges_dropped;
  }
  if (!pool) return none;
  auto tx = database::Transaction::begin(pool);
  if (!tx) {
    CV_WARN(kLog, "the speaker edits of meeting {} could not be carried over: {}", meeting_id, tx.error().text());
    return none;
  }
  auto done = reapply_user_edits(tx->conn(), meeting_id, edits);
  if (done) {
    // The counts hold only once the commit succeeds. A failed commit replaces them with its error,
    // so the all-dropped answer is returned instead of edits that were never stored.
    if (auto c = tx->commit(); !c) done = db_error(c.error());
  }
  if (!done) {
    CV_WARN(kLog, "the speaker edits of meeting {} could not be carried over: {}", meeting_id, done.error().message);
    return none;
  }
  return *done;
}

}  // namespace corvane::speakers
