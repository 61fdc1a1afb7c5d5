/*
 * Loads the parameters of a two-stage embedding transform and applies them. load_plda_params first
 * tries a binary cache beside the PLDA file; if that is absent, stale or malformed, it reads the
 * npz arrays, checks shapes and values, has derive_plda_projection solve for the projection, and
 * rewrites the cache. The solver rests on the dense routines below: inversion, Cholesky,
 * triangular inversion, Jacobi eigenvalues and a sort. Afterwards xvec_transform comes first, and
 * plda_transform takes vectors of the length it returns.
 */
#include "diarize/plda.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <numeric>
#include <system_error>

#include "internal.hpp"

namespace diarize {
namespace {

using detail::fail;
using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Wraps the matrix storage without copying it, so m must outlive the returned map.
Eigen::Map<const RowMajor> view(const MatrixF& m) {
  return Eigen::Map<const RowMajor>(m.data.data(), static_cast<Eigen::Index>(m.rows),
                                    static_cast<Eigen::Index>(m.cols));
}
MatrixF from_eigen(const RowMajor& e) {
  MatrixF m(static_cast<std::size_t>(e.rows()), static_cast<std::size_t>(e.cols()));
  Eigen::Map<RowMajor>(m.data.data(), e.rows(), e.cols()) = e;
  return m;
}

// Writes the low byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_floats(std::vector<std::uint8_t>& b, const std::vector<float>& v) {
  for (float f : v) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    put_u32(b, u);
  }
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Leaves p just past the n values read, so that parse_plda_cache can read its blocks one after
// another. Nothing is bounds-checked here; the caller must know that 4 * n bytes remain.
std::vector<float> get_floats(const std::uint8_t*& p, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = get_u32(p);
    std::memcpy(&v[i], &u, 4);
    p += 4;
  }
  return v;
}

bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); });
}

// Row maxima of |A[p][q]| over q > p, first column on ties.
struct RowMax {
  std::vector<float> val;
  std::vector<std::size_t> idx;
};

void rescan_row(const MatrixF& a, RowMax& rm, std::size_t p) {
  const std::size_t n = a.rows;
  float best = -1.0f;
  std::size_t bi = p + 1;
  for (std::size_t q = p + 1; q < n; ++q) {
    const float v = std::fabs(a.at(p, q));
    if (v > best) {
      best = v;
      bi = q;
    }
  }
  rm.val[p] = best;
  rm.idx[p] = bi;
}

Result<MatrixF> read_matrix_ctx(const std::filesystem::path& path, const char* key, const char* file) {
  auto r = read_npz_matrix(path, key);
  if (!r.ok()) return Error::failure(fmt::format("Failed to read {} from {}: {}", key, file, r.error().message));
  return r;
}
Result<std::vector<float>> read_vector_ctx(const std::filesystem::path& path, const char* key, const char* file) {
  auto r = read_npz_vector(path, key);
  if (!r.ok()) return Error::failure(fmt::format("Failed to read {} from {}: {}", key, file, r.error().message));
  return r;
}

// True when `a` was modified after `b` (both readable).
bool newer_than(const std::filesystem::path& a, const std::filesystem::file_time_type& b_time) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(a, ec);
  // An unreadable time counts as not newer, so a source file that is gone does not make the cache
  // stale. Equal times keep the cache too.
  return !ec && t > b_time;
}

// Returns an empty string when the cache is usable, otherwise the reason for the log. out is
// assigned only after parse_plda_cache has accepted the bytes.
std::string cache_invalid_reason(const std::filesystem::path& cache, const std::filesystem::path& xvec,
                                 const std::filesystem::path& plda, PldaParams& out) {
  std::error_code ec;
  auto cache_time = std::filesystem::last_write_time(cache, ec);
  if (ec) return ec.message();
  // The projection is derived from plda.npz as well: a newer one makes the cache stale too.
  if (newer_than(xvec, cache_time) || newer_than(plda, cache_time)) return "source newer than cache";
  // "e": close-on-exec, so a process the host starts never inherits it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(cache.c_str(), "rbe"), &std::fclose);
  if (!in) return "cannot open cache file";
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in.get())) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + n);
  // fread returns 0 both at the end of the file and on an error; without this test a broken read
  // would be parsed as a complete file.
  if (std::ferror(in.get())) return "cannot read cache file";
  auto parsed = parse_plda_cache(bytes);
  if (!parsed.ok()) return parsed.error().message;
  out = std::move(parsed).value();
  return {};
}

// A failed save is logged and not returned, because the parameters are already computed and a
// later load can derive them again.
void write_cache(const std::filesystem::path& cache, const PldaParams& p) {
  const std::vector<std::uint8_t> bytes = serialize_plda_cache(p);
  // Written whole to a sibling first, so a reader never sees half a file.
  std::filesystem::path tmp = cache;
  tmp.replace_filename(".plda_cache.bin.tmp");
  std::string err;
  {
    // The enclosing block closes the file before the rename. fflush belongs to the test because
    // fwrite may only have filled the stdio buffer, and a full disk would then show up at the
    // flush.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(tmp.c_str(), "wbe"), &std::fclose);
    if (!out) {
      err = std::error_code(errno, std::generic_category()).message();
    } else if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size() || std::fflush(out.get()) != 0) {
      err = "write failed";
    }
  }
  if (err.empty()) {
    std::error_code ec;
    std::filesystem::rename(tmp, cache, ec);
    if (ec) err = ec.message();
  }
  if (!err.empty()) {
    std::error_code ignore;
    std::filesystem::remove(tmp, ignore);
    detail::eprint("[segmentor] Failed to save PLDA cache: {}", err);
  } else {
    detail::eprint("[segmentor] Saved PLDA cache: {}", cache.string());
  }
}

}  // namespace

std::uint64_t plda_cache_size(std::uint32_t i, std::uint32_t o) {
  const std::uint64_t I = i, O = o;
  return 12 + 4 * (O * (O + I + 3) + I);
}

std::vector<std::uint8_t> serialize_plda_cache(const PldaParams& p) {
  std::vector<std::uint8_t> b;
  b.reserve(static_cast<std::size_t>(plda_cache_size(static_cast<std::uint32_t>(p.dim_in),
                                                     static_cast<std::uint32_t>(p.dim_out))));
  put_u32(b, kPldaCacheMagic);
  put_u32(b, static_cast<std::uint32_t>(p.dim_in));
  put_u32(b, static_cast<std::uint32_t>(p.dim_out));
  put_floats(b, p.mean1);
  put_floats(b, p.mean2);
  put_floats(b, p.lda.data);
  put_floats(b, p.mu);
  put_floats(b, p.tr.data);
  put_floats(b, p.psi);
  return b;
}

Result<PldaParams> parse_plda_cache(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || get_u32(bytes.data()) != kPldaCacheMagic) return Error::failure("invalid cache header");
  const std::uint32_t i = get_u32(bytes.data() + 4);
  const std::uint32_t o = get_u32(bytes.data() + 8);
  const std::uint64_t expected = plda_cache_size(i, o);
  // The reads below take their lengths from the header, so the size must match exactly before they
  // start. Trailing bytes are refused just like missing ones.
  if (bytes.size() != expected) {
    return Error::failure(fmt::format("cache size mismatch: {} vs expected {}", bytes.size(), expected));
  }
  // Zero dimensions can pass the size test: i = 0 and o = 0 expect just the 12 header bytes.
  if (i == 0 || o == 0) return Error::failure("cache holds empty dimensions");
  PldaParams p;
  const std::uint8_t* cur = bytes.data() + 12;
  p.dim_in = i;
  p.dim_out = o;
  p.lda_dim = o;
  p.mean1 = get_floats(cur, i);
  p.mean2 = get_floats(cur, o);
  p.lda.rows = i;
  p.lda.cols = o;
  p.lda.data = get_floats(cur, std::size_t{i} * o);
  p.mu = get_floats(cur, o);
  p.tr.rows = o;
  p.tr.cols = o;
  p.tr.data = get_floats(cur, std::size_t{o} * o);
  p.psi = get_floats(cur, o);
  if (!all_finite(p.mean1) || !all_finite(p.mean2) || !all_finite(p.lda.data) || !all_finite(p.mu) ||
      !all_finite(p.tr.data) || !all_finite(p.psi)) {
    return Error::failure("cache holds non-finite values");
  }
  return p;
}

Result<MatrixF> invert_matrix(const MatrixF& a) {
  const std::size_t n = a.rows;
  const std::size_t w = 2 * n;
  std::vector<float> m(n * w, 0.0f);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) m[r * w + c] = a.at(r, c);
    m[r * w + n + r] = 1.0f;
  }
  for (std::size_t c = 0; c < n; ++c) {
    // Picks the largest remaining entry of the column as pivot, which limits rounding error and
    // copes with a zero on the diagonal.
    std::size_t p = c;
    float best = std::fabs(m[c * w + c]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const float v = std::fabs(m[r * w + c]);
      if (v > best) {
        best = v;
        p = r;
      }
    }
    // Written as a negated comparison so that a NaN pivot fails too. The bound is absolute and
    // does not scale with the entries.
    if (!(best >= 1e-12f)) return Error::failure("Matrix is singular");
    if (p != c) {
      for (std::size_t k = 0; k < w; ++k) std::swap(m[p * w + k], m[c * w + k]);
    }
    const float piv = m[c * w + c];
    for (std::size_t k = 0; k < w; ++k) m[c * w + k] /= piv;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const float f = m[r * w + c];
      if (f == 0.0f) continue;
      for (std::size_t k = 0; k < w; ++k) m[r * w + k] -= f * m[c * w + k];
    }
  }
  MatrixF inv(n, n);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) inv.at(r, c) = m[r * w + n + c];
  return inv;
}

MatrixF invert_lower_triangular(const MatrixF& l) {
  const std::size_t n = l.rows;
  MatrixF k(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    k.at(i, i) = 1.0f / l.at(i, i);
    for (std::size_t j = 0; j < i; ++j) {
      float s = 0.0f;
      for (std::size_t m = j; m < i; ++m) s += l.at(i, m) * k.at(m, j);
      k.at(i, j) = -s / l.at(i, i);
    }
  }
  return k;
}

// Builds l row by row so that l * l^T = w. Only the lower triangle of w is read; symmetry is
// assumed, not checked. For [[4, 2], [2, 5]] the entries come out as 2, then 2 / 2 = 1, then
// sqrt(5 - 1) = 2.
Result<MatrixF> cholesky_lower(const MatrixF& w) {
  const std::size_t n = w.rows;
  MatrixF l(n, n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j <= k; ++j) {
      float s = 0.0f;
      for (std::size_t m = 0; m < j; ++m) s += l.at(k, m) * l.at(j, m);
      if (j < k) {
        l.at(k, j) = (w.at(k, j) - s) / l.at(j, j);
      } else {
        const float d = w.at(k, k) - s;
        if (!(d > 0.0f)) return Error::failure("Matrix is not positive definite (Cholesky failed)");
        l.at(k, k) = std::sqrt(d);
      }
    }
  }
  return l;
}

// Classical Jacobi method: the largest off-diagonal entry is rotated to zero until what remains is
// negligible. The eigenvalues end up on the diagonal, unsorted, and column i of vectors belongs to
// values[i]. For [[2, 1], [1, 2]] a single rotation by 45 degrees yields 1 and 3. The input must
// be symmetric, since pivots are sought only above the diagonal.
EigenResult jacobi_eigen(const MatrixF& sym) {
  const std::size_t n = sym.rows;
  MatrixF a = sym;
  MatrixF v(n, n);
  // v collects the product of the rotations, starting from the identity. Only the diagonal is set,
  // so a new MatrixF has to be filled with zeros.
  for (std::size_t i = 0; i < n; ++i) v.at(i, i) = 1.0f;
  EigenResult out;
  if (n >= 2) {
    RowMax rm{std::vector<float>(n, -1.0f), std::vector<std::size_t>(n, 0)};
    for (std::size_t p = 0; p + 1 < n; ++p) rescan_row(a, rm, p);
    // Bounds the work, since with float rounding the largest entry might never drop below the
    // threshold.
    const std::size_t limit = 100 * n * n;
    std::vector<float> rp(n), rq(n);
    for (std::size_t it = 0; it < limit; ++it) {
      std::size_t p = 0;
      float best = rm.val[0];
      for (std::size_t r = 1; r + 1 < n; ++r) {
        if (rm.val[r] > best) {
          best = rm.val[r];
          p = r;
        }
      }
      const std::size_t q = rm.idx[p];
      if (!(best >= 1e-10f)) break;
      // A zero at (p, q) after the rotation requires tan(2 * theta) = 2 * a(p, q) / (a(q, q) -
      // a(p, p)). atan2 also handles equal diagonal entries, where the quotient would divide by
      // zero.
      const float theta = 0.5f * std::atan2(2.0f * a.at(p, q), a.at(q, q) - a.at(p, p));
      const float c = std::cos(theta), s = std::sin(theta);
      for (std::size_t j = 0; j < n; ++j) {
        rp[j] = c * a.at(p, j) - s * a.at(q, j);
        rq[j] = s * a.at(p, j) + c * a.at(q, j);
      }
      for (std::size_t j = 0; j < n; ++j) {
        a.at(p, j) = rp[j];
        a.at(q, j) = rq[j];
      }
      // Rotating the columns as well completes the similarity transform; rows alone would change
      // the eigenvalues and lose the symmetry.
      for (std::size_t i = 0; i < n; ++i) {
        const float aip = a.at(i, p), aiq = a.at(i, q);
        a.at(i, p) = c * aip - s * aiq;
        a.at(i, q) = s * aip + c * aiq;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const float vip = v.at(i, p), viq = v.at(i, q);
        v.at(i, p) = c * vip - s * viq;
        v.at(i, q) = s * vip + c * viq;
      }
      // Keep the row maxima in step with the changed rows and columns.
      for (std::size_t i = 0; i + 1 < n; ++i) {
        // A maximum that sat in column p or q may have shrunk, and only a full rescan finds its
        // successor. The other rows changed in just those two columns, so two comparisons are
        // enough.
        if (i == p || i == q || rm.idx[i] == p || rm.idx[i] == q) {
          rescan_row(a, rm, i);
          continue;
        }
        for (std::size_t col : {p, q}) {
          if (col <= i) continue;
          const float val = std::fabs(a.at(i, col));
          if (val > rm.val[i] || (val == rm.val[i] && col < rm.idx[i])) {
            rm.val[i] = val;
            rm.idx[i] = col;
          }
        }
      }
    }
  }
  out.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.values[i] = a.at(i, i);
  out.vectors = std::move(v);
  return out;
}

std::vector<std::size_t> sort_indices_descending(std::span<const float> values) {
  // Numbers largest first (equal values in index order); a NaN never moves
  // ahead of a number, so NaNs come last in index order.
  std::vector<std::size_t> idx, nans;
  for (std::size_t i = 0; i < values.size(); ++i) (std::isnan(values[i]) ? nans : idx).push_back(i);
  // Comparisons with NaN would break the ordering that stable_sort requires, hence the separate
  // list. {1, NaN, 3, 1} gives 2, 0, 3, 1.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
  idx.insert(idx.end(), nans.begin(), nans.end());
  return idx;
}

// Solves B g = lambda W g with W = inverse(t^T t) and B = inverse(t^T diag(1 / psi) t). The
// eigenvectors become the rows of p.tr and the eigenvalues p.psi, largest first. p.dim_out must be
// set beforehand; p is written only after the decompositions have succeeded.
Status derive_plda_projection(PldaParams& p, const std::vector<float>& mu, const MatrixF& t,
                              const std::vector<float>& psi) {
  return detail::guarded<Ok>([&]() -> Ok {
    const std::size_t n = mu.size();
    if (t.rows != n || t.cols != n || psi.size() != n) {
      fail(fmt::format("plda.npz arrays disagree: mu has {} values, tr is {}x{}, psi has {} values", n, t.rows,
                       t.cols, psi.size()));
    }
    if (n != p.dim_out) {
      fail(fmt::format("plda.npz dimension {} does not match the x-vector transform output {}", n, p.dim_out));
    }
    const auto T = view(t);
    const RowMajor tt = T.transpose() * T;
    MatrixF W = detail::unwrap(invert_matrix(from_eigen(tt)));
    RowMajor M(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c) M(r, c) = t.at(c, r) / psi[c];
    const RowMajor mt = M * T;
    MatrixF B = detail::unwrap(invert_matrix(from_eigen(mt)));
    // With W = L L^T and K the inverse of L, the problem becomes the ordinary symmetric one for C
    // = K B K^T, the form jacobi_eigen needs. K^T then maps its eigenvectors back.
    MatrixF L = detail::unwrap(cholesky_lower(W));
    MatrixF K = invert_lower_triangular(L);
    const RowMajor C = view(K) * view(B) * view(K).transpose();
    EigenResult eig = jacobi_eigen(from_eigen(C));
    const RowMajor G = view(K).transpose() * view(eig.vectors);
    const auto order = sort_indices_descending(eig.values);
    const std::size_t keep = std::min(n, p.dim_out);
    p.psi.assign(keep, 0.0f);
    p.tr = MatrixF(keep, n);
    for (std::size_t k = 0; k < keep; ++k) {
      p.psi[k] = eig.values[order[k]];
      // Column order[k] of G becomes row k of tr, so it stays paired with psi[k].
      for (std::size_t r = 0; r < n; ++r) p.tr.at(k, r) = G(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(order[k]));
    }
    p.mu = mu;
    p.lda_dim = p.dim_out;
    return Ok{};
  });
}

Result<PldaParams> load_plda_params(const std::filesystem::path& xvec_path, const std::filesystem::path& plda_path) {
  return detail::guarded<PldaParams>([&]() -> PldaParams {
    std::filesystem::path cache = plda_path;
    cache.replace_filename(kPldaCacheFileName);
    std::error_code ec;
    (void)std::filesystem::status(cache, ec);
    if (!ec && std::filesystem::exists(cache, ec)) {
      PldaParams cached;
      std::string reason = cache_invalid_reason(cache, xvec_path, plda_path, cached);
      if (reason.empty()) {
        detail::eprint("[segmentor] Loaded PLDA from cache: {}", cache.string());
        return cached;
      }
      detail::eprint("[segmentor] Cache invalid ({}), recomputing...", reason);
    }
    PldaParams p;
    p.mean1 = detail::unwrap(read_vector_ctx(xvec_path, "mean1", "xvec_transform.npz"));
    p.mean2 = detail::unwrap(read_vector_ctx(xvec_path, "mean2", "xvec_transform.npz"));
    p.lda = detail::unwrap(read_matrix_ctx(xvec_path, "lda", "xvec_transform.npz"));
    auto mu = detail::unwrap(read_vector_ctx(plda_path, "mu", "plda.npz"));
    auto tr = detail::unwrap(read_matrix_ctx(plda_path, "tr", "plda.npz"));
    auto psi = detail::unwrap(read_vector_ctx(plda_path, "psi", "plda.npz"));
    p.dim_in = p.lda.rows;
    p.dim_out = p.lda.cols;
    if (p.dim_in == 0 || p.dim_out == 0) fail("xvec_transform.npz holds an empty lda matrix");
    // xvec_transform indexes these arrays by dim_in and dim_out without checks of its own, so
    // disagreement has to be caught here.
    if (p.mean1.size() != p.dim_in || p.mean2.size() != p.dim_out) {
      fail(fmt::format("xvec_transform.npz arrays disagree: lda is {}x{}, mean1 has {} values, mean2 has {}",
                       p.dim_in, p.dim_out, p.mean1.size(), p.mean2.size()));
    }
    if (!all_finite(p.mean1) || !all_finite(p.mean2) || !all_finite(p.lda.data)) {
      fail("xvec_transform.npz holds non-finite values");
    }
    if (!all_finite(mu) || !all_finite(tr.data) || !all_finite(psi)) fail("plda.npz holds non-finite values");
    detail::unwrap(derive_plda_projection(p, mu, tr, psi));
    write_cache(cache, p);
    return p;
  });
}

// Centres x on mean1, scales it to length sqrt(dim_in), multiplies it as a row vector by lda,
// centres on mean2 and scales to sqrt(dim_out). With dim_in = 4, a centred (3, 4, 0, 0) of length
// 5 becomes (1.2, 1.6, 0, 0) of length 2.
std::vector<float> xvec_transform(const PldaParams& p, std::span<const float> x) {
  const std::size_t di = p.dim_in, dout = p.dim_out;
  std::vector<float> d(di, 0.0f);
  float ss = 0.0f;
  // Components that x lacks stay 0, as if they equalled the mean; surplus ones are ignored.
  for (std::size_t j = 0; j < di && j < x.size(); ++j) {
    d[j] = x[j] - p.mean1[j];
  }
  for (std::size_t j = 0; j < di; ++j) ss += d[j] * d[j];
  // The floor prevents a division by zero; a zero vector stays zero.
  const float norm1 = std::max(std::sqrt(ss), 1e-10f);
  const float sdi = std::sqrt(static_cast<float>(di));
  for (std::size_t j = 0; j < di; ++j) d[j] = d[j] / norm1 * sdi;
  std::vector<float> r(dout, 0.0f);
  for (std::size_t j = 0; j < di; ++j) {
    const float q = d[j];
    const float* row = &p.lda.data[j * dout];
    for (std::size_t c = 0; c < dout; ++c) r[c] += q * row[c];
  }
  float ss2 = 0.0f;
  for (std::size_t c = 0; c < dout; ++c) {
    r[c] -= p.mean2[c];
    ss2 += r[c] * r[c];
  }
  const float norm2 = std::max(std::sqrt(ss2), 1e-10f);
  const float sdo = std::sqrt(static_cast<float>(dout));
  for (std::size_t c = 0; c < dout; ++c) r[c] = r[c] / norm2 * sdo;
  return r;
}

// Computes tr * (y - mu), one value per row of tr and so in the order of psi. Components missing
// from y or mu count as 0 after centring.
std::vector<float> plda_transform(const PldaParams& p, std::span<const float> y) {
  const std::size_t n = p.lda_dim;
  std::vector<float> d(n, 0.0f);
  for (std::size_t j = 0; j < n && j < y.size() && j < p.mu.size(); ++j) d[j] = y[j] - p.mu[j];
  std::vector<float> z(n, 0.0f);
  for (std::size_t k = 0; k < n && k < p.tr.rows; ++k) {
    float s = 0.0f;
    const std::size_t cols = std::min(n, p.tr.cols);
    for (std::size_t j = 0; j < cols; ++j) s += d[j] * p.tr.at(k, j);
    z[k] = s;
  }
  return z;
}

// Accumulates in double to limit rounding. Mismatched lengths, empty input and a near-zero norm
// yield 0, the same as perpendicular vectors.
double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  const double norm = std::sqrt(na) * std::sqrt(nb);
  if (norm < 1e-10) return 0.0;
  return dot / norm;
}

}  // namespace diarize
