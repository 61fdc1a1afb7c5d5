/*
 * Converts between in-memory values and the bytes of the truth files. On the way out,
 * anchor_record_of turns a capture event into a record and encode_anchor_record lays it out; on
 * the way back, anchors_journal_parse checks the header, decode_anchor_records reads the body, and
 * first_sample_time_ns derives a start time from the result. The session file has a similar pair,
 * serialize_truth_session and parse_truth_session, with thin file wrappers around them. Writers
 * and readers share fixed byte offsets, so an offset changed on one side must change on the other.
 */
#include "audio/persistence/truth_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/unicode_text.hpp"

namespace corvane::audio::persistence {

namespace {

// Writes the low N bytes of v and drops the rest, in the same order on any host. The caller
// guarantees N bytes at p.
template <std::size_t N>
void put_le(std::uint8_t* p, std::uint64_t v) {
  for (std::size_t i = 0; i < N; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
template <std::size_t N>
std::uint64_t get_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Widened before the shift: a byte promotes to int, which cannot be shifted by 32 or more.
  for (std::size_t i = 0; i < N; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// The array holds nine bytes with its terminator; copies and comparisons take the first 8.
constexpr char kMagic[] = "CTTANCH1";

}  // namespace

std::string truth_wav_name(TrackKind t) { return fmt::format("audio_truth_{}.wav", capture::track_label(t)); }
std::string truth_anchors_name(TrackKind t) { return fmt::format("audio_truth_{}.anchors", capture::track_label(t)); }

std::int16_t truth_pcm16(float x) {
  // Tested first because clamp lets NaN through and lround has no defined result for it.
  if (std::isnan(x)) return 0;
  // 0.5 becomes 16383.5 and rounds to 16384. Both ends are symmetric, so -1.0 gives -32767 and
  // -32768 is not produced.
  const double v = std::clamp(static_cast<double>(x), -1.0, 1.0) * 32767.0;
  return static_cast<std::int16_t>(std::clamp<long>(std::lround(v), -32768, 32767));
}

// The chunks follow each other without gaps: RIFF at 0, "fmt " at 12, "ctt1" at 36, "data" at 52,
// samples from 60. A chunk added or resized moves everything behind it, including the header
// length that readers skip.
std::array<std::uint8_t, kTruthWavHeaderBytes> truth_wav_header(std::uint64_t value) {
  std::array<std::uint8_t, kTruthWavHeaderBytes> h{};
  std::uint8_t* p = h.data();
  std::memcpy(p, "RIFF", 4);
  put_le<4>(p + 4, 0xFFFFFFFFu);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  // A 16-byte format chunk: PCM, one channel. The later fields must agree with each other: 2 bytes
  // per sample times 16000 samples is the 32000 bytes per second.
  put_le<4>(p + 16, 16);
  put_le<2>(p + 20, 1);
  put_le<2>(p + 22, 1);
  put_le<4>(p + 24, kTruthSampleRate);
  put_le<4>(p + 28, kTruthBytesPerSecond);
  put_le<2>(p + 32, 2);
  put_le<2>(p + 34, 16);
  std::memcpy(p + 36, "ctt1", 4);
  put_le<4>(p + 40, 8);
  // Six bytes of value and two zero bytes make up the chunk's declared length of 8. Bits above the
  // 48th are cut off.
  put_le<6>(p + 44, value & 0xFFFF'FFFF'FFFFull);
  put_le<2>(p + 50, 0);
  std::memcpy(p + 52, "data", 4);
  put_le<4>(p + 56, 0xFFFFFFFFu);
  return h;
}

std::array<std::uint8_t, kAnchorsHeaderBytes> anchors_header(TrackKind track) {
  std::array<std::uint8_t, kAnchorsHeaderBytes> h{};
  std::memcpy(h.data(), kMagic, 8);
  // Format version, header length and sample rate. anchors_journal_parse tests the version but
  // reads neither of the other two.
  put_le<2>(h.data() + 8, 1);
  put_le<2>(h.data() + 10, kAnchorsHeaderBytes);
  put_le<4>(h.data() + 12, kTruthSampleRate);
  h[16] = static_cast<std::uint8_t>(track);
  return h;
}

// Bytes 2 and 3 stay zero, which puts index at offset 4 and the three 64-bit values at 8, 16 and
// 24.
std::array<std::uint8_t, kAnchorRecordBytes> encode_anchor_record(const AnchorRecord& r) {
  std::array<std::uint8_t, kAnchorRecordBytes> out{};
  out[0] = r.kind;
  out[1] = r.detail;
  put_le<4>(out.data() + 4, r.index);
  put_le<8>(out.data() + 8, r.a);
  put_le<8>(out.data() + 16, r.b);
  put_le<8>(out.data() + 24, r.c);
  return out;
}

std::optional<AnchorRecord> anchor_record_of(const capture::TruthItem& item, std::uint64_t index) {
  namespace cap = capture;
  AnchorRecord r;
  // Saturates instead of wrapping, so a late record cannot appear to point near the start. At 16
  // kHz the limit is reached after a little over 74 hours.
  r.index = index > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(index);
  auto set = [&r](AnchorKind kind, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint8_t detail = 0) {
    r.kind = static_cast<std::uint8_t>(kind);
    r.detail = detail;
    r.a = a;
    r.b = b;
    r.c = c;
  };
  // The first matching alternative fills the record. A rate change packs both rates into b, the
  // new one in the low half: 44100 to 48000 is stored as 48000 | 44100 << 32. A gap stores its
  // cause plus 1, so cause 0 becomes detail 1 and stays distinct from records without a detail. A
  // loss coming from the feed is marked as a full queue.
  if (const auto* x = std::get_if<cap::Anchor>(&item)) {
    set(AnchorKind::Clock, x->capture_ns, x->frame, x->position);
  } else if (const auto* x = std::get_if<cap::Paused>(&item)) {
    set(AnchorKind::Pause, x->capture_ns, 0, x->position);
  } else if (const auto* x = std::get_if<cap::Resumed>(&item)) {
    set(AnchorKind::Resume, x->capture_ns, 0, x->position);
  } else if (const auto* x = std::get_if<cap::RateChanged>(&item)) {
    set(AnchorKind::RateChange, x->capture_ns, std::uint64_t{x->new_rate} | (std::uint64_t{x->old_rate} << 32),
        x->position);
  } else if (const auto* x = std::get_if<cap::Gap>(&item)) {
    set(AnchorKind::TrackEvent, x->from_ns, x->to_ns, 0, static_cast<std::uint8_t>(static_cast<unsigned>(x->cause) + 1));
  } else if (const auto* x = std::get_if<cap::TruthLoss>(&item)) {
    set(AnchorKind::Loss, 0, x->samples, 0, kLossQueueFull);
  } else if (std::holds_alternative<cap::TruthSourceChange>(item)) {
    set(AnchorKind::SourceChange, 0, 0, 0);
  } else {
    return std::nullopt;  // samples go to the WAV
  }
  return r;
}

Result<std::vector<AnchorRecord>> decode_anchor_records(std::span<const std::uint8_t> body) {
  std::vector<AnchorRecord> out;
  out.reserve(body.size() / kAnchorRecordBytes);
  // Stops before a partial record; anchors_journal_parse passes whole records only and reports the
  // remainder itself.
  for (std::size_t i = 0; i + kAnchorRecordBytes <= body.size(); i += kAnchorRecordBytes) {
    const std::uint8_t* p = body.data() + i;
    // The bounds mirror the values of AnchorKind. A new kind needs the upper one raised, or a
    // journal containing it is refused as a whole.
    if (p[0] < 1 || p[0] > 7)
      return Error::invalid(fmt::format("record {} has an unknown kind {}", i / kAnchorRecordBytes, p[0]));
    AnchorRecord r;
    r.kind = p[0];
    r.detail = p[1];
    r.index = static_cast<std::uint32_t>(get_le<4>(p + 4));
    r.a = get_le<8>(p + 8);
    r.b = get_le<8>(p + 16);
    r.c = get_le<8>(p + 24);
    out.push_back(r);
  }
  return out;
}

Result<ParsedJournal> anchors_journal_parse(std::span<const std::uint8_t> bytes) {
  // The length is tested first, so the fixed-offset reads below stay inside the buffer.
  if (bytes.size() < kAnchorsHeaderBytes || std::memcmp(bytes.data(), kMagic, 8) != 0)
    return Error::invalid("not a truth anchors journal");
  const auto version = get_le<2>(bytes.data() + 8);
  if (version != 1) return Error::invalid(fmt::format("anchors journal version {} is not supported", version));
  const std::uint8_t track = bytes[16];
  // Rejected before the cast to TrackKind at the end, which would accept any number.
  if (track >= 2) return Error::invalid(fmt::format("anchors journal names unknown track {}", track));
  const std::size_t rest = bytes.size() - kAnchorsHeaderBytes;
  // A journal of 132 bytes has 100 after the header: 96 are decoded as three records and 4 are
  // reported as trailing. A torn tail is not an error, so an interrupted recording still yields
  // its complete records.
  const std::size_t whole = rest - rest % kAnchorRecordBytes;
  CORVANE_TRY(records, decode_anchor_records(bytes.subspan(kAnchorsHeaderBytes, whole)));
  return ParsedJournal{std::move(records), rest % kAnchorRecordBytes, static_cast<TrackKind>(track)};
}

// Takes the first clock record in file order. With a = 5,000,000,000 ns and index 8000, half a
// second of audio came before it, so the result is 4,500,000,000 ns. Working in double also allows
// a negative result when the audio before the anchor is longer than its clock reading.
std::optional<double> first_sample_time_ns(const std::vector<AnchorRecord>& records) {
  for (const auto& r : records)
    if (r.kind == static_cast<std::uint8_t>(AnchorKind::Clock))
      return static_cast<double>(r.a) - static_cast<double>(r.index) * 1'000'000'000.0 / kTruthSampleRate;
  return std::nullopt;
}

// "a.b/c" becomes "a_b_c", so the result holds no dots or path separators. Different keys can give
// the same text: "a.b" and "a/b" both become "a_b".
std::string truth_folder_key(std::string_view key) {
  std::string out;
  std::size_t pos = 0;
  while (pos < key.size()) {
    const unsigned char c = static_cast<unsigned char>(key[pos]);
    // Explicit ASCII ranges, so the result does not depend on the locale.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      out += static_cast<char>(c);
      ++pos;
    } else {
      // The loop relies on this call to move pos forward.
      text::next_code_point(key, pos);  // one "_" per character, however many bytes it takes
      out += '_';
    }
  }
  return out;
}

std::string_view truth_place_name(TruthPlace p) {
  switch (p) {
    case TruthPlace::RecordingFolder: return "RecordingFolder";
    case TruthPlace::Staging: return "Staging";
    case TruthPlace::Temporary: return "Temporary";
  }
  // Reached only by a value outside the enumerators.
  return "Staging";
}

std::optional<TruthPlace> truth_place_from_name(std::string_view name) {
  // Compares against truth_place_name, so both directions share one spelling, case included. A new
  // place must be added to this list as well as to the switch.
  for (auto p : {TruthPlace::RecordingFolder, TruthPlace::Staging, TruthPlace::Temporary})
    if (truth_place_name(p) == name) return p;
  return std::nullopt;
}

std::string serialize_truth_session(const TruthSession& s) {
  // The ordered type keeps keys in insertion order; the plain json type would sort them.
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["session_key"] = s.session_key;
  j["meeting_id"] = s.meeting_id ? nlohmann::ordered_json(*s.meeting_id) : nlohmann::ordered_json(nullptr);
  j["tracks"] = {"mic", "system"};
  j["recording_folder"] =
      s.recording_folder ? nlohmann::ordered_json(*s.recording_folder) : nlohmann::ordered_json(nullptr);
  j["truth_dir"] = s.truth_dir;
  j["place"] = truth_place_name(s.place);
  j["started_at"] = s.started_at;
  j["clock"] = s.clock;
  // The replace handler substitutes invalid UTF-8; the default one would throw on it.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<TruthSession> parse_truth_session(std::string_view text) {
  // With exceptions switched off, malformed text comes back as a discarded value, tested on the
  // next line.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::invalid("truth-session.json is not a JSON object");
  TruthSession s;
  // A missing key, a null and a value of another type all read as none, so a null meeting_id
  // written by serialize_truth_session comes back as an empty optional.
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Anything but an integer leaves the default of 1. The number is kept, not checked against a
  // supported version.
  if (auto it = j.find("version"); it != j.end() && it->is_number_integer()) s.version = it->get<int>();
  s.session_key = str("session_key").value_or("");
  s.meeting_id = str("meeting_id");
  s.recording_folder = str("recording_folder");
  auto dir = str("truth_dir");
  auto place = truth_place_from_name(str("place").value_or(""));
  // Only the folder and the place are required, since without them the files cannot be found; an
  // unknown place name counts as missing. The other fields fall back to defaults or stay empty.
  if (!dir || !place) return Error::invalid("truth-session.json names no truth folder or place");
  s.truth_dir = *dir;
  s.place = *place;
  s.started_at = str("started_at").value_or("");
  s.clock = str("clock").value_or("qpc");
  return s;
}

Result<fs::path> write_truth_session(const fs::path& folder, const TruthSession& s) {
  const fs::path path = folder / kTruthSessionFile;
  AtomicWriteOptions opts;
  opts.temp_name = std::string(kTruthSessionFile) + ".tmp";
  // The error is wrapped so that it names the file and still carries the underlying message.
  if (auto w = write_file_atomically(path, serialize_truth_session(s), opts); !w)
    return Error::io(std::string("Failed to write ") + kTruthSessionFile + ": " + w.error().message);
  return path;
}

Result<TruthSession> read_truth_session(const fs::path& folder) {
  // A failed read returns its own error, so it stays distinct from the invalid-content errors of
  // the parser.
  CORVANE_TRY(text, read_file(folder / kTruthSessionFile));
  return parse_truth_session(text);
}

std::string display_path(const fs::path& p) { return text::utf8_lossy(p.native()); }

}  // namespace corvane::audio::persistence
