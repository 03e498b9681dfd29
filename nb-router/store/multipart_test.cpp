/*
 * Tests MultipartReader on whole bodies fed in small pieces, so delimiters, headers and padding
 * arrive split across reads. It checks the exact error message for each kind of broken body, and
 * also tests multipartBoundary and acceptedPackageName.
 */
#include "store/multipart.h"

#include <gtest/gtest.h>

#include "store/handlers.h"

namespace nb {
namespace {

using namespace std::string_literals;

// Feeds body to the reader in pieces of at most step bytes, to catch
// delimiters split across reads.
BodyRead feeder(std::string body, size_t step) {
  // The lambda is not mutable, so the read position sits behind a shared_ptr that the const call
  // operator can still advance.
  auto pos = std::make_shared<size_t>(0);
  return [body = std::move(body), step, pos](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min({len, step, body.size() - *pos});
    body.copy(buf, n, *pos);
    *pos += n;
    return n;
  };
}

struct Parsed {
  std::vector<std::pair<MultipartPart, std::string>> parts;
  std::optional<std::string> error;
};

Parsed parseAll(const std::string& body, size_t step, uint64_t limit = 1 << 20) {
  Parsed out;
  // Every body in these tests uses the boundary XyZ.
  MultipartReader mr("XyZ", feeder(body, step), limit);
  for (;;) {
    auto p = mr.nextPart();
    if (!p) {
      out.error = p.error().msg;
      return out;
    }
    if (!*p) return out;
    std::string data;
    // A 7-byte buffer makes even short parts take several read calls.
    char buf[7];
    for (;;) {
      auto n = mr.read(buf, sizeof buf);
      if (!n) {
        out.error = n.error().msg;
        return out;
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
    out.parts.emplace_back(**p, data);
  }
}

// The body has a preamble, padding after a boundary, a filename with directories, delimiter text
// followed by other bytes inside data, NUL and 0xff bytes, and an empty last part.
const std::string kForm =
    "preamble\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
    "hello\r\n--XyZ \r\n"
    "Content-Disposition: form-data; name=\"pkg\"; filename=\"../dir/demo.NPKG\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "\r\n--XyZnot-a-boundary\r\n\x00\xff data\r\n"
    "\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
    "\r\n--XyZ--\r\n"s;

TEST(Multipart, PartsSurviveAnyReadSize) {
  for (size_t step : {1u, 2u, 3u, 7u, 16u, 4096u}) {
    Parsed p = parseAll(kForm, step);
    // Step 1 delivers one byte per read, the hardest case for split delimiters.
    ASSERT_FALSE(p.error) << p.error.value_or("") << " step " << step;
    ASSERT_EQ(p.parts.size(), 3u);
    EXPECT_EQ(p.parts[0].first.name, "note");
    EXPECT_EQ(p.parts[0].second, "hello");
    EXPECT_EQ(p.parts[1].first.name, "pkg");
    EXPECT_EQ(p.parts[1].first.filename, "demo.NPKG");
    EXPECT_EQ(p.parts[1].second, "\r\n--XyZnot-a-boundary\r\n\x00\xff data\r\n"s);
    EXPECT_EQ(p.parts[2].second, "");
  }
}

TEST(Multipart, BrokenBodiesFailClearly) {
  struct {
    std::string body;
    uint64_t limit;
    const char* error;
  } cases[] = {
      {"", 1 << 20, "multipart: NextPart: EOF"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", 1 << 20,
       "multipart: NextPart: unexpected EOF"},
      {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", 1 << 20, "multipart: NextPart: malformed MIME header line"},
      {"--XyZ\r\n" + std::string(20000, 'h') + "\r\n\r\n", 1 << 20, "multipart: message too large"},
      {kForm, 50, "http: request body too large"},
  };
  // Every case reads in 5-byte steps. The kForm case hits its 50-byte limit long before its
  // closing boundary.
  for (const auto& c : cases) {
    Parsed p = parseAll(c.body, 5, c.limit);
    ASSERT_TRUE(p.error) << c.body.substr(0, 40);
    EXPECT_EQ(*p.error, c.error);
  }
}

// Quoted parameters keep inner spaces, and the media type and parameter name match in any letter
// case.
TEST(Multipart, Boundary) {
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=abc").value(), "abc");
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data;boundary=\"a b\"").value(), "a b");
  EXPECT_EQ(multipartBoundary("application/json").error().msg, "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(multipartBoundary("multipart/form-data").error().msg, "no multipart boundary param in Content-Type");
}

TEST(InstallUpload, AcceptedNames) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {{"a.npkg", true},   {"A.NPKG", true},  {"a.nbpkg", true},    {"a.TAR.GZ", true},
               {"a.tgz", false},   {"a.zip", false},  {"npkg", false},      {"a.npkg.zip", false},
               {"x.npkg/a", false}, {"a.tar.gz.npkg", true}, {".npkg", true}};
  // Only the final extension counts, ".tar.gz" is matched against the whole name, and a slash
  // after the last dot leaves no extension.
  for (const auto& c : cases) EXPECT_EQ(acceptedPackageName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace nb
