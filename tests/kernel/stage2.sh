#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Stage 2 of the kernel bed, process 1 of its virtual machine: the host's root file system
# (read-only, under a tmpfs overlay) is the root here. Mounts what the programs need, starts
# the host's systemd-udevd, runs the scenario group named on the kernel command line, prints
# its exit status and powers off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8 TERM=dumb SYSTEMD_PAGER=cat PAGER=cat SYSTEMD_COLORS=0
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -m 1777 /run/lock  # as the system's tmpfiles entries make it at boot
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
arg() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
off() {
  sync
  echo o >/proc/sysrq-trigger
  sleep 10
}
KBED_ROOT=$(arg kbed.root)
KBED_BUILD=$(arg kbed.build)
KBED_OUT=$(arg kbed.out)
KBED_GROUP=$(arg kbed.group)
export KBED_ROOT KBED_BUILD KBED_OUT KBED_GROUP
# The kernel's modules, from the unpacked package in the build tree.
kver=$(uname -r)
modules=$(arg kbed.kroot)/lib/modules/$kver
mkdir -p "/lib/modules/$kver"
mount --bind "$modules" "/lib/modules/$kver" || { echo "KBED EXIT=125"; off; }
modprobe configfs 2>/dev/null
mount -t configfs configfs /sys/kernel/config
hostname kbed
/lib/systemd/systemd-udevd --daemon --resolve-names=never
# Coldplug only what the bed needs: a full trigger costs seconds under emulation.
udevadm trigger --action=add --subsystem-match=usb --subsystem-match=hid --subsystem-match=hidraw
udevadm settle -t 30
echo "KBED READY uptime=$(cut -d' ' -f1 /proc/uptime)"
sh "$KBED_GROUP" 2>&1
echo "KBED EXIT=$?"
off
