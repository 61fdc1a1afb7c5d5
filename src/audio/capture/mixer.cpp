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
constexpr double kDriftToleranceS = 0.03;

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
}

std::size_t MixerRing::take_aligned(std::vector<float>& mic, std::vector<float>& sys, std::size_t most) {
  auto available = [](const AlignedFeed& f, const SampleFifo& q) { return f.owed + (q.size() - f.handed); };
  const std::uint64_t n = std::min<std::uint64_t>({available(mic_feed_, mic_q_), available(sys_feed_, sys_q_), most});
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

void MixerRing::push_samples(TrackKind source, std::span<const float> samples, double t) {
  const std::uint64_t call = g_push_calls.fetch_add(1, std::memory_order_relaxed);
  if (call % kStatusEvery == 0)
    CV_DEBUG(kTarget, " Ring buffer status: mic={} samples, sys={} samples (max={})", mic_q_.size(), sys_q_.size(),
             capacity_);
  const bool mic = source == TrackKind::Microphone;
  SampleFifo& q = mic ? mic_q_ : sys_q_;
  if (!sample_clock_) {
    q.push(samples);
    overflow();
    return;
  }
  SampleFifo& oq = mic ? sys_q_ : mic_q_;
  SourceClock& c = mic ? mic_clock_ : sys_clock_;
  SourceClock& o = mic ? sys_clock_ : mic_clock_;
  const double rate = sample_rate_ ? sample_rate_ : 1;
  const auto two_seconds = static_cast<std::uint64_t>(2 * rate);
  const std::uint64_t n = samples.size();
  c.received += n;
  c.absent = false;
  const std::uint64_t discard = std::min(n, c.debt);
  c.debt -= discard;
  q.push(samples.subspan(discard));

  if (std::isfinite(t) && t > 0.0) {
    if (!c.base_time) c.base_time = t - static_cast<double>(n) / rate;
    const std::int64_t expected = round_samples((t - *c.base_time) * rate);
    const std::int64_t drift = expected - static_cast<std::int64_t>(c.received);
    c.last_time = t;
    c.anchors.emplace_back(t, drift);
    while (!c.anchors.empty() && c.anchors.front().first < t - kAnchorSpanS) c.anchors.pop_front();
  }

  if (o.absent) {
    const std::uint64_t fill = n - discard;
    oq.push_zeros(fill);
    o.padded += fill;
    o.refundable_pad += fill;
  } else {
    const std::uint64_t lead = q.size() > oq.size() ? q.size() - oq.size() : 0;
    bool stalled = lead >= two_seconds;
    if (stalled && c.last_time && o.last_time) stalled = *c.last_time - *o.last_time >= kAbsentAfterS;
    if (stalled) {
      o.absent = true;
      ++o.absent_episodes;
      oq.push_zeros(lead);
      o.padded += lead;
      o.refundable_pad += lead;
    }
  }
  const std::uint64_t diff = mic_q_.size() > sys_q_.size() ? mic_q_.size() - sys_q_.size() : sys_q_.size() - mic_q_.size();
  max_lead_ = std::max(max_lead_, diff);
  correct_drift();
  overflow();
}

void MixerRing::correct_drift() {
  SourceClock& m = mic_clock_;
  SourceClock& s = sys_clock_;
  if (!m.base_time || !s.base_time || !m.last_time || !s.last_time) return;
  if (std::fabs(*m.last_time - *s.last_time) > kMaxClockGapS) return;
  if (anchor_span(m) < kMinAnchorSpanS || anchor_span(s) < kMinAnchorSpanS) return;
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
  if (mic_q_.size() > capacity_) {
    const std::uint64_t len = mic_q_.size(), excess = len - capacity_;
    CV_WARN(kTarget, " Microphone buffer overflow: {} > {} samples, dropping oldest {} samples", len, capacity_, excess);
    mic_overflow_dropped_ += excess;
    mic_q_.drop_front(excess);
    front_dropped(mic_feed_, sys_feed_, excess);
  }
  if (sys_q_.size() > capacity_) {
    const std::uint64_t len = sys_q_.size(), excess = len - capacity_;
    CV_ERROR(kTarget, " SYSTEM AUDIO BUFFER OVERFLOW: {} > {} samples, dropping {} samples - THIS CAUSES DISTORTION!",
             len, capacity_, excess);
    sys_overflow_dropped_ += excess;
    sys_q_.drop_front(excess);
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

std::int64_t MixerRing::channel_adjustment(TrackKind source) const {
  const bool mic = source == TrackKind::Microphone;
  const SourceClock& c = mic ? mic_clock_ : sys_clock_;
  return static_cast<std::int64_t>(c.padded) - static_cast<std::int64_t>(dropped(source)) -
         static_cast<std::int64_t>(c.refunded);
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
         "refund_mic_s={:.2f} refund_sys_s={:.2f} end_pad_s={:.2f} absent_episodes_mic={} absent_episodes_sys={} "
         "max_lead_ms={}",
         s(mixed_samples_sent), s(mic_clock_.received), s(sys_clock_.received), s(mic_clock_.padded),
         s(sys_clock_.padded), refund_mic, refund_sys, s(end_pad_), episodes_mic, episodes_sys, max_lead_ms);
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
