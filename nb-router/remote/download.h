// Fetching a package from a validated URL into a temporary file, with the
// redirect, address and size rules of the install-by-URL endpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "remote/remote_url.h"

namespace nb {

inline constexpr int64_t kMaxRemotePackageBytes = 104'857'600;
inline constexpr int kMaxRequestsPerChain = 5;
inline constexpr int kDownloadTimeoutSeconds = 300;

inline constexpr std::string_view kMsgTooManyRedirects = "重定向次数过多";
inline constexpr std::string_view kMsgRemoteTooLarge = "远程文件超过 100MB";

enum class DownloadFailure {
  Request,     // no usable answer: connection, TLS, time-out, a refused redirect
  HttpStatus,  // the final answer's status is outside 200..299
  TooLarge,    // more than kMaxRemotePackageBytes, declared or received
  BodyRead,    // reading the body or writing it to the file failed
  TempFile,    // the temporary file could not be created
  CloseFile,   // the temporary file could not be closed
};

struct DownloadError {
  DownloadFailure kind;
  std::string msg;  // the whole text the endpoint answers with
  long status = 0;      // HttpStatus only
  int64_t written = 0;  // bytes that had reached the (since removed) file
};

// The endpoint's code for a failure: 3 (Request, HttpStatus), 4 (TooLarge,
// BodyRead) or 5 (TempFile, CloseFile).
int downloadErrorCode(DownloadFailure kind);

// A downloaded package: a closed file "nb-remote-*.npkg" that is removed when
// this object is destroyed.
class DownloadedPackage {
 public:
  DownloadedPackage(std::string path, int64_t bytes) : path_(std::move(path)), bytes_(bytes) {}
  DownloadedPackage(DownloadedPackage&& o) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&& o) noexcept;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage();

  const std::string& path() const { return path_; }
  int64_t bytes() const { return bytes_; }

 private:
  std::string path_;
  int64_t bytes_ = 0;
};

// GETs url (already validated) and streams the body into a new temporary file
// in tempDir. Within kDownloadTimeoutSeconds in all, it follows redirects
// (301, 302, 303, 307, 308) while fewer than kMaxRequestsPerChain requests were
// made and only to targets that pass validateRemotePackageURL. Every address
// it connects to is checked with isRefusedAddress at connect time. Proxy
// settings in the environment are ignored. On failure no file is left behind.
std::expected<DownloadedPackage, DownloadError> downloadPackage(const ParsedURL& url,
                                                                const std::string& tempDir);

}  // namespace nb
