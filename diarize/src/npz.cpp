/*
 * Reads one- and two-dimensional float arrays out of .npz archives. A public reader calls
 * read_array, which fetches the entry's bytes with read_entry and hands them to decode; that
 * parses the header, checks type, shape and size, and yields row-major floats. Helpers report
 * problems by throwing through fail, and guarded turns the exception into an error Result at the
 * public functions. The archive is opened anew for each read, so no state is shared between calls.
 */
#include "diarize/npz.hpp"

#include <zip.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "internal.hpp"

namespace diarize {
namespace {

using detail::fail;

enum class DType { F32, F64 };

// Discarding closes the archive without writing anything back, which suits an archive opened only
// for reading.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The bytes of the entry `key` (or `key.npy`) of the archive.
std::vector<std::uint8_t> read_entry(const std::filesystem::path& npz, const std::string& key) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(npz.c_str(), ZIP_RDONLY, &err));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = fmt::format("cannot open archive {}: {}", npz.filename().string(), zip_error_strerror(&ze));
    zip_error_fini(&ze);
    fail(msg);
  }
  // The exact name wins over the one with the suffix: for key "w" the entry "w" is tried first,
  // then "w.npy", the form NumPy writes.
  zip_int64_t idx = zip_name_locate(za.get(), key.c_str(), 0);
  if (idx < 0) idx = zip_name_locate(za.get(), (key + ".npy").c_str(), 0);
  if (idx < 0) fail(fmt::format("array '{}' not found in archive", key));
  zip_stat_t st;
  zip_stat_init(&st);
  // The size must be known here, since it is checked against the limit and then sizes the buffer.
  if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    fail(fmt::format("cannot read the entry of '{}': {}", key, zip_strerror(za.get())));
  }
  constexpr zip_uint64_t kMaxEntry = zip_uint64_t{1} << 31;  // 2 GiB: far above any model array
  if (st.size > kMaxEntry) fail(fmt::format("entry of '{}' is too large ({} bytes)", key, st.size));
  // Declared after za, so it is destroyed first and the entry is closed before its archive.
  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(idx), 0));
  if (!zf) fail(fmt::format("cannot open the entry of '{}': {}", key, zip_strerror(za.get())));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.size));
  std::size_t got = 0;
  // One zip_fread may return fewer bytes than asked for. An early end leaves got short, which the
  // check after the loop reports as truncation.
  while (got < bytes.size()) {
    zip_int64_t n = zip_fread(zf.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) fail(fmt::format("cannot read the entry of '{}': {}", key, zip_file_strerror(zf.get())));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != bytes.size()) fail(fmt::format("entry of '{}' is truncated ({} of {} bytes)", key, got, bytes.size()));
  return bytes;
}

// Parsed header fields; data_offset counts from the start of the entry, not from the end of the
// header text.
struct NpyHeader {
  std::string descr;
  bool fortran = false;
  std::vector<std::uint64_t> shape;
  std::size_t data_offset = 0;
};

// Moves i past white space but never beyond s.size(), so callers must test i before they read
// s[i].
void skip_ws(std::string_view s, std::size_t& i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
}

// Parses the Python dict literal of a .npy header.
NpyHeader parse_header_dict(std::string_view h) {
  NpyHeader out;
  bool have_descr = false, have_fortran = false, have_shape = false;
  std::size_t i = 0;
  skip_ws(h, i);
  if (i >= h.size() || h[i] != '{') fail("malformed .npy header");
  ++i;
  // Each turn reads one key and its value, in whatever order they come. For {'descr': '<f4',
  // 'fortran_order': False, 'shape': (3, 256), } the result is descr "<f4", fortran false and
  // shape {3, 256}.
  while (true) {
    skip_ws(h, i);
    // Tested before a key is expected, so a comma before the brace is accepted. The padding after
    // the brace is not examined.
    if (i < h.size() && h[i] == '}') break;
    if (i >= h.size() || (h[i] != '\'' && h[i] != '"')) fail("malformed .npy header");
    char q = h[i++];
    std::size_t end = h.find(q, i);
    if (end == std::string_view::npos) fail("malformed .npy header");
    std::string key(h.substr(i, end - i));
    i = end + 1;
    skip_ws(h, i);
    if (i >= h.size() || h[i] != ':') fail("malformed .npy header");
    ++i;
    skip_ws(h, i);
    if (key == "descr") {
      if (i >= h.size() || (h[i] != '\'' && h[i] != '"')) fail("malformed .npy header (descr)");
      char q2 = h[i++];
      std::size_t e2 = h.find(q2, i);
      if (e2 == std::string_view::npos) fail("malformed .npy header (descr)");
      out.descr = std::string(h.substr(i, e2 - i));
      i = e2 + 1;
      have_descr = true;
    } else if (key == "fortran_order") {
      // i is at most h.size() here, so substr cannot throw; a remainder that is too short just
      // fails to match.
      if (h.substr(i, 4) == "True") {
        out.fortran = true;
        i += 4;
      } else if (h.substr(i, 5) == "False") {
        out.fortran = false;
        i += 5;
      } else {
        fail("malformed .npy header (fortran_order)");
      }
      have_fortran = true;
    } else if (key == "shape") {
      if (i >= h.size() || h[i] != '(') fail("malformed .npy header (shape)");
      ++i;
      while (true) {
        skip_ws(h, i);
        // Checked before a number is required: "(5,)" gives one dimension, and "()" gives an empty
        // shape that decode rejects for its dimension count.
        if (i < h.size() && h[i] == ')') {
          ++i;
          break;
        }
        std::uint64_t v = 0;
        std::size_t start = i;
        while (i < h.size() && std::isdigit(static_cast<unsigned char>(h[i]))) {
          // Guarantees that v * 10 + 9 fits in 64 bits, whatever the next digit is: the largest v
          // let through is 1844674407370955160, which grows to at most 18446744073709551609.
          if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) fail("malformed .npy header (shape)");
          v = v * 10 + static_cast<std::uint64_t>(h[i] - '0');
          ++i;
        }
        if (i == start) fail("malformed .npy header (shape)");
        // Python long suffix of old writers.
        if (i < h.size() && (h[i] == 'L' || h[i] == 'l')) ++i;
        out.shape.push_back(v);
        skip_ws(h, i);
        if (i < h.size() && h[i] == ',') ++i;
      }
      have_shape = true;
    } else {
      fail(fmt::format("unexpected key '{}' in .npy header", key));
    }
    skip_ws(h, i);
    if (i < h.size() && h[i] == ',') ++i;
  }
  if (!have_descr || !have_fortran || !have_shape) fail("incomplete .npy header");
  return out;
}

NpyHeader parse_npy_header(const std::vector<std::uint8_t>& b) {
  static const std::uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  // Ten bytes cover the magic, two version bytes and the shorter length field, so the reads up to
  // b[9] stay in bounds.
  if (b.size() < 10 || std::memcmp(b.data(), kMagic, 6) != 0) fail("not a .npy array (bad magic)");
  const std::uint8_t major = b[6];
  std::size_t header_len = 0;
  std::size_t offset = 0;
  if (major == 1) {
    // The length is little-endian: bytes 0x76 0x00 mean 118, which puts the data at offset 10 +
    // 118 = 128. Versions 2 and 3 use four length bytes instead of two.
    header_len = static_cast<std::size_t>(b[8]) | (static_cast<std::size_t>(b[9]) << 8);
    offset = 10;
  } else if (major == 2 || major == 3) {
    if (b.size() < 12) fail("truncated .npy header");
    header_len = static_cast<std::size_t>(b[8]) | (static_cast<std::size_t>(b[9]) << 8) |
                 (static_cast<std::size_t>(b[10]) << 16) | (static_cast<std::size_t>(b[11]) << 24);
    offset = 12;
  } else {
    fail(fmt::format("unsupported .npy version {}", major));
  }
  // The size checks above ensure that offset is at most b.size(), so the subtraction cannot wrap.
  if (header_len > b.size() - offset) fail("truncated .npy header");
  std::string_view text(reinterpret_cast<const char*>(b.data() + offset), header_len);
  NpyHeader h = parse_header_dict(text);
  h.data_offset = offset + header_len;
  return h;
}

struct ArrayData {
  std::vector<std::uint64_t> shape;
  std::vector<float> values;  // row-major
};

// Checks everything the header claims before allocating the output. The type must match exactly,
// so big-endian data such as '>f4' is refused.
ArrayData decode(const std::vector<std::uint8_t>& bytes, DType want, std::size_t ndim) {
  NpyHeader h = parse_npy_header(bytes);
  const char* want_descr = want == DType::F32 ? "<f4" : "<f8";
  const std::size_t item = want == DType::F32 ? 4 : 8;
  if (h.descr != want_descr) {
    // read_array searches this message for "dtype '<f4'", so the wording here and the search there
    // must change together.
    fail(fmt::format("array has dtype '{}', expected '{}'", h.descr, want_descr));
  }
  if (h.shape.size() != ndim) {
    fail(fmt::format("array has {} dimensions, expected {}", h.shape.size(), ndim));
  }
  std::uint64_t count = 1;
  for (auto d : h.shape) {
    // The test for zero avoids a division by zero; a zero dimension simply makes the count 0.
    if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) fail("array shape overflows");
    count *= d;
  }
  if (count > (std::numeric_limits<std::uint64_t>::max() / item)) fail("array shape overflows");
  const std::uint64_t need = count * item;
  const std::uint64_t have = bytes.size() - h.data_offset;
  // Surplus bytes are refused as well as missing ones. A '<f4' array of shape (3, 256) needs
  // exactly 768 * 4 = 3072 bytes, and the match also bounds the resize below by data already in
  // memory.
  if (have != need) {
    fail(fmt::format("array data is {} bytes, its header announces {}", have, need));
  }
  ArrayData out;
  out.shape = h.shape;
  out.values.resize(static_cast<std::size_t>(count));
  const std::uint8_t* p = bytes.data() + h.data_offset;
  for (std::size_t i = 0; i < out.values.size(); ++i) {
    if (want == DType::F32) {
      // Building the integer from single bytes gives the same value on any host byte order and
      // needs no alignment of p.
      std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      float f;
      std::memcpy(&f, &u, 4);
      out.values[i] = f;
    } else {
      std::uint64_t u = 0;
      for (int k = 7; k >= 0; --k) u = (u << 8) | p[k];
      double d;
      std::memcpy(&d, &u, 8);
      // Narrowing rounds to float precision, so 64-bit arrays lose digits here.
      out.values[i] = static_cast<float>(d);
    }
    p += item;
  }
  // Reorders column-major data. In a 2 x 3 array, element (0, 1) is stored at 1 * 2 + 0 = 2 and
  // moves to 0 * 3 + 1 = 1. One-dimensional data has the same layout in both orders.
  if (h.fortran && ndim == 2) {
    const std::size_t rows = h.shape[0], cols = h.shape[1];
    std::vector<float> rm(out.values.size());
    for (std::size_t c = 0; c < cols; ++c)
      for (std::size_t r = 0; r < rows; ++r) rm[r * cols + c] = out.values[c * rows + r];
    out.values.swap(rm);
  }
  return out;
}

// Tries 32-bit first and, if allowed, reads and decodes the entry again as 64-bit. A '<f4' array
// with the wrong number of dimensions fails the second try on its type, so the first error is
// reported; otherwise the second error stands.
ArrayData read_array(const std::filesystem::path& npz, const std::string& key, std::size_t ndim, bool allow_f64) {
  std::string first_error;
  try {
    return decode(read_entry(npz, key), DType::F32, ndim);
  } catch (const detail::EngineFailure& e) {
    if (!allow_f64) throw;
    first_error = e.what();
  }
  try {
    return decode(read_entry(npz, key), DType::F64, ndim);
  } catch (const detail::EngineFailure& e) {
    // A float32 array that is broken in some other way: its own error tells more.
    if (std::string_view(e.what()).find("dtype '<f4'") != std::string_view::npos) fail(first_error);
    throw;
  }
}

// Needs a shape of two dimensions, which read_array guarantees when called with ndim 2.
MatrixF to_matrix(ArrayData a) {
  MatrixF m;
  m.rows = static_cast<std::size_t>(a.shape[0]);
  m.cols = static_cast<std::size_t>(a.shape[1]);
  m.data = std::move(a.values);
  return m;
}

}  // namespace

Result<std::vector<float>> read_npz_vector(const std::filesystem::path& npz, const std::string& key) {
  return detail::guarded<std::vector<float>>([&] { return read_array(npz, key, 1, true).values; });
}
Result<MatrixF> read_npz_matrix(const std::filesystem::path& npz, const std::string& key) {
  return detail::guarded<MatrixF>([&] { return to_matrix(read_array(npz, key, 2, true)); });
}
// The _f32 readers refuse 64-bit arrays, while the two above convert them.
Result<std::vector<float>> read_npz_vector_f32(const std::filesystem::path& npz, const std::string& key) {
  return detail::guarded<std::vector<float>>([&] { return read_array(npz, key, 1, false).values; });
}
Result<MatrixF> read_npz_matrix_f32(const std::filesystem::path& npz, const std::string& key) {
  return detail::guarded<MatrixF>([&] { return to_matrix(read_array(npz, key, 2, false)); });
}

}  // namespace diarize
