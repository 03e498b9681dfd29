#include "remote/curl_easy.h"

#include <mutex>

namespace nb {

CurlEasy newCurlEasy() {
  static std::once_flag once;
  // Must run before any other thread uses libcurl; the first transfer is early enough.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlEasy c(curl_easy_init());
  if (!c) return c;
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  return c;
}

CurlUrl parseCurlUrl(std::string_view text) {
  CurlUrl u(curl_url());
  if (!u) return u;
  std::string s(text);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) u.reset();
  return u;
}

std::string curlUrlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return {};
  std::string out(p);
  curl_free(p);
  return out;
}

std::string requestFailure(std::string_view url, std::string_view cause) {
  std::string out = "Get \"";
  for (char c : url) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\": ";
  out += cause;
  return out;
}

}  // namespace nb
