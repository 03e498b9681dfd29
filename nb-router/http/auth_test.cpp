/*
 * Runs the auth middleware against a table of Authorization headers. It checks that the wrapped
 * handler runs only for the right credentials and that every refusal carries 401, the challenge
 * and plain-text headers.
 */
#include <gtest/gtest.h>

#include "http/auth.h"

namespace nb {
namespace {

struct AuthCase {
  const char* name;
  std::string header;
  bool passes;
};

class AuthTest : public ::testing::TestWithParam<AuthCase> {};

// admin:s3cret:x is "YWRtaW46czNjcmV0Ong="; admin:s3cret is "YWRtaW46czNjcmV0".
TEST_P(AuthTest, OnlyThePanelCredentialsPass) {
  bool reached = false;
  // The password contains a colon to show that only the first colon separates user from password.
  Handler h = requireBasicAuth("admin", "s3cret:x", [&](const Request&, Reply& r) {
    reached = true;
    r.body = "inside";
  });
  Request req;
  req.path = "/favicon.ico";
  // An empty header in a row means the request carries none. The lowercase name shows that header
  // lookup ignores case.
  if (!GetParam().header.empty()) req.headers.emplace_back("authorization", GetParam().header);
  Reply reply;
  h(req, reply);
  EXPECT_EQ(reached, GetParam().passes);
  if (GetParam().passes) return;
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "Unauthorized\n");
  EXPECT_EQ(reply.header("WWW-Authenticate"), "Basic realm=\"Nembra Pellucor\"");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
}

// The unpadded row fails, so the decoder insists on padding. schemeNoBlank is shorter than the
// prefix and fails the length check, while onlyScheme leaves nothing after it.
INSTANTIATE_TEST_SUITE_P(
    Headers, AuthTest,
    ::testing::Values(AuthCase{"right", "Basic YWRtaW46czNjcmV0Ong=", true},
                      AuthCase{"schemeCaseInsensitive", "bAsIc YWRtaW46czNjcmV0Ong=", true},
                      AuthCase{"missing", "", false},
                      AuthCase{"wrongPassword", "Basic YWRtaW46czNjcmV0", false},
                      AuthCase{"userCaseDiffers", "Basic QWRtaW46czNjcmV0Ong=", false},
                      AuthCase{"bearer", "Bearer YWRtaW46czNjcmV0Ong=", false},
                      AuthCase{"badBase64", "Basic !!!!", false},
                      AuthCase{"unpadded", "Basic YWRtaW46czNjcmV0Ong", false},
                      AuthCase{"noColon", "Basic YWRtaW4=", false},
                      AuthCase{"onlyScheme", "Basic ", false},
                      AuthCase{"schemeNoBlank", "Basic", false}),
    [](const auto& info) { return info.param.name; });

// Exercises the parser alone: everything after the first colon is the password.
TEST(Auth, PasswordMayHoldColons) {
  auto c = parseBasicAuth("Basic YWRtaW46czNjcmV0Ong=");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "admin");
  EXPECT_EQ(c->pass, "s3cret:x");
}

}  // namespace
}  // namespace nb
