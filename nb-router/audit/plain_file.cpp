/*
 * Opens the application directory as an anchor and checks that an opened descriptor holds a
 * regular file with a single link. Each failure returns an error whose message names the path.
 */
#include "audit/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace nb {

Result<UniqueFd> openAppDir(const std::string& appDir) {
  UniqueFd fd(::open(appDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sysFail("open", appDir, errno);
  return fd;
}

Result<struct stat> statPlainFile(int fd, std::string_view path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return fail("open " + std::string(path) + ": not a regular file", EINVAL);
  if (st.st_nlink != 1) return fail("open " + std::string(path) + ": more than one link", EMLINK);
  return st;
}

}  // namespace nb
