// A process that records like the program does, for the crash test and the
// kill-loss benchmark: it starts the truth writer (staged under the app data
// folder) and the mixed stream's incremental saver, then feeds both tracks
// `SPEED` times faster than real time (default 10) with a clock anchor per
// block, until it is killed. Both tracks carry the glide of crash_signal.hpp;
// the mixed stream is their sum. It writes metadata.json as the saver does at
// the start and adds a transcript segment per second of audio to
// transcripts.json/.txt in place. On standard output, one line per event:
// "fed N" after every block (samples fed per track so far) and "saved N"
// for each checkpoint the save ledger reports written (its samples).
//
//   record_child APP_DATA MEETING_FOLDER MEETING_ID [SPEED]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/capture/chunk.hpp"
#include "audio/capture/truth_feed.hpp"
#include "audio/persistence/incremental_saver.hpp"
#include "audio/persistence/metadata.hpp"
#include "audio/persistence/transcript_files.hpp"
#include "audio/persistence/truth_writer.hpp"
#include "crash_signal.hpp"

namespace ap = corvane::audio::persistence;
namespace cap = corvane::audio::capture;

namespace {
std::mutex out_mu;
void say(const char* what, std::uint64_t n) {
  std::lock_guard lk(out_mu);
  std::printf("%s %llu\n", what, static_cast<unsigned long long>(n));
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::filesystem::path app_data = argv[1], folder = argv[2];
  const std::string meeting_id = argv[3];
  const double speed = argc == 5 ? std::atof(argv[4]) : 10.0;
  if (!(speed > 0)) return 2;
  std::filesystem::create_directories(folder / ".checkpoints");

  auto feed = cap::TruthFeed::create();
  feed->open();
  auto started = ap::start_truth_writer(feed, ap::TruthStartSnapshot{true, "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                        ap::TruthStartRequest{folder, app_data, meeting_id, true},
                                        ap::posix_truth_file_factory(), {});
  if (!started) {
    std::fprintf(stderr, "truth writer: %s\n", started.error().message.c_str());
    return 3;
  }
  ap::IncrementalSaver::Options options;
  options.ledger = [](const ap::CheckpointResult& r) {
    if (r.ok) say("saved", r.samples);
  };
  auto saver = ap::IncrementalSaver::create(folder, 16000, ".checkpoints", "audio.mp4", options);
  if (!saver) {
    std::fprintf(stderr, "saver: %s\n", saver.error().message.c_str());
    return 4;
  }
  ap::MeetingMetadata meta;
  meta.meeting_id = meeting_id;
  meta.meeting_name = "Standup";
  meta.created_at = ap::metadata_now();
  meta.audio_file = "audio.mp4";
  if (auto st = ap::write_metadata_file(folder, meta); !st) {
    std::fprintf(stderr, "metadata: %s\n", st.error().message.c_str());
    return 5;
  }
  ap::TranscriptFileWriter transcripts(folder);
  const ap::TranscriptHeader header{"Standup", meta.created_at};
  std::vector<ap::HeldTranscriptSegment> segments;
  auto mic = feed->attach(cap::TrackKind::Microphone);
  auto sys = feed->attach(cap::TrackKind::System);

  constexpr std::size_t kBlock = 160;  // 10 ms
  const std::uint64_t t0 = 1'000'000'000'000;
  const auto block_time = std::chrono::duration<double>(kBlock / 16000.0 / speed);
  const auto begun = std::chrono::steady_clock::now();
  std::vector<float> block(kBlock);
  for (std::uint64_t pos = 0;; pos += kBlock) {
    for (std::size_t i = 0; i < kBlock; ++i) block[i] = ap::test::crash_signal(pos + i);
    const std::uint64_t ns = t0 + pos * 62'500;
    mic.push(cap::Anchor{ns, pos * 3, pos});
    mic.push(cap::TruthSamples{block});
    sys.push(cap::Anchor{ns, pos * 3, pos});
    sys.push(cap::TruthSamples{block});
    cap::PipelineChunk chunk;
    for (float x : block) chunk.samples.push_back(2 * x);  // the mix of both tracks
    (void)(*saver)->add_chunk(std::move(chunk));
    if ((pos / kBlock) % 100 == 99) {
      ap::HeldTranscriptSegment seg;
      seg.sequence_id = segments.size() + 1;
      seg.id = "seg_" + std::to_string(seg.sequence_id);
      seg.text = "second " + std::to_string(seg.sequence_id) + " of the standup";
      seg.timestamp = ap::metadata_now();
      seg.audio_start_time = static_cast<double>(segments.size());
      seg.audio_end_time = seg.audio_start_time + 1;
      seg.duration = 1;
      segments.push_back(seg);
      const ap::TranscriptFileWriter::Change change{true, segments.size() - 1};
      (void)transcripts.write_json(segments, change);
      (void)transcripts.write_txt(header, segments, change);
    }
    say("fed", pos + kBlock);
    // Paced by the clock, not by sleeps added up, so a slow block is caught up.
    std::this_thread::sleep_until(begun + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              block_time * static_cast<double>((pos + kBlock) / kBlock)));
  }
}
