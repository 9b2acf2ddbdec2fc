# SPDX-License-Identifier: Apache-2.0
# Recordings through the real kernel: a flash from firmware mode recorded through usbhid (small
# images keep the recording small), then replayed on the simulated bus with the same outcome
# and the same exchanges. The recording and its images are kept in the result folder;
# tests/cli/recordings holds one of them.
. "$(dirname "$0")/../lib.sh"
load_usb 1 || exit 1
"$CHIPS" firmware 4096 "$WORK/small.bin" && "$CHIPS" updater 2048 "$WORK/small-updater.bin" || exit 1

scenario flash-recorded
if start_chips 1 --sim=chips=1,flash=64K; then
  "$CLI" --no-color --updater "$WORK/small-updater.bin" --record "$WORK/flash.krec" \
    flash "$WORK/small.bin" >"$WORK/recorded.txt" 2>&1
  rc=$?
  cat "$WORK/recorded.txt"
  check "flash exits 0" [ $rc = 0 ]
  stop_chips
  check "the flash holds the image byte for byte" cmp -n 4096 "$WORK/chips/chip0.flash" "$WORK/small.bin"
  "$CLI" --no-color --updater "$WORK/small-updater.bin" --sim="replay=$WORK/flash.krec" \
    --record "$WORK/replayed.krec" flash "$WORK/small.bin" >"$WORK/replayed.txt" 2>&1
  rc=$?
  cat "$WORK/replayed.txt"
  check "its replay exits 0" [ $rc = 0 ]
  for f in flash replayed; do
    grep -E '^(open|attributes|set|get) ' "$WORK/$f.krec" | sed 's/ t=[0-9.]*$//' >"$WORK/$f.exchanges"
  done
  check "its replay has the same exchanges" cmp "$WORK/flash.exchanges" "$WORK/replayed.exchanges"
  cp "$WORK/flash.krec" "$WORK/small.bin" "$WORK/small-updater.bin" "$KBED_OUT/$SCENARIO/"
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario

[ $failures = 0 ]
