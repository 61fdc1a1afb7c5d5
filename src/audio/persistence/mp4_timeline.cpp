/*
 * Works out where decoded audio belongs on a frame timeline and how much of its start to skip.
 * packet_frame_span turns a packet's timestamps into output frames, choose_placement settles how
 * many frames go there, and place_frames writes them into an interleaved buffer. start_skip_frames
 * takes the skip from a codec delay or, through read_edit_list_media_time and search_moov, from an
 * MP4 edit list. canonical_length_fit judges a length against a target. No state is kept between
 * calls; the caller holds the buffer, the origin and the cap.
 */
#include "audio/persistence/mp4_timeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "audio/persistence/metrics.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::persistence {

namespace {

constexpr std::string_view kTarget = "app_lib::audio::decoder";

std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// One box inside a byte range: header length, whole size, type.
struct Box {
  std::uint64_t offset = 0, size = 0, header = 0;
  char type[4] = {};
};

// The child boxes of a payload, in order; stops at the first invalid one.
std::vector<Box> child_boxes(std::span<const std::uint8_t> payload) {
  std::vector<Box> out;
  std::uint64_t pos = 0;
  // pos grows by sizes already checked against the remainder, so it cannot pass the end and the
  // subtraction cannot wrap.
  while (payload.size() - pos >= 8) {
    Box b;
    b.offset = pos;
    std::uint64_t size = be(payload.data() + pos, 4);
    std::memcpy(b.type, payload.data() + pos + 4, 4);
    b.header = 8;
    if (size == 1) {
      if (payload.size() - pos < 16) break;
      size = be(payload.data() + pos + 8, 8);
      b.header = 16;
    } else if (size == 0) {
      size = payload.size() - pos;
    }
    if (size < b.header || size > payload.size() - pos) break;
    b.size = size;
    out.push_back(b);
    pos += size;
  }
  return out;
}

std::span<const std::uint8_t> payload_of(std::span<const std::uint8_t> parent, const Box& b) {
  return parent.subspan(b.offset + b.header, b.size - b.header);
}

// Returns a pointer into boxes, so the caller must keep the vector in a named local while it uses
// the result.
const Box* first_of(const std::vector<Box>& boxes, const char* type) {
  for (const auto& b : boxes)
    if (std::memcmp(b.type, type, 4) == 0) return &b;
  return nullptr;
}

// Goes through the tracks until a sound track has a positive media time in its first edit. A track
// that lacks a box on the way, or whose value is 0 or negative, is passed over. The result is in
// the track's own time units, not in frames.
std::optional<std::int64_t> search_moov(std::span<const std::uint8_t> moov) {
  for (const Box& trak : child_boxes(moov)) {
    if (std::memcmp(trak.type, "trak", 4) != 0) continue;
    auto tp = payload_of(moov, trak);
    if (tp.size() < 8) continue;
    auto children = child_boxes(tp);
    const Box* mdia = first_of(children, "mdia");
    if (!mdia) continue;
    auto mp = payload_of(tp, *mdia);
    const auto mdia_children = child_boxes(mp);
    const Box* hdlr = first_of(mdia_children, "hdlr");
    if (!hdlr) continue;
    auto hp = payload_of(mp, *hdlr);
    if (hp.size() < 12 || std::memcmp(hp.data() + 8, "soun", 4) != 0) continue;
    const Box* edts = first_of(children, "edts");
    if (!edts) continue;
    auto ep = payload_of(tp, *edts);
    const auto edts_children = child_boxes(ep);
    const Box* elst = first_of(edts_children, "elst");
    if (!elst) continue;
    auto lp = payload_of(ep, *elst);
    if (lp.size() < 8) continue;
    const std::uint8_t version = lp[0];
    if (be(lp.data() + 4, 4) == 0) continue;
    std::int64_t media_time = 0;
    if (version == 1) {
      // In version 1 the first entry's 8-byte duration starts at 8, so its media time runs from 16
      // to 24. Version 0 has 4-byte fields, which puts it from 12 to 16.
      if (lp.size() < 24) continue;
      media_time = static_cast<std::int64_t>(be(lp.data() + 16, 8));
    } else if (version == 0) {
      if (lp.size() < 16) continue;
      // Narrowing to a signed 32-bit value makes 0xFFFFFFFF read as -1, an empty edit, instead of
      // 4294967295.
      media_time = static_cast<std::int32_t>(static_cast<std::uint32_t>(be(lp.data() + 12, 4)));
    } else {
      continue;
    }
    if (media_time > 0) return media_time;
  }
  return std::nullopt;
}

}  // namespace

double TimeBase::seconds(std::uint64_t t) const {
  // NaN marks an unusable time base; callers reject it with isfinite.
  if (den == 0) return NAN;
  // Whole and fractional parts apart, so large timestamps keep their precision.
  const long double whole = static_cast<long double>(t / den) * num;
  // With num 1 and den 48000, t = 100000 gives 2 + 4000 / 48000, about 2.0833 s.
  const long double frac = static_cast<long double>(t % den) * num / den;
  return static_cast<double>(whole + frac);
}

std::uint64_t round_to_u64(double v) {
  // The negated test also catches NaN, for which v <= 0 would be false.
  if (!(v > 0)) return 0;
  double r = std::round(v);
  // As a double the literal is 2^64, so any value below it fits the cast.
  if (r >= 18446744073709551615.0) return kNoTime;
  return static_cast<std::uint64_t>(r);
}

bool is_canonical_timeline_candidate(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  ext = text::ascii_lower(ext.substr(1));
  return ext == "mp4" || ext == "m4a" || ext == "aac" || ext == "mov";
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> packet_frame_span(TimeBase tb, std::uint64_t origin,
                                                                          std::uint64_t ts, std::uint64_t dur,
                                                                          std::uint32_t rate) {
  if (ts < origin || rate == 0) return std::nullopt;
  const double t0 = tb.seconds(ts - origin);
  if (!std::isfinite(t0) || t0 < 0) return std::nullopt;
  // Tested before ts + dur is formed, since that sum could wrap.
  if (ts > kNoTime - dur) return std::nullopt;
  const double t1 = tb.seconds(ts + dur - origin);
  if (!std::isfinite(t1) || t1 < 0) return std::nullopt;
  // Both ends are rounded from the origin, so rounding errors do not add up from packet to packet.
  // In units of 1 ms, ts 64 and dur 64 past origin 0 give frames 1024 to 2048 at 16000 Hz.
  const std::uint64_t start = round_to_u64(t0 * rate);
  const std::uint64_t end = std::max(round_to_u64(t1 * rate), start);
  return std::make_pair(start, end);
}

Placement choose_placement(std::optional<std::pair<std::uint64_t, std::uint64_t>> span, std::size_t samples,
                           std::uint16_t channels, std::uint64_t frames_per_ms,
                           std::optional<std::uint64_t> placement_cap) {
  Placement p;
  if (!span || channels == 0) {
    p.append = true;
    return p;
  }
  const std::uint64_t frames = samples / channels;
  // For a span of 1024 frames and 16 frames per millisecond, 900 frames give a count of 1024, 1030
  // stay 1030 as the surplus is 6, and 1100 are cut to 1024.
  const std::uint64_t span_len = sat_sub(span->second, span->first);
  std::uint64_t count;
  if (frames == 0) {
    count = span_len;
    if (count == 0) {
      p.append = true;
      return p;
    }
  } else if (span_len == 0) {
    count = frames;
  } else if (frames <= span_len) {
    count = span_len;  // the rest of the span is silence
  } else {
    // A surplus of up to one millisecond stays; more is cut to the span.
    count = frames - span_len > frames_per_ms ? span_len : frames;
  }
  if (placement_cap) {
    if (span->first >= *placement_cap) {
      p.append = true;
      return p;
    }
    // A start of 1000 under a cap of 1500 leaves room for 500 frames.
    count = std::min(count, *placement_cap - span->first);
  }
  p.start = span->first;
  p.count = count;
  return p;
}

// Grows out when needed and overwrites the range instead of mixing into it. With 2 channels, start
// 3, count 4 and 6 samples, indexes 6 to 11 receive the samples and 12 and 13 are silent. Samples
// beyond the count are dropped.
void place_frames(std::vector<float>& out, std::span<const float> samples, std::uint16_t channels,
                  std::uint64_t start, std::uint64_t count) {
  if (channels == 0 || count == 0) return;
  const std::uint64_t first = sat_mul(start, channels);
  const std::uint64_t size = sat_mul(count, channels);
  const std::uint64_t last = sat_add(first, size);
  if (out.size() < last) out.resize(last, 0.0f);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(first), out.begin() + static_cast<std::ptrdiff_t>(last), 0.0f);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, samples.size()));
  std::copy_n(samples.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(first));
}

// Walks the top-level headers and loads the moov payload alone, so the media data is not read.
// None stands both for a file that cannot be read and for one without a positive media time.
std::optional<std::int64_t> read_edit_list_media_time(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const off_t len = ::lseek(fd, 0, SEEK_END);
  if (len < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  auto read_at = [&](std::uint64_t off, std::uint8_t* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  };
  const auto file_len = static_cast<std::uint64_t>(len);
  std::uint64_t pos = 0;
  while (file_len - pos >= 8) {
    std::uint8_t h[16];
    if (!read_at(pos, h, 8)) return std::nullopt;
    std::uint64_t size = be(h, 4);
    std::uint64_t header = 8;
    const bool to_end = size == 0;
    if (size == 1) {
      // The long size is stored behind the type in h, so h + 4 still holds the type for the
      // comparison below.
      if (file_len - pos < 16 || !read_at(pos + 8, h + 8, 8)) return std::nullopt;
      size = be(h + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = file_len - pos;
    }
    if (size < header || size > file_len - pos) return std::nullopt;
    if (std::memcmp(h + 4, "moov", 4) == 0) {
      std::vector<std::uint8_t> payload(static_cast<std::size_t>(size - header));
      if (!payload.empty() && !read_at(pos + header, payload.data(), payload.size())) return std::nullopt;
      return search_moov(payload);
    }
    if (to_end) return std::nullopt;
    pos += size;
  }
  return std::nullopt;
}

// Checks the file extension, then the codec delay, then the edit list. A positive codec delay is
// returned as it is, without tb or rate. A media time of 1024 in units of 1/16000 s is 0.064 s, or
// 3072 frames at 48000 Hz. A failed conversion gives 0, no skip.
std::uint64_t start_skip_frames(const std::filesystem::path& path, std::optional<std::uint32_t> codec_delay,
                                std::optional<TimeBase> tb, std::uint32_t rate) {
  if (!is_canonical_timeline_candidate(path)) {
    CV_DEBUG(kTarget, "Start skip disabled for non-canonical timeline candidate: {}", redact_path_for_log(path));
    return 0;
  }
  if (codec_delay && *codec_delay > 0) {
    CV_DEBUG(kTarget, "Using codec delay start skip for {}: {} frames", redact_path_for_log(path), *codec_delay);
    return *codec_delay;
  }
  if (auto m = read_edit_list_media_time(path)) {
    if (!tb) {
      CV_DEBUG(kTarget, "Cannot convert MP4 edit-list media_time for {} without track time base",
               redact_path_for_log(path));
      return 0;
    }
    const double secs = tb->seconds(static_cast<std::uint64_t>(*m));
    if (rate != 0 && std::isfinite(secs) && secs >= 0) {
      const std::uint64_t frames = round_to_u64(secs * rate);
      CV_DEBUG(kTarget, "Using MP4 edit-list start skip for {}: media_time={} -> {} frames", redact_path_for_log(path),
               *m, frames);
      return frames;
    }
    CV_DEBUG(kTarget, "Could not convert MP4 edit-list media_time for {}: media_time={}", redact_path_for_log(path), *m);
    return 0;
  }
  CV_DEBUG(kTarget, "No usable MP4 edit-list media_time start skip found for {}", redact_path_for_log(path));
  return 0;
}

// Reports the difference and its kind but changes no audio. The tolerance is a quarter of a
// second, 4000 frames at 16000 Hz: 160000 frames against a target of 163000 are Padded by 3000,
// against 165000 ShortfallTooLarge by 5000. A difference of exactly 4000 is still accepted.
FitOutcome canonical_length_fit(std::uint64_t have, std::uint64_t target, std::uint32_t rate) {
  const std::uint64_t tolerance = rate / 4;
  if (have > target) return {have - target > tolerance ? FitKind::ExcessTooLarge : FitKind::Truncated, have - target};
  if (have < target) return {target - have > tolerance ? FitKind::ShortfallTooLarge : FitKind::Padded, target - have};
  return {};
}

}  // namespace corvane::audio::persistence
