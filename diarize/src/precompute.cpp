/*
 * Runs segmentation and embedding while audio is still arriving, so that little work is left at
 * the end. push_audio appends to a sliding buffer, process_ready_chunks hands full chunks to
 * stage_chunk, and the resulting records gather in staged_ while trim drops audio no later chunk
 * needs. finalize stages the remaining tail and builds the speaker timeline from the records;
 * after it succeeds the session accepts neither audio nor a second finalize. Positions are counted
 * in samples from the start of the stream, and buffer_start_ ties the buffer to them.
 */
#include "diarize/precompute.hpp"

#include <algorithm>
#include <chrono>

#include "internal.hpp"
#include "segmentation.hpp"
#include "segmentor_impl.hpp"

namespace diarize {

using detail::fail;

SegmentorPrecomputeSession::SegmentorPrecomputeSession(std::unique_ptr<Segmentor> segmentor)
    : segmentor_(std::move(segmentor)) {}

SegmentorPrecomputeSession::~SegmentorPrecomputeSession() {
  // After a successful finalize there is nothing to lose, and without records there is nothing to
  // report.
  if (!finalized_ && !staged_.empty()) {
    detail::eprint(
        "[segmentor] WARNING: SegmentorPrecomputeSession dropped with {} staged embeddings without finalize() being "
        "called - results discarded",
        staged_.size());
  }
}

Result<std::unique_ptr<SegmentorPrecomputeSession>> SegmentorPrecomputeSession::create(
    const std::filesystem::path& segmentation_model, const std::filesystem::path& embedding_model,
    const std::filesystem::path& plda_npz, const std::filesystem::path& xvec_transform_npz, SegmentorConfig config) {
  auto seg = Segmentor::create(segmentation_model, embedding_model, plda_npz, xvec_transform_npz, std::move(config));
  if (!seg.ok()) return seg.error();
  return from_segmentor(std::move(seg).value());
}

Result<std::unique_ptr<SegmentorPrecomputeSession>> SegmentorPrecomputeSession::from_segmentor(
    std::unique_ptr<Segmentor> segmentor) {
  // stage_chunk runs on the first backbone session, so a segmentor without one is refused here,
  // before audio is taken in.
  if (!segmentor || segmentor->backbone_session_count() == 0) {
    return Error::failure("SegmentorPrecomputeSession requires shared-backbone diarization config");
  }
  return std::unique_ptr<SegmentorPrecomputeSession>(new SegmentorPrecomputeSession(std::move(segmentor)));
}

Status SegmentorPrecomputeSession::push_audio(std::span<const float> samples) {
  if (finalized_) return Error::failure("SegmentorPrecomputeSession cannot accept audio after finalize");
  std::size_t pos = 0;
  while (pos < samples.size()) {
    // Feeding at most one chunk length at a time lets process_ready_chunks trim in between, so a
    // long recording passed in one call is not duplicated whole in the buffer.
    const std::size_t n = std::min<std::size_t>(kChunkSamples, samples.size() - pos);
    buffer_.insert(buffer_.end(), samples.begin() + static_cast<std::ptrdiff_t>(pos),
                   samples.begin() + static_cast<std::ptrdiff_t>(pos + n));
    total_samples_ += n;
    pos += n;
    Status st = process_ready_chunks();
    // On failure the pieces already appended stay buffered and the rest of the span is not
    // consumed. next_chunk_start_ has not moved past the failed chunk, so the next call tries it
    // again.
    if (!st.ok()) return st;
  }
  return Ok{};
}

// Drops the samples before the next chunk's start and keeps any overlap. With buffer_start_ 100,
// 50 samples held and next_chunk_start_ 120, 20 samples go and 30 stay.
void SegmentorPrecomputeSession::trim() {
  if (buffer_start_ < next_chunk_start_) {
    const std::uint64_t drop = std::min<std::uint64_t>(buffer_.size(), next_chunk_start_ - buffer_start_);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    buffer_start_ += drop;
    if (buffer_.empty()) buffer_start_ = next_chunk_start_;
  }
}

Status SegmentorPrecomputeSession::process_ready_chunks() {
  // Only full chunks are taken; a shorter tail waits for more audio or for finalize.
  while (next_chunk_start_ + kChunkSamples <= total_samples_) {
    const std::uint64_t start = next_chunk_start_;
    Status st = stage_chunk(start, kChunkSamples);
    if (!st.ok()) return st;
    next_chunk_start_ = start + kChunkHopSamples;
    trim();
  }
  return Ok{};
}

Status SegmentorPrecomputeSession::stage_chunk(std::uint64_t start, std::uint64_t count) {
  return detail::guarded<Ok>([&]() -> Ok {
    if (count > kChunkSamples) fail(fmt::format("outer chunk length must be at most {} samples", kChunkSamples));
    // Checked before the offset is computed, because the unsigned subtraction start -
    // buffer_start_ would wrap around.
    if (start < buffer_start_) fail(fmt::format("chunk start {} precedes retained audio start {}", start, buffer_start_));
    if (start + count > buffer_start_ + buffer_.size()) {
      fail(fmt::format("chunk [{}, {}) is not fully retained (have {} samples from {})", start, start + count,
                       buffer_.size(), buffer_start_));
    }
    // The models get a full-length chunk with silence after the first count samples. Positions
    // passed on from here are relative to this copy, hence the start of 0.
    std::vector<float> padded(kChunkSamples, 0.0f);
    const std::size_t off = static_cast<std::size_t>(start - buffer_start_);
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(off),
              buffer_.begin() + static_cast<std::ptrdiff_t>(off + count), padded.begin());
    const Segmentor::Impl& im = segmentor_->impl();
    if (im.backbone_sessions.empty()) fail("shared-backbone staging requires backbone embedding sessions");
    if (im.seg_sessions.empty()) fail("shared-backbone staging requires at least one segmentation session");
    // While recording, one session keeps the staging light; once the stop
    // comes the user waits, and every session takes a share of the windows
    // (also of the chunk under way then).
    const auto seg_clock = std::chrono::steady_clock::now();
    detail::ChunkSegmentation seg;
    if (finalizing_)
      seg = detail::segment_chunk_on(im.seg_sessions, padded, 0, count);
    else if (stop_coming_)
      seg = detail::segment_chunk_on(im.seg_sessions, padded, 0, count, stop_coming_);
    else
      seg = detail::segment_chunk(*im.seg_sessions[0], padded, 0, count);
    const auto embed_clock = std::chrono::steady_clock::now();
    if (!im.fc_weight) fail("shared-backbone staging requires loaded FC weights");
    if (!im.fc_bias) fail("shared-backbone staging requires loaded FC bias");
    auto recs = detail::embed_30s_chunk(*im.backbone_sessions[0], *im.fc_weight, *im.fc_bias, padded, seg,
                                        chunk_counter_, kWindowsPerChunk, count);
    if (finalizing_) {
      const auto end = std::chrono::steady_clock::now();
      detail::eprint("[segmentor] finalize: chunk {} segmented in {:.2f}s ({} sessions), embedded in {:.2f}s",
                     chunk_counter_, std::chrono::duration<double>(embed_clock - seg_clock).count(),
                     im.seg_sessions.size(), std::chrono::duration<double>(end - embed_clock).count());
    }
    // Records and counter change only after both models have succeeded, so a failed chunk can be
    // staged again under the same number. The counter also advances when a chunk yields no
    // records, which keeps window indices in step with the chunks.
    std::move(recs.begin(), recs.end(), std::back_inserter(staged_));
    ++chunk_counter_;
    return Ok{};
  });
}

Result<DiarizationOutput> SegmentorPrecomputeSession::finalize(const KeepGoingFn& keep_going) {
  if (finalized_) return Error::failure("SegmentorPrecomputeSession::finalize() may only be called once");
  if (keep_going && !keep_going()) return Error::cancelled();
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  const auto clock = Clock::now();
  const std::uint64_t staged_before = chunk_counter_;
  // Set before the remaining chunks are staged, so that stage_chunk spreads their windows over the
  // segmentation sessions from the start.
  finalizing_ = true;
  if (Status st = process_ready_chunks(); !st.ok()) return st.error();
  if (keep_going && !keep_going()) return Error::cancelled();
  // Takes the audio after the last full chunk, which is shorter than a chunk and gets padded.
  // Nothing is staged if the chunks already taken reach the end.
  if (next_chunk_start_ < total_samples_) {
    Status st = stage_chunk(next_chunk_start_, total_samples_ - next_chunk_start_);
    if (!st.ok()) return st.error();
    next_chunk_start_ += kChunkHopSamples;
    trim();
  }
  detail::eprint("[segmentor] finalize: {} chunk(s) left at the stop staged in {:.2f}s", chunk_counter_ - staged_before,
                 since(clock));
  const auto timeline_clock = Clock::now();
  if (keep_going && !keep_going()) return Error::cancelled();
  // On failure the staged records stay (possibly filtered and reordered),
  // so a later finalize carries on with them.
  const double duration = static_cast<double>(total_samples_) / 16000.0;
  auto out = detail::build_speaker_timeline_in_place(segmentor_->params(), staged_, duration, {}, keep_going);
  if (!out.ok()) return out.error();
  detail::eprint("[segmentor] finalize: speakers of {} embeddings found in {:.2f}s", staged_.size(),
                 since(timeline_clock));
  // Reached only on success. Setting finalized_ also silences the warning in the destructor.
  staged_.clear();
  staged_.shrink_to_fit();
  finalized_ = true;
  return out;
}

}  // namespace diarize
