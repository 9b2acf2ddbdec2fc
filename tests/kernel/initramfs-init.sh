#!/bin/busybox sh
# SPDX-License-Identifier: Apache-2.0
# /init of the kernel bed's initramfs: loads the modules for 9p and overlay, mounts the host's
# root (9p, read-only) under a tmpfs overlay, mounts the group's result folder (9p, read-write)
# at its host path, and hands over to the bed's stage 2 script from the host.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
arg() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
fail() {
  echo "KBED INIT FAILED: $*"
  echo "KBED EXIT=125"
  echo o >/proc/sysrq-trigger
  sleep 10
}
for m in $(cat /modules/order); do
  insmod "/modules/$m" || echo "insmod $m failed"
done
mkdir -p /lower /rw
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /lower ||
  fail "9p mount of the host root"
mount -t tmpfs -o size=512m tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot ||
  fail "overlay"
out=$(arg kbed.out)
stage2=$(arg kbed.stage2)
mkdir -p "/newroot$out"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out "/newroot$out" || fail "9p mount of $out"
umount /proc /sys /dev
exec switch_root /newroot /bin/sh "$stage2"
