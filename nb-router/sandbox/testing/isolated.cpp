#include "sandbox/testing/isolated.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fd.h"
#include "process.h"

namespace nb::testing {

namespace {

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string enterThrowawayNamespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("SKIP unshare: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("make mounts private: ") + std::strerror(errno);
  struct stat st;
  if (::stat("/run/netns", &st) != 0) {
    // Creating the directory on the host's /run would outlive the test.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/netns", 0755) != 0)
      return std::string("prepare /run/netns: ") + std::strerror(errno);
  }
  if (::mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=0755") != 0)
    return std::string("mount /run/netns: ") + std::strerror(errno);
  // A fresh /tmp, through which what the host keeps there (a checkout, a build
  // tree) stays reachable by its old paths: each top-level entry is a link into
  // the host's /tmp, bound at /tmp/.host (not recursively: that would bring
  // along the new /tmp itself).
  int hostTmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (hostTmp < 0) return std::string("open /tmp: ") + std::strerror(errno);
  std::vector<std::string> hostEntries;
  if (DIR* d = ::opendir("/tmp")) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") hostEntries.push_back(n);
    }
    ::closedir(d);
  }
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    ::close(hostTmp);
    return std::string("mount /tmp: ") + std::strerror(errno);
  }
  std::string hostTmpPath = "/proc/self/fd/" + std::to_string(hostTmp);
  bool bound = ::mkdir("/tmp/.host", 0755) == 0 &&
               ::mount(hostTmpPath.c_str(), "/tmp/.host", nullptr, MS_BIND, nullptr) == 0;
  ::close(hostTmp);
  if (!bound) return std::string("bind the host's /tmp: ") + std::strerror(errno);
  for (const auto& n : hostEntries) {
    if (n == "nbt" || n == ".host") continue;
    (void)::symlink(("/tmp/.host/" + n).c_str(), ("/tmp/" + n).c_str());
  }
  RunOutcome lo = runCapture({"ip", "link", "set", "lo", "up"});
  if (lo.error) return "loopback up: " + *lo.error + ": " + lo.output;
  return {};
}

// Every process in the child's namespace or in a namespace it made under
// /run/netns was started by the test: none may outlive it.
void killLeftovers() {
  std::vector<std::pair<dev_t, ino_t>> spaces;
  auto add = [&](const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) spaces.emplace_back(st.st_dev, st.st_ino);
  };
  add("/proc/self/ns/net");
  if (DIR* d = ::opendir("/run/netns")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') add(std::string("/run/netns/") + e->d_name);
    }
    ::closedir(d);
  }
  for (int round = 0; round < 3; ++round) {
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 1 || pid == ::getpid()) continue;
      struct stat st;
      if (::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &st) != 0) continue;
      for (const auto& [dev, ino] : spaces) {
        if (st.st_dev == dev && st.st_ino == ino) ::kill(pid, SIGKILL);
      }
    }
    ::closedir(d);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::usleep(50'000);
  }
}

}  // namespace

std::string runIsolated(const std::function<void(Checks&)>& body, unsigned timeoutSeconds) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  UniqueFd rd(p[0]), wr(p[1]);
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    rd.reset();
    // A hung call ends the child; the parent reports the signal.
    ::alarm(timeoutSeconds);
    std::string err = enterThrowawayNamespaces();
    if (!err.empty()) {
      writeAll(wr.get(), err);
      ::_exit(0);
    }
    // Orphans of the test come back to the child, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Checks checks;
    body(checks);
    killLeftovers();
    writeAll(wr.get(), checks.failures);
    ::_exit(0);
  }
  wr.reset();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) text += "child ended with " + describeWaitStatus(status);
  return text;
}

}  // namespace nb::testing
