# SPDX-License-Identifier: Apache-2.0
# A production line: kestrun-cli watch upgrades one chip after another on the same port, and
# flash --all upgrades the chips on two ports at once.
. "$(dirname "$0")/../lib.sh"
load_usb 2 || exit 1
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

scenario flash-all-two-ports-at-once
# Two chips in their normal firmware, each on a port of its own; the second refuses its first
# data report. Each station switches, pretreats and upgrades only the chip on its port.
if start_chips 2 --sim=chips=2,2:fail=data; then
  t0=$(now)
  "$CLI" --no-color --updater "$WORK/updater.bin" flash --all "$WORK/firmware.bin" \
    >"$WORK/all.txt" 2>"$WORK/all.err"
  rc=$?
  info "flash --all of two chips: $(since "$t0") s"
  cat "$WORK/all.txt" "$WORK/all.err"
  check "flash --all exits 1: one chip failed" [ $rc = 1 ]
  check "one result OK, one FAIL" [ "$(grep -c '  OK  ' "$WORK/all.txt") $(grep -c '  FAIL (' "$WORK/all.txt")" = "1 1" ]
  check "the two results name two ports" [ "$(cut -d' ' -f3 "$WORK/all.txt" | sort -u | wc -l)" = 2 ]
  stop_chips
  check "the first chip's flash holds the image" cmp -n 65536 "$WORK/chips/chip0.flash" "$WORK/firmware.bin"
  check "the second chip's does not" sh -c "! cmp -s -n 65536 '$WORK/chips/chip1.flash' '$WORK/firmware.bin'"
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

[ $failures = 0 ]
