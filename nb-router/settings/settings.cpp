/*
 * Works out the daemon's start-up settings from the environment, with fallbacks read from the file
 * system. Every lookup goes through an EnvLookup, so tests can supply a map in place of the real
 * environment. readSettings fills everything except the password. resolvePassword either returns
 * an existing password or creates a new random one, and it writes the new password to disk only
 * with an exclusive create.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/files.h"
#include "core/json_reader.h"
#include "fd.h"

namespace nb {

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string resolveVersion(const std::string& argv0, const EnvLookup& env) {
  if (std::string v = env("NB_VERSION"); !v.empty()) return v;
  // For argv0 /x/.pkg/app/bin/nb-router, three dirName calls give /x/.pkg, so the manifest is read
  // from /x/.pkg/manifest.json.
  std::string pkgDir = dirName(dirName(dirName(argv0)));
  auto text = readFile(pkgDir + "/manifest.json");
  if (!text) return "unknown";
  auto doc = parseJson(*text);
  if (!doc || !doc->is_object()) return "unknown";
  std::string version;
  static constexpr std::string_view kField[] = {"version"};
  // A non-string value leaves version empty, which ends as "unknown".
  forEachField(*doc, kField, [&](size_t, const Json& v) { readString(v, version); });
  return version.empty() ? "unknown" : version;
}

std::string resolveTtyd(const std::string& argv0, const std::string& dataRoot, const EnvLookup& env) {
  if (std::string v = env("NB_TTYD_BIN"); !v.empty()) return v;
  // Candidates are tried in priority order: beside the binary, the data root's bin, a bin beside
  // the data root, and the firmware path.
  const std::string candidates[] = {
      dirName(argv0) + "/ttyd",
      dataRoot + "/bin/ttyd",
      dirName(dataRoot) + "/bin/ttyd",
      kFirmwareTtyd,
  };
  for (const auto& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return cleanPath(c);
  }
  return "";
}

Settings readSettings(const std::string& argv0, const EnvLookup& env) {
  Settings s;
  s.argv0 = argv0;
  s.version = resolveVersion(argv0, env);
  if (std::string v = env("NB_PORT"); !v.empty()) s.port = v;
  if (std::string v = env("NB_USER"); !v.empty()) s.user = v;
  if (std::string v = env("NB_DATA_DIR"); !v.empty()) s.dataRoot = v;
  // Resolved after NB_DATA_DIR is applied, so an overridden data root changes the candidates.
  s.ttydPath = resolveTtyd(argv0, s.dataRoot, env);
  return s;
}

Result<std::string> resolvePassword(const std::string& dataRoot, const EnvLookup& env,
                                    std::string* generatedPath) {
  if (std::string v = env("NB_PASS"); !v.empty()) return v;
  std::string path = env("NB_PASS_FILE");
  if (path.empty()) path = dataRoot + "/.panel-password";

  auto text = readFile(path);
  if (text) {
    // Only the first line counts, with a trailing CR removed: "a\r\nb\n" gives "a". A file with no
    // newline is used whole.
    std::string line = text->substr(0, text->find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return fail("password file " + path + " is empty");
    return line;
  }
  // Only a missing file leads to generation. Any other read error is returned, and an empty file
  // is an error rather than being replaced.
  if (text.error().code != ENOENT) return std::unexpected(text.error());

  // 18 random bytes in URL-safe base64: 24 characters, 144 bits.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char raw[18];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("generate password: no randomness");
  std::string pass;
  for (size_t i = 0; i < sizeof raw; i += 3) {
    // Each group of 3 bytes gives 4 characters, so 6 groups give 24. For the bytes 0,0,1, v is 1
    // and the characters are "AAAB".
    unsigned v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    for (int k = 18; k >= 0; k -= 6) pass += kAlphabet[(v >> k) & 63];
  }
  if (auto r = makeDirs(dirName(path), 0755); !r) return std::unexpected(r.error());
  // O_EXCL fails when anything, including a symlink, already exists at path, and O_NOFOLLOW keeps
  // a link from being followed.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return sysFail("create", path, errno);
  std::string content = pass + "\n";
  // A short write counts as failure too. The partial file is removed so the next start does not
  // read it as the password.
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
      ::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return sysFail("write", path, err);
  }
  if (generatedPath) *generatedPath = path;
  return pass;
}

}  // namespace nb
