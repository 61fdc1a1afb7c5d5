// The wait routes: GET /v1/recording/wait, GET /v1/jobs/:id/wait and
// GET /v1/meetings/:id/summary/operations/:operation_id/wait. A wait answers
// at once when the awaited state already holds; otherwise it streams
// (text/event-stream) until one final event: the awaited event, "timeout",
// or "access_ended" when the caller lost access (the API switched off, the
// gateway restarted, the token revoked or narrowed, the meeting left its
// scope, its consumer switched off). Access is re-checked after every 5
// seconds without bus traffic and before a matched event goes out; a ":"
// comment keeps an idle stream open every 15 seconds.
//
// A wait holds no thread: bus readiness and the server's timers post its
// steps to the run's wait workers (routes/waits.hpp), which do the blocking
// reads. A consumer holds at most kMaxWaitsPerConsumer open waits.
#include "gateway/routes/waits.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/log.hpp"
#include "gateway/analytics.hpp"
#include "gateway/auth.hpp"
#include "gateway/event_bus.hpp"
#include "gateway/routes/common.hpp"
#include "gateway/routes/handlers.hpp"
#include "gateway/routes/summaries.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/token_store.hpp"
#include "gateway/webhooks/envelope.hpp"

namespace corvane::gateway::routes {

// ---- the workers ----

WaitCoordinator::WaitCoordinator(std::size_t workers, std::size_t per_consumer) : per_consumer_(per_consumer) {
  // Each thread loops in run() until the destructor sets stop_, so at most `workers` blocking
  // steps run at the same time however many waits are open.
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

// Sets stop_ under the lock, wakes the workers and lets go of the held streams last. Steps still
// queued are discarded unrun, and from then on post() and hold() do nothing.
WaitCoordinator::~WaitCoordinator() {
  std::map<const void*, std::shared_ptr<void>> held;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    queue_.clear();
    // Swapped out rather than cleared here, so that no stream is destroyed while mu_ is locked.
    held.swap(held_);
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    // A worker whose task dropped the last reference cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
  held.clear();  // the streams still open end with their connections
}

// Keeps an open stream alive under its own address as key. Its timers and bus callback hold only
// weak references, so without this entry the stream would vanish between two steps. After stop_
// nothing is kept.
void WaitCoordinator::hold(const void* key, std::shared_ptr<void> owner) {
  std::lock_guard lk(mu_);
  if (!stop_) held_[key] = std::move(owner);
}

// Gives up the reference that hold() took. An unknown key is ignored, so a stream that was never
// held, or was already swapped out by the destructor, can still call this.
void WaitCoordinator::drop(const void* key) {
  std::shared_ptr<void> owner;  // released outside the lock
  std::lock_guard lk(mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return;
  owner = std::move(it->second);
  held_.erase(it);
}

// Queues a step for a worker without waiting for it to run, which is what lets timer and bus
// callbacks call it from threads that must not block.
void WaitCoordinator::post(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WaitCoordinator::run() {
  for (;;) {
    // Declared inside the loop so that the finished step, and the stream reference captured in it,
    // is destroyed before the worker sleeps again.
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      // Stopping wins over a queue that still has entries.
      if (stop_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception that leaves a thread's function ends the whole process, so a failed step is
    // logged here and the worker goes on to the next one.
    try {
      task();
    } catch (const std::exception& e) {
      CV_ERROR("app_lib::gateway::routes::wait", "a wait step failed: {}", e.what());
    }
  }
}

// Takes one of the consumer's slots, or returns false when all are in use. Test and increment
// share one lock, so two requests cannot both take the last slot. With a limit of 2, the first two
// calls succeed and the third fails until a release(). A true result must be matched by exactly
// one release().
bool WaitCoordinator::acquire(const std::string& consumer) {
  std::lock_guard lk(mu_);
  auto& n = open_[consumer];
  if (n >= per_consumer_) return false;
  ++n;
  return true;
}

void WaitCoordinator::release(const std::string& consumer) {
  std::lock_guard lk(mu_);
  auto it = open_.find(consumer);
  if (it == open_.end()) return;
  // The entry goes away with its last wait, so the map holds no idle consumers and does not grow
  // with every consumer ever seen.
  if (--it->second == 0) open_.erase(it);
}

// Sums the slots taken over all consumers: one with 2 waits and another with 1 give 3.
std::size_t WaitCoordinator::open_waits() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [_, c] : open_) n += c;
  return n;
}

namespace {
using SteadyClock = std::chrono::steady_clock;
constexpr const char* kLog = "app_lib::gateway::routes::wait";
constexpr std::chrono::seconds kRecheckInterval{5};
// Measured from the stream's last recorded output, separately from the re-check interval, so
// neither timer delays the other.
constexpr std::chrono::seconds kKeepAlive{15};
// Upper limit for the recording and job waits, and the default when waiting for a recording to
// stop.
constexpr std::uint64_t kMaxWaitSeconds = 3600;
// Serves twice in wait_recording: as the default timeout when waiting for a start, and as the span
// in which an earlier failure still counts.
constexpr std::uint64_t kStartedTimeout = 30;
constexpr std::uint64_t kJobTimeout = 300;
// The summary wait counts in milliseconds, unlike the constants above, and matches its
// `timeout_ms` query parameter.
constexpr std::uint64_t kSummaryTimeoutMs = 30000;
constexpr std::uint64_t kSummaryMaxTimeoutMs = 60000;
// "job.removed" can only come from the bus: job_event_of() never yields it, because a removed job
// has no state left to read. The first name also stands for the whole wait in the quiet re-check,
// where it selects the meeting test.
const std::vector<std::string> kJobTerminalEvents = {"job.completed", "job.failed", "job.cancelled", "job.removed"};

// One server-sent event before framing. `data` has to be a single line, since a raw newline would
// end the data field early.
struct Sse {
  std::string name;
  std::string data;
};
// The empty line at the end completes the event for the client. A timeout becomes the line "event:
// timeout", the line "data: {}" and an empty line.
std::string frame(const Sse& e) { return "event: " + e.name + "\ndata: " + e.data + "\n\n"; }

enum class Refusal { GatewayDisabled, GenerationChanged, CredentialInvalid, ScopeNarrowed, MeetingOutOfScope, ConsumerDisabled };
// These strings are sent to clients as the `reason` of "access_ended", so changing one changes the
// API.
const char* refusal_text(Refusal r) {
  switch (r) {
    case Refusal::GatewayDisabled: return "gateway_disabled";
    case Refusal::GenerationChanged: return "generation_changed";
    case Refusal::CredentialInvalid: return "credential_invalid";
    case Refusal::ScopeNarrowed: return "scope_narrowed";
    case Refusal::MeetingOutOfScope: return "meeting_out_of_scope";
    case Refusal::ConsumerDisabled: return "consumer_disabled";
  }
  return "consumer_disabled";
}

Sse access_ended(Refusal r) {
  nlohmann::ordered_json j;
  j["reason"] = refusal_text(r);
  return {"access_ended", j.dump()};
}

// What a wait re-checks against, captured when it opens.
struct WaitAccess {
  // True only if the gateway was running with a nonzero generation when the wait opened. Otherwise
  // there is nothing to compare with later, and recheck_access() skips the generation test.
  bool runtime_registered = false;
  std::uint64_t generation = 0;
  // The credential itself is kept, not the result of checking it, so that each re-check validates
  // it afresh and notices a revocation.
  std::optional<std::string> bearer;
  std::shared_ptr<GatewayDb> db;
  std::function<bool()> api_on;
};

// Copies what later checks need, because the wait outlives the request. The API switch is read
// through the state's own callback if it has one, else through the process-wide flag.
WaitAccess open_wait_access(const GatewayState& state, const HttpRequest& req) {
  WaitAccess a;
  const std::uint64_t live = live_runtime_generation();
  a.runtime_registered = runtime_flags().gateway_running.load() && live != 0;
  a.generation = live;
  a.bearer = bearer_token_from_header(req.headers);
  a.db = state.db;
  if (state.api_enabled) a.api_on = state.api_enabled;
  else a.api_on = [] { return runtime_flags().api_enabled.load(); };
  return a;
}

// How the meeting test of a re-check applies.
enum class MeetingTest {
  ByEventKind,  // events of the meeting kind need their meeting in the scope
  Skip,         // the recording wait's periodic re-check: there is no meeting to test
};

// The first refusal that applies, or none. Blocks on the database.
std::optional<Refusal> recheck_access(const WaitAccess& a, const std::string& event,
                                      const std::optional<std::string>& resource, MeetingTest test,
                                      const std::optional<std::string>& meeting = std::nullopt) {
  // The tests that only read flags come first, so a gateway that was switched off or restarted
  // ends the wait without a database query.
  if (!a.api_on()) return Refusal::GatewayDisabled;
  if (a.runtime_registered && (!runtime_flags().gateway_running.load() || !is_current_generation(a.generation)))
    return Refusal::GenerationChanged;
  // A wait opened without a bearer token depends only on the API switch and the generation; the
  // remaining tests are all about the token.
  if (!a.bearer) return std::nullopt;
  if (!a.db) return Refusal::CredentialInvalid;
  auto token = validate_token(*a.db, *a.bearer);
  if (!token) return Refusal::CredentialInvalid;
  bool readable = false;
  // Any scope other than Delete counts as permission to read. A token left with Delete alone, or
  // with no scopes, is refused as narrowed.
  for (auto s : parse_scopes(token->scopes))
    if (s != Scope::Delete) readable = true;
  if (!readable) return Refusal::ScopeNarrowed;
  // A meeting passed by the caller takes precedence. Otherwise the event's resource is used, but
  // only if the event is of the meeting kind, since for other kinds the id names something else.
  std::optional<std::string> subject = meeting;
  if (!subject && test == MeetingTest::ByEventKind && webhooks::webhook_resource_kind(event) == "meeting") {
    subject = resource;
    if (!subject) subject = std::string();  // a meeting event without its meeting: only "all" admits it
  }
  if (subject) {
    const MeetingScope scope = meeting_scope_for_token(*a.db, token->id);
    // With an allow list of m1 and m2, subject m1 passes and m3 is refused. An empty subject is
    // refused by every allow list and passes only with kind All.
    const bool admitted = scope.kind == MeetingScope::Kind::All ||
                          (scope.kind == MeetingScope::Kind::AllowList && !subject->empty() && scope.ids.count(*subject));
    if (!admitted) return Refusal::MeetingOutOfScope;
  }
  if (consumer_state_for_token(*a.db, token->id) == ConsumerState::Blocked) return Refusal::ConsumerDisabled;
  return std::nullopt;
}

// Builds an event from state that was read directly, for when the bus event came too early or was
// lost. It takes the next sequence number and the current Unix time in seconds as text, so it is
// serialized like a bus event. It is handed to the one waiting caller and not published.
GatewayEvent synthesized(const std::string& name, std::optional<std::string> resource) {
  GatewayEvent e;
  e.event = name;
  e.occurred_at =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  e.resource_id = std::move(resource);
  e.sequence = next_event_sequence();
  return e;
}

Sse bus_event_to_sse(const GatewayEvent& e) {
  std::string data;
  try {
    data = webhooks::serialize_envelope(webhooks::build_webhook_payload(e, std::nullopt));
  } catch (const std::exception&) {
    // If the payload cannot be built, the event still goes out under its name with an empty
    // object, so the caller learns that the wait is over.
    data = "{}";
  }
  return {e.event, data.empty() ? "{}" : data};
}

// What makes one kind of wait: how it treats a bus item and a quiet interval.
class WaitBehavior {
 public:
  virtual ~WaitBehavior() = default;
  // An event or a lag report: the final event to send, or none.
  virtual std::optional<Sse> on_bus(const BusReceive& item, SteadyClock::time_point start) = 0;
  // The re-check interval passed without a bus item.
  virtual std::optional<Sse> on_quiet(SteadyClock::time_point start) = 0;
};

// The recording and job waits: a wanted bus event (or a probe's after a lag).
class BusWait final : public WaitBehavior {
 public:
  BusWait(WaitAccess access, std::vector<std::string> names, std::optional<std::string> filter,
          std::function<std::optional<GatewayEvent>()> probe, bool recording)
      : access_(std::move(access)),
        names_(std::move(names)),
        filter_(std::move(filter)),
        probe_(std::move(probe)),
        recording_(recording) {}

  // Ends the wait on an event that has a wanted name and, if a filter is set, the same resource
  // id. Anything else leaves the wait open.
  std::optional<Sse> on_bus(const BusReceive& item, SteadyClock::time_point start) override {
    // After a lag the wanted event may be among those lost, so the probe reads the current state
    // instead. If the state does not hold yet, waiting goes on.
    if (item.kind == BusReceive::Kind::Lagged) {
      if (!probe_) return std::nullopt;
      auto e = probe_();
      if (!e) return std::nullopt;
      return deliver(*e, start);
    }
    if (item.kind != BusReceive::Kind::Event) return std::nullopt;
    const GatewayEvent& e = item.event;
    if (std::find(names_.begin(), names_.end(), e.event) == names_.end()) return std::nullopt;
    // Both sides are optionals, so an event without a resource id never matches a set filter.
    if (filter_ && e.resource_id != filter_) return std::nullopt;
    return deliver(e, start);
  }

  std::optional<Sse> on_quiet(SteadyClock::time_point start) override {
    // Only access is tested here, not the awaited state. The first wanted name stands in for an
    // event that has not arrived yet.
    if (auto refused = recheck_access(access_, names_.front(), filter_,
                                      recording_ ? MeetingTest::Skip : MeetingTest::ByEventKind)) {
      wait_analytics("access_ended", SteadyClock::now() - start);
      return access_ended(*refused);
    }
    return std::nullopt;
  }

 private:
  std::optional<Sse> deliver(GatewayEvent e, SteadyClock::time_point start) {
    // The recording wait serves any caller that may read: for a meeting
    // outside the caller's scope it learns that the recording started or
    // stopped (as GET /v1/recording tells it), never which meeting.
    const MeetingTest test = recording_ ? MeetingTest::Skip : MeetingTest::ByEventKind;
    // Access may have been lost since the last periodic check, so it is tested again right before
    // sending. A refusal replaces the event.
    if (auto refused = recheck_access(access_, e.event, e.resource_id, test)) {
      wait_analytics("access_ended", SteadyClock::now() - start);
      return access_ended(*refused);
    }
    // Works on the copy taken by value, so clearing the id leaves the caller's event as it was.
    if (recording_ && e.resource_id && !meeting_visible(*e.resource_id)) e.resource_id.reset();
    wait_analytics("satisfied", SteadyClock::now() - start);
    return bus_event_to_sse(e);
  }

  // Decides whether the meeting id may stay in a recording event. Without a bearer token it may;
  // with one, a missing database or a token that no longer validates hides it.
  bool meeting_visible(const std::string& meeting) const {
    if (!access_.bearer) return true;
    auto token = access_.db ? validate_token(*access_.db, *access_.bearer) : std::nullopt;
    if (!token) return false;
    return scope_allows_meeting(meeting_scope_for_token(*access_.db, token->id), meeting);
  }

  WaitAccess access_;
  std::vector<std::string> names_;
  std::optional<std::string> filter_;
  std::function<std::optional<GatewayEvent>()> probe_;
  bool recording_;
};

// The summary-operation wait: any bus item or quiet interval re-reads the operation.
class SummaryWait final : public WaitBehavior {
 public:
  SummaryWait(WaitAccess access, std::string meeting, std::string operation)
      : access_(std::move(access)), meeting_(std::move(meeting)), operation_(std::move(operation)) {}

  // The item serves only as a wake-up: its name and resource are not looked at, because the stored
  // operation decides. This makes a lag harmless, since whatever was lost, the next read shows the
  // current state.
  std::optional<Sse> on_bus(const BusReceive& item, SteadyClock::time_point start) override {
    if (item.kind == BusReceive::Kind::Empty) return std::nullopt;
    return terminal_check(start);
  }

  // Access is tested before the operation is read, so a caller who lost it is told within one
  // interval even while the operation is still running.
  std::optional<Sse> on_quiet(SteadyClock::time_point start) override {
    if (auto refused = recheck_access(access_, "summary.completed", meeting_, MeetingTest::ByEventKind, meeting_)) {
      wait_analytics("access_ended", SteadyClock::now() - start);
      return access_ended(*refused);
    }
    return terminal_check(start);
  }

  // Returns nothing while the operation cannot be found or is not terminal, which keeps the wait
  // open.
  std::optional<Sse> terminal_check(SteadyClock::time_point start) {
    if (!access_.db) return std::nullopt;
    auto op = resolve_summary_operation(*access_.db, meeting_, operation_);
    if (!op || !database::summary_operations::is_terminal(op->state)) return std::nullopt;
    return terminal_event(*op, start);
  }

  // Also called directly by wait_summary_operation() for an operation that is already terminal, so
  // this check covers the immediate answer as well as the streamed one.
  std::optional<Sse> terminal_event(const database::summary_operations::SummaryOperation& op,
                                    SteadyClock::time_point start) {
    if (auto refused = recheck_access(access_, "summary.completed", meeting_, MeetingTest::ByEventKind, meeting_)) {
      wait_analytics("access_ended", SteadyClock::now() - start);
      return access_ended(*refused);
    }
    // Superseded is counted apart in the analytics but is still a final state, sent to the client
    // under its own state name.
    const bool superseded = op.state == database::summary_operations::OperationState::Superseded;
    wait_analytics(superseded ? "superseded" : "satisfied", SteadyClock::now() - start);
    std::string data;
    try {
      data = api::to_json(operation_status_dto(op)).dump();
    } catch (const std::exception&) {
      data = "{}";
    }
    return Sse{database::summary_operations::state_name(op.state), data};
  }

 private:
  WaitAccess access_;
  std::string meeting_;
  std::string operation_;
};

// One open wait stream, driven by bus readiness and timers.
class WaitStream : public std::enable_shared_from_this<WaitStream> {
 public:
  // The deadline counts from construction, not from begin(), so time spent before the writer is
  // ready is part of the timeout.
  WaitStream(std::shared_ptr<WaitCoordinator> workers, std::string consumer,
             std::shared_ptr<EventBus::Subscription> sub, std::shared_ptr<Scheduler> scheduler,
             std::unique_ptr<WaitBehavior> behavior, std::chrono::milliseconds timeout)
      : workers_(std::move(workers)),
        consumer_(std::move(consumer)),
        sub_(std::move(sub)),
        scheduler_(std::move(scheduler)),
        behavior_(std::move(behavior)),
        start_(SteadyClock::now()),
        deadline_(start_ + timeout) {}

  // Gives back the slot that the route handler acquired. Doing it here rather than in close() also
  // covers a stream whose connection ended before begin() ran.
  ~WaitStream() {
    if (auto w = workers_.lock()) w->release(consumer_);
  }

  void begin(std::shared_ptr<StreamWriter> writer) {
    {
      std::lock_guard lk(mu_);
      writer_ = std::move(writer);
      last_output_ = SteadyClock::now();
    }
    // Must come before the timers and the bus callback are set up: those hold weak references, and
    // the caller's own reference may go away once begin() returns.
    if (auto w = workers_.lock()) w->hold(this, shared_from_this());
    arm_keepalive(kKeepAlive);
    // The first step checks the deadline and arms the first tick. It skips the access check, which
    // the request has just passed.
    post([](WaitStream& s) { s.step_quiet(true); });
    listen();
  }

 private:
  // Runs `fn` on a worker. The task owns a strong reference, so the stream survives until the step
  // returns even if close() drops the coordinator's reference halfway through.
  void post(void (*fn)(WaitStream&)) {
    auto w = workers_.lock();
    if (!w) return;
    w->post([self = shared_from_this(), fn] { fn(*self); });
  }

  // The stream owns the subscription, so a strong reference in this callback would form a cycle
  // and neither would be freed.
  void listen() {
    std::weak_ptr<WaitStream> weak = weak_from_this();
    sub_->notify_when_ready([weak] {
      if (auto s = weak.lock()) s->post([](WaitStream& st) { st.drain(); });
    });
  }

  // Besides reading the flag, this notices a closed connection and marks the stream finished, so a
  // step stops before it does any blocking work for a client that has left.
  bool done() {
    std::lock_guard lk(mu_);
    if (!finished_ && writer_ && writer_->closed()) finished_ = true;  // the client went away
    return finished_;
  }

  // Bus items that arrived; the first that ends the wait wins.
  void drain() {
    for (;;) {
      if (done()) return end_quietly();
      BusReceive item = sub_->try_recv();
      if (item.kind == BusReceive::Kind::Empty) break;
      if (auto final_event = behavior_->on_bus(item, start_)) return finish(*final_event);
    }
    // Registered again only once the queue was found empty and no item ended the wait.
    listen();
  }

  // The deadline, then the quiet-interval re-check; `first` runs at the start.
  void step_quiet(bool first) {
    if (done()) return end_quietly();
    const auto now = SteadyClock::now();
    // Tested before the access check, so a wait whose time is up ends with "timeout" even if
    // access was lost in the meantime.
    if (now >= deadline_) {
      wait_analytics("timeout", now - start_);
      return finish(Sse{"timeout", "{}"});
    }
    if (!first) {
      if (auto final_event = behavior_->on_quiet(start_)) return finish(*final_event);
    }
    // Sleeps for the shorter of the time left and the interval: 5 seconds with 12 left, 3 seconds
    // with 3 left. The clock is read again because on_quiet() may have blocked on the database.
    const auto slice = std::min<SteadyClock::duration>(deadline_ - SteadyClock::now(), kRecheckInterval);
    // A deadline that has just passed would give a negative delay, hence the lower bound of zero.
    // Rounding up keeps the tick from firing early: 0.4 ms left becomes 1 ms, where truncation to
    // 0 would repeat the step before the deadline.
    arm_tick(std::chrono::ceil<std::chrono::milliseconds>(std::max<SteadyClock::duration>(slice, {})));
  }

  void arm_tick(std::chrono::milliseconds delay) {
    std::weak_ptr<WaitStream> weak = weak_from_this();
    auto cancel = scheduler_->call_after(delay, [weak] {
      if (auto s = weak.lock()) s->post([](WaitStream& st) { st.step_quiet(false); });
    });
    std::lock_guard lk(mu_);
    cancel_tick_ = std::move(cancel);
  }

  void arm_keepalive(std::chrono::milliseconds delay) {
    std::weak_ptr<WaitStream> weak = weak_from_this();
    auto cancel = scheduler_->call_after(delay, [weak] {
      if (auto s = weak.lock()) s->keepalive();
    });
    std::lock_guard lk(mu_);
    cancel_keepalive_ = std::move(cancel);
  }

  // On a server thread: never blocks.
  void keepalive() {
    std::shared_ptr<StreamWriter> writer;
    SteadyClock::duration quiet{};
    {
      std::lock_guard lk(mu_);
      if (finished_ || !writer_) return;
      writer = writer_;
      quiet = SteadyClock::now() - last_output_;
    }
    if (quiet >= kKeepAlive) {
      // A failed send means that the stream cannot go on. Closing it is left to a worker, and no
      // further keep-alive is armed.
      if (!writer->send(":\n\n")) return post([](WaitStream& s) { s.end_quietly(); });
      std::lock_guard lk(mu_);
      last_output_ = SteadyClock::now();
      quiet = {};
    }
    // Waits only for what is left of the interval: after 14 quiet seconds 1 more, after a comment
    // just sent the full 15.
    arm_keepalive(std::chrono::ceil<std::chrono::milliseconds>(kKeepAlive - quiet));
  }

  void finish(const Sse& final_event) { close(&final_event); }
  void end_quietly() { close(nullptr); }

  // The single way a stream ends, with a final event or, given null, without one. Steps on
  // different workers may get here together; the first does the work and the others return.
  void close(const Sse* final_event) {
    std::shared_ptr<StreamWriter> writer;
    std::function<void()> cancel_tick, cancel_keepalive;
    {
      std::lock_guard lk(mu_);
      // Tests closed_ rather than finished_, because done() may already have set finished_ when
      // the client left. Testing that flag would skip the cleanup and leave the stream held.
      if (closed_) return;
      closed_ = finished_ = true;
      writer = writer_;
      // Moved out so that the cancel functions run without mu_ held, since they call into the
      // scheduler.
      cancel_tick = std::move(cancel_tick_);
      cancel_keepalive = std::move(cancel_keepalive_);
    }
    sub_->cancel_notify();
    if (cancel_tick) cancel_tick();
    if (cancel_keepalive) cancel_keepalive();
    if (writer) {
      if (final_event) writer->send(frame(*final_event));
      writer->finish();
    }
    // Comes last because it may release the coordinator's reference, the one that kept the stream
    // alive between steps.
    if (auto w = workers_.lock()) w->drop(this);
  }

  // Weak because the coordinator owns the open streams; a strong reference back would keep both
  // alive forever.
  std::weak_ptr<WaitCoordinator> workers_;
  std::string consumer_;
  std::shared_ptr<EventBus::Subscription> sub_;
  std::shared_ptr<Scheduler> scheduler_;
  std::unique_ptr<WaitBehavior> behavior_;  // used by one worker step at a time
  const SteadyClock::time_point start_;
  const SteadyClock::time_point deadline_;
  std::mutex mu_;
  std::shared_ptr<StreamWriter> writer_;        // guarded by mu_
  SteadyClock::time_point last_output_;         // guarded by mu_
  std::function<void()> cancel_tick_;           // guarded by mu_
  std::function<void()> cancel_keepalive_;      // guarded by mu_
  bool finished_ = false;                       // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
};

// The status is fixed at 200 before the wait has an outcome, so timeouts and lost access can only
// be reported as events in the stream.
HttpResponse event_stream(std::function<void(std::shared_ptr<StreamWriter>)> start) {
  HttpResponse r;
  r.status = 200;
  r.headers.set("Content-Type", "text/event-stream");
  r.headers.set("Cache-Control", "no-cache");
  r.stream = std::move(start);
  return r;
}

// An answer whose one event is ready now.
HttpResponse one_event_stream(Sse e) {
  return event_stream([e = std::move(e)](std::shared_ptr<StreamWriter> w) {
    w->send(frame(e));
    w->finish();
  });
}

// May be null, which the routes answer with an internal error before they take a slot.
std::shared_ptr<WaitCoordinator> coordinator(GatewayState& state) { return state.waits; }

// The consumer a wait counts against (the token itself when it has none).
std::string consumer_key(const GatewayState& state, const HttpRequest& req) {
  const std::string& token = caller(req).token_id;
  if (state.db) {
    // Tokens of one consumer share one count, so using more tokens does not give it more waits.
    // The prefixes keep a consumer and a token with equal ids apart. A failed query or a token
    // without a consumer falls back to the token's own count.
    auto row = state.db->query_one("SELECT consumer_id FROM gateway_tokens WHERE id = ?", {token});
    if (row.ok() && *row && !(*row)->is_null("consumer_id"))
      return "consumer:" + (*row)->text("consumer_id").value_or("");
  }
  return "token:" + token;
}

GatewayError too_many_waits() {
  return GatewayError::too_many_requests("too many open waits for this consumer; end one before opening another");
}

// Opens the streaming answer of a wait that holds `consumer`'s slot.
HttpResponse open_stream(GatewayState& state, HttpRequest& req, std::shared_ptr<WaitCoordinator> workers,
                         std::string consumer, std::shared_ptr<EventBus::Subscription> sub,
                         std::unique_ptr<WaitBehavior> behavior, std::chrono::milliseconds timeout) {
  (void)state;
  // From here on the slot belongs to the stream and its destructor releases it; the caller must
  // not release it too.
  auto stream = std::make_shared<WaitStream>(std::move(workers), std::move(consumer), std::move(sub), req.scheduler,
                                             std::move(behavior), timeout);
  // The response holds the stream strongly until begin() hands it to the coordinator. If the
  // response is dropped unsent, the stream and its slot go with it.
  return event_stream([stream](std::shared_ptr<StreamWriter> w) { stream->begin(std::move(w)); });
}

std::optional<GatewayEvent> recording_stopped_now(const GatewayHost& host) {
  const RecordingSnapshot snap = host.recording.snapshot();
  // While starting or stopping, capture may not be live although the recording is not at rest, so
  // both states count as not stopped yet.
  if (snap.capture_live || snap.state == "stopping" || snap.state == "starting") return std::nullopt;
  return synthesized("recording.stopped", std::nullopt);
}

// Null means that the job has not reached a final state. The lookup at opening and the probe after
// a lag share this mapping, so both report the same event names.
const char* job_event_of(jobs::JobState s) {
  switch (s) {
    case jobs::JobState::Succeeded: return "job.completed";
    case jobs::JobState::Failed: return "job.failed";
    case jobs::JobState::Cancelled: return "job.cancelled";
    default: return nullptr;
  }
}
}  // namespace

HttpResponse wait_recording(GatewayState& state, HttpRequest& req) {
  CORVANE_TRY(q, query_of(req));
  CORVANE_TRY(timeout, query_unsigned(q, "timeout"));
  const auto until = q.text("until");
  if (!until || (*until != "started" && *until != "stopped"))
    return GatewayError::bad_request("until must be \"started\" or \"stopped\"");
  const bool started = *until == "started";
  if (!state.bus) return GatewayError::internal("the event bus is not available");
  auto sub = state.bus->subscribe();  // before the state is looked at: no transition is missed
  const GatewayHost& host = state.host();
  const RecordingSnapshot now = host.recording.snapshot();
  // The answer is ready, so no slot is taken: one_event_stream() sends the event and ends the
  // stream.
  if (started && now.capture_live)
    return one_event_stream(bus_event_to_sse(synthesized("recording.started", std::nullopt)));
  // While a start is in progress, a failure on record belongs to an earlier attempt, so the look
  // back is skipped and the outcome is awaited.
  if (started && now.state != "starting") {
    // The start this wait is about may have failed before the wait opened
    // (a start answers at once and fails later): a failure newer than the
    // last start, within the wait's own default span, is delivered at once.
    auto failed = state.bus->latest("recording.failed", std::chrono::seconds(kStartedTimeout));
    auto began = state.bus->latest("recording.started", std::chrono::seconds(kStartedTimeout));
    // Sequence numbers decide which came last. A failure numbered 12 after a start numbered 10 is
    // delivered; after a start numbered 14 it is outdated and ignored.
    if (failed && (!began || began->sequence < failed->sequence)) {
      CORVANE_TRY(scope, caller_scope(state, req));
      // Hides the meeting id from a caller whose scope lacks it, as BusWait does for events that
      // arrive later.
      if (failed->resource_id && !scope_allows_meeting(scope, *failed->resource_id)) failed->resource_id.reset();
      return one_event_stream(bus_event_to_sse(*failed));
    }
  }
  if (!started) {
    if (auto now = recording_stopped_now(host)) return one_event_stream(bus_event_to_sse(*now));
  }
  auto workers = coordinator(state);
  if (!workers) return GatewayError::internal("the wait workers are not available");
  std::string consumer = consumer_key(state, req);
  if (!workers->acquire(consumer)) return too_many_waits();
  // Without a timeout this gives 30 seconds for a start and 3600 for a stop; a request for 7200 is
  // cut to 3600. Zero is accepted and ends the wait with "timeout" at its first step.
  const std::uint64_t secs = std::min(timeout.value_or(started ? kStartedTimeout : kMaxWaitSeconds), kMaxWaitSeconds);
  // The probe runs after this handler has returned, so it captures its own shared reference
  // instead of `host` or `state`.
  std::shared_ptr<const GatewayHost> host_ops = state.host_ops;
  std::function<std::optional<GatewayEvent>()> probe;
  if (started) {
    probe = [host_ops]() -> std::optional<GatewayEvent> {
      if (host_ops->recording.snapshot().capture_live) return synthesized("recording.started", std::nullopt);
      return std::nullopt;
    };
  } else {
    probe = [host_ops] { return recording_stopped_now(*host_ops); };
  }
  auto behavior = std::make_unique<BusWait>(
      open_wait_access(state, req),
      started ? std::vector<std::string>{"recording.started", "recording.failed"}
              : std::vector<std::string>{"recording.stopped", "recording.stop_failed"},
      std::nullopt, std::move(probe), /*recording=*/true);
  return open_stream(state, req, std::move(workers), std::move(consumer), std::move(sub), std::move(behavior),
                     std::chrono::seconds(secs));
}

HttpResponse wait_job(GatewayState& state, HttpRequest& req) {
  CORVANE_TRY(q, query_of(req));
  CORVANE_TRY(timeout, query_unsigned(q, "timeout"));
  const std::string id = path_param(req, "id");
  CORVANE_TRY(scope, caller_scope(state, req));
  if (!state.bus) return GatewayError::internal("the event bus is not available");
  auto sub = state.bus->subscribe();  // before the lookup: a terminal event meanwhile still arrives
  CORVANE_TRY(job, state.host().fetch_job(id));
  // An unknown job and one outside the caller's scope get the same answer, so a caller cannot find
  // out that the other job exists.
  if (!job || !scope_allows_meeting(scope, job->meeting_id)) return GatewayError::not_found();
  if (const char* name = job_event_of(job->state)) return one_event_stream(bus_event_to_sse(synthesized(name, id)));
  auto workers = coordinator(state);
  if (!workers) return GatewayError::internal("the wait workers are not available");
  std::string consumer = consumer_key(state, req);
  if (!workers->acquire(consumer)) return too_many_waits();
  const std::uint64_t secs = std::min(timeout.value_or(kJobTimeout), kMaxWaitSeconds);
  std::shared_ptr<const GatewayHost> host_ops = state.host_ops;
  // A failed lookup or a missing job counts as no result, so the wait goes on until an event or
  // the deadline ends it.
  auto probe = [host_ops, id]() -> std::optional<GatewayEvent> {
    auto found = host_ops->fetch_job(id);
    if (!found || !*found) return std::nullopt;
    if (const char* name = job_event_of((*found)->state)) return synthesized(name, id);
    return std::nullopt;
  };
  // The job id is the filter, so only terminal events of this job end the wait.
  auto behavior =
      std::make_unique<BusWait>(open_wait_access(state, req), kJobTerminalEvents, id, std::move(probe), false);
  return open_stream(state, req, std::move(workers), std::move(consumer), std::move(sub), std::move(behavior),
                     std::chrono::seconds(secs));
}

HttpResponse wait_summary_operation(GatewayState& state, HttpRequest& req) {
  CORVANE_TRY(q, query_of(req));
  CORVANE_TRY(timeout_ms, query_unsigned(q, "timeout_ms"));
  const std::string meeting = path_param(req, "id");
  const std::string operation = path_param(req, "operation_id");
  CORVANE_CHECK(require_meeting_in_scope(state, req, meeting));
  if (!state.bus) return GatewayError::internal("the event bus is not available");
  // Subscribed before the operation is read, so a change between that read and the start of the
  // stream is still queued as a wake-up.
  auto sub = state.bus->subscribe();
  if (!state.db) return GatewayError::internal("the app database is not available");
  auto op = resolve_summary_operation(*state.db, meeting, operation);
  if (!op) return GatewayError::not_found();
  auto behavior = std::make_unique<SummaryWait>(open_wait_access(state, req), meeting, operation);
  if (database::summary_operations::is_terminal(op->state)) {
    // The start time is now, so the analytics record a wait of about zero length.
    auto final_event = behavior->terminal_event(*op, SteadyClock::now());
    return one_event_stream(final_event.value_or(Sse{"timeout", "{}"}));
  }
  auto workers = coordinator(state);
  if (!workers) return GatewayError::internal("the wait workers are not available");
  std::string consumer = consumer_key(state, req);
  if (!workers->acquire(consumer)) return too_many_waits();
  std::uint64_t ms = timeout_ms.value_or(kSummaryTimeoutMs);
  // The lower bound turns 0 into 1 ms. A request for 90000 is cut to 60000, and a missing value
  // gives 30000.
  ms = std::clamp<std::uint64_t>(ms, 1, kSummaryMaxTimeoutMs);
  return open_stream(state, req, std::move(workers), std::move(consumer), std::move(sub), std::move(behavior),
                     std::chrono::milliseconds(ms));
}

}  // namespace corvane::gateway::routes
