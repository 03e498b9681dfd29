// Root tests of the sandbox run in a forked child inside throwaway network
// and mount namespaces: private mounts, a private /run/netns and a tmpfs on
// /tmp, so every mount, namespace, bridge and file it makes disappears with
// the child.
#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace nb::testing {

// Collects failed checks inside the child; they reach the parent as text.
struct Checks {
  std::string failures;
  bool expect(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
    return ok;
  }
  template <typename A, typename B>
  bool eq(const A& got, const B& want, const std::string& what) {
    if (got == want) return true;
    std::ostringstream s;
    s << what << ": got [" << got << "], want [" << want << "]";
    failures += s.str() + "\n";
    return false;
  }
};

// The child's failure text; "SKIP ..." when the namespaces are not available.
std::string runIsolated(const std::function<void(Checks&)>& body, unsigned timeoutSeconds = 120);

}  // namespace nb::testing

#define NB_RUN_ISOLATED(...)                                                 \
  do {                                                                        \
    if (geteuid() != 0) GTEST_SKIP() << "needs root";                         \
    std::string failures_ = ::nb::testing::runIsolated(__VA_ARGS__);               \
    if (failures_.starts_with("SKIP")) GTEST_SKIP() << failures_;             \
    EXPECT_EQ(failures_, "");                                                 \
  } while (0)
