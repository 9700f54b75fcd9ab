# mdup starting a RAID1 with version-1 superblocks (the minor version in
# /etc/minor-version) on the kernel's md driver: started from their superblocks with their data
# intact, then started degraded with one member failed, missing, blank, of
# another array or of another version, each named and left out (with one
# member of each of two arrays, the first member's array is started).  No start
# or stop changes a superblock's identity or a member's data area.
. /checks/lib.sh

: >/etc/raidtab

# Strangers: ram2 carries a version-1.2 array of its own, ram4 a 0.90 one,
# ram6 nothing at all.
setup "md0 made" new_array md0
setup "a 0.90 RAID1 over ram4 and ram5" md_vm_helper create /dev/md0 1 0 /dev/ram4 /dev/ram5
setup "the 0.90 RAID1 stopped" mddown /dev/md0
setup "a version-1.2 RAID1 of its own on ram2 and ram3" \
  md_vm_helper write1 2 1 0 /dev/ram2 /dev/ram3
strangers=$(identities /dev/ram2 /dev/ram3)
untouched="$(disk_sum /dev/ram4) $(disk_sum /dev/ram6)"

minor=$(cat /etc/minor-version)
v=1.$minor
setup "$v: RAID1 superblocks on ram0 and ram1" md_vm_helper write1 $minor 1 0 /dev/ram0 /dev/ram1
before=$(identities /dev/ram0 /dev/ram1)
section /dev/md0 1 /dev/ram0 /dev/ram1 >/tmp/r1.tab
setup "$v: md0 made" restart md0

expect "$v: mdup starts the RAID1" 0 "" "" mdup -c /tmp/r1.tab /dev/md0
check_eq "$v: the RAID1 runs with its version and both members" \
  "$(md_attr md0 metadata_version) $(md_attr md0 level) $(md_attr md0 raid_disks)" "$v raid1 2"
check "$v: the first resync ends" wait_recovered md0
write_data /dev/md0 /tmp/pattern 1024
expect "$v: mddown stops the RAID1" 0 "" "" mddown /dev/md0
check_eq "$v: start and stop keep the identities" "$(identities /dev/ram0 /dev/ram1)" "$before"
sums=$(data_sums /dev/ram0 /dev/ram1)

setup "$v: md0 made again" restart md0
expect "$v: mdup starts the RAID1 again" 0 "" "" mdup -c /tmp/r1.tab /dev/md0
check_eq "$v: it runs clean with both members" "$(md_attr md0 array_state) $(md_attr md0 degraded)" \
  "clean 0"
same_region "$v: it gives back the data written before the stop" /tmp/pattern /dev/md0 0
expect "$v: mddown stops it again" 0 "" "" mddown /dev/md0

# Degraded starts: ram0 with a second member that cannot take part.
other_version="it carries a version-1.2 superblock, the array has version $v"
[ "$minor" = 2 ] && other_version="it belongs to another array"
for row in \
    "failed-disk|failed:/dev/ram1|" \
    "a missing disk|/dev/ram9|/dev/md0: /dev/ram9 left out: it cannot be read: No such file or directory" \
    "a blank disk|/dev/ram6|/dev/md0: /dev/ram6 left out: it carries no superblock" \
    "a disk of another array|/dev/ram2|/dev/md0: /dev/ram2 left out: $other_version" \
    "a disk of a 0.90 array|/dev/ram4|/dev/md0: /dev/ram4 left out: it carries a version-0.90 superblock, the array has version $v"; do
  what=${row%%|*} rest=${row#*|}
  second=${rest%%|*} message=${rest#*|}
  section /dev/md0 1 /dev/ram0 "$second" >/tmp/degraded.tab
  setup "$v, $what: md0 made" restart md0
  expect "$v, $what: the RAID1 starts without it" 0 "" "${message:+$message\n}" \
    mdup -c /tmp/degraded.tab /dev/md0
  check_eq "$v, $what: it runs degraded on ram0 alone" \
    "$(md_attr md0 degraded) $(md_attr md0 dev-ram0/slot) $(ls /sys/block/md0/md | grep -c '^dev-')" "1 0 1"
  same_region "$v, $what: the degraded RAID1 gives back the data" /tmp/pattern /dev/md0 0
  expect "$v, $what: mddown" 0 "" "" mddown /dev/md0
done

check_eq "$v: no start changed a data area" "$(data_sums /dev/ram0 /dev/ram1)" "$sums"
check_eq "$v: no start changed an identity" "$(identities /dev/ram0 /dev/ram1)" "$before"
check_eq "$v: the strangers are untouched" "$(identities /dev/ram2 /dev/ram3)" "$strangers"
check_eq "$v: the 0.90 stranger and the blank disk are untouched" \
  "$(disk_sum /dev/ram4) $(disk_sum /dev/ram6)" "$untouched"

# A section without superblocks over version-1 members would give their
# superblocks away as data.
setup "$v: md0 made for a section without superblocks" restart md0
printf 'raiddev /dev/md0\n    raid-level 1\n    persistent-superblock 0\n    nr-raid-disks 2\n    device /dev/ram0\n    raid-disk 0\n    device /dev/ram1\n    raid-disk 1\n' >/tmp/plain.tab
expect "$v: a section without superblocks over version-1 members" 1 "" \
  "/dev/md0: /dev/ram0 carries a version-$v superblock, but the section describes an array without superblocks; set \"persistent-superblock 1\" to start it from its superblocks\n" \
  mdup -c /tmp/plain.tab /dev/md0
check_eq "$v: nothing was set up" "$(md_attr md0 array_state)" clear
