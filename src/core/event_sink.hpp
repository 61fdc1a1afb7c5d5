#pragma once
// One stream of app events: the web view delivers them to the page, the
// gateway's bus and the tests subscribe to the same stream.
//
// Emitting never fails for the emitter: a sink that cannot deliver an event
// logs it and goes on (emit is noexcept), so callers never wrap an emit.
//
// Payloads keep the member order they were written in: every subscriber
// receives the payload as the emitter built it.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept = 0;
  // Like emit, for an emitter that accounts for events that did not reach
  // every subscriber: an error names the first failure. The default emits
  // and answers success.
  virtual Status deliver(std::string_view name, const nlohmann::ordered_json& payload) noexcept;
};

// Fans one emitted event out to every subscriber, in subscription order.
// Subscribers are called on the emitting thread and must not block; one that
// throws is logged and the others still get the event.
class EventHub final : public EventSink {
 public:
  using Listener = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;
  EventHub();
  ~EventHub() override;
  // A listener that throws is logged and skipped; the others still receive the event.
  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override;
  // The same fan-out, answering an error when a listener threw.
  Status deliver(std::string_view name, const nlohmann::ordered_json& payload) noexcept override;
  // Returns an id for unsubscribe.
  int subscribe(Listener listener);
  void unsubscribe(int id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
