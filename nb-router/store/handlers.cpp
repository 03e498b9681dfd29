/*
 * Serves the two package-install requests: an upload sent as a multipart form, and a JSON request
 * naming a remote URL. Both paths end the same way: the package is checked against the blocklist,
 * then Install runs, then an install result is encoded into the JSON reply. Each failure stage
 * answers with its own numeric code. An uploaded file lives in a TempPackage for the length of the
 * request, and its destructor deletes the file.
 */
#include "store/handlers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>

#include "core/json_writer.h"
#include "core/log.h"
#include "fd.h"
#include "http/envelope.h"
#include "core/json_reader.h"
#include "registry/nbpkg_manager.h"
#include "remote/blocklist.h"
#include "remote/download.h"
#include "remote/remote_url.h"
#include "store/install.h"
#include "store/multipart.h"

namespace nb {

namespace {

// A temporary package file, removed when the request ends.
struct TempPackage {
  std::string path;
  UniqueFd fd;
  TempPackage() = default;
  // The moved-from object loses its path, so only one destructor unlinks the file.
  TempPackage(TempPackage&& o) noexcept : path(std::exchange(o.path, {})), fd(std::move(o.fd)) {}
  // Exactly one TempPackage per upload is left holding the path, and its destructor removes the
  // file.
  ~TempPackage() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<TempPackage> createTempPackage(const std::string& prefix) {
  TempPackage t;
  t.path = tempDir() + "/" + prefix + "XXXXXX.npkg";
  // The suffix length 5 covers ".npkg"; mkostemps replaces the XXXXXX in place inside t.path.
  int fd = ::mkostemps(t.path.data(), 5, O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    std::string p = t.path;
    // Clearing the path keeps the destructor from unlinking the unfilled template name.
    t.path.clear();
    return sysFail("open", p, err);
  }
  t.fd.reset(fd);
  return Result<TempPackage>(std::move(t));
}

// Loops until every byte is written, retrying after EINTR and resuming after partial writes.
Result<void> writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", "", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

void replyInstalled(Reply& reply, const InstallResult& r) {
  writeJSON(reply, 0, "ok", RawJson{encodeInstallResult(r)});
}

}  // namespace

// Reply codes: 3 when no temporary file can be made, 1 for a form that cannot be parsed, 2 when
// there is no file part, 4 for a rejected name or a failed save, 6 for a blocked app, 5 for a
// failed install, and 0 on success.
void handleInstall(NbpkgManager& mgr, const Request& req, Reply& reply) {
  auto tmp = createTempPackage("nb-upload-");
  if (!tmp) {
    // Nothing can be saved; the form is not worth reading.
    writeJSON(reply, 3, tmp.error().msg);
    return;
  }
  // With no body reader, the body reads as empty.
  BodyRead body = req.readBody ? req.readBody : BodyRead([](char*, size_t) -> Result<size_t> { return 0; });

  // The package part goes straight to the file while the form is parsed.
  std::optional<std::string> filename;
  uint64_t size = 0;
  std::optional<Error> saveError;
  auto parse = [&]() -> Result<void> {
    auto boundary = multipartBoundary(req.header("Content-Type"));
    if (!boundary) return std::unexpected(boundary.error());
    // Reading stops with an error once kMaxPackageBytes is exceeded.
    MultipartReader mr(*boundary, body, kMaxPackageBytes);
    char buf[65536];
    for (;;) {
      auto part = mr.nextPart();
      if (!part) return std::unexpected(part.error());
      if (!*part) return {};
      // Only the first part named "pkg" that has a filename is saved. Every other part is still
      // read to the end, because the reader needs that to reach the next part.
      bool wanted = !filename && (*part)->name == "pkg" && !(*part)->filename.empty();
      if (wanted) filename = (*part)->filename;
      for (;;) {
        auto n = mr.read(buf, sizeof buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        // After a save error the rest of the form is still read, so parse errors are reported
        // before save errors.
        if (!wanted || saveError) continue;
        if (auto w = writeAll(tmp->fd.get(), buf, *n); !w) {
          saveError = w.error();
        } else {
          size += *n;
        }
      }
    }
  };
  if (auto r = parse(); !r) {
    writeJSON(reply, 1, "parse form: " + r.error().msg);
    return;
  }
  if (!filename) {
    writeJSON(reply, 2, "missing file: http: no such file");
    return;
  }
  // The name check runs after the whole form is read, and ahead of any save error.
  if (!acceptedPackageName(*filename)) {
    writeJSON(reply, 4, "不支持的文件类型；仅接受 .npkg");
    return;
  }
  if (saveError) {
    writeJSON(reply, 4, "save: " + saveError->msg);
    return;
  }
  NB_LOG("[nb] install {} ({} bytes)", *filename, size);

  // The saved file is checked against the blocklist before Install sees it.
  auto blocked = checkAppBlocked(tmp->path);
  if (!blocked.id.empty()) {
    NB_LOG("[nb] ❌ install blocked: {} ({})", blocked.id, blocked.reason);
    writeJSON(reply, 6, blockedMessage(blocked.id, blocked.reason));
    return;
  }
  auto result = Install(mgr, tmp->path);
  if (!result) {
    NB_LOG("[nb] install failed: {}", result.error().msg);
    writeJSON(reply, 5, result.error().msg);
    return;
  }
  replyInstalled(reply, *result);
}

}  // namespace nb

namespace nb {

// Builds the text reported when an app is on the blocklist, naming the app's id and the reason.
std::string blockedMessage(const std::string& id, const std::string& reason) {
  return "应用 '" + id + "' 在 Nembra Pellucor 黑名单中: " + reason;
}

// Rejects a blocked package before installing it, and logs only on success.
Result<InstallResult> installDownloadedPackage(NbpkgManager& mgr, const std::string& path,
                                               const std::string& displayName) {
  auto blocked = checkAppBlocked(path);
  if (!blocked.id.empty()) return fail(blockedMessage(blocked.id, blocked.reason));
  auto result = Install(mgr, path);
  if (!result) return result;
  NB_LOG("[nb] remote install {} complete", displayName);
  return result;
}

// A method other than POST gets status 405 and no body.
void handleInstallURL(NbpkgManager& mgr, const Request& req, Reply& reply) {
  if (req.method != "POST") {
    reply.status = 405;
    return;
  }
  // At most 8,192 bytes of body; one more tells that it is too large.
  constexpr size_t kMaxBody = 8192;
  std::string body;
  if (req.readBody) {
    char buf[4096];
    // Reading stops once the body is larger than kMaxBody. A body of exactly 8,192 bytes ends when
    // the next read returns 0, while 8,193 bytes or more stop the loop and are rejected below.
    while (body.size() <= kMaxBody) {
      auto n = req.readBody(buf, sizeof buf);
      if (!n) {
        writeJSON(reply, 1, "invalid json");
        return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
  }
  auto doc = body.size() > kMaxBody ? std::nullopt : parseJson(body);
  std::string url;
  static constexpr std::string_view kFields[] = {"url"};
  bool typed = doc && doc->is_object();
  // A "url" that is not a string makes typed false. A missing "url" leaves url empty, and URL
  // validation then rejects it.
  if (typed) forEachField(*doc, kFields, [&](size_t, const Json& v) { typed = typed && readString(v, url); });
  if (!typed) {
    writeJSON(reply, 1, "invalid json");
    return;
  }

  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = url.find_first_not_of(ws);
  url = b == std::string::npos ? "" : url.substr(b, url.find_last_not_of(ws) - b + 1);
  auto parsed = validateRemotePackageURL(url);
  if (!parsed) {
    writeJSON(reply, 2, parsed.error().msg);
    return;
  }
  auto pkg = downloadPackage(*parsed, tempDir());
  if (!pkg) {
    // Each kind of download error maps to its own reply code.
    writeJSON(reply, downloadErrorCode(pkg.error().kind), pkg.error().msg);
    return;
  }
  auto result = installDownloadedPackage(mgr, pkg->path(), parsed->lastPathElement());
  // Both a blocked package and a failed install answer with code 6 here.
  if (!result) {
    writeJSON(reply, 6, result.error().msg);
    return;
  }
  // The reply carries the encoded install result, the number of bytes downloaded, and the text of
  // the validated URL.
  JsonWriter w;
  w.beginObject().key("app").raw(encodeInstallResult(*result));
  w.key("bytes").integer(static_cast<int64_t>(pkg->bytes())).key("source").string(parsed->text).endObject();
  writeJSON(reply, 0, "ok", RawJson{w.take()});
}

}  // namespace nb
