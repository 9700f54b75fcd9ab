# mddown, mdup --readwrite and the four disk commands on a real RAID1: the
# array is really left read-only and made writable again, really degraded
# and recovered (data written through /dev/md0 reads back from both
# members), and the kernel's refusals come out in the tool's words.
. /checks/lib.sh

# Every command opens the configuration file, though only a start reads it.
: >/etc/raidtab
setup "md0 made" new_array md0
setup "RAID1 md0 over ram0 and ram1" md_vm_helper create /dev/md0 1 0 /dev/ram0 /dev/ram1

# Read-only and back.
expect "mdup --readwrite of a writable array" 1 "" "/dev/md0: device already read-write!\n" \
  mdup --readwrite /dev/md0
expect "mddown --readonly of a running array" 0 "" "" mddown --readonly /dev/md0
check_eq "mddown --readonly leaves md0 read-only" "$(md_attr md0 array_state)" readonly
if dd if=/dev/zero of=/dev/md0 bs=1024 count=1 2>/dev/null; then
  fail "a read-only md0 refuses writes" "a write to /dev/md0 succeeded"
else
  pass "a read-only md0 refuses writes"
fi
expect "mddown --readonly of a read-only array" 1 "" "/dev/md0: device already stopped\n" \
  mddown --readonly /dev/md0
expect "mdup --readwrite of a read-only array" 0 "" "" mdup --readwrite /dev/md0
check_eq "mdup --readwrite makes md0 writable" "$(md_attr md0 array_state)" clean

# Mirror in step: what md0 holds is on both members.
write_data /dev/md0 /tmp/first 1024
same_region "data written through md0 is on ram0" /tmp/first /dev/ram0 0
same_region "data written through md0 is on ram1" /tmp/first /dev/ram1 0

# Degrade: fail and remove ram1.
expect "mdunplug of an active member" 1 "" "/dev/md0: can not hot-remove disk: disk busy!\n" \
  mdunplug /dev/md0 /dev/ram1
expect "mdfail of a member" 0 "" "" mdfail /dev/md0 /dev/ram1
check_eq "mdfail marks ram1 faulty" "$(md_attr md0 dev-ram1/state | cut -d, -f1)" faulty
check_eq "md0 is degraded after mdfail" "$(md_attr md0 degraded)" 1
expect "mdfail of a disk outside the array" 1 "" \
  "/dev/md0: can not set disk faulty: array not running!\n" mdfail /dev/md0 /dev/ram4
expect "mdunplug of the failed member" 0 "" "" mdunplug /dev/md0 /dev/ram1
check_eq "mdunplug takes ram1 out of md0" "$(md_attr md0 dev-ram1/state)" absent
expect "mdunplug of a disk no longer in the array" 1 "" \
  "/dev/md0: can not hot-remove disk: disk not in array!\n" mdunplug /dev/md0 /dev/ram1

# Written while degraded: only ram0 gets it.
write_data /dev/md0 /tmp/second 1024
same_region "data written to the degraded md0 is on ram0" /tmp/second /dev/ram0 0
same_region "the removed ram1 still holds the older data" /tmp/first /dev/ram1 0

# Recover: add ram1 back and let the kernel rebuild it.
expect "mdplug of the removed disk" 0 "" "" mdplug /dev/md0 /dev/ram1
check "md0 recovers onto ram1 after mdplug" wait_recovered md0
same_region "after recovery md0 reads back the data" /tmp/second /dev/md0 0
same_region "after recovery ram0 holds the data" /tmp/second /dev/ram0 0
same_region "after recovery ram1 holds the data" /tmp/second /dev/ram1 0
expect "mdplug of a disk already in the array" 1 "" \
  "/dev/md0: can not hot-add disk: invalid argument.\n" mdplug /dev/md0 /dev/ram1

# The driver no longer knows the error-injection request.
expect "mdinject on today's driver" 1 "" \
  "/dev/md0: can not hot-generate-error disk: /dev/md0: Inappropriate ioctl for device\n" \
  mdinject /dev/md0 /dev/ram1
expect "mdplug on a node that is not an md device" 1 "" "/dev/ram0: not an MD device!\n" \
  mdplug /dev/ram0 /dev/ram2

# Stop, then the commands on a stopped array.
expect "mddown of a running array" 0 "" "" mddown /dev/md0
check "mddown stops md0 and the kernel removes it" wait_gone md0
setup "md0 made again" new_array md0
expect "mddown of a stopped array" 0 "" "" mddown /dev/md0
setup "md0 made again" new_array md0
expect "mddown --readonly of a stopped array" 1 "" "/dev/md0: device already stopped\n" \
  mddown --readonly /dev/md0
setup "md0 made again" new_array md0
expect "mdup --readwrite of a stopped array" 1 "" "/dev/md0: No such device\n" \
  mdup --readwrite /dev/md0
setup "md0 made again" new_array md0
expect "mdplug on a stopped array" 1 "" "/dev/md0: can not hot-add disk: array not running!\n" \
  mdplug /dev/md0 /dev/ram1

# Without any md node the version query has nothing to ask.
check "no md node is left" wait_gone md0
expect "any command without an md node" 1 "" \
  "cannot determine md version: no MD device file in /dev.\n" mddown /dev/md0
