#pragma once
// A diarization staged while a meeting is recorded: audio is pushed as it
// arrives, every full 30 s chunk is segmented and embedded at once, and
// finalize() handles the tail chunk and builds the timeline.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "diarize/output.hpp"
#include "diarize/result.hpp"
#include "diarize/segmentor.hpp"
#include "diarize/timeline.hpp"

namespace diarize {

class SegmentorPrecomputeSession {
 public:
  static Result<std::unique_ptr<SegmentorPrecomputeSession>> create(
      const std::filesystem::path& segmentation_model, const std::filesystem::path& embedding_model,
      const std::filesystem::path& plda_npz, const std::filesystem::path& xvec_transform_npz,
      SegmentorConfig config);
  // Wraps an already loaded shared-backbone segmentor.
  static Result<std::unique_ptr<SegmentorPrecomputeSession>> from_segmentor(std::unique_ptr<Segmentor> segmentor);
  ~SegmentorPrecomputeSession();
  SegmentorPrecomputeSession(const SegmentorPrecomputeSession&) = delete;
  SegmentorPrecomputeSession& operator=(const SegmentorPrecomputeSession&) = delete;

  Status push_audio(std::span<const float> samples);
  // Asked while a chunk is staged: once it answers true (the recording is
  // stopping), the chunk's remaining windows go to every segmentation
  // session. Set before the first push; called on the pushing thread.
  void set_stop_coming(std::function<bool()> stop_coming) { stop_coming_ = std::move(stop_coming); }
  Result<DiarizationOutput> finalize(const KeepGoingFn& keep_going = {});

  std::uint64_t total_samples() const { return total_samples_; }
  std::uint64_t buffer_start() const { return buffer_start_; }
  std::size_t buffer_size() const { return buffer_.size(); }
  std::uint64_t next_chunk_start() const { return next_chunk_start_; }
  std::uint64_t chunk_counter() const { return chunk_counter_; }
  std::size_t staged_count() const { return staged_.size(); }
  bool finalized() const { return finalized_; }

 private:
  explicit SegmentorPrecomputeSession(std::unique_ptr<Segmentor> segmentor);
  Status process_ready_chunks();
  Status stage_chunk(std::uint64_t start, std::uint64_t count);
  void trim();

  std::unique_ptr<Segmentor> segmentor_;
  std::vector<float> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::uint64_t total_samples_ = 0;
  std::uint64_t next_chunk_start_ = 0;
  std::uint64_t chunk_counter_ = 0;
  std::vector<SpeakerWindowEmbedding> staged_;
  bool finalized_ = false;
  bool finalizing_ = false;  // the chunks left at the stop use every segmentation session
  std::function<bool()> stop_coming_;
};

}  // namespace diarize
