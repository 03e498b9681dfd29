/*
 * Runs one shim process. shimMain ignores SIGPIPE, loads settings and configuration, fills an
 * audit entry from argv, asks decideAction what to do, and hands the rest to carryOut. carryOut
 * blocks, fakes, or runs the genuine program from the real directory, and each of its paths writes
 * exactly one audit line before returning the exit status.
 */
#include "shim.h"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "audit_log.h"
#include "config.h"
#include "fileio.h"
#include "runner.h"

namespace nbshim {
namespace {

// Returns whether SIGPIPE was ignored already when we started. We ignore it
// ourselves so that a reader that went away cannot kill the shim before the
// audit line is written.
bool ignoreSigpipe() {
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  // The caller's earlier disposition decides whether the child gets the default SIGPIPE action
  // back.
  return old.sa_handler == SIG_IGN;
}

}  // namespace

std::string commandName(std::string_view argv0) {
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  if (argv0.empty()) return ".";
  if (argv0 == "/") return "/";
  const auto slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::string realProgramPath(std::string_view realDir, std::string_view name) {
  std::string path(realDir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A root directory already ends in '/', so ("/", "ip") gives "/ip" with no doubled slash.
  if (path != "/") path += '/';
  path += name;
  return path;
}

int carryOut(const Settings& settings, const Decision& decision, AuditEntry entry,
             bool defaultSigpipeForChild) {
  entry.reason = decision.reason;
  switch (decision.action) {
    case Action::Block:
      entry.result = "blocked";
      entry.exit = 1;
      writeAudit(settings.auditLog, entry);
      writeAll(STDERR_FILENO,
               entry.cmd + ": blocked by Nembra Pellucor: " + decision.reason + "\n");
      return 1;
    case Action::Fake:
      entry.result = "faked";
      writeAudit(settings.auditLog, entry);
      return 0;
    case Action::Passthrough:
      break;
  }

  const std::string program = realProgramPath(settings.realDir, entry.cmd);
  struct stat st;
  // stat follows links, so a dangling link counts as missing and is logged as faked with exit 0; a
  // directory passes this check and fails later in runProgram.
  if (::stat(program.c_str(), &st) != 0) {
    entry.result = "faked";
    entry.reason = "real binary missing (" + decision.reason + ")";
    writeAudit(settings.auditLog, entry);
    return 0;
  }

  RunOutcome run = runProgram(program, entry.args, defaultSigpipeForChild);
  // A closed or broken standard output must not keep the line from the log.
  writeAll(STDOUT_FILENO, run.output);
  entry.result = "executed";
  entry.exit = run.exitCode;
  writeAudit(settings.auditLog, entry);
  // An end by signal is logged as -1 but returned as 255.
  return run.exitCode < 0 ? 255 : run.exitCode;
}

int shimMain(int argc, char** argv) {
  // Done first, before any write could meet a reader that has gone away.
  const bool sigpipeWasIgnored = ignoreSigpipe();

  const Settings settings = loadSettings(::getenv);
  const ShimConfig config = loadConfig(settings.configPath);

  AuditEntry entry;
  // Taken before the command runs, so ts marks its start.
  entry.ts = localTimestampNow();
  // With argc 0 the name comes from an empty string and is therefore ".".
  entry.cmd = commandName(argc > 0 ? argv[0] : "");
  for (int i = 1; i < argc; ++i) entry.args.emplace_back(argv[i]);

  const Decision decision = decideAction(config, entry.cmd, entry.args);
  return carryOut(settings, decision, std::move(entry), !sigpipeWasIgnored);
}

}  // namespace nbshim
