# Shared by the check scripts that run inside the test VM.  Each check prints
# one line, "PASS name" or "FAIL name: why", followed by the evidence of a
# failure on indented lines; the host reads the verdict from those lines.

pass() { echo "PASS $1"; }
fail() { echo "FAIL $1: $2"; }

show() { sed 's/^/    | /' "$1"; }

# expect NAME STATUS STDOUT STDERR COMMAND...
# Runs COMMAND and compares its exit status and both streams exactly.  The
# expected texts take printf's backslash escapes (\n).
expect() {
  name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  "$@" >/tmp/got.out 2>/tmp/got.err
  got_status=$?
  printf '%b' "$want_out" >/tmp/want.out
  printf '%b' "$want_err" >/tmp/want.err
  if [ "$got_status" = "$want_status" ] && cmp -s /tmp/got.out /tmp/want.out &&
     cmp -s /tmp/got.err /tmp/want.err; then
    pass "$name"
  else
    fail "$name" "$* gave status $got_status, wanted $want_status"
    echo "    stdout:"; show /tmp/got.out
    echo "    wanted stdout:"; show /tmp/want.out
    echo "    stderr:"; show /tmp/got.err
    echo "    wanted stderr:"; show /tmp/want.err
  fi
}

# check NAME COMMAND...: passes when COMMAND succeeds.
check() {
  name=$1
  shift
  if "$@" >/tmp/check.out 2>&1; then
    pass "$name"
  else
    fail "$name" "$* failed"
    show /tmp/check.out
  fi
}

# setup NAME COMMAND...: like check, but the checks that follow depend on
# it, so a failure ends the script.
setup() {
  name=$1
  shift
  if "$@" >/tmp/check.out 2>&1; then
    pass "setup: $name"
  else
    fail "setup: $name" "$* failed; the remaining checks depend on it"
    show /tmp/check.out
    exit 1
  fi
}

# check_eq NAME GOT WANTED
check_eq() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "got '$2', wanted '$3'"; fi
}

# md_attr ARRAY ATTRIBUTE: an attribute under /sys/block/ARRAY/md, or
# "absent" when the array or the attribute does not exist.
md_attr() {
  cat "/sys/block/$1/md/$2" 2>/dev/null || echo absent
}

# new_array NAME: makes the kernel create an (inactive) array and its node.
# An array that was just released is removed by the kernel in the background
# and cannot be created again until that is done, so this retries for a while.
new_array() {
  tries=0
  until echo "$1" 2>/dev/null >/sys/module/md_mod/parameters/new_array; do
    tries=$((tries + 1))
    [ "$tries" -gt 100 ] && return 1
    sleep 0.1
  done
  [ -b "/dev/$1" ]
}

# wait_gone NAME: waits (up to ten seconds) until the kernel has removed the
# array and its node.
wait_gone() {
  tries=0
  while [ -e "/sys/block/$1" ] || [ -e "/dev/$1" ]; do
    tries=$((tries + 1))
    [ "$tries" -gt 100 ] && return 1
    sleep 0.1
  done
  return 0
}

# region DEVICE OFFSET_KIB LENGTH_KIB: prints that part of a device.
region() {
  dd if="$1" bs=1024 skip="$2" count="$3" 2>/dev/null
}

# same_region NAME FILE DEVICE OFFSET_KIB [FILE_OFFSET_KIB LENGTH_KIB]: checks
# that the device holds the file (or a slice of it) at that offset, reading
# past the page cache.
same_region() {
  name=$1 file=$2 device=$3 offset=$4
  file_offset=${5:-0}
  length=${6:-$(($(wc -c <"$file") / 1024))}
  sync
  echo 3 >/proc/sys/vm/drop_caches
  region "$file" "$file_offset" "$length" >/tmp/want.bin
  region "$device" "$offset" "$length" >/tmp/got.bin
  if cmp -s /tmp/want.bin /tmp/got.bin; then
    pass "$name"
  else
    fail "$name" "$device at $offset KiB differs from $file at $file_offset KiB ($length KiB)"
  fi
}

# write_data DEVICE FILE KIB: fills FILE with KIB random KiB and writes it to
# the start of DEVICE, flushed.
write_data() {
  dd if=/dev/urandom of="$2" bs=1024 count="$3" 2>/dev/null &&
    dd if="$2" of="$1" bs=1024 conv=fsync 2>/dev/null
}

# wait_recovered ARRAY: waits (up to a minute) until the array has all its
# members in sync and no recovery runs.  A recovery starts in the background
# some time after a disk is added, so the degraded count is what is waited on.
wait_recovered() {
  tries=0
  while [ "$(md_attr "$1" degraded)" != 0 ] || [ "$(md_attr "$1" sync_action)" != idle ]; do
    tries=$((tries + 1))
    [ "$tries" -gt 600 ] && return 1
    sleep 0.1
  done
  return 0
}

# section ARRAY LEVEL DEVICE...: a configuration section for ARRAY with
# persistent superblocks and 64 KiB chunks, each device in the next role;
# "failed:DEVICE" marks a failed member, "spare:DEVICE" a spare.
section() {
  array=$1 level=$2
  shift 2
  roles=0
  for device in "$@"; do
    case $device in spare:*) ;; *) roles=$((roles + 1)) ;; esac
  done
  printf 'raiddev %s\n    raid-level %s\n    persistent-superblock 1\n' "$array" "$level"
  printf '    nr-raid-disks %s\n    chunk-size 64\n' "$roles"
  role=0
  for device in "$@"; do
    case $device in
      failed:*) printf '    device %s\n    failed-disk %s\n' "${device#failed:}" "$role" ;;
      spare:*) printf '    device %s\n    spare-disk 0\n' "${device#spare:}" ;;
      *) printf '    device %s\n    raid-disk %s\n' "$device" "$role" ;;
    esac
    case $device in spare:*) ;; *) role=$((role + 1)) ;; esac
  done
}

# identities DISK...: the identity line of each disk's version-1 superblock
# (what no command may change), one per disk.
identities() {
  md_vm_helper examine "$@" | grep -v '^state'
}

# data_sums DISK...: a checksum of each version-1 member's data area.
data_sums() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
  md_vm_helper data "$@" >/tmp/areas
  while read -r disk offset length; do
    echo "$disk $(dd if="$disk" bs=1024 skip="$offset" count="$length" 2>/dev/null | md5sum)"
  done </tmp/areas
}

# disk_sum DISK: a checksum of the whole disk.
disk_sum() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
  md5sum <"$1"
}

# restart ARRAY: waits until the stopped array is gone and makes it anew.
restart() {
  wait_gone "$1" && new_array "$1"
}
