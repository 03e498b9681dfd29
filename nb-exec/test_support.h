// Helpers for the tests that run the real launcher as root.
#pragma once

#include <string>
#include <vector>

namespace nb::testing_support {

// A directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;                        // exit status, or 128 + signal
  std::string output;                     // stdout and stderr together
  std::string mountsBefore, mountsAfter;  // of the namespace the launcher was started from
};

// Runs argv (argv[0] is the program path) with exactly env, from a throwaway
// mount namespace of its own whose mounts propagate to each other (shared):
// anything the program mounts without making its own namespace private first
// shows up in mountsAfter, and nothing ever reaches the test's namespace.
RunResult runInScratchNamespace(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Runs argv in the test's own namespace (for scripts that mount nothing).
RunResult runHere(const std::vector<std::string>& argv);

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);

// A root with only a static busybox in it: /bin/busybox, /bin/sh -> busybox,
// and the empty directories /proc and /etc.
void makeTinyRoot(const std::string& root);

std::vector<std::string> lines(const std::string& text);

}  // namespace nb::testing_support
