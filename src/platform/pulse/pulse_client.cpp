/*
 * Talks to the sound server through one context on a threaded main loop and turns the library's
 * callbacks into blocking calls with a timeout. A query hands the library a callback and a pointer
 * to a result struct on the caller's stack, then waits on that struct's condition variable while
 * the loop thread fills it in. Record streams instead push samples from the loop thread straight
 * to the caller's callbacks. The client and its streams share one Core, so the loop and context
 * last until the final holder is gone. Context and stream calls are made under the loop's lock;
 * the smaller mutexes guard data passed between threads.
 */
#include "platform/pulse/pulse_client.hpp"

#include "platform/pulse/capture_clock.hpp"

#include <pulse/pulseaudio.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace corvane::platform::pulse {

namespace {

using Clock = std::chrono::steady_clock;

// Holds the loop's lock for a scope; a no-op on the loop thread itself,
// where callbacks already run with the lock held.
class LoopLock {
 public:
  // The thread check is made once and kept in held_, so the destructor unlocks exactly when the
  // constructor locked.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop), held_(!pa_threaded_mainloop_in_thread(loop)) {
    if (held_) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (held_) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
  bool held_;
};

// A missing list, an unset key and a value that is not text all become the empty string, because
// building a std::string from a null pointer is undefined.
std::string prop(const pa_proplist* p, const char* key) {
  if (!p) return {};
  const char* v = pa_proplist_gets(p, key);
  return v ? v : "";
}

// The connection is checked first because a stream that fails while the context is down is a
// consequence of that, whatever its own code says. PA_ERR_KILLED, for example, gives DeviceGone on
// a live connection and ConnectionLost when connection_gone is set. Codes without a branch keep
// the default kind Other and still carry the library's text.
Failure failure_of(int err, bool connection_gone) {
  Failure f;
  f.reason = pa_strerror(err);
  if (connection_gone || err == PA_ERR_CONNECTIONTERMINATED)
    f.kind = Failure::Kind::ConnectionLost;
  else if (err == PA_ERR_NOENTITY || err == PA_ERR_KILLED)
    f.kind = Failure::Kind::DeviceGone;
  else if (err == PA_ERR_ACCESS)
    f.kind = Failure::Kind::AccessDenied;
  return f;
}

std::string sample_format_text(pa_sample_format_t f) {
  const char* s = pa_sample_format_to_string(f);
  return s ? s : "";
}

}  // namespace

// Held by the client and by each stream opened from it, so whichever goes last runs ~Core. That
// must not happen on the loop thread, which cannot stop and join itself.
struct PulseClient::Core {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
  // Both flags go from false to true once and are not reset. They are atomic because connected()
  // and wait_until_done read them without taking mu.
  std::atomic<bool> ready{false};
  std::atomic<bool> lost{false};
  std::string lost_reason;

  std::mutex cb_mu;
  ChangeCallback on_change;
  FailureCallback on_lost;

  ~Core() {
    if (!loop) return;
    {
      // The lock covers the context teardown and ends with this block. Stopping the loop joins its
      // thread, and that thread needs the lock to leave its current iteration, so holding it any
      // longer would hang.
      LoopLock lk(loop);
      if (ctx) {
        // Callbacks are removed before the disconnect, which itself moves the context to
        // TERMINATED. Otherwise on_state would run during destruction and report a deliberate
        // close as a lost connection.
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
      }
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  // Callers hold the loop's lock, since the context's error code can change on the loop thread.
  // The null check serves failures that come before a context exists.
  std::string context_error() const {
    return ctx ? pa_strerror(pa_context_errno(ctx)) : std::string("no connection");
  }

  static void on_state(pa_context* c, void* userdata) {
    auto* self = static_cast<Core*>(userdata);
    pa_context_state_t st = pa_context_get_state(c);
    bool lost_now = false;
    Failure failure;
    {
      std::lock_guard lk(self->mu);
      self->state = st;
      if (st == PA_CONTEXT_READY) self->ready = true;
      // Only a context that was once ready can be lost; a failure while connecting is returned by
      // connect() instead. The check of lost keeps a second final state from producing a second
      // report.
      if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && self->ready && !self->lost) {
        self->lost = true;
        failure = failure_of(pa_context_errno(c), true);
        self->lost_reason = failure.reason;
        lost_now = true;
      }
    }
    self->cv.notify_all();
    if (lost_now) {
      FailureCallback cb;
      {
        std::lock_guard lk(self->cb_mu);
        // The callback is copied under cb_mu and called after its release. It may therefore run
        // on_connection_lost itself, which takes the same non-recursive mutex, and the copy stays
        // alive if another thread replaces the stored one meanwhile.
        cb = self->on_lost;
      }
      if (cb) cb(failure);
    }
  }

  static void on_subscription(pa_context*, pa_subscription_event_type_t t, uint32_t idx, void* userdata) {
    auto* self = static_cast<Core*>(userdata);
    ChangeCallback cb;
    {
      std::lock_guard lk(self->cb_mu);
      cb = self->on_change;
    }
    if (!cb) return;
    Facility f = Facility::Other;
    // The event value packs the facility and the kind of change into separate bits, so each is
    // masked out before comparing. A removed source gives Facility::Source and Change::Removed;
    // facilities without a case stay Other, and a plain change keeps the initial Changed.
    switch (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
      case PA_SUBSCRIPTION_EVENT_SINK: f = Facility::Sink; break;
      case PA_SUBSCRIPTION_EVENT_SOURCE: f = Facility::Source; break;
      case PA_SUBSCRIPTION_EVENT_SERVER: f = Facility::Server; break;
      case PA_SUBSCRIPTION_EVENT_CARD: f = Facility::Card; break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: f = Facility::CaptureSession; break;
      default: break;
    }
    Change ch = Change::Changed;
    switch (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
      case PA_SUBSCRIPTION_EVENT_NEW: ch = Change::New; break;
      case PA_SUBSCRIPTION_EVENT_REMOVE: ch = Change::Removed; break;
      default: break;
    }
    cb(f, ch, idx);
  }
};

namespace {

// Waits for `done` (checked under `mu`) until the deadline, giving up early
// when the connection is lost.
template <class Pred>
bool wait_until_done(PulseClient::Core& core, std::mutex& mu, std::condition_variable& cv, Clock::time_point deadline,
                     Pred done) {
  // Must not be entered on the loop thread. That thread delivers the callbacks that make `done`
  // true, so a wait there would block them and run to the deadline.
  std::unique_lock lk(mu);
  while (!done()) {
    if (core.lost) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // A lost connection is signalled on the Core's condition variable, not on this one, so the
    // wait is cut into slices of at most 50 ms to look at core.lost again. With 120 ms left and no
    // wake-up, the slices are about 50, 50 and 20 ms.
    cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  return true;
}

struct ListOp {
  std::mutex mu;
  std::condition_variable cv;
  // One count for each of the three queries list_endpoints sends: server, sinks and sources. It
  // starts at the full number so that a query that finishes early cannot bring it to zero while
  // others are outstanding.
  int pending = 3;
  bool failed = false;
  std::vector<Endpoint> sinks;
  std::vector<Endpoint> sources;
  ServerDefaults defaults;

  void finish_one(bool ok) {
    {
      std::lock_guard lk(mu);
      // Failure is sticky: a later success does not clear it, so one failed query fails the whole
      // listing. The count still drops, which lets the waiter finish without running to the
      // deadline.
      if (!ok) failed = true;
      --pending;
    }
    cv.notify_all();
  }
};

void on_server_info(pa_context*, const pa_server_info* i, void* userdata) {
  auto* op = static_cast<ListOp*>(userdata);
  // A null pointer is how the library reports a failed server query. The lock is confined to this
  // branch because finish_one takes the same mutex again below, and std::mutex is not recursive.
  if (i) {
    std::lock_guard lk(op->mu);
    op->defaults.default_sink = i->default_sink_name ? i->default_sink_name : "";
    op->defaults.default_source = i->default_source_name ? i->default_source_name : "";
  }
  op->finish_one(i != nullptr);
}

void fill_common(Endpoint& e, const pa_proplist* p) {
  e.bus = prop(p, PA_PROP_DEVICE_BUS);
  e.form_factor = prop(p, PA_PROP_DEVICE_FORM_FACTOR);
  e.api = prop(p, PA_PROP_DEVICE_API);
  e.device_class = prop(p, PA_PROP_DEVICE_CLASS);
}

void on_sink_info(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
  auto* op = static_cast<ListOp*>(userdata);
  // The library calls this once per sink with eol at 0, then once more without an entry: positive
  // at the end of the list, negative on error. Two sinks thus mean three calls, and only the last
  // one lowers the pending count.
  if (eol != 0) {
    op->finish_one(eol > 0);
    return;
  }
  if (!i) return;
  // The entry is built before the lock is taken, with every text copied into a std::string,
  // because the library's structure is valid only during this callback.
  Endpoint e;
  e.index = i->index;
  e.name = i->name ? i->name : "";
  e.description = i->description ? i->description : "";
  e.is_output = true;
  e.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
  e.sample_rate = i->sample_spec.rate;
  e.channels = i->sample_spec.channels;
  e.sample_format = sample_format_text(i->sample_spec.format);
  fill_common(e, i->proplist);
  std::lock_guard lk(op->mu);
  op->sinks.push_back(std::move(e));
}

void on_source_info(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  auto* op = static_cast<ListOp*>(userdata);
  if (eol != 0) {
    op->finish_one(eol > 0);
    return;
  }
  if (!i) return;
  Endpoint e;
  e.index = i->index;
  e.name = i->name ? i->name : "";
  e.description = i->description ? i->description : "";
  e.is_output = false;
  // An ordinary source has PA_INVALID_INDEX here; any other value is the index of the sink it
  // monitors.
  e.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  e.monitor_of = i->monitor_of_sink_name ? i->monitor_of_sink_name : "";
  e.sample_rate = i->sample_spec.rate;
  e.channels = i->sample_spec.channels;
  e.sample_format = sample_format_text(i->sample_spec.format);
  fill_common(e, i->proplist);
  std::lock_guard lk(op->mu);
  op->sources.push_back(std::move(e));
}

struct SessionListOp {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool failed = false;
  std::vector<CaptureSession> sessions;
};

void on_source_output_info(pa_context*, const pa_source_output_info* i, int eol, void* userdata) {
  auto* op = static_cast<SessionListOp*>(userdata);
  // The same end-of-list protocol as for sinks and sources, but with one query to wait for, so a
  // flag replaces the count. Entries received before an error stay in the list, and the caller
  // discards them when failed is set.
  if (eol != 0) {
    {
      std::lock_guard lk(op->mu);
      op->done = true;
      op->failed = eol < 0;
    }
    op->cv.notify_all();
    return;
  }
  if (!i) return;
  CaptureSession s;
  s.index = i->index;
  s.source = i->source;
  s.corked = i->corked != 0;
  s.application_name = prop(i->proplist, PA_PROP_APPLICATION_NAME);
  s.process_id = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  s.process_binary = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  s.icon_name = prop(i->proplist, PA_PROP_APPLICATION_ICON_NAME);
  std::lock_guard lk(op->mu);
  op->sessions.push_back(std::move(s));
}

struct SuccessOp {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
};

void on_success(pa_context*, int success, void* userdata) {
  auto* op = static_cast<SuccessOp*>(userdata);
  {
    std::lock_guard lk(op->mu);
    op->done = true;
    // done and ok are set under one lock, so a waiter that sees done also sees the matching
    // result.
    op->ok = success != 0;
  }
  op->cv.notify_all();
}

// Cancels (when unfinished) and releases operations, under the loop's lock.
void release_ops(pa_threaded_mainloop* loop, std::initializer_list<pa_operation*> ops) {
  // Callers pass operations whose callbacks point at a struct on their stack. Taking the lock
  // waits for a callback that is still in progress, and cancelling prevents a later one, so after
  // this call the struct may go out of scope. The order wait, release, read the result must be
  // kept.
  LoopLock lk(loop);
  for (pa_operation* o : ops) {
    if (!o) continue;
    if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_operation_cancel(o);
    pa_operation_unref(o);
  }
}

}  // namespace

// ---- record streams ----

struct RecordStream::Impl {
  // Declared first and so destroyed last: the destructor's use of the loop needs the Core alive
  // even when this stream is its final holder.
  std::shared_ptr<PulseClient::Core> core;
  pa_stream* stream = nullptr;
  std::string source;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  SamplesCallback on_samples;
  CaptureCallback on_block;
  CaptureClock clock;  // loop thread only
  FailureCallback on_failure;
  OverflowCallback on_overflow;

  std::mutex mu;
  std::condition_variable cv;
  int phase = 0;  // 0 connecting, 1 ready, 2 failed
  std::string error;
  bool closing = false;

  ~Impl() {
    if (!stream) return;
    LoopLock lk(core->loop);
    // Under the loop's lock no stream callback is running, and once the callbacks are cleared none
    // starts with a pointer to this object. They are cleared before the disconnect because that
    // changes the stream's state as well.
    closing = true;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    pa_stream_state_t st = pa_stream_get_state(s);
    bool report = false;
    Failure failure;
    {
      std::lock_guard lk(self->mu);
      if (st == PA_STREAM_READY) {
        self->phase = 1;
      } else if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
        pa_context* c = pa_stream_get_context(s);
        // A context that is no longer ready took the stream down with it, so failure_of is told to
        // report ConnectionLost instead of a device problem.
        bool gone = pa_context_get_state(c) != PA_CONTEXT_READY;
        // A stream the server ended without an error of its own lost its device.
        int err = pa_context_errno(c);
        failure = failure_of(st == PA_STREAM_TERMINATED && err == PA_OK ? PA_ERR_KILLED : err, gone);
        // Failures are reported through on_failure once the stream has been ready. Before that,
        // open_stream is still waiting and returns the stored error itself. The test has to come
        // before phase is overwritten with 2, which also keeps a second final state from being
        // reported.
        if (self->phase == 1 && !self->closing) report = true;
        self->phase = 2;
        self->error = failure.reason;
      }
    }
    self->cv.notify_all();
    // Called after mu is released. Reading on_failure without a lock works because open_stream
    // sets it before it installs the stream's callbacks, and it is not changed afterwards.
    if (report && self->on_failure) self->on_failure(failure);
  }

  static void on_overflow_cb(pa_stream*, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    self->clock.mark_lost();
    if (self->on_overflow) self->on_overflow();
  }

  static std::uint64_t monotonic_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  }

  // The capture instant of the block at the stream's read index: the newest
  // data in the stream's buffer was captured the source's latency (plus the
  // transport) ago, and the block sits the buffered length before it.
  static std::uint64_t estimate_capture_ns(pa_stream* s, std::uint64_t now) {
    std::uint64_t back_us = 0;
    // Example: 3840 buffered bytes of 48000 Hz stereo float are 480 frames, or 10000 us. With a
    // source latency of 5000 us and a transport time of 1000 us, the block began 16 ms before now.
    // While no timing information has arrived, the buffered length alone is used.
    if (const pa_sample_spec* ss = pa_stream_get_sample_spec(s)) back_us = pa_bytes_to_usec(pa_stream_readable_size(s), ss);
    if (const pa_timing_info* ti = pa_stream_get_timing_info(s)) back_us += ti->source_usec + ti->transport_usec;
    const std::uint64_t back_ns = back_us * 1000;
    // The values are unsigned, so an offset larger than the clock reading would wrap to a huge
    // time; zero is returned instead.
    return now > back_ns ? now - back_ns : 0;
  }

  std::uint64_t capture_ns_of(pa_stream* s, std::size_t frames) {
    // Set again for every block because open_stream replaces the requested rate with the server's
    // after the stream has started, and blocks can arrive before that.
    clock.set_rate(rate);
    const std::uint64_t now = monotonic_now_ns();
    return clock.place(estimate_capture_ns(s, now), frames, now);
  }

  static void on_read(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const void* data = nullptr;
    size_t nbytes = 0;
    // Several fragments may be waiting by the time this runs, so the loop drains them all. Each
    // peeked block must be dropped before the next peek, or the same block would be returned
    // again.
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &nbytes) < 0) return;
      if (nbytes == 0) return;
      // The fallback to one channel keeps the division below away from zero; with no channels
      // nothing is delivered anyway.
      const std::size_t frame_bytes = sizeof(float) * (self->channels ? self->channels : 1);
      if (!data) {
        // A hole: the server has no data for this stretch.
        self->clock.mark_lost();
        if (self->on_block && self->on_overflow) self->on_overflow();
      } else if (self->channels > 0) {
        // Counts whole frames: 7680 bytes in stereo, at 8 bytes a frame, give 960.
        std::size_t frames = nbytes / frame_bytes;
        if (frames > 0) {
          if (self->on_block) {
            // The capture time is worked out before the drop, while this block still counts in the
            // stream's readable size. Dropping first would make the estimate too late by the
            // length of the block. The samples pointer is valid until the drop as well, so a
            // callback that keeps samples must copy them.
            self->on_block(CaptureBlock{static_cast<const float*>(data), frames, self->channels,
                                        self->capture_ns_of(s, frames)});
          } else if (self->on_samples) {
            self->on_samples(static_cast<const float*>(data), frames, self->channels);
          }
        }
      }
      pa_stream_drop(s);
    }
  }
};

RecordStream::RecordStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
RecordStream::~RecordStream() = default;
const std::string& RecordStream::source() const { return impl_->source; }
std::uint32_t RecordStream::sample_rate() const { return impl_->rate; }
std::uint8_t RecordStream::channels() const { return impl_->channels; }

// ---- client ----

PulseClient::PulseClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
PulseClient::~PulseClient() = default;

Result<std::unique_ptr<PulseClient>> PulseClient::connect(const std::string& app_name,
                                                          std::chrono::milliseconds timeout) {
  auto core = std::make_shared<Core>();
  core->loop = pa_threaded_mainloop_new();
  if (!core->loop) return Error::failed("cannot create the PulseAudio main loop");
  pa_threaded_mainloop_set_name(core->loop, "corvane-pulse");
  if (pa_threaded_mainloop_start(core->loop) < 0)
    return Error::failed("cannot start the PulseAudio main loop");
  {
    // The loop thread is already running, so the context is set up under its lock. An error return
    // leaves this block first, and the Core is destroyed with the lock released.
    LoopLock lk(core->loop);
    pa_proplist* pl = pa_proplist_new();
    pa_proplist_sets(pl, PA_PROP_APPLICATION_NAME, app_name.c_str());
    pa_proplist_sets(pl, PA_PROP_APPLICATION_ID, "com.brannock.corvanepro");
    core->ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(core->loop), app_name.c_str(), pl);
    pa_proplist_free(pl);
    if (!core->ctx) return Error::failed("cannot create a PulseAudio context");
    pa_context_set_state_callback(core->ctx, &Core::on_state, core.get());
    if (pa_context_connect(core->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return Error::unavailable(std::string("cannot connect to the sound server: ") +
                                                           core->context_error());
  }
  // Waits on mu without the loop's lock; the loop thread needs that lock to make progress and run
  // on_state.
  std::unique_lock lk(core->mu);
  bool settled = core->cv.wait_for(lk, timeout, [&] {
    return core->state == PA_CONTEXT_READY || core->state == PA_CONTEXT_FAILED ||
           core->state == PA_CONTEXT_TERMINATED;
  });
  pa_context_state_t st = core->state;
  // mu is released before the loop's lock is taken below. on_state takes them in the opposite
  // order, loop lock first, so holding mu here could deadlock.
  lk.unlock();
  if (!settled) return Error::timed_out("timed out connecting to the sound server");
  if (st != PA_CONTEXT_READY) {
    std::string err;
    {
      LoopLock ll(core->loop);
      err = core->context_error();
    }
    return Error::unavailable("cannot connect to the sound server: " + err);
  }
  return std::unique_ptr<PulseClient>(new PulseClient(core));
}

bool PulseClient::connected() const { return core_->ready && !core_->lost; }

Result<EndpointList> PulseClient::list_endpoints(std::chrono::milliseconds timeout) {
  if (!connected()) return Error::unavailable("not connected to the sound server");
  ListOp op;
  pa_operation *o1 = nullptr, *o2 = nullptr, *o3 = nullptr;
  {
    LoopLock lk(core_->loop);
    // All three requests are queued under one hold of the lock, so no callback touches op until
    // the pointers have been checked.
    o1 = pa_context_get_server_info(core_->ctx, &on_server_info, &op);
    o2 = pa_context_get_sink_info_list(core_->ctx, &on_sink_info, &op);
    o3 = pa_context_get_source_info_list(core_->ctx, &on_source_info, &op);
    if (!o1 || !o2 || !o3) {
      std::string err = core_->context_error();
      // Requests that were accepted still point at op, which is about to go out of scope, so they
      // are cancelled before returning.
      for (pa_operation* o : {o1, o2, o3})
        if (o) {
          pa_operation_cancel(o);
          pa_operation_unref(o);
        }
      return Error::failed("sound server query failed: " + err);
    }
  }
  bool done = wait_until_done(*core_, op.mu, op.cv, Clock::now() + timeout, [&] { return op.pending == 0; });
  release_ops(core_->loop, {o1, o2, o3});
  if (!done)
    return Error::failed(core_->lost ? "connection to the sound server lost"
                                                     : "timed out listing audio devices");
  std::lock_guard lk(op.mu);
  if (op.failed) {
    LoopLock ll(core_->loop);
    return Error::failed("sound server query failed: " + core_->context_error());
  }
  EndpointList out;
  out.defaults = op.defaults;
  out.endpoints = std::move(op.sinks);
  for (auto& s : op.sources) out.endpoints.push_back(std::move(s));
  return out;
}

Result<std::vector<CaptureSession>> PulseClient::list_capture_sessions(std::chrono::milliseconds timeout) {
  if (!connected()) return Error::unavailable("not connected to the sound server");
  SessionListOp op;
  pa_operation* o = nullptr;
  {
    LoopLock lk(core_->loop);
    o = pa_context_get_source_output_info_list(core_->ctx, &on_source_output_info, &op);
    if (!o) return Error::failed("sound server query failed: " + core_->context_error());
  }
  bool done = wait_until_done(*core_, op.mu, op.cv, Clock::now() + timeout, [&] { return op.done; });
  release_ops(core_->loop, {o});
  if (!done)
    return Error::failed(core_->lost ? "connection to the sound server lost" : "timed out listing record streams");
  std::lock_guard lk(op.mu);
  if (op.failed) {
    LoopLock ll(core_->loop);
    return Error::failed("sound server query failed: " + core_->context_error());
  }
  return std::move(op.sessions);
}

Result<bool> PulseClient::subscribe(ChangeCallback callback, std::chrono::milliseconds timeout, Watched watched) {
  if (!connected()) return Error::unavailable("not connected to the sound server");
  {
    // Stored before the subscription is requested, so the first event already finds the new
    // callback. cb_mu is released before the loop's lock is taken, because on_subscription takes
    // cb_mu with that lock held.
    std::lock_guard lk(core_->cb_mu);
    core_->on_change = std::move(callback);
  }
  SuccessOp op;
  pa_operation* o = nullptr;
  {
    LoopLock lk(core_->loop);
    pa_context_set_subscribe_callback(core_->ctx, &Core::on_subscription, core_.get());
    auto mask = watched == Watched::CaptureSessions
                    ? PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT
                    : static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
    o = pa_context_subscribe(core_->ctx, mask, &on_success, &op);
    if (!o) return Error::failed("subscribe failed: " + core_->context_error());
  }
  bool done = wait_until_done(*core_, op.mu, op.cv, Clock::now() + timeout, [&] { return op.done; });
  release_ops(core_->loop, {o});
  if (!done) return Error::timed_out("timed out subscribing to sound server changes");
  if (!op.ok) {
    LoopLock ll(core_->loop);
    return Error::failed("subscribe failed: " + core_->context_error());
  }
  return true;
}

void PulseClient::on_connection_lost(FailureCallback callback) {
  // on_state reads this callback at the moment of the loss. One stored after that is not called
  // for it, so a caller who sets it late should also check connected().
  std::lock_guard lk(core_->cb_mu);
  core_->on_lost = std::move(callback);
}

Result<std::unique_ptr<RecordStream>> PulseClient::open_record_stream(const RecordOptions& options,
                                                                      SamplesCallback on_samples,
                                                                      FailureCallback on_failure,
                                                                      std::chrono::milliseconds timeout) {
  // The null third argument makes on_read take its plain samples branch; open_capture_stream
  // leaves the samples callback null instead.
  return open_stream(options, std::move(on_samples), nullptr, std::move(on_failure), timeout);
}

Result<std::unique_ptr<RecordStream>> PulseClient::open_capture_stream(const RecordOptions& options,
                                                                       CaptureCallback on_block,
                                                                       FailureCallback on_failure,
                                                                       std::chrono::milliseconds timeout) {
  return open_stream(options, nullptr, std::move(on_block), std::move(on_failure), timeout);
}

Result<std::unique_ptr<RecordStream>> PulseClient::open_stream(const RecordOptions& options, SamplesCallback on_samples,
                                                               CaptureCallback on_block, FailureCallback on_failure,
                                                               std::chrono::milliseconds timeout) {
  if (!connected()) return Error::unavailable("not connected to the sound server");
  if (options.channels == 0 || options.channels > PA_CHANNELS_MAX || options.sample_rate == 0)
    return Error::failed("invalid stream format");
  auto impl = std::make_unique<RecordStream::Impl>();
  impl->core = core_;
  impl->source = options.source;
  impl->rate = options.sample_rate;
  impl->channels = options.channels;
  impl->on_samples = std::move(on_samples);
  impl->on_block = std::move(on_block);
  impl->on_failure = std::move(on_failure);
  impl->on_overflow = options.on_overflow;
  {
    LoopLock lk(core_->loop);
    pa_sample_spec spec{};
    // Must stay native-endian float, because on_read casts the received bytes to const float*
    // without converting.
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = options.sample_rate;
    spec.channels = options.channels;
    impl->stream = pa_stream_new(core_->ctx, options.stream_name.c_str(), &spec, nullptr);
    if (!impl->stream) return Error::failed("cannot create a record stream: " + core_->context_error());
    // The library keeps this raw pointer. It remains valid when the unique_ptr is later moved into
    // the RecordStream, since the Impl itself stays where it is on the heap.
    pa_stream_set_state_callback(impl->stream, &RecordStream::Impl::on_state, impl.get());
    pa_stream_set_read_callback(impl->stream, &RecordStream::Impl::on_read, impl.get());
    if (impl->on_overflow) pa_stream_set_overflow_callback(impl->stream, &RecordStream::Impl::on_overflow_cb, impl.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // The fragment length is converted to bytes: 20 ms of 16000 Hz mono float is 320 frames of 4
    // bytes, or 1280. The fields set to -1 leave the choice to the server.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(options.fragment_ms * PA_USEC_PER_MSEC, &spec));
    int flags = PA_STREAM_ADJUST_LATENCY;
    // Capture instants use the source's latency, which the server keeps current.
    if (impl->on_block) flags |= PA_STREAM_AUTO_TIMING_UPDATE;
    if (!options.allow_move) flags |= PA_STREAM_DONT_MOVE;
    // A null device name lets the server pick its default source.
    const char* dev = options.source.empty() ? nullptr : options.source.c_str();
    if (pa_stream_connect_record(impl->stream, dev, &attr, static_cast<pa_stream_flags_t>(flags)) < 0)
      return Error::failed("cannot open a record stream: " + core_->context_error());
  }
  bool done =
      wait_until_done(*core_, impl->mu, impl->cv, Clock::now() + timeout, [&] { return impl->phase != 0; });
  if (!done) return Error::timed_out("timed out opening a record stream");
  {
    std::lock_guard lk(impl->mu);
    if (impl->phase != 1) return Error::failed("cannot open a record stream: " + impl->error);
  }
  {
    LoopLock lk(core_->loop);
    // The accepted format replaces the requested one, so the accessors and on_read use what is
    // really delivered. on_read reads these fields on the loop thread, hence the lock.
    if (const pa_sample_spec* ss = pa_stream_get_sample_spec(impl->stream)) {
      impl->rate = ss->rate;
      impl->channels = ss->channels;
    }
  }
  return std::unique_ptr<RecordStream>(new RecordStream(std::move(impl)));
}

}  // namespace corvane::platform::pulse
