# Shared by the online-grow checks inside the test VM (after /checks/lib.sh):
# a loop-mounted image, files with recorded checksums written before and
# while regauge runs, and the checks that follow every grow.  Block counts
# are in 1 KiB blocks throughout; mke2fs, e2fsck and dumpe2fs are called by
# path, since the shell prefers its own applets of the same names.
MNT=/mnt
LOOP=/dev/loop0
IMG=/tmp/fs.img
SUMS=/tmp/sums
mkdir -p "$MNT"
banner=$(regauge --version)

# new_fs MOUNT_TYPE BLOCKS MKE2FS_OPTION...: makes the image, attaches it to
# the loop device and mounts it.  minixdf makes statfs report the whole
# block count rather than the count less the metadata.
new_fs() {
  type=$1 blocks=$2
  shift 2
  umount "$MNT" 2>/dev/null
  losetup -d "$LOOP" 2>/dev/null
  rm -f "$IMG" "$SUMS" && : >"$SUMS" &&
    truncate -s "${blocks}K" "$IMG" &&
    /bin/mke2fs -q -F -b 1024 "$@" "$IMG" "$blocks" &&
    losetup "$LOOP" "$IMG" &&
    mount -t "$type" -o minixdf "$LOOP" "$MNT"
}

# write_file NAME KIB: random contents, checksum recorded as read back.
write_file() {
  dd if=/dev/urandom of="$MNT/$1" bs=1024 count="$2" 2>/dev/null &&
    md5sum "$MNT/$1" >>"$SUMS"
}

write_files() {
  for i in $(seq 1 "$2"); do write_file "$1-$i" $((i * 7 + 3)) || return 1; done
}

# Files keep being written while a grow runs: start_writer starts a writer
# and waits for its first file; stop_writer waits for one file more (one
# begun after the grow ended), stops it and prints how many it wrote.
writers=0
start_writer() {
  rm -f /tmp/stop-writer /tmp/writer-count
  writers=$((writers + 1))
  (
    i=0
    until [ -e /tmp/stop-writer ]; do
      i=$((i + 1))
      write_file "during$writers-$i" $((i % 50 + 1)) || break
      # Renamed into place, so a reader never sees the file half written.
      echo "$i" >/tmp/writer-count.new && mv /tmp/writer-count.new /tmp/writer-count
    done
  ) &
  writer=$!
  until [ -s /tmp/writer-count ]; do sleep 0.05; done
}
stop_writer() {
  written=$(cat /tmp/writer-count)
  until [ "$(cat /tmp/writer-count)" -gt "$((written + 1))" ]; do sleep 0.05; done
  touch /tmp/stop-writer
  wait "$writer"
  cat /tmp/writer-count
}

# enlarge BLOCKS: lengthens the image and lets the loop device see it.
enlarge() {
  truncate -s "$1K" "$IMG" && losetup -c "$LOOP"
}

grown_text() {
  printf '%s\n' "The filesystem on $1 is mounted on $MNT; growing it online to $2 (1k) blocks." \
    "The filesystem on $1 is now $3 blocks long."
}

# expect_grow NAME BLOCKS [OPERAND]: regauge grows the mounted filesystem to
# BLOCKS while files are written, then the checks of check_grown.
expect_grow() {
  grow_case=$1 blocks=$2 operand=${3:-$LOOP}
  start_writer
  expect "$grow_case: regauge grows it" 0 "$(grown_text "$operand" "$blocks" "$blocks")\n\n" \
    "$banner\n" regauge "$operand" "$blocks"
  during=$(stop_writer)
  if [ "$during" -ge 3 ]; then pass "$grow_case: files written during the grow"
  else fail "$grow_case: files written during the grow" "only $during"; fi
  check_grown "$grow_case" "$blocks"
}

# block_count: the superblock's block count, read from the device.
block_count() {
  /bin/dumpe2fs -h "$LOOP" 2>/dev/null | sed -n 's/^Block count: *//p'
}

# check_grown NAME BLOCKS: the mounted filesystem reports BLOCKS; after
# unmounting it is clean and BLOCKS long; mounted again, every recorded file
# reads back as written.
check_grown() {
  check_eq "$1: statfs reports the new size" "$(stat -f -c '%b %S' "$MNT")" "$2 1024"
  umount "$MNT"
  check "$1: e2fsck -fn finds nothing" /bin/e2fsck -fn "$LOOP"
  check_eq "$1: superblock block count" "$(block_count)" "$2"
  mount -t "$type" -o minixdf "$LOOP" "$MNT"
  check "$1: every file intact" md5sum -c "$SUMS"
}

# has_feature NAME: the superblock lists the feature.
has_feature() {
  /bin/dumpe2fs -h "$LOOP" 2>/dev/null | grep '^Filesystem features:' | grep -qw "$1"
}
