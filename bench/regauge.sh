#!/bin/sh
# Benchmark of regauge on a 2 GiB ext2 image filled to 60% with a mix of
# files spread over the whole image, then aged by deleting a third of them
# (60% would not fit in half the size): a shrink to half (much of the data
# and many inodes move), a grow to four times that, and the pre-flight
# consistency check alone, which runs before every resize.  Wall time and
# peak memory are printed next to two references measured in the same run on
# the same image: dd copying as many bytes as the shrink moves, and e2fsck -fn
# (one full metadata pass).
#
#   bench/regauge.sh [path/to/regauge]      (run as root: it loop-mounts)
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
regauge=${1:-$here/build/bin/regauge}
listing=$(dirname "$regauge")/regauge_fs_snapshot
[ -x "$regauge" ] || { echo "no regauge at $regauge (give its path)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/regauge-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
img=$work/fs.img
block=4096
total_blocks=524288            # 2 GiB
half_blocks=262144             # 1 GiB, a group boundary
grown_blocks=1048576           # 4 GiB

# Runs a command under /usr/bin/time; leaves "seconds peak_kib" in
# $work/last and the command's exit status in $status.
measure() {
  status=0
  /usr/bin/time -f "%e %M" -o "$work/last" "$@" || status=$?
  tail -n 1 "$work/last" > "$work/last.tmp" && mv "$work/last.tmp" "$work/last"
}
seconds() { cut -d' ' -f1 "$work/last"; }
peak_kib() { cut -d' ' -f2 "$work/last"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }'; }

echo "building a 2 GiB image: 60% filled with files, then a third of them deleted..."
mke2fs -q -F -t ext2 -O ^resize_inode -b $block "$img" $total_blocks >/dev/null 2>&1
mkdir "$work/mnt"
# Filled through a mount so that the kernel spreads the directories (and
# with them files and inodes) over all groups, as on a used filesystem.
unshare -m --propagation private sh -c '
  set -e
  mount -o loop "$1" "$2"
  cd "$2"
  i=0
  while [ $i -lt 46 ]; do
    mkdir d$i
    head -c 1600K /dev/urandom | split -b 8K - d$i/small.
    head -c 12M /dev/urandom | split -b 384K - d$i/medium.
    head -c 12M /dev/urandom | split -b 6M - d$i/large.
    i=$((i + 1))
  done
  # 60% full does not fit in half the size: age the filesystem by deleting
  # every third directory, leaving about 40% in use, holes all over it.
  i=0
  while [ $i -lt 46 ]; do rm -rf d$i; i=$((i + 3)); done
  cd /
  umount "$2"
' sh "$img" "$work/mnt"
e2fsck -fy "$img" >/dev/null 2>&1 || true     # records the check after the mount

used=$(dumpe2fs -h "$img" 2>/dev/null | awk -F: '/^Block count/ {t=$2} /^Free blocks/ {f=$2} END {printf "%d", (t - f) * 100 / t}')
# Blocks the shrink must move: data blocks of the groups beyond the new end.
moved_blocks=$(dumpe2fs "$img" 2>/dev/null | awk -v end=$half_blocks '
  /^Group [0-9]+:/ { split($4, r, "[-)]"); first = r[1] + 0; last = r[2] + 0; meta = 0 }
  /superblock at|Group descriptors at|Block bitmap at|Inode bitmap at|Inode table at/ {
    n = split($0, parts, " at ")
    for (k = 2; k <= n; k++) { split(parts[k], ab, "[-, (]"); a = ab[1] + 0; b = a
      if (match(parts[k], /^[0-9]+-[0-9]+/)) { split(substr(parts[k], 1, RLENGTH), q, "-"); b = q[2] + 0 }
      meta += b - a + 1 } }
  / free blocks, / { if (first >= end) data += (last - first + 1) - $1 - meta }
  END { printf "%d", data }')
inodes_beyond=$(dumpe2fs "$img" 2>/dev/null | awk -v end=$half_blocks '
  /^Group [0-9]+:/ { split($4, r, "[-)]"); first = r[1] + 0 }
  / free inodes, / { if (first >= end) used += ipg - $4 }
  /^Inodes per group:/ { ipg = $4 }
  END { printf "%d", used }')
echo "image: 2 GiB, ${used}% used; the shrink must move $moved_blocks blocks ($((moved_blocks * block / 1048576)) MiB) and $inodes_beyond inodes"

[ -x "$listing" ] && "$listing" "$img" > "$work/files.before"

measure e2fsck -fn "$img" >/dev/null 2>&1
fsck_s=$(seconds); fsck_kib=$(peak_kib)
[ $status -eq 0 ] || { echo "the filled image is not clean" >&2; exit 1; }
# dd reads the moved bytes from where they lie and writes them to a new file.
measure dd if="$img" of="$work/copy" bs=$block skip=$half_blocks count=$moved_blocks conv=fsync 2>/dev/null
dd_s=$(seconds); dd_kib=$(peak_kib)
rm -f "$work/copy"

# The pre-flight consistency check alone: a copy whose last inode-table
# block reads free in the bitmap is refused only once the whole check ran.
cp --sparse=always "$img" "$work/check.img"
last_table=$(dumpe2fs "$img" 2>/dev/null | sed -n 's/^  Inode table at [0-9]*-\([0-9]*\).*/\1/p' | tail -n 1)
debugfs -w -R "freeb $last_table" "$work/check.img" >/dev/null 2>&1
measure "$regauge" "$work/check.img" $half_blocks >/dev/null 2>&1
check_s=$(seconds); check_kib=$(peak_kib)
[ $status -eq 1 ] || echo "regauge did not refuse the damaged copy (status $status)" >&2
rm -f "$work/check.img"

measure "$regauge" "$img" $half_blocks >/dev/null 2>"$work/shrink.err" 
shrink_s=$(seconds); shrink_kib=$(peak_kib)
[ $status -eq 0 ] || { echo "regauge shrink FAILED with status $status:" >&2; cat "$work/shrink.err" >&2; }
e2fsck -fn "$img" >/dev/null 2>&1 && shrink_check=clean || shrink_check="NOT CLEAN"

measure "$regauge" "$img" $grown_blocks >/dev/null 2>"$work/grow.err" 
grow_s=$(seconds); grow_kib=$(peak_kib)
[ $status -eq 0 ] || { echo "regauge grow FAILED with status $status:" >&2; cat "$work/grow.err" >&2; }
e2fsck -fn "$img" >/dev/null 2>&1 && grow_check=clean || grow_check="NOT CLEAN"

files="(no listing helper next to regauge)"
if [ -x "$listing" ]; then
  "$listing" "$img" > "$work/files.after"
  cmp -s "$work/files.before" "$work/files.after" && files="every file unchanged" || files="FILES CHANGED"
fi

bitmap_kib=$(( (total_blocks / 8 + total_blocks / 16) / 1024 ))
echo
printf '%-34s %9s %12s\n' "" "seconds" "peak KiB"
printf '%-34s %9s %12s\n' "e2fsck -fn (2 GiB, before)" "$fsck_s" "$fsck_kib"
printf '%-34s %9s %12s\n' "dd of the moved bytes" "$dd_s" "$dd_kib"
printf '%-34s %9s %12s\n' "regauge pre-flight check only" "$check_s" "$check_kib"
printf '%-34s %9s %12s\n' "regauge shrink 2 GiB -> 1 GiB" "$shrink_s" "$shrink_kib"
printf '%-34s %9s %12s\n' "regauge grow 1 GiB -> 4 GiB" "$grow_s" "$grow_kib"
echo
echo "shrink / (dd + e2fsck):   $(ratio "$shrink_s" "$(awk -v a="$dd_s" -v b="$fsck_s" 'BEGIN { print a + b }')")   (target <= 2)"
echo "shrink / dd:              $(ratio "$shrink_s" "$dd_s")"
echo "shrink / e2fsck:          $(ratio "$shrink_s" "$fsck_s")"
echo "grow / e2fsck:            $(ratio "$grow_s" "$fsck_s")"
echo "check / e2fsck:           $(ratio "$check_s" "$fsck_s")   (the check runs before every resize)"
echo "shrink peak memory / e2fsck peak memory: $(ratio "$shrink_kib" "$fsck_kib")"
echo "grow peak memory / e2fsck peak memory:   $(ratio "$grow_kib" "$fsck_kib")"
echo "(block and inode bitmaps of the 2 GiB image: about $bitmap_kib KiB)"
echo "after the shrink: e2fsck $shrink_check; after the grow: e2fsck $grow_check; $files"
