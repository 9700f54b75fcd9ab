# mdup starting RAID0, linear and RAID5 arrays with version-1 superblocks
# (the minor version in /etc/minor-version): each runs with its version,
# its size and its data where the superblocks place it, gives its data
# back after a stop and a new start (RAID5 also degraded), and no start or
# stop changes an identity or a data area.
. /checks/lib.sh

: >/etc/raidtab
minor=$(cat /etc/minor-version)
v=1.$minor

# KiB where the data of the first and second member start, and how much
# they hold; sectors of the array size the superblocks give each member.
layout() {
  used=$(md_vm_helper examine "$1" | sed -n 's/.* size=\([0-9]*\) .*/\1/p')
  set -- $(md_vm_helper data "$1" "$2")
  first_start=$2 first_kib=$3 second_start=$5 second_kib=$6
}

for row in "0|0|raid0|/dev/ram0 /dev/ram1" "linear|-1|linear|/dev/ram2 /dev/ram3" \
           "5|5|raid5|/dev/ram4 /dev/ram5 /dev/ram6"; do
  # (The library's functions keep their own state in name, level, array
  # and device.)
  raid_level=${row%%|*} rest=${row#*|}
  number=${rest%%|*} rest=${rest#*|}
  kind=${rest%%|*} devices=${rest#*|}
  set -- $devices
  first=$1 second=$2

  setup "$v $kind: superblocks written" md_vm_helper write1 "$minor" "$number" 64 $devices
  before=$(identities $devices)
  # shellcheck disable=SC2086
  section /dev/md0 "$raid_level" $devices >/tmp/array.tab
  setup "$v $kind: md0 made" restart md0
  expect "$v $kind: mdup starts it" 0 "" "" mdup -c /tmp/array.tab /dev/md0
  check_eq "$v $kind: it runs with its version, level and members" \
    "$(md_attr md0 metadata_version) $(md_attr md0 level) $(md_attr md0 raid_disks)" \
    "$v $kind $#"
  layout "$first" "$second"
  case $kind in
    raid0) size=$((2 * first_kib * 2)) ;;
    linear) size=$(( (first_kib / 64 + second_kib / 64) * 128 )) ;;
    raid5) size=$((2 * used))
           check "$v $kind: the first resync ends" wait_recovered md0 ;;
  esac
  check_eq "$v $kind: its size" "$(cat /sys/block/md0/size)" "$size"

  write_data /dev/md0 /tmp/pattern 256
  same_region "$v $kind: the first chunk is on the first member's data area" \
    /tmp/pattern "$first" "$first_start" 0 64
  if [ "$kind" = linear ]; then
    same_region "$v $kind: the next chunk follows on the first member" \
      /tmp/pattern "$first" $((first_start + 64)) 64 64
  else
    same_region "$v $kind: the second chunk is on the second member's data area" \
      /tmp/pattern "$second" "$second_start" 64 64
  fi
  expect "$v $kind: mddown stops it" 0 "" "" mddown /dev/md0
  check_eq "$v $kind: start and stop keep the identities" "$(identities $devices)" "$before"
  sums=$(data_sums $devices)

  setup "$v $kind: md0 made again" restart md0
  expect "$v $kind: mdup starts it again" 0 "" "" mdup -c /tmp/array.tab /dev/md0
  same_region "$v $kind: it gives back the data written before the stop" /tmp/pattern /dev/md0 0
  expect "$v $kind: mddown stops it again" 0 "" "" mddown /dev/md0

  if [ "$kind" = raid5 ]; then
    section /dev/md0 5 "$first" "$second" failed:/dev/ram6 >/tmp/degraded.tab
    setup "$v $kind: md0 made for a degraded start" restart md0
    expect "$v $kind: mdup starts it without its third member" 0 "" "" \
      mdup -c /tmp/degraded.tab /dev/md0
    check_eq "$v $kind: it runs degraded" "$(md_attr md0 array_state) $(md_attr md0 degraded)" \
      "clean 1"
    same_region "$v $kind: the degraded RAID5 gives back the data" /tmp/pattern /dev/md0 0
    expect "$v $kind: mddown stops the degraded RAID5" 0 "" "" mddown /dev/md0
  fi
  check_eq "$v $kind: no start changed a data area" "$(data_sums $devices)" "$sums"
  check_eq "$v $kind: no start changed an identity" "$(identities $devices)" "$before"
done
