#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace nbshim::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);

struct ProcessResult {
  int exitStatus = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `binary` with argument zero `argv0`, the given arguments and exactly
// the environment `env`, standard input fed from `input`; collects its output
// through files in `scratch`. `inChild` runs in the child right before exec,
// to change its working directory or descriptors.
ProcessResult runProcess(const std::string& binary, const std::string& argv0,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& scratch,
                         const std::string& input = "",
                         const std::function<void()>& inChild = {});

}  // namespace nbshim::testing
