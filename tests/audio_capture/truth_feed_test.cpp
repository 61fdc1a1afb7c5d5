// The truth feed: the per-track budget and its loss items, attachments of
// replaced producers, the states, and waking the writer.
#include "audio/capture/truth_feed.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace cap = corvane::audio::capture;
using cap::TrackKind;
using cap::TruthFeed;
using cap::TruthFeedState;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kSamplesTag = 5, kLossTag = 6, kSourceChangeTag = 7, kAnchorTag = 0;

cap::TruthItem chunk(std::size_t n) { return cap::TruthSamples{std::vector<float>(n, 0.1f)}; }

std::vector<std::uint8_t> tags(const std::vector<cap::TruthItem>& items) {
  std::vector<std::uint8_t> t;
  for (const auto& i : items) t.push_back(cap::truth_tag(i));
  return t;
}

std::shared_ptr<TruthFeed> open_feed() {
  auto feed = TruthFeed::create();
  feed->open();
  return feed;
}

// Everything queued for the track, without waiting.
std::vector<cap::TruthItem> drain(TruthFeed& feed, TrackKind track) {
  return feed.take(track, feed.generation(), 0ms).items;
}

}  // namespace

TEST(TruthFeed, BudgetAndLossItems) {
  auto feed = open_feed();
  auto mic = feed->attach(TrackKind::Microphone);
  mic.push(chunk(479'000));
  mic.push(chunk(1'001));  // 480,001 would be over
  EXPECT_EQ(feed->queued_samples(TrackKind::Microphone), 479'000u);
  mic.push(chunk(1'000));  // exactly 480,000 fits
  EXPECT_EQ(feed->queued_samples(TrackKind::Microphone), 480'000u);
  // Refused runs of 512, 512 and 256 become one loss item in front of the
  // next accepted item; a record (no samples) is accepted even at the budget.
  mic.push(chunk(512));
  mic.push(chunk(512));
  mic.push(chunk(256));
  mic.push(cap::Anchor{1, 2, 3});
  auto items = drain(*feed, TrackKind::Microphone);
  EXPECT_EQ(tags(items), (std::vector<std::uint8_t>{kSamplesTag, kLossTag, kSamplesTag, kLossTag, kAnchorTag}));
  EXPECT_EQ(std::get<cap::TruthLoss>(items[1]).samples, 1'001u);
  EXPECT_EQ(std::get<cap::TruthLoss>(items[3]).samples, 1'280u);
  EXPECT_EQ(feed->counters(TrackKind::Microphone).lost.load(), 2'281u);
  EXPECT_EQ(feed->counters(TrackKind::Microphone).offered.load(), 482'281u);
  // The other track has its own budget.
  EXPECT_EQ(feed->queued_samples(TrackKind::System), 0u);
}

// Audio refused just before the stop is marked too, though no item follows it.
TEST(TruthFeed, LossPendingAtTheStopIsStillMarked) {
  auto feed = open_feed();
  const auto writer = feed->attach_writer();
  ASSERT_TRUE(writer.attached);
  auto mic = feed->attach(TrackKind::Microphone);
  mic.push(chunk(TruthFeed::kQueueLimitSamples));
  mic.push(chunk(3));
  feed->finish();
  auto batch = feed->take(TrackKind::Microphone, writer.generation, 0ms);
  EXPECT_TRUE(batch.closing);
  ASSERT_EQ(tags(batch.items), (std::vector<std::uint8_t>{kSamplesTag, kLossTag}));
  EXPECT_EQ(std::get<cap::TruthLoss>(batch.items[1]).samples, 3u);
}

TEST(TruthFeed, ReplacedProducerIsStaleAndMarked) {
  auto feed = open_feed();
  auto first = feed->attach(TrackKind::System);
  first.push(chunk(10));
  auto second = feed->attach(TrackKind::System);
  first.push(chunk(20));
  second.push(chunk(30));
  EXPECT_EQ(tags(drain(*feed, TrackKind::System)), (std::vector<std::uint8_t>{kSamplesTag, kSourceChangeTag, kSamplesTag}));
  EXPECT_EQ(feed->counters(TrackKind::System).stale.load(), 20u);
  EXPECT_EQ(feed->counters(TrackKind::System).offered.load(), 40u);
  // Ids are unique across tracks; a first attach queues no marker.
  auto mic = feed->attach(TrackKind::Microphone);
  EXPECT_NE(mic.id, second.id);
  EXPECT_TRUE(drain(*feed, TrackKind::Microphone).empty());
}

TEST(TruthFeed, StatesTable) {
  struct Case {
    const char* what;
    bool writer;  // a writer attached before
    void (TruthFeed::*end)();
    TruthFeedState state;
    std::size_t kept;  // items left for the writer
  };
  const std::vector<Case> cases = {
      {"close without a writer", false, &TruthFeed::close, TruthFeedState::Off, 0},
      {"close with a writer", true, &TruthFeed::close, TruthFeedState::Off, 0},
      {"finish without a writer", false, &TruthFeed::finish, TruthFeedState::Off, 0},
      {"finish with a writer: drained by it", true, &TruthFeed::finish, TruthFeedState::Closed, 1},
  };
  for (const auto& c : cases) {
    auto feed = open_feed();
    auto mic = feed->attach(TrackKind::Microphone);
    if (c.writer) {
      ASSERT_TRUE(feed->attach_writer().attached);
    }
    mic.push(chunk(5));
    ((*feed).*c.end)();
    EXPECT_EQ(feed->state(), c.state) << c.what;
    mic.push(chunk(5));                                // changes nothing now
    auto again = feed->attach(TrackKind::Microphone);  // no marker while off or closed
    EXPECT_EQ(drain(*feed, TrackKind::Microphone).size(), c.kept) << c.what;
    const auto refused = feed->attach_writer();
    EXPECT_FALSE(refused.attached) << c.what;
    EXPECT_EQ(refused.state, c.state) << c.what;
    (void)again;
  }
  // A feed never opened takes nothing and no writer.
  auto fresh = TruthFeed::create();
  fresh->attach(TrackKind::Microphone).push(chunk(5));
  EXPECT_EQ(fresh->queued_samples(TrackKind::Microphone), 0u);
  EXPECT_FALSE(fresh->attach_writer().attached);
}

TEST(TruthFeed, OpenStartsANewGenerationKeepingAttachments) {
  auto feed = open_feed();
  auto mic = feed->attach(TrackKind::Microphone);
  mic.push(chunk(5));
  const auto writer = feed->attach_writer();
  feed->finish();
  feed->open();
  EXPECT_EQ(feed->generation(), 2u);
  EXPECT_EQ(feed->state(), TruthFeedState::Buffering);
  EXPECT_EQ(feed->counters(TrackKind::Microphone).offered.load(), 0u);
  // The writer of the last recording is told to end, without the new items.
  mic.push(chunk(7));  // an attachment outlives the reopen
  EXPECT_TRUE(feed->take(TrackKind::Microphone, writer.generation, 0ms).superseded);
  EXPECT_EQ(drain(*feed, TrackKind::Microphone).size(), 1u);
}

TEST(TruthFeed, AttachedWriterIsWokenByAPush) {
  auto feed = open_feed();
  auto mic = feed->attach(TrackKind::Microphone);
  const auto writer = feed->attach_writer();
  ASSERT_TRUE(writer.attached);
  EXPECT_FALSE(feed->writer_running());  // attached, but no thread runs yet
  feed->live_threads().fetch_add(1);
  EXPECT_TRUE(feed->writer_running());
  std::thread producer([&] {
    std::this_thread::sleep_for(50ms);
    mic.push(chunk(3));
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto batch = feed->take(TrackKind::Microphone, writer.generation, 10s);
  for (int i = 0; i < 100 && batch.items.empty(); ++i)  // a wake-up by something else comes back empty
    batch = feed->take(TrackKind::Microphone, writer.generation, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  producer.join();
  EXPECT_EQ(batch.items.size(), 1u);
  EXPECT_FALSE(batch.closing);
  feed->finish();
  EXPECT_FALSE(feed->writer_running());
}
