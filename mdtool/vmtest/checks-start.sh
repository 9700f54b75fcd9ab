# mdup starting configured arrays on a kernel without START_ARRAY: a RAID1
# with 0.90 superblocks reassembled from its members with its data intact, a
# RAID0 without superblocks built from its configuration section alone (twice,
# the second time over the data of the first), an array that is already
# running, a section with a failed member, and a start that fails part-way.
. /checks/lib.sh

# The stop commands open the default configuration file.
: >/etc/raidtab

# RAID1 over ram2 and ram3, created with superblocks, written, stopped.
setup "md0 made" new_array md0
setup "RAID1 md0 over ram2 and ram3" md_vm_helper create /dev/md0 1 0 /dev/ram2 /dev/ram3
setup "data written to md0" write_data /dev/md0 /tmp/mirror 2048
expect "mddown of the RAID1" 0 "" "" mddown /dev/md0
setup "md0 removed" wait_gone md0
setup "md0 made again" new_array md0

cat >/tmp/raid1.tab <<'TAB'
# a mirror with persistent superblocks
raiddev /dev/md0
    raid-level              1
    nr-raid-disks           2
    persistent-superblock   1
    chunk-size              4
    device                  /dev/ram2
    raid-disk               0
    device                  /dev/ram3
    raid-disk               1
TAB
expect "mdup -c starts the stopped RAID1" 0 "" "" mdup -c /tmp/raid1.tab /dev/md0
check_eq "the RAID1 runs again" "$(md_attr md0 array_state) $(md_attr md0 level)" "clean raid1"
check_eq "the RAID1 runs with both members" "$(md_attr md0 raid_disks) $(md_attr md0 degraded)" "2 0"
same_region "the RAID1 gives back its data" /tmp/mirror /dev/md0 0

expect "mdup of the running RAID1" 1 "" "/dev/md0: already running\n" \
  mdup -c /tmp/raid1.tab /dev/md0
check_eq "the running RAID1 is left as it was" \
  "$(md_attr md0 array_state) $(md_attr md0 raid_disks) $(md_attr md0 degraded)" "clean 2 0"
same_region "the running RAID1 still gives back its data" /tmp/mirror /dev/md0 0

# RAID0 without superblocks over ram4 and ram5, roles swapped against the
# order of the device lines: the first chunk must land on ram5.
setup "md1 made" new_array md1
cat >/tmp/raid0.tab <<'TAB'
raiddev /dev/md1
    raid-level              0
    nr-raid-disks           2
    persistent-superblock   0
    chunk-size              64
    device                  /dev/ram4
    raid-disk               1
    device                  /dev/ram5
    raid-disk               0
TAB
expect "mdup -c builds the RAID0 from its section" 0 "" "" mdup -c /tmp/raid0.tab /dev/md1
check_eq "the RAID0 runs without superblocks" \
  "$(md_attr md1 array_state) $(md_attr md1 level) $(md_attr md1 metadata_version)" \
  "clean raid0 none"
check_eq "the RAID0 has the configured chunk size" "$(md_attr md1 chunk_size)" 65536
check_eq "the RAID0 spans both members" "$(cat /sys/block/md1/size 2>/dev/null)" \
  "$(($(cat /sys/block/ram4/size) + $(cat /sys/block/ram5/size)))"
write_data /dev/md1 /tmp/stripes 256
same_region "the first chunk is on the member in role 0 (ram5)" /tmp/stripes /dev/ram5 0 0 64
same_region "the second chunk is on the member in role 1 (ram4)" /tmp/stripes /dev/ram4 0 64 64
same_region "the third chunk follows on ram5" /tmp/stripes /dev/ram5 64 128 64
same_region "the fourth chunk follows on ram4" /tmp/stripes /dev/ram4 64 192 64

expect "mddown of the RAID0" 0 "" "" mddown /dev/md1
setup "md1 removed" wait_gone md1
setup "md1 made again" new_array md1
expect "mdup -c builds the RAID0 again" 0 "" "" mdup -c /tmp/raid0.tab /dev/md1
same_region "the rebuilt RAID0 gives back its data" /tmp/stripes /dev/md1 0

# A failed member is left out: the mirror starts degraded on ram2 alone.
expect "mddown of the RAID1 again" 0 "" "" mddown /dev/md0
setup "md0 removed" wait_gone md0
setup "md0 made again" new_array md0
sed 's/raid-disk               1/failed-disk             1/' /tmp/raid1.tab >/tmp/failed.tab
expect "mdup -c starts the RAID1 without its failed member" 0 "" "" \
  mdup -c /tmp/failed.tab /dev/md0
check_eq "the RAID1 runs degraded" "$(md_attr md0 array_state) $(md_attr md0 degraded)" "clean 1"
check_eq "the failed member was not added" "$(md_attr md0 dev-ram2/slot) $(md_attr md0 dev-ram3/slot)" \
  "0 absent"
same_region "the degraded RAID1 gives back its data" /tmp/mirror /dev/md0 0

# A start that fails part-way leaves nothing behind: ram2 belongs to the
# running md0, so adding it to md1 is refused; md1 is stopped again, md0 runs.
expect "mddown of the RAID0 again" 0 "" "" mddown /dev/md1
setup "md1 removed" wait_gone md1
setup "md1 made again" new_array md1
sed 's|/dev/ram4|/dev/ram2|' /tmp/raid0.tab >/tmp/busy.tab
expect "mdup -c with a member that another array holds" 1 "" "/dev/md1: already running\n" \
  mdup -c /tmp/busy.tab /dev/md1
check "the half-built md1 is stopped and removed" wait_gone md1
check_eq "ram5 is free again" "$(ls /sys/block/ram5/holders)" ""
check_eq "md0 keeps running" "$(md_attr md0 array_state) $(md_attr md0 dev-ram2/slot)" "clean 0"

# A run over the whole file counts its failures: md0 is running, md1 starts.
setup "md1 made again" new_array md1
cat /tmp/failed.tab /tmp/raid0.tab >/tmp/all.tab
expect "mdup --all starts what is stopped and counts what fails" 1 "" \
  "/dev/md0: already running\n" mdup -c /tmp/all.tab --all
check_eq "mdup --all started the RAID0" "$(md_attr md1 array_state) $(md_attr md1 level)" \
  "clean raid0"
same_region "the RAID0 started by --all gives back its data" /tmp/stripes /dev/md1 0
