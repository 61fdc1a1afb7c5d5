// Persisting a run into a real database: the roster and the rows change in
// one transaction; user-made speakers and assignments survive; a transcript
// that changed since it was read is never overwritten; re-attribution from
// diarization.json maps words to speakers and keeps the user's roster edits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string_view>

#include "core/atomic_file.hpp"
#include "database/repositories/meeting_speakers.hpp"
#include "fixture.hpp"
#include "speakers/align.hpp"
#include "speakers/persist.hpp"
#include "speakers/service_impl.hpp"

namespace corvane::speakers::test {
namespace {
using corvane::test::write_text;

class Persist : public ServiceFixture {
 protected:
  std::vector<PersistSpeakerInput> two_speakers() {
    std::vector<PersistSpeakerInput> s(2);
    s[0].speaker_key = s[0].default_label = "Speaker 1";
    s[0].embedding = {1, 0, 0};
    s[1].speaker_key = s[1].default_label = "Speaker 2";
    s[1].local_speaker_id = s[1].display_order = 1;
    return s;
  }
  std::vector<DiarizedSegment> turns() { return {{"Speaker 1", 0.0, 2.0}, {"Speaker 2", 2.0, 30.0}}; }
  Result<SpeakerIdMap> persist(const std::string& meeting, std::vector<PersistSpeakerInput> speakers,
                               const CarriedAssignments& carried = {}) {
    auto rows = load_transcript_rows(pool_, meeting, true);
    if (!rows) return rows.error();
    auto plans = build_row_plans(*rows, turns(), speakers);
    return persist_diarization_result(pool_, meeting, speakers, turns(), plans, carried);
  }
};

TEST_F(Persist, SplitsRowsKeepsIdsAndUserSpeakers) {
  add_meeting_folder("m1", "m1");
  add_row("m1", "r1", "hello there", 0.5, 3.5,
          R"('[{"word":"hello","startSec":0.5,"endSec":1.0},{"word":"there","startSec":2.5,"endSec":3.5,"confidence":0.75}]')");
  add_row("m1", "r2", "later", 10.0, 12.0);
  // Words whose text is lost cannot carry the row's text into pieces: the
  // row is attributed whole and keeps its text.
  add_row("m1", "r3", "kept whole", 1.5, 4.0,
          R"('[{"word":"","startSec":1.5,"endSec":1.9},{"word":"","startSec":2.5,"endSec":4.0}]')");
  exec("UPDATE transcripts SET sequence_id = 7 WHERE id = 'r1'");
  // A speaker the user made, with a row assigned to it.
  exec("INSERT INTO meeting_speakers (meeting_id, placeholder_label, binding_source, created_at, updated_at) VALUES "
       "('m1', 'Guest', 'manual', 't', 't')");
  const std::string guest = q("SELECT id FROM meeting_speakers WHERE placeholder_label = 'Guest'");
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = " + guest + " WHERE id = 'r1'");

  auto ids = persist("m1", two_speakers(), {{"r1", std::stoll(guest)}});
  ASSERT_TRUE(ids) << ids.error().message;
  EXPECT_EQ(column("SELECT id FROM transcripts WHERE meeting_id = 'm1' ORDER BY id"),
            (std::vector<std::string>{"r1#c0000", "r1#c0001", "r2", "r3"}));
  EXPECT_EQ(q("SELECT transcript || '|' || audio_start_time || '|' || audio_end_time || '|' || duration || '|' || "
              "timestamp || '|' || speaker FROM transcripts WHERE id = 'r1#c0001'"),
            "there|2.5|3.5|1.0|2025-03-07T14:05:10Z|mic");
  EXPECT_EQ(q("SELECT words FROM transcripts WHERE id = 'r1#c0001'"),
            R"([{"word":"there","startSec":2.5,"endSec":3.5,"confidence":0.75}])");
  // The pieces keep their row's sequence id.
  EXPECT_EQ(column("SELECT sequence_id FROM transcripts WHERE id LIKE 'r1#%' ORDER BY id"),
            (std::vector<std::string>{"7", "7"}));
  EXPECT_EQ(q("SELECT transcript || '|' || detected_meeting_speaker_id FROM transcripts WHERE id = 'r3'"),
            "kept whole|" + std::to_string(ids->at(1)));
  // Both pieces keep the user's assignment; the detected speakers differ.
  EXPECT_EQ(column("SELECT assigned_meeting_speaker_id FROM transcripts WHERE id LIKE 'r1#%' ORDER BY id"),
            (std::vector<std::string>{guest, guest}));
  EXPECT_EQ(q("SELECT detected_meeting_speaker_id FROM transcripts WHERE id = 'r1#c0000'"),
            std::to_string(ids->at(0)));
  EXPECT_EQ(q("SELECT detected_meeting_speaker_id FROM transcripts WHERE id = 'r2'"), std::to_string(ids->at(1)));
  EXPECT_EQ(q("SELECT embedding_dim || '|' || preview_start_seconds || '|' || preview_end_seconds FROM "
              "meeting_speakers WHERE source_cluster_key = 'Speaker 2'"),
            "NULL");  // no embedding: the whole concatenation is NULL
  // The voice is stored as little-endian floats and reads back as it was.
  EXPECT_EQ(q("SELECT hex(embedding) || '|' || embedding_dim FROM meeting_speakers WHERE source_cluster_key = 'Speaker 1'"),
            "0000803F0000000000000000|3");
  auto roster = database::meeting_speakers::list_by_meeting(pool_, "m1");
  ASSERT_TRUE(roster);
  for (const auto& row : *roster)
    if (row.source_cluster_key == std::optional<std::string>("Speaker 1"))
      EXPECT_EQ(decode_embedding_blob(*row.embedding, *row.embedding_dim).value(), (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(q("SELECT preview_start_seconds || '|' || preview_end_seconds FROM meeting_speakers WHERE "
              "source_cluster_key = 'Speaker 2'"),
            "2.0|7.0");

  // The same run again: the same ids; an assignment to a diarized speaker stays.
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = " + std::to_string(ids->at(1)) + " WHERE id = 'r2'");
  auto again = persist("m1", two_speakers());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ids);
  EXPECT_EQ(q("SELECT assigned_meeting_speaker_id FROM transcripts WHERE id = 'r2'"), std::to_string(ids->at(1)));

  // A run without "Speaker 2": it goes, and so do the assignments to it; the user's speaker stays.
  auto one = two_speakers();
  one.pop_back();
  ASSERT_TRUE(persist("m1", one));
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_speakers WHERE meeting_id = 'm1'"), "2");
  EXPECT_EQ(q("SELECT assigned_meeting_speaker_id FROM transcripts WHERE id = 'r2'"), "NULL");
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcripts WHERE assigned_meeting_speaker_id = " + guest), "2");
}

TEST_F(Persist, FailuresAndChangedTranscriptsWriteNothing) {
  add_meeting_folder("m1", "m1");
  add_row("m1", "r1", "hello", 0.5, 1.5);
  auto speakers = two_speakers();
  auto rows = load_transcript_rows(pool_, "m1", true);
  ASSERT_TRUE(rows);
  auto plans = build_row_plans(*rows, turns(), speakers);

  // The row was edited after the plans were made: refused, nothing written.
  exec("UPDATE transcripts SET transcript = 'hello (edited)' WHERE id = 'r1'");
  auto stale = persist_diarization_result(pool_, "m1", speakers, turns(), plans, {});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrorKind::Conflict)) << stale.error().message;
  // A row added meanwhile is a change too.
  rows = load_transcript_rows(pool_, "m1", true);
  plans = build_row_plans(*rows, turns(), speakers);
  add_row("m1", "r9", "new", 5.0, 6.0);
  EXPECT_TRUE(persist_diarization_result(pool_, "m1", speakers, turns(), plans, {}).error().is(ErrorKind::Conflict));
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_speakers"), "0");
  EXPECT_EQ(q("SELECT transcript FROM transcripts WHERE id = 'r1'"), "hello (edited)");

  // A plan naming a speaker the run does not have, or a deleted meeting: nothing changes.
  rows = load_transcript_rows(pool_, "m1", true);
  plans = build_row_plans(*rows, turns(), speakers);
  plans[0].pieces[0].local_speaker_id = 42;
  auto unknown = persist_diarization_result(pool_, "m1", speakers, turns(), plans, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "plan referenced unknown local speaker 42 for meeting m1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_speakers"), "0");
  auto orphan = persist_diarization_result(pool_, "gone", speakers, turns(), {}, {});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "meeting gone no longer exists; refusing to persist orphaned diarization");

  // A check before the commit that fails rolls everything back.
  PersistOptions fenced;
  fenced.before_commit = [] { return Status(Error::cancelled("speaker diarization cancelled")); };
  plans = build_row_plans(*rows, turns(), speakers);
  EXPECT_FALSE(persist_diarization_result(pool_, "m1", speakers, turns(), plans, {}, fenced));
  EXPECT_EQ(q("SELECT COUNT(*) FROM meeting_speakers"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcripts WHERE detected_meeting_speaker_id IS NOT NULL"), "0");
}

// diarization.json with overlapping turns, a saved transcript, and the
// roster a review renamed: re-attribution maps the words without the engine.
class Reattribute : public ServiceFixture {
 protected:
  fs::path folder;
  void SetUp() override {
    ServiceFixture::SetUp();
    folder = add_meeting_folder("m1", "m1");
    write_text(folder / "audio.wav", "not really audio, but bytes to hash");
    DiarizationArtifact a;
    a.created_at = "2025-03-07T14:05:09+00:00";
    a.speaker_order = {"Speaker 1", "Speaker 2"};
    for (int i = 0; i < 2; ++i) {
      MeetingSpeakerArtifact s;
      s.speaker_key = s.default_label = "Speaker " + std::to_string(i + 1);
      s.local_speaker_id = s.display_order = static_cast<std::uint64_t>(i);
      a.meeting_speakers.push_back(s);
    }
    // Overlapping turns: Speaker 2 starts before Speaker 1 stops.
    a.diarized_segments = std::vector<DiarizedSegmentArtifact>{
        {"Speaker 1", 0.0, 4.0}, {"Speaker 2", 3.0, 8.0}, {"Speaker 1", 7.5, 10.0}};
    artifact = a;
    stamp_source_audio_hash(artifact, folder);
    ASSERT_TRUE(write_diarization_artifact(folder / "diarization.json", artifact));
    // The roster as the run left it, one speaker renamed by the user.
    for (int i = 0; i < 2; ++i)
      exec("INSERT INTO meeting_speakers (meeting_id, source_cluster_key, display_order, placeholder_label, "
           "binding_source, created_at, updated_at) VALUES ('m1', 'Speaker " + std::to_string(i + 1) + "', " +
           std::to_string(i) + ", '" + (i ? "Bob" : "Speaker 1") + "', 'manual', 't0', 't0')");
  }
  std::string speaker_of(const std::string& row) {
    return q("SELECT placeholder_label FROM meeting_speakers WHERE id = (SELECT detected_meeting_speaker_id FROM "
             "transcripts WHERE id = '" + row + "')");
  }
  DiarizationArtifact artifact;
};

TEST_F(Reattribute, SavedTranscriptIsMappedWordByWord) {
  struct Row {
    std::string id, text, words;
    double start, end;
  };
  const std::vector<Row> rows = {
      // Words in the overlap go to the turn they overlap longest; the pieces keep the row's text.
      {"a", "One, two. Three!",
       R"('[{"word":"one","startSec":0.2,"endSec":1.0},{"word":"two","startSec":3.1,"endSec":3.4},{"word":"three","startSec":3.6,"endSec":4.6}]')",
       0.0, 5.0},
      {"b", "b", R"('[{"word":"four","startSec":8.2,"endSec":9.0}]')", 8.0, 9.5},
      {"c", "c", "NULL", 5.0, 7.0},    // no words: the whole row to one turn
      {"d", "d", "NULL", 12.0, 12.0},  // no span: no speaker
  };
  for (const auto& r : rows) add_row("m1", r.id, r.text, r.start, r.end, r.words);
  auto out = service_->reattribute_from_artifact_file("m1", folder);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->artifact_present);
  EXPECT_EQ(out->total, 5u);
  EXPECT_EQ(out->attributed, 4u);
  EXPECT_EQ(column("SELECT transcript FROM transcripts WHERE id LIKE 'a#%' ORDER BY id"),
            (std::vector<std::string>{"One, two.", "Three!"}));
  EXPECT_EQ(speaker_of("a#c0000"), "Speaker 1");
  EXPECT_EQ(speaker_of("a#c0001"), "Bob");
  EXPECT_EQ(speaker_of("b"), "Speaker 1");
  EXPECT_EQ(speaker_of("c"), "Bob");
  EXPECT_EQ(q("SELECT detected_meeting_speaker_id FROM transcripts WHERE id = 'd'"), "NULL");
  // The roster keeps the user's name, binding and times.
  EXPECT_EQ(column("SELECT placeholder_label || '|' || binding_source || '|' || updated_at FROM meeting_speakers ORDER BY id"),
            (std::vector<std::string>{"Speaker 1|manual|t0", "Bob|manual|t0"}));

  // The locked form rebuilds from the artifact itself and also keeps the roster's edits.
  auto locked = service_->reattribute_meeting_speakers("m1", "test locked reattribute", artifact);
  ASSERT_TRUE(locked) << locked.error().message;
  EXPECT_EQ(locked->attributed, 4u);
  EXPECT_EQ(speaker_of("c"), "Bob");
}

// Reading transcripts.audio_start_time is refused on a connection in a
// statement that also reads detected_meeting_speaker_id: of what the
// re-attribution runs, only its sample of the unattributed rows does both.
int refuse_unattributed_sample(void* state, int action, const char* table, const char* column, const char*,
                               const char*) {
  auto& read_start = *static_cast<bool*>(state);
  if (action != SQLITE_READ) {
    read_start = false;  // a new statement (or a part of one) begins
    return SQLITE_OK;
  }
  if (!table || std::string_view(table) != "transcripts" || !column) return SQLITE_OK;
  if (std::string_view(column) == "audio_start_time") read_start = true;
  return read_start && std::string_view(column) == "detected_meeting_speaker_id" ? SQLITE_DENY : SQLITE_OK;
}

// The sample of the rows left unattributed fails: the run answers the
// database's error, and what it wrote before stays.
TEST_F(Reattribute, AFailedSampleOfUnattributedRowsIsTheRunsError) {
  add_row("m1", "a", "a", 0.0, 2.0);
  add_row("m1", "d", "d", 12.0, 12.0);  // no span: stays unattributed
  // Every connection the run may borrow refuses the sample.
  std::vector<database::PooledConnection> held;
  bool states[4] = {false, false, false, false};
  for (std::size_t i = 0; i < std::size(states); ++i) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    sqlite3_set_authorizer(c->get().raw(), refuse_unattributed_sample, &states[i]);
    held.push_back(std::move(*c));
  }
  held.clear();
  auto out = service_->reattribute_from_artifact_file("m1", folder);
  ASSERT_FALSE(out) << "attributed " << out->attributed << " of " << out->total;
  EXPECT_NE(out.error().message.find("access to transcripts.detected_meeting_speaker_id is prohibited"), std::string::npos)
      << out.error().message;
  EXPECT_EQ(speaker_of("a"), "Speaker 1") << "the write stays";
  for (int i = 0; i < 4; ++i) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    sqlite3_set_authorizer(c->get().raw(), nullptr, nullptr);
    held.push_back(std::move(*c));
  }
}

TEST_F(Reattribute, ArtifactOfOtherAudioOrNoneChangesNothing) {
  add_row("m1", "a", "a", 0.0, 2.0);
  write_text(folder / "audio.wav", "the meeting's audio was replaced since");
  auto other = service_->reattribute_from_artifact_file("m1", folder);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->artifact_present);
  EXPECT_EQ(q("SELECT detected_meeting_speaker_id FROM transcripts WHERE id = 'a'"), "NULL");

  fs::remove(folder / "diarization.json");
  auto none = service_->reattribute_from_artifact_file("m1", folder);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->artifact_present);
  write_text(folder / "diarization.json", "{not json");
  EXPECT_FALSE(service_->reattribute_from_artifact_file("m1", folder)->artifact_present);
  // The locked loader refuses all of these too.
  EXPECT_FALSE(service_->load_locked_artifact(folder));
}

TEST_F(Reattribute, FailedArtifactWriteLeavesThePreviousFileWhole) {
  const std::string before = *read_file(folder / "diarization.json");
  auto bigger = artifact;
  bigger.meeting_speakers[0].embedding.assign(20000, 0.5f);
  {
    corvane::test::FileSizeLimit limit(before.size() + 100);
    EXPECT_FALSE(write_diarization_artifact(folder / "diarization.json", bigger));
  }
  EXPECT_EQ(*read_file(folder / "diarization.json"), before);
  EXPECT_FALSE(fs::exists(folder / ".diarization.json.tmp"));
  EXPECT_TRUE(service_->load_locked_artifact(folder));
}

}  // namespace
}  // namespace corvane::speakers::test
