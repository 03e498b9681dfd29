/*
 * Keeps a process-wide, lock-protected set of lower-cased app names and refreshes it by fetching a
 * JSON document over HTTP with libcurl. fetchBlocklist downloads and parses the document,
 * refreshBlocklist swaps in the new names or keeps the old ones on failure, and a detached thread
 * repeats that forever. disable empties the set for the rest of the run and makes both refresh and
 * replace do nothing.
 */
#include "remote/blocklist.h"

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/json_reader.h"
#include "core/log.h"
#include "core/utf8.h"
#include "network/lowercase.h"
#include "remote/curl_easy.h"

namespace nb {

namespace {

// libcurl write callback: appends each chunk to the std::string passed as WRITEDATA and reports
// every byte consumed, so the transfer continues.
size_t appendBody(char* buf, size_t size, size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(buf, size * n);
  return size * n;
}

Result<blocklistData> parseBlocklist(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail("invalid JSON");
  blocklistData d;
  // A literal null document yields an empty list, which a refresh then installs, clearing the set.
  if (doc->is_null()) return d;
  if (!doc->is_object()) return fail("blockname.json is not a JSON object");
  static constexpr std::array<std::string_view, 4> kFields = {"_comment", "_format", "_updated", "blocked"};
  bool ok = true;
  std::string bad;
  // Unknown members are ignored. The tests show member names match case-insensitively, with the
  // later member winning.
  forEachField(*doc, kFields, [&](size_t i, const Json& v) {
    bool fine = i == 0 ? readString(v, d.comment)
                : i == 1 ? readString(v, d.format)
                : i == 2 ? readString(v, d.updated)
                         : readStringList(v, d.blocked);
    // Only the first wrong-typed field is named in the error.
    if (!fine && ok) {
      ok = false;
      bad = kFields[i];
    }
  });
  // A document of the wrong shape must not wipe the list it would replace.
  if (!ok) return fail("blockname.json: wrong type for \"" + bad + "\"");
  return d;
}

}  // namespace

bool Blocklist::contains(std::string_view name) const {
  // Lower-casing is done before taking the lock so the shared lock covers only the lookup.
  std::string key = lowerUnicode(name);
  std::shared_lock lock(mu_);
  return names_.contains(key);
}

void Blocklist::replace(const std::vector<std::string>& entries) {
  // The new set is built outside the lock, and readers keep seeing the old set until the swap.
  std::unordered_set<std::string> next;
  for (const auto& e : entries) {
    // Hand-edited entries: a no-break space around a name is as invisible as a blank.
    std::string name = lowerUnicode(trimUnicodeSpace(e));
    if (!name.empty()) next.insert(std::move(name));
  }
  std::unique_lock lock(mu_);
  // disabled_ is checked under the same lock disable takes, so a replace running alongside disable
  // cannot refill the set afterwards.
  if (disabled_) return;
  names_ = std::move(next);
}

size_t Blocklist::size() const {
  std::shared_lock lock(mu_);
  return names_.size();
}

void Blocklist::disable() {
  std::unique_lock lock(mu_);
  disabled_ = true;
  names_.clear();
}

// A function-local static, constructed once on first use with thread-safe initialisation, so the
// watcher thread and callers share one list.
Blocklist& processBlocklist() {
  static Blocklist list;
  return list;
}

std::string blocklistURL(const EnvLookup& env) {
  std::string url = env("NB_BLOCKLIST_URL");
  // An unset or empty variable both give the default URL.
  return url.empty() ? kDefaultBlocklistURL : url;
}

Result<blocklistData> fetchBlocklist(const std::string& url) {
  CurlEasy easy = newCurlEasy();
  if (!easy) return fail(requestFailure(url, "cannot create an HTTP client"));
  CURL* h = easy.get();
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    char* last = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &last);
    // The message names the URL last reached after redirects and prefers curl's detailed error
    // buffer over the generic code text.
    return fail(requestFailure(last ? last : url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Any status other than 200, including 201 or 404, fails with the same text "EOF", and the body
  // is not parsed.
  if (status != 200) return fail("EOF");
  return parseBlocklist(body);
}

void refreshBlocklist(Blocklist& list, const std::string& url) {
  // Checked before fetching, so a disabled list causes no network traffic.
  if (list.disabled()) return;
  auto data = fetchBlocklist(url);
  if (!data) {
    NB_LOG("[nb] blocklist: 拉 blockname.json 失败（用旧数据）: {}", data.error().msg);
    return;
  }
  list.replace(data->blocked);
  NB_LOG("[nb] blocklist 已刷新，共 {} 个名字", list.size());
}

void startBlocklistWatcher(const std::string& url) {
  // url is captured by value because the thread outlives the caller. The first refresh runs
  // immediately, then one every kBlocklistRefreshSeconds.
  std::thread([url] {
    for (;;) {
      refreshBlocklist(processBlocklist(), url);
      std::this_thread::sleep_for(std::chrono::seconds(kBlocklistRefreshSeconds));
    }
  }).detach();
}

bool isAppNameBlocked(std::string_view name) { return processBlocklist().contains(name); }

void disableBlocklistForTest() { processBlocklist().disable(); }

bool applyBlocklistSwitch(const EnvLookup& env, Blocklist& list) {
  // Only the exact value "1" disables; "1 ", "true" and "yes" do not.
  if (env("NB_DISABLE_BLOCKLIST") != "1") return false;
  NB_LOG("[nb] ⚠ blocklist 已通过 NB_DISABLE_BLOCKLIST=1 禁用（仅 debug 用）");
  list.disable();
  return true;
}

}  // namespace nb
