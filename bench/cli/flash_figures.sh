#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# How long kestrun-cli takes against what the chips need, on simulated chips:
#   1. `flash` from firmware mode and from updater mode at latency 0, 125 and 1000 µs with a
#      16 KiB and a 512 KiB image, against the model of the run (flash_model: the latency of
#      the exchanges that reach the chip, the protocol's pauses and the chips' restart times,
#      on a manual clock; requests that the request rules refuse cost nothing, as in the
#      program, so no run comes in under it); target: within 1.02x;
#   2. the production line's time per chip: `watch` on a queue of 8 chips at latency 125
#      (with BEFORE=<another kestrun-cli>, that one too, for a before/after), against the
#      line's model: the first chip plugged in 300 ms after start, eight runs from firmware
#      mode as flash_model counts them, and between two chips the 200 ms until the chip is
#      taken away and the 300 ms until the next one is plugged in;
#   3. `info` and `convert` of a 128 MiB .bin against `cp`: time and peak resident memory.
# Wall times are medians of RUNS runs (default 5). Most of a flash run is spent asleep, so a
# loaded machine stretches it little; the load average is shown before and after.
# Needs GNU time (/usr/bin/time, in `make deps`).
# Usage: bench/cli/flash_figures.sh [kestrun-cli [flash_model]]   (default: the default preset's)
#        SECTIONS="flash watch files" RUNS=5 BEFORE=path/to/old/kestrun-cli
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cli=${1:-$root/build/default/src/cli/kestrun-cli}
model=${2:-$root/build/default/bench/upgrade/flash_model}
runs=${RUNS:-5}
sections=${SECTIONS:-flash watch files}
for program in "$cli" "$model"; do
  [ -x "$program" ] || { echo "no $program: build it first (cmake --build --preset default)" >&2; exit 2; }
done
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time (make deps)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# $(median < numbers): the median of one number a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# $(seconds COMMAND...): wall time of one run in seconds; the run must succeed.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" > "$work/run.log" 2>&1 || { echo "failed: $*" >&2; cat "$work/run.log" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}
load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"; }

# Images: a 16 KiB and a 512 KiB .bin of random bytes (a .bin is taken as it is).
head -c 16384 /dev/urandom > "$work/16k.bin"
head -c 524288 /dev/urandom > "$work/512k.bin"

echo "== $(load)"

if [[ " $sections " == *" flash "* ]]; then
  echo
  echo "== flash against the model (median of $runs runs; target: within 1.02x)"
  echo "   (best: the shortest run, the one the machine's load stretched least)"
  printf '%-9s %7s %6s %10s %9s %9s %7s %9s %7s\n' from latency image exchanges model_s \
    median_s ratio best_s ratio
  for from in firmware updater; do
    for latency in 0 125 1000; do
      for image in 16k 512k; do
        sim="mode=$from,latency=$latency"
        read -r model_s exchanges < <("$model" "$sim" "$work/$image.bin" |
          sed -E 's/model_s=([^ ]+) exchanges=([^ ]+).*/\1 \2/')
        for run in $(seq "$runs"); do
          seconds "$cli" --sim="$sim" flash "$work/$image.bin"
        done > "$work/runs"
        median_s=$(median < "$work/runs")
        best_s=$(sort -g "$work/runs" | head -n 1)
        awk -v f="$from" -v l="$latency" -v i="$image" -v e="$exchanges" -v m="$model_s" \
          -v r="$median_s" -v b="$best_s" 'BEGIN {
            printf "%-9s %7s %6s %10d %9.3f %9.3f %7.3f %9.3f %7.3f\n", f, l, i, e, m, r, r / m, b, b / m }'
      done
    done
  done
fi

if [[ " $sections " == *" watch "* ]]; then
  echo
  echo "== watch: a queue of 8 chips at latency 125, each plugged in 300 ms after the one"
  echo "   before it was taken away (200 ms after its last exchange); 16 KiB image"
  runs_watch=$(( runs < 3 ? runs : 3 ))
  chip_s=$("$model" mode=firmware,latency=125 "$work/16k.bin" | sed -E 's/model_s=([^ ]+).*/\1/')
  line_s=$(awk -v c="$chip_s" 'BEGIN { printf "%.4f", 0.3 + 8 * c + 7 * (0.2 + 0.3) }')
  awk -v t="$line_s" 'BEGIN { printf "%-10s %.2f s for 8 chips, %.3f s per chip\n", "model", t, t / 8 }'
  for program in ${BEFORE:+"$BEFORE"} "$cli"; do
    label=$([ "$program" = "$cli" ] && echo "this build" || echo "before")
    total=$(for run in $(seq "$runs_watch"); do
      seconds "$program" --sim=chips=0,queue=8,unplug=200,latency=125 watch --count 8 "$work/16k.bin"
    done | median)
    awk -v l="$label" -v t="$total" -v n="$runs_watch" -v m="$line_s" \
      'BEGIN { printf "%-10s %.2f s for 8 chips, %.3f s per chip, %.3fx the model (median of %d)\n", l, t, t / 8, t / m, n }'
  done
fi

if [[ " $sections " == *" files "* ]]; then
  echo
  echo "== a 128 MiB .bin: info and convert against cp (median of $runs runs)"
  for i in $(seq 256); do cat "$work/512k.bin"; done > "$work/big.bin"
  printf '%-8s %9s %14s\n' what time_s peak_rss_kib
  measure() {  # LABEL COMMAND...
    local label=$1; shift
    for run in $(seq "$runs"); do
      /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>&1 ||
        { echo "failed: $*" >&2; exit 1; }
      rm -f "$work/out.bin"
      cat "$work/time"
    done > "$work/times"
    printf '%-8s %9s %14s\n' "$label" "$(cut -d' ' -f1 "$work/times" | median)" \
      "$(cut -d' ' -f2 "$work/times" | median)"
  }
  measure cp cp "$work/big.bin" "$work/out.bin"
  measure info "$cli" info "$work/big.bin"
  measure convert "$cli" convert "$work/big.bin" -o "$work/out.bin"
fi

echo
echo "== $(load)"
