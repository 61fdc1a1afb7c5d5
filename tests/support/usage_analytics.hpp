#pragma once
// The program's usage analytics as a user who switched them on has them:
// sending to a capture service on this computer, the user identified, and
// installed as the program's own. Header-only: for the test binaries that
// link the analytics area. Uninstall with analytics::install_analytics(nullptr).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "analytics/service.hpp"

namespace corvane::test {

inline std::shared_ptr<analytics::Analytics> install_consenting_analytics(std::string capture_host) {
  analytics::AnalyticsOptions o;
  o.project_key = "phc_TestKey0123456789abcdefghijklmnopqrstuvwxyzABC";
  o.host = std::move(capture_host);
  auto usage = std::make_shared<analytics::Analytics>(std::move(o));
  analytics::install_analytics(usage);
  usage->init();
  usage->identify_user("user-1", std::nullopt);
  return usage;
}

}  // namespace corvane::test
