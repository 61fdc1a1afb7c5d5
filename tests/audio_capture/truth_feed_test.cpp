// The truth feed's producer side: the per-track budget and its gap items,
// attachments of replaced producers, the states, and waking the writer.
#include "audio/capture/truth_feed.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace cap = corvane::audio::capture;
using cap::TrackKind;
using cap::TruthFeed;
using cap::TruthFeedState;

namespace {

cap::TruthItem chunk(std::size_t n) { return cap::TruthSamples{std::vector<float>(n, 0.1f)}; }

std::vector<std::uint8_t> tags(const std::vector<cap::TruthItem>& items) {
  std::vector<std::uint8_t> t;
  for (const auto& i : items) t.push_back(cap::truth_tag(i));
  return t;
}

}  // namespace

TEST(TruthFeed, BudgetAndGapItems) {
  auto feed = TruthFeed::create();
  feed->open();
  auto mic = feed->attach(TrackKind::Microphone);
  mic.push(chunk(479'000), 479'000);
  mic.push(chunk(1'001), 1'001);  // 480,001 would be over
  EXPECT_EQ(feed->pending(TrackKind::Microphone), 479'000u);
  mic.push(chunk(1'000), 1'000);  // exactly 480,000 fits
  EXPECT_EQ(feed->pending(TrackKind::Microphone), 480'000u);
  // Refused runs of 512, 512 and 256 become one gap item in front of the
  // next accepted item; a record (0 samples) is accepted even at the budget.
  mic.push(chunk(512), 512);
  mic.push(chunk(512), 512);
  mic.push(chunk(256), 256);
  mic.push(cap::Anchor{1, 2, 3}, 0);
  auto items = feed->take(TrackKind::Microphone);
  EXPECT_EQ(tags(items), (std::vector<std::uint8_t>{5, 7, 5, 7, 0}));
  EXPECT_EQ(std::get<cap::TruthDropGap>(items[1]).dropped_samples, 1'001u);
  EXPECT_EQ(std::get<cap::TruthDropGap>(items[3]).dropped_samples, 1'280u);
  EXPECT_EQ(std::get<cap::TruthDropGap>(items[3]).kind, 1u);
  EXPECT_EQ(feed->counters(TrackKind::Microphone).overflow.load(), 2'281u);
  EXPECT_EQ(feed->counters(TrackKind::Microphone).received.load(), 482'281u);
  // The other track has its own budget.
  EXPECT_EQ(feed->pending(TrackKind::System), 0u);
}

TEST(TruthFeed, ReplacedProducerIsStaleAndMarked) {
  auto feed = TruthFeed::create();
  feed->open();
  auto first = feed->attach(TrackKind::System);
  first.push(chunk(10), 10);
  auto second = feed->attach(TrackKind::System);
  first.push(chunk(20), 20);
  second.push(chunk(30), 30);
  EXPECT_EQ(tags(feed->take(TrackKind::System)), (std::vector<std::uint8_t>{5, 8, 5}));
  EXPECT_EQ(feed->counters(TrackKind::System).stale.load(), 20u);
  // Ids are unique across tracks; a first attach queues no marker.
  auto mic = feed->attach(TrackKind::Microphone);
  EXPECT_NE(mic.id, second.id);
  EXPECT_TRUE(feed->take(TrackKind::Microphone).empty());
}

TEST(TruthFeed, StatesTable) {
  struct Case {
    const char* what;
    bool writer;            // a writer attached before
    void (TruthFeed::*end)();
    TruthFeedState state;
    std::size_t kept;       // items left for the writer
  };
  const std::vector<Case> cases = {
      {"close without a writer", false, &TruthFeed::close, TruthFeedState::Off, 0},
      {"close with a writer", true, &TruthFeed::close, TruthFeedState::Off, 0},
      {"finish without a writer", false, &TruthFeed::finish, TruthFeedState::Off, 0},
      {"finish with a writer: drained by it", true, &TruthFeed::finish, TruthFeedState::Closed, 1},
  };
  for (const auto& c : cases) {
    auto feed = TruthFeed::create();
    feed->open();
    auto mic = feed->attach(TrackKind::Microphone);
    if (c.writer) {
      ASSERT_TRUE(feed->attach_writer());
    }
    mic.push(chunk(5), 5);
    ((*feed).*c.end)();
    EXPECT_EQ(feed->state(), c.state) << c.what;
    mic.push(chunk(5), 5);  // changes nothing now
    auto again = feed->attach(TrackKind::Microphone);  // no marker while off or closed
    EXPECT_EQ(feed->take(TrackKind::Microphone).size(), c.kept) << c.what;
    EXPECT_FALSE(feed->attach_writer()) << c.what;
    (void)again;
  }
}

TEST(TruthFeed, OpenStartsANewGenerationKeepingAttachments) {
  auto feed = TruthFeed::create();
  feed->open();
  auto mic = feed->attach(TrackKind::Microphone);
  mic.push(chunk(5), 5);
  feed->finish();
  feed->open();
  EXPECT_EQ(feed->generation(), 2u);
  EXPECT_EQ(feed->state(), TruthFeedState::Buffering);
  EXPECT_EQ(feed->counters(TrackKind::Microphone).received.load(), 0u);
  mic.push(chunk(7), 7);  // an attachment outlives the reopen
  EXPECT_EQ(feed->take(TrackKind::Microphone).size(), 1u);
}

TEST(TruthFeed, AttachedWriterIsWokenByAPush) {
  auto feed = TruthFeed::create();
  feed->open();
  auto mic = feed->attach(TrackKind::Microphone);
  ASSERT_TRUE(feed->attach_writer());
  feed->live_writers().fetch_add(1);
  EXPECT_TRUE(feed->writer_running());
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mic.push(chunk(3), 3);
  });
  const auto t0 = std::chrono::steady_clock::now();
  feed->wait(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  producer.join();
  EXPECT_EQ(feed->take(TrackKind::Microphone).size(), 1u);
  feed->finish();
  EXPECT_FALSE(feed->writer_running());
}
