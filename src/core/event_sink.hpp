#pragma once
// One stream of app events: the web view delivers them to the page, the
// gateway's bus and the tests subscribe to the same stream.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

// Fans one emitted event out to every subscriber, in subscription order.
// Subscribers are called on the emitting thread and must not block.
class EventHub final : public EventSink {
 public:
  using Listener = std::function<void(std::string_view name, const nlohmann::json& payload)>;
  EventHub();
  ~EventHub() override;
  void emit(std::string_view name, const nlohmann::json& payload) override;
  // Returns an id for unsubscribe.
  int subscribe(Listener listener);
  void unsubscribe(int id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
