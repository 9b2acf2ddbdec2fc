# SPDX-License-Identifier: Apache-2.0
# A production line: kestrun-cli watch upgrades one chip after another on the same port,
# flash --all upgrades the chips on two ports at once, and leaves alone a port that another
# program holds.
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

scenario a-held-port-is-left-alone
# Another program holds port 1-1: a station of watch --parallel that has upgraded its chip and
# waits for the next. list and flash --all send that chip nothing and do the other's work.
if start_chips 2 --sim=chips=2,mode=updater; then
  "$CLI" --no-color watch --parallel --ports 1-1 "$WORK/firmware.bin" >"$WORK/holder.txt" 2>&1 &
  holder=$!
  for _ in $(seq 300); do
    contains "$WORK/holder.txt" '  OK  ' && break
    sleep 0.1
  done
  before="$(requests "$WORK/chips/port0.log") $(requests "$WORK/chips/port1.log")"
  "$CLI" --no-color list >"$WORK/held-list.txt" 2>&1
  "$CLI" --no-color flash --all "$WORK/firmware.bin" >"$WORK/held-all.txt" 2>&1
  rc=$?
  after="$(requests "$WORK/chips/port0.log") $(requests "$WORK/chips/port1.log")"
  kill $holder
  wait $holder
  cat "$WORK/holder.txt" "$WORK/held-list.txt" "$WORK/held-all.txt"
  check "the holder upgraded the chip on 1-1" contains "$WORK/holder.txt" '^#1  1-1  .*  OK '
  check "list shows that chip in use" contains "$WORK/held-list.txt" '^in use  path=/dev/hidraw.*  port=1-1  '
  check "list lists the other one" contains "$WORK/held-list.txt" '^Device01 .*  port=2-1  '
  check "flash --all exits 0" [ $rc = 0 ]
  check "flash --all upgrades the chip on 2-1 only" [ "$(grep -c '  OK  ' "$WORK/held-all.txt")" = 1 ] && contains "$WORK/held-all.txt" '^#1  2-1  '
  check "flash --all leaves 1-1 alone" contains "$WORK/held-all.txt" 'port 1-1: in use by another program; left alone.'
  # The emulator's port 0 is the host's port 1-1.
  check "no request reached the chip on 1-1 meanwhile" [ "${before%% *}" = "${after%% *}" ]
  check "the chip on 2-1 got its upgrade's" [ "${after##* }" -gt "${before##* }" ]
  info "requests on ports 1-1 and 2-1 before and after: $before / $after"
  stop_chips
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

[ $failures = 0 ]
