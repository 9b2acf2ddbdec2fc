# SPDX-License-Identifier: Apache-2.0
# A kernel bed group (tests/kernel/bed.sh bench/kernel/latency.sh): round-trip times of a chip
# in updater mode through usbhid, through the hidraw backend and as bare ioctls on the same node
# (their ratio: target at most 1.02), and the bed's boot time.
. "$KBED_ROOT/tests/kernel/lib.sh"
LATENCY=$KBED_BUILD/bench/kernel/hidraw_latency
load_usb 1 || exit 1
scenario latency
info "machine up, udev settled, at $(now) s of uptime"
if start_chips 1 --sim=mode=updater; then
  "$LATENCY" "$(ls /dev/hidraw* | head -n 1)" 500 >"$WORK/latency.txt"
  rc=$?
  sed "s/^/INFO latency: /" "$WORK/latency.txt"
  check "every exchange succeeded" [ $rc = 0 ]
  stop_chips
else
  check "the emulator starts" false
  stop_chips
fi
done_scenario
[ $failures = 0 ]
