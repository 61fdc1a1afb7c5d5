#include "audio/capture/mixer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/log.hpp"

namespace corvane::audio::capture {

namespace {

constexpr const char* kTarget = "app_lib::audio::pipeline";
constexpr std::uint64_t kStatusEvery = 200;
constexpr double kAnchorSpanS = 0.5;
constexpr double kMinAnchorSpanS = 0.399999999;
constexpr double kMaxClockGapS = 0.5;
constexpr double kAbsentAfterS = 2.0;
// A pause in the feed of both tracks longer than this (the whole program, or
// the sound server, stood still) restarts the count of an absent track's
// silence in real time.
constexpr double kFeedPauseS = 0.5;
constexpr double kDriftToleranceS = 0.03;
// A track's chunk that starts this much later than its last audio ended
// follows a hole in its capture (shorter ones are the drift step's).
constexpr double kHoleS = 0.1;

// Shared by every pipeline of the process: the status line's call counter.
std::atomic<std::uint64_t> g_push_calls{0};

// Rounded half away from zero, saturating; not-a-number gives 0.
std::int64_t round_samples(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(v));
}

std::int64_t min_drift(const SourceClock& c) {
  std::int64_t m = std::numeric_limits<std::int64_t>::max();
  for (const auto& a : c.anchors) m = std::min(m, a.second);
  return m;
}

double anchor_span(const SourceClock& c) {
  if (c.anchors.empty()) return 0.0;
  return c.anchors.back().first - c.anchors.front().first;
}

std::vector<float> take_padded(SampleFifo& q, std::uint64_t n) {
  std::vector<float> out;
  out.reserve(n);
  q.take_front(n, out);
  out.resize(n, 0.0f);
  return out;
}

}  // namespace

MixerRing::MixerRing(std::uint32_t sample_rate, bool sample_clock)
    : window_(static_cast<std::uint64_t>(sample_rate) * kWindowMs / 1000),
      capacity_(kWindowsHeld * window_),
      max_disagreement_(static_cast<std::uint64_t>(sample_rate) * kMaxDisagreementS),
      sample_rate_(sample_rate),
      sample_clock_(sample_clock) {
  // Room for a full queue plus one chunk, so pushes below the cap never grow it.
  mic_q_ = SampleFifo(capacity_ + window_);
  sys_q_ = SampleFifo(capacity_ + window_);
  CV_INFO(kTarget, " Ring buffer initialized: window={}ms ({} samples), max={}ms ({} samples)", kWindowMs, window_,
          kWindowMs * kWindowsHeld, capacity_);
}

void MixerRing::front_dropped(AlignedFeed& feed, AlignedFeed& other, std::uint64_t removed) {
  const std::uint64_t had = std::min(feed.handed, removed);
  feed.handed -= had;
  other.owed += had;
  aligned_ahead_ += had;
}

void MixerRing::window_taken(std::uint64_t n) {
  for (AlignedFeed* f : {&mic_feed_, &sys_feed_}) f->handed -= std::min(f->handed, n);
  for (SourceClock* c : {&mic_clock_, &sys_clock_}) c->hole_queued -= std::min(c->hole_queued, n);
}

std::size_t MixerRing::take_aligned(std::vector<float>& mic, std::vector<float>& sys, std::size_t most) {
  // A track that has not delivered yet is matched by silence that its first
  // audio may still take back (its capture times can put it at the very
  // start), so that silence reaches the canceller only with the windows that
  // take it out of the queue, when it is final. Handed earlier and taken
  // back, it would run the canceller's stream ahead of the timeline, and the
  // post-AEC track would make up for it by cutting the microphone's first
  // audio.
  const std::uint64_t windowed = std::min(mic_q_.size(), sys_q_.size()) / window_ * window_;
  auto available = [this, windowed](const SourceClock& c, const AlignedFeed& f, const SampleFifo& q) {
    const std::uint64_t reach =
        c.received == 0 && !tail_padded_ ? std::min<std::uint64_t>(q.size(), windowed) : q.size();
    return f.owed + (reach > f.handed ? reach - f.handed : 0);
  };
  const std::uint64_t n = std::min<std::uint64_t>(
      {available(mic_clock_, mic_feed_, mic_q_), available(sys_clock_, sys_feed_, sys_q_), most});
  auto hand = [n](AlignedFeed& f, const SampleFifo& q, std::vector<float>& out) {
    const std::uint64_t zeros = std::min(f.owed, n);
    out.insert(out.end(), zeros, 0.0f);
    f.owed -= zeros;
    const auto from = q.view().subspan(f.handed, n - zeros);
    out.insert(out.end(), from.begin(), from.end());
    f.handed += n - zeros;
  };
  hand(mic_feed_, mic_q_, mic);
  hand(sys_feed_, sys_q_, sys);
  return n;
}

bool MixerRing::may_still_deliver(const SourceClock& o) const {
  if (!o.last_arrival) return false;
  return arrived_ - std::max(*o.last_arrival, fed_since_) < kAbsentAfterS;
}

void MixerRing::push_samples(TrackKind source, std::span<const float> samples, double t, double arrived) {
  const std::uint64_t call = g_push_calls.fetch_add(1, std::memory_order_relaxed);
  if (call % kStatusEvery == 0)
    CV_DEBUG(kTarget, " Ring buffer status: mic={} samples, sys={} samples (max={})", mic_q_.size(), sys_q_.size(),
             capacity_);
  const bool mic = source == TrackKind::Microphone;
  SampleFifo& q = mic ? mic_q_ : sys_q_;
  tail_padded_ = false;
  if (!sample_clock_) {
    q.push(samples);
    overflow();
    return;
  }
  SampleFifo& oq = mic ? sys_q_ : mic_q_;
  SourceClock& c = mic ? mic_clock_ : sys_clock_;
  SourceClock& o = mic ? sys_clock_ : mic_clock_;
  if (arrived - arrived_ > kFeedPauseS) fed_since_ = arrived;
  arrived_ = std::max(arrived_, arrived);
  c.last_arrival = arrived;
  const double rate = sample_rate_ ? sample_rate_ : 1;
  const auto two_seconds = static_cast<std::uint64_t>(2 * rate);
  const std::uint64_t n = samples.size();
  const bool timed = std::isfinite(t) && t > 0.0;
  // A hole in the track's own capture (not an absence the other track
  // already stands in for): silence in its place, before this audio.
  std::uint64_t hole = 0;
  if (!c.absent && c.last_time && timed) {
    const std::int64_t late = round_samples((t - static_cast<double>(n) / rate - *c.last_time) * rate);
    if (late > round_samples(kHoleS * rate)) {
      hole = static_cast<std::uint64_t>(late);
      q.push_zeros(hole);
      c.filled += hole;
      c.hole_queued += hole;
      CV_INFO(kTarget, "[MIXER] {} track resumes {} ms after its last audio ended: silence in its place",
              track_label(source), hole * 1000 / static_cast<std::uint64_t>(rate));
    }
  }
  if (c.absent && (c.received > 0 || c.padded > 0)) absence_ends(c, q, mic ? mic_feed_ : sys_feed_, o, oq, n, t);
  c.received += n;
  c.absent = false;
  c.other_since = 0;
  o.other_since += hole + n;
  const std::uint64_t discard = std::min(n, c.debt);
  c.debt -= discard;
  q.push(samples.subspan(discard));
  if (c.catch_up > 0) pad_catch_up(c, o, oq, n - discard);

  if (timed) {
    if (!c.base_time) c.base_time = t - static_cast<double>(n) / rate;
    const std::int64_t expected = round_samples((t - *c.base_time) * rate);
    const std::int64_t drift = expected - static_cast<std::int64_t>(c.received + c.filled);
    c.last_time = t;
    c.anchors.emplace_back(t, drift);
    while (!c.anchors.empty() && c.anchors.front().first < t - kAnchorSpanS) c.anchors.pop_front();
  }

  if (o.absent && o.received == 0) {
    // Not started yet: matched by silence as it goes.
    const std::uint64_t fill = hole + n - discard;
    oq.push_zeros(fill);
    o.padded += fill;
    o.refundable_pad += fill;
  } else if (o.absent) {
    absence_silence(o, oq, hole + n - discard);
  } else {
    const std::uint64_t lead = q.size() > oq.size() ? q.size() - oq.size() : 0;
    // Two seconds ahead in the queue, in capture time, and delivered since
    // the other track last did: while both hand over a backlog, neither is
    // absent.
    bool stalled = lead >= two_seconds && o.other_since >= two_seconds;
    if (stalled && c.last_time && o.last_time) stalled = *c.last_time - *o.last_time >= kAbsentAfterS;
    if (stalled) {
      o.absent = true;
      ++o.absent_episodes;
      absence_silence(o, oq, lead);
      CV_INFO(kTarget, "[MIXER] {} track absent: {} ms behind the other; its silence is held back",
              track_label(mic ? TrackKind::System : TrackKind::Microphone), lead * 1000 / static_cast<std::uint64_t>(rate));
    }
  }
  // The held silence is placed before this track's queue would overflow,
  // its room grown by the silence of a hole it holds, as in `overflow`: a
  // stalled server's hole shows on the other track's clock too once it
  // delivers again, and silence placed for it before then would be mixed
  // ahead of that track's audio. Nor is it placed while the other track may
  // still hand its backlog over: this queue then holds more than its room.
  if (o.held > 0 && q.size() + window_ > capacity_ + std::min(c.hole_queued, max_disagreement_) &&
      !may_still_deliver(o)) {
    CV_INFO(kTarget, "[MIXER] {} track still absent: {} ms of silence placed so the other track flows on",
            mic ? "system" : "mic", o.held * 1000 / static_cast<std::uint64_t>(rate));
    oq.push_zeros(o.held);
    o.padded += o.held;
    o.absence_pad += o.held;
    o.held = 0;
  }
  const std::uint64_t diff = mic_q_.size() > sys_q_.size() ? mic_q_.size() - sys_q_.size() : sys_q_.size() - mic_q_.size();
  max_lead_ = std::max(max_lead_, diff);
  correct_drift();
  overflow();
}

void MixerRing::absence_silence(SourceClock& o, SampleFifo& oq, std::uint64_t n) {
  if (o.absence_pad == 0) {
    o.held += n;
    return;
  }
  oq.push_zeros(n);
  o.padded += n;
  o.absence_pad += n;
}

void MixerRing::absence_ends(SourceClock& c, SampleFifo& q, AlignedFeed& feed, SourceClock& o, SampleFifo& oq,
                             std::uint64_t n, double t) {
  const double rate = sample_rate_ ? sample_rate_ : 1;
  // A track's first audio belongs where its capture time lies after the
  // other track's first sample; a returning track's right after its last
  // audio, or later by what the server lost meanwhile.
  const bool first = c.received == 0;
  if (first) c.absence_pad = c.padded;
  const std::optional<double> since = first ? o.base_time : c.last_time;
  const std::uint64_t owed = c.absence_pad + c.held;
  // Without timestamps, all the silence stays. With them, the track's audio
  // goes where they put it, also past where the other track has got to: a
  // hole the other track had too is silence there as well once its own
  // clock shows it.
  std::uint64_t missing = owed;
  if (std::isfinite(t) && t > 0.0 && since) {
    const std::int64_t gap = round_samples((t - static_cast<double>(n) / rate - *since) * rate);
    missing = static_cast<std::uint64_t>(std::max<std::int64_t>(gap, 0));
    if (first) missing = std::min(missing, owed);  // a first start is matched from the other's first sample
  }
  if (missing > c.absence_pad) {
    const std::uint64_t add = missing - c.absence_pad;
    q.push_zeros(add);
    c.padded += add;
    if (missing > owed) c.hole_queued += missing - owed;  // beyond where the other track has got to
  } else if (missing < c.absence_pad) {
    // Placed silence that this audio stands for goes while it is still in
    // the queue (what of it the echo canceller had is made up there with
    // silence on the other track). The rest is mixed already: the audio
    // follows it, and the other track gets as much silence as the backlog
    // comes in, so that it flows out against it.
    const std::uint64_t surplus = c.absence_pad - missing;
    const std::uint64_t before = q.size();
    const std::uint64_t taken = q.drop_back(std::min<std::uint64_t>(surplus, before));
    const std::uint64_t had = feed.handed > before - taken ? feed.handed - (before - taken) : 0;
    front_dropped(feed, &feed == &mic_feed_ ? sys_feed_ : mic_feed_, had);
    c.padded -= taken;
    c.catch_up = surplus - taken;
  }
  if (!first || owed - missing > window_)
    CV_INFO(kTarget, "[MIXER] {} track {}: {} ms of silence before its audio, {} ms of its audio late{}",
            &c == &mic_clock_ ? "mic" : "system", first ? "starts" : "back",
            missing * 1000 / static_cast<std::uint64_t>(rate),
            (owed > missing ? owed - missing : 0) * 1000 / static_cast<std::uint64_t>(rate),
            c.catch_up > 0 ? " (its silence was mixed already: the other track waits for it)" : "");
  c.held = 0;
  c.absence_pad = 0;
  // The silence left is needed or mixed already: taking any of it back
  // would discard the track's own audio.
  c.refundable_pad = 0;
}

void MixerRing::pad_catch_up(SourceClock& c, SourceClock& o, SampleFifo& oq, std::uint64_t n) {
  const std::uint64_t k = std::min(c.catch_up, n);
  oq.push_zeros(k);
  o.padded += k;
  c.catch_up -= k;
}

void MixerRing::correct_drift() {
  SourceClock& m = mic_clock_;
  SourceClock& s = sys_clock_;
  if (!m.base_time || !s.base_time || !m.last_time || !s.last_time) return;
  if (std::fabs(*m.last_time - *s.last_time) > kMaxClockGapS) return;
  if (anchor_span(m) < kMinAnchorSpanS || anchor_span(s) < kMinAnchorSpanS) return;
  // Silence still owed to a backlog that fell short is measured with the rest.
  pad_catch_up(m, s, sys_q_, m.catch_up);
  pad_catch_up(s, m, mic_q_, s.catch_up);
  const double rate = sample_rate_ ? sample_rate_ : 1;
  const std::int64_t em = min_drift(m), es = min_drift(s);
  const std::int64_t offset = round_samples((*m.base_time - *s.base_time) * rate);
  const std::int64_t lag = (em + offset + static_cast<std::int64_t>(mic_overflow_dropped_ + m.refunded + s.padded)) -
                           (es + static_cast<std::int64_t>(m.padded + sys_overflow_dropped_ + s.refunded));
  const auto tolerance = static_cast<std::uint64_t>(round_samples(rate * kDriftToleranceS));
  // The lagging track's partner gives back padding first; what is left is
  // silence inserted into the lagging track.
  auto settle = [this](std::uint64_t amount, SourceClock& giver, SampleFifo& giver_q, SourceClock& lagger,
                       SampleFifo& lagger_q) {
    const std::uint64_t r = std::min(giver.refundable_pad, amount);
    giver.refundable_pad -= r;
    giver.refunded += r;
    const std::uint64_t removed = giver_q.drop_front(r);
    giver.debt += r - removed;
    if (&giver_q == &mic_q_)
      front_dropped(mic_feed_, sys_feed_, removed);
    else
      front_dropped(sys_feed_, mic_feed_, removed);
    lagger_q.push_zeros(amount - r);
    lagger.padded += amount - r;
  };
  if (lag > static_cast<std::int64_t>(tolerance))
    settle(static_cast<std::uint64_t>(lag), s, sys_q_, m, mic_q_);
  else if (lag < -static_cast<std::int64_t>(tolerance))
    settle(static_cast<std::uint64_t>(-lag), m, mic_q_, s, sys_q_);
  m.refundable_pad = std::min(m.refundable_pad, tolerance);
  s.refundable_pad = std::min(s.refundable_pad, tolerance);
}

void MixerRing::overflow() {
  // On the sample clock nothing is cut while both queues give windows (the
  // pipeline takes them right after the push), and a queue's room grows by
  // the silence of a hole it holds: the other track's clock shows the hole a
  // moment later, and cutting that silence would put one track's audio
  // seconds off the other's. Nor is anything cut while the other track may
  // still hand its backlog over, or is handing it over: its audio for that
  // stretch is on its way.
  if (sample_clock_ && window_ready()) return;
  auto limit = [this](const SourceClock& c, const SourceClock& o) {
    if (!sample_clock_) return capacity_;
    if (may_still_deliver(o)) return capacity_ + max_disagreement_;
    return capacity_ + std::min(c.hole_queued, max_disagreement_);
  };
  if (mic_q_.size() > limit(mic_clock_, sys_clock_)) {
    const std::uint64_t len = mic_q_.size(), excess = len - limit(mic_clock_, sys_clock_);
    CV_WARN(kTarget, " Microphone buffer overflow: {} > {} samples, dropping oldest {} samples", len, len - excess,
            excess);
    mic_overflow_dropped_ += excess;
    mic_q_.drop_front(excess);
    mic_clock_.hole_queued = std::min<std::uint64_t>(mic_clock_.hole_queued, mic_q_.size());
    front_dropped(mic_feed_, sys_feed_, excess);
  }
  if (sys_q_.size() > limit(sys_clock_, mic_clock_)) {
    const std::uint64_t len = sys_q_.size(), excess = len - limit(sys_clock_, mic_clock_);
    CV_ERROR(kTarget, " SYSTEM AUDIO BUFFER OVERFLOW: {} > {} samples, dropping {} samples - THIS CAUSES DISTORTION!",
             len, len - excess, excess);
    sys_overflow_dropped_ += excess;
    sys_q_.drop_front(excess);
    sys_clock_.hole_queued = std::min<std::uint64_t>(sys_clock_.hole_queued, sys_q_.size());
    front_dropped(sys_feed_, mic_feed_, excess);
  }
}

bool MixerRing::window_ready() const {
  if (sample_clock_) return mic_q_.size() >= window_ && sys_q_.size() >= window_;
  return mic_q_.size() >= window_ || sys_q_.size() >= window_;
}

std::optional<std::pair<std::vector<float>, std::vector<float>>> MixerRing::take_window() {
  if (!window_ready()) return std::nullopt;
  window_taken(window_);
  return std::make_pair(take_padded(mic_q_, window_), take_padded(sys_q_, window_));
}

void MixerRing::pad_tail() {
  tail_padded_ = true;
  // Silence still held for an absent track is part of this padding.
  mic_clock_.held = sys_clock_.held = 0;
  mic_clock_.catch_up = sys_clock_.catch_up = 0;
  const std::uint64_t longer = std::max(mic_q_.size(), sys_q_.size());
  for (SampleFifo* q : {&mic_q_, &sys_q_}) {
    if (q->size() >= longer) continue;
    end_pad_ += longer - q->size();
    q->push_zeros(longer - q->size());
  }
}

std::optional<std::pair<std::vector<float>, std::vector<float>>> MixerRing::take_tail_window() {
  if (mic_q_.empty() && sys_q_.empty()) return std::nullopt;
  pad_tail();
  const std::uint64_t n = std::min<std::uint64_t>(window_, mic_q_.size());
  window_taken(n);
  return std::make_pair(take_padded(mic_q_, n), take_padded(sys_q_, n));
}

std::optional<std::pair<std::vector<float>, std::vector<float>>> MixerRing::take_legacy_window() {
  if (mic_q_.empty() && sys_q_.empty()) return std::nullopt;
  window_taken(window_);
  return std::make_pair(take_padded(mic_q_, window_), take_padded(sys_q_, window_));
}

double MixerRing::latest_timestamp() const {
  double ts = 0.0;
  if (mic_clock_.last_time) ts = std::max(ts, *mic_clock_.last_time);
  if (sys_clock_.last_time) ts = std::max(ts, *sys_clock_.last_time);
  return ts;
}

void MixerRing::log_summary(std::uint64_t mixed_samples_sent) {
  if (!sample_clock_ || summary_logged_) return;
  summary_logged_ = true;
  const double rate = sample_rate_ ? sample_rate_ : 1;
  auto s = [rate](std::uint64_t v) { return static_cast<double>(v) / rate; };
  const double refund_mic = s(mic_clock_.refunded), refund_sys = s(sys_clock_.refunded);
  const std::uint64_t episodes_mic = mic_clock_.absent_episodes + (mic_clock_.received == 0 ? 1 : 0);
  const std::uint64_t episodes_sys = sys_clock_.absent_episodes + (sys_clock_.received == 0 ? 1 : 0);
  const auto max_lead_ms = round_samples(static_cast<double>(max_lead_) / rate * 1000.0);
  const auto level = refund_mic > 1.0 || refund_sys > 1.0 ? log::Level::Warn : log::Level::Info;
  CV_LOG(level, kTarget,
         "[MIXER] summary clock=sample mixed_s={:.2f} mic_in_s={:.2f} sys_in_s={:.2f} pad_mic_s={:.2f} pad_sys_s={:.2f} "
         "hole_mic_s={:.2f} hole_sys_s={:.2f} refund_mic_s={:.2f} refund_sys_s={:.2f} end_pad_s={:.2f} "
         "absent_episodes_mic={} absent_episodes_sys={} max_lead_ms={}",
         s(mixed_samples_sent), s(mic_clock_.received), s(sys_clock_.received), s(mic_clock_.padded),
         s(sys_clock_.padded), s(mic_clock_.filled), s(sys_clock_.filled), refund_mic, refund_sys, s(end_pad_),
         episodes_mic, episodes_sys, max_lead_ms);
}

std::vector<float> mix_window(std::span<const float> mic, std::span<const float> sys) {
  std::vector<float> out(std::max(mic.size(), sys.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float sum = (i < mic.size() ? mic[i] : 0.0f) + (i < sys.size() ? sys[i] : 0.0f);
    out[i] = std::fabs(sum) > 1.0f ? (sum > 0 ? 1.0f : -1.0f) : sum;
  }
  return out;
}

}  // namespace corvane::audio::capture
