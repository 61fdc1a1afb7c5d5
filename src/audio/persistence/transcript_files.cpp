/*
 * Builds the JSON and text transcripts of a recording folder and writes them whole, grows them
 * while recording, or cuts them back after a crash. Whole writes go through a temporary file in
 * commit; TranscriptFileWriter first tries to add a new last segment in place, using offsets
 * remembered from its previous write, and rewrites the file when that is impossible or fails. Both
 * ways must give the same bytes, so they share envelope_header, segment_text and kEnvelopeEnd. The
 * writer has no lock: calls on one writer must not overlap, and a file whose size no longer
 * matches is rewritten.
 */
#include "audio/persistence/transcript_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/atomic_file.hpp"
#include "database/finalize.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/time_format.hpp"

namespace corvane::audio::persistence {

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kCommonLog = "app_lib::audio::common";
// Each target has its own temporary name, so a JSON write and a text write in the same folder do
// not share a file.
constexpr const char* kJsonTemp = ".transcripts.json.tmp";
constexpr const char* kTxtTemp = ".transcripts.txt.tmp";
// Read and write for the owner only: transcripts hold what was said in a meeting.
constexpr unsigned kFileMode = 0600;
constexpr const char* kSegmentIndent = "    ";
// Closes an array that has segments. json_in_place overwrites exactly these bytes and puts them
// back behind the new segment; an empty array ends in "[]\n}" instead.
constexpr const char* kEnvelopeEnd = "\n  ]\n}";

// A 32-bit value as the 64-bit number with its shortest decimal form, so
// 0.95f is written 0.95 and not with the digits of its widening.
double shortest(float f) {
  char buf[32];
  // to_chars gives the fewest digits that read back as the same float but adds no terminator, so
  // one is set before strtod reads the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

ojson word_json(const WordTiming& w) {
  ojson j = ojson::object();
  j["word"] = w.word;
  j["startSec"] = w.start_sec;
  j["endSec"] = w.end_sec;
  if (w.confidence) j["confidence"] = shortest(*w.confidence);
  return j;
}

// The keys appear in the file in the order they are set here, as ordered_json keeps insertion
// order. An optional value that is not set leaves its key out instead of writing null.
ojson segment_json(const TranscriptSegment& s) {
  ojson j = ojson::object();
  j["id"] = s.id;
  j["text"] = s.text;
  j["timestamp"] = s.timestamp;
  if (s.audio_start_time) j["audio_start_time"] = *s.audio_start_time;
  if (s.audio_end_time) j["audio_end_time"] = *s.audio_end_time;
  if (s.duration) j["duration"] = *s.duration;
  if (s.speaker) j["speaker"] = *s.speaker;
  if (s.sequence_id) j["sequence_id"] = *s.sequence_id;
  if (s.words) {
    ojson words = ojson::array();
    for (const auto& w : *s.words) words.push_back(word_json(w));
    j["words"] = words;
  }
  return j;
}

// Bytes that are not valid UTF-8 become the replacement character; with the library's default
// handler they would throw and the transcript would not be written. An indent of -1 gives one
// line.
std::string dump(const ojson& j, int indent = -1) { return j.dump(indent, ' ', false, ojson::error_handler_t::replace); }

// One segment as it stands inside the envelope's array (indented 4, no newline at the end).
std::string segment_text(const TranscriptSegment& s) {
  // Line breaks inside the transcript's text are escaped in the dump, so each '\n' met below
  // belongs to the layout and can be followed by the indent without changing any value.
  std::string flat = dump(segment_json(s), 2);
  std::string out = kSegmentIndent;
  for (char c : flat) {
    out += c;
    if (c == '\n') out += kSegmentIndent;
  }
  return out;
}

// The envelope's first lines, up to "segments": ; with the offsets of the
// two values that change from write to write.
struct Header {
  std::string text;
  // Byte offsets and lengths within the file. The length of the time includes its quotes, since
  // the value is dumped as a JSON string, and json_in_place replaces it quotes and all.
  std::size_t updated_at = 0, updated_len = 0;
  std::size_t total_at = 0, total_len = 0;
};
Header envelope_header(const std::string& last_updated, std::size_t total) {
  Header h;
  h.text = "{\n  \"version\": \"1.0\",\n  \"last_updated\": ";
  std::string lu = dump(ojson(last_updated));
  h.updated_at = h.text.size();
  h.updated_len = lu.size();
  h.text += lu + ",\n  \"total_segments\": ";
  std::string t = std::to_string(total);
  h.total_at = h.text.size();
  h.total_len = t.size();
  h.text += t + ",\n  \"segments\": ";
  return h;
}

}  // namespace

std::string last_updated_text(std::chrono::system_clock::time_point at) {
  // Rounding down, not toward zero, keeps the millisecond remainder between 0 and 999 even for
  // times before 1970.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::string text = format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(secs), "");
  // Padded to three digits, so 7 ms is written .007. A fraction of varying width would make
  // json_in_place give up and rewrite the whole file.
  return text + fmt::format(".{:03}+00:00", (ms - secs).count());
}

namespace {
std::string last_updated_now() { return last_updated_text(std::chrono::system_clock::now()); }

// Whole-file writes of both transcripts come through here, so they share the file mode and the
// error kind.
Status commit(const fs::path& file, const char* temp, std::string_view bytes) {
  AtomicWriteOptions opts;
  opts.mode = kFileMode;
  opts.temp_name = temp;
  if (auto w = write_file_atomically(file, bytes, opts); !w) return Error::io(w.error().message);
  return ok_status();
}

std::string local_minutes(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Call it directly after the failing system call, before another call can change errno.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Writes all of `bytes` at `offset`.
bool pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  // pwrite may write fewer bytes than asked, so the loop goes on from where it stopped. An
  // interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from
  // running forever.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// An open file of the folder, for in-place changes; closed with the object.
class OpenFile {
 public:
  // Without O_CREAT a missing file is not made but leaves fd_ at -1; without O_TRUNC the existing
  // content stays.
  explicit OpenFile(const fs::path& p) : fd_(::open(p.c_str(), O_WRONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, as two objects would close the same descriptor.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  // None when the file could not be opened or examined. None is unequal to every number, so the
  // callers' size comparison covers a missing file as well.
  std::optional<std::uint64_t> size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int fd_;
};

}  // namespace

// Must stay byte for byte what Impl::full_json builds. The comma goes in front of each segment but
// the first, so none is left before the closing bracket.
std::string transcripts_json_text(const std::vector<TranscriptSegment>& segments, const std::string& last_updated) {
  std::string out = envelope_header(last_updated, segments.size()).text;
  if (segments.empty()) return out + "[]\n}";
  out += "[\n";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += ",\n";
    out += segment_text(segments[i]);
  }
  return out + kEnvelopeEnd;
}

Status write_transcripts_json(const fs::path& folder, const std::vector<TranscriptSegment>& segments) {
  return commit(folder / kTranscriptsJson, kJsonTemp, transcripts_json_text(segments, last_updated_now()));
}

Status write_folder_transcripts_json(const fs::path& folder, const std::vector<TranscriptSegment>& segments) {
  CORVANE_CHECK(write_transcripts_json(folder, segments));
  CV_INFO(kCommonLog, "Wrote transcripts.json with {} segments to {}", segments.size(),
          redact_path_for_log(folder / kTranscriptsJson));
  return ok_status();
}

// Fractions are cut off and hours appear only when needed: 75.9 s gives [01:15] and 3725 s gives
// [01:02:05]. Hours are padded to two digits but may grow longer.
std::string transcript_time_label(std::optional<double> start_seconds) {
  double v = start_seconds.value_or(0.0);
  std::uint64_t s = 0;
  // A start time that is not a finite, positive number has no place on the
  // timeline: the line starts at zero.
  if (!std::isfinite(v) || v <= 0) {
    s = 0;
  } else if (v >= 18446744073709551616.0) {
    // 2^64 and above does not fit the integer, and casting such a double is undefined, so the
    // value is pinned to the maximum.
    s = std::numeric_limits<std::uint64_t>::max();
  } else {
    s = static_cast<std::uint64_t>(v);
  }
  std::uint64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (s >= 3600) return fmt::format("[{:02}:{:02}:{:02}]", h, m, sec);
  return fmt::format("[{:02}:{:02}]", m, sec);
}

// A readable date is shown in the computer's local time. An unreadable one is returned as it
// stands when keep_invalid is set; otherwise, as for a missing date, the current time takes its
// place.
std::string transcript_date_text(const std::optional<std::string>& rfc3339, bool keep_invalid) {
  if (rfc3339) {
    if (auto t = parse_rfc3339(*rfc3339)) {
      auto secs = std::chrono::floor<std::chrono::seconds>(*t);
      return local_minutes(static_cast<std::time_t>(secs.time_since_epoch().count()));
    }
    if (keep_invalid) return *rfc3339;
  }
  return local_minutes(std::time(nullptr));
}

// A segment whose text has line breaks takes several lines, and only the first carries the time
// label.
std::string transcripts_txt_text(const std::string& title, const std::string& date_text,
                                 const std::vector<TranscriptSegment>& segments) {
  std::string out = "Transcript: " + title + "\nDate: " + date_text + "\n\n";
  for (const auto& s : segments) out += transcript_time_label(s.audio_start_time) + " " + s.text + "\n";
  return out;
}

Status write_transcripts_txt(const fs::path& folder, const std::string& title, const std::string& date_rfc3339,
                             const std::vector<TranscriptSegment>& segments) {
  // Without segments nothing is written and the call succeeds; a text file already in the folder
  // stays as it is.
  if (segments.empty()) return ok_status();
  auto text = transcripts_txt_text(title, transcript_date_text(date_rfc3339, false), segments);
  CORVANE_CHECK(commit(folder / kTranscriptsTxt, kTxtTemp, text));
  CV_INFO(kCommonLog, "Wrote transcripts.txt with {} segments to {}", segments.size(),
          redact_path_for_log(folder / kTranscriptsTxt));
  return ok_status();
}

// Cuts at the first zero byte, then back to the last line break: "A\nB\0\0" becomes "A\nB" and
// then "A\n". A text with no complete line becomes empty.
std::optional<std::string> repair_torn_transcripts_txt(std::string_view text) {
  // find gives npos when there is no zero byte, and min turns that into the full length.
  std::string_view kept = text.substr(0, std::min(text.size(), text.find('\0')));
  if (!kept.empty() && kept.back() != '\n') {
    std::size_t nl = kept.rfind('\n');
    kept = nl == std::string_view::npos ? std::string_view() : kept.substr(0, nl + 1);
  }
  // kept is always a prefix of text, so equal sizes mean that nothing was cut and the file need
  // not be written.
  if (kept.size() == text.size()) return std::nullopt;
  return std::string(kept);
}

// Mends each file on its own and returns true if at least one was rewritten. A file that cannot be
// read is passed over without an error, but a failed write ends the call, so after a JSON write
// error the text file is not looked at.
Result<bool> repair_transcript_files(const fs::path& folder) {
  bool mended = false;
  const fs::path json_file = folder / kTranscriptsJson;
  if (auto text = read_file(json_file)) {
    // Checks the syntax only. JSON that parses is left alone, and so is broken JSON for which the
    // repair gives no result.
    if (!ojson::accept(*text)) {
      if (auto repaired = database::repair_torn_transcripts_json(*text)) {
        if (auto w = commit(json_file, kJsonTemp, *repaired); !w)
          return Error::io("Failed to write transcripts.json: " + w.error().message);
        CV_WARN(kCommonLog, "[RECOVER_AUDIO] {} was torn by the crash; cut back to its last whole segment",
                redact_path_for_log(json_file));
        mended = true;
      }
    }
  }
  const fs::path txt_file = folder / kTranscriptsTxt;
  if (auto text = read_file(txt_file)) {
    if (auto repaired = repair_torn_transcripts_txt(*text)) {
      if (auto w = commit(txt_file, kTxtTemp, *repaired); !w)
        return Error::io("Failed to write transcripts.txt: " + w.error().message);
      CV_WARN(kCommonLog, "[RECOVER_AUDIO] {} was torn by the crash; cut back to its last whole line",
              redact_path_for_log(txt_file));
      mended = true;
    }
  }
  return mended;
}

namespace {
// Seconds to whole milliseconds, halves away from zero, saturating.
std::uint64_t to_millis(double seconds) {
  double ms = std::round(seconds * 1000.0);
  // The same bound as in transcript_time_label: from 2^64 on, the cast would be undefined.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}
std::string float_text(double v) {
  // fmt may put a sign before a NaN; this gives the log one spelling.
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}
}  // namespace

// Moves word times by offset_ms and drops words with a negative or non-finite time, keeping the
// order of the rest. With an offset of 5000, a word at 1.25 to 1.5 s ends up at 6.25 to 6.5 s.
// Times are rounded to whole milliseconds even when the offset is 0.
std::vector<WordTiming> offset_words_to_recording_relative(std::vector<WordTiming> words, std::uint64_t offset_ms) {
  // Counts the good words and is also the slot for the next one. It never runs ahead of the word
  // being read, so the vector can be packed in place.
  std::size_t kept = 0;
  for (auto& w : words) {
    // A negative zero is not negative.
    bool bad = !std::isfinite(w.start_sec) || !std::isfinite(w.end_sec) || w.start_sec < 0 || w.end_sec < 0;
    if (bad) {
      CV_WARN(kCommonLog, "offset_words_to_recording_relative: dropping bad word {} (start={}, end={})",
              dump(ojson(w.word)), float_text(w.start_sec), float_text(w.end_sec));
      continue;
    }
    auto shift = [&](double t) {
      std::uint64_t ms = to_millis(t);
      // Compared before adding, because the unsigned sum would wrap round to a small time; it
      // stops at the maximum instead.
      std::uint64_t sum = ms > std::numeric_limits<std::uint64_t>::max() - offset_ms
                              ? std::numeric_limits<std::uint64_t>::max()
                              : ms + offset_ms;
      return static_cast<double>(sum) / 1000.0;
    };
    w.start_sec = shift(w.start_sec);
    w.end_sec = shift(w.end_sec);
    // A word that stays where it is must not be moved onto itself: that
    // empties its text.
    if (&words[kept] != &w) words[kept] = std::move(w);
    ++kept;
  }
  words.resize(kept);
  return words;
}

// Copies field by field, so a new field reaches the running writer's JSON only if it is added here
// and in segment_json.
TranscriptSegment to_transcript_segment(const HeldTranscriptSegment& s) {
  TranscriptSegment t;
  t.id = s.id;
  t.text = s.text;
  t.timestamp = s.timestamp;
  t.audio_start_time = s.audio_start_time;
  t.audio_end_time = s.audio_end_time;
  t.duration = s.duration;
  t.speaker = s.speaker;
  t.sequence_id = s.sequence_id;
  t.words = s.words;
  return t;
}

// ---------------------------------------------------------------- running writer

struct TranscriptFileWriter::Impl {
  fs::path folder;

  // What transcripts.json holds after our last write (valid: it may be changed in place).
  bool json_valid = false;
  // The file's length after the last write. A different length on disk means someone else changed
  // the file and the remembered offsets no longer hold.
  std::uint64_t json_size = 0;
  Header json_header;
  // Its length is the number of segments in the file, which json_in_place compares with the list
  // it is given.
  std::vector<std::uint64_t> segment_at;  // offset of each segment's text
  std::uint64_t segments_end = 0;          // where the array's closing lines start

  bool txt_valid = false;
  std::uint64_t txt_size = 0;
  std::string txt_head;                // the title and date lines the file starts with
  std::vector<std::uint64_t> line_at;  // offset of each segment's first line

  // With no creation date the header shows the current minute. It then differs once the minute has
  // passed, and txt_in_place leaves the next write to full_txt.
  static std::string txt_header_text(const TranscriptHeader& header) {
    return "Transcript: " + header.meeting_name.value_or("Untitled Meeting") +
           "\nDate: " + transcript_date_text(header.created_at, true) + "\n\n";
  }

  Status full_json(const std::vector<HeldTranscriptSegment>& segs) {
    // Cleared before the work and set again only at the end, so after a failed write the offsets
    // are not used and the next write is whole again.
    json_valid = false;
    std::string lu = last_updated_now();
    json_header = envelope_header(lu, segs.size());
    std::string out = json_header.text;
    segment_at.clear();
    if (segs.empty()) {
      // With no segments this is the offset of "[]", so that the first segment added in place
      // overwrites the brackets and opens the array anew.
      segments_end = out.size();
      out += "[]\n}";
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < segs.size(); ++i) {
        if (i) out += ",\n";
        segment_at.push_back(out.size());
        out += segment_text(to_transcript_segment(segs[i]));
      }
      segments_end = out.size();
      out += kEnvelopeEnd;
    }
    CORVANE_CHECK(commit(folder / kTranscriptsJson, kJsonTemp, out));
    json_size = out.size();
    json_valid = true;
    return ok_status();
  }

  // A new last segment, in place of the envelope's closing lines: the one
  // write that changes bytes readers already had. A power cut inside it
  // leaves the segments before it whole, which is what the reader's repair
  // (`database::repair_torn_transcripts_json`) relies on; so nothing else is
  // ever overwritten in place (a changed segment rewrites the whole file).
  std::optional<Status> json_in_place(const std::vector<HeldTranscriptSegment>& segs, const Change& c) {
    // Works only for exactly one segment added at the end since the last write. None means that
    // nothing was touched and the file must be written whole; a Status is the outcome of an
    // attempt.
    if (!json_valid || !c.appended || segs.size() != segment_at.size() + 1) return std::nullopt;
    std::string lu = dump(ojson(last_updated_now()));
    std::string total = std::to_string(segs.size());
    // Both values are overwritten where they stand, so their width must not change. Going from 9
    // to 10 segments makes the count one digit longer, which leads to a whole write; so do the
    // steps to 100 and 1000.
    if (lu.size() != json_header.updated_len || total.size() != json_header.total_len) return std::nullopt;
    OpenFile f(folder / kTranscriptsJson);
    if (f.size() != json_size) return std::nullopt;  // not the file we wrote: write it whole
    std::string seg = segment_text(to_transcript_segment(segs.back()));
    const std::uint64_t from = segments_end;
    // An empty array has only its brackets at this place, so the array is opened here; otherwise a
    // comma follows the previous segment.
    std::string piece = (segment_at.empty() ? "[\n" : ",\n");
    const std::uint64_t seg_at = from + piece.size();
    piece += seg;
    piece += kEnvelopeEnd;
    // An error may leave the file half changed with the old sizes still remembered. write_json
    // answers it at once with full_json, which replaces both.
    if (!pwrite_all(f.fd(), piece, from)) return Error::io(errno_text());
    // The new piece ends with the closing lines it overwrote and has the segment before them, so
    // the file always grows and needs no truncating.
    json_size = from + piece.size();
    segment_at.push_back(seg_at);
    segments_end = seg_at + seg.size();
    // The header last, at the same width: a torn or stale value is still
    // valid JSON, and readers do not compare the count.
    if (!pwrite_all(f.fd(), lu, json_header.updated_at) || !pwrite_all(f.fd(), total, json_header.total_at) ||
        ::fdatasync(f.fd()) != 0)
      return Error::io(errno_text());
    // json_header is still right for the next call, since neither value changed its place or
    // width.
    return ok_status();
  }

  Status full_txt(const TranscriptHeader& header, const std::vector<HeldTranscriptSegment>& segs) {
    txt_valid = false;
    txt_head = txt_header_text(header);
    std::string out = txt_head;
    line_at.clear();
    for (const auto& s : segs) {
      // Noted before the line is added, so it is the offset at which the segment's label starts.
      line_at.push_back(out.size());
      out += transcript_time_label(s.audio_start_time) + " " + s.text + "\n";
    }
    CORVANE_CHECK(commit(folder / kTranscriptsTxt, kTxtTemp, out));
    txt_size = out.size();
    txt_valid = true;
    return ok_status();
  }

  std::optional<Status> txt_in_place(const TranscriptHeader& header, const std::vector<HeldTranscriptSegment>& segs,
                                     const Change& c) {
    // The same terms as in json_in_place: a valid file and exactly one new segment at its end.
    if (!txt_valid || !c.appended || segs.size() != line_at.size() + 1) return std::nullopt;
    // A meeting renamed while it is recorded gets its new title on the first line.
    if (txt_header_text(header) != txt_head) return std::nullopt;
    OpenFile f(folder / kTranscriptsTxt);
    if (f.size() != txt_size) return std::nullopt;
    // Written behind the current end, so no earlier line is touched. An append cut short leaves a
    // partial last line or zero bytes, which repair_torn_transcripts_txt removes.
    std::string line = transcript_time_label(segs.back().audio_start_time) + " " + segs.back().text + "\n";
    if (!pwrite_all(f.fd(), line, txt_size) || ::fdatasync(f.fd()) != 0) return Error::io(errno_text());
    // The old size is the offset of the new line, so it must be noted before the size grows.
    line_at.push_back(txt_size);
    txt_size += line.size();
    return ok_status();
  }
};

// Reads nothing from the folder. Both valid flags start out false, so the first write of each file
// is whole and replaces any file already there.
TranscriptFileWriter::TranscriptFileWriter(fs::path folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
TranscriptFileWriter::~TranscriptFileWriter() = default;

Status TranscriptFileWriter::write_json(const std::vector<HeldTranscriptSegment>& segments, std::optional<Change> change) {
  std::optional<Status> done;
  // Without a change the caller does not say what is new, so the file is written whole.
  if (change) done = impl_->json_in_place(segments, *change);
  if (!done || !*done) {
    // Not possible in place, or it failed half-way: write the whole file.
    done = impl_->full_json(segments);
  }
  if (!*done) return Error::io("Failed to write transcripts.json: " + done->error().message);
  return ok_status();
}

Status TranscriptFileWriter::write_txt(const TranscriptHeader& header, const std::vector<HeldTranscriptSegment>& segments,
                                       std::optional<Change> change) {
  // Unlike write_json, which writes an envelope with an empty array, no text file is made before
  // there is a segment.
  if (segments.empty()) return ok_status();
  std::optional<Status> done;
  if (change) done = impl_->txt_in_place(header, segments, *change);
  // An error of the in-place attempt is dropped here; the caller sees a failure only if the whole
  // write fails too.
  if (!done || !*done) done = impl_->full_txt(header, segments);
  if (!*done) return Error::io("Failed to write transcripts.txt: " + done->error().message);
  return ok_status();
}

}  // namespace corvane::audio::persistence
