/*
 * Records stretches of speech that have no transcript, reads them back for display, and works out
 * which ones a run left behind when it ended early. Gaps go into the folder's metadata.json and
 * come back through one parser, and both directions mend missing times in the same helper. During
 * a recording the journal appends a line per queued chunk. After a run that was cut off,
 * `untranscribed_in_queue` compares those lines with the stored segments, and `untranscribed_tail`
 * covers the audio past the last of them. Both need the journal still on disk, so they must run
 * before `open` empties it or `remove` deletes it.
 */
#include "audio/persistence/transcript_gap.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "audio/persistence/metadata.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace corvane::audio::persistence {

namespace {
using json = nlohmann::ordered_json;
using ojson = nlohmann::ordered_json;
constexpr const char* kLog = "app_lib::audio::transcript_gap";

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// A gap whose times are not all finite (a chunk without a usable clock)
// still counts its chunks: each missing time is taken from the others, the
// end at least as late as the start plus the speech it covers.
TranscriptGap with_finite_times(TranscriptGap g) {
  // Finiteness is noted before anything is changed, and speech is settled first because a missing
  // start or end is computed from it. With no start, end 12 and speech 3, the start becomes 9;
  // with only speech 3 known, the gap becomes 0 to 3.
  const bool start = std::isfinite(g.start_s), end = std::isfinite(g.end_s);
  if (!std::isfinite(g.speech_s) || g.speech_s < 0) g.speech_s = start && end ? std::max(0.0, g.end_s - g.start_s) : 0.0;
  if (!start) g.start_s = end ? std::max(0.0, g.end_s - g.speech_s) : 0.0;
  if (!end) g.end_s = g.start_s + g.speech_s;
  return g;
}
}  // namespace

TranscriptGap log_transcript_gap(double start_s, double end_s, double speech_s, std::uint64_t chunks,
                                 std::string reason) {
  // Rounding applies to the log line only; the returned gap keeps the exact values.
  CV_INFO(kLog, "[TX_GAP] start_s={:.2f} end_s={:.2f} speech_s={:.1f} chunks={}", start_s, end_s, speech_s, chunks);
  return {start_s, end_s, speech_s, chunks, std::move(reason)};
}

Result<bool> record_transcript_gaps(const std::filesystem::path& meeting_folder, const TranscriptGap& gap,
                                    const std::string& at) {
  return record_transcript_gaps(meeting_folder, std::span<const TranscriptGap>(&gap, 1), at);
}

Result<bool> record_transcript_gaps(const std::filesystem::path& meeting_folder, std::span<const TranscriptGap> gaps,
                                    const std::string& at) {
  return update_metadata_in_place(meeting_folder, [&](json& meta) {
    // Every stop's gaps stay: a later stop adds to the list, it never replaces it.
    auto it = meta.find("transcript_gaps");
    // A value of another type is replaced by an empty list. The assignment may insert a key and so
    // invalidate `it`, which is why the key is looked up again for each push below.
    if (it == meta.end() || !it->is_array()) meta["transcript_gaps"] = json::array();
    for (const auto& given : gaps) {
      const TranscriptGap gap = with_finite_times(given);
      json entry = json::object();
      // An ordered object writes its keys in insertion order, so the order of these assignments,
      // alphabetical, is the order on disk.
      entry["at"] = at;
      entry["chunks"] = gap.chunks;
      entry["clock"] = "player";
      entry["end_s"] = finite_or_null(gap.end_s);
      entry["reason"] = gap.reason;
      entry["speech_s"] = finite_or_null(gap.speech_s);
      entry["start_s"] = finite_or_null(gap.start_s);
      meta["transcript_gaps"].push_back(std::move(entry));
    }
  });
}

// Reverses what `record_transcript_gaps` stores. A count of -1 or 3.0 is rejected, since only an
// integer parsed as unsigned passes.
std::optional<TranscriptGap> parse_transcript_gap_entry(const json& e) {
  if (!e.is_object()) return std::nullopt;
  // A time may be null (an earlier writer stored a time that was not finite
  // so): the gap still counts, its time taken from the others. Any other
  // type makes the entry unreadable.
  auto number = [&](const char* k) -> std::optional<double> {
    auto it = e.find(k);
    if (it == e.end()) return std::nullopt;
    // NaN marks "present but unknown", distinct from the empty result that rejects the entry. The
    // final call replaces it: a null start with end 20 and speech 5 reads as 15.
    if (it->is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (!it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto start = number("start_s"), end = number("end_s"), speech = number("speech_s");
  auto chunks = e.find("chunks");
  auto reason = e.find("reason");
  if (!start || !end || !speech || chunks == e.end() || !chunks->is_number_unsigned() || reason == e.end() ||
      !reason->is_string())
    return std::nullopt;
  return with_finite_times({*start, *end, *speech, chunks->get<std::uint64_t>(), reason->get<std::string>()});
}

TranscriptGapInfo read_transcript_gap_info(const std::filesystem::path& meeting_folder) {
  TranscriptGapInfo info;
  auto text = read_file(meeting_folder / kMetadataFile);
  if (!text) return info;
  // With exceptions turned off, malformed text yields a discarded value, tested next.
  json meta = json::parse(*text, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return info;
  if (auto gaps = meta.find("transcript_gaps"); gaps != meta.end() && gaps->is_array()) {
    // An unreadable entry is skipped on its own; the valid ones around it are kept in order.
    for (const auto& e : *gaps)
      if (auto g = parse_transcript_gap_entry(e)) info.gaps.push_back(std::move(*g));
  }
  if (auto t = meta.find("transcription"); t != meta.end() && t->is_object()) {
    // Settings count only with a string provider; model and language may each be absent.
    // `dismissed_at` is not set here, so the caller fills it in from the meeting row.
    auto provider = t->find("provider");
    if (provider != t->end() && provider->is_string()) {
      GapTranscription tr{provider->get<std::string>(), std::nullopt, std::nullopt};
      if (auto m = t->find("model"); m != t->end() && m->is_string()) tr.model = m->get<std::string>();
      if (auto l = t->find("language"); l != t->end() && l->is_string()) tr.language = l->get<std::string>();
      info.transcription = std::move(tr);
    }
  }
  return info;
}

std::string serialize_transcript_gap_info(const TranscriptGapInfo& info) {
  ojson gaps = ojson::array();
  for (const auto& g : info.gaps) {
    ojson e = ojson::object();
    e["startS"] = g.start_s;
    e["endS"] = g.end_s;
    e["speechS"] = g.speech_s;
    e["chunks"] = g.chunks;
    e["reason"] = g.reason;
    gaps.push_back(std::move(e));
  }
  ojson out = ojson::object();
  out["gaps"] = std::move(gaps);
  if (info.transcription) {
    ojson t = ojson::object();
    t["provider"] = info.transcription->provider;
    t["model"] = info.transcription->model ? ojson(*info.transcription->model) : ojson(nullptr);
    t["language"] = info.transcription->language ? ojson(*info.transcription->language) : ojson(nullptr);
    out["transcription"] = std::move(t);
  } else {
    out["transcription"] = nullptr;
  }
  out["dismissedAt"] = info.dismissed_at ? ojson(*info.dismissed_at) : ojson(nullptr);
  // Compact output. Invalid UTF-8 in a reason or name is replaced, where the default handler would
  // throw.
  return out.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::shared_ptr<TranscriptionQueueJournal> TranscriptionQueueJournal::open(const std::filesystem::path& meeting_folder) {
  const auto file = meeting_folder / kTranscriptionQueueFile;
  // Truncation drops what an earlier run left in this folder. O_NOFOLLOW makes the open fail when
  // the name is a symbolic link, and mode 0600 limits a new file to its owner.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    CV_WARN(kLog, "[TX_GAP] the transcription queue of {} is not kept ({}): a kill loses where its transcript stops",
            redact_path_for_log(meeting_folder), std::strerror(errno));
    return nullptr;
  }
  // The constructor is private, so `std::make_shared` could not call it.
  return std::shared_ptr<TranscriptionQueueJournal>(new TranscriptionQueueJournal(file, fd));
}

TranscriptionQueueJournal::~TranscriptionQueueJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void TranscriptionQueueJournal::queued(double start_s, double end_s, std::uint64_t finished_before) {
  const std::string line = fmt::format("{:.3f} {:.3f} {}\n", start_s, end_s, finished_before);
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  // One write of a short line: appended whole, or (a full disk) not at all.
  if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    CV_WARN(kLog, "[TX_GAP] the transcription queue could not be kept ({}); it is left as it stands",
            std::strerror(errno));
    ::close(fd_);
    // Later calls return at the check above, so nothing is appended after a failed line.
    fd_ = -1;
  }
}

// Closing under the lock means a concurrent `queued` either finishes its line first or finds no
// descriptor and does nothing. A second call is harmless, and a failed deletion is ignored.
void TranscriptionQueueJournal::remove() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

namespace {

struct QueuedChunk {
  double start, end;
};
struct QueueJournal {
  std::vector<QueuedChunk> chunks;
  std::uint64_t finished = 0;  // chunks known finished
};

// The folder's queue journal; none without one (or a link in its place).
std::optional<QueueJournal> read_queue_journal(const std::filesystem::path& meeting_folder) {
  const auto file = meeting_folder / kTranscriptionQueueFile;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) return std::nullopt;
  auto text = read_file(file);
  if (!text) return std::nullopt;
  QueueJournal q;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // A cut line can still parse with a wrong count: "4.000 6.500 12" cut to "4.000 6.500 1" would
    // read as 1 finished. Only a newline proves the line whole.
    if (in.eof() && !text->ends_with('\n')) break;  // a line the end of the run cut short
    std::istringstream fields(line);
    double start = 0, end = 0;
    std::uint64_t before = 0;
    if (!(fields >> start >> end >> before)) break;
    q.chunks.push_back({start, end});
    // The count never goes down, even if a later line carries a smaller one.
    q.finished = std::max(q.finished, before);
  }
  return q;
}

}  // namespace

std::vector<TranscriptGap> untranscribed_in_queue(const std::filesystem::path& meeting_folder,
                                                  std::span<const database::TranscriptSegment> segments,
                                                  const std::string& reason) {
  std::vector<TranscriptGap> out;
  const auto journal = read_queue_journal(meeting_folder);
  if (!journal) return out;
  const auto& chunks = journal->chunks;
  // Strict comparisons: a segment ending at 5.0 does not cover a chunk starting at 5.0. A segment
  // lacking either time covers nothing.
  const auto transcribed = [&](const QueuedChunk& c) {
    for (const auto& s : segments)
      if (s.audio_start_time && s.audio_end_time && *s.audio_start_time < c.end && *s.audio_end_time > c.start)
        return true;
    return false;
  };
  std::optional<TranscriptGap> run;
  // The count is taken as a prefix of the queue: with 2 finished of 5, checking starts at the
  // third chunk. The clamp keeps a count larger than the list from indexing past its end.
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(journal->finished, chunks.size()));
       i < chunks.size(); ++i) {
    const QueuedChunk& c = chunks[i];
    if (transcribed(c)) {
      // A covered chunk closes the run. If 10-12 and 13-15 are uncovered, 16-18 covered and 19-20
      // uncovered, the result is 10-15 (speech 4, 2 chunks) and 19-20 (speech 1, 1 chunk).
      if (run) out.push_back(std::move(*run));
      run.reset();
      continue;
    }
    // Speech and count start at zero because the lines below add this first chunk too.
    if (!run) run = TranscriptGap{c.start, c.end, 0, 0, reason};
    run->start_s = std::min(run->start_s, c.start);
    run->end_s = std::max(run->end_s, c.end);
    run->speech_s += std::max(0.0, c.end - c.start);
    ++run->chunks;
  }
  if (run) out.push_back(std::move(*run));
  for (const auto& g : out) log_transcript_gap(g.start_s, g.end_s, g.speech_s, g.chunks, g.reason);
  return out;
}

std::optional<TranscriptGap> untranscribed_tail(const std::filesystem::path& meeting_folder,
                                                std::span<const database::TranscriptSegment> segments,
                                                std::span<const TranscriptGap> gaps, double audio_s,
                                                const std::string& reason) {
  const auto journal = read_queue_journal(meeting_folder);
  // A NaN length would slip past the minimum check below, as comparisons with NaN are false. A
  // journal that exists but has no lines still counts, so the tail may then start at 0.
  if (!journal || !std::isfinite(audio_s)) return std::nullopt;
  double reached = 0;
  for (const auto& c : journal->chunks)
    if (std::isfinite(c.end)) reached = std::max(reached, c.end);
  for (const auto& s : segments)
    if (s.audio_end_time && std::isfinite(*s.audio_end_time)) reached = std::max(reached, *s.audio_end_time);
  for (const auto& g : gaps)
    if (std::isfinite(g.end_s)) reached = std::max(reached, g.end_s);
  // With audio of 65.0 and 61.5 reached, the gap is 61.5 to 65.0 with speech 3.5; with 64.5
  // reached there is none. A stretch of exactly the minimum is reported.
  if (audio_s - reached < kMinUntranscribedTailS) return std::nullopt;
  // What of it was speech nobody knows: all of it may have been.
  return log_transcript_gap(reached, audio_s, audio_s - reached, 0, reason);
}

}  // namespace corvane::audio::persistence
