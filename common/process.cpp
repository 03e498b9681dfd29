/*
 * Starts child processes with posix_spawnp and collects what they write. spawnProcess is the one
 * place a child is made: standard input comes from /dev/null, standard output and error go to one
 * descriptor or /dev/null, signal handling is reset, and the environment comes from
 * childEnvironment unless the caller gives one. runCapture, strictStep and lenientStep build on it
 * and reap the child through waitFor. A direct spawnProcess caller must reap the child itself.
 * startError and describeWaitStatus turn failures to start and non-zero exits into text.
 */
#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "fd.h"

extern char** environ;

namespace nb {

std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // The prefix includes '=', so only the exact name NB_PASS is dropped. A longer name such as
    // NB_PASSENGER does not match and is kept.
    if (std::strncmp(*e, "NB_PASS=", 8) == 0) continue;
    env.emplace_back(*e);
  }
  return env;
}

namespace {

// Owns the spawn file actions and attributes, so every return path from spawnProcess destroys
// them.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// ENOENT for a bare name means the PATH search found nothing. Any other error, or a name with a
// slash, reports the call and strerror, e.g. "fork/exec /dev/null: Permission denied".
std::string startError(const std::string& prog, int err) {
  if (err == ENOENT && prog.find('/') == std::string::npos)
    return "exec: \"" + prog + "\": executable file not found in $PATH";
  return "fork/exec " + prog + ": " + std::strerror(err);
}

}  // namespace

Result<pid_t> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) return fail("exec: no command");
  SpawnAttrs sa;
  posix_spawn_file_actions_addopen(&sa.actions_, 0, "/dev/null", O_RDONLY, 0);
  if (opts.outFd >= 0) {
    // Both streams share one open file description, so output from the two keeps the order in
    // which it was written.
    posix_spawn_file_actions_adddup2(&sa.actions_, opts.outFd, 1);
    posix_spawn_file_actions_adddup2(&sa.actions_, opts.outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&sa.actions_, 1, 2);
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions_, opts.dir.c_str());

  // The daemon ignores SIGPIPE; children get every signal back at its default
  // and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr_, &all);
  posix_spawnattr_setsigmask(&sa.attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&sa.attr_, flags);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // envp points into envStore, so envStore must stay alive until posix_spawnp has returned.
  std::vector<std::string> envStore = opts.env ? *opts.env : childEnvironment();
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno; that number becomes the Error
  // code.
  int rc = posix_spawnp(&pid, argv[0].c_str(), &sa.actions_, &sa.attr_, args.data(), envp.data());
  if (rc != 0) return fail(startError(argv[0], rc), rc);
  return pid;
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    // strsignal gives e.g. "Killed"; lower-casing the first letter yields "signal: killed".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status unknown";
}

static int waitFor(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

RunOutcome runCapture(const std::vector<std::string>& argv, const std::string& dir) {
  RunOutcome out;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    out.error = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  UniqueFd rd(p[0]), wr(p[1]);
  SpawnOptions opts;
  opts.dir = dir;
  opts.outFd = wr.get();
  auto pid = spawnProcess(argv, opts);
  // The parent's write end must close now. The read below sees end of file only once every write
  // end is closed, so keeping this one open would block it forever.
  wr.reset();
  if (!pid) {
    out.error = pid.error().msg;
    return out;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = read(rd.get(), buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = waitFor(*pid);
  // Output read so far is kept even when error is set.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) out.error = describeWaitStatus(status);
  return out;
}

Result<std::string> strictStep(std::string_view step, const std::vector<std::string>& argv) {
  RunOutcome r = runCapture(argv);
  if (r.error) return fail(std::string(step) + ": " + *r.error + ": " + r.output);
  return std::move(r.output);
}

void lenientStep(const std::vector<std::string>& argv) {
  auto pid = spawnProcess(argv);
  // Waiting still reaps the child, so it does not linger as a zombie.
  if (pid) waitFor(*pid);  // the outcome is of no interest by definition
}

}  // namespace nb
