/*
 * Reads two values from MP4 files, splits ADTS bytes into frames and builds an MP4 in memory. Both
 * readers locate moov by walking the top-level headers, load its payload and descend through
 * child, which relies on scan_mp4_boxes at each level. The writer composes boxes from the inside
 * out, since a box's size precedes its payload. The moov stores the file offset of the sample
 * data, which depends on the moov's own length, so it is built more than once.
 */
#include "audio/persistence/mp4.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace corvane::audio::persistence {

namespace {

// A moov larger than this is not one of ours (and not read into memory).
constexpr std::uint64_t kMaxMoovBytes = 64u << 20;
// Enough of a moov box for its movie header.
constexpr std::uint64_t kMoovHeadBytes = 4096;
// Movie units are milliseconds: the mvhd, tkhd and elst durations use them, while mdhd, stts and
// the edit's media time count samples.
constexpr std::uint32_t kMovieTimescale = 1000;
constexpr std::uint8_t kAdtsHeader = 7;
constexpr std::uint8_t kAdtsCrcHeader = 9;

// Has no bounds check, so callers test the length first. The cast through uint8_t prevents sign
// extension of bytes from 0x80 up.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
std::uint64_t be64(std::string_view b, std::size_t at) { return (std::uint64_t(be32(b, at)) << 32) | be32(b, at + 4); }

class Fd {
 public:
  explicit Fd(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  std::optional<std::uint64_t> size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  // Succeeds only with exactly n bytes: a short read continues where it ended, an interrupted one
  // is retried, and end of file before that is a failure. After a failure out still has length n,
  // but its contents mean nothing.
  bool read_at(std::uint64_t off, std::size_t n, std::string& out) const {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
};

// Where the payload of the file's first top-level "moov" box lies.
struct MoovAt {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
// Steps from header to header, so a large mdat in front of moov is passed without reading its
// payload. A box shorter than its own header ends the search, since the next header could not be
// located.
std::optional<MoovAt> find_moov(const Fd& fd) {
  auto total = fd.size();
  if (!total) return std::nullopt;
  std::uint64_t off = 0;
  std::string head;
  while (off + 8 <= *total) {
    if (!fd.read_at(off, 8, head)) return std::nullopt;
    std::uint64_t size = be32(head, 0);
    std::uint64_t header = 8;
    if (size == 1) {
      if (off + 16 > *total || !fd.read_at(off + 8, 8, head)) return std::nullopt;
      size = be64(head, 0);
      header = 16;
    } else if (size == 0) {
      size = *total - off;
    }
    if (size < header || off + size > *total) return std::nullopt;
    // The type is read again because head holds the 64-bit size after the long form.
    if (!fd.read_at(off + 4, 4, head)) return std::nullopt;
    if (head == "moov") return MoovAt{off + header, size - header};
    off += size;
  }
  return std::nullopt;
}

// The first `most` bytes of the moov box's payload (all of it by default).
std::optional<std::string> read_moov(const std::filesystem::path& file, std::uint64_t most = kMaxMoovBytes) {
  Fd fd(file);
  if (!fd) return std::nullopt;
  auto at = find_moov(fd);
  if (!at || at->size > kMaxMoovBytes) return std::nullopt;
  std::string payload;
  if (!fd.read_at(at->offset, std::min(at->size, most), payload)) return std::nullopt;
  return payload;
}

// Searches one level and returns the first match as a view into range, so the string behind range
// must outlive the result.
std::optional<std::string_view> child(std::string_view range, std::string_view type) {
  for (const auto& b : scan_mp4_boxes(range))
    if (b.type == type) return range.substr(b.payload_offset(), b.payload_size());
  return std::nullopt;
}

// ---- writing

void put8(std::string& s, std::uint8_t v) { s.push_back(static_cast<char>(v)); }
void put16(std::string& s, std::uint16_t v) {
  put8(s, v >> 8);
  put8(s, v & 0xFF);
}
void put24(std::string& s, std::uint32_t v) {
  put8(s, (v >> 16) & 0xFF);
  put16(s, v & 0xFFFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xFFFF);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v >> 32));
  put32(s, static_cast<std::uint32_t>(v));
}
// The size includes the eight header bytes: a 4-byte payload gives 12. This is the 32-bit form;
// the mdat header is written separately.
std::string box(std::string_view type, std::string_view payload) {
  std::string s;
  put32(s, static_cast<std::uint32_t>(8 + payload.size()));
  s += type;
  s += payload;
  return s;
}
std::string full_box(std::string_view type, std::uint8_t version, std::uint32_t flags, std::string_view payload) {
  std::string p;
  put8(p, version);
  put24(p, flags);
  p += payload;
  return box(type, p);
}
void put_matrix(std::string& s) {
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) put32(s, v);
}
// An MPEG-4 descriptor with the four-byte length form.
std::string descriptor(std::uint8_t tag, std::string_view payload) {
  std::string s;
  put8(s, tag);
  // Each byte carries seven bits of the length, and the top bit of the first three says that more
  // follow: 200 becomes 80 80 81 48 in hex.
  auto n = static_cast<std::uint32_t>(payload.size());
  put8(s, 0x80 | ((n >> 21) & 0x7F));
  put8(s, 0x80 | ((n >> 14) & 0x7F));
  put8(s, 0x80 | ((n >> 7) & 0x7F));
  put8(s, n & 0x7F);
  s += payload;
  return s;
}
// Rounds to the nearest millisecond: 1524 samples at 16000 Hz last 95.25 ms, and (1524000 + 8000)
// / 16000 gives 95. A rate of 0 gives 0 instead of a division by zero.
std::uint64_t to_movie_time(std::uint64_t samples, std::uint32_t rate) {
  return rate ? (samples * kMovieTimescale + rate / 2) / rate : 0;
}

}  // namespace

std::vector<Mp4Box> scan_mp4_boxes(std::string_view bytes) {
  std::vector<Mp4Box> out;
  std::uint64_t off = 0;
  while (off + 8 <= bytes.size()) {
    Mp4Box b;
    b.offset = off;
    b.size = be32(bytes, off);
    b.type = std::string(bytes.substr(off + 4, 4));
    if (b.size == 1) {
      if (off + 16 > bytes.size()) break;
      b.size = be64(bytes, off + 8);
      b.header = 16;
    } else if (b.size == 0) {
      b.size = bytes.size() - off;
    }
    // Comparing with the bytes left, rather than adding to off, keeps a huge 64-bit size from
    // wrapping round. A size below the header length would make payload_size wrap.
    if (b.size < b.header || b.size > bytes.size() - off) break;
    out.push_back(b);
    off += b.size;
  }
  return out;
}

std::optional<double> mp4_duration_seconds(const std::filesystem::path& file) {
  // The movie header comes first in a moov box: its start is enough, not
  // the sample tables after it (a long recording's run to megabytes).
  auto moov = read_moov(file, kMoovHeadBytes);
  if (!moov) return std::nullopt;
  // The shortened payload may cut a later box in two; the scan stops there but has already kept an
  // mvhd in front of it. If mvhd is not whole in this part, the full payload is loaded.
  auto mvhd = child(*moov, "mvhd");
  if (!mvhd) {
    moov = read_moov(file);
    if (!moov) return std::nullopt;
    mvhd = child(*moov, "mvhd");
  }
  if (!mvhd || mvhd->empty()) return std::nullopt;
  // After 4 bytes of version and flags come two times, the timescale and the duration. Version 0
  // stores the times and duration in 4 bytes and ends at 20; version 1 uses 8 and ends at 32.
  std::string_view p = mvhd->substr(0, 32);
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  if (p[0] == 0) {
    if (p.size() < 20) return std::nullopt;
    timescale = be32(p, 12);
    duration = be32(p, 16);
  } else if (p[0] == 1) {
    if (p.size() < 32) return std::nullopt;
    timescale = be32(p, 20);
    duration = be64(p, 24);
  } else {
    return std::nullopt;
  }
  if (timescale == 0) return std::nullopt;
  return static_cast<double>(duration) / timescale;
}

std::optional<double> mp4_edit_start_seconds(const std::filesystem::path& file) {
  auto moov = read_moov(file);
  if (!moov) return std::nullopt;
  auto trak = child(*moov, "trak");
  if (!trak) return std::nullopt;
  auto mdia = child(*trak, "mdia");
  auto mdhd = mdia ? child(*mdia, "mdhd") : std::nullopt;
  if (!mdhd || mdhd->size() < 24) return std::nullopt;
  // The timescale follows two 8-byte times in version 1 and two 4-byte times otherwise; the test
  // for 24 bytes above covers both reads.
  std::uint32_t timescale = (*mdhd)[0] == 1 ? (mdhd->size() >= 24 ? be32(*mdhd, 20) : 0) : be32(*mdhd, 12);
  if (timescale == 0) return std::nullopt;
  auto edts = child(*trak, "edts");
  if (!edts) return 0.0;
  auto elst = child(*edts, "elst");
  if (!elst || elst->size() < 8 || be32(*elst, 4) == 0) return 0.0;
  bool v1 = (*elst)[0] == 1;
  std::size_t entry = 8;
  // Empty edits (media time -1) only delay the track; the first real edit's
  // media time is the skipped start.
  for (std::uint32_t i = 0, n = be32(*elst, 4); i < n; ++i) {
    // An entry holds a duration, a media time and a 4-byte rate: 8 + 8 + 4 bytes in version 1, 4 +
    // 4 + 4 otherwise.
    std::size_t size = v1 ? 20 : 12;
    if (entry + size > elst->size()) break;
    std::int64_t media_time = v1 ? static_cast<std::int64_t>(be64(*elst, entry + 8))
                                 : static_cast<std::int32_t>(be32(*elst, entry + 4));
    if (media_time >= 0) return static_cast<double>(media_time) / timescale;
    entry += size;
  }
  return 0.0;
}

bool take_adts_frames(std::string& buffer, std::vector<AdtsFrame>& out) {
  std::size_t off = 0;
  bool ok = true;
  while (buffer.size() - off >= kAdtsHeader) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[off + i]); };
    // Checks the twelve sync bits and that both layer bits are zero. The mask leaves out the MPEG
    // version bit and the checksum bit, which may take either value.
    if (b(0) != 0xFF || (b(1) & 0xF6) != 0xF0) {
      ok = false;
      break;
    }
    bool crc = (b(1) & 0x01) == 0;
    std::size_t header = crc ? kAdtsCrcHeader : kAdtsHeader;
    // The 13-bit length spans three bytes and includes the header: b(3) = 0x40, b(4) = 0x20 and
    // b(5) = 0x3F give 0 + 256 + 1 = 257, so a 7-byte header leaves a payload of 250.
    std::size_t length = ((b(3) & 0x03u) << 11) | (std::size_t(b(4)) << 3) | (b(5) >> 5);
    std::uint8_t blocks = (b(6) & 0x03) + 1;
    // A length below the header would make the payload size wrap. A frame with several raw blocks
    // is refused because the writer counts 1024 samples per frame.
    if (length < header || blocks != 1) {
      ok = false;
      break;
    }
    if (buffer.size() - off < length) break;
    AdtsFrame f;
    f.object_type = static_cast<std::uint8_t>((b(2) >> 6) + 1);
    f.rate_index = (b(2) >> 2) & 0x0F;
    f.channel_config = static_cast<std::uint8_t>(((b(2) & 0x01) << 2) | (b(3) >> 6));
    f.payload = buffer.substr(off + header, length - header);
    out.push_back(std::move(f));
    off += length;
  }
  // Runs on both exits: good frames ahead of bad bytes are still handed out, and the bad bytes
  // stay at the front, so another call with the same buffer returns false again.
  buffer.erase(0, off);
  return ok;
}

// Three frames with 500 samples in the last and a skip of 1024 play 2 x 1024 + 500 - 1024 = 1524
// samples. A skip as long as the track gives 0, not a wrapped number.
std::uint64_t AacTrack::played_samples() const {
  if (frames.empty()) return 0;
  std::uint64_t all = (frames.size() - 1) * std::uint64_t(kAacFrameSamples) + last_frame_samples;
  return all > start_skip ? all - start_skip : 0;
}

// The codec settings come from the first frame and describe the whole track, so all frames must
// share them, and sample_rate must agree with their rate index. An empty track still gives a file,
// with empty sample tables.
std::string build_aac_mp4(const AacTrack& track) {
  const std::uint32_t rate = track.sample_rate;
  const auto count = static_cast<std::uint32_t>(track.frames.size());
  const std::uint8_t channels = track.frames.empty() ? 1 : track.frames.front().channel_config;
  std::uint64_t media_samples =
      count ? (count - 1) * std::uint64_t(kAacFrameSamples) + track.last_frame_samples : 0;
  // The movie duration leaves out the hidden start; media_samples keeps it, because mdhd describes
  // the stored samples.
  std::uint64_t movie_duration = to_movie_time(track.played_samples(), rate);

  std::string ftyp_payload = "isom";
  put32(ftyp_payload, 0x200);
  ftyp_payload += "isomiso2mp41";
  std::string ftyp = box("ftyp", ftyp_payload);

  std::string mvhd;
  put32(mvhd, 0);  // creation time
  put32(mvhd, 0);  // modification time
  put32(mvhd, kMovieTimescale);
  put32(mvhd, static_cast<std::uint32_t>(movie_duration));
  put32(mvhd, 0x00010000);  // rate 1.0
  put16(mvhd, 0x0100);      // volume 1.0
  mvhd.append(10, '\0');
  put_matrix(mvhd);
  mvhd.append(24, '\0');
  put32(mvhd, 2);  // next track id

  std::string tkhd;
  put32(tkhd, 0);
  put32(tkhd, 0);
  put32(tkhd, 1);  // track id
  put32(tkhd, 0);
  put32(tkhd, static_cast<std::uint32_t>(movie_duration));
  tkhd.append(8, '\0');
  put16(tkhd, 0);       // layer
  put16(tkhd, 1);       // alternate group
  put16(tkhd, 0x0100);  // volume
  put16(tkhd, 0);
  put_matrix(tkhd);
  put32(tkhd, 0);  // width
  put32(tkhd, 0);  // height

  std::string elst;
  put32(elst, 1);
  put32(elst, static_cast<std::uint32_t>(movie_duration));
  // The edit's media time is in samples, unlike its duration above: with 1024, playback begins at
  // sample 1024.
  put32(elst, track.start_skip);
  put32(elst, 0x00010000);
  std::string edts = box("edts", full_box("elst", 0, 0, elst));

  std::string mdhd;
  put32(mdhd, 0);
  put32(mdhd, 0);
  put32(mdhd, rate);
  put32(mdhd, static_cast<std::uint32_t>(media_samples));
  put16(mdhd, 0x55C4);  // "und"
  put16(mdhd, 0);

  std::string hdlr;
  put32(hdlr, 0);
  hdlr += "soun";
  hdlr.append(12, '\0');
  hdlr += std::string_view("SoundHandler\0", 13);

  std::string smhd;
  put32(smhd, 0);
  std::string dref;
  put32(dref, 1);
  dref += full_box("url ", 0, 1, "");
  std::string dinf = box("dinf", full_box("dref", 0, 0, dref));

  // AudioSpecificConfig: object type (5 bits), rate index (4), channels (4).
  std::uint8_t aot = track.frames.empty() ? 2 : track.frames.front().object_type;
  std::uint8_t sri = track.frames.empty() ? 8 : track.frames.front().rate_index;
  std::string asc;
  // AAC-LC (2) at rate index 8 in mono gives 0x1000 + 0x400 + 0x08 = 0x1408.
  put16(asc, static_cast<std::uint16_t>((aot << 11) | (sri << 7) | (channels << 3)));
  std::uint64_t bytes = 0;
  std::uint32_t max_frame = 0;
  for (const auto& f : track.frames) {
    bytes += f.payload.size();
    max_frame = std::max<std::uint32_t>(max_frame, static_cast<std::uint32_t>(f.payload.size()));
  }
  double seconds = rate ? static_cast<double>(media_samples) / rate : 0.0;
  auto avg_bitrate = static_cast<std::uint32_t>(seconds > 0 ? bytes * 8 / seconds : 0);
  std::string dcd;
  put8(dcd, 0x40);  // MPEG-4 audio
  put8(dcd, 0x15);  // audio stream
  put24(dcd, max_frame);
  put32(dcd, avg_bitrate);
  put32(dcd, avg_bitrate);
  dcd += descriptor(0x05, asc);
  std::string es;
  put16(es, 1);  // ES id
  put8(es, 0);
  es += descriptor(0x04, dcd);
  es += descriptor(0x06, std::string(1, '\x02'));
  std::string esds = full_box("esds", 0, 0, descriptor(0x03, es));

  std::string mp4a;
  mp4a.append(6, '\0');
  put16(mp4a, 1);  // data reference index
  mp4a.append(8, '\0');
  put16(mp4a, channels);
  put16(mp4a, 16);  // sample size
  put16(mp4a, 0);
  put16(mp4a, 0);
  // The rate is 16.16 fixed point: 16000 becomes 0x3E800000. One above 65535 does not fit the
  // integer half and is written as 0; mdhd still carries it.
  put32(mp4a, rate <= 0xFFFF ? rate << 16 : 0);
  mp4a += esds;
  std::string stsd;
  put32(stsd, 1);
  stsd += box("mp4a", mp4a);

  std::string stts;
  // The table is run-length coded: three frames with 500 samples in the last give (2, 1024) and
  // (1, 500), and a single short frame gives just (1, 500).
  bool short_last = count > 0 && track.last_frame_samples != kAacFrameSamples;
  put32(stts, count == 0 ? 0 : (short_last && count > 1 ? 2 : 1));
  if (count > 0) {
    if (short_last) {
      if (count > 1) {
        put32(stts, count - 1);
        put32(stts, kAacFrameSamples);
      }
      put32(stts, 1);
      put32(stts, track.last_frame_samples);
    } else {
      put32(stts, count);
      put32(stts, kAacFrameSamples);
    }
  }
  // All frames form one chunk, so a single chunk offset and the sizes in stsz locate each of them.
  std::string stsc;
  put32(stsc, count ? 1 : 0);
  if (count) {
    put32(stsc, 1);
    put32(stsc, count);
    put32(stsc, 1);
  }
  std::string stsz;
  put32(stsz, 0);
  put32(stsz, count);
  for (const auto& f : track.frames) put32(stsz, static_cast<std::uint32_t>(f.payload.size()));

  // The moov comes first; its size does not depend on the chunk offset's value.
  auto build_moov = [&](std::uint64_t data_offset, bool wide) {
    std::string stco;
    put32(stco, count ? 1 : 0);
    if (count) wide ? put64(stco, data_offset) : put32(stco, static_cast<std::uint32_t>(data_offset));
    std::string stbl = box("stsd", std::string(4, '\0') + stsd) + full_box("stts", 0, 0, stts) +
                       full_box("stsc", 0, 0, stsc) + full_box("stsz", 0, 0, stsz) +
                       full_box(wide ? "co64" : "stco", 0, 0, stco);
    // stsd is a full box: version and flags are the four zero bytes above.
    std::string minf = full_box("smhd", 0, 0, smhd) + dinf + box("stbl", stbl);
    std::string mdia = full_box("mdhd", 0, 0, mdhd) + full_box("hdlr", 0, 0, hdlr) + box("minf", minf);
    std::string trak = full_box("tkhd", 0, 3, tkhd) + edts + box("mdia", mdia);
    return box("moov", full_box("mvhd", 0, 0, mvhd) + box("trak", trak));
  };
  std::uint64_t mdat_header = bytes + 8 > 0xFFFFFFFFull ? 16 : 8;
  // This first build, with offset 0, serves to measure the moov. If the file would pass the 32-bit
  // range, the table switches to 64-bit offsets, which lengthens the moov, so it is measured again
  // before the real offset is written.
  std::string moov = build_moov(0, false);
  bool wide = ftyp.size() + moov.size() + mdat_header + bytes > 0xFFFFFFFFull;
  if (wide) moov = build_moov(0, true);
  std::uint64_t data_offset = ftyp.size() + moov.size() + mdat_header;
  moov = build_moov(data_offset, wide);

  std::string out;
  out.reserve(static_cast<std::size_t>(data_offset + bytes));
  out += ftyp;
  out += moov;
  if (mdat_header == 16) {
    put32(out, 1);
    out += "mdat";
    put64(out, bytes + 16);
  } else {
    put32(out, static_cast<std::uint32_t>(bytes + 8));
    out += "mdat";
  }
  for (const auto& f : track.frames) out += f.payload;
  return out;
}

}  // namespace corvane::audio::persistence
