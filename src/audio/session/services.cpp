/*
 * Wires the services to the process-wide objects and gives callers a fallback for unset hooks: a
 * task without a spawner runs inline, and a wait without a sleeper returns at once.
 */
#include "audio/session/services.hpp"

#include <thread>

#include "audio/session/active_recording.hpp"
#include "audio/session/owner.hpp"
#include "audio/session/session_record.hpp"

namespace corvane::audio::session {

std::shared_ptr<SessionServices> SessionServices::make_default(std::shared_ptr<EventSink> events) {
  auto s = std::make_shared<SessionServices>();
  s->events = std::move(events);
  s->owner = &SessionOwner::global();
  s->session = &RecordingSessionInfo::global();
  s->slot = &CurrentRecordingSlot::global();
  s->sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

// Run inline, the task ends before this returns, so callers must not hold a lock it takes.
void SessionServices::run_detached(std::function<void()> task) const {
  if (spawn)
    spawn(std::move(task));
  else
    task();
}

void SessionServices::wait(std::chrono::milliseconds d) const {
  if (sleep) sleep(d);
}

}  // namespace corvane::audio::session
