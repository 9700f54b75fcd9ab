# What the kernel's md driver answers to each request mdup makes or relies
# on: on a stopped array, on a running RAID1 with 0.90 superblocks, and while
# the array is reassembled from those superblocks.  mdup's error texts and its
# assembly path for kernels without START_ARRAY are built on these answers.
. /checks/lib.sh

# answer ARRAY REQUEST DISK WANTED: makes REQUEST on /dev/ARRAY ("-" for no
# disk) and compares the helper's report with "REQUEST: WANTED", where WANTED
# is 0 or the error's symbolic name.
answer() {
  array=$1 request=$2 disk=$3 wanted=$4
  if [ "$disk" = - ]; then disk=; fi
  got=$(md_vm_helper req "/dev/$array" "$request" $disk 2>&1 | head -n 1 | sed 's/ (.*)$//')
  check_eq "$request on $phase $array${disk:+ with $disk}" "$got" "$request: $wanted"
}

echo "kernel $(cat /proc/sys/kernel/osrelease)"

# A stopped array: an array made through new_array is held until the first
# request that the driver handles under its lock and does not refuse with
# EINVAL; the kernel then removes it (and its node) once it is closed.  The
# last column tells which requests keep it.
phase=stopped
setup "md0 made" new_array md0
for row in \
    "RAID_VERSION - 0 kept" \
    "GET_ARRAY_INFO - ENODEV kept" \
    "START_ARRAY /dev/ram0 ENOTTY kept" \
    "STOP_MD - ENOTTY kept" \
    "HOT_GENERATE_ERROR /dev/ram0 ENOTTY kept" \
    "RUN_ARRAY - EINVAL kept" \
    "SET_DISK_FAULTY /dev/ram0 ENODEV kept" \
    "RESTART_ARRAY_RW - ENODEV removed" \
    "STOP_ARRAY - 0 removed" \
    "STOP_ARRAY_RO - ENODEV removed" \
    "HOT_ADD_DISK /dev/ram0 ENODEV removed" \
    "HOT_REMOVE_DISK /dev/ram0 ENODEV removed"; do
  set -- $row
  answer md0 "$1" "$2" "$3"
  if [ "$4" = kept ]; then
    check_eq "$1 keeps a new array" "$(md_attr md0 array_state)" clear
  else
    check "$1 releases a new array" wait_gone md0
    setup "md0 made again" new_array md0
  fi
done
check_eq "RAID_VERSION reports 0.90.3" \
  "$(md_vm_helper req /dev/md0 RAID_VERSION | tail -n 1)" "version 0.90.3"

setup "a RAID1 with 0.90 superblocks is created through SET_ARRAY_INFO, ADD_NEW_DISK, RUN_ARRAY" \
  md_vm_helper create /dev/md0 1 0 /dev/ram0 /dev/ram1
phase=running
for row in \
    "GET_ARRAY_INFO - 0" \
    "SET_ARRAY_INFO - EINVAL" \
    "RUN_ARRAY - EBUSY" \
    "START_ARRAY /dev/ram0 ENOTTY" \
    "RESTART_ARRAY_RW - EBUSY" \
    "HOT_GENERATE_ERROR /dev/ram1 ENOTTY" \
    "STOP_MD - ENOTTY" \
    "HOT_REMOVE_DISK /dev/ram1 EBUSY" \
    "HOT_REMOVE_DISK /dev/ram4 ENXIO" \
    "SET_DISK_FAULTY /dev/ram4 ENODEV" \
    "HOT_ADD_DISK /dev/ram0 EINVAL" \
    "STOP_ARRAY_RO - 0"; do
  answer md0 $row
done
check_eq "STOP_ARRAY_RO leaves the array read-only" "$(md_attr md0 array_state)" readonly
phase=read-only
answer md0 STOP_ARRAY_RO - ENXIO
answer md0 RESTART_ARRAY_RW - 0
check_eq "RESTART_ARRAY_RW makes it writable" "$(md_attr md0 array_state)" clean
phase=running
for row in \
    "SET_DISK_FAULTY /dev/ram1 0" \
    "HOT_REMOVE_DISK /dev/ram1 0" \
    "HOT_REMOVE_DISK /dev/ram1 ENXIO" \
    "HOT_ADD_DISK /dev/ram1 0" \
    "HOT_ADD_DISK /dev/ram1 EINVAL" \
    "HOT_ADD_DISK /dev/ram2 0" \
    "STOP_ARRAY - 0"; do
  answer md0 $row
done
check "STOP_ARRAY removes the array and its node once closed" wait_gone md0

# Reassembly from the members' superblocks: version 0.90 and otherwise empty
# array information, then each member, then RUN_ARRAY, all on one descriptor.
setup "md0 made again" new_array md0
got=$(md_vm_helper assemble /dev/md0 /dev/ram0 /dev/ram1 | tr '\n' ' ')
check_eq "a stopped RAID1 is reassembled from its superblocks" "$got" \
  "SET_ARRAY_INFO: 0 ADD_NEW_DISK: 0 ADD_NEW_DISK: 0 RUN_ARRAY: 0 "
check_eq "the reassembled array runs" "$(md_attr md0 array_state) $(md_attr md0 level)" "clean raid1"
check_eq "the reassembled array has its geometry back from the superblocks" \
  "$(md_vm_helper info /dev/md0 | tr '\n' ' ')" \
  "version 0.90 level 1 raid_disks 2 nr_disks 2 not_persistent 0 active 2 working 2 failed 0 spare 0 chunk 0 "
