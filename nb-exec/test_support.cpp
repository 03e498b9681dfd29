/*
 * Spawns programs for the tests with fork and exec, collecting stdout and stderr together through
 * one pipe along with the exit status. runInScratchNamespace puts an intermediate child between
 * the test and the program. That child unshares a mount namespace, makes it shared, copies
 * mountinfo before and after the program runs, and writes the program's exit code to a file the
 * parent reads back. TempDir and the text helpers supply the directories and file I/O.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "safe_fs.h"

namespace nb::testing_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// removeTree stays on its own file system, so a bind left behind by a failed
// test would keep what it covers instead of deleting through it.
TempDir::~TempDir() { (void)removeTree(path_); }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void makeTinyRoot(const std::string& root) {
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/proc");
  fs::create_directories(root + "/etc");
  fs::copy_file("/bin/busybox", root + "/bin/busybox");
  fs::create_symlink("busybox", root + "/bin/sh");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

namespace {

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program killed by SIGKILL (9) gives 137, the shell's convention; stopped or other statuses
  // give -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR is retried; any other error ends the read like end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The child side: runs argv with its output on outFd, returns its exit code.
int spawnAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd) {
  // The argument vectors are built before fork, so the child only has to dup2, open and exec.
  auto cargv = cStrings(argv);
  auto cenv = cStrings(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    // Standard input comes from /dev/null, so a program that reads sees end of file at once.
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(126);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitCode(status);
}

}  // namespace

RunResult runInScratchNamespace(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  TempDir scratch("nb-exec-scratch");
  const std::string before = scratch / "before", after = scratch / "after", code = scratch / "code";
  int out[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program, except the copies dup2 makes on 1 and
  // 2, which do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  // The intermediate child exits 120 if namespace setup fails, and 0 otherwise. The program's own
  // status travels through the code file instead.
  if (pid == 0) {
    ::close(out[0]);
    // Private first, so the shared peer groups made next are new ones that
    // exist only in this namespace and its copies.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0)
      ::_exit(120);
    fs::copy_file("/proc/self/mountinfo", before);
    const int rc = spawnAndWait(argv, env, out[1]);
    fs::copy_file("/proc/self/mountinfo", after);
    writeText(code, std::to_string(rc));
    ::_exit(0);
  }
  ::close(out[1]);
  RunResult r;
  // Reading until every write end closes, before waitpid, keeps a program with large output from
  // blocking on a full pipe.
  r.output = readAll(out[0]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exitCode(status) != 0)
    throw std::runtime_error("scratch namespace failed: " + std::to_string(exitCode(status)));
  // The program's status, as the intermediate child wrote it.
  r.status = std::atoi(readText(code).c_str());
  r.mountsBefore = readText(before);
  r.mountsAfter = readText(after);
  return r;
}

RunResult runHere(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env;
  // Unlike the scratch variant, runHere passes the test's own environment unchanged.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  RunResult r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::_exit(spawnAndWait(argv, env, out[1]));
  }
  ::close(out[1]);
  r.output = readAll(out[0]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = exitCode(status);
  return r;
}

}  // namespace nb::testing_support
