/*
 * Turns manifest.json text into an NbpkgManifest and finds the package root of an unpacked
 * archive. parseManifest walks the top-level object with forEachField against a fixed name table
 * and switches on the index of the matched name; port entries go through parsePort the same way.
 * The first type error is returned and the partly built manifest is dropped. findPackageRoot lists
 * the directory and chooses either its single subdirectory or the directory itself.
 */
#include "package/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

namespace nb {
namespace {

std::unexpected<Error> wrongType(std::string_view member, std::string_view want) {
  return fail("member \"" + std::string(member) + "\": not " + std::string(want));
}

Result<ManifestPort> parsePort(const Json& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"name", "default", "protocol"};
  ManifestPort port;
  // A null port entry gives a port with every field empty, as the test with "ports": [null]
  // expects.
  if (v.is_null()) return port;
  if (!v.is_object()) return wrongType("ports", "a list of objects");
  std::optional<Error> err;
  forEachField(v, kFields, [&](size_t field, const Json& m) {
    bool ok = true;
    switch (field) {
      case 0: ok = readString(m, port.name); break;
      case 1: ok = readInt(m, port.defaultPort); break;
      case 2: ok = readString(m, port.protocol); break;
    }
    // Only the first bad field is kept; field 1 is "default", the one integer, so it alone reports
    // "an integer".
    if (!ok && !err) err = wrongType(std::string("ports.") + std::string(kFields[field]),
                                     field == 1 ? "an integer" : "text").error();
  });
  if (err) return std::unexpected(*err);
  return port;
}

}  // namespace

Result<NbpkgManifest> parseManifest(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kFields = {
      "id",    "name",        "version", "architectures", "entrypoint",
      "ports", "permissions", "network", "integrity"};
  auto doc = parseJson(text);
  if (!doc) return fail("invalid JSON");
  if (!doc->is_object()) return fail("not a JSON object");

  NbpkgManifest m;
  std::optional<Error> err;
  forEachField(*doc, kFields, [&](size_t field, const Json& v) {
    // After the first error the remaining members are skipped, so the reported error is the first
    // one found.
    if (err) return;
    auto check = [&](bool ok, std::string_view want) {
      if (!ok) err = wrongType(kFields[field], want).error();
    };
    switch (field) {
      case 0: check(readString(v, m.id), "text"); break;
      case 1: check(readString(v, m.name), "text"); break;
      case 2: check(readString(v, m.version), "text"); break;
      case 3: check(readStringList(v, m.architectures), "a list of text"); break;
      case 4: check(readString(v, m.entrypoint), "text"); break;
      case 5:
        if (v.is_null()) {
          m.ports.clear();
        } else if (!v.is_array()) {
          check(false, "a list of objects");
        } else {
          // Ports are parsed into a fresh vector and stored only if every entry parses.
          std::vector<ManifestPort> ports;
          for (const Json& p : v) {
            auto port = parsePort(p);
            if (!port) {
              err = port.error();
              return;
            }
            ports.push_back(std::move(*port));
          }
          m.ports = std::move(ports);
        }
        break;
      case 6: check(readStringList(v, m.permissions), "a list of text"); break;
      case 7: check(readString(v, m.network), "text"); break;
      case 8:
        if (v.is_object()) {
          m.integrity = v;
        } else {
          // null passes the check and leaves integrity as its default empty object.
          check(v.is_null(), "an object");
        }
        break;
    }
  });
  if (err) return std::unexpected(*err);
  return m;
}

Result<PackageRoot> findPackageRoot(const std::string& unpackedDir) {
  struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirClose> dir(::opendir(unpackedDir.c_str()));
  if (!dir) return sysFail("open", unpackedDir, errno);

  PackageRoot pkg;
  bool onlyIsDir = false;
  // readdir returns null both at the end and on error, so errno is zeroed before each call to tell
  // the two apart.
  errno = 0;
  while (const dirent* d = ::readdir(dir.get())) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    pkg.topLevel.emplace_back(name);
    unsigned char type = d->d_type;
    // d_type can be DT_UNKNOWN on some filesystems; fstatat without following links then decides,
    // so a link to a directory does not count as one.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        type = DT_DIR;
    }
    // Only the last entry's type survives the loop, which is enough because it is used only when
    // there is exactly one entry.
    onlyIsDir = type == DT_DIR;
    errno = 0;
  }
  if (errno != 0) return sysFail("readdir", unpackedDir, errno);
  std::sort(pkg.topLevel.begin(), pkg.topLevel.end());

  if (pkg.topLevel.size() == 1 && onlyIsDir) {
    pkg.dir = unpackedDir + "/" + pkg.topLevel.front();
    return pkg;
  }
  struct stat st;
  if (::stat((unpackedDir + "/" + std::string(kManifestFile)).c_str(), &st) != 0)
    return fail("invalid nbpkg: expected app directory or root manifest.json");
  pkg.dir = unpackedDir;
  return pkg;
}

}  // namespace nb
