// Emptying an application's log files in place. The files lie in trees the
// application writes, so each is reached beneath the application directory
// without following links and only a regular file with one link is cut.
#pragma once

#include <string>
#include <vector>

namespace nb {

// app.stdout.log, data/nb-audit.log, data/nb-audit.log.old and the *.log
// files directly in native-state/pkg-log and log, relative to the
// application directory.
std::vector<std::string> logFilesBeneath(int appDirFd);

// Truncates rel beneath dirfd to length zero; false when it is missing, not a
// regular single-link file, or the truncation fails.
bool truncateBeneath(int dirfd, const std::string& rel);

// The number of files emptied in the application directory at appDir.
int clearAppLogs(const std::string& appDir);

}  // namespace nb
