/*
 * Parses multipart/form-data bodies incrementally. multipartBoundary takes the boundary from the
 * Content-Type, and MultipartReader pulls body bytes through the BodyRead callback into buf_,
 * which holds only unread data. nextPart skips the rest of the current part, finds the next
 * delimiter, parses the part's headers and sets inPart_. read then hands out data until
 * findBoundary puts a delimiter at the start of buf_. read never consumes the delimiter, so
 * nextPart must be called to move on, and limit_ caps the total bytes taken from the callback.
 */
#include "store/multipart.h"

#include <cctype>

namespace nb {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter key in a header like `form-data; name="pkg"`.
std::optional<std::string> headerParam(std::string_view header, std::string_view key) {
  size_t i = header.find(';');
  // Each pass handles one key=value parameter after a ';'. The first parameter without '=' ends
  // the search with nullopt.
  while (i != std::string_view::npos && i < header.size()) {
    ++i;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string k = lower(trim(header.substr(i, eq - i)));
    size_t v = eq + 1;
    std::string value;
    if (v < header.size() && header[v] == '"') {
      ++v;
      while (v < header.size() && header[v] != '"') {
        // Inside quotes, a backslash escapes the next character, so the quoted value a\"b yields
        // a"b.
        if (header[v] == '\\' && v + 1 < header.size()) ++v;
        value += header[v++];
      }
      // This skips the closing quote. An unterminated quote runs to the end of the header.
      ++v;
    } else {
      size_t end = header.find(';', v);
      value = std::string(trim(header.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v)));
      v = end == std::string_view::npos ? header.size() : end;
    }
    // key is compared exactly as given, so callers pass it in lower case.
    if (k == key) return value;
    i = header.find(';', v);
  }
  return std::nullopt;
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return std::string(p);
}

}  // namespace

Result<std::string> multipartBoundary(std::string_view contentType) {
  std::string_view media = trim(contentType.substr(0, contentType.find(';')));
  if (lower(media) != "multipart/form-data") return fail("request Content-Type isn't multipart/form-data");
  auto b = headerParam(contentType, "boundary");
  // A boundary must be 1 to 70 characters, the limit multipart allows.
  if (!b || b->empty() || b->size() > 70) return fail("no multipart boundary param in Content-Type");
  return *b;
}

MultipartReader::MultipartReader(std::string boundary, BodyRead read, uint64_t limit)
    : delim_("\r\n--" + boundary), readBody_(std::move(read)), limit_(limit) {}

Result<void> MultipartReader::fill(size_t want) {
  char chunk[65536];
  while (buf_.size() < want && !eof_) {
    auto n = readBody_(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      eof_ = true;
      break;
    }
    consumed_ += *n;
    // The count covers every byte read, including preamble and headers as well as part data.
    if (consumed_ > limit_) return fail("http: request body too large");
    buf_.append(chunk, *n);
  }
  return {};
}

Result<size_t> MultipartReader::findBoundary(size_t from) {
  constexpr size_t kMaxPadding = 256;
  for (size_t at = buf_.find(delim_, from); at != std::string::npos; at = buf_.find(delim_, at + 1)) {
    size_t after = at + delim_.size();
    for (;;) {
      if (auto r = fill(after + 2); !r) return std::unexpected(r.error());
      // At EOF the buffer may hold fewer than two bytes past the delimiter. compare then sees a
      // shorter range and fails.
      if (buf_.compare(after, 2, "--") == 0 || buf_.compare(after, 2, "\r\n") == 0) return at;
      // Blanks after the delimiter are transport padding, allowed up to kMaxPadding bytes from
      // where the delimiter starts.
      if (after < buf_.size() && (buf_[after] == ' ' || buf_[after] == '\t') && after - at < kMaxPadding) {
        ++after;
        continue;
      }
      if (eof_ && after >= buf_.size()) return at;  // let the caller report the truncation
      // Any other byte means this delimiter text is part data, so the search moves to the next
      // occurrence.
      break;
    }
  }
  return std::string::npos;
}

Result<size_t> MultipartReader::read(char* out, size_t len) {
  if (!inPart_ || len == 0) return 0;
  // Asking for delim_.size() + len bytes lets a whole delimiter be seen right after the len bytes
  // that might be returned.
  if (auto r = fill(delim_.size() + len); !r) return std::unexpected(r.error());
  auto found = findBoundary(0);
  if (!found) return std::unexpected(found.error());
  size_t at = *found;
  size_t avail;
  if (at == 0) {
    inPart_ = false;  // the delimiter stays for nextPart()
    return 0;
  }
  if (at != std::string::npos) {
    avail = at;
  } else if (eof_) {
    return fail("multipart: NextPart: unexpected EOF");
  } else {
    // Keep a tail that could be the start of the delimiter.
    avail = buf_.size() > delim_.size() ? buf_.size() - delim_.size() : 0;
  }
  // With the test boundary XyZ, delim_ is 6 bytes. So with 10 buffered bytes and no delimiter
  // found, only the first 4 are handed out.
  size_t n = std::min(avail, len);
  buf_.copy(out, n);
  buf_.erase(0, n);
  return n;
}

Result<std::optional<MultipartPart>> MultipartReader::nextPart() {
  if (done_) return std::nullopt;
  char skip[65536];
  while (inPart_) {
    auto n = read(skip, sizeof skip);
    if (!n) return std::unexpected(n.error());
  }
  if (!started_) {
    // The body opens with the delimiter without its line break, after an
    // optional preamble.
    buf_.insert(0, "\r\n");
    started_ = true;
  }
  // Find the delimiter (skipping a preamble), then the rest of its line.
  for (;;) {
    if (auto r = fill(delim_.size() + 2); !r) return std::unexpected(r.error());
    auto found = findBoundary(0);
    if (!found) return std::unexpected(found.error());
    size_t at = *found;
    if (at != std::string::npos) {
      buf_.erase(0, at + delim_.size());
      break;
    }
    if (eof_) return fail("multipart: NextPart: EOF");
    // Only a tail that could begin a delimiter is kept, so a long preamble is dropped instead of
    // piling up in memory.
    if (buf_.size() > delim_.size()) buf_.erase(0, buf_.size() - delim_.size());
    if (auto r = fill(buf_.size() + 1); !r) return std::unexpected(r.error());
  }
  if (auto r = fill(2); !r) return std::unexpected(r.error());
  // "--" right after the delimiter marks the closing boundary, so no further parts follow.
  if (buf_.starts_with("--")) {
    done_ = true;
    return std::nullopt;
  }
  // Headers up to the blank line, at most 16 KiB of them.
  constexpr size_t kMaxHeaders = 16 * 1024;
  size_t end;
  for (;;) {
    end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (buf_.size() > kMaxHeaders) return fail("multipart: message too large");
    if (eof_) return fail("multipart: NextPart: EOF");
    if (auto r = fill(buf_.size() + 1); !r) return std::unexpected(r.error());
  }
  std::string_view block(buf_.data(), end);
  // The first line is what followed the boundary: transport padding only.
  size_t lineEnd = block.find("\r\n");
  if (!trim(block.substr(0, lineEnd)).empty()) return fail("multipart: NextPart: malformed boundary line");
  MultipartPart part;
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : block.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t nl = rest.find("\r\n");
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("multipart: NextPart: malformed MIME header line");
    // Only Content-Disposition is read. Other headers, such as Content-Type, are checked for a
    // colon and otherwise skipped.
    if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
    std::string_view value = trim(line.substr(colon + 1));
    if (auto n = headerParam(value, "name")) part.name = *n;
    // An empty filename leaves filename empty. Any directory part the client sent is stripped.
    if (auto f = headerParam(value, "filename"); f && !f->empty()) part.filename = baseName(*f);
  }
  // Drops the headers and the blank line, so buf_ starts at the part's first data byte.
  buf_.erase(0, end + 4);
  inPart_ = true;
  return part;
}

}  // namespace nb
