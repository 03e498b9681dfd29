/*
 * Tests the package signature check: loading an RSA public key from PEM text, choosing the
 * trusted-key path, and classifying a package as valid, unsigned or invalid. Three keys are
 * generated once per suite and shared by every test: the signer, a second RSA key and an EC key.
 * Each test gets a fresh temporary directory and has NB_TRUSTED_KEY put back afterwards, because
 * trust() and the path test change it and loadTrustedKeys picks up the key file it names.
 * Table-driven cases write their input into the directory and run it through the function under
 * test under a trace label.
 */
#include "package/verify.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "core/base64.h"
#include "core/files.h"
#include "package/permissions.h"

namespace nb {
namespace {

namespace fs = std::filesystem;

// Only "RSA" selects a 2048-bit RSA key; any other type string yields a P-256 EC key, which the
// tests use as the non-RSA case.
PKeyPtr genKey(const char* type) {
  if (std::string_view(type) == "RSA") return PKeyPtr(EVP_RSA_gen(2048));
  return PKeyPtr(EVP_EC_gen("P-256"));
}

// The public half of key as PEM: "spki" gives "PUBLIC KEY", "pkcs1" gives
// "RSA PUBLIC KEY".
std::string publicPem(EVP_PKEY* key, const char* structure) {
  // The encoder allocates the output buffer itself; it is copied into the string and released with
  // OPENSSL_free, so the caller owns only the std::string.
  OSSL_ENCODER_CTX* enc =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(enc, &data, &len), 1);
  OSSL_ENCODER_CTX_free(enc);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// For an RSA key the default EVP padding is PKCS #1 v1.5, so this yields the raw binary signature
// over the SHA-256 of msg that the header describes for manifest.json.sig.
std::string sign(EVP_PKEY* key, std::string_view msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  // The first call, with a null buffer, only reports the maximum signature length; the second
  // writes the signature and may lower len, hence the resize below.
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                           msg.size()),
            1);
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

std::string base64(std::string_view raw) {
  // Room for 4 characters per started 3-byte group plus the NUL that EVP_EncodeBlock writes: 15
  // bytes give 4*5+1 = 21, and the returned 20 trims the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class VerifyTest : public ::testing::Test {
 protected:
  // The keys are made once for the whole suite and released into raw pointers that
  // TearDownTestSuite frees, so every test compares against the same signer.
  static void SetUpTestSuite() {
    signer_ = genKey("RSA").release();
    other_ = genKey("RSA").release();
    ec_ = genKey("EC").release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(signer_);
    EVP_PKEY_free(other_);
    EVP_PKEY_free(ec_);
  }
  void SetUp() override {
    char tmpl[] = "/tmp/nb-verify-test-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place; dir_ copies the result before tmpl goes out of
    // scope.
    dir_ = mkdtemp(tmpl);
    // Remembers the caller's NB_TRUSTED_KEY, or that it was unset, so TearDown restores exactly
    // that state.
    const char* old = getenv("NB_TRUSTED_KEY");
    oldEnv_ = old ? std::optional<std::string>(old) : std::nullopt;
  }
  void TearDown() override {
    if (oldEnv_) {
      setenv("NB_TRUSTED_KEY", oldEnv_->c_str(), 1);
    } else {
      unsetenv("NB_TRUSTED_KEY");
    }
    fs::remove_all(dir_);
  }
  std::string put(const std::string& rel, std::string_view data) {
    std::string path = dir_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(writeFileAtomic(path, data, 0644));
    return path;
  }
  // Writes pem as trusted.pem in the temp dir, points NB_TRUSTED_KEY at it and reloads the trusted
  // key; a failed ASSERT here ends only this helper, not the calling test.
  void trust(const std::string& pem) {
    setenv("NB_TRUSTED_KEY", put("trusted.pem", pem).c_str(), 1);
    auto r = loadTrustedKeys();
    ASSERT_TRUE(r) << r.error().msg;
  }

  static EVP_PKEY* signer_;
  static EVP_PKEY* other_;
  static EVP_PKEY* ec_;
  std::string dir_;
  std::optional<std::string> oldEnv_;
};
EVP_PKEY* VerifyTest::signer_ = nullptr;
EVP_PKEY* VerifyTest::other_ = nullptr;
EVP_PKEY* VerifyTest::ec_ = nullptr;

TEST_F(VerifyTest, LoadRSAPub) {
  const std::string spki = publicPem(signer_, "SubjectPublicKeyInfo");
  const std::string pkcs1 = publicPem(signer_, "type-specific");
  ASSERT_TRUE(spki.starts_with("-----BEGIN PUBLIC KEY-----\n")) << spki;
  ASSERT_TRUE(pkcs1.starts_with("-----BEGIN RSA PUBLIC KEY-----\n")) << pkcs1;
  auto relabel = [](std::string pem, const std::string& from, const std::string& to) {
    // Replaces every occurrence, so both the BEGIN and the END line get the new label.
    for (size_t at; (at = pem.find(from)) != std::string::npos;) pem.replace(at, from.size(), to);
    return pem;
  };
  // The body of a PEM block with its base64 text damaged.
  std::string badBody = spki;
  // Overwrites the first 8 body characters after the BEGIN line with '!', which is outside the
  // base64 alphabet.
  badBody.replace(badBody.find('\n') + 1, 8, "!!!!!!!!");
  // Well-formed PEM whose body decodes to 15 plain bytes, so the PEM step succeeds and only the
  // key parser fails.
  std::string notAKey = "-----BEGIN PUBLIC KEY-----\n" + base64("just some bytes") +
                        "\n-----END PUBLIC KEY-----\n";

  struct Case {
    std::string label, text, error;  // error empty: loads the signer's key
  } cases[] = {
      {"SubjectPublicKeyInfo", spki, ""},
      {"PKCS #1", pkcs1, ""},
      {"text around the block", "issued by the app market\n" + spki + "trailer\n", ""},
      {"label not checked", relabel(spki, "PUBLIC KEY", "CERTIFICATE"), ""},
      {"PKCS #1 under another label", relabel(pkcs1, "RSA PUBLIC KEY", "KEY"), ""},
      {"only the first block counts", spki + publicPem(ec_, "SubjectPublicKeyInfo"), ""},
      {"EC key", publicPem(ec_, "SubjectPublicKeyInfo"), "not RSA"},
      {"EC key first", publicPem(ec_, "SubjectPublicKeyInfo") + spki, "not RSA"},
      {"garbage", "this is not a key\n", "not PEM"},
      {"empty", "", "not PEM"},
      {"raw DER", std::string("\x30\x82\x01\x22", 4), "not PEM"},
      {"damaged base64", badBody, "not PEM"},
      {"block that holds no key", notAKey, "malformed public key"},
  };
  // Each case overwrites the same key.pem; success means the loaded key equals the signer's public
  // key, not merely that parsing passed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto key = loadRSAPub(put("key.pem", c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().msg, c.error);
      continue;
    }
    ASSERT_TRUE(key) << key.error().msg;
    EXPECT_EQ(EVP_PKEY_eq(key->get(), signer_), 1);
  }

  // A missing file surfaces the open error unchanged, with the path and the system's error text.
  auto missing = loadRSAPub(dir_ + "/none.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "open " + dir_ + "/none.pem: No such file or directory");
}

TEST_F(VerifyTest, TrustedKeyPathAndLoadError) {
  // Both an unset and an empty variable fall back to the firmware path.
  unsetenv("NB_TRUSTED_KEY");
  EXPECT_EQ(trustedKeyPath(), "/etc/ssl/default/appmarket_plugin_sign_public.pem");
  setenv("NB_TRUSTED_KEY", "", 1);
  EXPECT_EQ(trustedKeyPath(), "/etc/ssl/default/appmarket_plugin_sign_public.pem");

  setenv("NB_TRUSTED_KEY", (dir_ + "/none.pem").c_str(), 1);
  auto r = loadTrustedKeys();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg,
            "load Nembra official pubkey: open " + dir_ + "/none.pem: No such file or directory");
  setenv("NB_TRUSTED_KEY", put("ec.pem", publicPem(ec_, "SubjectPublicKeyInfo")).c_str(), 1);
  r = loadTrustedKeys();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "load Nembra official pubkey: not RSA");
}

TEST_F(VerifyTest, VerifyPackage) {
  const std::string manifest = R"({"id":"demo","version":"1.0"})";
  const std::string good = sign(signer_, manifest);
  std::string changed = manifest;
  // Index 8 is the 'e' of "demo", so the changed manifest reads "dDmo": one byte differs while the
  // old signature is kept.
  changed[8] = 'D';

  struct Case {
    std::string label;
    std::optional<std::string> manifest, sig;
    std::string status, error;
  } cases[] = {
      {"valid", manifest, good, "valid", ""},
      {"no signature", manifest, std::nullopt, "unsigned", ""},
      {"signature without manifest", std::nullopt, good, "unsigned", ""},
      {"manifest changed by one byte", changed, good, "invalid", "crypto/rsa: verification error"},
      {"signed by another key", manifest, sign(other_, manifest), "invalid",
       "crypto/rsa: verification error"},
      {"signature as base64 text", manifest, base64(good), "invalid", "crypto/rsa: verification error"},
      {"empty signature", manifest, "", "invalid", "crypto/rsa: verification error"},
      {"truncated signature", manifest, good.substr(0, good.size() - 1), "invalid",
       "crypto/rsa: verification error"},
  };
  // Every case runs once per trusted-key encoding, SPKI and then PKCS #1, showing both encodings
  // give the same outcomes.
  for (const char* format : {"SubjectPublicKeyInfo", "type-specific"}) {
    trust(publicPem(signer_, format));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(format) + ": " + c.label);
      const std::string root = dir_ + "/pkg";
      // The package directory is rebuilt per case so a file from the previous case cannot carry
      // over; an empty optional leaves that file out.
      fs::remove_all(root);
      fs::create_directory(root);
      if (c.manifest) put("pkg/manifest.json", *c.manifest);
      if (c.sig) put("pkg/manifest.json.sig", *c.sig);
      VerifyResult r = VerifyPackage(root);
      // OK holds and no errors or unmet permissions appear even for an invalid signature; only the
      // status and error fields carry the outcome.
      EXPECT_TRUE(r.OK);
      EXPECT_EQ(r.ManifestSignatureStatus, c.status);
      EXPECT_EQ(r.ManifestSignatureError, c.error);
      EXPECT_TRUE(r.UnmetPermissions.empty());
      EXPECT_TRUE(r.Errors.empty());
    }
  }
}

TEST_F(VerifyTest, EveryPackageGetsEveryPermission) {
  // The manifest asks for one known permission and one unknown name, yet the grant is exactly the
  // full table, whose size is pinned at 15.
  put("pkg/manifest.json", R"({"version":"1","permissions":["shell","made-up"]})");
  VerifyResult r = VerifyPackage(dir_ + "/pkg");
  std::vector<std::string> granted = r.FinalPermissions;
  std::sort(granted.begin(), granted.end());
  std::vector<std::string> table;
  for (const auto& p : permissionTable()) table.emplace_back(p.name);
  std::sort(table.begin(), table.end());
  EXPECT_EQ(granted, table);
  EXPECT_EQ(granted.size(), 15u);
}

}  // namespace
}  // namespace nb
