# SPDX-License-Identifier: Apache-2.0
# A production line: kestrun-cli watch upgrades one chip after another on the same port, and
# flash --all upgrades one chip on one port, then eight chips on eight ports at once.
. "$(dirname "$0")/../lib.sh"
load_usb 8 || exit 1
"$CHIPS" firmware 65536 "$WORK/firmware.bin" && "$CHIPS" updater 8192 "$WORK/updater.bin" || exit 1

scenario watch-two-chips-on-one-port
# The first chip is taken away 2 s after its last exchange once it has been programmed; the
# second is plugged into the same port 300 ms later.
if start_chips 1 --sim=chips=1,queue=1,unplug=2000; then
  t0=$(now)
  "$CLI" --no-color --updater "$WORK/updater.bin" watch --count 2 "$WORK/firmware.bin" \
    >"$WORK/watch.txt" 2>&1
  rc=$?
  info "watch --count 2: $(since "$t0") s"
  cat "$WORK/watch.txt"
  check "watch exits 0" [ $rc = 0 ]
  check "two results, both OK on port 1-1" [ "$(grep -c '^#[12]  1-1  .*  OK ' "$WORK/watch.txt")" = 2 ]
  stop_chips
  check "both chips run the updater" [ "$(summary_field 0 mode) $(summary_field 1 mode)" = "updater updater" ]
  check "the first chip's flash holds the image" cmp -n 65536 "$WORK/chips/chip0.flash" "$WORK/firmware.bin"
  check "the second chip's flash holds the image" cmp -n 65536 "$WORK/chips/chip1.flash" "$WORK/firmware.bin"
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

scenario flash-all-one-port
# The run that the eight ports below are set against: one chip through the same kernel.
if start_chips 1 --sim=chips=1; then
  t0=$(now)
  "$CLI" --no-color --updater "$WORK/updater.bin" flash --all "$WORK/firmware.bin" \
    >"$WORK/one.txt" 2>&1
  rc=$?
  one_s=$(since "$t0")
  info "flash --all of one chip: $one_s s"
  cat "$WORK/one.txt"
  check "flash --all exits 0" [ $rc = 0 ]
  check "one result, OK" [ "$(grep -c '  OK  ' "$WORK/one.txt")" = 1 ]
  stop_chips
  check "the chip's flash holds the image" cmp -n 65536 "$WORK/chips/chip0.flash" "$WORK/firmware.bin"
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

scenario flash-all-eight-ports-at-once
# Eight chips in their normal firmware, each on a port of its own; the fifth refuses its first
# data report. Each station switches, pretreats and upgrades only the chip on its port.
if start_chips 8 --sim=chips=8,5:fail=data; then
  t0=$(now)
  "$CLI" --no-color --updater "$WORK/updater.bin" flash --all "$WORK/firmware.bin" \
    >"$WORK/all.txt" 2>"$WORK/all.err"
  rc=$?
  all_s=$(since "$t0")
  info "flash --all of eight chips: $all_s s, $(echo "$all_s ${one_s:-0}" | awk '$2 > 0 {printf "%.2fx", $1 / $2}') one port's"
  cat "$WORK/all.txt" "$WORK/all.err"
  check "flash --all exits 1: one chip failed" [ $rc = 1 ]
  check "seven results OK, one FAIL" [ "$(grep -c '  OK  ' "$WORK/all.txt") $(grep -c '  FAIL (' "$WORK/all.txt")" = "7 1" ]
  check "the eight results name eight ports" [ "$(cut -d' ' -f3 "$WORK/all.txt" | sort -u | wc -l)" = 8 ]
  stop_chips
  for chip in 0 1 2 3 5 6 7; do
    check "chip $chip's flash holds the image" cmp -n 65536 "$WORK/chips/chip$chip.flash" "$WORK/firmware.bin"
  done
  check "the fifth chip's does not" sh -c "! cmp -s -n 65536 '$WORK/chips/chip4.flash' '$WORK/firmware.bin'"
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

[ $failures = 0 ]
