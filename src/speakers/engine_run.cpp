/*
 * Runs the diarization engine over one sample source and reshapes its output into segments,
 * speaker inputs and an artifact. The run builds a segmentor, hands it a progress forwarder and a
 * keep-going callback, and converts the output only on success. That callback carries both
 * controls: it blocks its calling thread while a pause is requested and returns false once the
 * cancel flag is set. Pause state is process-wide, so pausable runs share one set of flags, while
 * cancellation belongs to the flag passed in.
 */
#include "speakers/engine_run.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <vector>
#include <thread>

#include "core/texts.hpp"
#include "core/time_format.hpp"
#include "diarize/segmentor.hpp"

namespace corvane::speakers {

namespace {

std::atomic<jobs::WorkerControl::Flags*> attached{nullptr};
// Number of runs now waiting in a pause; the shared parked flag follows its moves between 0 and 1.
std::atomic<int> parked_runs{0};

}  // namespace

void PauseGate::attach(std::shared_ptr<jobs::WorkerControl> control) {
  // Attached controls live as long as the process: a run may still read one.
  static std::mutex mu;
  static std::vector<std::shared_ptr<jobs::WorkerControl>> kept;
  std::lock_guard lk(mu);
  kept.push_back(control);
  // The latest attached control wins. It is stored in kept first, so the raw pointer published
  // here already has an owner.
  attached.store(&control->of(jobs::JobKind::Diarization));
}

// Until a control is attached, a private one stands in, so callers get usable flags either way.
jobs::WorkerControl::Flags& PauseGate::flags() {
  static jobs::WorkerControl own;
  auto* f = attached.load();
  return f ? *f : own.of(jobs::JobKind::Diarization);
}

void PauseGate::enter_park() {
  // fetch_add returns the old count: with two runs, the first sees 0 and raises the flag, the
  // second sees 1 and leaves it alone.
  if (parked_runs.fetch_add(1) == 0) flags().parked.store(true);
}

void PauseGate::leave_park() {
  if (parked_runs.fetch_sub(1) == 1) flags().parked.store(false);
}

namespace {
constexpr auto kPausePoll = std::chrono::milliseconds(250);
// A null flag counts as not cancelled.
bool is_set(const CancelFlag& f) { return f && f->load(); }
}  // namespace

// Cancel is tested inside the wait too, so a cancelled run leaves its pause after at most about
// one poll interval instead of waiting for a resume.
diarize::KeepGoingFn make_keep_going(const CancelFlag& cancel, bool pausable) {
  return [cancel, pausable]() {
    if (pausable && PauseGate::pause_requested() && !is_set(cancel)) {
      PauseGate::enter_park();
      while (PauseGate::pause_requested() && !is_set(cancel)) std::this_thread::sleep_for(kPausePoll);
      PauseGate::leave_park();
    }
    return !is_set(cancel);
  };
}

std::string artifact_timestamp() {
  return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                            "+00:00");
}

// Speakers are renumbered by first appearance. Segments with indices 2, 0, 2 and empty labels give
// keys "Speaker 3" and "Speaker 1" with local ids 0 and 1. A speaker's label comes from its first
// segment; later ones are ignored.
RunResult convert_engine_output(const diarize::DiarizationOutput& out) {
  RunResult r;
  std::vector<std::uint64_t> order;  // speaker indices, first appearance first
  std::vector<std::string> labels;
  for (const auto& seg : out.segments) {
    if (std::find(order.begin(), order.end(), seg.speaker_index) != order.end()) continue;
    order.push_back(seg.speaker_index);
    labels.push_back(seg.label.empty() ? "Speaker " + std::to_string(seg.speaker_index + 1) : seg.label);
  }
  for (const auto& seg : out.segments) {
    const auto pos = std::find(order.begin(), order.end(), seg.speaker_index) - order.begin();
    r.segments.push_back(DiarizedSegment{labels[static_cast<std::size_t>(pos)], seg.start_seconds, seg.end_seconds});
  }
  DiarizationArtifact& a = r.artifact;
  a.created_at = artifact_timestamp();
  a.diarized_segments.emplace();
  for (std::size_t i = 0; i < order.size(); ++i) {
    PersistSpeakerInput s;
    s.speaker_key = labels[i];
    s.default_label = labels[i];
    s.local_speaker_id = static_cast<std::int64_t>(i);
    s.display_order = static_cast<std::int64_t>(i);
    // Embeddings are keyed by the engine's index, hence order[i] rather than i.
    if (auto it = out.speaker_embeddings.find(order[i]); it != out.speaker_embeddings.end()) s.embedding = it->second;
    MeetingSpeakerArtifact m;
    m.speaker_key = s.speaker_key;
    m.local_speaker_id = i;
    m.display_order = i;
    m.default_label = s.default_label;
    m.embedding = s.embedding;
    if (!s.embedding.empty()) m.embedding_dim = s.embedding.size();
    a.speaker_order.push_back(s.speaker_key);
    a.meeting_speakers.push_back(std::move(m));
    r.speakers.push_back(std::move(s));
  }
  // Zero-length or reversed segments stay in r.segments but are left out of the artifact.
  for (const auto& seg : r.segments)
    if (*seg.start < *seg.end) a.diarized_segments->push_back({*seg.speaker_key, *seg.start, *seg.end});
  r.rejected_embeddings = out.rejected_embeddings;
  r.total_embeddings = out.total_embeddings;
  return r;
}

Result<RunResult> run_diarization_engine(const ModelPaths& paths, const diarize::SampleSource& source,
                                         std::optional<std::uint64_t> speaker_count, const CancelFlag& cancel,
                                         const ProgressSink& progress, bool pausable) {
  // Checked before the models are loaded, so an already cancelled run costs nothing.
  if (is_set(cancel)) return Error::cancelled(display_diarization_run_error(DiarizationRunErrorKind::Cancelled, ""));
  try {
    auto segmentor = diarize::Segmentor::create(paths.segmentation, paths.embedding, paths.plda, paths.xvec,
                                                build_segmentor_config(paths, speaker_count));
    if (!segmentor)
      return Error::unavailable(display_diarization_run_error(DiarizationRunErrorKind::Init, segmentor.error().message));
    diarize::ProgressFn forward;
    if (progress)
      forward = [&progress](std::uint32_t percent, const std::string&) {
        // Clamped before narrowing: 300 would otherwise wrap to 44.
        progress({ProgressKind::Engine, static_cast<std::uint8_t>(std::min<std::uint32_t>(percent, 100))});
      };
    auto out = (*segmentor)->diarize_source(source, forward, make_keep_going(cancel, pausable));
    if (!out) {
      // Cancellation keeps its own error kind, so callers can tell it from a processing failure.
      if (out.error().is_cancelled())
        return Error::cancelled(display_diarization_run_error(DiarizationRunErrorKind::Cancelled, ""));
      return Error::failed(display_diarization_run_error(DiarizationRunErrorKind::Processing, out.error().message));
    }
    return convert_engine_output(*out);
  } catch (const std::exception& e) {
    return Error::failed(display_diarization_run_error(DiarizationRunErrorKind::Worker, e.what()));
  }
}

}  // namespace corvane::speakers
