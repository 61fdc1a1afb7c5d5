// Deliveries against a receiver on 127.0.0.1: retries and their schedule,
// time-outs, blocked targets, and the gates before every attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "gateway/webhooks/delivery.hpp"
#include "gateway/webhooks/envelope.hpp"
#include "gw_test_util.hpp"
#include "receiver.hpp"

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::webhooks;
using namespace corvane::gateway::testutil;
using namespace std::chrono_literals;

namespace {

struct DeliveryFixture : ::testing::Test {
  GatewayDbFixture fx;
  std::atomic<bool> door{true};
  std::shared_ptr<std::vector<std::string>> allow = std::make_shared<std::vector<std::string>>();
  std::mutex allow_mu;
  std::string token_id;

  void SetUp() override { token_id = fx.mint("hooker", {Scope::Read}).id; }

  DeliveryHooks hooks(std::chrono::milliseconds request_limit = 5000ms) {
    DeliveryHooks h;
    h.db = fx.db;
    h.door_open = [this] { return door.load(); };
    h.allowlist = [this]() -> AllowList {
      std::lock_guard lk(allow_mu);
      return std::make_shared<const std::vector<std::string>>(*allow);
    };
    h.request_limit = request_limit;
    return h;
  }
  void allow_receiver(const test::HttpServer& rx) {
    std::lock_guard lk(allow_mu);
    allow->push_back(rx.base().substr(std::string("http://").size()));
  }
  WebhookSubscription sub(const std::string& url, const std::string& mode = "at-least-once") {
    return {"sub-1", token_id, url, {"job.failed"}, mode, "secret-of-sub-1"};
  }
  static GatewayEvent event() { return {"job.failed", "1735689600", "job-1", "boom", 4, std::nullopt, std::nullopt}; }
  static void wait_idle(DeliveryRunner& r) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (r.in_flight() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(r.in_flight(), 0u);
  }
  // Waits until `n` deliveries sit in the runner's queue (not running a step).
  static bool wait_queued(DeliveryRunner& r, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (r.queued() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return r.queued() == n;
  }
  struct Row {
    std::string status;
    std::int64_t attempts = -1;
    std::optional<std::int64_t> response;
  };
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto r = fx.db->query("SELECT status, attempts, response_status FROM webhook_deliveries ORDER BY created_at");
    for (auto& x : *r)
      out.push_back({*x.text("status"), *x.integer("attempts"),
                     x.is_null("response_status") ? std::nullopt : x.integer("response_status")});
    return out;
  }
};

// The real schedule (1, 2, 4, 8, 16 s) against a clock the test moves.
TEST_F(DeliveryFixture, AtLeastOnceRetriesOnTheBackOffScheduleWithOneSignature) {
  test::HttpServer rx([](const auto&) { return reply(500, 0); });
  allow_receiver(rx);
  auto base = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ms{0};
  DeliveryRunner runner(hooks(), 2, [&] { return base + std::chrono::milliseconds(offset_ms.load()); });
  runner.submit(sub((rx.base() + "/hook")), event(), nullptr, event_retry_schedule());
  ASSERT_TRUE(rx.wait_for(1));
  for (std::int64_t pause : {1000, 2000, 4000, 8000, 16000}) {
    const std::size_t before = rx.requests().size();
    // The answer is in and the retry queued, its time taken from the clock
    // as it stands.
    ASSERT_TRUE(wait_queued(runner, 1));
    offset_ms += pause - 1;
    runner.poke();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(rx.requests().size(), before) << "sent before the " << pause << " ms pause ended";
    offset_ms += 1;
    runner.poke();
    ASSERT_TRUE(rx.wait_for(before + 1)) << "nothing sent after the " << pause << " ms pause";
  }
  wait_idle(runner);
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, reqs[0].body);
    EXPECT_EQ(header_of(r.headers, kSignatureHeader), header_of(reqs[0].headers, kSignatureHeader));
    EXPECT_EQ(header_of(r.headers, kTimestampHeader), header_of(reqs[0].headers, kTimestampHeader));
  }
  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, "failed");
  EXPECT_EQ(got[0].attempts, 6);
  EXPECT_EQ(got[0].response, 500);
}

TEST_F(DeliveryFixture, OutcomesByReceiverAnswerAndMode) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // status per request; the last repeats
    int delay_ms;
    std::string mode;
    std::size_t requests;
    Row row;
    std::chrono::milliseconds request_limit = kRequestLimit;
  };
  const Case cases[] = {
      {"500 twice then 204", {500, 500, 204}, 0, "at-least-once", 3, {"success", 3, 204}},
      {"at-most-once 500", {500}, 0, "at-most-once", 1, {"failed", 1, 500}},
      {"unknown mode retries", {503, 200}, 0, "sometimes", 2, {"success", 2, 200}},
      {"a redirect is not followed", {301, 204}, 0, "at-least-once", 2, {"success", 2, 204}},
      // The receiver holds every answer until the request is given up.
      {"no answer in time", {200}, 600000, "at-least-once", 3, {"failed", 3, std::nullopt}, 2s},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fx.db->exec("DELETE FROM webhook_deliveries").ok());
    std::atomic<std::size_t> n{0};
    test::HttpServer rx([&](const auto&) {
      std::size_t i = std::min(n++, c.answers.size() - 1);
      auto r = reply(c.answers[i], c.delay_ms);
      if (r.status == 301) r.headers = {{"Location", "/elsewhere"}};
      return r;
    });
    allow_receiver(rx);
    DeliveryRunner runner(hooks(c.request_limit), 2);
    runner.submit(sub((rx.base() + "/hook"), c.mode), event(), nullptr, {10ms, 10ms});
    wait_idle(runner);
    rx.wait_for(c.requests);  // a request given up on may be read after its time-out
    EXPECT_EQ(rx.requests().size(), c.requests) << c.name;
    for (const auto& r : rx.requests()) EXPECT_EQ(r.target, "/hook") << c.name;
    auto got = rows();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].status, c.row.status) << c.name;
    EXPECT_EQ(got[0].attempts, c.row.attempts) << c.name;
    EXPECT_EQ(got[0].response, c.row.response) << c.name;
  }
}

// A receiver that never answers holds only the permits of its own requests:
// another destination's delivery goes out meanwhile, and the 32 permits bound
// how many requests are out at once.
TEST_F(DeliveryFixture, AStuckReceiverDelaysNoOtherDeliveryAndPermitsBoundTheRequests) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  test::HttpServer stuck([released](const auto&) {
    released.wait();
    return reply(204);
  });
  test::HttpServer healthy([](const auto&) { return reply(204); });
  allow_receiver(stuck);
  allow_receiver(healthy);
  DeliveryRunner runner(hooks(60000ms));
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }  // before the runner stops: its requests end
  } at_end{release};

  for (int i = 0; i < 10; ++i) runner.submit(sub(stuck.base() + "/hook", "at-most-once"), event(), nullptr, {});
  ASSERT_TRUE(stuck.wait_for(10, 10s));
  std::promise<void> delivered;
  runner.submit(sub(healthy.base() + "/hook"), event(), nullptr, {}, [&] { delivered.set_value(); });
  ASSERT_EQ(delivered.get_future().wait_for(10s), std::future_status::ready) << "waited behind the stuck receiver";
  EXPECT_EQ(healthy.requests().size(), 1u);

  for (int i = 0; i < 30; ++i) runner.submit(sub(stuck.base() + "/hook", "at-most-once"), event(), nullptr, {});
  ASSERT_TRUE(stuck.wait_for(kEgressPermits, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stuck.requests().size(), static_cast<std::size_t>(kEgressPermits));
}

// A delivery that waits for a permit holds no thread: with every permit taken
// elsewhere, the runner still stops at once and nothing was sent or written.
TEST_F(DeliveryFixture, WaitingForAPermitHoldsNoThread) {
  test::HttpServer rx([](const auto&) { return reply(204); });
  allow_receiver(rx);
  std::vector<PermitPool::Permit> held;
  for (int i = 0; i < kEgressPermits; ++i) held.push_back(egress_permits().acquire());
  auto runner = std::make_unique<DeliveryRunner>(hooks(), 2);
  for (int i = 0; i < 3; ++i) runner->submit(sub(rx.base() + "/hook"), event(), nullptr, {});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runner->in_flight(), 3u);
  auto stopped = std::async(std::launch::async, [&] { runner->stop(); });
  const bool prompt = stopped.wait_for(5s) == std::future_status::ready;
  held.clear();  // lets a worker that did block go on, whatever happened
  stopped.wait();
  EXPECT_TRUE(prompt) << "a worker was held waiting for a permit";
  EXPECT_TRUE(rx.requests().empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(DeliveryFixture, BlockedTargetsWriteOneBlockedRowAndSendNothing) {
  test::HttpServer rx([](const auto&) { return test::Reply{}; });
  // "localhost" resolves to loopback; only "127.0.0.1:<port>" is allowed, not the name.
  allow_receiver(rx);
  const std::string port = rx.base().substr(rx.base().rfind(':') + 1);
  DeliveryRunner runner(hooks(), 2);
  for (std::string url : {"http://localhost:" + port + "/hook", "http://[64:ff9b::7f00:1]:" + port + "/",
                          std::string("http://no-such-host.invalid/hook")}) {
    EXPECT_TRUE(fx.db->exec("DELETE FROM webhook_deliveries").ok());
    runner.submit(sub(url), event(), std::make_shared<const std::vector<std::string>>(*allow), {});
    wait_idle(runner);
    auto got = rows();
    ASSERT_EQ(got.size(), 1u) << url;
    EXPECT_EQ(got[0].status, "blocked") << url;
    EXPECT_EQ(got[0].attempts, 0) << url;
    EXPECT_EQ(got[0].response, std::nullopt) << url;
  }
  EXPECT_TRUE(rx.requests().empty());
}

TEST_F(DeliveryFixture, GatesEndADeliveryAsSkippedBetweenAttempts) {
  enum class Change { Door, Consumer, AllowList };
  for (Change change : {Change::Door, Change::Consumer, Change::AllowList}) {
    EXPECT_TRUE(fx.db->exec("DELETE FROM webhook_deliveries").ok());
    EXPECT_TRUE(fx.db->exec("UPDATE gateway_consumers SET enabled = 1").ok());
    door = true;
    // The first answer waits until the gate has changed, so the retry is
    // judged after the change whatever the machine's pace.
    std::promise<void> changed;
    std::shared_future<void> gate_changed = changed.get_future().share();
    bool released = false;
    auto release = [&] {
      if (!std::exchange(released, true)) changed.set_value();
    };
    test::HttpServer rx([gate_changed](const auto&) {
      gate_changed.wait();
      return reply(500, 0);
    });
    struct AtEnd {
      std::function<void()> f;
      ~AtEnd() { f(); }
    } at_end{release};  // before the receiver joins its threads, whatever happened
    {
      std::lock_guard lk(allow_mu);
      allow->clear();
    }
    allow_receiver(rx);
    DeliveryRunner runner(hooks(), 2);
    runner.submit(sub((rx.base() + "/hook")), event(), nullptr, {10ms, 10ms});
    ASSERT_TRUE(rx.wait_for(1));
    if (change == Change::Door) door = false;
    if (change == Change::Consumer) EXPECT_TRUE(fx.db->exec("UPDATE gateway_consumers SET enabled = 0").ok());
    if (change == Change::AllowList) {
      std::lock_guard lk(allow_mu);
      allow->clear();
    }
    release();
    wait_idle(runner);
    EXPECT_EQ(rx.requests().size(), 1u);
    auto got = rows();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "skipped");
    EXPECT_EQ(got[0].attempts, 1);
  }
  // A door closed from the start writes no row at all.
  EXPECT_TRUE(fx.db->exec("DELETE FROM webhook_deliveries").ok());
  door = false;
  DeliveryRunner runner(hooks(), 1);
  runner.submit(sub("http://127.0.0.1:9/"), event(), nullptr, {});
  wait_idle(runner);
  EXPECT_TRUE(rows().empty());
}

}  // namespace
