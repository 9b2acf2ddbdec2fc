#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The memory of many chips at once: peak resident memory of `kestrun-cli flash --all` with a
# large .bin (SIZE_MIB, default 64) on 1 and on 8 simulated chips whose flash holds it
# (flash=SIZE_MIB M, starting in updater mode), beside the bound that the stations' one shared
# image gives: 8 chips within 1.2 times 1 chip plus the seven extra chips' simulated flash
# (each simulated chip holds its whole flash in memory). A copy of the image per station would
# add SIZE_MIB per chip on top.
# Needs GNU time (/usr/bin/time, in `make deps`).
# Usage: bench/cli/line_memory.sh [kestrun-cli]   (default: the default preset's build)
#        SIZE_MIB=100 CHIPS="1 8"
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cli=${1:-$root/build/default/src/cli/kestrun-cli}
size_mib=${SIZE_MIB:-64}
chips=${CHIPS:-1 8}
[ -x "$cli" ] || { echo "no $cli: build it first (cmake --build --preset default)" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time (make deps)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/image.bin"

echo "== flash --all of a ${size_mib} MiB .bin, simulated flash of ${size_mib} MiB per chip"
printf '%5s %12s %12s\n' chips peak_mib bound_mib
one=
for n in $chips; do
  /usr/bin/time -f "%M" -o "$work/time" \
    "$cli" -q --sim="chips=$n,mode=updater,flash=${size_mib}M" flash --all "$work/image.bin" \
    > "$work/run.log" 2>&1 || { echo "failed: $n chips" >&2; cat "$work/run.log" >&2; exit 1; }
  [ "$(grep -c '  OK  ' "$work/run.log")" -eq "$n" ] ||
    { echo "not every chip succeeded" >&2; cat "$work/run.log" >&2; exit 1; }
  peak_kib=$(cat "$work/time")
  one=${one:-$peak_kib}
  awk -v n="$n" -v p="$peak_kib" -v o="$one" -v s="$size_mib" \
    'BEGIN { printf "%5d %12.1f %12.1f\n", n, p / 1024, 1.2 * (o / 1024 + (n - 1) * s) }'
done
