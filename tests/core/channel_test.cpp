/*
 * Checks how a channel ends and what order it keeps. Queued values stay readable after the last
 * sender goes, and only then does recv answer nullopt; a send without a receiver fails. The last
 * case has four threads feed one receiver.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane {
namespace {

TEST(Channel, ReceiverDrainsThenSeesTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.send(1));
  }
  ASSERT_TRUE(tx.send(2));
  EXPECT_FALSE(rx.finished());  // values queued and a sender alive
  // Gives up the last sender, since the copy went with its block; 1 and 2 are still queued.
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.finished());
}

TEST(Channel, SendsFailOnceTheReceiverIsGone) {
  auto pair = make_channel<int>();
  Sender<int> tx = pair.first;
  { auto rx = std::move(pair.second); }
  EXPECT_FALSE(tx.send(7));
  EXPECT_FALSE(Sender<int>().send(1));
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([p, s = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.send({p, i}));
    });
  tx.reset();
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    // Threads may interleave, but each producer's own values must arrive as 0, 1, 2 and so on.
    EXPECT_EQ(v->second, next[v->first]++);
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kProducers * kEach);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)), std::nullopt);
}

}  // namespace
}  // namespace corvane
