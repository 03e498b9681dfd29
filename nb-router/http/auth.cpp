/*
 * Wraps a handler so that a request passes only when its Authorization header carries basic
 * credentials matching the configured user and password. Any other request gets a 401 with a
 * challenge header.
 */
#include "http/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/base64.h"

namespace nb {

std::optional<BasicCredentials> parseBasicAuth(std::string_view header) {
  constexpr std::string_view kPrefix = "Basic ";
  // The scheme match ignores case and requires the blank, so "Basic" alone and "Bearer ..." fail.
  if (header.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != std::tolower(static_cast<unsigned char>(kPrefix[i])))
      return std::nullopt;
  auto decoded = base64Decode(header.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // The split is at the first colon, so the password may itself contain colons.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Hashing first makes the comparison independent of the lengths too.
  unsigned char ha[SHA256_DIGEST_LENGTH], hb[SHA256_DIGEST_LENGTH];
  // Comparing fixed-size digests with CRYPTO_memcmp keeps the time independent of where the inputs
  // differ and of whether their lengths differ.
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), ha);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), hb);
  return CRYPTO_memcmp(ha, hb, sizeof ha) == 0;
}

Handler requireBasicAuth(std::string user, std::string pass, Handler next) {
  return [user = std::move(user), pass = std::move(pass), next = std::move(next)](const Request& req,
                                                                                  Reply& reply) {
    if (auto c = parseBasicAuth(req.header("Authorization"))) {
      // Both comparisons run before either result is used, so a wrong user costs the same work as
      // a wrong password.
      bool userOk = constantTimeEqual(c->user, user);
      bool passOk = constantTimeEqual(c->pass, pass);
      if (userOk & passOk) {
        next(req, reply);
        return;
      }
    }
    reply.setHeader("WWW-Authenticate", "Basic realm=\"Nembra Pellucor\"");
    replyText(reply, 401, "Unauthorized\n");
  };
}

}  // namespace nb
