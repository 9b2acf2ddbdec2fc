# SPDX-License-Identifier: Apache-2.0
# Chips on their own ports, listed and flashed by the unmodified kestrun-cli; a keyboard beside
# them that must receive no request.
. "$(dirname "$0")/../lib.sh"
load_usb 3 || exit 1
"$CHIPS" firmware 65536 "$WORK/firmware.bin" && "$CHIPS" updater 8192 "$WORK/updater.bin" || exit 1
KEYBOARD_LOG=$WORK/chips/keyboard.log

scenario list
if start_chips 3 --sim=chips=2 --keyboard; then
  before=$(requests "$KEYBOARD_LOG")
  "$CLI" --no-color list >"$WORK/list.txt" 2>"$WORK/list.err"
  rc=$?
  "$CLI" --json list >"$WORK/list.json" 2>>"$WORK/list.err"
  cat "$WORK/list.txt"
  check "list exits 0" [ $rc = 0 ]
  # The order of the list is the order of the hidraw nodes, which follows the kernel's.
  check "a chip with its vendor:product on port 1-1" contains "$WORK/list.txt" "^Device0[12] .*usb=1209:7a50  port=1-1 "
  check "a chip with its vendor:product on port 2-1" contains "$WORK/list.txt" "^Device0[12] .*usb=1209:7a50  port=2-1 "
  check "two chips listed, the keyboard not" [ "$(grep -c '"event":"chip"' "$WORK/list.json")" = 2 ]
  check "the keyboard received no request" [ "$(requests "$KEYBOARD_LOG")" = "$before" ]
  stop_chips
  check "the chips stay in firmware mode" [ "$(summary_field 0 mode) $(summary_field 1 mode)" = "firmware firmware" ]
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

scenario flash-from-firmware-mode
if start_chips 2 --sim=chips=1 --keyboard; then
  before=$(requests "$KEYBOARD_LOG")
  t0=$(now)
  "$CLI" --no-color --updater "$WORK/updater.bin" flash "$WORK/firmware.bin" >"$WORK/flash.txt" 2>&1
  rc=$?
  seconds=$(since "$t0")
  cat "$WORK/flash.txt"
  check "flash exits 0" [ $rc = 0 ]
  check "the upgrade succeeded" contains "$WORK/flash.txt" "Upgrade Successful"
  check "the keyboard received no request" [ "$(requests "$KEYBOARD_LOG")" = "$before" ]
  stop_chips
  check "the chip runs the updater" [ "$(summary_field 0 mode)" = updater ]
  check "the flash holds the image byte for byte" cmp -n 65536 "$WORK/chips/chip0.flash" "$WORK/firmware.bin"
  info "64 KiB flash: $seconds s, $(summary_field 0 sets) set + $(summary_field 0 gets) get requests reached the chip, $(summary_field 0 stalls) stalled"
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

# A chip that takes report id 1 only: the programs fall back to id 1 before any id-0 request
# reaches the wire. Running the updater, it upgrades; in its normal firmware it is listed, and
# pretreatment (whose commands go under id 0 only) stops before anything is written.
scenario id1-only-chip
if start_chips 1 --sim=reports=id1,mode=updater; then
  "$CLI" --no-color flash "$WORK/firmware.bin" >"$WORK/id1.txt" 2>&1
  rc=$?
  cat "$WORK/id1.txt"
  check "flash of a chip running the updater exits 0" [ $rc = 0 ]
  stop_chips
  check "its flash holds the image byte for byte" cmp -n 65536 "$WORK/chips/chip0.flash" "$WORK/firmware.bin"
  check "no id-0 request reached it" [ "$(summary_field 0 id0)" = 0 ]
else
  check "the emulator starts" false
  stop_chips
fi
if start_chips 1 --sim=reports=id1; then
  "$CLI" --no-color list >"$WORK/id1-list.txt" 2>&1
  check "in its firmware it is listed" contains "$WORK/id1-list.txt" "^Device01 .*port=1-1 "
  "$CLI" --no-color --updater "$WORK/updater.bin" flash "$WORK/firmware.bin" >"$WORK/id1.txt" 2>&1
  rc=$?
  cat "$WORK/id1.txt"
  check "flash from its firmware exits 1" [ $rc = 1 ]
  stop_chips
  check "no id-0 request reached it" [ "$(summary_field 0 id0)" = 0 ]
  check "its flash is untouched" cmp "$WORK/chips/chip0.flash" "$WORK/chips/chip0.initial"
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

# An image larger than the chip's flash is refused before anything is erased or written.
scenario image-larger-than-the-flash
if start_chips 1 --sim=flash=32K,mode=updater; then
  "$CLI" --json flash "$WORK/firmware.bin" >"$WORK/large.json" 2>"$WORK/large.err"
  rc=$?
  cat "$WORK/large.json" "$WORK/large.err"
  check "flash exits 1" [ $rc = 1 ]
  check "the result names image_too_large" contains "$WORK/large.json" '"error":"image_too_large"'
  stop_chips
  check "its flash is untouched" cmp "$WORK/chips/chip0.flash" "$WORK/chips/chip0.initial"
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

# read through the real kernel: what it saves is the emulated chip's flash, in upgrade mode
# (read blocks) and in updater mode (transfer windows), and it writes nothing to the chip.
for mode in upgrade updater; do
  scenario "read-in-$mode-mode"
  if start_chips 1 "--sim=mode=$mode,content=$WORK/firmware.bin"; then
    t0=$(now)
    "$CLI" --no-color read -o "$WORK/read-$mode.bin" >"$WORK/read-$mode.txt" 2>&1
    rc=$?
    seconds=$(since "$t0")
    cat "$WORK/read-$mode.txt"
    check "read exits 0" [ $rc = 0 ]
    stop_chips
    check "the file is the chip's flash" cmp -n 65536 "$WORK/read-$mode.bin" "$WORK/chips/chip0.flash"
    check "the file is the 64 KiB image" cmp "$WORK/read-$mode.bin" "$WORK/firmware.bin"
    check "the flash is untouched" cmp "$WORK/chips/chip0.flash" "$WORK/chips/chip0.initial"
    info "read of a 64 KiB image in $mode mode: $seconds s, $(summary_field 0 sets) set + $(summary_field 0 gets) get requests"
  else
    check "the emulator starts" false
    stop_chips
  fi
  done_scenario
done

[ $failures = 0 ]
