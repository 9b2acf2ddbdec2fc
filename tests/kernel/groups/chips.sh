# SPDX-License-Identifier: Apache-2.0
# Chips on their own ports, listed and flashed by the unmodified kestrun-cli.
. "$(dirname "$0")/../lib.sh"
load_usb 3 || exit 1
"$CHIPS" firmware 65536 "$WORK/firmware.bin" && "$CHIPS" updater 8192 "$WORK/updater.bin" || exit 1

scenario list
if start_chips 3 --sim=chips=2 --keyboard; then
  "$CLI" --no-color list >"$WORK/list.txt" 2>"$WORK/list.err"
  rc=$?
  "$CLI" --json list >"$WORK/list.json" 2>>"$WORK/list.err"
  cat "$WORK/list.txt"
  check "list exits 0" [ $rc = 0 ]
  # The order of the list is the order of the hidraw nodes, which follows the kernel's.
  check "a chip with its vendor:product on port 1-1" contains "$WORK/list.txt" "^Device0[12] .*usb=1209:7a50  port=1-1 "
  check "a chip with its vendor:product on port 2-1" contains "$WORK/list.txt" "^Device0[12] .*usb=1209:7a50  port=2-1 "
  check "two chips listed, the keyboard not" [ "$(grep -c '"event":"chip"' "$WORK/list.json")" = 2 ]
  stop_chips
  check "the chips stay in firmware mode" [ "$(summary_field 0 mode) $(summary_field 1 mode)" = "firmware firmware" ]
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

scenario flash-from-firmware-mode
if start_chips 1 --sim=chips=1; then
  t0=$(now)
  "$CLI" --no-color --updater "$WORK/updater.bin" flash "$WORK/firmware.bin" >"$WORK/flash.txt" 2>&1
  rc=$?
  seconds=$(since "$t0")
  cat "$WORK/flash.txt"
  check "flash exits 0" [ $rc = 0 ]
  check "the upgrade succeeded" contains "$WORK/flash.txt" "Upgrade Successful"
  stop_chips
  check "the chip runs the updater" [ "$(summary_field 0 mode)" = updater ]
  check "the flash holds the image byte for byte" cmp -n 65536 "$WORK/chips/chip0.flash" "$WORK/firmware.bin"
  info "64 KiB flash: $seconds s, $(summary_field 0 sets) set + $(summary_field 0 gets) get requests reached the chip, $(summary_field 0 stalls) stalled"
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

[ $failures = 0 ]
