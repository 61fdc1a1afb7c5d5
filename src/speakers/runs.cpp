/*
 * Decides which diarization of a meeting may run and which may store its result. The registry
 * hands out claims, while run numbers and per-meeting write locks live in one Fence shared by the
 * tickets. A run takes its ticket before the slow work and asks for the write lock at the end,
 * when its number is compared with the newest. Failure texts are also shortened here for display.
 */
#include "speakers/runs.hpp"

#include <algorithm>

#include "speakers/models.hpp"

namespace corvane::speakers {

namespace {

// The lock map holds weak pointers, so a meeting's mutex lives only as long as some caller holds
// it.
struct Fence {
  std::mutex mu;
  std::map<std::string, std::uint64_t> latest;                     // guarded by mu
  std::map<std::string, std::weak_ptr<std::mutex>> write_locks;    // guarded by mu
  std::uint64_t next = 1;                                          // guarded by mu
  static Fence& instance() {
    static Fence f;
    return f;
  }
  std::shared_ptr<std::mutex> write_lock(const std::string& meeting_id) {
    std::lock_guard lk(mu);
    // Forget locks nobody holds any more.
    for (auto it = write_locks.begin(); it != write_locks.end();)
      it = it->second.expired() ? write_locks.erase(it) : std::next(it);
    // Callers that overlap on a meeting must get the same mutex, so a live one is reused. It is
    // returned unlocked: mu is free again before anyone waits on it, so one meeting's long write
    // does not block the others.
    auto& w = write_locks[meeting_id];
    auto m = w.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      w = m;
    }
    return m;
  }
};

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

RunRegistry& RunRegistry::instance() {
  static RunRegistry r;
  return r;
}

Result<CancelFlag> RunRegistry::claim(const std::string& meeting_id) {
  std::lock_guard lk(mu_);
  if (claims_.count(meeting_id)) return Error::conflict("diarization already running for meeting " + meeting_id);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  claims_[meeting_id] = flag;
  return flag;
}

void RunRegistry::release(const std::string& meeting_id, const CancelFlag& flag) {
  std::lock_guard lk(mu_);
  auto it = claims_.find(meeting_id);
  if (it != claims_.end() && it->second == flag) claims_.erase(it);
}

bool RunRegistry::cancel(const std::string& meeting_id) {
  std::lock_guard lk(mu_);
  auto it = claims_.find(meeting_id);
  if (it == claims_.end()) return false;
  // The claim stays until its release, so a new claim still gets the conflict after a cancel.
  it->second->store(true);
  return true;
}

void RunRegistry::cancel_all() {
  std::lock_guard lk(mu_);
  for (auto& [id, flag] : claims_) flag->store(true);
}

RunTicket RunTicket::begin(const std::string& meeting_id) {
  auto& f = Fence::instance();
  std::lock_guard lk(f.mu);
  RunTicket t;
  t.meeting_id_ = meeting_id;
  t.id_ = f.next++;
  f.latest[meeting_id] = t.id_;
  return t;
}

bool RunTicket::superseded() const {
  auto& f = Fence::instance();
  std::lock_guard lk(f.mu);
  auto it = f.latest.find(meeting_id_);
  return it != f.latest.end() && it->second != id_;
}

Result<std::unique_ptr<RunTicket::WriteLock>> RunTicket::lock_for_write(const CancelFlag& cancel) const {
  // The cancel and number checks come after the wait for the lock, because either can change
  // meanwhile: if run 5 begins while run 4 waits here, run 4 is refused.
  auto lock = std::make_unique<WriteLock>(Fence::instance().write_lock(meeting_id_));
  if (cancel && cancel->load()) return Error::cancelled("speaker diarization cancelled");
  if (superseded())
    return Error::cancelled("speaker diarization superseded by a newer run for meeting " + meeting_id_ +
                            "; its results were not written");
  return lock;
}

std::unique_ptr<RunTicket::WriteLock> lock_meeting_writes(const std::string& meeting_id) {
  return std::make_unique<RunTicket::WriteLock>(Fence::instance().write_lock(meeting_id));
}

std::atomic<std::uint64_t>& active_diarizations() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

std::string classify_diarization_failure(const std::string& error_text) {
  // The model check's sentence already says what is wrong and what to do.
  if (is_models_status_message(error_text)) return error_text;
  const std::string t = ascii_lower(error_text);
  // The words must be lower case, as t is. Missing audio is tested first: "meeting folder has no
  // audio file" gives the audio message, not the folder one.
  auto has = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return t.find(w) != std::string::npos; });
  };
  // The service's own texts for missing audio ("no meeting audio file found
  // in ...", "... only per-track audio ...") count as missing audio too.
  if (has({"no audio file", "audio path", "no meeting audio file", "only per-track audio"}))
    return "Recording audio missing for this meeting";
  if (has({"meeting folder", "recording folder"})) return "Recording folder missing for this meeting";
  if (has({"missing diarization model", "model file"})) return "Diarization models missing. Reinstall the app to restore them.";
  return "Diarization failed: " + error_text;
}

}  // namespace corvane::speakers
