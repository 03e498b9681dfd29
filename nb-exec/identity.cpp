#include "identity.h"

#include <grp.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace nb {
namespace {

std::string capName(int cap) {
  std::unique_ptr<char, decltype(&cap_free)> name(cap_to_name(static_cast<cap_value_t>(cap)), &cap_free);
  return name ? name.get() : std::to_string(cap);
}

bool wanted(const std::vector<int>& caps, int cap) { return std::ranges::find(caps, cap) != caps.end(); }

// The highest capability number the running kernel knows.
int lastCap() {
  int cap = 0;
  while (::prctl(PR_CAPBSET_READ, cap + 1, 0, 0, 0) >= 0) ++cap;
  return cap;
}

}  // namespace

Result<void> becomeUser(uid_t uid, const std::vector<int>& caps) {
  const int last = lastCap();
  for (int cap : caps)
    if (cap > last) return fail("keep " + capName(cap) + ": not known to this kernel");
  // The bounding set can only shrink, and only while CAP_SETPCAP is still
  // effective, so it goes first.
  for (int cap = 0; cap <= last; ++cap)
    if (!wanted(caps, cap) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
      return sysFail("drop from bounding set", capName(cap), errno);

  // Without KEEPCAPS the change away from uid 0 empties the permitted set.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return sysFail("keep capabilities", "", errno);
  if (::setgroups(0, nullptr) != 0) return sysFail("setgroups", "", errno);
  if (::setresgid(uid, uid, uid) != 0) return sysFail("setgid", std::to_string(uid), errno);
  if (::setresuid(uid, uid, uid) != 0) return sysFail("setuid", std::to_string(uid), errno);

  std::unique_ptr<_cap_struct, decltype(&cap_free)> set(cap_init(), &cap_free);
  if (!set) return sysFail("capabilities", "", errno);
  std::vector<cap_value_t> values(caps.begin(), caps.end());
  if (!values.empty()) {
    for (cap_flag_t flag : {CAP_PERMITTED, CAP_EFFECTIVE, CAP_INHERITABLE})
      if (cap_set_flag(set.get(), flag, static_cast<int>(values.size()), values.data(), CAP_SET) != 0)
        return sysFail("capabilities", "", errno);
  }
  if (cap_set_proc(set.get()) != 0) return sysFail("set capabilities", "", errno);
  // Ambient capabilities are what a non-root uid carries through exec of a
  // file that has no file capabilities of its own.
  if (cap_reset_ambient() != 0) return sysFail("clear ambient capabilities", "", errno);
  for (cap_value_t v : values)
    if (cap_set_ambient(v, CAP_SET) != 0) return sysFail("raise ambient", capName(v), errno);
  if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return sysFail("reset keep capabilities", "", errno);
  return {};
}

Result<void> forbidNewPrivileges() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return sysFail("no new privileges", "", errno);
  return {};
}

}  // namespace nb
