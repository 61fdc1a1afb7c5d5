/*
 * Turns short texts into sealed, prefixed base64 strings and back, using one AES-256-GCM key per
 * object. Sealing and opening both get the key from Impl::load, which caches it under a mutex
 * after the first successful read; only sealing may bring a new key file into being. The file
 * helpers at the top read the key strictly or publish a fresh one atomically, so writers racing
 * for the same path end up with the same key. Failures travel as Result values, and decrypted text
 * leaves only after its tag has been verified.
 */
#include "core/secret_seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/paths.hpp"

namespace corvane {

namespace {

// These three sizes fix both the key file's length and the layout of stored values; changing one
// makes existing files or values unreadable.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Bound into every tag, so a value sealed for another purpose never opens here.
constexpr std::string_view kAad = "corvane.secret.v1";

using Key = std::array<unsigned char, kKeyBytes>;

// Owns one descriptor and closes it on every return path; copying is barred because two owners
// would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  explicit operator bool() const { return fd >= 0; }
};

// The allocation may yield null, so users test `p` before the first cipher call; freeing null does
// nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

std::string os_error(int err) { return std::strerror(err); }

std::string base64_encode(const std::string& bytes) {
  // Four characters for each started group of three bytes: 28 bytes give 4 * (30 / 3) = 40.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, and
  // leaves it out of the count it returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock tolerates surrounding whitespace, so the alphabet is checked first to keep
  // such variants out.
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. For 40 characters ending in "==" it
  // returns 30, and taking off pad = 2 leaves the real 28.
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Reports each failure as Unavailable, the kind load() tests before it considers creating a key.
// O_NOFOLLOW refuses a key path whose last component is a symbolic link.
Result<Key> read_key(const std::filesystem::path& file) {
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (!in) {
    int err = errno;
    if (err == ENOENT) return Error::unavailable("the key file " + file.string() + " is missing");
    return Error::unavailable("cannot read the key file " + file.string() + ": " + os_error(err));
  }
  Key key{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
  // the key is full, the file ends or a real error occurs.
  while (got < key.size()) {
    ssize_t n = ::read(in.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The file must hold exactly 32 bytes: a 33rd byte is as much a sign of damage as a short file.
  unsigned char extra = 0;
  if (got != key.size() || ::read(in.fd, &extra, 1) != 0)
    return Error::unavailable("the key file " + file.string() + " is damaged");
  return key;
}

// Creates the key file unless another writer got there first; either way
// answers the key the file holds. The file appears whole (link of a fully
// written, synced temporary) and is owner-only before any byte is written.
Result<Key> create_key(const std::filesystem::path& file) {
  if (auto dir = create_private_dirs(file.parent_path()); !dir)
    return Error::io("cannot create " + file.parent_path().string() + ": " + dir.error().message);
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Error::failed("no random bytes for a new key");
  std::array<unsigned char, 8> tag{};
  RAND_bytes(tag.data(), static_cast<int>(tag.size()));
  std::string suffix;
  // Only the low four bits of each byte are used, so eight bytes become eight hex digits.
  for (unsigned char b : tag) suffix += "0123456789abcdef"[b & 0xf];
  auto temp = file.parent_path() / ("." + file.filename().string() + "." + suffix + ".tmp");
  {
    // O_EXCL refuses a name that already exists, so two writers never share a temporary. The
    // enclosing block closes the descriptor before the file is linked.
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (!out) return Error::io("cannot create " + temp.string() + ": " + os_error(errno));
    std::size_t put = 0;
    while (put < key.size()) {
      ssize_t n = ::write(out.fd, key.data() + put, key.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return Error::io("cannot write " + temp.string() + ": " + os_error(e));
      }
      put += static_cast<std::size_t>(n);
    }
    // The contents must reach the disk before the final name exists, or a crash could leave a key
    // file with missing bytes.
    if (::fsync(out.fd) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return Error::io("cannot sync " + temp.string() + ": " + os_error(e));
    }
  }
  // link() fails with EEXIST where rename() would replace the target, so a key that another writer
  // published first is kept and read back below.
  int rc = ::link(temp.c_str(), file.c_str());
  // Saved at once, because the unlink that follows may overwrite errno.
  int link_err = errno;
  ::unlink(temp.c_str());
  if (rc != 0) {
    if (link_err == EEXIST) return read_key(file);
    return Error::io("cannot create " + file.string() + ": " + os_error(link_err));
  }
  // Syncing the folder makes the new name itself durable; this is best effort, and the key is
  // returned either way.
  Fd dir{::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir) ::fsync(dir.fd);
  return key;
}

}  // namespace

struct SecretSeal::Impl {
  std::filesystem::path file;
  mutable std::mutex mu;
  mutable std::optional<Key> key;  // guarded by mu

  // The lock is held through the file work, so threads sharing this object read or create the key
  // once. Failures are not cached: a later call tries the file again.
  Result<Key> load(bool create) const {
    std::lock_guard lk(mu);
    if (key) return *key;
    auto k = read_key(file);
    if (!k && create && k.error().is(ErrorKind::Unavailable)) {
      std::error_code ec;
      // A damaged key file still exists and is therefore left in place; replacing it would make
      // everything sealed under the old key impossible to open.
      if (!std::filesystem::exists(file, ec)) k = create_key(file);
    }
    if (!k) return k.error();
    key = *k;
    return *k;
  }
};

// Only the path is built here; the disk is first touched when a key is needed.
SecretSeal::SecretSeal(std::filesystem::path app_data_dir) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(app_data_dir) / kSealKeyFile;
}
// Defined here because unique_ptr needs the complete Impl to destroy it.
SecretSeal::~SecretSeal() = default;

const std::filesystem::path& SecretSeal::key_file() const { return impl_->file; }

// substr clamps to the text's length, so shorter or empty input simply compares unequal.
bool SecretSeal::is_sealed(std::string_view stored) { return stored.substr(0, kSealPrefix.size()) == kSealPrefix; }

Result<std::string> SecretSeal::seal(std::string_view plain) const {
  CORVANE_TRY(key, impl_->load(/*create=*/true));
  // GCM loses its protection if a nonce repeats under the same key, so each call draws a fresh one
  // and stores it with the value.
  std::array<unsigned char, kNonceBytes> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    return Error::failed("no random bytes for a nonce");
  CipherCtx ctx;
  std::string blob(nonce.begin(), nonce.end());
  // GCM ciphertext is as long as its plaintext: 20 bytes of input make 12 + 20 + 16 = 48, which
  // becomes 64 base64 characters after the prefix.
  blob.resize(kNonceBytes + plain.size() + kTagBytes);
  auto* out = reinterpret_cast<unsigned char*>(blob.data()) + kNonceBytes;
  int len = 0, fin = 0;
  // The update with a null output feeds kAad into the tag without producing ciphertext. The tag
  // can be fetched only after the final step.
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.p, out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out + plain.size()) != 1)
    return Error::failed("sealing failed");
  return std::string(kSealPrefix) + base64_encode(blob);
}

Result<std::string> SecretSeal::open(std::string_view stored) const {
  if (!is_sealed(stored)) return std::string(stored);
  const Error altered =
      Error::invalid("a stored secret cannot be decrypted (it was altered or sealed under another key)");
  auto blob = base64_decode(stored.substr(kSealPrefix.size()));
  // This bound also keeps the subtraction for `n` from wrapping: exactly 28 bytes gives n = 0, and
  // anything shorter is refused before the key is loaded.
  if (!blob || blob->size() < kNonceBytes + kTagBytes) return altered;
  // A newly made key could not open an existing value, so a missing key file is reported and not
  // replaced.
  CORVANE_TRY(key, impl_->load(/*create=*/false));
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob->data());
  const std::size_t n = blob->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  std::array<unsigned char, kTagBytes> tag{};
  std::memcpy(tag.data(), bytes + kNonceBytes + n, kTagBytes);
  CipherCtx ctx;
  int len = 0, fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The final step compares the tag, which must be set before it. Until it succeeds the bytes in
  // `plain` are unverified, so every failure returns the same error without them.
  if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.p, out, &len, bytes + kNonceBytes, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, out + len, &fin) != 1)
    return altered;
  return plain;
}

}  // namespace corvane
