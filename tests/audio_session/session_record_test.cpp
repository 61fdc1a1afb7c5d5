// The recording session record: meeting ids, the span tail, counters and the
// recently deleted meetings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/session/session_record.hpp"

using namespace corvane::audio::session;

TEST(SessionRecord, MeetingIdsNeverRepeat) {
  RecordingSessionInfo info;
  EXPECT_EQ(info.begin_session(1000), "meeting-1000");
  // The number is the larger of the clock value and the last number plus one: a repeated 1000
  // gives 1001, and the earlier 10 gives 1002.
  EXPECT_EQ(info.begin_session(1000), "meeting-1001");
  EXPECT_EQ(info.begin_session(10), "meeting-1002");  // the clock went back
  EXPECT_EQ(info.active_meeting_id(), "meeting-1002");
  // A superseded id is refused and leaves the active meeting in place; only the matching id clears
  // it.
  EXPECT_FALSE(info.take_matching_token("meeting-1001"));
  EXPECT_TRUE(info.take_matching_token("meeting-1002"));
  EXPECT_EQ(info.active_meeting_id(), std::nullopt);
}

// The third expected number sums the span lengths, so overlap counts twice: from index 1, (3, 5)
// and (4, 9) give 2 + 5 = 7, though they cover 6.
TEST(SessionRecord, SpanTail) {
  struct Case {
    std::vector<std::pair<double, double>> spans;
    std::size_t from;
    std::optional<SpanTail> expected;
  };
  for (const auto& c : std::vector<Case>{
           {{{1, 2}, {3, 5}}, 2, std::nullopt},
           {{{1, 2}, {3, 5}}, 0, SpanTail{1, 5, 3, 2}},
           {{{1, 2}, {3, 5}, {4, 9}}, 1, SpanTail{3, 9, 7, 2}},
       })
    EXPECT_EQ(summarize_span_tail(c.spans, c.from), c.expected);

  // A NaN never replaces the running minimum or maximum.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each bound has one usable value, so the start (3) ends up after the end (2), and both spans
  // still count.
  auto r = summarize_span_tail({{nan, 2}, {3, nan}}, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first_start, 3);
  EXPECT_EQ(r->last_end, 2);
  EXPECT_EQ(r->count, 2u);
}

TEST(SessionRecord, CountersAndDeletedMeetings) {
  RecordingSessionInfo info;
  info.add_incomplete_chunks(3);
  // The sum saturates; wrapping would leave 2.
  info.add_incomplete_chunks(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(info.take_incomplete_chunks(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(info.incomplete_chunks(), 0u);

  info.push_queued_span(0, 1.5);
  info.push_queued_span(2, 3);
  EXPECT_EQ(info.take_queued_spans().size(), 2u);
  EXPECT_TRUE(info.take_queued_spans().empty());

  info.mark_recently_deleted("m1");
  // Marks do not stack: a single unmark undoes both.
  info.mark_recently_deleted("m1");
  EXPECT_TRUE(info.is_recently_deleted("m1"));
  info.unmark_recently_deleted("m1");
  EXPECT_FALSE(info.is_recently_deleted("m1"));
}
