// The manifest signature check against the app market's trusted key.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace nb {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The router firmware's copy of the app market's signing key.
inline constexpr const char* kFirmwareTrustedKey = "/etc/ssl/default/appmarket_plugin_sign_public.pem";

inline constexpr std::string_view kSignatureUnsigned = "unsigned";
inline constexpr std::string_view kSignatureValid = "valid";
inline constexpr std::string_view kSignatureInvalid = "invalid";

struct VerifyResult {
  bool OK = false;
  std::string ManifestSignatureStatus;
  std::string ManifestSignatureError;  // set only when the status is "invalid"
  std::vector<std::string> FinalPermissions;
  std::vector<std::string> UnmetPermissions;
  std::vector<std::string> Errors;
};

// An RSA public key from the first PEM block of the file at path, whatever
// its label: SubjectPublicKeyInfo first, else PKCS #1. Errors: the read
// failure as it is, "not PEM", "not RSA", or the PKCS #1 parser's error.
Result<PKeyPtr> loadRSAPub(const std::string& path);

// NB_TRUSTED_KEY when set and non-empty, else the firmware's key file.
std::string trustedKeyPath();

// Loads the trusted key that every later check uses; on failure
// "load Nembra official pubkey: <error>". Start-up calls it once, before any
// verification can run; a later call replaces the key and is for tests only.
Result<void> loadTrustedKeys();

// Checks <root>/manifest.json against <root>/manifest.json.sig (raw RSA
// PKCS #1 v1.5 signature over its SHA-256). Never fails: a missing file gives
// "unsigned", a bad signature "invalid" with the check's error text. Every
// package is granted every permission of the tier table.
VerifyResult VerifyPackage(const std::string& root);

}  // namespace nb
