# SPDX-License-Identifier: Apache-2.0
# A production line: kestrun-cli watch upgrades one chip after another on the same port.
. "$(dirname "$0")/../lib.sh"
load_usb 1 || exit 1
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
  check "two results, both OK on port 1-1" [ "$(grep -c '^#[12]  .*  port=1-1  OK ' "$WORK/watch.txt")" = 2 ]
  stop_chips
  check "both chips run the updater" [ "$(summary_field 0 mode) $(summary_field 1 mode)" = "updater updater" ]
  check "the first chip's flash holds the image" cmp -n 65536 "$WORK/chips/chip0.flash" "$WORK/firmware.bin"
  check "the second chip's flash holds the image" cmp -n 65536 "$WORK/chips/chip1.flash" "$WORK/firmware.bin"
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

[ $failures = 0 ]
