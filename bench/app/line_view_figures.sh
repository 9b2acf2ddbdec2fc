#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The production view against the command line on the same simulated chips:
#   1. 16 chips from firmware mode (latency 125 µs, a 512 KiB image): the wall time of
#      `kestrun --line --start` (offscreen, closing by itself once the 16 runs have ended) against
#      `kestrun-cli flash --all`, run for run in turns, medians of RUNS runs (default 5).
#      Target: the view within 1.05 times flash --all.
#   2. 32 ports at once in the view (line_view_bench): the lateness of a timer on the window's
#      thread (target p99 within 100 ms), the most repaints of a tile in one second (target 10),
#      the CPU time of the window's thread and of the process per second, the peak resident
#      memory.
# Needs GNU time (/usr/bin/time, in `make deps`).
# Usage: bench/app/line_view_figures.sh [build dir]   (default: the default preset's)
#        RUNS=5 CHIPS=16 PORTS=32 IMAGE_KIB=512
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
window=$build/src/app/kestrun
cli=$build/src/cli/kestrun-cli
bench=$build/bench/app/line_view_bench
runs=${RUNS:-5}
chips=${CHIPS:-16}
ports=${PORTS:-32}
image_kib=${IMAGE_KIB:-512}
for program in "$window" "$cli" "$bench"; do
  [ -x "$program" ] || { echo "no $program: build it first (cmake --build --preset default)" >&2; exit 2; }
done
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time (make deps)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$work/runtime"
head -c $((image_kib * 1024)) /dev/urandom > "$work/image.bin"
sim="chips=$chips,latency=125"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# timed LABEL COMMAND...: appends the wall seconds of one run that must succeed.
timed() {
  local label=$1 start end
  shift
  start=$(date +%s%N)
  "$@" > "$work/run.log" 2>&1 || { echo "failed: $*" >&2; cat "$work/run.log" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }' >> "$work/$label.wall"
}

echo "== load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo
echo "== $chips chips from firmware mode, latency 125 µs, ${image_kib} KiB image (median of $runs runs)"
for r in $(seq "$runs"); do
  timed cli "$cli" -q --sim="$sim" flash --all "$work/image.bin"
  [ "$(grep -c '  OK  ' "$work/run.log")" -eq "$chips" ] || { cat "$work/run.log" >&2; exit 1; }
  timed view env KESTRUN_LINE_EXIT_AFTER="$chips" "$window" --line --start --sim="$sim" "$work/image.bin"
  [ "$(grep -c '  Passed$' "$work/run.log")" -eq "$chips" ] || { cat "$work/run.log" >&2; exit 1; }
done
cli_s=$(median < "$work/cli.wall")
view_s=$(median < "$work/view.wall")
awk -v c="$cli_s" -v v="$view_s" 'BEGIN {
  printf "flash --all %8.3f s\nthe view    %8.3f s   %.3fx of flash --all (target <= 1.05)\n", c, v, v / c }'

echo
echo "== $ports ports at once in the view"
"$bench" "$ports" -platform offscreen 2>/dev/null
