#pragma once
// The canonical timeline of decoded MP4-family audio (.mp4, .m4a, .aac,
// .mov): each decoded packet is written at the frame its timestamp gives,
// the encoder's start delay (the codec's declared delay, else the first
// sound track's edit-list media time) is cut off, and the length is fitted
// to the declared duration when the difference is within 250 ms.
//
// Units: a frame is one sample per channel; sample counts count interleaved
// values. Pure functions, except `read_edit_list_media_time` and
// `start_skip_frames`, which read the file's "moov" box (never its media).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace corvane::audio::persistence {

struct TimeBase {
  std::uint64_t num = 1, den = 1;
  double seconds(std::uint64_t t) const;
};

bool is_canonical_timeline_candidate(const std::filesystem::path& path);

// (start frame, end frame) of a packet at `ts` lasting `dur`, counted from
// `origin`; none before the origin, at rate 0 or on overflow.
std::optional<std::pair<std::uint64_t, std::uint64_t>> packet_frame_span(TimeBase tb, std::uint64_t origin,
                                                                          std::uint64_t ts, std::uint64_t dur,
                                                                          std::uint32_t rate);
// Writes `count` frames at frame `start` (zero-filled, then the packet's
// samples); later packets overwrite earlier ones.
void place_frames(std::vector<float>& out, std::span<const float> samples, std::uint16_t channels,
                  std::uint64_t start, std::uint64_t count);

// How many frames a placed packet writes, per the placement rules; none
// means "append instead".
struct Placement {
  bool append = false;
  std::uint64_t start = 0, count = 0;
};
Placement choose_placement(std::optional<std::pair<std::uint64_t, std::uint64_t>> span, std::size_t samples,
                           std::uint16_t channels, std::uint64_t frames_per_ms,
                           std::optional<std::uint64_t> placement_cap);

// The media time of the first sound track's edit list whose first entry is
// positive; none when there is no such entry or the file cannot be read.
std::optional<std::int64_t> read_edit_list_media_time(const std::filesystem::path& path);

std::uint64_t start_skip_frames(const std::filesystem::path& path, std::optional<std::uint32_t> codec_delay,
                                std::optional<TimeBase> tb, std::uint32_t rate);

enum class FitKind { Exact, Truncated, Padded, ExcessTooLarge, ShortfallTooLarge };
struct FitOutcome {
  FitKind kind = FitKind::Exact;
  std::uint64_t frames = 0;  // the difference
};
// How `have` decoded frames meet the canonical length `target`: cut or
// padded to it when they differ by at most a quarter second of `rate`,
// else left as they are (too much or too little to be the codec's doing).
FitOutcome canonical_length_fit(std::uint64_t have, std::uint64_t target, std::uint32_t rate);

// Rounds half away from zero into an unsigned 64-bit count (negative and NaN
// give 0, values past the range the largest count).
std::uint64_t round_to_u64(double v);

}  // namespace corvane::audio::persistence
