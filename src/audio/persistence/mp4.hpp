#pragma once
// The little of the MP4 and ADTS formats that recording persistence needs:
// reading a file's declared duration and its edit-list start, splitting an
// ADTS byte stream into AAC frames, and writing AAC frames as an MP4 file
// (one audio track, index at the front, an edit list that hides the encoder
// priming and the padding of the last frame).
//
// Pure functions over bytes and files; callable from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::audio::persistence {

// Samples per AAC-LC frame, and the silence FFmpeg's AAC encoder puts ahead
// of the input (one frame).
inline constexpr std::uint32_t kAacFrameSamples = 1024;
inline constexpr std::uint32_t kAacPrimingSamples = 1024;

// One box header found by `scan_mp4_boxes`.
struct Mp4Box {
  std::string type;            // four characters
  std::uint64_t offset = 0;    // of the header, from the start of the scanned range
  std::uint64_t header = 8;    // 8, or 16 with a 64-bit size
  std::uint64_t size = 0;      // header included
  std::uint64_t payload_offset() const { return offset + header; }
  std::uint64_t payload_size() const { return size - header; }
};
// The boxes of `bytes` at one level, in order; a box whose size runs past the
// end stops the scan (size 0 runs to the end of the range).
std::vector<Mp4Box> scan_mp4_boxes(std::string_view bytes);

// Duration declared by the movie header of the file (mvhd duration /
// timescale); none when the file has no readable moov/mvhd or timescale 0.
std::optional<double> mp4_duration_seconds(const std::filesystem::path& file);

// The media time of the first track's first edit, in seconds (the samples a
// player skips at the start: the encoder priming); 0 when the track has no
// edit list; none when the file cannot be read as MP4.
std::optional<double> mp4_edit_start_seconds(const std::filesystem::path& file);

// One AAC frame taken out of an ADTS stream.
struct AdtsFrame {
  std::uint8_t object_type = 2;    // 2: AAC-LC
  std::uint8_t rate_index = 8;     // 8: 16000 Hz
  std::uint8_t channel_config = 1;
  std::string payload;             // the raw frame, header removed
};

// Splits complete ADTS frames off the front of `buffer` (the bytes consumed
// are removed; a partial frame stays for the next call). Stops and returns
// false at bytes that are not ADTS.
bool take_adts_frames(std::string& buffer, std::vector<AdtsFrame>& out);

// An AAC track to write as MP4.
struct AacTrack {
  std::uint32_t sample_rate = 16000;
  std::vector<AdtsFrame> frames;           // in stream order
  std::uint32_t start_skip = 0;            // samples hidden at the start (priming)
  std::uint32_t last_frame_samples = kAacFrameSamples;  // real samples in the last frame
  // Samples the track plays: frames x 1024, less the hidden start and the
  // padding of the last frame.
  std::uint64_t played_samples() const;
};

// The bytes of a complete MP4 file (ftyp, moov, mdat) holding `track`.
std::string build_aac_mp4(const AacTrack& track);

}  // namespace corvane::audio::persistence
