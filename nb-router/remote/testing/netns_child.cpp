#include "remote/testing/netns_child.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "process.h"

namespace nb::testing {

namespace {

// Set only in the forked child, so calling rewriteHosts in the parent fails its assertion.
std::string gHostsPath;  // set in the child

// Record layout: one kind byte ('S' skip, 'F' failure), then file, line and message, each ending
// in NUL. The parent splits the records on these NULs.
void writeRecord(int fd, char kind, const std::string& file, int line, const std::string& msg) {
  std::string rec(1, kind);
  rec += file + '\0' + std::to_string(line) + '\0' + msg + '\0';
  for (size_t off = 0; off < rec.size();) {
    ssize_t w = ::write(fd, rec.data() + off, rec.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  return static_cast<bool>(f.flush());
}

// Returns an empty text on success, else why the namespaces could not be made.
std::string enterNamespaces(const NetnsSetup& setup, const std::string& dir) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Mounts are made private, recursively, so that the bind mounts below stay inside this mount
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("make mounts private: ") + std::strerror(errno);
  gHostsPath = dir + "/hosts";
  if (::mount(gHostsPath.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind hosts: ") + std::strerror(errno);
  // Names missing from the hosts file then fail at once.
  std::string resolv = dir + "/resolv.conf";
  // The bind happens only when /etc/resolv.conf exists, because a bind mount needs an existing
  // target.
  if (std::filesystem::exists("/etc/resolv.conf") &&
      ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind resolv.conf: ") + std::strerror(errno);
  // Loopback starts down in a new network namespace, so it must be raised before addresses can be
  // added.
  auto up = runCapture({"ip", "link", "set", "lo", "up"});
  if (up.error) return "ip link set lo up: " + *up.error + ": " + up.output;
  for (const auto& a : setup.addresses) {
    auto r = runCapture({"ip", "addr", "add", a, "dev", "lo"});
    if (r.error) return "ip addr add " + a + ": " + *r.error + ": " + r.output;
  }
  return {};
}

// alarm(120) lets SIGALRM end a hung child, and the parent then reports an abnormal exit.
[[noreturn]] void childMain(const NetnsSetup& setup, const std::string& dir, int out,
                            const std::function<void()>& body) {
  // A hung transfer must not hang the test run.
  ::alarm(120);
  std::string why = enterNamespaces(setup, dir);
  if (!why.empty()) {
    // A namespace that cannot be set up is reported as a skip, not a failure.
    writeRecord(out, 'S', "", 0, why);
    ::_exit(0);
  }
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    // Results, including those from threads the body starts, are collected here rather than
    // reported in the child, whose gtest state the parent never sees.
    body();
  }
  // Only skips and failures are forwarded; passing results are dropped.
  for (int i = 0; i < results.size(); ++i) {
    const auto& r = results.GetTestPartResult(i);
    if (r.skipped()) {
      writeRecord(out, 'S', "", 0, r.message());
    } else if (r.failed()) {
      writeRecord(out, 'F', r.file_name() ? r.file_name() : "", r.line_number(), r.message());
    }
  }
  ::_exit(0);
}

}  // namespace

void rewriteHosts(const std::string& hosts) {
  ASSERT_FALSE(gHostsPath.empty()) << "rewriteHosts outside runInNetns";
  ASSERT_TRUE(writeText(gHostsPath, hosts));
}

void runInNetns(const NetnsSetup& setup, const std::function<void()>& body) {
  // Creating namespaces needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  char tmpl[] = "/tmp/nb-remote-netns-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Removes the temporary directory on every return, including early ASSERT returns.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  ASSERT_TRUE(writeText(dir + "/hosts", setup.hosts));
  ASSERT_TRUE(writeText(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));

  int fds[2];
  // O_CLOEXEC keeps programs the child runs, such as ip, from inheriting the write end and holding
  // the pipe open.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    childMain(setup, dir, fds[1], body);
  }
  ::close(fds[1]);
  std::string data;
  char buf[4096];
  // The parent closed its own write end, so this reaches end of file once the child exits.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::string skip;
  // A record cut short yields empty trailing fields rather than reading past the data.
  for (size_t pos = 0; pos < data.size();) {
    char kind = data[pos++];
    std::string fields[3];
    for (auto& f : fields) {
      size_t end = data.find('\0', pos);
      if (end == std::string::npos) end = data.size();
      f = data.substr(pos, end - pos);
      pos = end + 1;
    }
    // If several skips arrive, the last one's message is used; failures are still added before the
    // skip.
    if (kind == 'S') {
      skip = fields[2];
    } else {
      ADD_FAILURE_AT(fields[0].c_str(), std::atoi(fields[1].c_str())) << fields[2];
    }
  }
  // Catches a child killed by the alarm or a crash, which may have sent no record at all.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    ADD_FAILURE() << "namespace child ended abnormally (status " << status << ")";
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace nb::testing
