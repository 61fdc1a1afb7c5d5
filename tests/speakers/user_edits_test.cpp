// The user's speaker work carried over what rebuilds it, on a real database:
// a new identification whose speakers come back under swapped keys (names,
// bindings, merges and line assignments follow the voices), and rows
// replaced by new ones (a line's speaker goes where its time span still is).
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "speakers/align.hpp"
#include "speakers/persist.hpp"
#include "speakers/user_edits.hpp"

namespace corvane::speakers::test {
namespace {

class UserEditsTest : public ServiceFixture {
 protected:
  // Three voices, each a unit vector, under the keys given in order.
  std::vector<PersistSpeakerInput> voices(const std::vector<std::string>& keys) {
    std::vector<PersistSpeakerInput> s(3);
    for (std::size_t i = 0; i < 3; ++i) {
      s[i].speaker_key = keys[i];
      s[i].default_label = "Speaker " + std::to_string(i + 1);
      s[i].local_speaker_id = s[i].display_order = static_cast<std::int64_t>(i);
      s[i].embedding = {0, 0, 0};
      s[i].embedding[i] = 1;
    }
    return s;
  }
  Status persist(const std::vector<PersistSpeakerInput>& speakers, const std::vector<DiarizedSegment>& turns) {
    auto rows = load_transcript_rows(pool_, "m1", true);
    if (!rows) return rows.error();
    auto written = persist_diarization_result(pool_, "m1", speakers, turns, build_row_plans(*rows, turns, speakers), {});
    if (!written) return written.error();
    return ok_status();
  }
  // The speaker whose voice is the i-th unit vector.
  std::string speaker_of_voice(int i) {
    for (const auto& id : column("SELECT id FROM meeting_speakers WHERE meeting_id = 'm1'")) {
      auto blob = q("SELECT hex(embedding) FROM meeting_speakers WHERE id = " + id);
      // 1.0f is 0000803F; the i-th of three floats.
      if (blob.substr(static_cast<std::size_t>(i) * 8, 8) == "0000803F") return id;
    }
    return "none";
  }
  std::string effective(const std::string& row) {
    return q("SELECT COALESCE(assigned_meeting_speaker_id, detected_meeting_speaker_id) FROM transcripts WHERE id = '" +
             row + "'");
  }
};

TEST_F(UserEditsTest, ANewIdentificationGivesTheUsersWorkToTheSameVoices) {
  add_meeting_folder("m1", "m1");
  add_row("m1", "a1", "first", 0.0, 2.0);
  add_row("m1", "b1", "second", 2.0, 4.0);
  add_row("m1", "c1", "third", 4.0, 6.0);
  add_row("m1", "a2", "fourth", 6.0, 8.0);
  exec("INSERT INTO speaker_profiles (id, display_name, created_at, updated_at) VALUES (7, 'Bob', 't', 't')");
  // Voice 0 speaks a1 and a2, voice 1 b1, voice 2 c1.
  ASSERT_TRUE(persist(voices({"K1", "K2", "K3"}),
                      {{"K1", 0.0, 2.0}, {"K2", 2.0, 4.0}, {"K3", 4.0, 6.0}, {"K1", 6.0, 8.0}}));
  const auto v0 = speaker_of_voice(0), v1 = speaker_of_voice(1), v2 = speaker_of_voice(2);
  // The user names voice 0, binds voice 1 to a profile, merges voice 2 into
  // voice 1 and gives the line a2 to voice 1.
  exec("UPDATE meeting_speakers SET placeholder_label = 'Alice' WHERE id = " + v0);
  exec("UPDATE meeting_speakers SET bound_profile_id = 7, binding_source = 'manual' WHERE id = " + v1);
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = " + v1 + " WHERE id IN ('c1', 'a2')");

  // A new run finds the same voices under other keys: the cluster ids are
  // reused by key, so every id now holds another voice.
  ASSERT_TRUE(persist(voices({"K3", "K1", "K2"}),
                      {{"K3", 0.0, 2.0}, {"K1", 2.0, 4.0}, {"K2", 4.0, 6.0}, {"K3", 6.0, 8.0}}));
  const auto n0 = speaker_of_voice(0), n1 = speaker_of_voice(1), n2 = speaker_of_voice(2);
  ASSERT_NE(n0, v0);  // the voices moved to other ids
  EXPECT_EQ(q("SELECT placeholder_label FROM meeting_speakers WHERE id = " + n0), "Alice");
  EXPECT_EQ(q("SELECT placeholder_label FROM meeting_speakers WHERE id = " + n1), "Speaker 2");
  EXPECT_EQ(q("SELECT bound_profile_id || ' ' || binding_source FROM meeting_speakers WHERE id = " + n1), "7 manual");
  EXPECT_EQ(q("SELECT binding_source FROM meeting_speakers WHERE id = " + n0), "auto");
  EXPECT_EQ(effective("a1"), n0);
  EXPECT_EQ(effective("b1"), n1);
  EXPECT_EQ(effective("c1"), n1);  // merged into voice 1
  EXPECT_EQ(effective("a2"), n1);  // the line the user moved
  EXPECT_EQ(q("SELECT COUNT(*) FROM transcripts WHERE COALESCE(assigned_meeting_speaker_id, "
              "detected_meeting_speaker_id) = " + n2),
            "0");
}

TEST_F(UserEditsTest, LinesFollowTheirTimeSpansAndNamesTheirVoices) {
  add_meeting_folder("m1", "m1");
  add_row("m1", "old1", "old", 10.0, 20.0);
  add_row("m1", "old2", "kept", 30.0, 32.0);
  ASSERT_TRUE(persist(voices({"K1", "K2", "K3"}), {{"K1", 10.0, 20.0}, {"K2", 30.0, 32.0}}));
  const auto v0 = speaker_of_voice(0), v1 = speaker_of_voice(1);
  exec("UPDATE meeting_speakers SET placeholder_label = 'Alice' WHERE id = " + v0);
  exec("UPDATE meeting_speakers SET placeholder_label = 'Bob' WHERE id = " + v1);
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = " + v1 + " WHERE id = 'old1'");
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = " + v0 + " WHERE id = 'old2'");
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  auto edits = read_user_edits(**conn, "m1");
  ASSERT_TRUE(edits) << edits.error().message;
  EXPECT_EQ(edits->label_count(), 2u);
  ASSERT_EQ(edits->lines.size(), 2u);

  // old1 is transcribed again as three rows; old2 stays. Voice 1's speaker is
  // gone and comes back under a new id with its voice; voice 0's stays.
  exec("DELETE FROM transcripts WHERE id = 'old1'");
  add_row("m1", "new1", "one", 10.0, 14.0);  // inside the old line
  add_row("m1", "new2", "two", 14.0, 19.0);  // inside
  add_row("m1", "new3", "three", 18.0, 24.0);  // covered for 2 of 6 s: not the old line's
  exec("DELETE FROM meeting_speakers WHERE id = " + v1);
  exec("INSERT INTO meeting_speakers (meeting_id, source_cluster_key, display_order, placeholder_label, embedding, "
       "embedding_dim, created_at, updated_at) VALUES ('m1', 'K9', 5, 'Speaker 9', X'0000000000" "00803F00000000', 3, "
       "'t', 't')");
  const auto n1 = speaker_of_voice(1);
  auto done = reapply_user_edits(**conn, "m1", *edits);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->labels_restored, 2u);
  EXPECT_EQ(done->lines_kept, 2u);
  EXPECT_EQ(q("SELECT placeholder_label FROM meeting_speakers WHERE id = " + n1), "Bob");
  EXPECT_EQ(column("SELECT IFNULL(assigned_meeting_speaker_id, 'none') FROM transcripts WHERE meeting_id = 'm1' "
                   "ORDER BY audio_start_time"),
            (std::vector<std::string>{n1, n1, "none", v0}));

  // A voice that matches nobody any more: its name and lines are dropped, and counted.
  exec("DELETE FROM meeting_speakers WHERE id = " + n1);
  auto again = reapply_user_edits(**conn, "m1", *edits);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->labels_dropped, 1u);
  EXPECT_EQ(again->lines_dropped, 1u);
}

}  // namespace
}  // namespace corvane::speakers::test
