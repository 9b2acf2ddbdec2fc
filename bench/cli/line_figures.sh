#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Many chips at once: the total time of `kestrun-cli flash --all` for 1, 2, 4 and 8 simulated
# chips at latency 125 µs, from updater mode and from firmware mode, side by side in one run,
# each against one chip. Target: 8 chips within 1.25x the time of one.
# Wall times are medians of RUNS runs (default 3) with a 512 KiB image (IMAGE_KIB to change it).
# Most of a run is spent asleep, so a loaded machine stretches it little; the load average is
# shown before and after, and the CPU time the program used (user + system) beside each.
# Needs GNU time (/usr/bin/time, in `make deps`).
# Usage: bench/cli/line_figures.sh [kestrun-cli]   (default: the default preset's build)
#        RUNS=3 IMAGE_KIB=16 CHIPS="1 2 4 8"
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cli=${1:-$root/build/default/src/cli/kestrun-cli}
runs=${RUNS:-3}
image_kib=${IMAGE_KIB:-512}
chips=${CHIPS:-1 2 4 8}
[ -x "$cli" ] || { echo "no $cli: build it first (cmake --build --preset default)" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time (make deps)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"; }

head -c $((image_kib * 1024)) /dev/urandom > "$work/image.bin"

echo "== $(load)"
echo
echo "== flash --all, latency 125 µs, ${image_kib} KiB image (median of $runs runs; target: 8 chips within 1.25x of 1)"
printf '%-9s %5s %9s %7s %9s\n' from chips median_s ratio cpu_s
for from in updater firmware; do
  one=
  for n in $chips; do
    : > "$work/walls"
    : > "$work/cpus"
    for run in $(seq "$runs"); do
      start=$(date +%s%N)
      /usr/bin/time -f "%U %S" -o "$work/time" \
        "$cli" -q --sim="chips=$n,mode=$from,latency=125" flash --all "$work/image.bin" \
        > "$work/run.log" 2>&1 || { echo "failed: $n chips from $from" >&2; cat "$work/run.log" >&2; exit 1; }
      end=$(date +%s%N)
      [ "$(grep -c '  OK  ' "$work/run.log")" -eq "$n" ] ||
        { echo "not every chip succeeded" >&2; cat "$work/run.log" >&2; exit 1; }
      awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }' >> "$work/walls"
      awk '{ print $1 + $2 }' "$work/time" >> "$work/cpus"
    done
    wall=$(median < "$work/walls")
    cpu=$(median < "$work/cpus")
    one=${one:-$wall}
    awk -v f="$from" -v n="$n" -v w="$wall" -v o="$one" -v c="$cpu" \
      'BEGIN { printf "%-9s %5d %9.3f %7.3f %9.2f\n", f, n, w, w / o, c }'
  done
done
echo
echo "== $(load)"
