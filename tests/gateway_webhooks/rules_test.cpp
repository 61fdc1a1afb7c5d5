// The address guard, the name lookup of the names it knows itself, the envelope and its signature, the subscriber
// selection and the delivery log's pruning.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway/egress_consent.hpp"
#include "gateway/webhooks/dispatcher.hpp"
#include "gateway/webhooks/envelope.hpp"
#include "gateway/webhooks/guard.hpp"
#include "gateway/webhooks/resolve.hpp"
#include "gateway/webhooks/store.hpp"
#include "gw_test_util.hpp"

using namespace corvane::gateway;
using namespace corvane::gateway::webhooks;
using namespace corvane::gateway::testutil;

namespace {

// Throws on text that does not parse, so a typing error in a case table fails the test by name and
// an empty optional is not dereferenced.
IpAddress ip(const char* text) {
  auto a = IpAddress::parse(text);
  if (!a) throw std::runtime_error(std::string("bad address ") + text);
  return *a;
}

TEST(WebhookGuard, AddressClassesAndAllowListEligibility) {
  struct Case {
    const char* addr;
    // Whether deliveries to the address are refused by default.
    bool blocked;
    // Whether an allow-list entry may lift the refusal. In this table that holds just for loopback
    // and private addresses, including their IPv4-mapped and IPv4-compatible forms.
    bool eligible;
  };
  const Case cases[] = {
      {"10.0.0.5", true, true},          {"127.0.0.1", true, true},        {"172.31.255.1", true, true},
      {"192.168.1.20", true, true},      {"0.0.0.0", true, false},         {"100.64.1.1", true, false},
      {"100.128.0.1", false, false},     {"169.254.169.254", true, false}, {"224.0.0.1", true, false},
      {"240.0.0.1", true, false},        {"255.255.255.255", true, false}, {"198.18.0.1", true, false},
      {"198.19.255.255", true, false},   {"198.20.0.1", false, false},     {"8.8.8.8", false, false},
      {"::", true, false},               {"::1", true, true},              {"fe80::1", true, false},
      {"fd00::5", true, true},           {"ff02::1", true, false},         {"::ffff:192.168.1.5", true, true},
      {"::ffff:8.8.8.8", false, false},  {"::10.0.0.1", true, true},       {"2606:4700::1111", false, false},
      // Special-purpose ranges: protocol assignments, documentation, benchmarking, discard-only, site-local,
      // IPv4-translated, and IPv6 space outside global unicast.
      {"192.0.0.8", true, false},        {"192.0.2.1", true, false},       {"198.51.100.7", true, false},
      {"203.0.113.7", true, false},      {"192.0.1.1", false, false},      {"2001:db8::1", true, false},
      {"2001:2::1", true, false},        {"3fff::1", true, false},         {"100::1", true, false},
      {"fec0::1", true, false},          {"::ffff:0:127.0.0.1", true, false}, {"5f00::1", true, false},
      {"4000::1", true, false},
      // IPv4 carried by translation and tunnel forms is judged, never allow-listed.
      {"64:ff9b::7f00:1", true, false},    // NAT64 of 127.0.0.1
      {"64:ff9b::a9fe:a9fe", true, false}, // NAT64 of 169.254.169.254
      {"64:ff9b::808:808", false, false},  // NAT64 of 8.8.8.8
      {"2002:c0a8:0105::1", true, false},  // 6to4 of 192.168.1.5
      {"2002:0808:0808::1", false, false}, // 6to4 of 8.8.8.8
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", true, false},  // Teredo client 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false, false}, // Teredo client 8.8.8.8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blocked_address(ip(c.addr)), c.blocked) << c.addr;
    EXPECT_EQ(is_allowlist_eligible(ip(c.addr)), c.eligible) << c.addr;
  }
}

TEST(WebhookGuard, LiteralHostCheckWithAllowListEntries) {
  struct Case {
    const char* url;
    std::vector<std::string> list;
    // False means that no literal address was refused, not that the URL is acceptable: a host name
    // and text that is no URL both give false here.
    bool refused;
  };
  // An entry must match the effective port, so https without a port needs ":443" and an entry for
  // ":80" does not help. IPv6 entries need brackets, and blanks around an entry are ignored.
  // Listing a link-local, unspecified, shared-range or NAT64 address changes nothing, since those
  // are not eligible.
  const Case cases[] = {
      {"https://10.0.0.5/hook", {}, true},
      {"https://10.0.0.5/hook", {"10.0.0.5:443"}, false},
      {"https://10.0.0.5/hook", {"10.0.0.5:80"}, true},
      {"http://[::1]:9000/x", {"[::1]:9000"}, false},
      {"http://[::1]:9000/x", {"::1:9000"}, true},
      {"http://127.0.0.1:8080/", {"  127.0.0.1:8080 \t"}, false},
      {"http://169.254.169.254/latest", {"169.254.169.254:80"}, true},
      {"http://0.0.0.0:8080/", {"0.0.0.0:8080"}, true},
      {"http://[::ffff:192.168.1.5]/", {}, true},
      {"http://[::ffff:192.168.1.5]/", {"[::ffff:192.168.1.5]:80"}, false},
      {"http://[64:ff9b::7f00:1]/", {"[64:ff9b::7f00:1]:80"}, true},
      {"http://100.64.1.1/", {"100.64.1.1:80"}, true},
      {"http://100.128.0.1/", {}, false},
      {"http://printer.lan:8080/", {}, false},  // names are judged after resolution
      // A name that spells an address once percent-decoded is that address.
      {"http://%31%32%37.0.0.1:5000/", {}, true},
      {"http://%31%32%37.0.0.1:5000/", {"127.0.0.1:5000"}, false},
      {"http://%38.8.8.8/", {}, false},
      {"not a url", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(literal_host_refused(c.url, c.list), c.refused) << c.url;
  // An entry with capitals and blanks matches the lower-cased host name.
  EXPECT_TRUE(allowlist_matches("printer.lan", 8080, ip("192.168.1.9"), {"  Printer.LAN:8080  "}));
  // The entry has to name the host as the URL does. Listing the address that printer.lan resolved
  // to does not cover the name.
  EXPECT_FALSE(allowlist_matches("printer.lan", 8080, ip("192.168.1.9"), {"192.168.1.9:8080"}));
}

// A port above 65535 makes the URL invalid: it never wraps onto another
// port and so never shares that port's consent or allow-list entry.
TEST(WebhookGuard, PortsAboveTheRangeAreRefusedNotWrapped) {
  struct Case {
    const char* url;
    std::optional<std::uint16_t> port;  // nothing: the URL is refused
  };
  // The 20-digit port does not fit in 64 bits either, so the parser must notice the overflow and
  // not just compare the result with 65535. Leading zeros are harmless, and a missing port takes
  // the scheme's default, 443 for https.
  const Case cases[] = {
      {"http://127.0.0.1:112985/", std::nullopt},  // 112985 - 65536 = 47449
      {"http://127.0.0.1:65536/", std::nullopt},
      {"http://127.0.0.1:99999999999999999999/", std::nullopt},
      {"http://127.0.0.1:65535/", 65535},
      {"http://127.0.0.1:00080/", 80},
      {"https://example.com/", 443},
  };
  for (const auto& c : cases) {
    auto t = parse_url_target(c.url);
    // Turns a refused URL into an empty optional so that both outcomes compare in one line. The
    // next two checks require the consent key and the range test to agree with the parser on each
    // URL.
    EXPECT_EQ(t ? std::optional<std::uint16_t>(t->port) : std::nullopt, c.port) << c.url;
    EXPECT_EQ(webhook_target_host(c.url).has_value(), c.port.has_value()) << c.url;
    EXPECT_EQ(port_out_of_range(c.url), !c.port.has_value()) << c.url;
  }
  // 47449 is the port 112985 would wrap to. It has a consent key of its own, which the oversized
  // port must not reach.
  EXPECT_EQ(webhook_target_host("http://127.0.0.1:47449/"), "http://127.0.0.1:47449");
}

// A host is read as the URL standard reads it: decoded, lower case; an
// escape that is broken or decodes to what no host holds leaves no host.
TEST(WebhookGuard, HostNamesArePercentDecoded) {
  // The second member is the consent key: scheme, decoded lower-case host and explicit port.
  // %31%32%37 spells "127" and %45 is "E", lowered afterwards; %2f is a slash, %00 a NUL byte, and
  // "%2" is cut short, so those three yield no key.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1:80"},
      {"https://Hooks.%45xample.com/in", "https://hooks.example.com:443"},
      {"http://ex%2fample.com/", std::nullopt},
      {"http://ex%00ample.com/", std::nullopt},
      {"http://example.com%2/", std::nullopt},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(webhook_target_host(url), key) << url;
  // The decoded host is also recognised as an address, so the address rules apply to it and it is
  // not treated as a name to look up.
  EXPECT_TRUE(parse_url_target("http://%31%32%37.0.0.1/")->ip);
}

// "localhost" and the names under it are loopback without a resolver or
// /etc/hosts (which rarely lists the names under it).
TEST(WebhookGuard, LocalhostNamesAreLoopbackWithoutALookup) {
  // Covers capitals, the trailing dot of a fully qualified name and a name below localhost.
  for (const char* host : {"localhost", "LocalHost", "localhost.", "hooks.localhost"}) {
    auto got = resolve_host(host, 80);
    ASSERT_TRUE(got) << host << ": " << got.error().message;
    std::vector<std::string> texts;
    for (const auto& a : *got) texts.push_back(a.to_string());
    // Both address families are returned, IPv4 first, so code that judges the result sees each
    // loopback address.
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1", "::1"})) << host;
  }
}

TEST(WebhookEnvelope, TimesEventIdsAndResourceKinds) {
  // Text that is a whole signed number, with blanks around it allowed, is read as Unix seconds.
  // Anything else passes through unchanged: a ready timestamp, an empty string, a lone sign,
  // "12a", and a number too large for 64 bits.
  const std::pair<const char*, const char*> times[] = {
      {"1735689600", "2025-01-01T00:00:00+00:00"}, {" 1735689600 ", "2025-01-01T00:00:00+00:00"},
      {"+5", "1970-01-01T00:00:05+00:00"},         {"-1", "1969-12-31T23:59:59+00:00"},
      {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"}, {"", ""}, {"-", "-"}, {"12a", "12a"},
      {"99999999999999999999", "99999999999999999999"},
  };
  for (auto [in, out] : times) EXPECT_EQ(envelope_time(in), out) << in;

  GatewayEvent failed{"job.failed", "1735689600", "job-1", std::nullopt, 0, std::nullopt, std::nullopt};
  // The id is derived from the event and its formatted time, so the same input must give the same
  // id. The fixed value makes a change in the derivation visible.
  EXPECT_EQ(envelope_event_id(failed, "2025-01-01T00:00:00+00:00"), "a8f7484a-d12b-8a63-671c-85f98cb3b52e");
  GatewayEvent test{"webhook.test", "1735689600", std::nullopt, std::nullopt, 7, std::nullopt, std::nullopt};
  // An event without a resource id still gets an id.
  EXPECT_EQ(envelope_event_id(test, "2025-01-01T00:00:00+00:00"), "ab39200d-d067-7540-31de-9e17e854fa94");

  // The kind comes from the whole part before the dot, matched by case: "job" alone counts, while
  // "jobs.created" and "Job.failed" are unknown.
  const std::pair<const char*, const char*> kinds[] = {{"job.failed", "job"},         {"job", "job"},
                                                        {"recording.started", "meeting"}, {"transcript.updated", "meeting"},
                                                        {"webhook.test", "subscription"}, {"jobs.created", "unknown"},
                                                        {"Job.failed", "unknown"}};
  for (auto [name, kind] : kinds) EXPECT_EQ(webhook_resource_kind(name), kind) << name;
  EXPECT_EQ(event_required_scope("recording.started"), Scope::Read);
  // No scope is returned for a pattern, for the test event's own name or for an empty name.
  for (auto name : {"recording.*", "webhook.test", ""}) EXPECT_FALSE(event_required_scope(name)) << name;
}

TEST(WebhookEnvelope, BodiesAreSortedCompactAndSignedOverTheirBytes) {
  // The last two fields are the optional flags: true here appears as still_recording, and the
  // false in the summary event below appears as content_preserved.
  GatewayEvent stop{"recording.stop_failed", "1735689600", "m-1", "disk full", 3, true, std::nullopt};
  std::string body = serialize_envelope(build_webhook_payload(stop, std::string("d-1")));
  // The expected text fixes the member order and the lack of blanks, because the signature covers
  // these exact bytes. The unset content_preserved flag is left out altogether.
  EXPECT_EQ(body,
            R"({"delivery_id":"d-1","event":"recording.stop_failed","event_id":")" +
                envelope_event_id(stop, "2025-01-01T00:00:00+00:00") +
                R"(","message":"disk full","occurred_at":"2025-01-01T00:00:00+00:00","resource":{"id":"m-1","kind":"meeting"},"schema_version":"corvane.gateway.event.v1","still_recording":true})");
  GatewayEvent summary{"summary.completed", "1", "m-1", std::nullopt, 1, std::nullopt, false};
  // A flag set to false is still written, unlike one that is unset. It comes first because members
  // are sorted by name and "content_preserved" precedes "delivery_id".
  EXPECT_TRUE(serialize_envelope(build_webhook_payload(summary, std::string("d"))).starts_with(R"({"content_preserved":false,)"));
  // Without a delivery id (waits) and without an id: resource id null.
  GatewayEvent bare{"transcript.updated", "1", std::nullopt, "é/\n\x01", 2, std::nullopt, std::nullopt};
  std::string b = serialize_envelope(build_webhook_payload(bare, std::nullopt));
  EXPECT_NE(b.find(R"("message":"é/\n\u0001")"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("resource":{"id":null,"kind":"meeting"})"), std::string::npos) << b;
  // A missing delivery id drops the member, whereas a missing resource id is written as null.
  EXPECT_EQ(b.find("delivery_id"), std::string::npos);

  // HMAC-SHA-256 over "timestamp.body" (values from an independent implementation);
  // a key over the 64-byte block is hashed first.
  EXPECT_EQ(sign_webhook_payload("Jefe", "1735689600", "{}"),
            "ed6f76ca1af922fa6bbe58656b579351f5c2cfeb7f0b62de82a1976af737452b");
  // The function returns bare hex digits; the "sha256=" prefix seen in the delivered header is not
  // part of its result.
  EXPECT_EQ(sign_webhook_payload(std::string(100, 'k'), "1", "x"),
            "8dc72019a8a249d8f2d36e36fac06f4497511f4f50cfee8600a5d97fb8a91da5");
}

// Each subscription that must be left out differs from a selected one in a single respect, so a
// wrong id in a result points at the rule that failed.
TEST(WebhookDispatch, SelectsLiveAllowedSubscriptionsThatNameTheEvent) {
  GatewayDbFixture fx;
  auto& db = *fx.db;
  // The consent key spells out port 443 although the URL leaves it out. Consent stored under the
  // bare URL origin would not match.
  const std::string url = "https://hooks.example.com/in", origin = "https://hooks.example.com:443";
  auto live = fx.mint("live", {Scope::Read});
  auto revoked = fx.mint("revoked", {Scope::Read});
  auto expired = fx.mint("expired", {Scope::Read});
  auto garbled = fx.mint("garbled", {Scope::Read});
  auto off = fx.mint("off", {Scope::Read}, /*enable=*/false);
  auto scoped = fx.mint("scoped", {Scope::Read});
  EXPECT_TRUE(db.exec("UPDATE gateway_tokens SET is_revoked = 1 WHERE id = ?", {revoked.id}).ok());
  EXPECT_TRUE(db.exec("UPDATE gateway_tokens SET expires_at = '2000-01-01T00:00:00+00:00' WHERE id = ?", {expired.id}).ok());
  // An expiry that cannot be read as a time counts against the token; it is not taken as "no
  // expiry".
  EXPECT_TRUE(db.exec("UPDATE gateway_tokens SET expires_at = 'tomorrow' WHERE id = ?", {garbled.id}).ok());
  // Limits this consumer to two meetings, written as a comma-separated list with a blank after the
  // comma.
  EXPECT_TRUE(db.exec("UPDATE gateway_consumers SET meeting_scope_mode = 'm-1, m-2' WHERE id = 'scoped'").ok());
  // Consent is granted to all six consumers, so a missing consent cannot be the reason why one of
  // the bad tokens is left out.
  for (auto c : {"live", "revoked", "expired", "garbled", "off", "scoped"})
    ASSERT_TRUE(set_egress_consent(db, c, origin, "allowed").ok());
  int n = 0;
  auto sub = [&](const std::string& token, const std::string& events, std::optional<std::string> status = {},
                 const std::string& u = "https://hooks.example.com/in") {
    ++n;
    // Pads the number to two digits so that sorting the ids as text gives the order of insertion:
    // s02 comes before s12.
    std::string id = (n < 10 ? "s0" : "s") + std::to_string(n);
    EXPECT_TRUE(db.exec(
        "INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, created_at, "
        "status) VALUES (?, ?, ?, ?, 'at-least-once', 'k', ?, ?)",
        {id, token, u, events, "2025-01-01T00:00:0" + std::to_string(n) + "+00:00",
         status ? DbValue(*status) : DbValue(std::monostate{})}).ok());
    return id;
  };
  // No status is stored here, which counts as live, as does "active" on the next one; "paused"
  // does not.
  const std::string a = sub(live.id, "job.completed,recording.started");
  const std::string b = sub(live.id, "job.completed", "active");
  sub(live.id, "job.completed", "paused");
  // Event names match exactly: other capitals and a wildcard select nothing.
  sub(live.id, "Job.Completed,job.*");
  sub(live.id, "job.completed", std::nullopt, "https://hooks.example.com:8443/in");  // no consent for this port
  sub(live.id, "job.completed", std::nullopt, "http://hooks.example.com/in");         // nor this scheme
  sub(revoked.id, "job.completed");
  sub(expired.id, "job.completed");
  sub(garbled.id, "job.completed");
  sub(off.id, "job.completed");
  // The owner token does not exist, so there is no consumer whose consent or state could be
  // checked and the row is skipped.
  sub("no-such-token", "job.completed");
  const std::string s = sub(scoped.id, "job.completed,recording.started");

  // Runs the selection and returns the sorted ids, so the checks do not depend on the order in
  // which subscribers are found.
  auto ids = [&](GatewayEvent e) {
    auto r = select_subscribers(db, e);
    EXPECT_TRUE(r.ok()) << r.error().message;
    std::vector<std::string> out;
    for (auto& x : *r) out.push_back(x.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The meeting limit does not apply to job events, so the scoped consumer is selected here
  // although job-9 is on no list.
  EXPECT_EQ(ids({"job.completed", "1", "job-9"}), (std::vector<std::string>{a, b, s}));
  // No subscription names this event; the selection still succeeds and is just empty.
  EXPECT_EQ(ids({"job.failed", "1", "job-9"}), (std::vector<std::string>{}));
  EXPECT_EQ(ids({"recording.started", "1", "m-1"}), (std::vector<std::string>{a, s}));
  EXPECT_EQ(ids({"recording.started", "1", "m-3"}), (std::vector<std::string>{a}));
  // Without a meeting id the event cannot be matched to the limited consumer's list, so that
  // consumer is left out while the unlimited one still gets it.
  EXPECT_EQ(ids({"recording.started", "1", std::nullopt}), (std::vector<std::string>{a}));
}

TEST(WebhookStore, DeliveryLogKeepsSevenDaysAndTenThousandRows) {
  GatewayDbFixture fx;
  auto& db = *fx.db;
  const TimePoint now = now_utc();
  // One second past the maximum age, so the row has to go on account of its age alone.
  const std::string stale = format_rfc3339(now - kDeliveryLogMaxAge - std::chrono::seconds(1));
  // Still within the age limit, with 60 seconds to spare so that a slow run does not push it over.
  // As the oldest of the recent rows, it is the one the row cap should remove.
  const std::string recent = format_rfc3339(now - kDeliveryLogMaxAge + std::chrono::seconds(60));
  EXPECT_TRUE(db.exec("INSERT INTO webhook_deliveries (id, webhook_id, event, status, created_at) VALUES ('old', 'w', 'e', 'success', ?)",
          {stale}).ok());
  // One transaction for all the rows: a commit for each would make filling the log far slower. The
  // first error is returned and ends the fill.
  ASSERT_TRUE(db.transaction([&](DbTx& tx) -> corvane::Status {
                for (int i = 0; i < kDeliveryLogMaxRows; ++i) {
                  auto r = tx.exec(
                      "INSERT INTO webhook_deliveries (id, webhook_id, event, status, created_at) VALUES (?, 'w', 'e', "
                      "'success', ?)",
                      {"r" + std::to_string(i), i == 0 ? recent : format_rfc3339(now - std::chrono::seconds(10))});
                  if (!r.ok()) return corvane::Status(r.error());
                }
                return corvane::ok_status();
              }).ok());
  // Inserting also prunes. With the cap's worth of rows, the stale one and the new one, the table
  // would hold two too many; age removes "old" and the cap removes "r0", which leaves exactly the
  // cap.
  auto id = insert_pending_delivery(db, "w", "job.completed");
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM webhook_deliveries"), kDeliveryLogMaxRows);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM webhook_deliveries WHERE id IN ('old', 'r0')"), 0);
  // The new row itself must survive the pruning, and it starts as pending with no attempts.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM webhook_deliveries WHERE id = ? AND status = 'pending' AND attempts = 0",
                     {*id}),
            1);
  // Finishing the delivery records the response status and sets last_attempt_at, which the query
  // requires to be non-null.
  ASSERT_TRUE(finalize_delivery(db, *id, "failed", 6, 500).ok());
  EXPECT_EQ(fx.count("SELECT response_status FROM webhook_deliveries WHERE id = ? AND last_attempt_at IS NOT NULL",
                     {*id}),
            500);
}

}  // namespace
