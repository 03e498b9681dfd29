#!/usr/bin/env bash
# What nb-shim costs on the application's hot path, measured against static
# busybox in the same run:
#   - a faked command (reboot), as a ratio to `busybox true`        goal <= 1.10
#   - a passthrough of `busybox true`, as a ratio to
#     (faked command + direct `busybox true`)                        goal <= 1.10
#   - the stripped binary's size, as a ratio to 1 MB (1,000,000 B)   goal <= 1.00
#
# Usage: bench/shim/run.sh [build-dir]     (default: build/ at the top of the tree)
# RUNS sets the number of timed runs per command (default 500, at least 300),
# ROUNDS how many alternating rounds they are split into (default 6).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath -m "${1:-$root/build}")
runs=${RUNS:-500}
busybox=/bin/busybox

for tool in hyperfine python3 "$busybox"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
if ((runs < 300)); then
  echo "RUNS must be at least 300" >&2
  exit 1
fi

shim=$build/nb-shim/nb-shim
# Let the build system bring the binary up to date; when the tree does not
# build right now (someone else's part is mid-change), an existing binary
# is still worth measuring.
if ! { [[ -f $build/build.ninja ]] || cmake -G Ninja -S "$root" -B "$build" >/dev/null; } ||
   ! cmake --build "$build" --target nb-shim -- -j2 >/dev/null 2>&1; then
  if [[ ! -x $shim ]]; then
    echo "cannot build $shim" >&2
    exit 1
  fi
  echo "note: build failed, measuring the existing $shim" >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nb-shim-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The layout of a sandbox root: the shim under the shimmed names, the genuine
# programs (here busybox) under their own names in the real directory, and a
# configuration file holding the built-in lists.
mkdir -p "$work/bin" "$work/real"
cp "$shim" "$work/nb-shim"
ln -s "$work/nb-shim" "$work/bin/reboot"
ln -s "$work/nb-shim" "$work/bin/true"
ln -s "$busybox" "$work/real/true"
cat >"$work/config.json" <<'JSON'
{
  "block_always": ["mkfs", "fdisk", "parted", "swapon", "swapoff"],
  "fake_always": ["reboot", "poweroff", "halt", "shutdown", "systemctl", "service", "initctl",
                  "udevadm", "modprobe", "insmod", "rmmod", "hostname"],
  "passthrough_cmds": ["iptables", "ip", "ifconfig", "mount", "route", "nslookup", "dig", "host",
                       "ebtables", "tc", "ipset", "conntrack", "iptables-save", "iptables-restore",
                       "netstat", "ss", "lsof"],
  "host_keywords": ["br-lan", "eth0", "eth1", "wan1", "lan1", "lan2", "POSTROUTING", "DOCKER", "br-nb"]
}
JSON
export NB_SHIM_REAL_DIR=$work/real
export NB_SHIM_AUDIT_LOG=$work/nb-audit.log
export NB_SHIM_CONFIG=$work/config.json

# Sanity: the two shim commands do what they are measured for.
"$work/bin/reboot"
"$work/bin/true"
grep -q '"result":"faked"' "$work/nb-audit.log"
grep -q '"result":"executed"' "$work/nb-audit.log"

# The machine is shared, so load drifts while the benchmark runs. Measuring
# the three commands in alternating rounds and pooling the runs keeps such
# drift from landing on one command only.
rounds=${ROUNDS:-6}
per_round=$(((runs + rounds - 1) / rounds))
for ((r = 0; r < rounds; r++)); do
  hyperfine -N --style basic --warmup 10 --runs "$per_round" --export-json "$work/times-$r.json" \
    -n "busybox true" "$busybox true" \
    -n "faked (reboot)" "$work/bin/reboot" \
    -n "passthrough (true)" "$work/bin/true" >"$work/hyperfine-$r.txt" 2>&1
done

size=$(stat -c %s "$shim")
python3 - "$work" "$size" <<'PY'
import glob, json, statistics, sys
work, size = sys.argv[1], int(sys.argv[2])
times = {}
for path in glob.glob(f"{work}/times-*.json"):
    for r in json.load(open(path))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
runs = min(len(t) for t in times.values())
base = statistics.median(times["busybox true"])
faked = statistics.median(times["faked (reboot)"])
passthrough = statistics.median(times["passthrough (true)"])
print(f"nb-shim benchmark: median wall time over {runs} runs each (hyperfine, alternating rounds)")
for name, t in (("busybox true (static)", base), ("faked command (reboot)", faked),
                ("passthrough of busybox true", passthrough)):
    print(f"  {name:<34} {t * 1e3:8.3f} ms")
rows = (
    ("faked / busybox true", faked / base, 1.10),
    ("passthrough / (faked + busybox true)", passthrough / (faked + base), 1.10),
    (f"stripped size {size} B / 1,000,000 B", size / 1_000_000, 1.00),
)
for name, ratio, goal in rows:
    verdict = "ok" if ratio <= goal else "ABOVE GOAL"
    print(f"  {name:<44} ratio {ratio:6.3f}  (goal <= {goal:.2f}, {verdict})")
PY
