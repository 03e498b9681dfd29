// libcurl is loaded when the daemon first downloads something, not at start:
// with its TLS, LDAP, SSH and Kerberos libraries it would more than double the
// memory of an idle daemon that may never fetch anything. The functions the
// daemon calls are defined here and forward to the library once it is open.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "core/log.h"

namespace {

struct CurlFunctions {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned);
  void (*free)(void*);
};

// The library's functions, or null when it cannot be loaded.
const CurlFunctions* curl() {
  static CurlFunctions fns;
  static const CurlFunctions* loaded = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      NB_LOG("[nb] cannot load libcurl: {}", why ? why : "unknown error");
      return;
    }
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      ok = ok && fn != nullptr;
    };
    bind(fns.global_init, "curl_global_init");
    bind(fns.easy_init, "curl_easy_init");
    bind(fns.easy_cleanup, "curl_easy_cleanup");
    bind(fns.easy_perform, "curl_easy_perform");
    bind(fns.easy_strerror, "curl_easy_strerror");
    bind(fns.easy_setopt, "curl_easy_setopt");
    bind(fns.easy_getinfo, "curl_easy_getinfo");
    bind(fns.url, "curl_url");
    bind(fns.url_cleanup, "curl_url_cleanup");
    bind(fns.url_set, "curl_url_set");
    bind(fns.url_get, "curl_url_get");
    bind(fns.free, "curl_free");
    if (!ok) {
      NB_LOG("[nb] cannot load libcurl: a function is missing");
      return;
    }
    loaded = &fns;
  });
  return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl() ? curl()->global_init(flags) : CURLE_FAILED_INIT; }
CURL* curl_easy_init() { return curl() ? curl()->easy_init() : nullptr; }
void curl_easy_cleanup(CURL* h) {
  if (curl() && h) curl()->easy_cleanup(h);
}
CURLcode curl_easy_perform(CURL* h) { return curl() ? curl()->easy_perform(h) : CURLE_FAILED_INIT; }
const char* curl_easy_strerror(CURLcode c) {
  return curl() ? curl()->easy_strerror(c) : "libcurl is not available";
}

// The option's number tells the type of its one argument.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!curl()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl()->easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT || option >= CURLOPTTYPE_BLOB) {
    rc = curl()->easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = curl()->easy_setopt(h, option, va_arg(ap, void (*)()));
  } else {
    rc = curl()->easy_setopt(h, option, va_arg(ap, curl_off_t));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!curl()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = curl()->easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLU* curl_url() { return curl() ? curl()->url() : nullptr; }
void curl_url_cleanup(CURLU* u) {
  if (curl() && u) curl()->url_cleanup(u);
}
CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned flags) {
  return curl() ? curl()->url_set(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned flags) {
  return curl() ? curl()->url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}
void curl_free(void* p) {
  if (curl()) curl()->free(p);
}

}  // extern "C"
