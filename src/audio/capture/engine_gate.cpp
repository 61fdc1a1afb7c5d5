/*
 * Polls, snapshots, unloads and reloads the local engines around batch job pauses and the start of
 * a recording. Both pause functions write one snapshot cell per job kind and the reload takes its
 * content out again, so a resume brings back only what was recorded there. SESSION_PHASE is only
 * read, to learn whether a recording runs or starts. The two waits are polling loops with a
 * steady-clock deadline. The last function stands apart and picks a provider's API key.
 */
#include "audio/capture/engine_gate.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "core/log.hpp"
#include "core/process_flags.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kTarget = "app_lib::audio::common";
using transcription::LocalEngineKind;
using Clock = std::chrono::steady_clock;

bool capture_live() { return (SESSION_PHASE.load() & kSessionRecordingFlag) != 0; }
bool start_in_flight() { return (SESSION_PHASE.load() & kSessionStartInFlightFlag) != 0; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string debug_optional(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }
std::string debug_optional(const std::optional<bool>& v) {
  return v ? std::string("Some(") + (*v ? "true" : "false") + ")" : "None";
}

// Works on code points, since a space outside ASCII takes several bytes. next_code_point must
// advance pos, or the loop would not end; an empty string has no visible text.
bool has_visible_text(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (!text::is_unicode_space(text::next_code_point(s, pos))) return true;
  return false;
}

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void wait_for_local_engine_idle(const jobs::WorkerControl& workers, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + timeout;
  bool announced = false;
  // A job counts as unparked from the request to pause until it reports itself parked; a job
  // nobody asked to pause does not hold up the wait here.
  auto unparked = [&workers](jobs::JobKind kind) {
    const auto& f = workers.of(kind);
    return f.pause_requested.load() && !f.parked.load();
  };
  for (;;) {
    const bool import_pause = unparked(jobs::JobKind::Import);
    const bool retr_pause = unparked(jobs::JobKind::Retranscription);
    const bool cancel = workers.cancelled_worker_draining();
    // The idle test comes before the deadline test, so even a zero timeout gets one look. With a
    // 250 ms timeout and a 100 ms poll the looks fall at about 0, 100, 200 and 300 ms, and a job
    // that drains during the last sleep still counts as drained.
    if (!import_pause && !retr_pause && !cancel) {
      if (announced) CV_INFO(kTarget, "wait_for_local_engine_idle: drained, recording can start");
      return;
    }
    if (!announced) {
      CV_INFO(kTarget,
              "wait_for_local_engine_idle: in-flight job not yet drained (import_pause={} retr_pause={} cancel={}); "
              "waiting up to {}s",
              import_pause, retr_pause, cancel, whole_seconds(timeout));
      announced = true;
    }
    if (Clock::now() >= deadline) {
      CV_WARN(kTarget, "wait_for_local_engine_idle: timed out after {}s — proceeding anyway", whole_seconds(timeout));
      return;
    }
    std::this_thread::sleep_for(poll);
  }
}

Status batch_engine_step(BatchJobKind kind, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tries before looking at the clock, so a zero timeout still makes one attempt. Success and
    // the refusal at the deadline leave by the same return.
    auto taken = try_acquire_batch_slot(kind);
    if (taken || Clock::now() >= deadline) return taken;
    std::this_thread::sleep_for(poll);
  }
}

EngineSnapshot capture_engine_snapshot(transcription::EngineSlots& engines) {
  EngineSnapshot snap;
  if (auto whisper = engines.get(LocalEngineKind::Whisper)) {
    snap.whisper_model = whisper->current_model();
    if (snap.whisper_model) snap.diarization_gate = whisper->diarization_gate();
  }
  if (auto parakeet = engines.get(LocalEngineKind::Parakeet)) snap.parakeet_model = parakeet->current_model();
  return snap;
}

void release_engine_for_pause(BatchJobKind kind, transcription::EngineSlots& engines) {
  release_batch_slot_for_pause(kind);
  EngineSnapshot snap = capture_engine_snapshot(engines);
  // Leaves without writing, so models recorded by an earlier pause stay there for the resume.
  if (snap.empty()) {
    CV_DEBUG(kTarget, "Pause ({}): empty capture (no engine loaded) — keeping any existing cell snapshot",
             jobs::to_string(kind));
    return;
  }
  CV_INFO(kTarget, "Pause ({}): captured snapshot — whisper={}, parakeet={}", jobs::to_string(kind),
          debug_optional(snap.whisper_model), debug_optional(snap.parakeet_model));
  batch_slot_state(kind, std::move(snap));
}

EngineSnapshot unload_engine_for_pause(BatchJobKind kind, transcription::EngineSlots& engines) {
  EngineSnapshot snap;
  // A recording that is only starting counts too, since it may already rely on the loaded model.
  // The empty snapshot returned here means nothing was unloaded, and the cell is left untouched.
  if (capture_live() || start_in_flight()) {
    CV_INFO(kTarget, "Pause: skipping engine unload — recording is active or starting and using a local engine");
    return snap;
  }
  if (auto whisper = engines.get(LocalEngineKind::Whisper)) {
    if (auto name = whisper->current_model()) {
      CV_INFO(kTarget, "Pause: unloading Whisper '{}' to free RAM", *name);
      snap.diarization_gate = whisper->diarization_gate();
      whisper->unload_model();
      snap.whisper_model = std::move(name);
    }
  }
  if (auto parakeet = engines.get(LocalEngineKind::Parakeet)) {
    if (auto name = parakeet->current_model()) {
      CV_INFO(kTarget, "Pause: unloading Parakeet '{}' to free RAM", *name);
      parakeet->unload_model();
      snap.parakeet_model = std::move(name);
    }
  }
  batch_slot_state(kind, snap);
  return snap;
}

Status reload_engine_model(BatchJobKind kind, transcription::EngineSlots& engines) {
  // Taking the snapshot out empties the cell, so a second resume without a new pause finds nothing
  // and succeeds at once. From here on, a model that fails to load is forgotten unless it is put
  // into failed.
  auto snap = take_batch_slot_state(kind);
  if (!snap) return ok_status();
  EngineSnapshot failed;
  std::optional<Error> first_error;
  if (snap->whisper_model) {
    if (auto whisper = engines.get(LocalEngineKind::Whisper)) {
      CV_INFO(kTarget, "Resume: reloading Whisper '{}' (diarization gate {})", *snap->whisper_model,
              debug_optional(snap->diarization_gate));
      if (auto loaded = whisper->load_model(*snap->whisper_model, snap->diarization_gate); !loaded) {
        first_error = Error::failed("Failed to reload Whisper model '" + *snap->whisper_model +
                                    "': " + loaded.error().message);
        failed.whisper_model = snap->whisper_model;
        failed.diarization_gate = snap->diarization_gate;
      }
    }
  }
  if (snap->parakeet_model) {
    if (auto parakeet = engines.get(LocalEngineKind::Parakeet)) {
      CV_INFO(kTarget, "Resume: reloading Parakeet '{}'", *snap->parakeet_model);
      if (auto loaded = parakeet->load_model(*snap->parakeet_model, std::nullopt); !loaded) {
        // Whisper's error is the one reported when both engines fail, but both models still go
        // into failed. If Whisper fails and Parakeet loads, only Whisper's name and gate go back,
        // so a retry leaves Parakeet alone.
        if (!first_error)
          first_error = Error::failed("Failed to reload Parakeet model '" + *snap->parakeet_model +
                                      "': " + loaded.error().message);
        failed.parakeet_model = snap->parakeet_model;
      }
    }
  }
  if (!first_error) return ok_status();
  restore_batch_slot_state(kind, std::move(failed));
  return *first_error;
}

void unload_engine_after_batch(std::string_view provider, transcription::EngineSlots& engines) {
  if (capture_live()) {
    CV_INFO(kTarget, "Skipping model unload after batch: recording in progress");
    return;
  }
  const std::string p = ascii_lower(provider);
  if (p == "parakeet") {
    if (auto parakeet = engines.get(LocalEngineKind::Parakeet)) parakeet->unload_model();
  } else if (p == "localwhisper" || p == "local-whisper") {
    if (auto whisper = engines.get(LocalEngineKind::Whisper)) {
      whisper->reset_session_state();
      whisper->unload_model();
    }
  } else {
    CV_DEBUG(kTarget, "Provider '{}' is stateless, no unload needed", provider);
  }
}

bool is_local_engine_provider(std::string_view provider) {
  const std::string p = ascii_lower(provider);
  return p == "local" || p == "parakeet" || p == "localwhisper" || p == "local-whisper";
}

// Despite its name, this looks up an API key. An error from the first source ends the lookup, so
// that a database fault is not mistaken for a missing key; a missing or blank key falls through to
// the second. An unset source is skipped. Keys are returned untrimmed, since blankness is only
// tested.
Result<std::optional<std::string>> engine_selection_snapshot(const std::string& provider,
                                                             const ApiKeySources& sources) {
  if (sources.stored_key) {
    auto stored = sources.stored_key(provider);
    if (!stored) return Error::failed("Failed to query API key: " + stored.error().message);
    if (*stored && has_visible_text(**stored)) return *stored;
  }
  if (sources.store_key) {
    auto from_store = sources.store_key(provider);
    if (from_store && has_visible_text(*from_store)) return from_store;
  }
  return std::optional<std::string>();
}

}  // namespace corvane::audio::capture
