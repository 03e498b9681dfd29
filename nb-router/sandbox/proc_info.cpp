/*
 * Reads /proc entries under a configurable root to decide whether a process number still names the
 * recorded launcher or an application process, and sends signals through a pidfd where the kernel
 * offers one. The text parsers feed processStamp, which pairs the stat start time with the host's
 * boot id. isRecordedLauncher first checks the network namespace by device and inode, then
 * compares that stamp with a stored one. belongsToApp accepts either a real or effective uid match
 * or the namespace match. PidHandle::open falls back to plain kill only when pidfd_open is
 * missing.
 */
#include "sandbox/proc_info.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>

#include "core/files.h"

namespace nb {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // find_last_not_of cannot be npos once b was found; e.g. " 42\n" gives b=1 and last=2, so
  // substr(1, 2) is "42".
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string procPath(const std::string& root, pid_t pid, const char* leaf) {
  return root + "/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

int64_t parsePidText(std::string_view text) {
  text = trim(text);
  // from_chars rejects a leading '+', so it is dropped here; a '-' is kept, so "-3" yields -3.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Empty text, overflow or any leftover character yields 0: "12abc" stops at 'a', "0x10" stops at
  // 'x', and twenty nines overflow int64_t.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

std::optional<uint64_t> parseStatStartTime(std::string_view stat) {
  // The command name in parentheses may hold blanks and parentheses itself;
  // the fields after the last ')' are plain. Field 3 (state) comes first there.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // The command name is field 2, so the first word after ')' is counted as field 3, the state.
  int field = 2;
  while (!rest.empty()) {
    size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    size_t e = rest.find(' ');
    std::string_view word = rest.substr(0, e);
    // In " S 1 2 … 18 987654", S is field 3, the numbers 1 to 18 are fields 4 to 21, and 987654 is
    // field 22.
    if (++field == 22) {
      // Strips the trailing newline when field 22 is the last word of the line.
      word = trim(word);
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
      if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
      return v;
    }
    // Text with fewer than 22 fields ends the loop here and yields nullopt.
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  return std::nullopt;
}

// parseStamp splits at the first space and trims the rest; an empty boot id encodes as "123 \n",
// which trims to "123" and is rejected.
std::string encodeStamp(const StartStamp& s) { return std::to_string(s.startTime) + " " + s.bootID + "\n"; }

std::optional<StartStamp> parseStamp(std::string_view text) {
  text = trim(text);
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  StartStamp s;
  std::string_view num = text.substr(0, sp);
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), s.startTime);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  s.bootID = std::string(trim(text.substr(sp + 1)));
  if (s.bootID.empty()) return std::nullopt;
  return s;
}

std::string currentBootID() {
  auto text = readFile("/proc/sys/kernel/random/boot_id");
  // Empty when boot_id cannot be read; isRecordedLauncher never accepts an empty recorded boot id.
  return text ? std::string(trim(*text)) : std::string();
}

std::optional<StartStamp> processStamp(pid_t pid, const std::string& procRoot) {
  auto text = readFile(procPath(procRoot, pid, "stat"));
  if (!text) return std::nullopt;
  auto start = parseStatStartTime(*text);
  if (!start) return std::nullopt;
  // The boot id always comes from the real /proc, not from procRoot, so fake roots are still
  // stamped with the host's boot.
  return StartStamp{*start, currentBootID()};
}

bool inNetNamespace(pid_t pid, const std::string& nsFile, const std::string& procRoot) {
  struct stat want, got;
  if (::stat(nsFile.c_str(), &want) != 0) return false;
  if (::stat(procPath(procRoot, pid, "ns/net").c_str(), &got) != 0) return false;
  // A failed stat on either path counts as no match.
  return want.st_dev == got.st_dev && want.st_ino == got.st_ino;
}

bool runsAsUID(pid_t pid, int64_t uid, const std::string& procRoot) {
  auto text = readFile(procPath(procRoot, pid, "status"));
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Only the first "Uid:" line is examined; the function returns once it is handled.
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    // Real, effective, saved, file-system: the first two say who runs it.
    for (int i = 0; i < 2; ++i) {
      size_t b = line.find_first_not_of(" \t");
      if (b == std::string_view::npos) return false;
      line.remove_prefix(b);
      int64_t v = -1;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
      // A non-numeric field ends the check as false.
      if (ec != std::errc()) return false;
      if (v == uid) return true;
      // Skips the parsed digits so the next pass moves from the real uid to the effective uid.
      line.remove_prefix(static_cast<size_t>(end - line.data()));
    }
    return false;
  }
  return false;
}

bool isRecordedLauncher(pid_t pid, const std::string& nsFile, const StartStamp& recorded,
                        const std::string& procRoot) {
  if (!inNetNamespace(pid, nsFile, procRoot)) return false;
  auto now = processStamp(pid, procRoot);
  return now && now->startTime == recorded.startTime && !recorded.bootID.empty() &&
         recorded.bootID == now->bootID;
}

bool belongsToApp(pid_t pid, int64_t uid, const std::string& nsFile, const std::string& procRoot) {
  // A uid of 0 or below disables the uid test, so a process can then count as the application's
  // only through the namespace.
  return (uid > 0 && runsAsUID(pid, uid, procRoot)) || inNetNamespace(pid, nsFile, procRoot);
}

std::optional<PidHandle> PidHandle::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return PidHandle(pid, UniqueFd(static_cast<int>(fd)));
  // Only ENOSYS falls back to kill; any other failure, such as a process that is gone, gives
  // nullopt.
  if (errno != ENOSYS) return std::nullopt;
  if (::kill(pid, 0) != 0) return std::nullopt;
  // This handle holds no fd, so signal goes through kill on the bare number.
  return PidHandle(pid, UniqueFd());
}

bool PidHandle::signal(int sig) const {
  // Null info and zero flags; signal 0 only probes that the pidfd's process is still alive.
  if (fd_) return ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0;
  return ::kill(pid_, sig) == 0;
}

}  // namespace nb
