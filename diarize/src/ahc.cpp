#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <queue>
#include <unordered_map>

#include "diarize/clustering.hpp"
#include "internal.hpp"

namespace diarize {
namespace {

struct HeapEntry {
  float distance;
  std::uint64_t slot;
};
// Orders the min-heap: smaller distance (IEEE total order) first, then lower slot.
struct HeapGreater {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    auto c = std::strong_order(a.distance, b.distance);
    if (c != 0) return c > 0;
    return a.slot > b.slot;
  }
};

struct MergeStep {
  float left, right, distance, size;
};

// Upper triangle of the pairwise distances: pair (i, j), i < j, sits at
// i(2n - i - 1)/2 + (j - i - 1); the row offsets are precomputed.
class Condensed {
 public:
  explicit Condensed(std::size_t n) : d_(n < 2 ? 0 : n * (n - 1) / 2), base_(n) {
    for (std::size_t i = 0; i < n; ++i) base_[i] = i * (2 * n - i - 1) / 2 - i - 1;
  }
  float& at(std::size_t i, std::size_t j) {
    if (i > j) std::swap(i, j);
    return d_[base_[i] + j];
  }

 private:
  std::vector<float> d_;
  std::vector<std::size_t> base_;  // index of (i, j) is base_[i] + j (wrapping for i = 0 is fine)
};

// Sum of squared differences, accumulated in eight lanes so that the
// compiler can keep it in vector registers.
float squared_distance(const float* a, const float* b, std::size_t m) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t t = 0;
  for (; t + 8 <= m; t += 8) {
    for (int k = 0; k < 8; ++k) {
      const float d = a[t + k] - b[t + k];
      acc[k] += d * d;
    }
  }
  float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; t < m; ++t) {
    const float d = a[t] - b[t];
    s += d * d;
  }
  return s;
}

std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

}  // namespace

Result<std::vector<std::uint64_t>> ahc_cluster(const std::vector<std::vector<float>>& vectors, float threshold,
                                               const KeepGoingFn& keep_going) {
  return detail::guarded<std::vector<std::uint64_t>>([&]() -> std::vector<std::uint64_t> {
    const std::size_t n = vectors.size();
    if (n == 0) return {};
    if (n == 1) return {0};
    Condensed dist(n);
    const std::size_t dim = vectors[0].size();
    const bool same_length =
        std::all_of(vectors.begin(), vectors.end(), [&](const auto& v) { return v.size() == dim; });
    if (same_length) {
      // One row of the table at a time, vectorised.
      using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
      RowMajor u(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(dim));
      for (std::size_t i = 0; i < n; ++i) {
        std::copy(vectors[i].begin(), vectors[i].end(), u.row(static_cast<Eigen::Index>(i)).data());
      }
      for (std::size_t i = 0; i + 1 < n; ++i) {
        detail::check_keep_going(keep_going);
        const float* a = u.row(static_cast<Eigen::Index>(i)).data();
        for (std::size_t j = i + 1; j < n; ++j) {
          dist.at(i, j) = std::sqrt(squared_distance(a, u.row(static_cast<Eigen::Index>(j)).data(), dim));
        }
      }
    } else {
      for (std::size_t i = 0; i + 1 < n; ++i) {
        detail::check_keep_going(keep_going);
        const auto& a = vectors[i];
        for (std::size_t j = i + 1; j < n; ++j) {
          const auto& b = vectors[j];
          const std::size_t m = std::min(a.size(), b.size());
          float s = 0.0f;
          for (std::size_t t = 0; t < m; ++t) {
            const float d = a[t] - b[t];
            s += d * d;
          }
          dist.at(i, j) = std::sqrt(s);
        }
      }
    }
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<std::uint64_t> size(n, 1), cluster_id(n), nearest(n, 0);
    std::vector<float> nearest_d(n, inf);
    for (std::size_t k = 0; k < n; ++k) cluster_id[k] = k;
    std::priority_queue<HeapEntry, std::vector<HeapEntry>, HeapGreater> heap;

    // Active slots in increasing order (lowest slot first on ties).
    std::vector<std::size_t> active(n);
    for (std::size_t k = 0; k < n; ++k) active[k] = k;

    auto recompute = [&](std::size_t a) -> bool {
      float best = inf;
      std::size_t bi = a;
      for (std::size_t j : active) {
        if (j == a) continue;
        const float d = dist.at(a, j);
        if (bi == a || d < best) {
          best = d;
          bi = j;
        }
      }
      if (bi == a) {
        nearest_d[a] = inf;
        return false;
      }
      nearest[a] = bi;
      nearest_d[a] = best;
      return true;
    };

    for (std::size_t j = 0; j < n; ++j) {
      recompute(j);
      if (nearest_d[j] != inf) heap.push({nearest_d[j], j});
    }

    std::vector<MergeStep> steps;
    for (std::size_t s = 0; s + 1 < n; ++s) {
      detail::check_keep_going(keep_going);
      bool found = false;
      std::size_t a = 0, b = 0;
      float d = 0.0f;
      while (!heap.empty()) {
        HeapEntry top = heap.top();
        heap.pop();
        a = top.slot;
        if (size[a] == 0) continue;
        // An entry that no longer matches the slot's record was superseded by
        // a later push of that record: skip it (the record stays a lower
        // bound of the slot's distances and has its own entry).
        if (!(top.distance == nearest_d[a])) continue;
        b = nearest[a];
        if (b != a && size[b] != 0 && std::fabs(dist.at(a, b) - top.distance) < 1e-8f) {
          d = dist.at(a, b);
          found = true;
          break;
        }
        if (recompute(a)) heap.push({nearest_d[a], a});
      }
      if (!found) break;
      const std::uint64_t na = size[a], nb = size[b];
      steps.push_back({static_cast<float>(std::min(cluster_id[a], cluster_id[b])),
                       static_cast<float>(std::max(cluster_id[a], cluster_id[b])), d, static_cast<float>(na + nb)});
      const float fa = static_cast<float>(na), fb = static_cast<float>(nb), fab = static_cast<float>(na + nb);
      for (std::size_t j : active) {
        if (j == a || j == b) continue;
        const float dbj = dist.at(b, j), daj = dist.at(a, j);
        const float v = (fb * dbj * dbj + fa * daj * daj - fa * fb * d * d / fab) / fab;
        dist.at(b, j) = std::sqrt(std::max(0.0f, v));
      }
      size[a] = 0;
      size[b] = na + nb;
      cluster_id[b] = n + s;
      active.erase(std::lower_bound(active.begin(), active.end(), a));
      for (std::size_t j : active) {
        if (j == b) continue;
        if (nearest[j] == a) nearest[j] = b;
        const float djb = dist.at(j, b);
        if (djb < nearest_d[j]) {
          nearest_d[j] = djb;
          nearest[j] = b;
          heap.push({djb, j});
        }
      }
      if (recompute(b)) heap.push({nearest_d[b], b});
    }

    // Cut at the first step above the threshold.
    std::vector<std::uint64_t> parent(2 * n - 1);
    for (std::size_t k = 0; k < parent.size(); ++k) parent[k] = k;
    std::size_t applied = 0;
    for (const MergeStep& st : steps) {
      const bool merge = !(st.distance > threshold);
      detail::log(LogLevel::Trace, "[ahc] merge step {}: distance={:.4f} threshold={:.4f} merged={}", applied,
                  st.distance, threshold, merge);
      if (!merge) break;
      const std::uint64_t node = n + applied;
      const std::uint64_t rl = find_root(parent, static_cast<std::uint64_t>(st.left));
      const std::uint64_t rr = find_root(parent, static_cast<std::uint64_t>(st.right));
      parent[rl] = node;
      parent[rr] = node;
      parent[node] = node;
      ++applied;
    }
    std::vector<std::uint64_t> labels(n);
    std::unordered_map<std::uint64_t, std::uint64_t> seen;  // root -> label
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t r = find_root(parent, k);
      auto [it, inserted] = seen.emplace(r, seen.size());
      labels[k] = it->second;
    }
    detail::log(LogLevel::Debug, "[ahc] cut at t={}: {} embeddings -> {} clusters", detail::shortest(threshold), n,
                seen.size());
    return labels;
  });
}

}  // namespace diarize
