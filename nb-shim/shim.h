#pragma once

#include <string>
#include <string_view>

#include "audit_line.h"
#include "decision.h"
#include "settings.h"

namespace nbshim {

// The command name: the last element of argument zero taken as a path
// ("/usr/sbin/iptables" and "iptables" both give "iptables").
std::string commandName(std::string_view argv0);

// The genuine program of `name` inside the real directory.
std::string realProgramPath(std::string_view realDir, std::string_view name);

// Carries out `decision` for the command described by `entry` (ts, cmd and
// args already filled), appends its audit line and returns the process exit
// status.
int carryOut(const Settings& settings, const Decision& decision, AuditEntry entry,
             bool defaultSigpipeForChild);

// The whole run of one shim process.
int shimMain(int argc, char** argv);

}  // namespace nbshim
