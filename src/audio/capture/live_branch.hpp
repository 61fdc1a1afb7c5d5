#pragma once
// A track's live branch: the thread "corvane-live" between the track thread
// and the pipeline. It drains the track's live queue, conditions microphone
// audio (80 Hz high-pass, EBU R128 normaliser with a peak limiter; system
// audio passes raw) and sends every chunk to the pipeline's input through
// the recording state. The track thread starts it and stops it when the
// track ends; chunks still queued at the stop are processed and sent first,
// and the stop waits at most 5 s for the thread.
// Log target "app_lib::audio::live_branch".
#include <functional>
#include <memory>
#include <string>

#include "audio/capture/live_queue.hpp"
#include "core/result.hpp"

namespace corvane::audio::capture {

// What a live branch needs of the recording state.
struct LiveBranchHooks {
  // Sends through the recording's pipeline sender. While paused the chunk is
  // discarded with success; before the pipeline started the error text
  // contains "Audio pipeline not ready"; a closed channel says "channel closed".
  std::function<Status(PipelineChunk)> send_to_pipeline;
  // The pipeline is gone: the recording state decides what happens next.
  std::function<void(AudioError)> pipeline_lost;
};

// Builds the branch's conditioning and starts its thread on `queue`.
std::unique_ptr<LiveBranch> live_branch_start(std::shared_ptr<LiveQueue> queue, const std::string& device_name,
                                              TrackKind kind, LiveBranchHooks hooks);
// The starter the track threads call (capture/track.hpp).
LiveBranchStarter live_branch_starter(LiveBranchHooks hooks);

// The send error's kind for `pipeline_lost`.
AudioError pipeline_send_error_kind(std::string_view error_text);

}  // namespace corvane::audio::capture
