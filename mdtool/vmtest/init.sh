#!/bin/sh
# /init of the test VM: mounts the kernel's file systems, loads the md
# modules and the RAM disks that serve as member disks, runs the checks and
# powers the machine off.  Every line the checks print reaches the host
# through the serial console.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp
mount -t tmpfs tmpfs /tmp
exec >/dev/console 2>&1 </dev/console
# Only emergencies on the console, so kernel notices do not split our lines.
echo 1 >/proc/sys/kernel/printk

. /etc/test-env

while read -r module; do
  case "$module" in
    brd) insmod /lib/modules/brd.ko rd_nr=8 rd_size=16384 ;;
    *) insmod "/lib/modules/$module.ko" ;;
  esac || echo "FAIL boot: insmod $module"
done </lib/modules/modules.order
# Resync and recovery of the small members as fast as the machine goes.
echo 1000000 >/proc/sys/dev/raid/speed_limit_min 2>/dev/null

echo "MDVM-BEGIN"
sh /checks/run.sh
echo "MDVM-END status=$?"
sync
poweroff -f
