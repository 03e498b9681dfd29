/*
 * Checks validateRemotePackageURL against a table of URLs. The table covers scheme and host
 * syntax, the path suffix after decoding, and loopback, private, link-local and multicast
 * addresses. Each row names the expected message, or none if the URL should be accepted. A second
 * test checks the parts an accepted URL is split into. Accepted hosts come from the documentation
 * ranges, so no real host is involved.
 */
#include "remote/remote_url.h"

#include <gtest/gtest.h>

namespace nb {
namespace {

// Only address literals here: names are resolved inside the test's own
// network namespace (download_test.cpp), never on the machine.
struct UrlCase {
  const char* url;
  // Compared against the returned error message, so it must be one of the kMsg texts.
  std::string_view error;  // empty: accepted
};

// Decoding failures such as "%zz", or a "%2" at the end, count as invalid URLs, not bad paths.
// Shorthand forms like "127.1" and "0x7f000001" still resolve to loopback and are refused.
const UrlCase kUrls[] = {
    // scheme and host
    {"ftp://198.51.100.10/a.npkg", kMsgInvalidURL},
    {"file:///tmp/a.npkg", kMsgInvalidURL},
    {"gopher://198.51.100.10/a.npkg", kMsgInvalidURL},
    {"http:///a.npkg", kMsgInvalidURL},
    {"http://:80/a.npkg", kMsgInvalidURL},
    {"http:/a.npkg", kMsgInvalidURL},
    {"http:a.npkg", kMsgInvalidURL},
    {"http://user@/a.npkg", kMsgInvalidURL},
    {"http://?x=a.npkg", kMsgInvalidURL},
    {"not a url", kMsgInvalidURL},
    {"/relative/a.npkg", kMsgInvalidURL},
    {"", kMsgInvalidURL},
    {"HTTP://198.51.100.10/a.npkg", {}},
    {"hTTpS://198.51.100.10/a.npkg", {}},
    // path, decoded and compared in lower case
    {"https://198.51.100.10/pkg/App.NPKG", {}},
    {"https://198.51.100.10/x.TAR.GZ", {}},
    {"https://198.51.100.10/x.nbpkg", kMsgBadPackagePath},
    {"https://198.51.100.10/x.tgz", kMsgBadPackagePath},
    {"https://198.51.100.10/x.zip", kMsgBadPackagePath},
    {"https://198.51.100.10/x.npkg/", kMsgBadPackagePath},
    {"https://198.51.100.10/", kMsgBadPackagePath},
    {"https://198.51.100.10/download?file=x.npkg", kMsgBadPackagePath},
    {"https://198.51.100.10/x.npkg?from=panel", {}},
    {"https://198.51.100.10/x.npkg#frag", {}},
    {"https://198.51.100.10/x%2Enpkg", {}},
    {"https://198.51.100.10/x%2etar%2EGZ", {}},
    {"https://198.51.100.10/x.npkg%3Fq", kMsgBadPackagePath},
    {"https://198.51.100.10/x.npkg%00", kMsgBadPackagePath},
    {"https://198.51.100.10/x%zz.npkg", kMsgInvalidURL},
    {"https://198.51.100.10/x.npkg%2", kMsgInvalidURL},
    // addresses
    {"http://127.0.0.1/x.npkg", kMsgRefusedAddress},
    {"http://127.1/x.npkg", kMsgRefusedAddress},
    {"http://0x7f000001/x.npkg", kMsgRefusedAddress},
    {"http://[::1]:8080/x.npkg", kMsgRefusedAddress},
    {"http://[::ffff:192.168.1.1]/x.npkg", kMsgRefusedAddress},
    {"http://192.168.1.10/x.npkg", kMsgRefusedAddress},
    {"http://10.0.0.1/x.npkg", kMsgRefusedAddress},
    {"http://172.20.0.1/x.npkg", kMsgRefusedAddress},
    {"http://0.0.0.0/x.npkg", kMsgRefusedAddress},
    {"http://169.254.169.254/x.npkg", kMsgRefusedAddress},
    {"http://[fe80::1]/x.npkg", kMsgRefusedAddress},
    {"http://[fd00::5]/x.npkg", kMsgRefusedAddress},
    {"http://224.0.0.1/x.npkg", kMsgRefusedAddress},
    {"http://[2001:db8::1]/x.npkg", {}},
    {"http://203.0.113.5:8080/x.npkg", {}},
};

TEST(ValidateRemotePackageURL, Table) {
  for (const auto& c : kUrls) {
    auto r = validateRemotePackageURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << (r ? "" : r.error().msg);
    } else {
      // ASSERT stops the test here, because reading r.error() from an accepted result would be
      // wrong.
      ASSERT_FALSE(r) << c.url << " accepted";
      EXPECT_EQ(r.error().msg, c.error) << c.url;
    }
  }
}

TEST(ValidateRemotePackageURL, PartsOfAnAcceptedURL) {
  // Userinfo, port and query are all present: the path is decoded, the scheme is lowercased and
  // the port is dropped from host.
  auto r = validateRemotePackageURL("HTTP://user:pw@198.51.100.10:8080/a/My%20App.npkg?x=1");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->scheme, "http");
  EXPECT_EQ(r->host, "198.51.100.10");
  EXPECT_EQ(r->path, "/a/My App.npkg");
  EXPECT_EQ(r->lastPathElement(), "My App.npkg");
  // The text keeps userinfo, port, query and the "%20" escape, changing only the scheme's case.
  EXPECT_EQ(r->text, "http://user:pw@198.51.100.10:8080/a/My%20App.npkg?x=1");
  EXPECT_EQ(r->addresses, std::vector<std::string>{"198.51.100.10"});

  auto v6 = validateRemotePackageURL("https://[2001:db8::1]/p.tar.gz");
  ASSERT_TRUE(v6) << v6.error().msg;
  EXPECT_EQ(v6->host, "2001:db8::1");
  EXPECT_EQ(v6->lastPathElement(), "p.tar.gz");
}

}  // namespace
}  // namespace nb
