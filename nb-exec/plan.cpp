/*
 * Turns the launcher's argument list into a LaunchPlan, checking every value before anything is
 * mounted or any identity changes. parseCommandLine walks the options in name/value pairs and
 * hands each value to parseUid, addCaps or parseBind; the first "--" ends option parsing and
 * everything after it becomes the command. Each helper returns a Result, and the first failure is
 * passed straight up with its message, so the caller gets exactly one error and never a partial
 * plan.
 */
#include "plan.h"

#include <sys/capability.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace nb {
namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Digits only are accepted, so "-1", "+5", "app" and "" all report "not a number" before
// from_chars runs.
Result<uid_t> parseUid(std::string_view text) {
  const bool digits = !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return fail("--uid " + quoted(text) + " is not a number");
  uint64_t v = 0;
  // A value too big for uint64_t, such as "99999999999999999999", sets ec and is reported as out
  // of range; "4294967295" parses but equals 0xffffffff and is refused by the bound below.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // (uid_t)-1 means "unchanged" to the kernel's set*id calls.
  if (ec != std::errc{} || end != text.data() + text.size() || v >= 0xffffffffULL)
    return fail("--uid " + quoted(text) + " is out of range");
  return static_cast<uid_t>(v);
}

// Appends each comma-separated name's number to caps, skipping numbers already present, so
// repeated --cap options add up in first-named order: "kill" then "KILL,Net_Raw" yields {CAP_KILL,
// CAP_NET_RAW}.
Result<void> addCaps(std::string_view list, std::vector<int>& caps) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // With no comma left, substr(start, npos) takes the rest of the list.
    const std::string_view name = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // A leading, trailing or doubled comma, or an empty list, leaves an empty piece and fails
    // here.
    if (name.empty()) return fail("--cap " + quoted(list) + " has an empty name");
    auto cap = capabilityByName(name);
    if (!cap) return std::unexpected(cap.error());
    if (std::ranges::find(caps, *cap) == caps.end()) caps.push_back(*cap);
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

}  // namespace

// The word check rejects spaces and the empty name; the "cap_" prefix is added before asking
// libcap, so "CAP_CHOWN" and "12" become names libcap does not know, and letter case is left to
// libcap.
Result<int> capabilityByName(std::string_view name) {
  // libcap also takes bare numbers and the prefixed spelling; the contract is
  // the bare name only, so anything else is refused here rather than guessed.
  const bool word = !name.empty() && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
  cap_value_t v = -1;
  if (!word || cap_from_name(("cap_" + std::string(name)).c_str(), &v) != 0)
    return fail("unknown capability " + quoted(name));
  return static_cast<int>(v);
}

// Example: "/d/apps/a:b/data:/data" has no ":/" until the last colon, so host is
// "/d/apps/a:b/data" and sandbox "/data"; sep + 1 keeps the sandbox path's leading '/'.
Result<BindMount> parseBind(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return fail("--bind " + quoted(text) + ": " + std::string(why));
  };
  if (text.find(':') == std::string_view::npos) return bad("expected HOST:SANDBOX");
  // Application ids may hold ':' but never '/', so ":/" marks the separator;
  // a text with two of them could be split two ways and is refused.
  const size_t sep = text.find(":/");
  if (sep == std::string_view::npos) return bad("sandbox path must be absolute");
  if (text.find(":/", sep + 1) != std::string_view::npos) return bad("ambiguous, more than one \":/\"");
  BindMount bind{std::string(text.substr(0, sep)), std::string(text.substr(sep + 1))};
  if (bind.host.empty()) return bad("empty host path");
  bool named = false;
  // Scans the sandbox path one component at a time: any ".." fails, and a path of only "/", "." or
  // empty parts such as "/./" names nothing and is refused as the root.
  for (size_t i = 0; i < bind.sandbox.size();) {
    size_t j = bind.sandbox.find('/', i);
    if (j == std::string::npos) j = bind.sandbox.size();
    const std::string_view part = std::string_view(bind.sandbox).substr(i, j - i);
    if (part == "..") return bad("sandbox path must not contain \"..\"");
    if (!part.empty() && part != ".") named = true;
    i = j + 1;
  }
  if (!named) return bad("sandbox path must not be the root");
  return bind;
}

// Options may come in any order, --cap and --bind any number of times; presence checks run only
// after the loop, so their order decides which message a line missing several wins.
Result<LaunchPlan> parseCommandLine(std::span<const std::string> args) {
  LaunchPlan plan;
  bool haveRoot = false, haveUid = false, haveCommand = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if (opt == "--") {
      plan.command.assign(args.begin() + i + 1, args.end());
      haveCommand = true;
      break;
    }
    if (opt != "--rootfs" && opt != "--uid" && opt != "--cap" && opt != "--bind") {
      if (opt.starts_with("-")) return fail("unknown option " + quoted(opt));
      return fail("unexpected argument " + quoted(opt) + " (the program goes after \"--\")");
    }
    // A following "--" is not taken as a value, so "--uid --" reports a missing value instead of
    // swallowing the separator.
    if (i + 1 >= args.size() || args[i + 1] == "--") return fail(opt + " needs a value");
    const std::string& value = args[++i];
    if (opt == "--rootfs") {
      if (haveRoot) return fail("--rootfs given twice");
      if (value.empty()) return fail("--rootfs is empty");
      plan.rootfs = value;
      haveRoot = true;
    } else if (opt == "--uid") {
      if (haveUid) return fail("--uid given twice");
      auto uid = parseUid(value);
      if (!uid) return std::unexpected(uid.error());
      plan.uid = *uid;
      haveUid = true;
    } else if (opt == "--cap") {
      if (auto r = addCaps(value, plan.caps); !r) return std::unexpected(r.error());
    } else {
      auto bind = parseBind(value);
      if (!bind) return std::unexpected(bind.error());
      plan.binds.push_back(std::move(*bind));
    }
  }
  if (!haveRoot) return fail("missing --rootfs");
  if (!haveUid) return fail("missing --uid");
  if (!haveCommand) return fail("missing \"--\" and the program to run");
  // "--" followed by nothing, or by an empty program name, is refused.
  if (plan.command.empty() || plan.command[0].empty()) return fail("missing the program after \"--\"");
  return plan;
}

}  // namespace nb
