// The libcurl pieces shared by the package download and the blocklist fetch.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace nb {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A fresh transfer handle (the library is initialised once per process first),
// limited to http and https, without signals; null when libcurl cannot make one.
CurlEasy newCurlEasy();

// A URL handle holding text, or null when libcurl does not accept it as a URL.
CurlUrl parseCurlUrl(std::string_view text);

// One part of a URL handle; empty when the part is absent.
std::string curlUrlPart(CURLU* u, CURLUPart part, unsigned flags = 0);

// How a failed request is reported: `Get "<url>": <cause>`.
std::string requestFailure(std::string_view url, std::string_view cause);

}  // namespace nb
