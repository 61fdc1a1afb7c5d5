/*
 * Turns the savers' atomic counters into log lines and, at the end of a recording, into a verdict
 * on each channel. While audio is saved, checkpoint outcomes pass through one process-wide ledger
 * that logs them. After the stop, save_reliability_metrics copies the counters into plain
 * summaries, adds capture and queue statistics, and hands them to build_reliability_report, which
 * only computes and logs nothing. The lines are then released and the report is stored under a
 * mutex, from where latest_reliability_report copies it.
 */
#include "audio/persistence/save_ledger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

namespace corvane::audio::persistence {

namespace {
constexpr std::string_view kLedgerTarget = "app_lib::audio::reliability_metrics::save_ledger";
}

std::string_view save_status_name(SaveStatus s) {
  // Indexed by the enum's value, so the order must follow SaveStatus; a new status needs its name
  // here or the lookup runs past the table.
  static constexpr std::string_view kNames[] = {"ok", "failed", "empty", "disabled"};
  return kNames[static_cast<std::size_t>(s)];
}

std::size_t encode_bucket(std::uint64_t ms) {
  // Bucket 0 holds only 0 ms, and bucket b holds 2^(b-1) to 2^b - 1: 5 ms has three significant
  // bits and lands in bucket 3 (4 to 7 ms). The last bucket takes everything longer.
  return std::min<std::size_t>(static_cast<std::size_t>(std::bit_width(ms)), kEncodeBuckets - 1);
}

// Finds the bucket that holds the wanted rank and answers with its upper edge, so the result is an
// upper estimate. Writes of 3, 5 and 100 ms fill buckets 2, 3 and 7: q = 0.5 gives rank 2, bucket
// 3 and 7 ms; q = 0.95 gives rank 3, bucket 7 with edge 127, lowered to the true maximum of 100
// ms.
std::uint64_t encode_time_percentile(const std::array<std::atomic<std::uint64_t>, kEncodeBuckets>& histogram,
                                     double q, std::uint64_t max_ms) {
  std::uint64_t n = 0;
  for (const auto& b : histogram) n += b.load();
  if (n == 0) return 0;
  auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(n)));
  // Ranks count from 1. Without the lower bound, q = 0 would give rank 0, which the first bucket
  // satisfies even when it is empty.
  rank = std::clamp<std::uint64_t>(rank, 1, n);
  std::uint64_t run = 0;
  for (std::size_t s = 0; s < kEncodeBuckets; ++s) {
    run += histogram[s].load();
    if (run >= rank) {
      if (s == 0) return 0;
      std::uint64_t edge = s >= 64 ? kNoTime : (std::uint64_t{1} << s) - 1;
      return std::min(max_ms, edge);
    }
  }
  // Reached only if the counts changed between the two passes, since the rank is at most the first
  // pass's total.
  return max_ms;
}

// The fields are loaded one after another, not as one consistent moment, so the figures agree with
// each other only once the saver has stopped. max_ms must be read before the percentiles, which
// are capped by it.
SaveSummary snapshot_save_counters(const SaveCounters& c) {
  SaveSummary s;
  s.received = c.received_samples.load();
  s.first_audio_ms = c.first_audio_ms.load();
  s.saved = c.saved_samples.load();
  s.counted_gap = c.counted_gap_samples.load();
  s.checkpoints = c.checkpoints.load();
  s.failed = c.failed.load();
  s.max_ms = c.max_encode_ms.load();
  s.p50_ms = encode_time_percentile(c.encode_histogram, 0.5, s.max_ms);
  s.p95_ms = encode_time_percentile(c.encode_histogram, 0.95, s.max_ms);
  s.final_ms = c.final_encode_ms.load();
  s.merge_ms = c.merge_ms.load();
  s.sample_rate = c.sample_rate;
  s.finished = c.finished.load();
  s.save_failed = c.save_failed.load();
  return s;
}

// One limiter per channel, at the index of its channel number, so repeated failures of one channel
// do not hold back the warnings of another.
SaveLedger::SaveLedger()
    : limiters_{LogLimiter(kLimiterMs), LogLimiter(kLimiterMs), LogLimiter(kLimiterMs), LogLimiter(kLimiterMs)} {}

std::optional<LogLine> SaveLedger::record_checkpoint_result(const CheckpointResult& r, std::uint64_t now_ms) {
  // Turns away kNoLedgerChannel (255) and keeps the limiter index below in range.
  if (r.channel >= limiters_.size()) return std::nullopt;
  std::string line = fmt::format("[SAVE] ch={} ckpt={} samples={} encode_ms={} wait_ms=0 result={}",
                                 save_channel_name(r.channel), r.checkpoint, r.samples, r.encode_ms,
                                 r.ok ? "ok" : "failed");
  LogLine out;
  if (r.ok && r.encode_ms <= kSlowEncodeMs) {
    out = {log::Level::Debug, std::move(line)};
  } else {
    // Slow and failed checkpoints of a channel share this limiter. When it admits no line, nothing
    // is logged and the caller gets none; otherwise its suffix is put behind the line.
    auto suffix = limiters_[r.channel].admit(now_ms);
    if (!suffix) return std::nullopt;
    out = {log::Level::Warn, line + *suffix};
  }
  release_lines(kLedgerTarget, {out});
  return out;
}

CheckpointLedger SaveLedger::process_ledger() {
  // The callback captures nothing and looks the ledger up at each call, so a saver may keep it for
  // as long as it likes.
  return [](const CheckpointResult& r) { save_ledger().record_checkpoint_result(r, metrics_clock_ms()); };
}

SaveLedger& save_ledger() {
  static SaveLedger* l = new SaveLedger();  // never freed: savers may write until exit
  return *l;
}

std::optional<double> channel_start_latency(std::optional<std::uint64_t> recording_start_ms,
                                            std::optional<std::uint64_t> source_start_ms) {
  if (!recording_start_ms || !source_start_ms) return std::nullopt;
  return static_cast<double>(sat_sub(*source_start_ms, *recording_start_ms)) / 1000.0;
}

TrackReliability judge_track(SaveChannel channel, double W, double P, const std::optional<SaveSummary>& summary,
                             const std::optional<CaptureGapStats>& capture, std::optional<double> startup_s) {
  TrackReliability t;
  t.channel = channel;
  t.wall_s = W;
  t.paused_s = P;
  t.startup_s = startup_s;
  // What the device did not deliver outside the pauses (a pause is not recorded).
  if (capture) t.capture_gap_s = std::max(0.0, capture->gap_total_s - capture->paused_gap_s);
  if (!summary) return t;  // no saver: "disabled"
  const SaveSummary& s = *summary;
  t.received = s.received;
  t.saved = s.saved;
  t.counted = s.counted_gap;
  t.checkpoints = s.checkpoints;
  t.failed = s.failed;
  t.enc_p50_ms = s.p50_ms;
  t.enc_p95_ms = s.p95_ms;
  t.enc_max_ms = s.max_ms;
  t.enc_final_ms = s.final_ms;
  t.merge_ms = s.merge_ms;

  // Loss that known causes explain: the start-up delay and, where the
  // source's gaps count as loss (not idle time), its capture gaps outside
  // dead time and pauses.
  double E = startup_s.value_or(0.0);
  // A gap total of 10 s with 2 s dead and 5 s paused adds 3 s. The floor at zero keeps long pauses
  // from shrinking the start-up allowance.
  if (capture && capture->track == 0) E += std::max(0.0, capture->gap_total_s - capture->dead_s - P);

  const bool mic_or_sys = channel == SaveChannel::Mic || channel == SaveChannel::Sys;
  // More than 1 s or more than 0.5 % of the wall time. The percentage is the stricter limit below
  // 200 s; above that the single second decides.
  auto over = [&](double judged) { return judged > 1.0 || (W > 0 && judged / W > 0.005); };
  if (s.received > 0) {
    const double rate = s.sample_rate;
    auto secs = [&](std::uint64_t n) { return rate == 0 ? 0.0 : static_cast<double>(n) / rate; };
    t.received_s = secs(s.received);
    t.saved_s = secs(s.saved);
    t.counted_gap_s = secs(s.counted_gap);
    t.status = s.finished && !s.save_failed ? SaveStatus::Ok : SaveStatus::Failed;
    t.pre_saver_s = W - t.received_s;
    t.in_saver_s = t.received_s - t.saved_s;
    t.loss_s = std::max(0.0, W - t.saved_s);
    // The allowance is capped by pre_saver_s, because a late start or a capture gap can only
    // explain audio that never reached the saver. Samples lost inside the saver are therefore
    // never excused.
    t.judged_s = std::max(0.0, t.loss_s - std::min(E, std::max(0.0, t.pre_saver_s)));
    t.loss_pct = W > 0 ? t.loss_s / W * 100.0 : 0.0;
    // For the mixed and aec channels, receiving over 1 s more audio than the wall time also warns;
    // mic and sys are not held to that.
    if (t.status == SaveStatus::Failed || over(t.judged_s))
      t.warn = true;
    else
      t.warn = !mic_or_sys && t.pre_saver_s < -1.0;
  } else {
    t.status = SaveStatus::Empty;
    // An empty track counts as loss only with a sign that its source ran: capture statistics for
    // mic or sys, a start-up time for mixed. An empty aec track is never judged.
    const bool judged = (mic_or_sys && capture) || (channel == SaveChannel::Mixed && startup_s);
    if (judged) {
      t.pre_saver_s = t.loss_s = W;
      t.judged_s = std::max(0.0, W - std::min(E, std::max(0.0, W)));
      t.loss_pct = W > 0 ? 100.0 : 0.0;
      t.warn = over(t.judged_s);
    }
  }
  return t;
}

LogLine format_save_loss_line(const TrackReliability& t) {
  std::string pieces;
  auto piece = [&](std::string_view name, double v) {
    if (std::fabs(v) < 0.005) v = 0.0;  // never print a negative zero
    pieces += fmt::format(" {}={:.2f}", name, v);
  };
  piece("wall_s", t.wall_s);
  piece("paused_s", t.paused_s);
  piece("received_s", t.received_s);
  piece("saved_s", t.saved_s);
  piece("counted_gap_s", t.counted_gap_s);
  piece("pre_saver_s", t.pre_saver_s);
  piece("in_saver_s", t.in_saver_s);
  piece("loss_s", t.loss_s);
  piece("loss_pct", t.loss_pct);
  if (t.capture_gap_s) piece("capture_gap_s", *t.capture_gap_s);
  if (t.startup_s) piece("startup_s", *t.startup_s);
  // An empty track without any loss has no verdict to show, so the field is left out.
  if (!(t.status == SaveStatus::Empty && t.loss_s <= 0)) piece("judged_s", t.judged_s);
  pieces += fmt::format(" checkpoints={} status={}", t.checkpoints, save_status_name(t.status));
  return {t.warn ? log::Level::Warn : log::Level::Info,
          fmt::format("[SAVE_LOSS] ch={}{}", save_channel_name(t.channel), pieces)};
}

// Chooses the wall time, works out each source's start-up delay, judges the four channels and
// formats the lines. The times frozen at the stop win; the live ones are a fallback that leaves a
// debug line.
ReliabilityReport build_reliability_report(const ReliabilityInputs& in) {
  ReliabilityReport report;
  double W = in.times.live_wall_s, P = in.times.live_paused_s;
  if (in.times.frozen) {
    W = in.times.frozen->first;
    P = in.times.frozen->second;
  } else {
    report.lines.push_back({log::Level::Debug, "[SAVE_LOSS] freeze=missing wall_source=live"});
  }
  auto summary_of = [&](SaveChannel c) -> std::optional<SaveSummary> {
    for (const auto& [ch, s] : in.savers)
      if (ch == c) return s;
    return std::nullopt;
  };
  auto start_of = [](const std::optional<CaptureGapStats>& s) -> std::optional<std::uint64_t> {
    if (!s) return std::nullopt;
    return s->startup_base_ms;
  };
  const auto start = in.times.start_ms;
  const std::optional<double> Lm = channel_start_latency(start, start_of(in.mic));
  std::optional<double> Y;
  // Y is the explained delay of system audio. With the recording start at 1000 ms, the source at
  // 1500 and the first audio at 9000, F = 8, S = 0.5, lead_in = 7.5 and Y = 8 s. If the saver
  // received nothing, F = W, so a silent 60 s recording gives Y = 60 and no judged loss.
  if (auto Ls = channel_start_latency(start, start_of(in.sys))) {
    double lead_in = 0.0;
    auto sys_saver = summary_of(SaveChannel::Sys);
    if (in.sys && sys_saver && start && in.sys->track != 0) {
      // System audio that was idle before its first sound: the time until
      // the saver's first audio (or the whole recording) is lead-in.
      double F = sys_saver->received > 0 ? static_cast<double>(sat_sub(sys_saver->first_audio_ms, *start)) / 1000.0
                                         : W;
      double S = static_cast<double>(sat_sub(in.sys->startup_base_ms, *start)) / 1000.0;
      lead_in = std::max(0.0, F - S);
    }
    Y = *Ls + lead_in;
  }
  // The mix can have audio as soon as either source does, so the smaller of two known delays is
  // all that counts as explained.
  std::optional<double> mixed;
  if (Lm && Y)
    mixed = std::min(*Lm, *Y);
  else if (Y)
    mixed = Y;
  else
    mixed = Lm;

  for (std::size_t i = 0; i < 4; ++i) {
    // The loop index is both the channel's value and its place in tracks, so the enum must stay 0
    // to 3 in that order. The aec track borrows the microphone's delay but gets no capture
    // statistics.
    auto ch = static_cast<SaveChannel>(i);
    std::optional<CaptureGapStats> cap;
    std::optional<double> startup;
    switch (ch) {
      case SaveChannel::Mixed: startup = mixed; break;
      case SaveChannel::Mic: cap = in.mic; startup = Lm; break;
      case SaveChannel::Sys: cap = in.sys; startup = Y; break;
      case SaveChannel::Aec: startup = Lm; break;
    }
    report.tracks[i] = judge_track(ch, W, P, summary_of(ch), cap, startup);
  }
  for (const auto& t : report.tracks) {
    // A channel without a saver stays in tracks but gets no log lines.
    if (t.status == SaveStatus::Disabled) continue;
    report.lines.push_back(format_save_loss_line(t));
    report.lines.push_back(
        {log::Level::Info,
         fmt::format("[SAVE_SUMMARY] ch={} checkpoints={} failed={} timeouts=0 enc_p50_ms={} enc_p95_ms={} "
                     "enc_max_ms={} merge_ms={} enc_final_ms={}",
                     save_channel_name(t.channel), t.checkpoints, t.failed, t.enc_p50_ms, t.enc_p95_ms, t.enc_max_ms,
                     t.merge_ms, t.enc_final_ms)});
  }
  report.lines.push_back({log::Level::Info, format_queue_high_water(in.queues.first, false)});
  if (in.queues.second) report.lines.push_back({log::Level::Info, format_queue_high_water(*in.queues.second, true)});
  return report;
}

namespace {
std::mutex g_report_mu;
std::optional<ReliabilityReport> g_report;  // guarded by g_report_mu
}  // namespace

ReliabilityReport save_reliability_metrics(const RecordingId& recording, const RecordingTimes& times,
                                           const std::vector<std::pair<SaveChannel, const SaveCounters*>>& savers,
                                           std::optional<std::uint64_t> tx_backlog) {
  ReliabilityInputs in;
  in.times = times;
  // A null counter pointer is skipped, which makes that channel look as if it had no saver and
  // ends in status Disabled.
  for (const auto& [ch, c] : savers)
    if (c) in.savers.emplace_back(ch, snapshot_save_counters(*c));
  const std::uint64_t now = metrics_clock_ms();
  in.mic = capture_gaps().stats_for(recording, capture::TrackKind::Microphone, now);
  in.sys = capture_gaps().stats_for(recording, capture::TrackKind::System, now);
  in.queues = queue_monitor().high_water(tx_backlog);
  ReliabilityReport report = build_reliability_report(in);
  release_lines(kReliabilityTarget, report.lines);
  // Locked only after the statistics are gathered and the lines released, so readers of the latest
  // report never wait for logging.
  std::lock_guard lk(g_report_mu);
  g_report = report;
  return report;
}

// Returns a copy, so a later recording may replace the stored report while the caller still uses
// this one. None until a first report is kept.
std::optional<ReliabilityReport> latest_reliability_report() {
  std::lock_guard lk(g_report_mu);
  return g_report;
}

}  // namespace corvane::audio::persistence
