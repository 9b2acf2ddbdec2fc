#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The kernel HID test bed: Debian's current kernel booted under qemu with the host's root file
# system shared read-only, systemd-udevd running, and simulated chips on the kernel's dummy
# USB host controllers (gadget_chips), so that the unmodified programs of the default build
# talk to them through the real usbhid, hidraw and udev.
#
#   tests/kernel/bed.sh [GROUP.sh ...]
#
# Runs each scenario group (default: every tests/kernel/groups/*.sh) in a virtual machine of
# its own and ends with "N passed, N failed". Set-up on the first run: the packages it needs
# (apt-get), the kernel package that linux-image-amd64 depends on today (apt-get download,
# unpacked in the build tree, never installed), and an initramfs. Exit status 77 when qemu
# cannot run here, except when CI is set, where that is a failure.
#
# Environment: KBED_BUILD (the build tree of the programs, default build/default), KBED_DIR
# (the bed's cache and results, default build/kernel), KBED_ACCEL (qemu accelerators to try in
# turn, such as kvm:tcg; default tcg), KBED_TIMEOUT (seconds per machine, default 300),
# KBED_SMP (the machine's processors, default 2: the emulated chips and the programs run side
# by side; more than the host has only slows emulation down). The source and build trees may be
# anywhere on the host, /tmp included.
set -euo pipefail
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$SRC/../.." && pwd)
BUILD=${KBED_BUILD:-$ROOT/build/default}
BED=${KBED_DIR:-$ROOT/build/kernel}
ACCEL=${KBED_ACCEL:-tcg}
TIMEOUT=${KBED_TIMEOUT:-300}
SMP=${KBED_SMP:-2}
PACKAGES=(qemu-system-x86 busybox-static cpio udev kmod xz-utils)
SUDO=$([ "$(id -u)" = 0 ] || echo sudo)

say() { echo "kernel bed: $*"; }
skip() {
  say "$*"
  if [ -n "${CI:-}" ]; then
    say "CI is set: failing instead of skipping"
    exit 1
  fi
  say "skipped"
  exit 77
}

case "$ROOT$BED$BUILD" in
  *[[:space:]]*) skip "the paths of the source and build trees must not contain blanks" ;;
esac
[ "$(uname -m)" = x86_64 ] || skip "needs an x86-64 Linux host"
[ -x "$BUILD/src/cli/kestrun-cli" ] && [ -x "$BUILD/tests/kernel/gadget_chips" ] ||
  { say "build kestrun-cli and gadget_chips in $BUILD first (make test-kernel does)"; exit 1; }

t_start=$(date +%s.%N)
# elapsed START [END]: seconds from START to END (default: now).
elapsed() { echo "${2:-$(date +%s.%N)} $1" | awk '{printf "%.1f", $1 - $2}'; }

# 1. Packages.
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  { $SUDO apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >/dev/null ||
    skip "could not install ${missing[*]}"
fi
qemu-system-x86_64 -version >/dev/null 2>&1 || skip "qemu-system-x86_64 does not run"

# 2. The kernel: the package linux-image-amd64 depends on (its name changes with every ABI
# bump), its .deb and unpacked tree cached in the build tree.
mkdir -p "$BED/debs" "$BED/out"
kernel_package() { apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ {print $2; exit}'; }
KPKG=$(kernel_package)
if [ -z "$KPKG" ]; then
  $SUDO apt-get update -qq >/dev/null || true
  KPKG=$(kernel_package)
fi
[ -n "$KPKG" ] || skip "apt knows no linux-image-amd64"
KVER=${KPKG#linux-image-}
KVER=${KVER%-unsigned}
KROOT=$BED/kroot-$KVER
if ! ls "$BED/debs/${KPKG}"_*.deb >/dev/null 2>&1; then
  say "downloading $KPKG"
  (cd "$BED/debs" && rm -f ./*.deb && apt-get download "$KPKG" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  ls "$BED/debs/${KPKG}"_*.deb >/dev/null 2>&1 || skip "could not download $KPKG"
fi
if [ ! -e "$KROOT/boot/vmlinuz-$KVER" ]; then
  say "unpacking $KPKG"
  rm -rf "$BED"/kroot-* "$BED"/initramfs-*
  dpkg-deb -x "$BED/debs/${KPKG}"_*.deb "$KROOT.tmp"
  # The package's own scripts would make modules.dep; it is not installed, so do it here.
  depmod -b "$KROOT.tmp" "$KVER"
  mv "$KROOT.tmp" "$KROOT"
fi

# 3. The initramfs: busybox and the modules that mount the host's root over 9p under an
# overlay; rebuilt when its /init changes.
INITRD=$BED/initramfs-$KVER.cpio.gz
if [ ! -e "$INITRD" ] || [ "$SRC/initramfs-init.sh" -nt "$INITRD" ]; then
  say "building the initramfs"
  work=$(mktemp -d "$BED/initramfs.XXXXXX")
  mkdir -p "$work"/{bin,proc,sys,dev,newroot,modules}
  cp /bin/busybox "$work/bin/busybox"
  modprobe -D -d "$KROOT" -S "$KVER" -a virtio_pci 9pnet_virtio 9p overlay |
    awk '$1 == "insmod" && !seen[$2]++ {print $2}' |
    while read -r module; do
      name=$(basename "$module")
      case "$module" in
        *.xz) name=${name%.xz}; xz -dc "$module" >"$work/modules/$name" ;;
        *.zst) name=${name%.zst}; zstd -qdc "$module" >"$work/modules/$name" ;;
        *) cp "$module" "$work/modules/$name" ;;
      esac
      echo "$name" >>"$work/modules/order"
    done
  cp "$SRC/initramfs-init.sh" "$work/init"
  chmod +x "$work/init"
  (cd "$work" && find . | cpio -o -H newc --quiet | gzip -1) >"$INITRD.tmp"
  mv "$INITRD.tmp" "$INITRD"
  rm -rf "$work"
fi
say "set up in $(elapsed "$t_start") s (kernel $KVER)"

# 4. One machine per group.
accel=()
IFS=: read -r -a accels <<<"$ACCEL"
for a in "${accels[@]}"; do
  if [ "$a" = kvm ] && ! { [ -r /dev/kvm ] && [ -w /dev/kvm ]; }; then
    continue
  fi
  accel+=(-accel "$a")
done
[ ${#accel[@]} -gt 0 ] || accel=(-accel tcg)

# stamp_ready LOG FILE: copies the console to LOG and writes to FILE the time at which the
# machine was up (udev settled) and the group began.
stamp_ready() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case "$line" in *"KBED READY"*) echo "${EPOCHREALTIME/,/.}" >"$2" ;; esac
  done >"$1"
}

run_group() {
  local group=$1 name out log
  name=$(basename "$group" .sh)
  out=$BED/out/$name
  rm -rf "$out" && mkdir -p "$out"
  log=$out/console.log
  local t0
  t0=$(date +%s.%N)
  timeout "$TIMEOUT" qemu-system-x86_64 "${accel[@]}" -cpu max -smp "$SMP" -m 1024 \
    -nodefaults -no-user-config -display none -no-reboot -serial stdio -monitor none \
    -kernel "$KROOT/boot/vmlinuz-$KVER" -initrd "$INITRD" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 no_timer_check sysrq_always_enabled=1 kbed.stage2=$SRC/stage2.sh kbed.group=$group kbed.out=$out kbed.kroot=$KROOT kbed.root=$ROOT kbed.build=$BUILD" \
    -fsdev local,id=root,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=root,mount_tag=hostroot \
    -fsdev local,id=out,path="$out",security_model=none \
    -device virtio-9p-pci,fsdev=out,mount_tag=out \
    </dev/null 2>&1 | stamp_ready "$log" "$out/booted" || true
  local rc booted=""
  rc=$(sed -n 's/.*KBED EXIT=\([0-9]*\).*/\1/p' "$log" | tail -1)
  [ -s "$out/booted" ] && booted=", its scenarios began $(elapsed "$t0" "$(cat "$out/booted")") s after qemu started"
  grep -E '^(PASS|FAIL|INFO) ' "$log" | sed "s/^/  [$name] /" || true
  say "group $name: $([ -n "$rc" ] && echo "exit $rc" || echo "no exit status (see $log)") after $(elapsed "$t0") s$booted"
  if [ "${rc:-1}" != 0 ] && ! grep -q '^FAIL ' "$log"; then
    echo "FAIL $name (the group did not finish)" >>"$log"
    tail -n 40 "$log" | sed "s/^/  [$name] | /"
  elif [ "${rc:-1}" != 0 ]; then
    tail -n 40 "$log" | sed "s/^/  [$name] | /"
  fi
}

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=("$SRC"/groups/*.sh)
for g in "${groups[@]}"; do
  run_group "$(cd "$(dirname "$g")" && pwd)/$(basename "$g")"
done

passed=0 failed=0
for g in "${groups[@]}"; do
  log=$BED/out/$(basename "$g" .sh)/console.log
  passed=$((passed + $(grep -c '^PASS ' "$log" || true)))
  failed=$((failed + $(grep -c '^FAIL ' "$log" || true)))
done
say "done in $(elapsed "$t_start") s"
echo "kernel: $passed passed, $failed failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
