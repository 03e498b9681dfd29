#!/usr/bin/env bash
# nb-exec against bwrap, both launching /bin/true in the demo's root with the
# demo's binds, uid and capabilities, timed by hyperfine in the same run.
# Goal: nb-exec / bwrap <= 1.0.
#
#   bench/exec/bench.sh [build-dir]      (root; default build/)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
nbexec="$build/nb-exec/nb-exec"
for tool in hyperfine bwrap python3; do
  command -v "$tool" >/dev/null || { echo "bench/exec: $tool is missing (scripts/setup installs it)" >&2; exit 2; }
done
[ -x "$nbexec" ] || { echo "bench/exec: no nb-exec at $nbexec" >&2; exit 2; }

work=$(mktemp -d /tmp/nb-bench-exec-XXXXXX)
trap 'rm -rf "$work"' EXIT
python3 "$repo/scripts/build-rootfs" "$work/root" ${build:+--shim "$build/nb-shim/nb-shim"} >/dev/null
mkdir -p "$work/data" "$work/dev"
chown 1001:1001 "$work/data" "$work/dev"

caps=CHOWN,DAC_OVERRIDE,FOWNER,FSETID,KILL,SETGID,SETUID,SETPCAP,NET_RAW,SYS_CHROOT,NET_ADMIN,NET_BROADCAST,NET_BIND_SERVICE,SYS_TTY_CONFIG,SYS_ADMIN
bwrap_caps=""
for c in ${caps//,/ }; do bwrap_caps+=" --cap-add CAP_$c"; done

nb_cmd="$nbexec --rootfs $work/root --uid 1001 --cap $caps --bind $work/data:/data --bind $work/dev:/dev --bind /proc:/proc -- /bin/true"
# bwrap switches uid only inside a user namespace of its own; that is its way of doing the same.
bw_cmd="bwrap --bind $work/root / --bind $work/data /data --bind $work/dev /dev --bind /proc /proc --unshare-user --uid 1001 --gid 1001 --cap-drop ALL$bwrap_caps /bin/true"
$nb_cmd && $bw_cmd || { echo "bench/exec: a launcher failed to run /bin/true" >&2; exit 1; }

hyperfine -N --warmup 20 --runs "${RUNS:-300}" --export-json "$work/times.json" \
  -n nb-exec "$nb_cmd" -n bwrap "$bw_cmd" >/dev/null
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
ratio = r["nb-exec"] / r["bwrap"]
print(f"launch /bin/true in the demo root (median): nb-exec {r['nb-exec']*1e3:.2f} ms, "
      f"bwrap {r['bwrap']*1e3:.2f} ms; ratio {ratio:.2f} (goal <= 1.0) {'met' if ratio <= 1.0 else 'NOT met'}")
PY
