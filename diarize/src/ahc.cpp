#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <limits>
#include <memory>
#include <thread>
#include <unordered_map>

#include "diarize/clustering.hpp"
#include "diarize/segmentor.hpp"
#include "internal.hpp"

namespace diarize {
namespace {

// The candidate merges: the slots that have a nearest partner, keyed by
// the distance to it, smallest first (IEEE total order), the lower slot
// first on equal distances. One entry per slot, updated in place, so the
// heap never holds more than the slots (a heap of every candidate ever
// offered grows far beyond that and spends its time on entries that are
// no longer true).
class SlotHeap {
 public:
  explicit SlotHeap(std::size_t n) : pos_(n, kAbsent), key_(n, 0.0f) {}
  bool empty() const { return heap_.empty(); }
  std::size_t top() const { return heap_.front(); }
  float key(std::size_t slot) const { return key_[slot]; }
  void set(std::size_t slot, float key) {
    key_[slot] = key;
    if (pos_[slot] == kAbsent) {
      pos_[slot] = heap_.size();
      heap_.push_back(slot);
    }
    up(pos_[slot]);
    down(pos_[slot]);
  }
  void remove(std::size_t slot) {
    const std::size_t at = pos_[slot];
    if (at == kAbsent) return;
    const std::size_t last = heap_.back();
    heap_.pop_back();
    pos_[slot] = kAbsent;
    if (last == slot) return;
    heap_[at] = last;
    pos_[last] = at;
    up(at);
    down(pos_[last]);
  }

 private:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  bool before(std::size_t a, std::size_t b) const {
    const auto c = std::strong_order(key_[a], key_[b]);
    return c != 0 ? c < 0 : a < b;
  }
  void place(std::size_t at, std::size_t slot) {
    heap_[at] = slot;
    pos_[slot] = at;
  }
  void up(std::size_t at) {
    const std::size_t slot = heap_[at];
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (!before(slot, heap_[parent])) break;
      place(at, heap_[parent]);
      at = parent;
    }
    place(at, slot);
  }
  void down(std::size_t at) {
    const std::size_t slot = heap_[at];
    for (;;) {
      std::size_t child = 2 * at + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], slot)) break;
      place(at, heap_[child]);
      at = child;
    }
    place(at, slot);
  }

  std::vector<std::size_t> heap_, pos_;
  std::vector<float> key_;
};

struct MergeStep {
  float left, right, distance, size;
};

// Upper triangle of the pairwise distances: pair (i, j), i < j, sits at
// i(2n - i - 1)/2 + (j - i - 1); the row offsets are precomputed.
// The entries are not zeroed when made: every one is written before it is
// read, by the threads that fill the rows (which also take the page faults).
class Condensed {
 public:
  explicit Condensed(std::size_t n) : d_(new float[n < 2 ? 0 : n * (n - 1) / 2]), base_(n) {
    for (std::size_t i = 0; i < n; ++i) base_[i] = i * (2 * n - i - 1) / 2 - i - 1;
  }
  float& at(std::size_t i, std::size_t j) { return d_[index(i, j)]; }
  const float* address(std::size_t i, std::size_t j) const { return d_.get() + index(i, j); }
  float* row(std::size_t i) { return d_.get() + base_[i]; }  // row(i)[j] for j > i

 private:
  std::size_t index(std::size_t i, std::size_t j) const {
    if (i > j) std::swap(i, j);
    return base_[i] + j;
  }
  std::unique_ptr<float[]> d_;
  std::vector<std::size_t> base_;  // index of (i, j) is base_[i] + j (wrapping for i = 0 is fine)
};

// How far ahead the slot loops fetch table entries: half of each loop's
// reads fall in other rows of the table, each its own cache line.
constexpr std::size_t kPrefetchAhead = 16;

// A hint to load the line of `p`. Inline assembly: the compiler's own
// prefetch builtin is dropped as dead code in these loops.
inline void fetch_soon(const float* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*p));
#else
  __builtin_prefetch(p);
#endif
}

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
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    RowMajor u;
    if (same_length) {
      u.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(dim));
      for (std::size_t i = 0; i < n; ++i) {
        std::copy(vectors[i].begin(), vectors[i].end(), u.row(static_cast<Eigen::Index>(i)).data());
      }
    }
    const float inf = std::numeric_limits<float>::infinity();
    // One row of the table, with each slot's nearest partner among the
    // pairs seen (a pair is seen by the lower slot's row; candidates arrive
    // in increasing slot order, so the first of equal distances stays).
    struct Nearest {
      std::vector<float> d;
      std::vector<std::uint64_t> slot;
      explicit Nearest(std::size_t n) : d(n, std::numeric_limits<float>::infinity()), slot(n, n) {}
      void offer(std::size_t k, float v, std::size_t other) {
        if (slot[k] == d.size() || v < d[k]) {
          d[k] = v;
          slot[k] = other;
        }
      }
    };
    auto fill_row = [&](std::size_t i, Nearest& near) {
      float* out = dist.row(i);
      if (same_length) {
        const float* a = u.row(static_cast<Eigen::Index>(i)).data();
        for (std::size_t j = i + 1; j < n; ++j)
          out[j] = std::sqrt(squared_distance(a, u.row(static_cast<Eigen::Index>(j)).data(), dim));
      } else {
        const auto& a = vectors[i];
        for (std::size_t j = i + 1; j < n; ++j) {
          const auto& b = vectors[j];
          const std::size_t m = std::min(a.size(), b.size());
          float s = 0.0f;
          for (std::size_t t = 0; t < m; ++t) {
            const float d = a[t] - b[t];
            s += d * d;
          }
          out[j] = std::sqrt(s);
        }
      }
      for (std::size_t j = i + 1; j < n; ++j) {
        near.offer(i, out[j], j);
        near.offer(j, out[j], i);
      }
    };
    // Rows are shared out among threads (as many as the process has cores)
    // in contiguous ranges of about equal work; each keeps its own nearest
    // partners, merged in range order so that ties still go to the lowest
    // slot. The calling thread asks keep_going once per row it fills and
    // stops the others.
    const std::size_t threads =
        std::clamp<std::size_t>(available_core_count(), 1, std::max<std::size_t>(1, n / 256));
    std::vector<std::size_t> range{0};
    {
      const double total = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
      double acc = 0.0;
      for (std::size_t i = 0; i + 1 < n && range.size() < threads; ++i) {
        acc += static_cast<double>(n - 1 - i);
        if (acc >= total * static_cast<double>(range.size()) / static_cast<double>(threads)) range.push_back(i + 1);
      }
      range.push_back(n);
    }
    std::vector<Nearest> partial(range.size() - 1, Nearest(0));
    std::atomic<bool> stop{false};
    detail::check_keep_going(keep_going);  // the first row's question, before any thread starts
    {
      std::vector<std::thread> workers;
      for (std::size_t t = 1; t + 1 < range.size(); ++t) {
        workers.emplace_back([&, t] {
          partial[t] = Nearest(n);
          for (std::size_t i = range[t]; i < range[t + 1] && i + 1 < n && !stop.load(); ++i) fill_row(i, partial[t]);
        });
      }
      bool cancelled = false;
      partial[0] = Nearest(n);
      for (std::size_t i = range[0]; i < range[1] && i + 1 < n; ++i) {
        if (i > 0 && keep_going && !keep_going()) {
          cancelled = true;
          break;
        }
        fill_row(i, partial[0]);
      }
      if (cancelled) stop.store(true);
      for (auto& w : workers) w.join();
      if (cancelled) throw detail::EngineCancelled();
    }
    std::vector<std::uint64_t> size(n, 1), cluster_id(n), nearest(n, 0);
    std::vector<float> nearest_d(n, inf);
    for (std::size_t k = 0; k < n; ++k) cluster_id[k] = k;
    SlotHeap heap(n);

    // Active slots in increasing order (lowest slot first on ties).
    std::vector<std::size_t> active(n);
    for (std::size_t k = 0; k < n; ++k) active[k] = k;

    auto prefetch = [&](std::size_t x, std::size_t k) {
      const std::size_t j = active[std::min(k + kPrefetchAhead, active.size() - 1)];
      fetch_soon(j == x ? dist.address(0, 1) : dist.address(x, j));
    };
    auto recompute = [&](std::size_t a) -> bool {
      float best = inf;
      std::size_t bi = a;
      for (std::size_t k = 0; k < active.size(); ++k) {
        prefetch(a, k);
        const std::size_t j = active[k];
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
      bool found = false;
      for (auto& p : partial) {
        if (p.slot[j] == n) continue;
        if (!found || p.d[j] < nearest_d[j]) {
          nearest_d[j] = p.d[j];
          nearest[j] = p.slot[j];
          found = true;
        }
      }
      if (nearest_d[j] != inf) heap.set(j, nearest_d[j]);
    }
    partial.clear();

    std::vector<MergeStep> steps;
    for (std::size_t s = 0; s + 1 < n; ++s) {
      detail::check_keep_going(keep_going);
      bool found = false;
      std::size_t a = 0, b = 0;
      float d = 0.0f;
      while (!heap.empty()) {
        a = heap.top();
        const float candidate = heap.key(a);
        heap.remove(a);
        // A distance that is not a number is never a merge (nor a candidate).
        if (!(candidate == nearest_d[a])) continue;
        b = nearest[a];
        if (b != a && size[b] != 0 && std::fabs(dist.at(a, b) - candidate) < 1e-8f) {
          d = dist.at(a, b);
          found = true;
          break;
        }
        if (recompute(a)) heap.set(a, nearest_d[a]);
      }
      if (!found) break;
      const std::uint64_t na = size[a], nb = size[b];
      steps.push_back({static_cast<float>(std::min(cluster_id[a], cluster_id[b])),
                       static_cast<float>(std::max(cluster_id[a], cluster_id[b])), d, static_cast<float>(na + nb)});
      // One pass over the other slots: b's new distances (Lance-Williams),
      // the others' nearest partners, and b's own nearest, in slot order.
      const float fa = static_cast<float>(na), fb = static_cast<float>(nb), fab = static_cast<float>(na + nb);
      float best = inf;
      std::size_t bi = b;
      for (std::size_t k = 0; k < active.size(); ++k) {
        prefetch(a, k);
        prefetch(b, k);
        const std::size_t j = active[k];
        if (j == a || j == b) continue;
        float& dbj = dist.at(b, j);
        const float daj = dist.at(a, j);
        const float v = (fb * dbj * dbj + fa * daj * daj - fa * fb * d * d / fab) / fab;
        const float djb = std::sqrt(std::max(0.0f, v));
        dbj = djb;
        if (nearest[j] == a) nearest[j] = b;
        if (djb < nearest_d[j]) {
          nearest_d[j] = djb;
          nearest[j] = b;
          heap.set(j, djb);
        }
        if (bi == b || djb < best) {
          best = djb;
          bi = j;
        }
      }
      size[a] = 0;
      size[b] = na + nb;
      cluster_id[b] = n + s;
      active.erase(std::lower_bound(active.begin(), active.end(), a));
      if (bi == b) {
        nearest_d[b] = inf;
        heap.remove(b);
      } else {
        nearest[b] = bi;
        nearest_d[b] = best;
        heap.set(b, best);
      }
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
