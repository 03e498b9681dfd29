#!/usr/bin/env bash
# Builds and runs bench-checkblocked: how much of a 64 MiB package whose
# manifest comes first the install-time blocklist check reads, as a ratio to
# the package size, and its time as a ratio to a full pass over the archive.
#
# Usage: bench/remote/run.sh [build-dir]     (default: build/ at the top of the tree)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath -m "${1:-$root/build}")
if [[ ! -f $build/build.ninja ]]; then
  cmake -G Ninja -S "$root" -B "$build" >/dev/null
fi
cmake --build "$build" -j1 --target bench-checkblocked >/dev/null
"$build/nb-router/bench-checkblocked"
