// Agglomerative clustering, VBx and the clustering driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>

#include "diarize/clustering.hpp"
#include "diarize/log.hpp"
#include "diarize_test_util.hpp"

using namespace diarize;
using diarize::testing::reference;

namespace {

// Each JSON row becomes its own vector, with the length it has in the file. The callers take the
// matrix width from row 0, so the reference arrays need at least one row and rows of equal length.
std::vector<std::vector<float>> rows(const nlohmann::json& j) {
  std::vector<std::vector<float>> out;
  for (const auto& r : j) {
    out.emplace_back();
    for (const auto& v : r) out.back().push_back(v.get<float>());
  }
  return out;
}

// The callback answers "keep going?", so false asks for a stop, and this one does so at the first
// poll. Tests that pass {} hand over an empty function instead and run to the end.
const KeepGoingFn kStop = [] { return false; };

// Identity-like PLDA: x-vector transform and projection keep the space.
SegmentorParams params_for(std::size_t dim) {
  SegmentorParams p;
  p.plda.dim_in = dim;
  p.plda.dim_out = dim;
  p.plda.lda_dim = dim;
  p.plda.mean1.assign(dim, 0.0f);
  p.plda.mean2.assign(dim, 0.0f);
  p.plda.mu.assign(dim, 0.0f);
  p.plda.lda = MatrixF(dim, dim);
  p.plda.tr = MatrixF(dim, dim);
  // Only the diagonals are written, so the two transforms are identities as long as MatrixF(dim,
  // dim) starts out as zeros. With the zero means above, the blob geometry then reaches the
  // clustering without a rotation or a shift from the PLDA.
  for (std::size_t i = 0; i < dim; ++i) p.plda.lda.at(i, i) = p.plda.tr.at(i, i) = 1.0f;
  // phi is copied whole, whatever dim is. The tests here pass 128 throughout, so a new test with
  // another dimension has to look at this first.
  auto phi = phi_table();
  p.phi.assign(phi.begin(), phi.end());
  return p;
}

// Two well separated Gaussian blobs of `per` embeddings each, interleaved.
struct Blobs {
  // The three vectors run in parallel: entry i of each describes the same embedding. Whoever
  // shortens one must shorten the others.
  std::vector<std::vector<float>> embeddings;
  std::vector<EmbeddingKey> keys;
  std::vector<int> truth;
};
// Embedding i belongs to blob i % 2 and has the key (i / 2, blob), so each window index holds one
// embedding of each blob. For i = 5 the key is (2, 1) and the truth is 1. Blob 0 comes first,
// which is what lets the tests compare speaker indices with the truth directly.
Blobs two_blobs(std::size_t per, std::size_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> centres(2, std::vector<float>(dim));
  // Both centres are drawn before any noise. The order of draws fixes the data for a given seed,
  // so moving this loop changes the embeddings of every test that uses the helper.
  for (auto& c : centres)
    for (auto& v : c) v = nd(rng);
  Blobs b;
  for (std::size_t i = 0; i < 2 * per; ++i) {
    const int who = static_cast<int>(i % 2);
    std::vector<float> e(dim);
    // The noise has a spread of 0.1 per coordinate against 1 for the centres. In 128 dimensions
    // two members of a blob lie about 1.6 apart and the centres typically about 16, so the right
    // split is not in doubt.
    for (std::size_t t = 0; t < dim; ++t) e[t] = centres[who][t] + 0.1f * nd(rng);
    b.embeddings.push_back(e);
    b.keys.emplace_back(i / 2, static_cast<std::uint64_t>(who));
    b.truth.push_back(who);
  }
  return b;
}

}  // namespace

TEST(Ahc, MatchesReferenceCut) {
  const auto& ref = reference()["ahc"];
  const auto points = rows(ref["points"]);
  for (const auto& c : ref["cases"]) {
    const float t = c["threshold"].get<float>();
    // The labels are compared exactly, numbering included, so the order in which clusters get
    // their numbers is part of what is checked, not only the grouping.
    auto labels = ahc_cluster(points, t, {});
    ASSERT_TRUE(labels.ok());
    EXPECT_EQ(*labels, c["labels"].get<std::vector<std::uint64_t>>()) << "threshold " << t;
  }
}

TEST(Ahc, EdgeCases) {
  EXPECT_TRUE(ahc_cluster({}, 0.65f, {})->empty());
  EXPECT_EQ(*ahc_cluster({{1, 0}}, 0.65f, {}), std::vector<std::uint64_t>{0});
  // Identical points are at distance 0, and a merge at exactly the threshold is still made, so
  // even a threshold of 0 joins them.
  EXPECT_EQ(*ahc_cluster({{1, 0}, {1, 0}}, 0.0f, {}), (std::vector<std::uint64_t>{0, 0}));
  // Closest pair (1, 2): labels follow first appearance of each root.
  EXPECT_EQ(*ahc_cluster({{0, 0}, {5, 0}, {5.1f, 0}}, 1.0f, {}), (std::vector<std::uint64_t>{0, 1, 1}));
  // Below every distance: one cluster each; above every merge: one cluster.
  const std::vector<std::vector<float>> line{{0, 0}, {1, 0}, {3, 0}, {6, 0}};
  EXPECT_EQ(*ahc_cluster(line, 0.5f, {}), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(*ahc_cluster(line, 100.0f, {}), (std::vector<std::uint64_t>{0, 0, 0, 0}));
  // A cancellation before any distance is computed.
  std::atomic<int> asked{0};
  // The callback counts its calls and refuses at once. A count of 1 afterwards shows both that the
  // clustering asks before working and that it does not ask again once refused.
  auto r = ahc_cluster(line, 0.5f, [&] {
    ++asked;
    return false;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message, "Speaker diarization cancelled");
  EXPECT_EQ(asked.load(), 1);
}

TEST(Vbx, MatchesNumpyReference) {
  const auto& ref = reference()["vbx"];
  const auto feats = rows(ref["features"]);
  const auto init = rows(ref["init"]);
  MatrixF X(feats.size(), feats[0].size()), G0(init.size(), init[0].size());
  // MatrixF is filled row by row: row i starts at i * cols in data. The copy trusts each row to be
  // exactly cols long.
  for (std::size_t i = 0; i < X.rows; ++i) std::copy(feats[i].begin(), feats[i].end(), X.data.begin() + i * X.cols);
  for (std::size_t i = 0; i < G0.rows; ++i) std::copy(init[i].begin(), init[i].end(), G0.data.begin() + i * G0.cols);
  // A very negative epsilon runs every iteration, as the reference does.
  auto r = vbx_refine(X, phi_table(), 0.07f, 0.8f, 3, &G0, ref["iterations"].get<std::size_t>(), -1e30f, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(r->pi[k], ref["pi"][k].get<double>(), 1e-4);
  for (std::size_t i = 0; i < G0.rows; ++i)
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(r->gamma.at(i, k), ref["gamma"][i][k].get<double>(), 1e-4);
  // pi and gamma lie between 0 and 1 and get an absolute tolerance. The ELBO has no such range, so
  // its tolerance is scaled by its own size.
  EXPECT_NEAR(r->elbo, ref["elbo"].get<double>(), std::fabs(ref["elbo"].get<double>()) * 1e-4);
}

TEST(Vbx, DegenerateCasesAndStopRule) {
  MatrixF X(4, 3, 0.5f);
  const std::vector<float> phi{2.0f, 1.0f, 0.5f};
  // K = 1: every responsibility 1, pi = [1].
  auto one = vbx_refine(X, phi, 0.07f, 0.8f, 1, nullptr, 20, 1e-4f, {});
  ASSERT_TRUE(one.ok());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(one->gamma.at(i, 0), 1.0f);
  EXPECT_FLOAT_EQ(one->pi[0], 1.0f);
  // One iteration: its own ELBO; with a huge epsilon the second iteration
  // stops and reports the first iteration's ELBO.
  auto first = vbx_refine(X, phi, 0.07f, 0.8f, 2, nullptr, 1, 1e-4f, {});
  // This run may take 20 iterations, but no gain reaches an epsilon of 1e30, so the stop rule
  // fires at the first comparison, which needs two ELBO values.
  auto stopped = vbx_refine(X, phi, 0.07f, 0.8f, 2, nullptr, 20, 1e30f, {});
  ASSERT_TRUE(first.ok() && stopped.ok());
  EXPECT_FLOAT_EQ(stopped->elbo, first->elbo);
  // A row whose evidence is -inf comes out uniform.
  MatrixF Y(2, 3, 0.0f);
  // Only row 1 is spoilt. With two speakers its responsibilities must fall back to 1/2 each
  // instead of turning into NaN, and the call must still succeed.
  Y.at(1, 0) = std::numeric_limits<float>::infinity();
  auto inf_row = vbx_refine(Y, phi, 0.07f, 0.8f, 2, nullptr, 1, 1e-4f, {});
  ASSERT_TRUE(inf_row.ok());
  for (std::size_t k = 0; k < 2; ++k) EXPECT_FLOAT_EQ(inf_row->gamma.at(1, k), 0.5f);
  auto cancelled = vbx_refine(X, phi, 0.07f, 0.8f, 2, nullptr, 20, 1e-4f, kStop);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

TEST(Clustering, TwoBlobsGiveTwoSpeakers) {
  const Blobs b = two_blobs(30, 128, 3);
  const SegmentorParams p = params_for(128);
  auto r = cluster_embeddings(p, b.embeddings, b.keys, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->num_speakers, 2u);
  // Speaker indices follow first appearance: blob 0 is speaker 0.
  for (std::size_t i = 0; i < b.keys.size(); ++i)
    EXPECT_EQ(r->speaker_of_key.at(b.keys[i]), static_cast<std::uint64_t>(b.truth[i]));
  ASSERT_EQ(r->speaker_embeddings.size(), 2u);
  // Centroids are the mean raw embeddings.
  float mean0 = 0;
  for (std::size_t i = 0; i < b.embeddings.size(); i += 2) mean0 += b.embeddings[i][0];
  // Blob 0 sits at the even indices, 30 of the 60 embeddings, so the sum over them divided by 30
  // is the first coordinate of its centroid.
  EXPECT_NEAR(r->speaker_embeddings.at(0)[0], mean0 / 30.0f, 1e-4);
  // Repeatable.
  auto again = cluster_embeddings(p, b.embeddings, b.keys, {});
  EXPECT_EQ(again->speaker_of_key, r->speaker_of_key);
}

TEST(Clustering, SmallInputsRequestedCountsAndPriorFloor) {
  const SegmentorParams p = params_for(128);
  // No embeddings is a valid input: the result is a success with zero speakers, not an error.
  auto none = cluster_embeddings(p, {}, {}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->num_speakers, 0u);
  EXPECT_TRUE(none->speaker_of_key.empty());
  const std::vector<float> e(128, 0.5f);
  auto single = cluster_embeddings(p, {e}, {{3, 1}}, {});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->num_speakers, 1u);
  EXPECT_EQ(single->speaker_of_key.at({3, 1}), 0u);
  // The comparison is exact. The vector has length sqrt(128 * 0.25), about 5.66, so a result
  // scaled to unit length would fail here: a lone embedding comes back untouched.
  EXPECT_EQ(single->speaker_embeddings.at(0), e);

  const Blobs b = two_blobs(30, 128, 5);
  // A requested count that VBx did not reach triggers the K-means correction.
  SegmentorParams three = p;
  three.num_speakers = 3;
  auto r3 = cluster_embeddings(three, b.embeddings, b.keys, {});
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->num_speakers, 3u);
  // Requested equal to the found count, larger than N, or 0: no correction.
  for (std::uint64_t k : {2u, 100u, 0u}) {
    SegmentorParams q = p;
    // 100 exceeds the 60 embeddings and 0 asks for nothing, so both leave the two clusters found,
    // as does a request for 2 that is already met.
    q.num_speakers = k;
    EXPECT_EQ(cluster_embeddings(q, b.embeddings, b.keys, {})->num_speakers, 2u) << k;
  }
  // A prior floor above every prior (two balanced clusters) keeps the AHC labels.
  SegmentorParams floor = p;
  // Two equal blobs have priors near 0.5, so a floor of 0.9 leaves no active speaker in VBx and
  // the labels must come from the step before it.
  floor.min_speaker_prior = 0.9;
  std::vector<std::string> infos;
  // The callback holds a reference to the local vector, so it has to be removed again before the
  // test ends. The reset follows the clustering directly, ahead of the first ASSERT that could
  // return early.
  set_log_callback([&](LogLevel l, std::string_view, std::string_view m) {
    if (l == LogLevel::Info) infos.emplace_back(m);
  });
  auto kept = cluster_embeddings(floor, b.embeddings, b.keys, {});
  set_log_callback({});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->num_speakers, 2u);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "[VBx] Active speakers (pi > 9e-1): 0 indices=[]"), infos.end());
  for (std::size_t i = 0; i < b.keys.size(); ++i)
    EXPECT_EQ(kept->speaker_of_key.at(b.keys[i]), static_cast<std::uint64_t>(b.truth[i]));
  // Cancellation inside the clustering.
  auto c = cluster_embeddings(p, b.embeddings, b.keys, kStop);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is_cancelled());
}

TEST(Clustering, PoolsAboveTheAhcBound) {
  // 8001 embeddings: the AHC runs on pooled (window bucket, slot) centroids.
  std::vector<std::string> warnings;
  set_log_callback([&](LogLevel level, std::string_view target, std::string_view msg) {
    if (level == LogLevel::Warn) warnings.emplace_back(msg);
    EXPECT_EQ(target, "diarize::segmentor");
  });
  Blobs b = two_blobs(4001, 128, 9);
  // two_blobs makes an even number, 2 * 4001 = 8002, so one entry is dropped from each of the
  // parallel vectors to reach 8001.
  b.embeddings.pop_back();
  b.keys.pop_back();
  b.truth.pop_back();
  ASSERT_EQ(b.embeddings.size(), 8001u);
  const SegmentorParams p = params_for(128);
  auto r = cluster_embeddings(p, b.embeddings, b.keys, {});
  set_log_callback({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->num_speakers, 2u);
  ASSERT_FALSE(warnings.empty());
  // rfind with position 0 tests for a prefix. The number of pooled centroids follows "to" in the
  // message and is deliberately not pinned down here.
  EXPECT_EQ(warnings[0].rfind("[segmentor] #1 OOM guard: AHC input bounded from 8001 embeddings to ", 0), 0u)
      << warnings[0];
}

TEST(Clustering, KmeansAndCosineAssignment) {
  // The point (1, 1) has the same cosine to both centroids and gets index 1, so a tie goes to the
  // later one. With no centroids at all, below, the answer is index 0.
  EXPECT_EQ(assign_by_cosine({{1, 0}, {0, 1}, {1, 1}}, {{1, 0}, {0, 1}}), (std::vector<std::size_t>{0, 1, 1}));
  EXPECT_EQ(assign_by_cosine({{1, 0}}, {}), std::vector<std::size_t>{0});
  const std::vector<std::vector<float>> pts{{0, 0}, {0.1f, 0}, {10, 10}, {10.1f, 10}, {0, 0.1f}};
  auto l = kmeans_labels(pts, 2, {});
  ASSERT_TRUE(l.ok());
  // The labels are compared with each other and not with fixed numbers, since which group is
  // called 0 is left open.
  EXPECT_EQ((*l)[0], (*l)[1]);
  EXPECT_EQ((*l)[0], (*l)[4]);
  EXPECT_EQ((*l)[2], (*l)[3]);
  EXPECT_NE((*l)[0], (*l)[2]);
  EXPECT_EQ(*kmeans_labels(pts, 2, {}), *l);  // fixed seeds
  EXPECT_FALSE(kmeans_labels(pts, 2, kStop).ok());
}

// The lazy-heap AHC agrees with a plain centroid-linkage implementation
// (closest centroids merged first, cut at the first merge above the threshold).
TEST(Ahc, AgreesWithPlainCentroidLinkage) {
  // One generator serves all five rounds, so each round sees new points while the whole test stays
  // repeatable.
  std::mt19937 rng(11);
  std::normal_distribution<double> nd;
  for (int round = 0; round < 5; ++round) {
    const std::size_t n = 60, dim = 8;
    std::vector<std::vector<double>> centres(4, std::vector<double>(dim));
    for (auto& c : centres)
      for (auto& v : c) v = nd(rng);
    std::vector<std::vector<float>> pts(n, std::vector<float>(dim));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t t = 0; t < dim; ++t) pts[i][t] = static_cast<float>(centres[i % 4][t] + 0.3 * nd(rng));

    std::vector<std::vector<std::size_t>> members(n);
    for (std::size_t i = 0; i < n; ++i) members[i] = {i};
    std::vector<std::pair<double, std::pair<std::size_t, std::size_t>>> steps;
    // The centroid is taken afresh from the original points, so every member weighs the same
    // however the cluster was built up. Averaging two centroids would give a different answer for
    // clusters of unequal size.
    auto centroid = [&](const std::vector<std::size_t>& m) {
      std::vector<double> c(dim, 0.0);
      for (auto i : m)
        for (std::size_t t = 0; t < dim; ++t) c[t] += pts[i][t];
      for (auto& v : c) v /= static_cast<double>(m.size());
      return c;
    };
    std::vector<std::size_t> alive(n);
    for (std::size_t i = 0; i < n; ++i) alive[i] = i;
    // The merging runs down to one cluster, giving n - 1 = 59 steps, and ignores the threshold.
    // The same list then serves all four cuts below.
    while (alive.size() > 1) {
      double best = 1e300;
      std::size_t ba = 0, bb = 0;
      for (std::size_t x = 0; x < alive.size(); ++x)
        for (std::size_t y = x + 1; y < alive.size(); ++y) {
          const auto ca = centroid(members[alive[x]]), cb = centroid(members[alive[y]]);
          double s = 0;
          for (std::size_t t = 0; t < dim; ++t) s += (ca[t] - cb[t]) * (ca[t] - cb[t]);
          // The strict comparison keeps the first pair found on a tie. Since alive stays in
          // ascending order, ba is the smaller root and absorbs bb.
          if (std::sqrt(s) < best) {
            best = std::sqrt(s);
            ba = alive[x];
            bb = alive[y];
          }
        }
      steps.push_back({best, {ba, bb}});
      members[ba].insert(members[ba].end(), members[bb].begin(), members[bb].end());
      alive.erase(std::find(alive.begin(), alive.end(), bb));
    }
    for (float threshold : {0.3f, 0.8f, 1.5f, 3.0f}) {
      std::vector<std::size_t> owner(n);
      for (std::size_t i = 0; i < n; ++i) owner[i] = i;
      for (const auto& [d, pair] : steps) {
        // This has to stop and not skip: with centroid linkage a later merge can be closer than an
        // earlier one, and such a merge may build on the one that was refused.
        if (d > threshold) break;
        for (auto& o : owner)
          if (o == pair.second) o = pair.first;
      }
      std::vector<std::uint64_t> want(n);
      std::map<std::size_t, std::uint64_t> label;
      // The size is read before the insertion, so a new root gets the next free number, and a
      // known root keeps its old one because emplace does not overwrite. Owners 0, 1, 0, 3 become
      // labels 0, 1, 0, 2.
      for (std::size_t i = 0; i < n; ++i) want[i] = label.emplace(owner[i], label.size()).first->second;
      auto got = ahc_cluster(pts, threshold, {});
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, want) << "round " << round << " threshold " << threshold;
    }
  }
}
