#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Many chips at once, on simulated chips at latency 125 µs:
#   1. `kestrun-cli flash --all` for 1, 8, 16, 32, 64 and 128 chips, from firmware mode and
#      from updater mode: wall time, CPU time (user + system), CPU time per chip and peak
#      resident memory, against one chip and against the model of one chip's run (flash_model:
#      the exchanges that reach the chip, the protocol's pauses and the restart times; every
#      chip has its own latency, so N chips at once have the same model). With BEFORE=<another
#      kestrun-cli>, that one too, run for run beside this build, for a before/after.
#      Targets, on a machine of 8 or more cores: 128 chips within 1.05x of one, CPU time per
#      chip within 1.5x of one chip's; on fewer cores the CPU time of many chips at once is more
#      than the cores give, and the wall time grows with it.
#   2. `watch --parallel` fed a chip on a port of its own every 25 ms (FEED chips, default
#      128, from firmware mode) against its model: the last chip plugged in at FEED x 25 ms,
#      then one chip's run as flash_model counts it. Target: within 1.03x.
# Wall times are medians of RUNS runs (default 3) with a 512 KiB image (IMAGE_KIB to change it).
# Most of a run is spent asleep, so a loaded machine stretches it little; the load average is
# shown before and after.
# Needs GNU time (/usr/bin/time, in `make deps`).
# Usage: bench/cli/line_figures.sh [kestrun-cli [flash_model]]   (default: the default preset's)
#        RUNS=3 IMAGE_KIB=16 CHIPS="1 8 16 32 64 128" MODES="firmware updater" FEED=128
#        SECTIONS="all feed" BEFORE=path/to/old/kestrun-cli
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cli=${1:-$root/build/default/src/cli/kestrun-cli}
model=${2:-$root/build/default/bench/upgrade/flash_model}
runs=${RUNS:-3}
image_kib=${IMAGE_KIB:-512}
chips=${CHIPS:-1 8 16 32 64 128}
modes=${MODES:-firmware updater}
feed=${FEED:-128}
sections=${SECTIONS:-all feed}
for program in "$cli" "$model" ${BEFORE:+"$BEFORE"}; do
  [ -x "$program" ] || { echo "no $program: build it first (cmake --build --preset default)" >&2; exit 2; }
done
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time (make deps)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"; }
# model_s SETTINGS: the model's seconds for one chip of SETTINGS.
model_s() { "$model" "$1" "$work/image.bin" | sed -E 's/model_s=([^ ]+).*/\1/'; }
# run LABEL PROGRAM CHIPS ARGS...: one run, which must succeed with CHIPS results OK; appends
# its wall seconds, CPU seconds and peak resident KiB to $work/LABEL.{wall,cpu,rss}.
run() {
  local label=$1 program=$2 n=$3 start end
  shift 3
  start=$(date +%s%N)
  /usr/bin/time -f "%U %S %M" -o "$work/time" "$program" -q "$@" > "$work/run.log" 2>&1 ||
    { echo "failed: $program $*" >&2; cat "$work/run.log" >&2; exit 1; }
  end=$(date +%s%N)
  [ "$(grep -c '  OK  ' "$work/run.log")" -eq "$n" ] ||
    { echo "not every chip succeeded: $program $*" >&2; cat "$work/run.log" >&2; exit 1; }
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }' >> "$work/$label.wall"
  awk '{ print $1 + $2 }' "$work/time" >> "$work/$label.cpu"
  awk '{ print $3 }' "$work/time" >> "$work/$label.rss"
}
builds() { [ -n "${BEFORE:-}" ] && echo "before $BEFORE"; echo "this $cli"; }

head -c $((image_kib * 1024)) /dev/urandom > "$work/image.bin"

echo "== $(load)"

if [[ " $sections " == *" all "* ]]; then
  echo
  echo "== flash --all, latency 125 µs, ${image_kib} KiB image (median of $runs runs)"
  echo "   x1: against 1 chip of the same build; xmodel: against the model of one chip's run"
  printf '%-9s %5s %-7s %8s %7s %7s %8s %9s %8s\n' from chips build wall_s x1 xmodel cpu_s \
    cpu_chip rss_mib
  for from in $modes; do
    sim="mode=$from,latency=125"
    m=$(model_s "$sim")
    echo "   model of one chip from $from mode: $m s"
    for n in $chips; do
      rm -f "$work"/*.wall "$work"/*.cpu "$work"/*.rss
      # The builds take turns run by run, so that a change of load touches both alike.
      for r in $(seq "$runs"); do
        while read -r label program; do
          run "$label" "$program" "$n" --sim="chips=$n,$sim" flash --all "$work/image.bin"
        done < <(builds)
      done
      while read -r label program; do
        wall=$(median < "$work/$label.wall")
        cpu=$(median < "$work/$label.cpu")
        rss=$(median < "$work/$label.rss")
        [ "$n" = "$(echo $chips | cut -d' ' -f1)" ] && eval "one_$label=$wall cpu1_$label=$cpu"
        one=one_$label cpu1=cpu1_$label
        awk -v f="$from" -v n="$n" -v l="$label" -v w="$wall" -v o="${!one}" -v m="$m" -v c="$cpu" \
          -v r="$rss" 'BEGIN { printf "%-9s %5d %-7s %8.3f %7.3f %7.3f %8.2f %9.3f %8.1f\n",
                                f, n, l, w, w / o, w / m, c, c / n, r / 1024 }'
      done < <(builds)
    done
  done
fi

if [[ " $sections " == *" feed "* ]]; then
  echo
  echo "== watch --parallel fed a chip on a port of its own every 25 ms, $feed chips from"
  echo "   firmware mode, latency 125 µs, ${image_kib} KiB image (median of $runs runs; target: 1.03x)"
  sim="chips=0,latency=125"
  for k in $(seq "$feed"); do sim="$sim,arrive=$((25 * k))"; done
  m=$(model_s "mode=firmware,latency=125")
  line_s=$(awk -v m="$m" -v k="$feed" 'BEGIN { printf "%.4f", k * 0.025 + m }')
  printf '%-7s %8s %8s %7s %8s %8s\n' build wall_s model_s ratio cpu_s rss_mib
  rm -f "$work"/*.wall "$work"/*.cpu "$work"/*.rss
  for r in $(seq "$runs"); do
    while read -r label program; do
      run "$label" "$program" "$feed" --sim="$sim" watch --parallel --count "$feed" "$work/image.bin"
    done < <(builds)
  done
  while read -r label program; do
    wall=$(median < "$work/$label.wall")
    awk -v l="$label" -v w="$wall" -v m="$line_s" -v c="$(median < "$work/$label.cpu")" \
      -v r="$(median < "$work/$label.rss")" \
      'BEGIN { printf "%-7s %8.3f %8.3f %7.3f %8.2f %8.1f\n", l, w, m, w / m, c, r / 1024 }'
  done < <(builds)
fi

echo
echo "== $(load)"
