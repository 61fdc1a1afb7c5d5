// App events on their way out of the whole back end: the gateway's event
// bus, fed from the program's event stream, hands a webhook receiver on
// 127.0.0.1 each event with the meeting it belongs to, also when the event
// itself names none (a live transcript line, a pause) and the meeting is the
// one being recorded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/process.hpp"
#include "audio/session/session_record.hpp"
#include "core/event_sink.hpp"
#include "core/records.hpp"
#include "gateway/egress_consent.hpp"
#include "gateway/service.hpp"
#include "gw_test_util.hpp"
#include "headless_gateway.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::gateway;
using namespace corvane::gateway::testutil;

TEST(HostEventBus, EventsWithoutAMeetingOfTheirOwnNameTheMeetingBeingRecorded) {
  test::IsolatedHome home;
  test::HttpServer receiver{[](const test::SeenRequest&) {
    test::Reply r;
    r.status = 204;
    return r;
  }};
  GatewayConfig config;
  config.webhooks_enabled = true;
  config.webhook_local_allowlist = {receiver.base().substr(std::string("http://").size())};
  auto events = std::make_shared<EventHub>();
  HeadlessGateway started;
  ASSERT_NO_FATAL_FAILURE(start_headless_gateway(home, config, events, started));
  auto& app = started.app;
  auto& service = started.service;
  auto& db = started.db;
  auto minted = mint_consumer_credential(*db, "listener", "listener-client", {Scope::Read, Scope::Write},
                                         ConsumerKind::Key, Reach::Computer, std::nullopt);
  ASSERT_TRUE(minted.ok());
  ASSERT_TRUE(db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'listener'").ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(service->runtime()->port());
  const std::string hook = receiver.base() + "/in";
  auto made = http({"POST", base + "/v1/webhooks",
                    {"Authorization: Bearer " + minted->token, "Content-Type: application/json"},
                    nlohmann::json{{"url", hook}, {"events", {"transcript.updated", "recording.paused"}}}.dump()});
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_TRUE(set_egress_consent(*db, "listener", *webhook_target_host(hook), "allowed").ok());

  // A recording's session has its meeting id; its live line and its pause
  // carry none of their own.
  auto& session = audio::session::RecordingSessionInfo::global();
  const std::string meeting = session.begin_session(1'741'356'309'000);
  TranscriptUpdate line;
  line.text = "Let us review the quarterly numbers";
  line.timestamp = "14:05:09";
  line.source = "Audio";
  line.confidence = 0.85f;
  line.audio_end_time = line.duration = 1.5;
  events->emit("transcript-update", to_ordered_json(line));
  events->emit("recording-paused", {{"message", "Recording paused"}});
  const bool delivered = receiver.wait_for(2, std::chrono::seconds(30));
  session.clear_active_meeting_id();
  ASSERT_TRUE(delivered) << "deliveries: " << receiver.requests().size();
  std::vector<std::string> seen;
  for (const auto& r : receiver.requests()) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    seen.push_back(body.value("event", ""));
    EXPECT_EQ(body["resource"], (nlohmann::json{{"id", meeting}, {"kind", "meeting"}})) << r.body;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"recording.paused", "transcript.updated"}));
  app->shutdown();
}

}  // namespace
