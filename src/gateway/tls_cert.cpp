/*
 * Supplies the gateway's TLS certificate and private key, reusing the pair stored in a folder or
 * creating a self-signed one. ensure_gateway_tls_cert is the entry point: it decodes the stored
 * certificate, checks that the key belongs to it and returns both with a fingerprint. If a file is
 * missing or the two do not match, generate_pair makes a new pair, which is written before it is
 * returned. The fingerprint is taken over the DER bytes on both paths, so a fresh pair and the
 * same pair loaded later give the same value.
 */
#include "gateway/tls_cert.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "gateway/file_safety.hpp"
#include "gateway/util.hpp"

namespace corvane::gateway {

namespace {
constexpr const char* kLog = "app_lib::gateway::tls";

// Reports the oldest queued OpenSSL error and empties the rest of this thread's queue, so
// leftovers do not turn up in a later message.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The PEM texts are what gets stored; the DER form serves only to compute the fingerprint.
struct Generated {
  std::string cert_pem, key_pem, der;
};

// Fills in the certificate field by field, signs it, then exports it. Every field must be set
// before the signature, which covers them all.
Result<Generated> generate_pair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Error::failed(openssl_error());
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Error::failed(openssl_error());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  std::string serial = random_bytes(16);
  // Clears the top bit, for example 0xf3 becomes 0x73, so the number fits its 16 bytes in DER
  // without a leading zero byte to keep it positive.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  // Writes into the serial number the certificate already owns and returns that same pointer, so
  // sn must not be freed; only bn is ours.
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  if (!sn) return Error::failed(openssl_error());
  // Fixed, very wide dates make the validity independent of this computer's clock. The function
  // picks the encoding X.509 requires for each year.
  if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "19750101000000Z") ||
      !ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "40960101000000Z"))
    return Error::failed(openssl_error());
  // Points at the name inside the certificate, so the entry is added in place. The issuer is
  // copied from it afterwards, since both are equal in a self-signed certificate.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvane Pro gateway"),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  if (!san) return Error::failed(openssl_error());
  X509_add_ext(x.get(), san, -1);
  // X509_add_ext stored its own copy, so this one is released here.
  X509_EXTENSION_free(san);
  if (!X509_sign(x.get(), key.get(), EVP_sha256())) return Error::failed(openssl_error());

  Generated g;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free), kb(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is given, so the key text is unencrypted PEM.
  if (!PEM_write_bio_X509(cb.get(), x.get()) ||
      !PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return Error::failed(openssl_error());
  char* p = nullptr;
  // The pointer refers to memory owned by the BIO; the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(cb.get(), &p);
  g.cert_pem.assign(p, static_cast<std::size_t>(n));
  n = BIO_get_mem_data(kb.get(), &p);
  g.key_pem.assign(p, static_cast<std::size_t>(n));
  // Starting from null makes i2d_X509 allocate the buffer, which then has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  if (len <= 0) return Error::failed(openssl_error());
  g.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return g;
}

// Whether the key parses and belongs to the certificate.
bool pair_matches(const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                               BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                               BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                        EVP_PKEY_free);
  bool ok = x && k && X509_check_private_key(x.get(), k.get()) == 1;
  // A failed parse leaves entries in the error queue; without clearing them, a failure in a
  // following generate_pair could be reported with the wrong cause.
  ERR_clear_error();
  return ok;
}

// Value of a base64 character: 'A' is 0, 'b' is 27, '9' is 61. The padding sign also gives -1, so
// callers must handle it first.
int b64val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

TlsPaths gateway_tls_paths(const std::filesystem::path& dir) {
  return {dir / "gateway-cert.pem", dir / "gateway-key.pem"};
}

// Hashes the DER bytes and not the PEM text, so line breaks or text around the block do not change
// the result.
std::string certificate_fingerprint(std::string_view der) { return sha256_hex(der); }

// Decodes the first PEM block only and ignores text before it. The label after BEGIN is not
// compared, and a block that runs to the end of the text without an END line is accepted.
Result<std::string> decode_pem_body(std::string_view pem) {
  std::string body;
  bool in_block = false, found = false;
  std::size_t start = 0;
  // Allows start to equal the size, which happens after a final newline; that pass sees an empty
  // line and ends the loop.
  while (start <= pem.size()) {
    auto nl = pem.find('\n', start);
    std::string_view line = pem.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!in_block) {
      if (line.rfind("-----BEGIN", 0) == 0) in_block = true;
    } else {
      if (line.rfind("-----END", 0) == 0) break;
      if (line.rfind("-----BEGIN", 0) != 0) {
        body += line;
        if (!line.empty()) found = true;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!found) return Error::invalid("no PEM body found");
  // Standard base64 with canonical padding.
  auto bad = [](std::string why) { return Error::invalid("failed to base64-decode PEM body: " + why); };
  if (body.size() % 4 != 0) return bad("invalid length");
  std::string out;
  // Four characters yield up to three bytes: "TWE=" has values 19, 22, 4 and one pad, making
  // 0x4d6100, of which the first two bytes, "Ma", are kept.
  for (std::size_t i = 0; i < body.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = body[i + k];
      if (c == '=') {
        // Padding may stand only in the last group and only in its third or fourth place.
        if (i + 4 != body.size() || k < 2) return bad("invalid padding");
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return bad("invalid padding");
        v[k] = b64val(c);
        if (v[k] < 0) return bad(std::string("invalid byte '") + c + "' at offset " + std::to_string(i + k));
      }
    }
    unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xff));
    // The bits that padding leaves unused must be zero. "TWF=" would decode to the same two bytes
    // as "TWE=", but its third value is 5, whose low two bits are 01, so it is refused.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xf))) return bad("non-canonical padding");
  }
  return out;
}

Result<GatewayTlsMaterial> ensure_gateway_tls_cert(const std::filesystem::path& dir) {
  auto paths = gateway_tls_paths(dir);
  std::error_code ec;
  // Both files must exist; if one is missing, a new pair replaces whichever remains.
  if (std::filesystem::exists(paths.cert, ec) && std::filesystem::exists(paths.key, ec)) {
    auto cert_text = read_file(paths.cert);
    // A file that exists but cannot be read ends in an error and does not lead to a new pair, so a
    // passing read problem does not change the fingerprint.
    if (!cert_text) return Error::io("failed to read gateway-cert.pem: " + cert_text.error().message);
    auto key_text = read_file(paths.key);
    if (!key_text) return Error::io("failed to read gateway-key.pem: " + key_text.error().message);
    std::string cert = std::move(*cert_text), key = std::move(*key_text);
    CORVANE_TRY(der, decode_pem_body(cert));
    if (pair_matches(cert, key))
      return GatewayTlsMaterial{std::move(cert), std::move(key), certificate_fingerprint(der)};
    // A pair left mismatched (or unreadable) would keep the LAN listener down;
    // replace both files together.
    CV_WARN(kLog, "gateway: the LAN certificate and key do not belong together; generating a new pair");
  }
  auto gen = generate_pair();
  if (!gen) return Error::failed("failed to generate self-signed cert: " + gen.error().message);
  auto& g = *gen;
  CORVANE_CHECK(write_owner_only_pair(paths.key, g.key_pem, paths.cert, g.cert_pem));
  return GatewayTlsMaterial{g.cert_pem, g.key_pem, certificate_fingerprint(g.der)};
}

}  // namespace corvane::gateway
