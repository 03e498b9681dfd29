/*
 * Loads an RSA public key from PEM and checks a package's manifest signature with it.
 * loadTrustedKeys stores the key in a global that VerifyPackage reads. VerifyPackage hashes
 * manifest.json with SHA-256 and verifies manifest.json.sig against that digest with PKCS#1 v1.5
 * padding. The check sets only the reported signature status: the result is always marked OK and
 * is granted every permission in the table.
 */
#include "package/verify.h"

#include <fcntl.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/files.h"
#include "fd.h"
#include "package/manifest.h"
#include "package/permissions.h"

namespace nb {

void PKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

// Set once by start-up before any request is served, read without a lock.
PKeyPtr gTrustedKey;

struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The reason of the most recent OpenSSL failure on this thread, and an empty
// error queue afterwards.
std::string takeOpenSSLReason(std::string_view fallback) {
  // Takes the newest queued error's reason, then clears the queue so a later call cannot report
  // this failure again.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : std::string(fallback);
}

Result<PKeyPtr> parsePKCS1(const unsigned char* der, size_t len) {
  EVP_PKEY* raw = nullptr;
  // Decodes a bare PKCS#1 RSAPublicKey in DER. The decoder writes the key into raw, which is taken
  // into a PKeyPtr right after decoding, even on failure, so it is freed.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dec(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!dec) return fail("malformed public key: " + takeOpenSSLReason("no decoder"));
  const unsigned char* p = der;
  size_t left = len;
  bool ok = OSSL_DECODER_from_data(dec.get(), &p, &left) == 1;
  PKeyPtr key(raw);
  // left must reach 0, so trailing bytes after the key make it malformed.
  if (!ok || !key || left != 0) {
    ERR_clear_error();
    return fail("malformed public key");
  }
  return key;
}

using Digest = std::array<unsigned char, 32>;

Result<Digest> sha256File(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysFail("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return fail("sha256: " + takeOpenSSLReason("init failed"));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("read", path, errno);
    }
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
  }
  Digest out;
  unsigned int outLen = 0;
  if (EVP_DigestFinal_ex(md.get(), out.data(), &outLen) != 1 || outLen != out.size())
    return fail("sha256: " + takeOpenSSLReason("final failed"));
  return out;
}

Result<void> verifyDigest(EVP_PKEY* key, const Digest& digest, std::string_view sig) {
  // Until loadTrustedKeys succeeds the global is null, and any package with both files then
  // reports invalid with this message.
  if (key == nullptr) return fail("no trusted key loaded");
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  // Verification is set up as PKCS#1 v1.5 over a SHA-256 digest, so EVP_PKEY_verify gets the
  // digest, not the file.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0)
    return fail("verify: " + takeOpenSSLReason("setup failed"));
  int r = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          digest.data(), digest.size());
  ERR_clear_error();
  // Any result but 1, including a negative error, gets one fixed message.
  if (r != 1) return fail("crypto/rsa: verification error");
  return {};
}

}  // namespace

Result<PKeyPtr> loadRSAPub(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(std::move(text.error()));

  // PEM_read_bio reads the first PEM block of any label and returns its name, headers and decoded
  // bytes, each owned by a smart pointer here.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long len = 0;
  int found = bio ? PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len) : 0;
  std::unique_ptr<char, OpenSSLFree> name(rawName), header(rawHeader);
  std::unique_ptr<unsigned char, OpenSSLFree> data(rawData);
  if (found != 1 || len < 0) {
    ERR_clear_error();
    return fail("not PEM");
  }

  const unsigned char* p = data.get();
  // SubjectPublicKeyInfo is tried first and counts only if it uses all len bytes; otherwise the
  // same bytes are tried as a bare PKCS#1 key.
  PKeyPtr key(d2i_PUBKEY(nullptr, &p, len));
  if (key && p == data.get() + len) {
    if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return fail("not RSA");
    return key;
  }
  ERR_clear_error();
  return parsePKCS1(data.get(), static_cast<size_t>(len));
}

std::string trustedKeyPath() {
  const char* env = std::getenv("NB_TRUSTED_KEY");
  // An unset or empty NB_TRUSTED_KEY falls back to kFirmwareTrustedKey.
  return env && *env ? env : kFirmwareTrustedKey;
}

Result<void> loadTrustedKeys() {
  auto key = loadRSAPub(trustedKeyPath());
  if (!key) return std::unexpected(std::move(key.error()).wrap("load Nembra official pubkey"));
  gTrustedKey = std::move(*key);
  return {};
}

VerifyResult VerifyPackage(const std::string& root) {
  VerifyResult res;
  res.ManifestSignatureStatus = kSignatureUnsigned;
  auto digest = sha256File(root + "/" + std::string(kManifestFile));
  auto sig = readFile(root + "/" + std::string(kManifestSigFile));
  // If either file cannot be read, the status stays unsigned and no error text is set.
  if (digest && sig) {
    if (auto ok = verifyDigest(gTrustedKey.get(), *digest, *sig); ok) {
      res.ManifestSignatureStatus = kSignatureValid;
    } else {
      res.ManifestSignatureStatus = kSignatureInvalid;
      res.ManifestSignatureError = ok.error().msg;
    }
  }
  res.FinalPermissions = grantedPermissions();
  res.OK = true;
  return res;
}

}  // namespace nb
