# mdup --create on the kernel's md driver: RAID1 (also degraded), RAID5
# with a spare and RAID4, made from their configuration sections with
# version-1.2 superblocks, built by the kernel, consistent, and started
# again from their superblocks.  Members that are in use, mounted, or carry a
# superblock or a filesystem are refused with nothing written, unless
# --overwrite allows the last two.
. /checks/lib.sh

: >/etc/raidtab
mkdir -p /mnt

field_of() { md_vm_helper examine "$1" | sed -n "s/.* $2=\\([0-9a-z]*\\).*/\\1/p"; }

scrub() {
  echo check >/sys/block/md0/md/sync_action
  check "$1: the consistency check ends" wait_recovered md0
  check_eq "$1: it finds every stripe consistent" "$(md_attr md0 mismatch_cnt)" 0
}

# A RAID1 over two blank disks.
section /dev/md0 1 /dev/ram0 /dev/ram1 >/tmp/raid1.tab
setup "md0 made" new_array md0
expect "mdup --create makes the RAID1" 0 "" "" mdup -c /tmp/raid1.tab --create /dev/md0
check_eq "the RAID1 runs with version-1.2 superblocks" \
  "$(md_attr md0 metadata_version) $(md_attr md0 level) $(md_attr md0 raid_disks)" "1.2 raid1 2"
check "the kernel builds the mirror" wait_recovered md0
scrub "the new RAID1"
check_eq "the members share the array's identity, each with its own number" \
  "$(field_of /dev/ram0 uuid) $(field_of /dev/ram0 dev_number) $(field_of /dev/ram1 dev_number)" \
  "$(field_of /dev/ram1 uuid) 0 1"
check_eq "the superblock names the array and starts the data at 1 MiB" \
  "$(field_of /dev/ram0 name) $(field_of /dev/ram0 data_offset)" "md0 2048"
write_data /dev/md0 /tmp/mirror 1024
created=$(identities /dev/ram0 /dev/ram1)
expect "mddown stops the new RAID1" 0 "" "" mddown /dev/md0
setup "md0 made again" restart md0
expect "mdup starts it from its superblocks" 0 "" "" mdup -c /tmp/raid1.tab /dev/md0
check_eq "it runs clean with both members" "$(md_attr md0 array_state) $(md_attr md0 degraded)" \
  "clean 0"
same_region "it gives back its data" /tmp/mirror /dev/md0 0
check_eq "the start kept the identities" "$(identities /dev/ram0 /dev/ram1)" "$created"

# Refusals, md0 running on ram0 and ram1.
setup "md1 made" new_array md1
untouched=$(disk_sum /dev/ram6)
section /dev/md1 1 /dev/ram0 /dev/ram6 >/tmp/busy.tab
expect "--create over a member of a running array" 1 "" "/dev/md1: /dev/ram0 is in use by md0\n" \
  mdup -c /tmp/busy.tab --create /dev/md1
check_eq "the other disk is untouched" "$(disk_sum /dev/ram6)" "$untouched"

setup "a filesystem on ram6" busybox mke2fs -q /dev/ram6
setup "the filesystem mounted read-only" mount -t ext4 -o ro /dev/ram6 /mnt
blank=$(disk_sum /dev/ram7)
section /dev/md1 1 /dev/ram6 /dev/ram7 >/tmp/fs.tab
expect "--create over a mounted disk" 1 "" "/dev/md1: /dev/ram6 is mounted on /mnt\n" \
  mdup -c /tmp/fs.tab --create /dev/md1
expect "--overwrite does not write over a mounted disk" 1 "" \
  "/dev/md1: /dev/ram6 is mounted on /mnt\n" mdup -c /tmp/fs.tab --create --overwrite /dev/md1
check_eq "the blank disk beside the mounted one is untouched" "$(disk_sum /dev/ram7)" "$blank"
umount /mnt
with_fs=$(disk_sum /dev/ram6)
expect "--create over a disk with a filesystem" 1 "" \
  "/dev/md1: /dev/ram6 carries a signature (ext2); --overwrite writes over it\n" \
  mdup -c /tmp/fs.tab --create /dev/md1
check_eq "the filesystem is untouched" "$(disk_sum /dev/ram6)" "$with_fs"
check_eq "the blank disk beside it is untouched" "$(disk_sum /dev/ram7)" "$blank"
check_eq "md1 was never set up" "$(md_attr md1 array_state)" clear

expect "mddown stops the RAID1" 0 "" "" mddown /dev/md0
setup "md0 made again" restart md0
old_members="$(disk_sum /dev/ram0) $(disk_sum /dev/ram1)"
section /dev/md1 1 /dev/ram0 /dev/ram1 >/tmp/old.tab
expect "--create over members of another array" 1 "" \
  "/dev/md1: /dev/ram0 carries a version-1.2 superblock; --overwrite writes over it\n/dev/md1: /dev/ram1 carries a version-1.2 superblock; --overwrite writes over it\n" \
  mdup -c /tmp/old.tab --create /dev/md1
check_eq "the old members are untouched" "$(disk_sum /dev/ram0) $(disk_sum /dev/ram1)" \
  "$old_members"

expect "--create --overwrite writes over the filesystem" 0 "" "" \
  mdup -c /tmp/fs.tab --create --overwrite /dev/md1
check_eq "md1 runs on the disk that held the filesystem" \
  "$(md_attr md1 metadata_version) $(md_attr md1 dev-ram6/slot) $(md_attr md1 dev-ram7/slot)" \
  "1.2 0 1"
check "md1's mirror is built" wait_recovered md1
expect "mddown stops md1" 0 "" "" mddown /dev/md1

# A RAID5 of three disks and a spare, left-symmetric.
{ section /dev/md0 5 /dev/ram2 /dev/ram3 /dev/ram4 spare:/dev/ram5
  echo "    parity-algorithm left-symmetric"; } >/tmp/raid5.tab
expect "mdup --create makes the RAID5" 0 "" "" mdup -c /tmp/raid5.tab --create /dev/md0
check_eq "the RAID5 has its geometry" \
  "$(md_attr md0 level) $(md_attr md0 raid_disks) $(md_attr md0 layout) $(md_attr md0 chunk_size)" \
  "raid5 3 2 65536"
check "the kernel builds the parity" wait_recovered md0
check_eq "the spare waits as a spare" "$(md_attr md0 dev-ram5/slot) $(md_attr md0 degraded)" "none 0"
scrub "the new RAID5"
write_data /dev/md0 /tmp/stripes 1024
expect "mddown stops the RAID5" 0 "" "" mddown /dev/md0
setup "md0 made for the RAID5" restart md0
expect "mdup starts the RAID5 from its superblocks" 0 "" "" mdup -c /tmp/raid5.tab /dev/md0
check_eq "it runs with its spare" "$(md_attr md0 degraded) $(md_attr md0 dev-ram5/slot)" "0 none"
same_region "the RAID5 gives back its data" /tmp/stripes /dev/md0 0
expect "mddown stops it again" 0 "" "" mddown /dev/md0

# A RAID4 over the RAID5's disks, written over.
section /dev/md0 4 /dev/ram2 /dev/ram3 /dev/ram4 >/tmp/raid4.tab
setup "md0 made for the RAID4" restart md0
expect "mdup --create --overwrite makes a RAID4" 0 "" "" \
  mdup -c /tmp/raid4.tab --create --overwrite /dev/md0
check_eq "the RAID4 runs" "$(md_attr md0 level) $(md_attr md0 raid_disks)" "raid4 3"
check "the kernel builds the parity disk" wait_recovered md0
scrub "the new RAID4"
expect "mddown stops the RAID4" 0 "" "" mddown /dev/md0

# A degraded RAID1: the failed member is not written.
setup "md0 made for a degraded RAID1" restart md0
left_alone=$(disk_sum /dev/ram1)
section /dev/md0 1 /dev/ram0 failed:/dev/ram1 >/tmp/degraded.tab
expect "mdup --create makes a degraded RAID1" 0 "" "" \
  mdup -c /tmp/degraded.tab --create --overwrite /dev/md0
check_eq "it runs degraded on ram0" "$(md_attr md0 degraded) $(md_attr md0 dev-ram0/slot)" "1 0"
check_eq "the failed member is untouched" "$(disk_sum /dev/ram1)" "$left_alone"
