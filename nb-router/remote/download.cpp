#include "remote/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "fd.h"
#include "remote/address_class.h"
#include "remote/curl_easy.h"

namespace nb {

int downloadErrorCode(DownloadFailure kind) {
  switch (kind) {
    case DownloadFailure::Request:
    case DownloadFailure::HttpStatus:
      return 3;
    case DownloadFailure::TooLarge:
    case DownloadFailure::BodyRead:
      return 4;
    case DownloadFailure::TempFile:
    case DownloadFailure::CloseFile:
      return 5;
  }
  return 3;
}

DownloadedPackage::DownloadedPackage(DownloadedPackage&& o) noexcept
    : path_(std::exchange(o.path_, {})), bytes_(o.bytes_) {}

DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(o.path_, {});
    bytes_ = o.bytes_;
  }
  return *this;
}

DownloadedPackage::~DownloadedPackage() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

namespace {

// Why a transfer was cut short by our own callbacks.
enum class Stop { None, Redirect, Status, TooLarge, TempFile, Write };

// The state of a whole redirect chain; the per-request part is reset by begin().
struct Chain {
  CURL* curl = nullptr;
  const std::string* tempDir = nullptr;

  bool headersDone = false;
  std::string location;
  Stop stop = Stop::None;
  std::string stopMsg;
  std::string refusedAddr;  // the last address refused at connect time
  bool connectedAny = false;

  // The file exists from the final answer's headers on.
  std::string path;
  UniqueFd fd;
  int64_t written = 0;

  void begin() {
    headersDone = false;
    location.clear();
    stop = Stop::None;
    stopMsg.clear();
    refusedAddr.clear();
    connectedAny = false;
  }
  ~Chain() { removeFile(); }
  void removeFile() {
    fd.reset();
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
};

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

Result<void> createTempFile(Chain& c) {
  std::string path = *c.tempDir + "/nb-remote-XXXXXX.npkg";
  int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0) return sysFail("open", *c.tempDir + "/nb-remote-*.npkg", errno);
  c.path = std::move(path);
  c.fd.reset(fd);
  return {};
}

// Decides at the end of the final answer's headers whether the body is wanted:
// redirects and bad statuses are never read, an oversized body never fetched.
bool acceptHeaders(Chain& c) {
  long status = 0;
  curl_easy_getinfo(c.curl, CURLINFO_RESPONSE_CODE, &status);
  if (isFollowedRedirect(status) && !c.location.empty()) {
    c.stop = Stop::Redirect;
    return false;
  }
  if (status < 200 || status > 299) {
    c.stop = Stop::Status;
    return false;
  }
  curl_off_t declared = -1;
  curl_easy_getinfo(c.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared > kMaxRemotePackageBytes) {
    c.stop = Stop::TooLarge;
    return false;
  }
  if (auto r = createTempFile(c); !r) {
    c.stop = Stop::TempFile;
    c.stopMsg = r.error().msg;
    return false;
  }
  return true;
}

size_t onHeader(char* buf, size_t size, size_t n, void* userdata) {
  auto& c = *static_cast<Chain*>(userdata);
  size_t len = size * n;
  if (c.headersDone) return len;  // trailers
  std::string_view line(buf, len);
  if (startsWithNoCase(line, "http/")) {
    c.location.clear();
  } else if (startsWithNoCase(line, "location:")) {
    c.location = trim(line.substr(9));
  } else if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(c.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status <= 199) return len;  // an interim answer; the real one follows
    c.headersDone = true;
    if (!acceptHeaders(c)) return 0;
  }
  return len;
}

size_t onBody(char* buf, size_t size, size_t n, void* userdata) {
  auto& c = *static_cast<Chain*>(userdata);
  size_t len = size * n;
  if (!c.fd) return 0;
  // One byte past the limit is enough to know the file is too large.
  size_t take = std::min<size_t>(len, static_cast<size_t>(kMaxRemotePackageBytes + 1 - c.written));
  for (size_t done = 0; done < take;) {
    ssize_t w = ::write(c.fd.get(), buf + done, take - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      c.stop = Stop::Write;
      c.stopMsg = sysFail("write", c.path, errno).error().msg;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  c.written += static_cast<int64_t>(take);
  if (c.written > kMaxRemotePackageBytes) {
    c.stop = Stop::TooLarge;
    return 0;
  }
  return len;
}

// Name resolution happens again inside libcurl, so a host may now point
// somewhere else than at validation; each address is judged where the socket
// is made.
curl_socket_t onOpenSocket(void* userdata, curlsocktype purpose, curl_sockaddr* addr) {
  auto& c = *static_cast<Chain*>(userdata);
  if (purpose != CURLSOCKTYPE_IPCXN || isRefusedAddress(&addr->addr)) {
    c.refusedAddr = addressText(&addr->addr);
    return CURL_SOCKET_BAD;
  }
  c.connectedAny = true;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Failure texts reach the panel and the log; a password in the URL does not.
std::string withoutPassword(std::string_view url) {
  CurlUrl u = parseCurlUrl(url);
  if (!u || curlUrlPart(u.get(), CURLUPART_PASSWORD).empty()) return std::string(url);
  if (curl_url_set(u.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return "?";
  return curlUrlPart(u.get(), CURLUPART_URL);
}

DownloadError requestError(std::string_view url, std::string_view cause) {
  return DownloadError{DownloadFailure::Request, "下载失败: " + requestFailure(withoutPassword(url), cause)};
}

// Where to go next: the Location header resolved against the current URL.
Result<std::string> redirectTarget(const std::string& current, const std::string& location) {
  CurlUrl u = parseCurlUrl(current);
  std::string loc = location;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("failed to parse Location header \"" + location + "\"");
  return curlUrlPart(u.get(), CURLUPART_URL);
}

}  // namespace

std::expected<DownloadedPackage, DownloadError> downloadPackage(const ParsedURL& url,
                                                                const std::string& tempDir) {
  CurlEasy easy = newCurlEasy();
  if (!easy) return std::unexpected(requestError(url.text, "cannot create an HTTP client"));
  CURL* h = easy.get();
  Chain c;
  c.curl = h;
  c.tempDir = &tempDir;
  char errbuf[CURL_ERROR_SIZE];
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &c);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDownloadTimeoutSeconds);
  std::string current = url.text;
  for (int requests = 1;; ++requests) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(requestError(current, "timeout"));
    c.begin();
    errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    CURLcode rc = curl_easy_perform(h);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    switch (c.stop) {
      case Stop::Redirect: {
        if (requests >= kMaxRequestsPerChain) return std::unexpected(requestError(current, kMsgTooManyRedirects));
        auto target = redirectTarget(current, c.location);
        if (!target) return std::unexpected(requestError(current, target.error().msg));
        auto next = validateRemotePackageURL(*target);
        if (!next) return std::unexpected(requestError(current, next.error().msg));
        current = next->text;
        continue;
      }
      case Stop::Status:
        return std::unexpected(
            DownloadError{DownloadFailure::HttpStatus, "下载服务器返回 HTTP " + std::to_string(status), status});
      case Stop::TooLarge:
        c.removeFile();
        return std::unexpected(
            DownloadError{DownloadFailure::TooLarge, std::string(kMsgRemoteTooLarge), 0, c.written});
      case Stop::TempFile:
        return std::unexpected(DownloadError{DownloadFailure::TempFile, c.stopMsg});
      case Stop::Write:
        c.removeFile();
        return std::unexpected(DownloadError{DownloadFailure::BodyRead, "下载文件失败: " + c.stopMsg, 0, c.written});
      case Stop::None:
        break;
    }
    if (rc != CURLE_OK) {
      std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      if (c.fd) {
        c.removeFile();
        return std::unexpected(DownloadError{DownloadFailure::BodyRead, "下载文件失败: " + cause, 0, c.written});
      }
      // Only when no address was left to try is the refusal the cause.
      if (rc == CURLE_COULDNT_CONNECT && !c.refusedAddr.empty() && !c.connectedAny)
        cause = "dial tcp " + c.refusedAddr + ": " + std::string(kMsgRefusedAddress);
      return std::unexpected(requestError(current, cause));
    }
    if (!c.fd) return std::unexpected(requestError(current, "no response headers"));
    int fd = c.fd.release();
    if (::close(fd) != 0) {
      auto err = sysFail("close", c.path, errno).error().msg;
      c.removeFile();
      return std::unexpected(DownloadError{DownloadFailure::CloseFile, err});
    }
    DownloadedPackage out(std::exchange(c.path, {}), c.written);
    return out;
  }
}

}  // namespace nb
