#include "config.h"

#include <optional>

#include "fileio.h"
#include "json_reader.h"

namespace nbshim {
namespace {

// Key names match regardless of letter case, as every JSON reader of this
// system does. Besides ASCII case this covers the two non-ASCII letters that
// fold onto ASCII ones: KELVIN SIGN onto k and LATIN SMALL LETTER LONG S onto s.
bool keyMatches(std::string_view key, std::string_view want) {
  std::size_t i = 0;
  for (const char w : want) {
    if (i >= key.size()) return false;
    const char c = key[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == w) {
      ++i;
    } else if (w == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else if (w == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// A list value as the file gives it: nothing for null, or the strings (a null
// element reads as an empty string). False when the value has the wrong type.
bool readList(const JsonValue& v, std::optional<std::vector<std::string>>& out) {
  if (v.kind == JsonValue::Kind::Null) {
    out.reset();
    return true;
  }
  if (v.kind != JsonValue::Kind::Array) return false;
  std::vector<std::string> list;
  for (const auto& item : v.items) {
    if (item.kind == JsonValue::Kind::String) {
      list.push_back(item.text);
    } else if (item.kind == JsonValue::Kind::Null) {
      list.emplace_back();
    } else {
      return false;
    }
  }
  out = std::move(list);
  return true;
}

}  // namespace

ShimConfig builtinConfig() {
  return ShimConfig{
      .fakeAlways = {"reboot", "poweroff", "halt", "shutdown", "systemctl", "service", "initctl",
                     "udevadm", "modprobe", "insmod", "rmmod", "hostname"},
      .blockAlways = {"mkfs", "fdisk", "parted", "swapon", "swapoff"},
      .hostKeywords = {"br-lan", "eth0", "eth1", "wan1", "lan1", "lan2", "POSTROUTING", "DOCKER",
                       "br-nb"},
      .passthroughCmds = {"iptables", "ip", "ifconfig", "mount", "route", "nslookup", "dig", "host",
                          "ebtables", "tc", "ipset", "conntrack", "iptables-save",
                          "iptables-restore", "netstat", "ss", "lsof"},
  };
}

ShimConfig parseConfig(std::string_view text) {
  ShimConfig cfg = builtinConfig();
  const auto doc = parseJson(text);
  // Any other top-level value carries no lists; null is a valid empty file.
  if (!doc || doc->kind != JsonValue::Kind::Object) return cfg;

  struct Slot {
    std::string_view key;
    std::vector<std::string>* target;
    std::optional<std::vector<std::string>> value;
  };
  Slot slots[] = {
      {"fake_always", &cfg.fakeAlways, {}},
      {"block_always", &cfg.blockAlways, {}},
      {"host_keywords", &cfg.hostKeywords, {}},
      {"passthrough_cmds", &cfg.passthroughCmds, {}},
  };
  for (const auto& [key, value] : doc->members) {
    for (auto& slot : slots) {
      if (!keyMatches(key, slot.key)) continue;
      // A wrong type anywhere discards the whole file, including lists that
      // were read fine before it.
      if (!readList(value, slot.value)) return builtinConfig();
      break;
    }
  }
  for (auto& slot : slots) {
    if (slot.value && !slot.value->empty()) *slot.target = std::move(*slot.value);
  }
  return cfg;
}

ShimConfig loadConfig(const std::string& path) {
  const auto text = readWholeFile(path);
  if (!text) return builtinConfig();
  return parseConfig(*text);
}

}  // namespace nbshim
