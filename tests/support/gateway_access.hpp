#pragma once
// The gateway of a fresh data folder opened to an end-to-end test: its
// tables made, a key minted for the consumer "e2e" and enabled, and the
// gateway switched on at the test's ports. Header-only (the tests that use it
// link the gateway).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "gateway/config.hpp"
#include "gateway/db.hpp"
#include "gateway/schema.hpp"
#include "gateway/token_store.hpp"

namespace corvane::test {

// The key's token, or what went wrong.
inline Result<std::string> open_gateway(const std::filesystem::path& app_data, std::vector<gateway::Scope> scopes,
                                        int port, int tls_port) {
  auto opened = gateway::GatewayDb::open(app_data / "meeting_minutes.sqlite");
  if (!opened) return Error::failed("gateway database: " + opened.error().message);
  auto db = std::move(opened).value();
  if (auto s = gateway::ensure_gateway_schema(*db); !s.ok()) return Error::failed(s.error().message);
  if (auto s = gateway::ensure_pairing_claim_schema(*db); !s.ok()) return Error::failed(s.error().message);
  auto minted = gateway::mint_consumer_credential(*db, "e2e", "e2e-client", std::move(scopes), gateway::ConsumerKind::Key,
                                                  gateway::Reach::Computer, std::nullopt);
  if (!minted.ok()) return Error::failed(minted.error().message);
  (void)db->exec("UPDATE gateway_consumers SET enabled = 1 WHERE id = 'e2e'");
  gateway::GatewayConfig config;
  config.enabled = true;
  config.port = static_cast<std::uint16_t>(port);
  config.tls_port = static_cast<std::uint16_t>(tls_port);
  if (auto saved = gateway::save_gateway_config(app_data, config); !saved) return Error::failed(saved.error().message);
  return minted->token;
}

}  // namespace corvane::test
