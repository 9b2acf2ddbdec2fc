#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# kestrun-cli figures, side by side in one run:
#   1. peak resident memory of `kestrun-cli --sim flash` of a 64 KiB-class firmware
#      (a .hex with 64,512 bytes of code: a 64,564-byte image);
#   2. the time of `kestrun-cli convert` of that .hex against `objcopy -I ihex -O binary` and
#      `srec_cat -Intel -o -Binary` on the same file.
# Needs GNU time (/usr/bin/time), hyperfine, binutils and srecord (all in `make deps`).
# Usage: bench/cli/cli_figures.sh [path of kestrun-cli]   (default: the default preset's build)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cli=${1:-$root/build/default/src/cli/kestrun-cli}
[ -x "$cli" ] || { echo "no $cli: build it first (cmake --build --preset default)" >&2; exit 2; }
for tool in /usr/bin/time hyperfine objcopy srec_cat; do
  command -v "$tool" >/dev/null || { echo "missing $tool (make deps)" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hex=$work/fw64k.hex

# 64,512 bytes of code from address 0 in records of 32 bytes, with correct checksums; the
# bytes come from a fixed linear congruential sequence, so bytes 3-5 are never all 0xFF.
awk 'BEGIN {
  state = 12345; total = 64512; per = 32
  for (address = 0; address < total; address += per) {
    n = (total - address < per) ? total - address : per
    sum = n + int(address / 256) + address % 256
    line = sprintf(":%02X%04X00", n, address)
    for (i = 0; i < n; i++) {
      state = (state * 1103515245 + 12345) % 2147483648
      byte = int(state / 65536) % 256
      line = line sprintf("%02X", byte); sum += byte
    }
    printf "%s%02X\n", line, (256 - sum % 256) % 256
  }
  print ":00000001FF"
}' > "$hex"

echo "== firmware: $(wc -c < "$hex") bytes of Intel HEX, 64,512 bytes of code"
"$cli" info "$hex" | sed -n '2,3p'

echo
echo "== peak resident memory of kestrun-cli --sim flash (target: under 12 MiB)"
for run in 1 2 3; do
  /usr/bin/time -f "%M" -o "$work/rss" "$cli" --sim flash "$hex" > "$work/flash.log" 2>&1 \
    || { cat "$work/flash.log"; exit 1; }
  kib=$(tail -n 1 "$work/rss")
  awk -v run="$run" -v kib="$kib" 'BEGIN { printf "run %d: %d KiB (%.1f MiB)\n", run, kib, kib / 1024 }'
done
grep -q "Upgrade Successful" "$work/flash.log" || { echo "the upgrade did not succeed" >&2; exit 1; }

echo
echo "== time of converting the .hex to a binary (target: kestrun-cli faster than both)"
hyperfine -N --warmup 10 --min-runs 200 \
  --command-name "kestrun-cli convert" "$cli convert $hex -o $work/kestrun.bin" \
  --command-name "objcopy -I ihex -O binary" "objcopy -I ihex -O binary $hex $work/objcopy.bin" \
  --command-name "srec_cat -Intel -o -Binary" "srec_cat $hex -Intel -o $work/srec.bin -Binary"

# The three outputs hold the same code; kestrun-cli's adds the 48-byte header and 4-byte trailer.
cmp -s <(tail -c +49 "$work/kestrun.bin" | head -c 64512) "$work/objcopy.bin" \
  && cmp -s "$work/objcopy.bin" "$work/srec.bin" \
  && echo "outputs agree: the same 64,512 code bytes in all three"

# Instructions executed, which a busy machine does not blur (only when valgrind is installed).
if command -v valgrind >/dev/null; then
  echo
  echo "== instructions executed by one conversion (valgrind --tool=callgrind)"
  count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null \
      | sed -n 's/.*Collected : *//p'
  }
  printf '%-28s %12s\n' "kestrun-cli convert" "$(count "$cli" convert "$hex" -o "$work/k.bin")"
  printf '%-28s %12s\n' "objcopy -I ihex -O binary" \
    "$(count objcopy -I ihex -O binary "$hex" "$work/o.bin")"
  printf '%-28s %12s\n' "srec_cat -Intel -o -Binary" \
    "$(count srec_cat "$hex" -Intel -o "$work/s.bin" -Binary)"
fi
