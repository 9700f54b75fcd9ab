# regauge on a mounted ext4 filesystem when it must not or cannot grow it:
# a shrink, a filesystem marked as having errors (refused unless forced, and
# forced the kernel refuses), a size beyond the device; and the sizes it
# chooses itself: the device's size rounded to whole pages, a last group too
# short to keep, an image file named instead of its loop device, the size it
# already has.  Then a kernel without the resize request (a preloaded layer
# answers it ENOTTY): regauge extends the last group through the older
# request and refuses to go further.  Every refusal leaves the filesystem as
# it was.
. /checks/lib.sh
. /checks/online-lib.sh

unchanged() {
  check_eq "$1: statfs unchanged" "$(stat -f -c %b "$MNT")" "$2"
  check_eq "$1: superblock unchanged" "$(block_count)" "$2"
}
mounted_text() { printf '%s' "The filesystem on $1 is mounted on $MNT; growing it online to $2 (1k) blocks.\n"; }

setup "ext4 of 20000 blocks mounted" new_fs ext4 20000 -t ext4
setup "files written" write_files before 20
setup "image lengthened" enlarge 24000

expect "shrink refused" 1 "" "$banner\n$LOOP is mounted; can't resize a mounted filesystem!\n\n" \
  regauge "$LOOP" 10000
unchanged "shrink refused" 20000

umount "$MNT"
setup "error mark set" /bin/debugfs -w -R "ssv state 3" "$LOOP"
setup "marked filesystem mounted" mount -t ext4 -o minixdf "$LOOP" "$MNT"
expect "error mark refused" 1 "" "$banner\nPlease run 'e2fsck -f $LOOP' first.\n\n" \
  regauge "$LOOP" 24000
expect "error mark forced: the kernel refuses" 1 "$(mounted_text "$LOOP" 24000)" \
  "$banner\nregauge: Operation not permitted while trying to resize $LOOP\n" \
  regauge -f "$LOOP" 24000
unchanged "error mark" 20000
umount "$MNT"
setup "error mark cleared" /bin/debugfs -w -R "ssv state 1" "$LOOP"
setup "filesystem mounted again" mount -t ext4 -o minixdf "$LOOP" "$MNT"

expect "beyond the device refused" 1 "" \
  "$banner\nThe containing partition (or device) is only 24000 (1k) blocks.\nYou requested a new size of 30000 blocks.\n\n" \
  regauge "$LOOP" 30000
expect "beyond the device forced: the kernel refuses" 1 "$(mounted_text "$LOOP" 30000)" \
  "$banner\nregauge: No space left on device while trying to resize $LOOP\n" \
  regauge -f "$LOOP" 30000
unchanged "beyond the device" 20000

# 30001 blocks round down to whole 4 KiB pages.
setup "image lengthened to 30001 blocks" enlarge 30001
start_writer
expect "no size operand: the device's size" 0 \
  "$(mounted_text "$LOOP" 30000)The filesystem on $LOOP is now 30000 blocks long.\n\n" \
  "$banner\n" regauge "$LOOP"
stop_writer >/dev/null
check_grown "no size operand" 30000

# Group 4 would begin at block 32769: 31 blocks cannot hold its inode table,
# so the kernel stops at the end of group 3, and regauge says so.
setup "image lengthened" enlarge 32800
expect "a last group too short is left out" 0 \
  "$(mounted_text "$LOOP" 32800)The filesystem on $LOOP is now 32769 blocks long.\n\n" \
  "$banner\n" regauge "$LOOP" 32800
check_grown "a last group too short" 32769

setup "image lengthened" enlarge 40000
expect_grow "image file named instead of its loop device" 40000 "$IMG"
expect "already that size" 0 "" "$banner\nThe filesystem is already 40000 blocks long.  Nothing to do!\n\n" \
  regauge "$LOOP" 40000

# 40000 blocks end in group 4, which ends at block 40960.
setup "image lengthened" enlarge 50000
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export NO_RESIZE_REQUEST_LOG=/tmp/requests
rm -f "$NO_RESIZE_REQUEST_LOG"
expect "no resize request: beyond the last group refused" 1 "$(mounted_text "$LOOP" 50000)" \
  "$banner\nThis kernel can grow the mounted filesystem on $LOOP only within its last group, to at most 40961 blocks.\n\n" \
  env LD_PRELOAD=/bin/libregauge_no_resize_request.so regauge "$LOOP" 50000
check_eq "no resize request: only the resize request made" "$(cat /tmp/requests)" "resize 50000"
unchanged "no resize request, beyond the last group" 40000

rm -f "$NO_RESIZE_REQUEST_LOG"
start_writer
expect "no resize request: the last group extended" 0 \
  "$(mounted_text "$LOOP" 40961)The filesystem on $LOOP is now 40961 blocks long.\n\n" \
  "$banner\n" env LD_PRELOAD=/bin/libregauge_no_resize_request.so regauge "$LOOP" 40961
stop_writer >/dev/null
check_eq "no resize request: the group-extend request made" "$(tr '\n' ' ' </tmp/requests)" \
  "resize 40961 extend 40961 "
check_grown "no resize request, within the last group" 40961
umount "$MNT"
