// The names users gave to speakers, carried over a retranscription that
// rebuilt the roster: the snapshot before, the re-match by voice after, on a
// real database.
#include <gtest/gtest.h>

#include <cstring>

#include "database/db_fixture.hpp"
#include "imports/speaker_labels.hpp"

namespace corvane::imports {
namespace {

std::string blob(const std::vector<float>& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "X'";
  for (float f : v) {
    unsigned char b[4];
    std::memcpy(b, &f, 4);
    for (unsigned char c : b) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "'";
}

class Labels : public test::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    add_meeting("m1", "Review", "2025-03-01T10:00:00+00:00");
  }
  std::int64_t speaker(const std::string& label, std::int64_t order, const std::optional<std::vector<float>>& e,
                       int rows = 1) {
    exec("INSERT INTO meeting_speakers (meeting_id, display_order, placeholder_label, embedding, embedding_dim, "
         "created_at, updated_at) VALUES ('m1', " +
         std::to_string(order) + ", '" + label + "', " + (e ? blob(*e) : "NULL") + ", " +
         (e ? std::to_string(e->size()) : "NULL") + ", 'now', 'now')");
    auto id = std::stoll(scalar("SELECT MAX(id) FROM meeting_speakers"));
    for (int i = 0; i < rows; ++i)
      exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
           "assigned_meeting_speaker_id) VALUES ('t" + std::to_string(id) + "_" + std::to_string(i) +
           "', 'm1', 'x', 'now', 0, 1, " + std::to_string(id) + ")");
    return id;
  }
  std::string label_of(std::int64_t id) {
    return scalar("SELECT placeholder_label FROM meeting_speakers WHERE id = " + std::to_string(id));
  }
};

TEST_F(Labels, SnapshotKeepsUserLabelsOfSpeakersWithRows) {
  speaker("Speaker 1", 0, std::vector<float>{1, 0});
  auto alice = speaker("Alice", 1, std::vector<float>{0, 1});
  speaker("Bob", 2, std::vector<float>{1, 1}, /*rows=*/0);  // no rows: not kept
  auto nocentroid = speaker("Speaker A", 3, std::nullopt);
  auto snap = snapshot_user_speaker_labels(pool_, "m1");
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].id, alice);
  EXPECT_EQ(snap[0].label, "Alice");
  ASSERT_TRUE(snap[0].embedding);
  EXPECT_EQ(*snap[0].embedding, (std::vector<float>{0, 1}));
  EXPECT_EQ(snap[1].id, nocentroid);
  EXPECT_FALSE(snap[1].embedding);
}

TEST_F(Labels, RemapGivesEachNameToTheBestNewSpeakerOnce) {
  std::vector<UserSpeakerLabel> snap = {{101, "Alice", 0, std::vector<float>{1, 0}},
                                        {102, "Alicia", 1, std::vector<float>{1, 0.01f}},  // loses the tie-break on score
                                        {103, "Carol", 2, std::nullopt},
                                        {104, "Dan", 3, std::vector<float>{0, 1}}};
  // The rebuilt roster, with default labels.
  auto s1 = speaker("Speaker 1", 0, std::vector<float>{1, 0});
  auto s2 = speaker("Speaker 2", 1, std::vector<float>{-1, 0});
  auto counts = remap_speaker_labels(pool_, "m1", snap, true);
  EXPECT_EQ(counts.restored, 1u);
  EXPECT_EQ(counts.dropped, 3u);  // the tie loser, no centroid, no confident match
  EXPECT_EQ(label_of(s1), "Alice");
  EXPECT_EQ(label_of(s2), "Speaker 2");

  // Diarization off: nothing to do, nothing dropped.
  auto off = remap_speaker_labels(pool_, "m1", snap, false);
  EXPECT_EQ(off.restored + off.dropped, 0u);
}

TEST_F(Labels, ALabelCountsAsRestoredOnlyWhenItsRowChanged) {
  auto s1 = speaker("Speaker 1", 0, std::vector<float>{1, 0});
  // Every update of the roster is quietly skipped (the row does not change).
  exec("CREATE TRIGGER keep_labels BEFORE UPDATE ON meeting_speakers BEGIN SELECT RAISE(IGNORE); END");
  auto counts = remap_speaker_labels(pool_, "m1", {{101, "Alice", 0, std::vector<float>{1, 0}}}, true);
  EXPECT_EQ(counts.restored, 0u);
  EXPECT_EQ(counts.dropped, 1u);
  EXPECT_EQ(label_of(s1), "Speaker 1");
}

}  // namespace
}  // namespace corvane::imports
