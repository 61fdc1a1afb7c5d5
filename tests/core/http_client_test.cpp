// The shared HTTP client: the path it sends, and the environment's proxy (a
// listening stand-in proxy records what crosses it). A path reaches the
// server as written; a credential never crosses the proxy in clear, and
// loopback addresses never go through it.
#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace corvane {
namespace {

// A path's dot segments, plain or percent-encoded, are the caller's: a name
// the caller encoded ("%2E%2E" for a meeting called "..") is not a step up.
TEST(HttpClientPath, ThePathReachesTheServerAsWritten) {
  test::HttpServer server([](const test::SeenRequest&) { return test::Reply{200, "ok"}; });
  auto client = HttpClient::create(std::chrono::seconds(10));
  ASSERT_TRUE(client);
  for (const std::string path : {"/v1/meetings/%2E%2E", "/v1/meetings/%2e", "/a/%2E%2E/%2E%2E/b?x=1", "/a/../b", "/a/./b"}) {
    HttpRequest r;
    r.url = server.base() + path;
    auto answer = (*client)->send(r);
    ASSERT_TRUE(answer) << path << ": " << answer.error().message;
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().target, path);
    HttpStreamHandlers h;
    h.on_data = [](std::string_view) { return true; };
    ASSERT_TRUE((*client)->stream(r, h)) << path << " (streamed)";
    EXPECT_EQ(server.requests().back().target, path) << "streamed";
  }
}

struct ProxyCase {
  const char* name;
  std::string host;  // of the URL; every one reaches this machine's server
  bool credential;
  bool through_proxy;
};

TEST(HttpClientProxy, CredentialsAndLoopbackAddressesNeverCrossTheProxy) {
  test::HttpServer server([](const test::SeenRequest&) { return test::Reply{200, "direct"}; });
  test::HttpServer proxy([](const test::SeenRequest&) { return test::Reply{200, "proxied"}; });
  const std::string port = server.base().substr(server.base().rfind(':') + 1);
  test::ScopedEnv http_proxy("http_proxy", proxy.base());
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_caps("NO_PROXY", std::nullopt);
  auto client = HttpClient::create(std::chrono::seconds(10));
  ASSERT_TRUE(client);

  // 0.0.0.0 is not a loopback address, yet a connection to it reaches this
  // machine: it stands for a remote server without leaving the machine.
  const std::vector<ProxyCase> cases = {
      {"loopback address with a key", "127.0.0.1", true, false},
      {"localhost with a key", "localhost", true, false},
      {"loopback address without a key", "127.0.0.1", false, false},
      {"other address with a key", "0.0.0.0", true, false},
      {"other address without a key", "0.0.0.0", false, true},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.url = "http://" + c.host + ":" + port + "/v1/models";
    if (c.credential) r.headers = {{"Authorization", "Bearer sk-test-secret"}, {"x-api-key", "sk-test-other"}};
    const std::size_t proxied_before = proxy.requests().size();
    auto answer = (*client)->send(r);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    EXPECT_EQ(answer->body, c.through_proxy ? "proxied" : "direct") << c.name;
    EXPECT_EQ(proxy.requests().size() - proxied_before, c.through_proxy ? 1u : 0u) << c.name;
  }
  // Streamed transfers (downloads with a token) take the same road.
  for (const auto& c : cases) {
    HttpRequest r;
    r.url = "http://" + c.host + ":" + port + "/model.bin";
    if (c.credential) r.headers = {{"Authorization", "Bearer hf-test-secret"}};
    std::string body;
    HttpStreamHandlers h;
    h.on_data = [&](std::string_view piece) {
      body.append(piece);
      return true;
    };
    auto streamed = (*client)->stream(r, h);
    ASSERT_TRUE(streamed) << c.name << " (streamed): " << streamed.error().message;
    EXPECT_EQ(body, c.through_proxy ? "proxied" : "direct") << c.name << " (streamed)";
  }
  for (const auto& seen : proxy.requests()) {
    EXPECT_FALSE(seen.headers.count("authorization")) << seen.target;
    EXPECT_FALSE(seen.headers.count("x-api-key")) << seen.target;
  }
}

}  // namespace
}  // namespace corvane
