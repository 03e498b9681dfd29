/*
 * Runs one program with posix_spawn and collects its combined output. runProgram resets SIGCHLD,
 * makes a close-on-exec pipe, and points the child's standard output and error at the pipe's write
 * end and its standard input at /dev/null. It reads the pipe to end of file before waiting, so a
 * program that writes more than the pipe holds cannot stall. SpawnSetup releases the spawn objects
 * on every return path.
 */
#include "runner.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nbshim {
namespace {

// Owns the attribute and file-action objects of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Stops at end of file, or at any read error other than EINTR, and keeps what was read so far.
void readUntilEof(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

RunOutcome runProgram(const std::string& path, const std::vector<std::string>& args,
                      bool defaultSigpipe) {
  // A spawn that fails reports exit status 1 and no output.
  const RunOutcome notStarted{.exitCode = 1, .output = {}};

  // An application that ignores SIGCHLD would have its children reaped
  // behind our back, and the status we must report would be lost.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);

  int pipeFds[2];
  // Close-on-exec keeps the pipe out of the child except through the dup2 actions, whose copies do
  // not carry the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return notStarted;

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // One pipe for both streams keeps their relative order.
  posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDERR_FILENO);
  if (defaultSigpipe) {
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    // An ignored signal stays ignored across exec; this resets SIGPIPE to its default in the child
    // only.
    posix_spawnattr_setsigdefault(&setup.attr, &def);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF);
  }

  std::vector<char*> argv;
  // Room for the path as argument zero, each argument, and the closing null.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  const int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  ::close(pipeFds[1]);
  // The parent's write end is closed just above on both paths; while it stays open, the read below
  // would never see end of file.
  if (rc != 0) {
    ::close(pipeFds[0]);
    return notStarted;
  }

  RunOutcome out;
  // Drained before waitpid, because the child can block on a full pipe until someone reads it.
  readUntilEof(pipeFds[0], out.output);
  ::close(pipeFds[0]);

  int status = 0;
  // Retried on EINTR; any other failure keeps the collected output but reports exit 1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {.exitCode = 1, .output = std::move(out.output)};
  }
  if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
  } else {
    // An end by signal is reported as -1, which carryOut turns into 255.
    out.exitCode = -1;
  }
  return out;
}

}  // namespace nbshim
