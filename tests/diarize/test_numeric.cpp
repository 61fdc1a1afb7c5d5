// Filterbank, npz reading and PLDA against numpy reference values.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "diarize/fbank.hpp"
#include "diarize/npz.hpp"
#include "diarize/plda.hpp"
#include "diarize_test_util.hpp"

namespace fs = std::filesystem;
using namespace diarize;
using diarize::testing::reference;
using diarize::testing::StderrCapture;

namespace {

// Builds the input that the stored filterbank reference is compared with: a 440 Hz sine at 16 kHz
// plus noise within ±0.05. It uses its own generator instead of <random> distributions, whose
// output may differ between standard libraries. Changing the start state or a constant makes the
// reference values stale.
std::vector<float> test_signal(std::size_t n) {
  std::uint64_t state = 7;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The 64-bit state cannot overflow here, since the product stays below 2^53. The first step
    // gives 7 * 1664525 + 1013904223 = 1025555898.
    state = (state * 1664525 + 1013904223) % (std::uint64_t{1} << 32);
    // Dropping the low 8 bits leaves a 24-bit number, which is mapped to [-1, 1) and then scaled.
    // The first state gives 4006077 / 2^24 = 0.2388, so the noise is -0.0261, and that is also
    // sample 0 because the sine starts at zero.
    const double noise = (static_cast<double>(state >> 8) / 16777216.0 * 2.0 - 1.0) * 0.05;
    out[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0) + noise);
  }
  return out;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  // Truncation matters when a test replaces a long cache with a few bytes: no old tail may remain.
  // The stream closes on return, so the next load sees the complete file.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The column count comes from the first row, so the array must not be empty and every row must be
// at least that long.
MatrixF matrix(const nlohmann::json& j) {
  MatrixF m(j.size(), j[0].size());
  for (std::size_t r = 0; r < m.rows; ++r)
    for (std::size_t c = 0; c < m.cols; ++c) m.at(r, c) = j[r][c].get<float>();
  return m;
}

// Eigenvectors are defined only up to sign, so each row is flipped until its largest entry by
// magnitude is positive. A row {0.2, -0.9, 0.4} becomes {-0.2, 0.9, -0.4}. On equal magnitudes the
// first column decides.
MatrixF sign_normalised(MatrixF m) {
  for (std::size_t r = 0; r < m.rows; ++r) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < m.cols; ++c)
      if (std::fabs(m.at(r, c)) > std::fabs(m.at(r, best))) best = c;
    if (m.at(r, best) < 0)
      for (std::size_t c = 0; c < m.cols; ++c) m.at(r, c) = -m.at(r, c);
  }
  return m;
}

// Fills the arrays with the right shapes but arbitrary numbers, so the result suits round trips
// and shape checks, not a real projection: tr and psi are not derived from each other.
PldaParams random_params(std::size_t i, std::size_t o, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  PldaParams p;
  p.dim_in = i;
  p.dim_out = o;
  p.lda_dim = o;
  // The generator is captured by reference, so each call continues the sequence and the arrays get
  // different contents; a mixed-up field would show in the round-trip test.
  auto fill = [&](std::vector<float>& v, std::size_t n) {
    v.resize(n);
    for (auto& x : v) x = nd(rng);
  };
  fill(p.mean1, i);
  fill(p.mean2, o);
  p.lda = MatrixF(i, o);
  fill(p.lda.data, i * o);
  fill(p.mu, o);
  p.tr = MatrixF(o, o);
  fill(p.tr.data, o * o);
  fill(p.psi, o);
  return p;
}

}  // namespace

TEST(Fbank, MatchesNumpyReferenceAtEdgeLengths) {
  for (const auto& [len, frames] : reference()["fbank"].items()) {
    SCOPED_TRACE("length " + len);
    const auto got = compute_fbank(test_signal(std::stoul(len)));
    // Must stop the test on a mismatch, because the loop below indexes both sides with the same t.
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t t = 0; t < got.size(); ++t)
      for (int b = 0; b < kFbankBins; ++b) ASSERT_NEAR(got[t][b], frames[t][b].get<double>(), 2e-3) << t << "," << b;
  }
  // 399 -> none, 400 -> one frame of zeros, 559 -> 1, 560 -> 2.
  EXPECT_TRUE(compute_fbank(test_signal(399)).empty());
  // A single frame is its own mean, so removing each bin's mean over the frames leaves exactly
  // zero. The lengths follow 1 + (n - 400) / 160 in integer division: 559 gives 1 + 0 and 560
  // gives 1 + 1.
  const auto one = compute_fbank(test_signal(400));
  ASSERT_EQ(one.size(), 1u);
  for (float v : one[0]) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(compute_fbank(test_signal(559)).size(), 1u);
  EXPECT_EQ(compute_fbank(test_signal(560)).size(), 2u);
}

TEST(Fbank, SilenceScalingAndOffset) {
  // Silence sits on the log floor in every bin, so it normalises to zero.
  const auto silent = compute_fbank(std::vector<float>(2000, 0.0f));
  // 1 + (2000 - 400) / 160 = 11 frames.
  ASSERT_EQ(silent.size(), 11u);
  for (const auto& row : silent)
    for (float v : row) EXPECT_NEAR(v, 0.0f, 1e-5);

  // A gain adds the same constant to every log energy, which normalisation cancels, and a constant
  // offset has to be removed before the spectrum is taken. The offset case gets a tolerance ten
  // times wider.
  const auto base = test_signal(4000);
  auto scaled = base, offset = base;
  for (auto& v : scaled) v *= 3.0f;
  for (auto& v : offset) v += 0.2f;
  const auto a = compute_fbank(base), b = compute_fbank(scaled), c = compute_fbank(offset);
  for (std::size_t t = 0; t < a.size(); ++t)
    for (int k = 0; k < kFbankBins; ++k) {
      EXPECT_NEAR(a[t][k], b[t][k], 1e-3);
      EXPECT_NEAR(a[t][k], c[t][k], 1e-2);
    }
  const auto banks = build_mel_banks();
  ASSERT_EQ(banks.size(), 80u);
  for (const auto& f : banks) {
    ASSERT_EQ(f.size(), 257u);
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[256], 0.0f);
  }
}

TEST(Npz, ReadsVariantsAndRefusesBrokenArchives) {
  const fs::path xvec = corvane::test::fixture("diarize/plda_small/xvec_transform.npz");
  const fs::path plda = corvane::test::fixture("diarize/plda_small/plda.npz");
  const auto& ref = reference()["plda"];
  // "mean1" is stored without the .npy suffix, "lda" in Fortran order.
  auto mean1 = read_npz_vector(xvec, "mean1");
  ASSERT_TRUE(mean1.ok()) << mean1.error().message;
  EXPECT_EQ(mean1->size(), 8u);
  EXPECT_FLOAT_EQ((*mean1)[3], ref["mean1"][3].get<float>());
  auto lda = read_npz_matrix(xvec, "lda");
  ASSERT_TRUE(lda.ok()) << lda.error().message;
  EXPECT_EQ(lda->rows, 8u);
  EXPECT_EQ(lda->cols, 6u);
  // An off-diagonal element exposes a wrong memory order: in an 8x6 array, (2, 5) lies at 5 * 8 +
  // 2 = 42 in Fortran order but at 2 * 6 + 5 = 17 in C order.
  EXPECT_FLOAT_EQ(lda->at(2, 5), ref["lda"][2][5].get<float>());
  // float64 arrays convert; the float32-only reader refuses them.
  EXPECT_TRUE(read_npz_matrix(plda, "tr").ok());
  EXPECT_FALSE(read_npz_matrix_f32(plda, "tr").ok());

  struct Case {
    const char* file;
    const char* needle;
  } cases[] = {{"short_data.npz", "header announces"},
               {"int_data.npz", "dtype"},
               {"rank3.npz", "3 dimensions"},
               {"big_endian.npz", "dtype"},
               {"not_a_zip.npz", "cannot open archive"}};
  for (const auto& c : cases) {
    auto r = read_npz_vector(corvane::test::fixture(std::string("diarize/broken/") + c.file), "v");
    ASSERT_FALSE(r.ok()) << c.file;
    // Matches a fragment, so that each archive must fail for its own reason and not merely fail.
    EXPECT_NE(r.error().message.find(c.needle), std::string::npos) << c.file << ": " << r.error().message;
  }
  EXPECT_FALSE(read_npz_vector(xvec, "missing").ok());
  EXPECT_FALSE(read_npz_vector("/nonexistent/file.npz", "v").ok());
  // A 1-D entry read as a matrix is refused.
  EXPECT_FALSE(read_npz_matrix(xvec, "mean1").ok());

  // A truncated archive is an error, never a crash.
  corvane::test::TempDir tmp;
  auto bytes = read_bytes(xvec);
  // A zip keeps its central directory at the end, so cutting the file in half removes the index of
  // entries.
  bytes.resize(bytes.size() / 2);
  write_bytes(tmp / "cut.npz", bytes);
  EXPECT_FALSE(read_npz_matrix(tmp / "cut.npz", "lda").ok());
}

TEST(Plda, DerivationAndTransformsMatchReference) {
  const auto& ref = reference()["plda"];
  // Loading writes a cache beside the archives, so the test works on copies in a fresh directory.
  // This also guarantees that the first load has to compute.
  corvane::test::TempDir tmp;
  fs::copy_file(corvane::test::fixture("diarize/plda_small/xvec_transform.npz"), tmp / "xvec_transform.npz");
  fs::copy_file(corvane::test::fixture("diarize/plda_small/plda.npz"), tmp / "plda.npz");
  StderrCapture err;
  auto p = load_plda_params(tmp / "xvec_transform.npz", tmp / "plda.npz");
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_NE(err.take().find("[segmentor] Saved PLDA cache: "), std::string::npos);
  EXPECT_EQ(p->dim_in, 8u);
  EXPECT_EQ(p->dim_out, 6u);
  EXPECT_EQ(p->lda_dim, 6u);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(p->psi[k], ref["psi"][k].get<double>(), 1e-3);
  const MatrixF want = matrix(ref["tr_sign_normalised"]);
  const MatrixF got = sign_normalised(p->tr);
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 6; ++c) EXPECT_NEAR(got.at(r, c), want.at(r, c), 2e-3) << r << "," << c;

  std::vector<float> x;
  for (const auto& v : ref["x"]) x.push_back(v.get<float>());
  // The two transforms are chained: plda_transform below takes this output, not the raw x.
  const auto y = xvec_transform(*p, x);
  ASSERT_EQ(y.size(), 6u);
  for (std::size_t c = 0; c < 6; ++c) EXPECT_NEAR(y[c], ref["xvec"][c].get<double>(), 1e-4);
  // The PLDA projection's rows may differ in sign from the reference: compare magnitudes.
  const auto z = plda_transform(*p, y);
  for (std::size_t c = 0; c < 6; ++c) EXPECT_NEAR(std::fabs(z[c]), std::fabs(ref["plda"][c].get<double>()), 2e-3);

  // A second load reads the cache and gives the same parameters.
  StderrCapture err2;
  auto again = load_plda_params(tmp / "xvec_transform.npz", tmp / "plda.npz");
  ASSERT_TRUE(again.ok());
  const std::string text = err2.take();
  // Equal parameters alone would not prove a cache hit, since recomputing could give the same
  // values; the log line does.
  EXPECT_NE(text.find("[segmentor] Loaded PLDA from cache: "), std::string::npos) << text;
  EXPECT_EQ(text.find("Cache invalid"), std::string::npos);
  EXPECT_EQ(again->tr.data, p->tr.data);
  EXPECT_EQ(again->psi, p->psi);
}

TEST(Plda, WorkedExampleIdentityTransform) {
  PldaParams p;
  p.dim_in = 3;
  p.dim_out = 3;
  MatrixF t(3, 3);
  // Only the diagonal is written; the other entries rely on the two-argument constructor filling
  // with zeros.
  for (int i = 0; i < 3; ++i) t.at(i, i) = 1.0f;
  ASSERT_TRUE(derive_plda_projection(p, {0, 0, 0}, t, {4, 1, 9}).ok());
  // With an identity transform the variances {4, 1, 9} are already the eigenvalues, so the work
  // left is sorting them in descending order. The rows of tr must move with them: 9 came from axis
  // 3, so row 0 is e3 up to sign.
  EXPECT_NEAR(p.psi[0], 9.0f, 1e-5);
  EXPECT_NEAR(p.psi[1], 4.0f, 1e-5);
  EXPECT_NEAR(p.psi[2], 1.0f, 1e-5);
  const int unit_of_row[3] = {2, 0, 1};  // e3, e1, e2
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(std::fabs(p.tr.at(r, c)), c == unit_of_row[r] ? 1.0f : 0.0f, 1e-5);

  MatrixF singular(2, 2, 1.0f);
  auto inv = invert_matrix(singular);
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error().message, "Matrix is singular");
  MatrixF indefinite(2, 2);
  indefinite.at(0, 0) = 1;
  indefinite.at(1, 1) = -1;
  auto ch = cholesky_lower(indefinite);
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(ch.error().message, "Matrix is not positive definite (Cholesky failed)");
  // The tied 3s keep their input order (1, 2), then come 2 and 1, and NaN goes last.
  EXPECT_EQ(sort_indices_descending(std::vector<float>{1, 3, 3, NAN, 2}), (std::vector<std::size_t>{1, 2, 4, 0, 3}));
}

TEST(Plda, CosineSimilarityAndXvecOfMean) {
  const std::vector<float> a{1, 0}, b{0, 1}, c{1, 2}, d{2, 4}, zero{0, 0}, three{1, 2, 3}, four{1, 2, 3, 4};
  EXPECT_DOUBLE_EQ(cosine_similarity(a, b), 0.0);
  EXPECT_NEAR(cosine_similarity(c, d), 1.0, 1e-12);
  // A zero vector, unequal lengths and empty input all give 0 instead of NaN or an out-of-range
  // read.
  EXPECT_DOUBLE_EQ(cosine_similarity(zero, c), 0.0);
  EXPECT_DOUBLE_EQ(cosine_similarity(three, four), 0.0);
  EXPECT_DOUBLE_EQ(cosine_similarity({}, {}), 0.0);

  PldaParams p = random_params(4, 3, 1);
  // Centring mean1 on itself leaves zero, which lda maps to zero, so only -mean2 remains, scaled
  // to length sqrt(3). Normalising the zero vector on the way must not produce NaN.
  const auto y = xvec_transform(p, p.mean1);
  float n2 = 0;
  for (float v : p.mean2) n2 += v * v;
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(y[c], -p.mean2[c] / std::sqrt(n2) * std::sqrt(3.0f), 1e-5);
}

TEST(PldaCache, RoundTripAndExactSize) {
  const PldaParams p = random_params(256, 128, 2);
  // 12 header bytes plus 4 * (256 + 128 + 256 * 128 + 128 + 128 * 128 + 128) = 199168 bytes of
  // floats.
  EXPECT_EQ(plda_cache_size(256, 128), 199180u);
  const auto bytes = serialize_plda_cache(p);
  ASSERT_EQ(bytes.size(), 199180u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "PLDA");
  auto back = parse_plda_cache(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->dim_in, 256u);
  EXPECT_EQ(back->dim_out, 128u);
  EXPECT_EQ(back->lda_dim, 128u);
  EXPECT_EQ(back->mean1, p.mean1);
  EXPECT_EQ(back->mean2, p.mean2);
  EXPECT_EQ(back->lda.data, p.lda.data);
  EXPECT_EQ(back->mu, p.mu);
  EXPECT_EQ(back->tr.data, p.tr.data);
  EXPECT_EQ(back->psi, p.psi);

  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string reason;
  };
  auto longer = bytes;
  longer.push_back(0);
  auto shorter = bytes;
  // Removes one whole float, so the remaining data is still aligned and the size check has to
  // catch it.
  shorter.resize(bytes.size() - 4);
  auto nan_inside = bytes;
  const float nan = NAN;
  // Byte 52 is the start of the eleventh float after the 12-byte header. The size and magic stay
  // valid, so only the check of the values can refuse it.
  std::memcpy(&nan_inside[12 + 4 * 10], &nan, 4);
  auto other_magic = bytes;
  other_magic[0] = 'X';
  // Eleven bytes is one short of the header, hence a header error and not a size mismatch.
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(11, 0), "invalid cache header"},
      {other_magic, "invalid cache header"},
      {longer, "cache size mismatch: 199181 vs expected 199180"},
      {shorter, "cache size mismatch: 199176 vs expected 199180"},
      {nan_inside, "cache holds non-finite values"},
  };
  for (const auto& c : cases) {
    auto r = parse_plda_cache(c.bytes);
    ASSERT_FALSE(r.ok()) << c.reason;
    EXPECT_EQ(r.error().message, c.reason);
  }
}

TEST(PldaCache, InvalidCacheIsRebuiltNeverTrusted) {
  const auto& m = diarize::testing::models();
  corvane::test::TempDir tmp;
  for (const char* f : {"xvec_transform.npz", "plda.npz"}) fs::copy_file(m.dir / f, tmp / f);
  const fs::path cache = tmp / "plda_cache.bin";
  {
    // The inner scope ends this capture before reload starts its own.
    StderrCapture err;
    ASSERT_TRUE(load_plda_params(tmp / "xvec_transform.npz", tmp / "plda.npz").ok());
  }
  ASSERT_EQ(fs::file_size(cache), 199180u);
  const auto good = read_bytes(cache);

  // Loading must succeed whatever state the cache is in; the returned stderr text tells whether it
  // was read or rebuilt.
  auto reload = [&] {
    StderrCapture err;
    auto r = load_plda_params(tmp / "xvec_transform.npz", tmp / "plda.npz");
    EXPECT_TRUE(r.ok());
    return err.take();
  };
  // One byte appended.
  auto longer = good;
  longer.push_back(1);
  write_bytes(cache, longer);
  std::string text = reload();
  EXPECT_NE(text.find("[segmentor] Cache invalid (cache size mismatch: 199181 vs expected 199180), recomputing..."),
            std::string::npos)
      << text;
  EXPECT_EQ(fs::file_size(cache), 199180u);  // rewritten
  // Garbage header.
  write_bytes(cache, std::vector<std::uint8_t>(11, 7));
  EXPECT_NE(reload().find("Cache invalid (invalid cache header)"), std::string::npos);
  // A source newer than the cache (either archive).
  for (const char* src : {"xvec_transform.npz", "plda.npz"}) {
    // Times are set relative to the cache file, so the test needs no waiting.
    fs::last_write_time(tmp / src, fs::last_write_time(cache) + std::chrono::seconds(5));
    text = reload();
    EXPECT_NE(text.find("Cache invalid (source newer than cache)"), std::string::npos) << src << ": " << text;
  }
  // A sound cache is read as is.
  for (const char* src : {"xvec_transform.npz", "plda.npz"}) {
    // The steps above left the sources dated ahead of the cache, so both must be moved back before
    // it can be accepted.
    fs::last_write_time(tmp / src, fs::last_write_time(cache) - std::chrono::seconds(10));
  }
  text = reload();
  EXPECT_NE(text.find("Loaded PLDA from cache"), std::string::npos) << text;

  // Archives that disagree in size are an error, not garbage.
  fs::remove(cache);
  // Swaps in the 6-dimensional archive next to the full-size transform. The cache is removed
  // first, so the load has to read both archives.
  fs::copy_file(corvane::test::fixture("diarize/plda_small/plda.npz"), tmp / "plda.npz",
                fs::copy_options::overwrite_existing);
  StderrCapture err;
  auto bad = load_plda_params(tmp / "xvec_transform.npz", tmp / "plda.npz");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("does not match"), std::string::npos) << bad.error().message;
  // Missing key: the read context names the array and file.
  auto missing = load_plda_params(tmp / "plda.npz", tmp / "plda.npz");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix. The message names xvec_transform.npz although
  // plda.npz was passed in that place, so the name comes from the argument's role and not from the
  // path.
  EXPECT_EQ(missing.error().message.rfind("Failed to read mean1 from xvec_transform.npz: ", 0), 0u)
      << missing.error().message;
}
