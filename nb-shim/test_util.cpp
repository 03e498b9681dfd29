/*
 * Helpers for the shim's process tests: a temporary directory removed with its contents, file
 * reads and writes that throw on failure, and line splitting. runProcess forks, sends the child's
 * standard streams to files in a scratch directory, runs a hook, and execs the binary under a
 * chosen argument zero. It then collects the status and the output.
 */
#include "test_util.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fileio.h"

namespace nbshim::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, which is why tmpl is passed as writable data.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nb-shim-test.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Removes the tree depth first, so each directory is already empty when it is removed. FTW_PHYS
// deletes symlinks, dangling ones included, instead of following them. Failures are not reported.
TempDir::~TempDir() {
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  // The mode given to open is reduced by the umask and ignored for an existing file, so the fchmod
  // below sets it exactly.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || !writeAll(fd, content)) throw std::runtime_error("cannot write " + path);
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) throw std::runtime_error("cannot read " + path);
  return *content;
}

bool exists(const std::string& path) {
  struct stat st;
  // Uses lstat, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// A final newline ends the last line without adding an empty one: "a\nb\n" and "a\nb" both give
// {"a", "b"}, and "" gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

ProcessResult runProcess(const std::string& binary, const std::string& argv0,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& scratch,
                         const std::string& input, const std::function<void()>& inChild) {
  const std::string inPath = scratch + "/.stdin";
  const std::string outPath = scratch + "/.stdout";
  const std::string errPath = scratch + "/.stderr";
  writeFile(inPath, input);

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // argv0, not binary, becomes argument zero, which is where the shim takes the command name from.
  std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = ::open(inPath.c_str(), O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 marks a failed redirect and 127 a failed exec, both before the binary runs.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const int fd : {in, out, err}) {
      if (fd > 2) ::close(fd);
    }
    // Runs after redirection, so a hook can chdir, or replace or close the standard descriptors
    // that the binary will inherit.
    if (inChild) inChild();
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult r;
  // -1 when a signal ended the child.
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The output files are read after the child ends, and then all three files are removed.
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  ::unlink(inPath.c_str());
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

}  // namespace nbshim::testing
