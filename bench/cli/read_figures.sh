#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# How long `read` and `verify` of a 64 KiB image take on a simulated chip at latency 125 µs,
# in upgrade mode (0xF7 read blocks: one request and one answer per 8 bytes) and in updater
# mode (transfer windows of 4095-byte data reports), against the wire model: every exchange
# of the trace (survey included) times the latency, the 1 ms pauses before the full data
# reports of a tail window, and the 1.5 s a chip found in upgrade mode without having been
# seen to restart must stay before it counts as ready (as for `flash`; a chip that answers the
# updater probe is ready at once).
# Wall times are medians of RUNS runs (default 3).
# Needs python3 (for the image).
# Usage: bench/cli/read_figures.sh [path of kestrun-cli]   (default: the default preset's build)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cli=${1:-$root/build/default/src/cli/kestrun-cli}
runs=${RUNS:-3}
latency=125
[ -x "$cli" ] || { echo "no $cli: build it first (cmake --build --preset default)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A 64 KiB image: 65,484 code bytes under the default header, with both sums.
python3 - "$work/fw.bin" <<'PY'
import random, sys
code = bytes(random.Random(12345).randrange(256) for _ in range(65484))
header = bytes([0x3C, 0xC3, 65484 >> 8, 65484 & 0xFF]) + b"\xff" * 4 + b"\xc0\0\0\0" + b"\xff" * 36
header_sum = sum(header[2:12] + header[16:48]) & 0xFFFF
code_sum = sum(code) & 0xFFFF
trailer = bytes([header_sum >> 8, header_sum & 0xFF, code_sum >> 8, code_sum & 0xFF])
open(sys.argv[1], "wb").write(header + code + trailer)
PY
[ "$(stat -c %s "$work/fw.bin")" = 65536 ] || { echo "the image is not 64 KiB" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" > "$work/run.log" 2>&1 || { echo "failed: $*" >&2; cat "$work/run.log" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

echo "== load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "== read and verify of a 64 KiB image at latency $latency µs (median of $runs runs)"
printf '%-7s %-8s %10s %8s %9s %9s %7s\n' command mode exchanges pauses model_s median_s ratio
for command in read verify; do
  for mode in upgrade updater; do
    sim="--sim=mode=$mode,latency=$latency,content=$work/fw.bin"
    if [ "$command" = read ]; then
      args=(read -o "$work/out.bin")
    else
      args=(verify "$work/fw.bin")
    fi
    "$cli" "$sim" --trace "$work/trace.txt" "${args[@]}" > /dev/null 2>&1
    [ "$command" = verify ] || cmp -s "$work/out.bin" "$work/fw.bin" ||
      { echo "read did not give the image back" >&2; exit 1; }
    exchanges=$(grep -c '^\(set\|get\) ' "$work/trace.txt")
    # Updater mode: a tail window of 4,096 bytes has one full data report, paused 1 ms before.
    pauses=$([ "$mode" = updater ] && echo 1 || echo 0)
    for run in $(seq "$runs"); do
      seconds "$cli" "$sim" "${args[@]}"
    done > "$work/runs"
    awk -v c="$command" -v m="$mode" -v e="$exchanges" -v p="$pauses" -v l="$latency" \
      -v r="$(median < "$work/runs")" 'BEGIN {
        model = (m == "upgrade" ? 1.5 : 0) + e * l / 1e6 + p / 1000
        printf "%-7s %-8s %10d %8d %9.3f %9.3f %7.3f\n", c, m, e, p, model, r, r / model }'
  done
done
