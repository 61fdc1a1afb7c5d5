/*
 * Turns voice embeddings into numbered speakers. cluster_embeddings drives the work: it scales the
 * embeddings to unit length, gets first labels from ahc_cluster, projects the raw embeddings
 * through the PLDA and lets vbx_refine decide which of those clusters carry enough weight to stay.
 * The survivors become centroids, and assign_by_cosine gives each embedding its final label;
 * kmeans_labels steps in only when a requested speaker count disagrees with that result. Labels
 * are then renumbered without gaps and averaged per speaker. No state is kept between calls, and
 * the random draws use fixed seeds.
 */
#include "diarize/clustering.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "internal.hpp"

namespace diarize {
namespace {

using Clock = std::chrono::steady_clock;

// Scales to length 1. The floor on the norm keeps an all-zero vector at zero instead of dividing 0
// by 0.
std::vector<float> unit(const std::vector<float>& v) {
  float ss = 0.0f;
  for (float x : v) ss += x * x;
  const float n = std::max(std::sqrt(ss), 1e-10f);
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / n;
  return out;
}

// Sums in double although the inputs are float. Vectors of different length are compared over
// their common prefix only, so extra values add no distance.
double sq_dist(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0.0;
  const std::size_t m = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < m; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    s += d * d;
  }
  return s;
}

// Small xorshift generator. Every step is an invertible mix of shifts and xors, so a nonzero seed
// never reaches 0, while a seed of 0 would stay 0 for good.
struct XorShift {
  std::uint64_t x;
  explicit XorShift(std::uint64_t seed) : x(seed) {
    x ^= x << 17;
    for (int i = 0; i < 3; ++i) advance();
  }
  void advance() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  // Gives a value from 0 to 1. The top end can be reached: the largest 64-bit states round up to
  // 2^64 when converted to double, so callers must cope with exactly 1.
  double draw() {
    advance();
    return static_cast<double>(x) * 0x1p-64;
  }
};

std::string format_list(const std::vector<std::size_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Scientific notation without fractional digits ("1e-7").
std::string sci0(double v) {
  std::string s = fmt::format("{:.0e}", v);
  // fmt gives "1e-07"; the log line shows the exponent without padding.
  auto e = s.find('e');
  // Splits after the 'e' and rebuilds the exponent: "1e-07" becomes "1e", "-" and "07", then
  // "1e-7". A plus sign is dropped, and one digit is always kept, so "1e+00" becomes "1e0".
  if (e != std::string::npos && e + 2 < s.size()) {
    std::string mant = s.substr(0, e + 1);
    std::string rest = s.substr(e + 1);
    std::string sign;
    if (rest[0] == '-' || rest[0] == '+') {
      if (rest[0] == '-') sign = "-";
      rest = rest.substr(1);
    }
    while (rest.size() > 1 && rest[0] == '0') rest = rest.substr(1);
    s = mant + sign + rest;
  }
  return s;
}

}  // namespace

// Index of the best centroid for each vector. Only the vectors are normalised here, so centroids
// must already have unit length, or longer ones would win on size rather than direction. Without
// centroids every label is 0.
std::vector<std::size_t> assign_by_cosine(const std::vector<std::vector<float>>& vectors,
                                          const std::vector<std::vector<float>>& centroids) {
  std::vector<std::size_t> out(vectors.size(), 0);
  if (centroids.empty()) return out;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const std::vector<float> u = unit(vectors[i]);
    float best = 0.0f;
    std::size_t bi = 0;
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      const std::size_t m = std::min(u.size(), centroids[c].size());
      float s = 0.0f;
      for (std::size_t t = 0; t < m; ++t) s += u[t] * centroids[c][t];
      // The first centroid is taken whatever its score, since cosines can be negative and best
      // starts at 0. On equal scores the later centroid wins: 0.8, 0.8, 0.3 gives index 1.
      if (c == 0 || s >= best) {
        best = s;
        bi = c;
      }
    }
    out[i] = bi;
  }
  return out;
}

// Runs k-means three times from different fixed seeds and keeps the tightest result, so equal
// input gives equal labels. Fewer than k labels may be in use on return; n or k of 0 gives all
// zeros.
Result<std::vector<std::size_t>> kmeans_labels(const std::vector<std::vector<float>>& points, std::size_t k,
                                               const KeepGoingFn& keep_going) {
  return detail::guarded<std::vector<std::size_t>>([&]() -> std::vector<std::size_t> {
    const std::size_t n = points.size();
    std::vector<std::size_t> best_labels(n, 0);
    if (n == 0 || k == 0) return best_labels;
    double best_inertia = std::numeric_limits<double>::max();
    bool have_best = false;
    for (std::uint64_t r = 0; r < 3; ++r) {
      XorShift rng(r * 8257 + 346794);
      detail::check_keep_going(keep_going);
      std::vector<std::vector<float>> centres;
      {
        const double u = rng.draw();
        const double scaled = u * static_cast<double>(n);
        // A draw of 0.37 with 10 points picks point 3. A draw of exactly 1 gives idx = n, which
        // the modulo wraps to point 0. The upper bound matters because converting a double of 2^64
        // or more to a 64-bit integer is undefined.
        std::uint64_t idx = scaled >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(scaled);
        centres.push_back(points[idx % n]);
      }
      // Further centres are drawn with a chance proportional to the squared distance to the
      // nearest centre so far, which spreads them out. Distances 0, 4, 12 and a draw of 0.5 give
      // target 8; the running sum 0, 4, 16 first reaches it at point 2.
      while (centres.size() < k) {
        std::vector<double> dmin(n);
        double total = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          double m = std::numeric_limits<double>::infinity();
          for (const auto& c : centres) m = std::min(m, sq_dist(points[j], c));
          dmin[j] = m;
          total += m;
        }
        // A total of 0 means every point already sits on a centre, so another one would only be a
        // duplicate. The run goes on with fewer than k centres.
        if (!(total > 0.0)) break;
        const double target = rng.draw() * total;
        std::size_t pick = n - 1;
        double run = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          run += dmin[j];
          if (run >= target) {
            pick = j;
            break;
          }
        }
        centres.push_back(points[pick]);
      }
      std::vector<std::size_t> labels(n, 0);
      // Labels start at 0, so a first pass in which centre 0 is nearest to every point ends the
      // loop at once. Equal distances go to the lower centre.
      for (int it = 0; it < 300; ++it) {
        detail::check_keep_going(keep_going);
        bool changed = false;
        for (std::size_t j = 0; j < n; ++j) {
          std::size_t bi = 0;
          double bd = std::numeric_limits<double>::infinity();
          for (std::size_t c = 0; c < centres.size(); ++c) {
            const double d = sq_dist(points[j], centres[c]);
            if (d < bd) {
              bd = d;
              bi = c;
            }
          }
          if (bi != labels[j]) {
            labels[j] = bi;
            changed = true;
          }
        }
        if (!changed) break;
        for (std::size_t c = 0; c < centres.size(); ++c) {
          std::vector<double> sum(centres[c].size(), 0.0);
          std::size_t count = 0;
          for (std::size_t j = 0; j < n; ++j) {
            if (labels[j] != c) continue;
            ++count;
            for (std::size_t t = 0; t < sum.size() && t < points[j].size(); ++t) sum[t] += points[j][t];
          }
          // A centre that lost all its points stays where it was; a mean over no points would be
          // 0/0.
          if (count == 0) continue;
          for (std::size_t t = 0; t < sum.size(); ++t) {
            centres[c][t] = static_cast<float>(sum[t] / static_cast<double>(count));
          }
        }
      }
      double inertia = 0.0;
      for (std::size_t j = 0; j < n; ++j) inertia += sq_dist(points[j], centres[labels[j]]);
      // The strict comparison keeps the earlier restart when two are equally tight.
      if (!have_best || inertia < best_inertia) {
        best_inertia = inertia;
        best_labels = labels;
        have_best = true;
      }
    }
    return best_labels;
  });
}

// Variational Bayes refinement of soft cluster memberships. gamma (N x K) holds each row's share
// in each cluster and pi the cluster weights. Each pass computes the cluster models from gamma,
// then a new gamma from those models and the old pi, then the new pi; changing that order changes
// the result. Zero iterations return the start values with an elbo of minus infinity.
Result<VbxResult> vbx_refine(const MatrixF& X, std::span<const float> phi, float fa, float fb, std::size_t K,
                             const MatrixF* initial, std::size_t max_iterations, float epsilon,
                             const KeepGoingFn& keep_going) {
  return detail::guarded<VbxResult>([&]() -> VbxResult {
    const std::size_t N = X.rows;
    const std::size_t D = phi.size();
    const std::size_t dc = std::min(D, X.cols);
    VbxResult res;
    // The weights start equal even when start responsibilities are given; those first affect pi at
    // the end of pass one.
    res.pi.assign(K, K ? 1.0f / static_cast<float>(K) : 0.0f);
    if (initial) {
      if (initial->rows != N || initial->cols != K) detail::fail("VBx start responsibilities have the wrong shape");
      res.gamma = *initial;
    } else {
      res.gamma = MatrixF(N, K, K ? 1.0f / static_cast<float>(K) : 0.0f);
    }
    // Rows scaled by sqrt(phi), computed once because they do not change between passes.
    // Dimensions of phi beyond the columns of X stay 0.
    MatrixF rho(N, D, 0.0f);
    std::vector<float> V(D), G(N);
    for (std::size_t d = 0; d < D; ++d) V[d] = std::sqrt(phi[d]);
    for (std::size_t i = 0; i < N; ++i) {
      float ss = 0.0f;
      for (std::size_t d = 0; d < dc; ++d) {
        rho.at(i, d) = X.at(i, d) * V[d];
        ss += X.at(i, d) * X.at(i, d);
      }
      // The part of a row's log-likelihood that is the same for every cluster. It cancels out of
      // gamma but counts in the elbo.
      G[i] = -0.5f * (ss + static_cast<float>(D) * 1.837877f);
    }
    const float ratio = fa / fb;
    const float neg_inf = -std::numeric_limits<float>::infinity();
    float prev_elbo = neg_inf;
    bool have_prev = false;
    MatrixF invL(K, D), alpha(K, D), logp(N, K);
    std::vector<float> Nk(K), lpi(K), logpx(N);
    for (std::size_t t = 0; t < max_iterations; ++t) {
      detail::check_keep_going(keep_going);
      std::fill(Nk.begin(), Nk.end(), 0.0f);
      for (std::size_t i = 0; i < N; ++i)
        for (std::size_t k = 0; k < K; ++k) Nk[k] += res.gamma.at(i, k);
      for (std::size_t k = 0; k < K; ++k) {
        // Posterior variance of the cluster mean per dimension: more members make it smaller. With
        // ratio 0.1, Nk 10 and phi 4 it is 1 / (4 + 1) = 0.2. An empty cluster gets variance 1
        // and, below, mean 0.
        for (std::size_t d = 0; d < D; ++d) invL.at(k, d) = 1.0f / (ratio * Nk[k] * phi[d] + 1.0f);
        for (std::size_t d = 0; d < D; ++d) {
          float s = 0.0f;
          for (std::size_t i = 0; i < N; ++i) s += res.gamma.at(i, k) * rho.at(i, d);
          alpha.at(k, d) = ratio * invL.at(k, d) * s;
        }
      }
      std::vector<float> quad(K);
      for (std::size_t k = 0; k < K; ++k) {
        float s = 0.0f;
        for (std::size_t d = 0; d < D; ++d) s += (alpha.at(k, d) * alpha.at(k, d) + invL.at(k, d)) * phi[d];
        quad[k] = 0.5f * s;
        // The small offset keeps the logarithm finite once a cluster's weight has dropped to 0.
        lpi[k] = std::log(res.pi[k] + 1e-8f);
      }
      for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t k = 0; k < K; ++k) {
          float s = 0.0f;
          for (std::size_t d = 0; d < D; ++d) s += rho.at(i, d) * alpha.at(k, d);
          logp.at(i, k) = fa * (s - quad[k] + G[i]);
        }
      }
      for (std::size_t i = 0; i < N; ++i) {
        // The row's largest score is subtracted before exponentiating. Scores of -1000 and -1001
        // would both become 0 in float; relative to the largest they are 1 and 0.37, and m is
        // added back after the logarithm.
        float m = neg_inf;
        for (std::size_t k = 0; k < K; ++k) {
          const float v = logp.at(i, k) + lpi[k];
          if (!std::isnan(v) && v > m) m = v;
        }
        float lx;
        if (K == 0) {
          lx = neg_inf;
        } else {
          float s = 0.0f;
          for (std::size_t k = 0; k < K; ++k) s += std::exp(logp.at(i, k) + lpi[k] - m);
          lx = m + std::log(s);
        }
        logpx[i] = lx;
        float rs = 0.0f;
        for (std::size_t k = 0; k < K; ++k) {
          const float g = std::exp(logp.at(i, k) + lpi[k] - lx);
          res.gamma.at(i, k) = g;
          rs += g;
        }
        // Removes the rounding error so that the row sums to 1. If a score was not a number, rs is
        // not either, the test fails and the row falls back to equal shares.
        if (rs > 0.0f) {
          for (std::size_t k = 0; k < K; ++k) res.gamma.at(i, k) /= rs;
        } else {
          for (std::size_t k = 0; k < K; ++k) res.gamma.at(i, k) = 1.0f / static_cast<float>(K);
        }
      }
      float total = 0.0f;
      std::fill(res.pi.begin(), res.pi.end(), 0.0f);
      for (std::size_t i = 0; i < N; ++i)
        for (std::size_t k = 0; k < K; ++k) res.pi[k] += res.gamma.at(i, k);
      for (std::size_t k = 0; k < K; ++k) total += res.pi[k];
      for (std::size_t k = 0; k < K; ++k) res.pi[k] /= total;
      float sum_lx = 0.0f;
      for (std::size_t i = 0; i < N; ++i) sum_lx += logpx[i];
      float reg = 0.0f;
      for (std::size_t k = 0; k < K; ++k)
        for (std::size_t d = 0; d < D; ++d) {
          const float il = invL.at(k, d), a = alpha.at(k, d);
          // Penalty for moving a cluster model away from its prior. An empty cluster, with
          // variance 1 and mean 0, adds 0 - 1 - 0 + 1 = 0, so unused clusters cost nothing.
          reg += std::log(il) - il - a * a + 1.0f;
        }
      const float elbo = sum_lx + fb * 0.5f * reg;
      // Stops once the gain is below epsilon; a fall counts as well. gamma and pi are already
      // updated by then, while the reported elbo stays that of the pass before.
      if (t > 0 && elbo - prev_elbo < epsilon) break;
      prev_elbo = elbo;
      have_prev = true;
    }
    res.elbo = have_prev ? prev_elbo : neg_inf;
    return res;
  });
}

// embeddings[i] belongs to keys[i]. The unit-length copies feed AHC and k-means; the PLDA
// projection and all averages use the raw embeddings. No input gives an empty result, and a single
// embedding becomes speaker 0 without any clustering.
Result<ClusteringResult> cluster_embeddings(const SegmentorParams& params,
                                            const std::vector<std::vector<float>>& embeddings,
                                            const std::vector<EmbeddingKey>& keys, const KeepGoingFn& keep_going) {
  return detail::guarded<ClusteringResult>([&]() -> ClusteringResult {
    using detail::log;
    const std::size_t N = embeddings.size();
    if (keys.size() != N) detail::fail("cluster_embeddings: embeddings and keys differ in number");
    ClusteringResult out;
    if (N == 0) return out;
    if (N == 1) {
      out.speaker_of_key[keys[0]] = 0;
      out.speaker_embeddings[0] = embeddings[0];
      out.num_speakers = 1;
      return out;
    }
    const auto ahc_clock = Clock::now();
    std::vector<std::vector<float>> units(N);
    for (std::size_t i = 0; i < N; ++i) units[i] = unit(embeddings[i]);

    std::vector<std::size_t> labels(N);
    // ahc_cluster holds n(n - 1)/2 float distances, so its memory grows with the square of the
    // input: 10,000 vectors take about 200 MB. Above the cap, embeddings are pooled first.
    if (N <= kMaxAhcInputs) {
      auto ahc = detail::unwrap(ahc_cluster(units, params.ahc_threshold, keep_going));
      for (std::size_t i = 0; i < N; ++i) labels[i] = ahc[i];
    } else {
      // Pools embeddings that share the second key part and lie in the same run of B first parts.
      // With B = 21, key (45, 1) falls in group (2, 1); at 42 it falls in (1, 1). Doubling joins
      // neighbouring groups, so the count cannot grow. The loop needs the distinct second parts
      // alone to fit the cap.
      std::uint64_t B = 21;
      std::vector<std::size_t> group_of(N);
      std::size_t G = 0;
      while (true) {
        std::map<EmbeddingKey, std::size_t> groups;
        for (std::size_t i = 0; i < N; ++i) {
          EmbeddingKey gk{keys[i].first / B, keys[i].second};
          // groups.size() is read before the insertion, so a new group gets the next index from 0
          // and a known one keeps its own.
          auto [it, inserted] = groups.emplace(gk, groups.size());
          group_of[i] = it->second;
        }
        G = groups.size();
        if (G <= kMaxAhcInputs) break;
        B *= 2;
      }
      std::vector<std::vector<float>> sums(G);
      std::vector<float> counts(G, 0.0f);
      for (std::size_t i = 0; i < N; ++i) {
        auto& s = sums[group_of[i]];
        if (s.size() < units[i].size()) s.resize(units[i].size(), 0.0f);
        for (std::size_t t = 0; t < units[i].size(); ++t) s[t] += units[i][t];
        counts[group_of[i]] += 1.0f;
      }
      for (std::size_t g = 0; g < G; ++g) {
        for (float& v : sums[g]) v /= counts[g];
        sums[g] = unit(sums[g]);
      }
      log(LogLevel::Warn,
          "[segmentor] #1 OOM guard: AHC input bounded from {} embeddings to {} pooled (chunk,speaker) centroids "
          "(cap={}); VBx still refines on all embeddings. Long-meeting clustering accuracy is gated on evalrig.",
          N, G, kMaxAhcInputs);
      auto ahc = detail::unwrap(ahc_cluster(sums, params.ahc_threshold, keep_going));
      for (std::size_t i = 0; i < N; ++i) labels[i] = ahc[group_of[i]];
    }
    std::size_t K = 0;
    // AHC numbers its labels from 0 in order of first appearance, so the highest label plus one is
    // the cluster count.
    for (auto l : labels) K = std::max(K, l + 1);
    log(LogLevel::Info, "[segmentor] AHC: {} embeddings -> {} clusters in {}ms (t={})", N, K,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ahc_clock).count(),
        detail::shortest(params.ahc_threshold));

    const std::size_t D = params.plda.lda_dim;
    MatrixF X(N, D);
    for (std::size_t i = 0; i < N; ++i) {
      const auto y = xvec_transform(params.plda, embeddings[i]);
      const auto z = plda_transform(params.plda, y);
      // Row i starts at i * D, so the transform must not return more than lda_dim values, or it
      // would run into the next row.
      std::copy(z.begin(), z.end(), X.data.begin() + static_cast<std::ptrdiff_t>(i * D));
    }
    const auto vbx_clock = Clock::now();
    log(LogLevel::Info, "[segmentor] VBx: {} AHC clusters, {} embeddings", K, N);

    // Softmax of a row with 7 at the AHC label and 0 elsewhere. With three clusters the label gets
    // about 0.998 and the others 0.0009 each, so VBx starts near the AHC result but can still move
    // an embedding.
    MatrixF start(N, K, 0.0f);
    for (std::size_t i = 0; i < N; ++i) {
      float mx = 0.0f;
      std::vector<float> row(K, 0.0f);
      row[labels[i]] = 7.0f;
      mx = 7.0f;
      float s = 0.0f;
      for (std::size_t k = 0; k < K; ++k) {
        row[k] = std::exp(row[k] - mx);
        s += row[k];
      }
      for (std::size_t k = 0; k < K; ++k) start.at(i, k) = row[k] / s;
    }
    VbxResult vbx = detail::unwrap(vbx_refine(X, params.phi, params.fa, params.fb, K, &start, 20, 1e-4f, keep_going));
    log(LogLevel::Debug, "[VBx] Pi values ({} clusters):", K);
    for (std::size_t k = 0; k < K; ++k) {
      if (vbx.pi[k] > 1e-10f) log(LogLevel::Debug, "[VBx]   cluster {}: pi={:.6f}", k, vbx.pi[k]);
    }
    std::vector<std::size_t> active;
    for (std::size_t k = 0; k < K; ++k) {
      if (static_cast<double>(vbx.pi[k]) > params.min_speaker_prior) active.push_back(k);
    }
    log(LogLevel::Info, "[VBx] Active speakers (pi > {}): {} indices={}", sci0(params.min_speaker_prior),
        active.size(), format_list(active));

    // If no cluster passes the prior, the AHC labels and their count K stand.
    std::size_t S = K;
    if (!active.empty()) {
      std::vector<std::vector<float>> centroids;
      const std::size_t dim = embeddings[0].size();
      // Each surviving cluster's centroid is the mean of all embeddings weighted by gamma, scaled
      // to unit length as assign_by_cosine requires. Embeddings of dropped clusters go to
      // whichever survivor is closest.
      for (std::size_t a : active) {
        float w = 0.0f;
        std::vector<float> c(dim, 0.0f);
        for (std::size_t i = 0; i < N; ++i) {
          const float g = vbx.gamma.at(i, a);
          w += g;
          for (std::size_t t = 0; t < dim && t < embeddings[i].size(); ++t) c[t] += g * embeddings[i][t];
        }
        if (w > 0.0f) {
          for (float& v : c) v /= w;
        } else {
          std::fill(c.begin(), c.end(), 0.0f);
        }
        centroids.push_back(unit(c));
      }
      labels = assign_by_cosine(embeddings, centroids);
      S = active.size();
    }

    // A count that is unset, 0, already met or larger than the number of embeddings leaves the VBx
    // result alone.
    if (params.num_speakers && *params.num_speakers != 0 && *params.num_speakers != S && *params.num_speakers <= N) {
      const std::size_t k = static_cast<std::size_t>(*params.num_speakers);
      log(LogLevel::Warn, "[segmentor] K-Means correction: VBx gave {} speakers, requested {}", S, k);
      std::vector<std::size_t> c(N);
      // When k equals N, each embedding starts as its own cluster and k-means is not needed.
      if (k < N) {
        c = detail::unwrap(kmeans_labels(units, k, keep_going));
      } else {
        for (std::size_t i = 0; i < N; ++i) c[i] = i;
      }
      const std::size_t dim = embeddings[0].size();
      std::vector<std::vector<float>> centroids(k, std::vector<float>(dim, 0.0f));
      std::vector<float> counts(k, 0.0f);
      for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t t = 0; t < dim && t < embeddings[i].size(); ++t) centroids[c[i]][t] += embeddings[i][t];
        counts[c[i]] += 1.0f;
      }
      for (std::size_t j = 0; j < k; ++j) {
        // k-means may leave a cluster empty. Its centroid stays all zero and scores 0 against
        // every embedding, so it can win only where no other centroid scores above 0.
        if (counts[j] > 0.0f) {
          for (float& v : centroids[j]) v /= counts[j];
        }
        centroids[j] = unit(centroids[j]);
      }
      labels = assign_by_cosine(embeddings, centroids);
      S = k;
    }
    log(LogLevel::Info, "[segmentor] VBx: {} active speakers (from {} AHC) in {:.2f}s", S, K,
        std::chrono::duration<double>(Clock::now() - vbx_clock).count());

    // A centroid may have won no embedding, which leaves gaps in the labels. The set is walked in
    // ascending order, so labels 0, 2, 5 become speakers 0, 1, 2, and M can be smaller than S.
    std::set<std::size_t> distinct(labels.begin(), labels.end());
    std::map<std::size_t, std::uint64_t> rank;
    for (std::size_t l : distinct) rank.emplace(l, rank.size());
    const std::uint64_t M = rank.size();
    log(LogLevel::Info, "[segmentor] VBx: {} AHC -> {} speakers (Fa={}, Fb={})", K, M, detail::shortest(params.fa),
        detail::shortest(params.fb));

    // The reported speaker embedding is the plain mean of the raw embeddings, not scaled to unit
    // length. Each rank comes from a label in use, so no count is 0. If a key occurs twice, both
    // embeddings enter the means but the later one decides the key's speaker.
    std::vector<std::vector<float>> sums(M);
    std::vector<float> counts(M, 0.0f);
    for (std::size_t i = 0; i < N; ++i) {
      const std::uint64_t s = rank[labels[i]];
      out.speaker_of_key[keys[i]] = s;
      auto& acc = sums[s];
      if (acc.size() < embeddings[i].size()) acc.resize(embeddings[i].size(), 0.0f);
      for (std::size_t t = 0; t < embeddings[i].size(); ++t) acc[t] += embeddings[i][t];
      counts[s] += 1.0f;
    }
    for (std::uint64_t s = 0; s < M; ++s) {
      for (float& v : sums[s]) v /= counts[s];
      out.speaker_embeddings[s] = std::move(sums[s]);
    }
    out.num_speakers = M;
    return out;
  });
}

}  // namespace diarize
