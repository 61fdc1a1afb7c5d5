/*
 * Delivers webhook events over HTTP from a small pool of worker threads, with retries and a cap on
 * concurrent network work. submit queues a delivery; its first step checks and pins the target,
 * writes the delivery row and signs the body, and each later step is one send. A step returns the
 * wait before the next one, or nothing when the delivery has ended, so no thread sleeps between
 * attempts. The queue, the in-flight count and the stop flag are shared under the core mutex,
 * which is released while steps, tasks and callbacks run.
 */
#include "gateway/webhooks/delivery.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "gateway/egress_consent.hpp"
#include "gateway/runtime_state.hpp"
#include "gateway/token_store.hpp"
#include "gateway/util.hpp"
#include "gateway/webhooks/envelope.hpp"

namespace corvane::gateway::webhooks {

using namespace std::chrono_literals;

// Waits between attempts, not attempts: five entries allow six sends, spread over at least 31
// seconds of waiting.
const Schedule& event_retry_schedule() {
  static const Schedule s = {1000ms, 2000ms, 4000ms, 8000ms, 16000ms};
  return s;
}

// Three flags must be on and webhooks_off must be off. Each is loaded on its own, so the answer
// holds only for the moment; attempt asks again before every send.
bool webhooks_door_open() {
  auto& f = runtime_flags();
  return f.api_enabled.load() && f.webhooks_active.load() && f.gateway_running.load() && !f.webhooks_off.load();
}

namespace {
void usage_event(const WebhookUsage& usage, const std::string& name, const std::map<std::string, std::string>& props) {
  if (!usage.track_event) return;
  // Whatever the tracking callback throws is dropped, so usage reporting cannot end a delivery or
  // a worker thread.
  try {
    usage.track_event(name, props);
  } catch (...) {
  }
}

void track_delivery_failed(const WebhookUsage& usage, const std::string& webhook_id) {
  if (usage.delivery_failed) usage.delivery_failed(webhook_id);
}

void track_outcome(const WebhookUsage& usage, const std::string& outcome, std::int64_t attempts) {
  usage_event(usage, "automation_delivery_outcome",
              {{"channel", "webhook"}, {"outcome", outcome}, {"attempt", std::to_string(attempts)}});
}
}  // namespace

void track_webhook_events_dropped(const WebhookUsage& usage, std::uint64_t n) {
  if (usage.events_dropped) usage.events_dropped(n);
}

// State of one delivery between its steps. Only the worker that took it from the queue touches it,
// so the fields need no lock. `started` means a delivery row exists to be finalized, and
// `finished` that its final status has been settled.
struct DeliveryRunner::Delivery {
  WebhookSubscription sub;
  GatewayEvent event;
  AllowList snapshot;
  Schedule schedule;
  std::function<void()> done;
  bool started = false;
  std::string url;  // the subscription URL as parsed
  std::optional<UrlTarget> target;
  IpAddress pinned;
  std::string delivery_id;
  std::string body, timestamp, signature;
  std::int64_t allowed = 1;
  std::int64_t sent = 0;
  std::optional<long> last_status;
  bool finished = false;
};

DeliveryRunner::DeliveryRunner(DeliveryHooks hooks, std::size_t threads, SteadyClock clock)
    : hooks_(std::move(hooks)), clock_(std::move(clock)) {
  // A released permit may let a waiting step run. Locking before notifying
  // keeps the wake-up from falling between a worker's look and its wait.
  permit_listener_ = egress_permits().add_listener([weak = std::weak_ptr<Core>(core_)] {
    if (auto core = weak.lock()) {
      { std::lock_guard lk(core->mu); }
      core->cv.notify_all();
    }
  });
  // Threads start last, when the listener and all members are ready. A request for zero threads
  // still gives one, or nothing queued would ever run.
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
}

DeliveryRunner::~DeliveryRunner() {
  stop();
  egress_permits().remove_listener(permit_listener_);
}

// The allow list is fixed here for the target check in start; gate reads the current one before
// each send. Without any list an empty one is used, so start can dereference it. `done` runs once
// the delivery ends for any reason.
void DeliveryRunner::submit(WebhookSubscription subscription, GatewayEvent event, AllowList snapshot,
                            Schedule schedule, std::function<void()> done) {
  auto d = std::make_shared<Delivery>();
  d->sub = std::move(subscription);
  d->event = std::move(event);
  if (!snapshot) snapshot = hooks_.allowlist ? hooks_.allowlist() : allowlist_snapshot();
  d->snapshot = snapshot ? std::move(snapshot) : std::make_shared<const std::vector<std::string>>();
  d->schedule = std::move(schedule);
  d->done = std::move(done);
  {
    std::lock_guard lk(core_->mu);
    if (!stopping_) {
      ++in_flight_;
      queue_.push_back({now(), std::move(d), {}});
      // A null pointer below means the queue took the delivery; otherwise the runner was stopping.
      d = nullptr;
    }
  }
  // Stopped: nothing will be delivered, but whoever waits for the end hears of it.
  if (d) {
    if (d->done) d->done();
    return;
  }
  core_->cv.notify_all();
}

// Shares the queue and the permits with deliveries. The task runs exactly once, on a worker with a
// permit or, after a stop, with none, so it must handle an empty permit.
void DeliveryRunner::submit_task(PermitTask task) {
  {
    std::lock_guard lk(core_->mu);
    if (!stopping_) {
      ++in_flight_;
      queue_.push_back({now(), nullptr, std::move(task)});
      task = nullptr;
    }
  }
  if (task) {
    task(std::nullopt);  // stopped: no permit will come
    return;
  }
  core_->cv.notify_all();
}

// Counts deliveries and tasks that are running or queued, including those waiting for a retry;
// queued leaves out the running ones.
std::size_t DeliveryRunner::in_flight() const {
  std::lock_guard lk(core_->mu);
  return in_flight_;
}

std::size_t DeliveryRunner::queued() const {
  std::lock_guard lk(core_->mu);
  return queue_.size();
}

// Makes the workers look at the queue again. Passing through the mutex first means that a worker
// which has just looked is already waiting when the notification comes.
void DeliveryRunner::poke() {
  { std::lock_guard lk(core_->mu); }
  core_->cv.notify_all();
}

// Steps already running are waited for, then whatever was still queued is closed on the calling
// thread, so the database must still be alive. Must not be called from a task or a `done` callback
// on a worker, which would then join itself.
void DeliveryRunner::stop() {
  std::vector<Item> waiting;
  {
    std::lock_guard lk(core_->mu);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    // Emptied under the same lock that sets the flag, so no worker can take these items and no
    // later submit can add to them.
    waiting.swap(queue_);
  }
  core_->cv.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  for (auto& item : waiting) {
    if (item.task) {
      item.task(std::nullopt);
      continue;
    }
    Delivery& d = *item.delivery;
    // A delivery that never started has no row to finalize; its `done` is still called.
    if (d.started) finish(d, "skipped", "suppressed");
    if (d.done) d.done();
  }
  std::lock_guard lk(core_->mu);
  // The items swept out above were never counted down one by one.
  in_flight_ = 0;
}

void DeliveryRunner::work() {
  using namespace std::chrono;
  std::unique_lock lk(core_->mu);
  for (;;) {
    if (stopping_) return;
    // Every step of a delivery and every task does network work: the
    // earliest due one runs when a permit is free now, and otherwise it stays
    // queued (a release wakes us) rather than holding a thread.
    const auto t = now();
    std::optional<std::size_t> earliest;
    std::optional<steady_clock::time_point> next_due;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      if (queue_[i].due <= t) {
        // The strict comparison lets the entry nearer the front win when two are due at the same
        // time.
        if (!earliest || queue_[i].due < queue_[*earliest].due) earliest = i;
      } else if (!next_due || queue_[i].due < *next_due) {
        next_due = queue_[i].due;
      }
    }
    std::optional<std::size_t> chosen;
    std::optional<PermitPool::Permit> permit;
    if (earliest) {
      if (auto p = egress_permits().try_acquire()) {
        permit.emplace(std::move(*p));
        chosen = earliest;
      }
    }
    if (!chosen) {
      // Reached when nothing is due or when a due item got no permit. A later item sets a time
      // limit; otherwise only a notification, such as a released permit, ends the wait.
      if (next_due) {
        // Short slices: a test clock may move without waking us.
        auto wait = *next_due - t;
        core_->cv.wait_for(lk, clock_ ? std::min<steady_clock::duration>(wait, 50ms) : wait);
      } else {
        core_->cv.wait(lk);
      }
      continue;
    }
    Item item = std::move(queue_[*chosen]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*chosen));
    lk.unlock();
    if (item.task) {
      item.task(std::move(permit));
      // Cleared before relocking, so that whatever the task captured is destroyed without the
      // mutex held.
      item.task = nullptr;
      lk.lock();
      --in_flight_;
      continue;
    }
    auto& d = item.delivery;
    auto wait = step(*d, std::move(permit));
    lk.lock();
    if (wait && !stopping_) {
      // The wait counts from the end of the step, so a slow request pushes the next attempt back
      // by its own duration.
      queue_.push_back({now() + *wait, std::move(d), {}});
      core_->cv.notify_all();
      continue;
    }
    if (wait) {  // stopping while it was running: it ends as skipped
      lk.unlock();
      finish(*d, "skipped", "suppressed");
      lk.lock();
    }
    // Counted down before `done`, so the callback no longer sees this delivery in in_flight.
    --in_flight_;
    if (d->done) {
      // The callback may submit again or read the counters, which take the same mutex and would
      // deadlock if it were held.
      lk.unlock();
      d->done();
      lk.lock();
    }
  }
}

std::optional<std::chrono::milliseconds> DeliveryRunner::step(Delivery& d, std::optional<PermitPool::Permit> permit) {
  if (!d.started) return start(d, std::move(permit));
  return attempt(d, std::move(permit));
}

// Prepares the delivery and sends nothing. Returns a zero wait when ready, so the first attempt
// goes through the queue and takes its own permit. A closed door ends it with no delivery row,
// while a refused target leaves a row marked "blocked" with 0 attempts.
std::optional<std::chrono::milliseconds> DeliveryRunner::start(Delivery& d, std::optional<PermitPool::Permit> permit) {
  const std::string& id = d.sub.id;
  if (!hooks_.door_open()) {
    CV_DEBUG(kDeliveryLog,
             "webhook delivery: egress disabled (runtime kill-switch); skipping delivery for webhook {} event {}", id,
             d.event.event);
    usage_event(hooks_.usage, "automation_egress_decision", {{"decision", "denied_kill_switch"}});
    return std::nullopt;
  }
  // Target check, holding the step's permit: resolve once, judge every
  // address, pin the first.
  std::optional<std::string> reason;
  {
    auto parsed = boost::urls::parse_absolute_uri(d.sub.url);
    d.target = parse_url_target(d.sub.url);
    if (!parsed) {
      reason = "invalid url: " + parsed.error().message();
    } else if (port_out_of_range(d.sub.url)) {
      reason = "invalid url: port out of range";
    } else if (!d.target) {
      reason = "url has no host";
    } else if (!d.target->has_port) {
      reason = "url has no resolvable port";
    } else {
      // A literal IP takes the same path as a name, in its normalized spelling, so both are judged
      // by the same check below.
      std::string host = d.target->ip ? d.target->ip->to_string() : d.target->host;
      auto resolved = resolve_host(host, d.target->port, hooks_.resolve_limit);
      if (!resolved) {
        const ResolveFailure& f = resolved.error();
        reason =
            f.timed_out
                ? "dns resolution timed out after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(hooks_.resolve_limit).count()) +
                      "s"
                : "dns resolution failed: " + f.message;
      } else {
        auto& addrs = *resolved;
        if (addrs.empty()) reason = "dns resolution returned no addresses";
        for (const auto& ip : addrs) {
          if (address_refused(*d.target, ip, *d.snapshot)) {
            reason = "resolved IP " + ip.to_string() + " is loopback/private/link-local/unspecified/multicast";
            break;
          }
        }
        if (!reason) {
          d.pinned = addrs.front();
          // Tried before any attempt is counted; a client that cannot be built ends in the same
          // blocked branch.
          if (auto client = shared_http_client(); !client.ok())
            reason = "failed to build pinned client: " + client.error().message;
        }
      }
    }
  }
  permit.reset();  // the database work below holds none
  GatewayDb& db = *hooks_.db;
  if (reason) {
    std::string origin = webhook_target_host(d.sub.url).value_or("<unparseable-url>");
    CV_WARN(kDeliveryLog, "webhook delivery: blocked SSRF-risk target for webhook {} ({}): {}", id, origin, *reason);
    usage_event(hooks_.usage, "automation_egress_decision", {{"decision", "denied_private_address"}});
    track_delivery_failed(hooks_.usage, id);
    auto row = insert_pending_delivery(db, id, d.event.event);
    if (!row.ok()) {
      CV_ERROR(kDeliveryLog, "webhook delivery: failed to insert pending delivery row for a blocked target: {}",
               row.error().message);
      return std::nullopt;
    }
    if (auto f = finalize_delivery(db, *row, "blocked", 0, std::nullopt); !f.ok())
      CV_ERROR(kDeliveryLog, "webhook delivery: failed to finalize blocked delivery row: {}", f.error().message);
    track_outcome(hooks_.usage, "suppressed", 0);
    return std::nullopt;
  }
  auto row = insert_pending_delivery(db, id, d.event.event);
  if (!row.ok()) {
    CV_ERROR(kDeliveryLog, "webhook delivery: failed to insert pending delivery row: {}", row.error().message);
    track_delivery_failed(hooks_.usage, id);
    return std::nullopt;
  }
  d.delivery_id = *row;
  // From here on a row is pending, so every way out must finalize it; stop and work rely on this
  // flag or on the returned wait to do so.
  d.started = true;
  d.timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count());
  try {
    d.body = serialize_envelope(build_webhook_payload(d.event, d.delivery_id));
  } catch (const std::exception& e) {
    CV_ERROR(kDeliveryLog, "webhook delivery: failed to serialize payload: {}", e.what());
    if (auto f = finalize_delivery(db, d.delivery_id, "failed", 0, std::nullopt); !f.ok())
      CV_ERROR(kDeliveryLog, "webhook delivery: failed to finalize delivery row: {}", f.error().message);
    track_delivery_failed(hooks_.usage, id);
    d.finished = true;
    return std::nullopt;
  }
  // Time stamp, body and signature are made once, so every retry sends identical bytes under the
  // same signature.
  d.signature = sign_webhook_payload(d.sub.hmac_secret, d.timestamp, d.body);
  // At-most-once gets a single send and ignores the schedule. Otherwise each wait adds one send to
  // the first: 5 waits make 6.
  d.allowed = d.sub.delivery_mode == "at-most-once" ? 1 : static_cast<std::int64_t>(d.schedule.size()) + 1;
  return std::chrono::milliseconds(0);  // the first attempt, once a permit is free
}

// Asks everything that may have changed since start or the last attempt: the flags, the current
// allow list and the owner's state. The pinned address is judged, without a new DNS lookup. A
// token with no consumer also counts as ConsumerOff.
DeliveryRunner::Gate DeliveryRunner::gate(const Delivery& d) const {
  if (!hooks_.door_open()) return Gate::Closed;
  auto list = hooks_.allowlist ? hooks_.allowlist() : allowlist_snapshot();
  if (pinned_target_refused(d.sub.url, d.pinned, list ? *list : std::vector<std::string>{})) return Gate::Closed;
  if (consumer_state_for_token(*hooks_.db, d.sub.owner_token_id) != ConsumerState::Active) return Gate::ConsumerOff;
  return Gate::Open;
}

// One send with its verdict. A closed gate ends the delivery as skipped without counting an
// attempt, and it is not retried.
std::optional<std::chrono::milliseconds> DeliveryRunner::attempt(Delivery& d,
                                                                  std::optional<PermitPool::Permit> permit) {
  auto refused = [&](Gate g) {
    // Given back before finish writes to the database, so the permit covers network work only.
    permit.reset();
    if (g == Gate::ConsumerOff)
      CV_INFO(kDeliveryLog, "webhook delivery: the consumer behind webhook {} was switched off mid-delivery; skipped",
              d.sub.id);
    finish(d, "skipped", "suppressed");
    return std::nullopt;
  };
  // The gate is judged with the permit in hand, right before the send.
  {
    if (auto g = gate(d); g != Gate::Open) return refused(g);
    // Counted before the request, so an attempt that gets no answer still uses up one of the
    // allowed sends.
    ++d.sent;
    corvane::HttpRequest req;
    req.method = "POST";
    req.url = d.sub.url;
    req.headers = {{kSignatureHeader, "sha256=" + d.signature},
                   {kTimestampHeader, d.timestamp},
                   {"Content-Type", "application/json"}};
    req.body = d.body;
    // Connects to the address that was checked instead of resolving the name again, since a second
    // DNS answer could differ from the one judged.
    req.connect_address = d.pinned.to_string();
    // A redirect could lead to a host that was never checked. A 3xx answer therefore counts as a
    // failed attempt.
    req.follow_redirects = false;
    req.timeout = hooks_.request_limit;
    auto client = shared_http_client();
    std::optional<long> status;
    if (client.ok()) {
      auto resp = (*client)->send(req);
      if (resp.ok()) status = resp->status;
    }
    // Overwritten each time, even with nothing: a timeout after a 500 leaves no status code for
    // the row.
    d.last_status = status;
  }
  permit.reset();  // released as soon as the answer or the failure is in
  if (d.last_status && *d.last_status >= 200 && *d.last_status <= 299) {
    finish(d, "success", "delivered");
    return std::nullopt;
  }
  if (d.sent >= d.allowed) {
    track_delivery_failed(hooks_.usage, d.sub.id);
    finish(d, "failed", "dropped_after_retries");
    return std::nullopt;
  }
  // In range because sent is below allowed here. After the first failed send the index is 0, a
  // wait of 1000 ms in the default schedule; after the fifth it is 4, or 16000 ms.
  return d.schedule[static_cast<std::size_t>(d.sent - 1)];
}

// Writes the final row and the usage outcome at most once; later calls return at the flag. Needs
// delivery_id, so it may be called only after start has inserted the row.
void DeliveryRunner::finish(Delivery& d, const std::string& status, const std::string& outcome) {
  if (d.finished) return;
  d.finished = true;
  // Without a send there is no status code to store, as when the gate closes before the first
  // attempt.
  std::optional<long> code = d.sent > 0 ? d.last_status : std::nullopt;
  if (auto f = finalize_delivery(*hooks_.db, d.delivery_id, status, d.sent, code); !f.ok())
    CV_ERROR(kDeliveryLog, "webhook delivery: failed to finalize delivery row: {}", f.error().message);
  track_outcome(hooks_.usage, outcome, d.sent);
}

// Builds an event in memory and queues nothing; the caller has to submit it. occurred_at is Unix
// time in whole seconds written as decimal text, not RFC 3339.
GatewayEvent build_test_event(const std::string& name, std::optional<std::string> id,
                              std::optional<std::string> message, std::optional<bool> still_recording) {
  GatewayEvent e;
  e.event = name;
  e.occurred_at = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  e.resource_id = std::move(id);
  e.message = std::move(message);
  e.sequence = next_event_sequence();
  e.still_recording = still_recording;
  return e;
}

}  // namespace corvane::gateway::webhooks
