// A process that records like the program does, for the crash test: it
// starts the truth writer (staged under the app data folder) and the mixed
// stream's incremental saver, then feeds both tracks faster than real time
// with a clock anchor per block, until it is killed. It writes metadata.json
// as the saver does at the start and adds a transcript segment per second of
// audio to transcripts.json/.txt in place. After every block it prints the
// samples fed per track on standard output.
//
//   record_child APP_DATA MEETING_FOLDER MEETING_ID
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "audio/capture/chunk.hpp"
#include "audio/capture/truth_feed.hpp"
#include "audio/persistence/incremental_saver.hpp"
#include "audio/persistence/metadata.hpp"
#include "audio/persistence/transcript_files.hpp"
#include "audio/persistence/truth_writer.hpp"

namespace ap = corvane::audio::persistence;
namespace cap = corvane::audio::capture;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path app_data = argv[1], folder = argv[2];
  const std::string meeting_id = argv[3];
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
  auto saver = ap::IncrementalSaver::create(folder, 16000, ".checkpoints", "audio.mp4");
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
  std::vector<float> block(kBlock);
  for (std::uint64_t pos = 0;; pos += kBlock) {
    for (std::size_t i = 0; i < kBlock; ++i)
      block[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(pos + i) / 16000));
    const std::uint64_t ns = t0 + pos * 62'500;
    mic.push(cap::Anchor{ns, pos * 3, pos});
    mic.push(cap::TruthSamples{block});
    sys.push(cap::Anchor{ns, pos * 3, pos});
    sys.push(cap::TruthSamples{block});
    cap::PipelineChunk chunk;
    chunk.samples = block;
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
    std::printf("%llu\n", static_cast<unsigned long long>(pos + kBlock));
    std::fflush(stdout);
    // Ten times faster than real time.
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
}
