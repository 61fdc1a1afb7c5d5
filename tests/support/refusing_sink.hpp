#pragma once
// A front end that refuses the named events (its page is gone): their
// delivery fails with "the page is gone"; every other event is captured.
#include <set>
#include <string>

#include "support/test_support.hpp"

namespace corvane::test {

class RefusingSink final : public EventSink {
 public:
  explicit RefusingSink(std::set<std::string> refused) : refused_(std::move(refused)) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
    (void)deliver(name, payload);
  }
  Status deliver(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
    if (refused_.count(std::string(name))) return Error::unavailable("the page is gone");
    return taken.deliver(name, payload);
  }
  CapturingSink taken;

 private:
  std::set<std::string> refused_;
};

}  // namespace corvane::test
