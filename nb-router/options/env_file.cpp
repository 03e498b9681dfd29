/*
 * Parses NAME=value lines into a map. readEnv and readEnvAt open a file and check that it is
 * regular; readEnvFd then reads it in blocks, splits on line feeds and hands each line to addLine.
 * encodeEnv writes the reverse form.
 */
#include "options/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd.h"
#include "sandbox/app_fs.h"

namespace nb {
namespace {

// A line of this length or more, without its line feed, ends the reading.
constexpr size_t kMaxLine = 64 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

void addLine(EnvMap& env, std::string_view line) {
  // A trailing CR is dropped and the line is trimmed; comments and lines without = or starting
  // with it are skipped, and later duplicates win.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim(line);
  if (line.empty() || line.front() == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  std::string_view name = trim(line.substr(0, eq));
  if (!isEnvKey(name)) return;
  // The value keeps the spaces after =: "  PORT = 9000 " stores PORT as " 9000".
  env[std::string(name)] = std::string(line.substr(eq + 1));
}

}  // namespace

bool isEnvKey(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

EnvMap readEnvFd(int fd) {
  EnvMap env;
  std::string pending;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start >= kMaxLine) return env;
      addLine(env, std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    // An unterminated remainder that reaches the limit also stops the read, so pending never grows
    // past one long line.
    if (pending.size() >= kMaxLine) return env;
  }
  // A last line without a line feed still counts.
  if (!pending.empty()) addLine(env, pending);
  return env;
}

EnvMap readEnv(const std::string& path) {
  // O_NONBLOCK keeps the open from blocking on a FIFO, which fstat then rejects.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return readEnvFd(fd.get());
}

EnvMap readEnvAt(int dirfd, const std::string& rel) {
  auto e = lookupBeneath(dirfd, rel);
  if (!e || !S_ISREG(e->st.st_mode) || e->st.st_nlink != 1) return {};
  // Reopens the checked file through its /proc/self/fd entry to get a readable descriptor for that
  // same file.
  UniqueFd fd(::open(("/proc/self/fd/" + std::to_string(e->fd.get())).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  return readEnvFd(fd.get());
}

std::string encodeEnv(const std::vector<std::pair<std::string, std::string>>& lines) {
  if (lines.empty()) return "\n";
  std::string out;
  for (const auto& [name, value] : lines) out += name + "=" + value + "\n";
  return out;
}

}  // namespace nb
