# SPDX-License-Identifier: Apache-2.0
# Helpers of the kernel bed's scenario groups (sourced inside the virtual machine).
#   KBED_BUILD  the build tree of the programs (the host's, read-only)
#   KBED_OUT    this group's result folder (written back to the host)
CLI=$KBED_BUILD/src/cli/kestrun-cli
CHIPS=$KBED_BUILD/tests/kernel/gadget_chips
WORK=/run/kbed
mkdir -p "$WORK"
failures=0
SCENARIO=
CHIPS_PID=

# Shell built-ins only in the loops: every process started costs under emulation.
now() {
  read -r up _ </proc/uptime
  echo "$up"
}
since() { echo "$(now) $1" | awk '{printf "%.2f", $1 - $2}'; }

# scenario NAME: starts a scenario; its checks are reported under that name.
scenario() {
  SCENARIO=$1
  SCENARIO_FAILED=0
  echo "== $SCENARIO"
}
# check TEXT COMMAND...: one check of the current scenario.
check() {
  text=$1
  shift
  if "$@"; then
    echo "  ok: $text"
  else
    echo "  FAILED: $text"
    SCENARIO_FAILED=1
  fi
}
# done_scenario: PASS or FAIL line for the current scenario.
done_scenario() {
  if [ "$SCENARIO_FAILED" = 0 ]; then
    echo "PASS $SCENARIO"
  else
    echo "FAIL $SCENARIO"
    failures=$((failures + 1))
  fi
}
info() { echo "INFO $SCENARIO: $*"; }

hidraw_count() {
  set -- /sys/class/hidraw/*
  if [ -e "$1" ]; then echo $#; else echo 0; fi
}
# wait_nodes N [SECONDS]: until N hidraw nodes are there and udev has handled them; gives up
# early when the emulator has ended.
wait_nodes() {
  read -r start _ </proc/uptime
  limit=$((${start%.*} + ${2:-20}))
  while [ "$(hidraw_count)" != "$1" ]; do
    read -r up _ </proc/uptime
    [ "${up%.*}" -lt $limit ] && kill -0 $CHIPS_PID 2>/dev/null || break
    sleep 0.1
  done
  udevadm settle -t 10
  [ "$(hidraw_count)" = "$1" ]
}

# start_chips NODES ARGS...: the chip emulator with ARGS (see gadget_chips serve); returns
# once NODES hidraw nodes are there.
start_chips() {
  nodes=$1
  shift
  rm -rf "$WORK/chips"
  mkdir -p "$WORK/chips"
  "$CHIPS" serve --dir "$WORK/chips" "$@" >"$WORK/chips/stderr" 2>&1 &
  CHIPS_PID=$!
  while [ ! -e "$WORK/chips/ready" ] && kill -0 $CHIPS_PID 2>/dev/null; do
    sleep 0.1
  done
  t0=$(now)
  if ! wait_nodes "$nodes" $((20 + 5 * nodes)); then
    echo "  the emulator's hidraw nodes did not appear ($(hidraw_count) of $nodes)"
    cat "$WORK/chips/stderr"
    return 1
  fi
  info "$nodes hidraw node(s) $(since "$t0") s after the gadgets were bound"
}
# stop_chips: ends the emulator, which unbinds its ports and writes its results; keeps them
# in the result folder under the scenario's name.
stop_chips() {
  kill -TERM $CHIPS_PID 2>/dev/null
  wait $CHIPS_PID
  rc=$?
  udevadm settle -t 10
  mkdir -p "$KBED_OUT/$SCENARIO"
  cp "$WORK/chips"/*.log "$WORK/chips/summary" "$WORK/chips/stderr" "$KBED_OUT/$SCENARIO/" 2>/dev/null
  [ $rc = 0 ] || echo "  the emulator ended with status $rc: $(cat "$WORK/chips/stderr")"
  return $rc
}
# summary_field CHIP FIELD: a field of the emulator's summary line for chip CHIP.
summary_field() {
  awk -v chip="$1" -v field="$2" '$1 == "chip" && $2 == chip { for (i = 3; i < NF; i += 2) if ($i == field) print $(i + 1) }' "$WORK/chips/summary"
}
contains() { grep -q -- "$2" "$1"; }
# load_usb N: the USB host and gadget side with N dummy host controllers (one port each).
load_usb() {
  modprobe dummy_hcd num="$1" && modprobe -a libcomposite usb_f_fs usbhid hid-generic
}
# requests LOG: the control requests a port's log holds (its bind and unbind lines aside).
requests() { grep -c '^[0-9]' "$1"; }
