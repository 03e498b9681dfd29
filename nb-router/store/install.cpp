/*
 * Unpacks a package archive into a private temporary directory, reads and checks its manifest, and
 * copies the package tree into a per-version directory under the application's directory. It then
 * points the current link at that directory, sets up the app's network and records the app in the
 * manager's index. One process-wide mutex covers each whole install, and mgr.mu is taken only
 * around the short steps that touch the manager's shared state (UID, index lookup, index update).
 * The WorkDir guard removes the extraction directory on every return, including early failures.
 */
#include "store/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "core/files.h"
#include "core/json_writer.h"
#include "core/timefmt.h"
#include "fd.h"
#include "network/network_manager.h"
#include "package/package.h"
#include "registry/nbpkg_manager.h"
#include "safe_fs.h"

namespace nb {

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string encodeInstallResult(const InstallResult& r) {
  // Empty permission lists are written as JSON null, not [], so no unmet permissions gives
  // "UnmetPerms":null.
  auto list = [](JsonWriter& w, const std::vector<std::string>& l) {
    if (l.empty()) {
      w.null();
    } else {
      w.stringList(l);
    }
  };
  JsonWriter w;
  w.beginObject().key("AppID").string(r.AppID).key("Version").string(r.Version);
  w.key("FinalPerms");
  list(w, r.FinalPerms);
  w.key("UnmetPerms");
  list(w, r.UnmetPerms);
  w.key("IP").string(r.IP).key("UID").integer(r.UID).endObject();
  return w.take();
}

namespace {

// Names of a directory's entries in byte order.
Result<std::vector<std::string>> listDir(const std::string& dir) {
  // With O_NOFOLLOW, a symlink at dir fails to open instead of listing the link's target.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sysFail("open", dir, errno);
  return listNames(fd.get());
}

// Removes the working directory on every way out.
struct WorkDir {
  std::string path;
  ~WorkDir() {
    // An empty path means no directory was made. A failed removal is ignored because a destructor
    // cannot report it.
    if (!path.empty()) (void)removeTree(path);
  }
};

// A file already there is replaced, not rewritten in place: truncating a
// file with data makes some file systems flush it at close, and a new inode
// never carries an old link's second name.
Result<void> copyFile(const std::string& src, const std::string& dst, mode_t perm) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return sysFail("open", src, errno);
  // Removing first and then creating with O_EXCL makes the copy land in a fresh inode. ENOENT only
  // means there was nothing to replace.
  if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return sysFail("remove", dst, errno);
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out) return sysFail("open", dst, errno);
  for (;;) {
    // Null offsets advance both file positions, so each pass continues where the last one stopped
    // and 0 marks the end of input. Because of this, the read/write fallback below also resumes
    // from wherever this loop left off.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Only these errno values fall through to copying through memory. Any other error ends the
    // copy.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return sysFail("copy", dst, errno);
    break;  // no in-kernel copy between these file systems: copy through memory
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("read", src, errno);
    }
    // write may accept fewer bytes than asked, so it loops until this chunk is fully written.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return sysFail("write", dst, errno);
      }
      off += w;
    }
  }
}

// Copies the tree at src into dst: directories with their permission bits,
// links skipped, everything else as a regular file.
Result<void> copyTree(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return sysFail("lstat", src, errno);
  // Links from the archive are not reproduced in the installed tree at all.
  if (S_ISLNK(st.st_mode)) return {};
  // Only the 0777 permission bits are kept, so setuid, setgid and sticky bits are dropped.
  if (!S_ISDIR(st.st_mode)) return copyFile(src, dst, st.st_mode & 0777);
  if (auto r = makeDirs(dst, st.st_mode & 0777); !r) return r;
  auto names = listDir(src);
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    if (auto r = copyTree(src + "/" + n, dst + "/" + n); !r) return r;
  }
  return {};
}

// Every regular file gets read for everyone; those under scripts/ and app/bin/
// also execute.
void setPermissions(const std::string& root, const std::string& rel) {
  std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    // rel is relative to root, so only files under root/scripts/ or root/app/bin/ match. For
    // example, rel "scripts/postinst" with mode 0644 gets 0644|0555 = 0755.
    bool exec = rel.starts_with("scripts/") || rel.starts_with("app/bin/");
    ::chmod(path.c_str(), (st.st_mode & 0777) | (exec ? 0555 : 0444));
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  auto names = listDir(path);
  if (!names) return;
  for (const auto& n : *names) setPermissions(root, rel.empty() ? n : rel + "/" + n);
}

bool validPathPart(const std::string& s) { return s.find('/') == std::string::npos && s.find('\0') == std::string::npos; }

}  // namespace

Result<InstallResult> Install(NbpkgManager& mgr, const std::string& archivePath) {
  // Two installs of one id must not interleave their file steps; installs of
  // different ids are rare enough to queue as well.
  static std::mutex installMu;
  // A second call blocks here until the first install has returned.
  std::lock_guard installLock(installMu);

  std::string tmpl = tempDir() + "/nb-install-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so tmpl becomes the real directory path that WorkDir
  // will remove.
  if (!::mkdtemp(tmpl.data())) return sysFail("mkdtemp", tmpl, errno);
  WorkDir work{tmpl};

  if (auto r = extractTarGz(archivePath, work.path); !r) return std::unexpected(r.error().wrap("extract"));
  auto pkg = findPackageRoot(work.path);
  if (!pkg) return std::unexpected(pkg.error());
  const std::string& root = pkg->dir;
  // The first of these entries is the last fallback for the app id below.
  const std::vector<std::string>* entries = &pkg->topLevel;

  auto text = readFile(root + "/manifest.json");
  if (!text) return std::unexpected(text.error().wrap("read manifest"));
  auto parsed = parseManifest(*text);
  if (!parsed) return std::unexpected(parsed.error().wrap("parse manifest"));
  NbpkgManifest m = std::move(*parsed);

  // A manifest without an id counts as the native layout. The id then falls back to the name, then
  // to the first top-level entry, and a missing name copies the id.
  bool nativeLayout = m.id.empty();
  if (m.id.empty()) m.id = m.name;
  if (m.id.empty() && !entries->empty()) m.id = entries->front();
  if (m.name.empty()) m.name = m.id;
  if (m.id.empty() || m.version.empty()) return fail("manifest missing app name/id or version");
  // The id and version become directory names, so ".", ".." or a slash could leave appDir. For
  // example, version "1.2" gives appDir/v1.2.
  if (m.id == "." || m.id == ".." || !validPathPart(m.id)) return fail("invalid app id: \"" + m.id + "\"");
  if (!validPathPart(m.version)) return fail("invalid version: \"" + m.version + "\"");

  VerifyResult vr = VerifyPackage(root);

  int64_t uid;
  {
    std::lock_guard lock(mgr.mu);
    uid = mgr.assignUID(m.id);
  }

  const std::string appDir = mgr.appDir(m.id);
  const std::string versionDir = appDir + "/v" + m.version;
  // data belongs to the application: hand it over without following a link.
  if (makeDirs(appDir + "/data", 0755)) {
    UniqueFd data(::open((appDir + "/data").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (data) (void)::fchown(data.get(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));
  }

  // The previous version goes unless it is the one being installed. Only a
  // directory of this application is ever removed, wherever current points.
  char resolved[PATH_MAX];
  // realpath fails when current is missing or dangling, and then no old version is removed.
  if (::realpath((appDir + "/current").c_str(), resolved)) {
    std::string old = resolved;
    char appReal[PATH_MAX], newReal[PATH_MAX];
    // Comparing both the literal and the resolved new path catches a reinstall of the same
    // version, whether or not versionDir exists yet.
    bool sameAsNew = old == versionDir || (::realpath(versionDir.c_str(), newReal) && old == newReal);
    // The trailing slash stops a sibling such as /apps/foobar from matching /apps/foo, and it
    // keeps appDir itself from ever qualifying.
    bool insideApp = ::realpath(appDir.c_str(), appReal) && old.starts_with(std::string(appReal) + "/");
    if (!sameAsNew && insideApp) (void)removeTree(old);
  }
  (void)removeTree(appDir + "/upper");

  // upper was removed above, so every reinstall starts with an empty upper while data keeps its
  // contents.
  for (const auto& d : {versionDir, appDir + "/upper", appDir + "/data"}) (void)makeDirs(d, 0755);

  if (auto r = copyTree(root, versionDir); !r) return std::unexpected(r.error().wrap("copy"));
  setPermissions(versionDir, "");

  ::unlink((appDir + "/current").c_str());
  if (::symlink(("v" + m.version).c_str(), (appDir + "/current").c_str()) != 0)
    return std::unexpected(sysFail("symlink", appDir + "/current", errno).error().wrap("symlink current"));

  int64_t hostNum = 0;
  {
    std::lock_guard lock(mgr.mu);
    // A reinstalled app keeps its earlier hostNum and therefore its IP. A new app gets a host
    // number from the network manager.
    if (auto it = mgr.index.find(m.id); it != mgr.index.end()) hostNum = it->second->hostNum;
  }
  std::string ip;
  if (hostNum > 0) {
    mgr.nm->DeleteAppNetwork(m.id);
    auto r = mgr.nm->SetupAppNetworkWithIP(m.id, mgr.nm->IPForHost(hostNum));
    if (!r) return std::unexpected(r.error().wrap("setup network"));
    ip = r->ip;
  } else {
    auto r = mgr.nm->SetupAppNetworkWithHostNum(m.id, mgr.mu);
    if (!r) return std::unexpected(r.error().wrap("setup network"));
    hostNum = r->hostNum;
    ip = r->ip;
  }

  auto app = std::make_shared<InstalledApp>();
  app->id = m.id;
  app->name = m.name;
  app->version = m.version;
  app->architectures = m.architectures;
  app->installedAt = nowLocalRFC3339();
  app->enabled = true;
  app->state = "installed";
  app->port = m.ports.empty() ? 0 : m.ports.front().defaultPort;
  app->uid = uid;
  app->hostNum = hostNum;
  app->ip = ip;
  if (!vr.FinalPermissions.empty()) app->finalPermissions = vr.FinalPermissions;
  app->unmetPermissions = vr.UnmetPermissions;
  app->manifestSignatureStatus = vr.ManifestSignatureStatus;
  app->manifestSignatureError = vr.ManifestSignatureError;
  app->nativeLayout = nativeLayout;
  {
    std::lock_guard lock(mgr.mu);
    // The index entry is replaced and saved only after the files and the network succeeded, so an
    // earlier failure leaves the previous entry in place.
    mgr.index[m.id] = app;
    mgr.saveIndex();
  }
  return InstallResult{m.id, m.version, vr.FinalPermissions, vr.UnmetPermissions, ip, uid};
}

}  // namespace nb
