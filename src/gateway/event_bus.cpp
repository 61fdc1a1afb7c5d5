/*
 * Translates app events into gateway events and fans them out to subscribers through a fixed-size
 * ring. BusBridge listens on the hub, maps each event and sends the ones that have a mapping.
 * Positions in the ring count upwards without wrapping, and each subscription reads with its own
 * cursor, so one reader does not take events from another. A reader that falls behind is told how
 * many it missed and resumes at the oldest event kept. The bus mutex guards ring, cursors, waiters
 * and latest events, while wake-up callbacks run outside it.
 */
#include "gateway/event_bus.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/event_sink.hpp"
#include "gateway/path_redaction.hpp"

namespace corvane::gateway {

namespace {
std::atomic<std::uint64_t> g_sequence{0};

// Pairs an app event name with its gateway name; id selects where the resource id comes from.
struct Mapping {
  const char* app;
  const char* gateway;
  enum class Id { MeetingOrActive, JobId, MeetingId, Active } id;
};
// This table decides what leaves the app: an event without a row is dropped. App names must stay
// unique, because the lookup lets the last match win.
const Mapping kMappings[] = {
    {"recording-started", "recording.started", Mapping::Id::MeetingOrActive},
    {"recording-error", "recording.failed", Mapping::Id::MeetingOrActive},
    {"recording-runtime-error", "recording.error", Mapping::Id::MeetingOrActive},
    {"recording-stop-failed", "recording.stop_failed", Mapping::Id::MeetingOrActive},
    {"recording-stopping-finished", "recording.stopped", Mapping::Id::MeetingOrActive},
    {"recording-paused", "recording.paused", Mapping::Id::MeetingOrActive},
    {"recording-resumed", "recording.resumed", Mapping::Id::MeetingOrActive},
    {"job-created", "job.submitted", Mapping::Id::JobId},
    {"job-completed", "job.completed", Mapping::Id::JobId},
    {"job-failed", "job.failed", Mapping::Id::JobId},
    {"job-cancelled", "job.cancelled", Mapping::Id::JobId},
    {"job-paused", "job.paused", Mapping::Id::JobId},
    {"job-resumed", "job.resumed", Mapping::Id::JobId},
    {"job-removed", "job.removed", Mapping::Id::JobId},
    {"summary-completed", "summary.completed", Mapping::Id::MeetingId},
    {"summary-failed", "summary.failed", Mapping::Id::MeetingId},
    {"transcript-update", "transcript.updated", Mapping::Id::Active},
    {"meeting-created", "meeting.created", Mapping::Id::MeetingId},
};

// A missing key, a null and a wrong type all count as absent, without conversion: {"id": 7} yields
// nothing.
std::optional<std::string> string_member(const nlohmann::ordered_json& p, const char* key) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<bool> bool_member(const nlohmann::ordered_json& p, const char* key) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(key);
  if (it == p.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
}  // namespace

std::uint64_t next_event_sequence() { return g_sequence.fetch_add(1); }

// Built once from the mapping table, so the two cannot drift apart; the reference stays valid for
// later callers.
const std::vector<std::string>& bus_app_event_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& m : kMappings) v.emplace_back(m.app);
    return v;
  }();
  return names;
}

std::optional<GatewayEvent> gateway_event_from_app_event(std::string_view name, const nlohmann::ordered_json& payload,
                                                        const std::function<std::optional<std::string>()>& active) {
  const Mapping* m = nullptr;
  for (const auto& x : kMappings)
    if (name == x.app) m = &x;
  // Unmapped events leave before a sequence number is drawn, so they cause no gaps.
  if (!m) return std::nullopt;
  GatewayEvent ev;
  // Tolerates an empty callback, which simply means no active meeting.
  auto active_meeting = [&]() -> std::optional<std::string> { return active ? active() : std::nullopt; };
  switch (m->id) {
    case Mapping::Id::MeetingOrActive: {
      ev.resource_id = string_member(payload, "meetingId");
      // The active meeting is asked for only when the payload names none.
      if (!ev.resource_id) ev.resource_id = active_meeting();
      break;
    }
    case Mapping::Id::JobId: ev.resource_id = string_member(payload, "id"); break;
    case Mapping::Id::MeetingId: ev.resource_id = string_member(payload, "meetingId"); break;
    case Mapping::Id::Active: ev.resource_id = active_meeting(); break;
  }
  std::string g = m->gateway;
  // recording.stopped carries a message only when the stop has one to give
  // (a meeting the library could not take yet).
  if (g == "recording.failed" || g == "recording.error" || g == "recording.stop_failed" || g == "recording.stopped") {
    std::optional<std::string> msg = string_member(payload, "message");
    // The payload may also be the bare message string instead of an object.
    if (!msg && payload.is_string()) msg = payload.get<std::string>();
    // File paths are redacted before the text can reach a subscriber.
    if (msg) ev.message = redact_message_paths(*msg);
  }
  if (g == "recording.stop_failed") ev.still_recording = bool_member(payload, "still_recording");
  if (g == "summary.completed") {
    ev.content_preserved = bool_member(payload, "regenerationFailed");
    // False and absent both leave the message unset; only an explicit true adds it.
    if (ev.content_preserved == std::optional<bool>(true))
      ev.message = "Regeneration failed; the previous summary was restored";
  }
  ev.event = g;
  // Whole Unix seconds as decimal text, such as "1700000000".
  ev.occurred_at =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                         .count());
  // Drawn when the event is built, not when it enters the ring, so with concurrent senders the
  // ring order can differ from the number order.
  ev.sequence = next_event_sequence();
  return ev;
}

// subscribe calls shared_from_this, which needs a bus already owned by a shared_ptr; creating it
// here ensures that.
std::shared_ptr<EventBus> EventBus::create(std::size_t capacity) {
  return std::shared_ptr<EventBus>(new EventBus(capacity));
}

// The subscription holds the bus alive, while the bus keeps only a raw pointer back. Setting the
// cursor to next_ under the lock means a new subscriber sees later events only, and none slips by
// between the two steps.
std::shared_ptr<EventBus::Subscription> EventBus::subscribe() {
  auto s = std::shared_ptr<Subscription>(new Subscription());
  s->bus_ = shared_from_this();
  std::lock_guard lk(mu_);
  s->cursor_ = next_;
  subs_.push_back(s.get());
  return s;
}

// Takes the raw pointer out under the lock, so send cannot visit a destroyed subscription. bus_ is
// released after this body, which keeps the mutex alive until the guard lets go.
EventBus::Subscription::~Subscription() {
  std::lock_guard lk(bus_->mu_);
  auto& v = bus_->subs_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

BusReceive EventBus::Subscription::try_recv() {
  std::lock_guard lk(bus_->mu_);
  BusReceive r;
  // With capacity 4 and six events sent since position 0, oldest_ is 2: a cursor at 0 reports 2
  // skipped and moves to 2. The next call returns the event at position 2.
  if (cursor_ < bus_->oldest_) {
    r.kind = BusReceive::Kind::Lagged;
    r.skipped = bus_->oldest_ - cursor_;
    cursor_ = bus_->oldest_;
    return r;
  }
  if (cursor_ >= bus_->next_) return r;
  r.kind = BusReceive::Kind::Event;
  // The slot is copied, not moved from, because other cursors may still have to read it.
  r.event = bus_->ring_[cursor_ % bus_->capacity_];
  ++cursor_;
  return r;
}

// Arms a one-shot callback; a second call before it fires replaces the first. The check and the
// store share one lock with send, so an event cannot arrive unnoticed between them. A lagging
// cursor also counts as ready.
void EventBus::Subscription::notify_when_ready(std::function<void()> fn) {
  {
    std::lock_guard lk(bus_->mu_);
    if (cursor_ >= bus_->next_) {
      waiter_ = std::move(fn);
      return;
    }
  }
  // Runs on the caller's thread after the lock is released, so the callback may call try_recv.
  fn();
}

// A callback that send has already taken out can still run after this returns, so it must not rely
// on the subscription being alive.
void EventBus::Subscription::cancel_notify() {
  std::lock_guard lk(bus_->mu_);
  waiter_ = nullptr;
}

// Age is measured on the steady clock, so changes to the system time do not matter. An event
// exactly max_age old is still returned.
std::optional<GatewayEvent> EventBus::latest(std::string_view name, std::chrono::steady_clock::duration max_age) const {
  std::lock_guard lk(mu_);
  auto it = latest_.find(name);
  if (it == latest_.end() || std::chrono::steady_clock::now() - it->second.first > max_age) return std::nullopt;
  return it->second.second;
}

bool EventBus::send(GatewayEvent event) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    // Comes before the subscriber check so that latest also works with nobody listening, and
    // before the event is moved into the ring.
    latest_.insert_or_assign(event.event, std::pair{std::chrono::steady_clock::now(), event});
    // Without subscribers no position is used up and the ring is not allocated.
    if (subs_.empty()) return false;
    if (ring_.size() < capacity_) ring_.resize(capacity_);
    // Position 5 with capacity 4 lands in slot 1, over the event from position 1.
    ring_[next_ % capacity_] = std::move(event);
    ++next_;
    // Keeps the readable window at no more than capacity_ events; cursors below oldest_ will
    // report a lag.
    if (next_ - oldest_ > capacity_) oldest_ = next_ - capacity_;
    for (auto* s : subs_) {
      if (s->waiter_) {
        wake.push_back(std::move(s->waiter_));
        // A moved-from std::function has an unspecified state, so it is cleared explicitly to keep
        // the waiter one-shot.
        s->waiter_ = nullptr;
      }
    }
  }
  // Called on the sender's thread once the lock is free, since a waiter may well read from the bus
  // straight away.
  for (auto& w : wake) w();
  return true;
}

std::size_t EventBus::receiver_count() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

// The listener captures the bus and the callback by value, so both last as long as it is
// registered. The hub is held by reference and must outlive the bridge, whose destructor still
// uses it.
BusBridge::BusBridge(EventHub& hub, std::shared_ptr<EventBus> bus,
                     std::function<std::optional<std::string>()> active_meeting)
    : hub_(hub) {
  listener_ = hub_.subscribe([bus, active_meeting](std::string_view name, const nlohmann::ordered_json& payload) {
    auto ev = gateway_event_from_app_event(name, payload, active_meeting);
    if (ev) bus->send(std::move(*ev));
  });
}

BusBridge::~BusBridge() { hub_.unsubscribe(listener_); }

}  // namespace corvane::gateway
