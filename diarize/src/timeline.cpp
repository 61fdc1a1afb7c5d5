/*
 * Turns windowed speaker activity and speaker embeddings into labelled segments sorted by start
 * time, along two paths. The 30 s path drops non-finite records, clusters those with enough clean
 * speech, assigns every record to a centroid by cosine, and averages the windows' votes on a
 * common frame grid. The per-signal path gets a finished clustering and decides from the windows'
 * activity where speech is and whose it is. Both choose at most one speaker per frame, then close
 * short gaps per speaker and turn runs of active frames into segments. Because gaps are closed
 * after that choice, segments of different speakers can overlap.
 */
#include "diarize/timeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "internal.hpp"
#include "segmentor_impl.hpp"

namespace diarize {
namespace {

using Clock = std::chrono::steady_clock;

// Truncates, so 176.7 gives 176. The negated test also sends NaN to 0, and the upper bound becomes
// 2^64 as a double, so the cast never sees a value it can't represent, which would be undefined
// behaviour.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}
// Halves round away from zero, so 2.5 gives 3; negative values and NaN end as 0.
std::uint64_t round_u64(double v) { return saturating_u64(std::round(v)); }

// Scales to length 1. The floor on the norm keeps an all-zero vector at zero instead of dividing
// by zero and filling it with NaN.
std::vector<float> unit(const std::vector<float>& v) {
  float ss = 0.0f;
  for (float x : v) ss += x * x;
  const float n = std::max(std::sqrt(ss), 1e-10f);
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / n;
  return out;
}

// Labels count from 1 while speaker_index counts from 0: index 0 is "Speaker 1".
std::string speaker_label(std::uint64_t index) { return "Speaker " + std::to_string(index + 1); }

// Fills inactive runs of at most g frames that end at an active frame; the
// position before frame 0 counts as active.
template <class T>
void fill_gaps(std::vector<T>& row, std::uint64_t g) {
  if (g == 0) return;
  const std::size_t n = row.size();
  std::size_t f = 0;
  while (f < n) {
    if (row[f] != 0) {
      ++f;
      continue;
    }
    const std::size_t z = f;
    while (f < n && row[f] == 0) ++f;
    // With g = 2, the row 0 0 1 0 0 0 1 0 becomes 1 1 1 0 0 0 1 0: the leading run is filled, the
    // run of three is too long, and the last run has no active frame after it.
    if (f < n && f - z <= g) {
      for (std::size_t k = z; k < f; ++k) row[k] = 1;
    }
  }
}

}  // namespace

// Takes the records by value because the in-place version reorders and shrinks its vector; a
// caller that passes an lvalue keeps its own records unchanged.
Result<DiarizationOutput> build_speaker_timeline(const SegmentorParams& params,
                                                 std::vector<SpeakerWindowEmbedding> records,
                                                 double duration_seconds, const ProgressFn& progress,
                                                 const KeepGoingFn& keep_going) {
  return detail::build_speaker_timeline_in_place(params, records, duration_seconds, progress, keep_going);
}

namespace detail {

Result<DiarizationOutput> build_speaker_timeline_in_place(const SegmentorParams& params,
                                                          std::vector<SpeakerWindowEmbedding>& records,
                                                          double duration_seconds, const ProgressFn& progress,
                                                          const KeepGoingFn& keep_going) {
  return detail::guarded<DiarizationOutput>([&]() -> DiarizationOutput {
    using detail::log;
    DiarizationOutput out;
    out.duration_seconds = round3(duration_seconds);
    // No records is a success with zero speakers, returned before any progress report or
    // clustering.
    if (records.empty()) return out;
    const std::size_t received = records.size();
    // Moves the finite records to the front in their old order. One NaN or infinity rejects the
    // whole record, since it would spread through every norm and dot product computed from that
    // embedding.
    const auto finite_end = std::stable_partition(records.begin(), records.end(), [](const auto& r) {
      return std::all_of(r.embedding.begin(), r.embedding.end(), [](float v) { return std::isfinite(v); });
    });
    // Must be counted before the erase below, which invalidates finite_end; the same number is
    // returned in rejected_embeddings.
    const std::size_t rejected = static_cast<std::size_t>(records.end() - finite_end);
    if (rejected > 0) {
      log(LogLevel::Warn,
          "[segmentor] rejecting {} of {} speaker embeddings with non-finite values (corrupt embedding model output)",
          rejected, received);
      // Only the loss of every embedding ends the run; a partial loss is logged, counted and
      // worked around.
      if (rejected == received) {
        detail::fail(fmt::format(
            "all {} speaker embeddings are non-finite; aborting diarization (corrupt embedding model output)",
            received));
      }
      records.erase(finite_end, records.end());
    }
    // Puts the clustering input in window order, then local speaker order, whatever order the
    // records arrived in.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return std::tie(a.window_index, a.local_speaker) < std::tie(b.window_index, b.local_speaker);
    });
    if (progress) progress(70, "PLDA + VBx clustering...");
    detail::check_keep_going(keep_going);

    auto clock = Clock::now();
    std::vector<std::vector<float>> embs;
    std::vector<EmbeddingKey> keys;
    // Only records with a clean fraction strictly above 0.19 shape the clusters. The others are
    // left out here but still get a speaker from the centroids below.
    for (const auto& r : records) {
      if (r.clean_fraction > 0.19f) {
        embs.push_back(r.embedding);
        keys.emplace_back(r.window_index, r.local_speaker);
      }
    }
    log(LogLevel::Info, "[segmentor] Total={}, trainable(>0.19)={}", records.size(), embs.size());
    // When no record passes the limit, all of them are used, so clustering gets at least one
    // embedding: empty and fully rejected input has already left above.
    if (embs.empty()) {
      for (const auto& r : records) {
        embs.push_back(r.embedding);
        keys.emplace_back(r.window_index, r.local_speaker);
      }
    }
    ClusteringResult cl = detail::unwrap(cluster_embeddings(params, embs, keys, keep_going));
    embs.clear();

    // Without speaker embeddings from the clustering, every record stays with speaker 0.
    std::vector<std::uint64_t> speaker(records.size(), 0);
    if (!cl.speaker_embeddings.empty()) {
      std::vector<std::vector<float>> centroids;
      // A centroid's position in this list is later used as the speaker index, so the mapping
      // relies on speaker_embeddings holding every index from 0 to num_speakers - 1.
      for (std::uint64_t s = 0; s < cl.num_speakers; ++s) {
        auto it = cl.speaker_embeddings.find(s);
        if (it != cl.speaker_embeddings.end()) centroids.push_back(unit(it->second));
      }
      std::vector<std::vector<float>> all;
      all.reserve(records.size());
      for (const auto& r : records) all.push_back(r.embedding);
      // Records that took part in the clustering are assigned again too; the clustering's own
      // per-key labels are not read on this path.
      auto idx = assign_by_cosine(all, centroids);
      for (std::size_t i = 0; i < records.size(); ++i) speaker[i] = idx[i];
    }
    log(LogLevel::Info, "[segmentor] Clustering: {:.2f}s", std::chrono::duration<double>(Clock::now() - clock).count());
    if (progress) progress(85, "Building timeline...");
    detail::check_keep_going(keep_going);

    clock = Clock::now();
    const std::uint64_t S = cl.num_speakers;
    if (S > 0) {
      // The grid has 58.9 frames per second, plus one window of room for a last window that runs
      // past the audio: 2.5 s gives 147.25, so 148 + kFramesPerWindow frames.
      const std::size_t T =
          static_cast<std::size_t>(std::ceil(58.9 * duration_seconds)) + kFramesPerWindow;
      std::vector<std::vector<float>> activity(S, std::vector<float>(T, 0.0f));
      std::vector<float> coverage(T, 0.0f);
      std::unordered_set<std::uint64_t> seen_starts;
      for (std::size_t i = 0; i < records.size(); ++i) {
        const std::uint64_t l = speaker[i];
        if (l >= S) continue;
        // Windows start one second apart, so window 3 starts at 176.7, truncated to frame 176.
        const std::uint64_t start = saturating_u64(static_cast<double>(records[i].window_index) * 58.9);
        // Coverage counts windows, not records. Local speakers of one window share a start, and
        // only the first of them adds to it; otherwise two people talking in the same window would
        // halve each other's share.
        const bool new_start = !seen_starts.count(start);
        const auto& act = records[i].activity;
        for (std::size_t k = 0; k < act.size(); ++k) {
          // The first test must come first: with start beyond T, the unsigned T - start would wrap
          // around to a huge number.
          if (start >= T || k >= T - start) break;
          // Any nonzero activity is one full vote; its size doesn't matter.
          if (act[k] != 0.0f) activity[l][start + k] += 1.0f;
          if (new_start) coverage[start + k] += 1.0f;
        }
        seen_starts.insert(start);
      }
      // Turns votes into a share of the covering windows: 3 votes under 4 windows give 0.75. The
      // share can pass 1 when two local speakers of one window belong to the same speaker.
      for (std::size_t f = 0; f < T; ++f) {
        if (coverage[f] > 0.0f) {
          for (std::uint64_t s = 0; s < S; ++s) activity[s][f] /= coverage[f];
        }
      }
      if (params.median_filter_frames > 1) {
        const std::size_t h = params.median_filter_frames / 2;
        std::vector<float> win;
        for (std::uint64_t s = 0; s < S; ++s) {
          // The medians read from a copy, because writing into the row would feed filtered values
          // into the next frames. With 5 frames h is 2 and the third of five sorted values is
          // taken; 4 frames give the same h. Near the ends the window shrinks, and an even number
          // of values yields the upper middle one.
          const std::vector<float> copy = activity[s];
          for (std::size_t f = 0; f < T; ++f) {
            const std::size_t lo = f >= h ? f - h : 0;
            const std::size_t hi = std::min(T, f + h + 1);
            win.assign(copy.begin() + static_cast<std::ptrdiff_t>(lo), copy.begin() + static_cast<std::ptrdiff_t>(hi));
            std::sort(win.begin(), win.end());
            activity[s][f] = win[win.size() / 2];
          }
        }
      }
      std::vector<std::vector<std::uint8_t>> active(S, std::vector<std::uint8_t>(T, 0));
      for (std::size_t f = 0; f < T; ++f) {
        // Frames under no window stay silent, even if the median filter carried a value into them.
        if (coverage[f] == 0.0f) continue;
        std::uint64_t lead = 0;
        for (std::uint64_t s = 1; s < S; ++s) {
          // The >= gives a tie to the higher speaker index, unlike the strict comparison in
          // build_per_signal_timeline.
          if (activity[s][f] >= activity[lead][f]) lead = s;
        }
        // Only the leading speaker is held against the threshold, and reaching it exactly is
        // enough, so each frame has at most one active speaker before gap filling.
        if (activity[lead][f] >= params.onset_threshold) active[lead][f] = 1;
      }
      const std::uint64_t g = round_u64(params.min_duration_off / kFrameSeconds);
      for (auto& row : active) fill_gaps(row, g);
      for (std::uint64_t s = 0; s < S; ++s) {
        const auto& row = active[s];
        std::size_t f = 0;
        while (f < T) {
          if (!row[f]) {
            ++f;
            continue;
          }
          const std::size_t a = f;
          while (f < T && row[f]) ++f;
          SpeakerSegment seg;
          seg.label = speaker_label(s);
          seg.speaker_index = s;
          seg.start_seconds = round3(static_cast<double>(a) * kFrameSeconds);
          // f is one past the last active frame, so it marks the end of the run. The cap is needed
          // because the grid reaches beyond the audio.
          seg.end_seconds = round3(std::min(duration_seconds, static_cast<double>(f) * kFrameSeconds));
          // A run that starts at or after the end of the audio (possible in
          // the last, padded window) is not a turn.
          if (seg.end_seconds <= seg.start_seconds) continue;
          out.segments.push_back(std::move(seg));
        }
      }
      // Segments were collected speaker by speaker; the stable sort interleaves them and keeps the
      // lower index first when starts are equal.
      std::stable_sort(out.segments.begin(), out.segments.end(),
                       [](const auto& x, const auto& y) { return x.start_seconds < y.start_seconds; });
    }
    log(LogLevel::Info, "[segmentor] Done: {} speakers, {} segments. Timeline: {:.2f}s", S, out.segments.size(),
        std::chrono::duration<double>(Clock::now() - clock).count());
    if (progress) progress(100, "Diarization complete");
    // Moved out only here, after the last use of cl. num_speakers is the clustering's count, so it
    // can include a speaker without any segment.
    out.speaker_embeddings = std::move(cl.speaker_embeddings);
    out.num_speakers = S;
    out.rejected_embeddings = rejected;
    out.total_embeddings = received;
    return out;
  });
}

}  // namespace detail

// Builds the turns from a finished clustering. The clustering pointer is dereferenced even for
// zero windows, so it must be set; activity must hold window_count windows of kFramesPerWindow
// frames with three local speakers each.
std::vector<SpeakerSegment> build_per_signal_timeline(const PerSignalTimelineInput& in) {
  std::vector<SpeakerSegment> segments;
  const std::size_t n = in.window_count;
  const ClusteringResult& cl = *in.clustering;
  const std::uint64_t K = cl.num_speakers;
  if (n == 0 || K == 0) return segments;
  const double frame = kFrameSeconds;
  // The last window starts at (n - 1) * stride seconds and lasts 10 s; the grid covers up to its
  // end plus one frame.
  const std::size_t N = static_cast<std::size_t>(
      round_u64((static_cast<double>(n - 1) * in.stride + 10.0) / frame) + 1);
  const double samples_per_frame = 160000.0 / 589.0;
  std::vector<std::size_t> start_frame(n);
  for (std::size_t c = 0; c < n; ++c) {
    // A 160000-sample window has 589 frames, about 271.65 samples each. Each start is rounded from
    // the full product, so errors don't add up: with a step of 16000, windows 1 and 2 start at
    // frames 59 and 118.
    start_frame[c] = static_cast<std::size_t>(round_u64(static_cast<double>(c) * static_cast<double>(in.step_samples) /
                                                        samples_per_frame));
  }
  const auto& act = *in.activity;

  // 1. Speakers per frame from the windows' inner frames.
  std::vector<float> sum(N, 0.0f), coverage(N, 0.0f);
  for (std::size_t c = 0; c < n; ++c) {
    const std::size_t s = start_frame[c];
    for (std::size_t f = s; f < std::min(N, s + kFramesPerWindow); ++f) {
      const std::size_t d = f - s;
      // Keeps frames 58 to 530 of each window. A frame reached only by window edges gets no
      // coverage, so its count stays 0.
      if (d < 58 || d > 530) continue;
      sum[f] += act[c][d][0] + act[c][d][1] + act[c][d][2];
      coverage[f] += 1.0f;
    }
  }
  std::vector<std::uint64_t> count(N, 0);
  for (std::size_t f = 0; f < N; ++f) {
    // Window sums of 1 and 2 average 1.5 and round to 2, while an average below 0.5 means silence.
    // A NaN average also becomes 0, through saturating_u64.
    if (coverage[f] > 0.0f) count[f] = std::min<std::uint64_t>(K, round_u64(sum[f] / coverage[f]));
  }

  // 3. Window weights.
  std::vector<float> w(kFramesPerWindow);
  // A Hamming window: about 0.08 at the edges and 1.0 at frame 294, so a window's middle outweighs
  // its borders where windows overlap. The last weight is set separately below.
  for (std::size_t i = 0; i + 1 < kFramesPerWindow; ++i) {
    w[i] = 0.54f - 0.46f * std::cos(static_cast<float>(i) * 6.2831855f / 588.0f);
  }
  w[kFramesPerWindow - 1] = 0.08000001f;

  // 2 and 4. Local speakers mapped to global ones, weighted and summed.
  std::vector<float> aggregated(N * K, 0.0f);
  for (std::size_t c = 0; c < n; ++c) {
    struct Local {
      std::size_t local;
      std::uint64_t speaker;
      std::int64_t cost;
    };
    std::vector<Local> locals;
    for (std::size_t j = 0; j < 3; ++j) {
      // Local speakers without a cluster are skipped, and so are indices of K or more, which would
      // write outside their frame's slots in aggregated.
      auto it = cl.speaker_of_key.find({c, j});
      if (it == cl.speaker_of_key.end() || it->second >= K) continue;
      float total = 0.0f;
      for (std::size_t d = 0; d < kFramesPerWindow; ++d) total += act[c][d][j];
      // Mean activity as a negative integer, so the most active speaker sorts first: a total of
      // 294.5 gives -5000. NaN gets 0, the same as silence.
      const float v = total / 589.0f * -10000.0f;
      locals.push_back({j, it->second, std::isnan(v) ? 0 : static_cast<std::int64_t>(v)});
    }
    if (locals.empty()) continue;
    // Each speaker index at most once per window: when local speakers share
    // one, the most active ones (lowest cost) keep an index, their own when
    // it is still free; the others contribute nothing.
    std::vector<std::uint64_t> distinct;
    for (const auto& l : locals) distinct.push_back(l.speaker);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::pair<std::size_t, std::uint64_t>> mapping;  // local -> speaker
    if (distinct.size() == locals.size()) {
      for (const auto& l : locals) mapping.emplace_back(l.local, l.speaker);
    } else {
      std::vector<std::size_t> order(locals.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return locals[a].cost < locals[b].cost; });
      // Keeps as many local speakers as there are distinct indices, so each one kept can have an
      // index of its own.
      order.resize(distinct.size());
      std::vector<bool> taken(distinct.size(), false);
      std::vector<std::size_t> pending;
      for (std::size_t o : order) {
        const auto pos = static_cast<std::size_t>(
            std::lower_bound(distinct.begin(), distinct.end(), locals[o].speaker) - distinct.begin());
        if (!taken[pos]) {
          taken[pos] = true;
          mapping.emplace_back(locals[o].local, locals[o].speaker);
        } else {
          pending.push_back(o);
        }
      }
      // Runs after all kept speakers have claimed their own index, so a leftover can't take one
      // that another still needs. With locals 0 and 1 on speaker 2, local 2 on speaker 0, and
      // costs -5000, -3000 and -1000, local 0 keeps 2, local 1 gets 0 and local 2 is dropped.
      for (std::size_t o : pending) {
        for (std::size_t pos = 0; pos < distinct.size(); ++pos) {
          if (!taken[pos]) {
            taken[pos] = true;
            mapping.emplace_back(locals[o].local, distinct[pos]);
            break;
          }
        }
      }
    }
    const std::size_t s = start_frame[c];
    for (const auto& [j, k] : mapping) {
      for (std::size_t f = s; f < std::min(N, s + kFramesPerWindow); ++f) {
        const std::size_t d = f - s;
        const float v = act[c][d][j];
        // Skipping NaN keeps one bad value from spoiling the frame's sum. The sums aren't divided
        // by the weights, because they are only compared within the same frame.
        if (!std::isnan(v)) aggregated[f * K + k] += v * w[d];
      }
    }
  }

  // 5. One speaker per frame where speech is counted.
  std::vector<std::vector<std::uint8_t>> active(K, std::vector<std::uint8_t>(N, 0));
  for (std::size_t f = 0; f < N; ++f) {
    // The count only decides between speech and silence: a count of 2 still yields one speaker.
    if (count[f] == 0) continue;
    std::uint64_t best = 0;
    for (std::uint64_t k = 1; k < K; ++k) {
      // The strict comparison leaves ties with the lower index, so speaker 0 wins a counted frame
      // whose sums are all zero.
      if (aggregated[f * K + k] > aggregated[f * K + best]) best = k;
    }
    active[best][f] = 1;
  }

  // 6 to 8. Gap filling and turns.
  const std::uint64_t G = round_u64(in.min_duration_off / frame);
  for (std::uint64_t k = 0; k < K; ++k) {
    auto& col = active[k];
    fill_gaps(col, G);
    std::size_t f = 0;
    while (f < N) {
      if (!col[f]) {
        ++f;
        continue;
      }
      const std::size_t fs = f;
      while (f < N && col[f]) ++f;
      const double start = static_cast<double>(fs) * frame;
      const double end = std::min(static_cast<double>(f) * frame, in.duration_seconds);
      // Drops turns of 0.1 s or less, including runs that begin past the end of the audio, where
      // end is not after start.
      if (!(end - start > 0.1)) continue;
      SpeakerSegment seg;
      seg.label = speaker_label(k);
      seg.speaker_index = k;
      // The audio is cut at 16000 samples per second from the unrounded times, so 1.25 s starts at
      // sample 20000. The end is capped at the samples present; if nothing remains, the segment is
      // kept without audio.
      const std::uint64_t a = saturating_u64(std::floor(start * 16000.0));
      const std::uint64_t b =
          saturating_u64(std::floor(std::min(end * 16000.0, static_cast<double>(in.samples.size()))));
      if (b > a) seg.audio = std::vector<float>(in.samples.begin() + static_cast<std::ptrdiff_t>(a),
                                                in.samples.begin() + static_cast<std::ptrdiff_t>(b));
      auto it = cl.speaker_embeddings.find(k);
      if (it != cl.speaker_embeddings.end()) seg.embedding = it->second;
      seg.start_seconds = round3(start);
      seg.end_seconds = round3(end);
      segments.push_back(std::move(seg));
    }
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& x, const auto& y) { return x.start_seconds < y.start_seconds; });
  return segments;
}

}  // namespace diarize
