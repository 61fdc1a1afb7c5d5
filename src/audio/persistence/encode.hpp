#pragma once
// AAC encoding through the FFmpeg executable (this program links no audio
// encoder). Every encode is AAC-LC at 192 kbit/s.
//
// `AacStreamEncoder` keeps one FFmpeg fed for as long as a stream lasts and
// hands back its ADTS frames as they come: the recording savers cut their
// checkpoints out of that one continuous stream, so the joined file has no
// encoder priming or padding at the checkpoint junctions and plays gapless.
//
// It blocks (FFmpeg runs as a child process): call it from a thread of the
// caller's own, never from a runtime worker or a capture callback.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "audio/persistence/ffmpeg.hpp"
#include "audio/persistence/mp4.hpp"
#include "core/result.hpp"

namespace corvane::audio::persistence {

// One FFmpeg encoding a mono f32 stream for as long as it is fed.
//
// Threads: `feed`, `finish` and `abort` are called by the owner's one feeding
// thread; the frame callback runs on the encoder's reader thread, one frame
// at a time, in stream order. The encoder's first frame is its priming frame
// (`kAacPrimingSamples` of silence ahead of the input); frame f decodes to
// input samples [(f-1)*1024, f*1024).
class AacStreamEncoder {
 public:
  using FrameSink = std::function<void(AdtsFrame frame)>;

  static Result<std::unique_ptr<AacStreamEncoder>> start(const std::filesystem::path& ffmpeg, std::uint32_t sample_rate,
                                                          FrameSink sink);
  ~AacStreamEncoder();  // kills FFmpeg if it still runs and joins the threads
  AacStreamEncoder(const AacStreamEncoder&) = delete;
  AacStreamEncoder& operator=(const AacStreamEncoder&) = delete;

  // Hands samples to FFmpeg. Blocks while its input pipe is full; fails when
  // FFmpeg has gone away or took nothing for `stall` (it is then killed).
  Status feed(std::span<const float> samples, std::chrono::milliseconds stall);
  // Ends the input and waits at most `timeout` for the last frames and the
  // exit. Fails when FFmpeg ended badly or overran (it is then killed); the
  // frames delivered before that stay valid.
  Status finish(std::chrono::milliseconds timeout);
  // Kills FFmpeg at once and joins the threads; frames already delivered stay valid.
  void abort();
  // Kills FFmpeg without waiting; safe from any thread (a blocked `feed` then fails).
  void kill_async() const;
  // FFmpeg's process id (tests stop it to exercise a restart).
  int pid() const;
  // The end of FFmpeg's error output, for log lines.
  std::string stderr_tail() const;

 private:
  AacStreamEncoder();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::persistence
