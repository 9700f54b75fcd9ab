# mdfail, mdunplug and mdplug on RAID1 and RAID5 arrays with version-1
# superblocks (the minor version in /etc/minor-version): a member is
# replaced by itself, by a blank disk and by a disk of another array, each
# time followed by a completed recovery that a consistency check finds
# clean; then a clean restart.  A disk too small, or in use, is refused
# with nothing written; no command changes an identity it is not meant to.
. /checks/lib.sh

: >/etc/raidtab
minor=$(cat /etc/minor-version)
v=1.$minor

uuid_of() { md_vm_helper examine "$1" | sed -n 's/.* uuid=\([0-9a-f]*\) .*/\1/p'; }
field_of() { md_vm_helper examine "$1" | sed -n "s/.* $2=\\([0-9a-f]*\\).*/\\1/p"; }

# scrub WHAT: the kernel reads every stripe and counts what does not match.
scrub() {
  echo check >/sys/block/md0/md/sync_action
  check "$1: the consistency check ends" wait_recovered md0
  check_eq "$1: it finds every stripe consistent" "$(md_attr md0 mismatch_cnt)" 0
}

# replace WHAT OUT IN: fails and removes OUT, writes new data to the
# degraded array, adds IN and waits for its recovery.
replace() {
  what=$1 out=$2 in=$3
  expect "$what: mdfail $out" 0 "" "" mdfail /dev/md0 "$out"
  expect "$what: mdunplug $out" 0 "" "" mdunplug /dev/md0 "$out"
  write_data /dev/md0 /tmp/pattern 1024
  expect "$what: mdplug $in" 0 "" "" mdplug /dev/md0 "$in"
  check "$what: the recovery onto $in completes" wait_recovered md0
  check_eq "$what: $in carries the array's identity" "$(uuid_of "$in")" "$array_uuid"
  check_eq "$what: $in has a role in the array" "$(md_attr md0 "dev-${in#/dev/}/state")" in_sync
  same_region "$what: the array gives back the data written while degraded" \
    /tmp/pattern /dev/md0 0
  scrub "$what"
}

# repair KIND LEVEL NUMBER BLANK STRANGER MEMBER...: an array of the
# members, whose last member is replaced by itself, then by BLANK, and
# whose first member is then replaced by STRANGER; then a clean restart
# of the array as it is after that.
repair() {
  kind=$1 raid_level=$2 number=$3 blank=$4 stranger=$5
  shift 5
  first=$1
  for last; do :; done
  setup "$v $kind: superblocks written" md_vm_helper write1 "$minor" "$number" 64 "$@"
  array_uuid=$(uuid_of "$first")
  section /dev/md0 "$raid_level" "$@" >/tmp/array.tab
  setup "$v $kind: md0 made" restart md0
  expect "$v $kind: mdup starts it" 0 "" "" mdup -c /tmp/array.tab /dev/md0
  check "$v $kind: the first resync ends" wait_recovered md0
  first_identity=$(identities "$first")
  last_identity=$(identities "$last")

  replace "$v $kind, the same disk" "$last" "$last"
  check_eq "$v $kind: the disk added back keeps its identity" "$(identities "$last")" \
    "$last_identity"

  free_number=$#
  replace "$v $kind, a blank disk" "$last" "$blank"
  check_eq "$v $kind: the blank disk gets the first free device number" \
    "$(field_of "$blank" dev_number)" "$free_number"
  check_eq "$v $kind: the blank disk keeps the array's geometry" \
    "$(field_of "$blank" level) $(field_of "$blank" raid_disks) $(field_of "$blank" data_offset)" \
    "$(field_of "$first" level) $(field_of "$first" raid_disks) $(field_of "$first" data_offset)"
  check_eq "$v $kind: copying its superblock leaves the working member's identity" \
    "$(identities "$first")" "$first_identity"

  check_eq "$v $kind: the stranger belongs to another array" \
    "$([ "$(uuid_of "$stranger")" != "$array_uuid" ] && echo yes)" yes
  replace "$v $kind, a disk of another array" "$first" "$stranger"

  members=$(ls /sys/block/md0/md | sed -n 's|^dev-|/dev/|p' | tr '\n' ' ')
  identities $members >/tmp/identities
  expect "$v $kind: mddown stops the repaired array" 0 "" "" mddown /dev/md0
  # shellcheck disable=SC2086
  section /dev/md0 "$raid_level" $members >/tmp/repaired.tab
  setup "$v $kind: md0 made again" restart md0
  expect "$v $kind: mdup starts the repaired array" 0 "" "" mdup -c /tmp/repaired.tab /dev/md0
  check_eq "$v $kind: it runs clean with every member" \
    "$(md_attr md0 array_state) $(md_attr md0 degraded)" "clean 0"
  same_region "$v $kind: it gives back the data" /tmp/pattern /dev/md0 0
  # shellcheck disable=SC2086
  check_eq "$v $kind: the restart kept every identity" "$(identities $members)" \
    "$(cat /tmp/identities)"
}

setup "$v: a RAID1 of its own on ram7" md_vm_helper write1 "$minor" 1 0 /dev/ram7
repair raid1 1 1 /dev/ram2 /dev/ram7 /dev/ram0 /dev/ram1

# Refusals on the running RAID1, with nothing written.
dd if=/dev/zero of=/tmp/small bs=1024 count=8192 2>/dev/null
setup "a loop device of 8 MiB" losetup /dev/loop0 /tmp/small
small_sum=$(disk_sum /dev/loop0)
member=$(ls /sys/block/md0/md | sed -n 's|^dev-|/dev/|p' | head -n 1)
needed=$(($(field_of "$member" size) / 2))
if [ "$minor" = 0 ]; then usable=8184; else usable=$((8192 - $(md_vm_helper data "$member" | cut -d' ' -f2))); fi
expect "$v: mdplug of a disk too small" 1 "" \
  "/dev/md0: can not hot-add disk: /dev/loop0 is too small: $usable KiB usable, the array needs $needed KiB\n" \
  mdplug /dev/md0 /dev/loop0
check_eq "$v: nothing was written on the small disk" "$(disk_sum /dev/loop0)" "$small_sum"
losetup -d /dev/loop0

setup "a filesystem on ram6" busybox mke2fs -q /dev/ram6
mkdir -p /mnt
setup "the filesystem mounted read-only" mount -t ext4 -o ro /dev/ram6 /mnt
mounted_sum=$(disk_sum /dev/ram6)
expect "$v: mdplug of a mounted disk" 1 "" "/dev/md0: can not hot-add disk: disk busy!\n" \
  mdplug /dev/md0 /dev/ram6
check_eq "$v: nothing was written on the mounted disk" "$(disk_sum /dev/ram6)" "$mounted_sum"
umount /mnt
expect "$v: mdplug of a current member" 1 "" "/dev/md0: can not hot-add disk: disk busy!\n" \
  mdplug /dev/md0 "$member"
expect "$v: mddown stops the RAID1" 0 "" "" mddown /dev/md0
dd if=/dev/zero of=/dev/ram6 bs=65536 2>/dev/null

# ram0 left the RAID1 with its superblock: a disk of another array now.
repair raid5 5 5 /dev/ram6 /dev/ram0 /dev/ram3 /dev/ram4 /dev/ram5
