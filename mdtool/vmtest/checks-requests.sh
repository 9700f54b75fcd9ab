# Probe: what the kernel's md driver answers to each request, on an inactive
# array, on a running RAID1 and on a stopped one.
. /checks/lib.sh
new_array md0
echo "kernel $(cat /proc/sys/kernel/osrelease)"
r() { md_vm_helper req /dev/md0 "$@"; }
echo "-- inactive md0"
r RAID_VERSION
r GET_ARRAY_INFO
r START_ARRAY /dev/ram0
r STOP_MD
r HOT_GENERATE_ERROR /dev/ram0
r RESTART_ARRAY_RW
r STOP_ARRAY_RO
r HOT_ADD_DISK /dev/ram0
r HOT_REMOVE_DISK /dev/ram0
r SET_DISK_FAULTY /dev/ram0
r RUN_ARRAY
r STOP_ARRAY
echo "-- create"
new_array md0
md_vm_helper create /dev/md0 1 0 /dev/ram0 /dev/ram1
echo "array_state $(md_attr md0 array_state)"
echo "-- running md0"
r GET_ARRAY_INFO
r SET_ARRAY_INFO
r RUN_ARRAY
r START_ARRAY /dev/ram0
r ADD_NEW_DISK /dev/ram2
r RESTART_ARRAY_RW
r STOP_ARRAY_RO
echo "array_state $(md_attr md0 array_state)"
r STOP_ARRAY_RO
r RESTART_ARRAY_RW
echo "array_state $(md_attr md0 array_state)"
r HOT_GENERATE_ERROR /dev/ram1
r STOP_MD
r HOT_REMOVE_DISK /dev/ram1
r SET_DISK_FAULTY /dev/ram3
r SET_DISK_FAULTY /dev/ram1
r HOT_REMOVE_DISK /dev/ram1
r HOT_REMOVE_DISK /dev/ram1
r HOT_ADD_DISK /dev/ram1
r HOT_ADD_DISK /dev/ram1
r HOT_ADD_DISK /dev/ram0
r HOT_ADD_DISK /dev/ram2
r STOP_ARRAY
echo "array_state $(md_attr md0 array_state) node $(ls /dev/md0 2>&1)"
r STOP_ARRAY
r STOP_ARRAY_RO
new_array md0
r STOP_ARRAY
r STOP_ARRAY_RO
r GET_ARRAY_INFO
echo "-- reassemble from superblocks"
r SET_ARRAY_INFO
r ADD_NEW_DISK /dev/ram0
r ADD_NEW_DISK /dev/ram1
r RUN_ARRAY
md_vm_helper info /dev/md0
r STOP_ARRAY
pass probe
