#!/bin/sh
# Benchmark of regauge on a 2 GiB ext2 image filled to 60% with a mix of
# files spread over the whole image, then aged by deleting a third of them
# (60% would not fit in half the size): a shrink to half (much of the data
# and many inodes move), a grow to four times that, and the pre-flight
# consistency check alone, which runs before every resize.  Wall time and
# peak memory are printed next to two references measured in the same run on
# the same image: dd copying as many bytes as the shrink moves, and e2fsck -fn
# (one full metadata pass).  Then a 2 GiB ext3 image as mke2fs makes it by
# default (resize inode, journal), about 40% in use, shrunk to its minimum
# with -M, against dd of the bytes it moved plus one e2fsck -fn.  Then a
# 6 GiB default ext4 image (extents, flex_bg, 64bit, checksums) whose
# 1.2 GiB of files lie at its end, shrunk to its minimum: against dd of the
# bytes it moved, and its peak memory against the bitmaps' size plus 16 MiB.
# For both -M runs, the size reached against the minimum counted from
# dumpe2fs.  Last, a default 10 GiB ext4 image grown to 200 GiB: the bytes
# written against the metadata the grown layout needs, and the time beside
# dd writing as many bytes.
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

mkdir "$work/mnt"
# Shell commands that define make_dirs FIRST END: directories dFIRST up to
# before dEND, each with 1.6 MiB of 8 KiB files, 12 MiB of 384 KiB files and
# two 6 MiB files.
make_dirs='make_dirs() {
  i=$1
  while [ $i -lt $2 ]; do
    mkdir d$i
    head -c 1600K /dev/urandom | split -b 8K - d$i/small.
    head -c 12M /dev/urandom | split -b 384K - d$i/medium.
    head -c 12M /dev/urandom | split -b 6M - d$i/large.
    i=$((i + 1))
  done
}'
# Runs the shell commands $2 (make_dirs among them) in the root of image
# $1, loop-mounted in a private mount namespace; the kernel places the files.
in_mount() {
unshare -m --propagation private sh -c '
  set -e
  mount -o loop "$1" "$2"
  cd "$2"
  eval "$3"
  cd /
  umount "$2"
' sh "$1" "$work/mnt" "$make_dirs
$2"
e2fsck -fy "$1" >/dev/null 2>&1 || true     # records the check after the mount
}
# Fills image $1 through a mount, so that the kernel spreads the directories
# (and with them files and inodes) over all groups, as on a used filesystem.
fill_and_age() {
in_mount "$1" '
  make_dirs 0 46
  # 60% full does not fit in half the size: age the filesystem by deleting
  # every third directory, leaving about 40% in use, holes all over it.
  i=0
  while [ $i -lt 46 ]; do rm -rf d$i; i=$((i + 3)); done'
}
percent_used() {
  dumpe2fs -h "$1" 2>/dev/null | awk -F: '/^Block count/ {t=$2} /^Free blocks/ {f=$2} END {printf "%d", (t - f) * 100 / t}'
}

superblock_field() {
  dumpe2fs -h "$1" 2>/dev/null | awk -F: -v field="$2" '$1 == field {printf "%d", $2}'
}
# Compares the listing of every file with the one taken before.
compare_files() {
  files="(no listing helper next to regauge)"
  if [ -x "$listing" ]; then
    "$listing" "$img" > "$work/files.after"
    cmp -s "$work/files.before" "$work/files.after" && files="every file unchanged" || files="FILES CHANGED"
  fi
}
# An awk function: how many blocks a dumpe2fs line names after "LABEL at"
# (a range A-B, or one block).
blocks_at='
  function blocks_at(line, label,   s, r) {
    if (!match(line, label " at [0-9]+(-[0-9]+)?")) return 0
    s = substr(line, RSTART + length(label) + 4, RLENGTH - length(label) - 4)
    split(s, r, "-"); if (r[2] == "") r[2] = r[1]
    return r[2] - r[1] + 1
  }'

# The counted minimum of image $1, from dumpe2fs alone: the blocks in use
# outside the layout (files with their indirect and extent blocks, the
# journal) plus the metadata of the fewest groups that hold them and the
# inodes in use (superblock and descriptor copies with the reserved
# descriptor blocks kept, bitmaps, inode tables), the last group no shorter
# than its own metadata and 50 blocks.
counted_minimum() {
  dumpe2fs "$1" 2>/dev/null | awk "$blocks_at"'
    function value(line) { sub(/^[^:]*: */, "", line); return line + 0 }
    function has_super(g,   p, x) {
      if (!sparse || g <= 1) return 1
      for (p = 3; p <= 7; p += 2) { for (x = p; x < g; x *= p); if (x == g) return 1 }
      return 0
    }
    function metadata(g,   d, r, i, t) {
      d = int((g + per_block - 1) / per_block)
      r = resize_inode ? reserved + old_desc - d : 0
      if (r < 0) r = 0; if (r > block_size / 4) r = block_size / 4
      for (i = 0; i < g; i++) t += 2 + table + (has_super(i) ? 1 + d + r : 0)
      return t
    }
    /^Filesystem features:/ { sparse = / sparse_super/; resize_inode = / resize_inode/ }
    /^Block count:/ { blocks = value($0) }
    /^First block:/ { first = value($0) }
    /^Block size:/ { block_size = value($0) }
    /^Free blocks:/ { free = value($0) }
    /^Inode count:/ { inodes = value($0) }
    /^Free inodes:/ { free_inodes = value($0) }
    /^Blocks per group:/ { per_group = value($0) }
    /^Inodes per group:/ { inodes_per_group = value($0) }
    /^Inode blocks per group:/ { table = value($0) }
    /^Reserved GDT blocks:/ { reserved = value($0) }
    /^Group descriptor size:/ { descriptor = value($0) }
    { layout += blocks_at($0, "superblock") + blocks_at($0, "Group descriptors") + \
                blocks_at($0, "Reserved GDT blocks") + blocks_at($0, "Block bitmap") + \
                blocks_at($0, "Inode bitmap") + blocks_at($0, "Inode table") }
    END {
      if (!descriptor) descriptor = 32
      per_block = block_size / descriptor
      groups_before = int((blocks - first + per_group - 1) / per_group)
      old_desc = int((groups_before + per_block - 1) / per_block)
      data = blocks - first - free - layout
      g = int((inodes - free_inodes + inodes_per_group - 1) / inodes_per_group); if (g < 1) g = 1
      while (data + metadata(g) > g * per_group) g++
      count = first + data + metadata(g)
      d = int((g + per_block - 1) / per_block)
      r = resize_inode ? reserved + old_desc - d : 0
      if (r < 0) r = 0; if (r > block_size / 4) r = block_size / 4
      shortest = (has_super(g - 1) ? 1 + d + r : 0) + 2 + table + 50; if (shortest > per_group) shortest = per_group
      if (count < first + (g - 1) * per_group + shortest) count = first + (g - 1) * per_group + shortest
      print count
    }'
}

# Shrinks $img to its minimum with -M, checks the result, and times dd (in
# 1 MiB requests) of as many bytes as regauge moved: -d 2 lists every run of blocks moved (one
# line per run), and their sum is the reference's byte count, read from past
# the new end (still in the image file) and written to a new file.
shrink_to_minimum() {
  counted=$(counted_minimum "$img")
  measure "$regauge" -d 2 -M "$img" >"$work/minimum.out" 2>"$work/minimum.err"
  minimum_s=$(seconds); minimum_kib=$(peak_kib)
  [ $status -eq 0 ] || { echo "regauge -M FAILED with status $status:" >&2; cat "$work/minimum.err" >&2; }
  e2fsck -fn "$img" >/dev/null 2>&1 && minimum_check=clean || minimum_check="NOT CLEAN"
  moved_blocks=$(awk '/^Moving [0-9]+ blocks/ {n += $2} END {printf "%d", n}' "$work/minimum.out")
  reached=$(superblock_field "$img" "Block count")
  measure dd if="$img" of="$work/copy" bs=1M iflag=skip_bytes,count_bytes skip=$((reached * block)) \
    count=$((moved_blocks * block)) conv=fsync 2>/dev/null
  dd_s=$(seconds)
  rm -f "$work/copy"
  compare_files
}

echo "building a 2 GiB image: 60% filled with files, then a third of them deleted..."
mke2fs -q -F -t ext2 -O ^resize_inode -b $block "$img" $total_blocks >/dev/null 2>&1
fill_and_age "$img"

used=$(percent_used "$img")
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
# dd reads the moved bytes from where they lie and writes them to a new file,
# in 1 MiB requests.
measure dd if="$img" of="$work/copy" bs=1M iflag=skip_bytes,count_bytes skip=$((half_blocks * block)) \
  count=$((moved_blocks * block)) conv=fsync 2>/dev/null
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

compare_files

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

# A default ext3 image shrunk to its minimum with -M.
echo
echo "building a 2 GiB default ext3 image (resize inode, journal), about 40% in use..."
rm -f "$img"
mke2fs -q -F -t ext3 "$img" 2G >/dev/null 2>&1
fill_and_age "$img"
used=$(percent_used "$img")
[ -x "$listing" ] && "$listing" "$img" > "$work/files.before"
measure e2fsck -fn "$img" >/dev/null 2>&1
fsck_s=$(seconds); fsck_kib=$(peak_kib)
[ $status -eq 0 ] || { echo "the filled image is not clean" >&2; exit 1; }
minimum=$("$regauge" -P "$img" 2>/dev/null | awk -F': ' '{print $2}')
echo "image: 2 GiB, ${used}% used; estimated minimum $minimum blocks"

shrink_to_minimum
reference=$(awk -v a="$dd_s" -v b="$fsck_s" 'BEGIN { print a + b }')
echo
printf '%-34s %9s %12s\n' "" "seconds" "peak KiB"
printf '%-34s %9s %12s\n' "e2fsck -fn (before)" "$fsck_s" "$fsck_kib"
printf '%-34s %9s %12s\n' "dd of the moved bytes" "$dd_s" ""
printf '%-34s %9s %12s\n' "regauge -M (2 GiB -> $reached)" "$minimum_s" "$minimum_kib"
echo
echo "moved $moved_blocks blocks ($((moved_blocks * block / 1048576)) MiB); reached $reached blocks (estimate $minimum)"
echo "reached / counted minimum ($counted): $(ratio "$reached" "$counted")   (target <= 1.02)"
echo "-M / (dd + e2fsck):       $(ratio "$minimum_s" "$reference")   (target <= 1.2)"
echo "-M peak memory / e2fsck peak memory: $(ratio "$minimum_kib" "$fsck_kib")"
echo "after -M: e2fsck $minimum_check; $files"

# A default ext4 image whose files all lie at the end: a filler reserves the
# front while they are written, and is deleted afterwards, so a shrink to the
# minimum must move every one of them.
echo
echo "building a 6 GiB default ext4 image with 1.2 GiB of files at its end..."
rm -f "$img"
mke2fs -q -F -t ext4 "$img" 6G >/dev/null 2>&1
in_mount "$img" '
  fallocate -l 4500M filler
  make_dirs 0 48
  rm filler'
used=$(percent_used "$img")
[ -x "$listing" ] && "$listing" "$img" > "$work/files.before"
e2fsck -fn "$img" >/dev/null 2>&1 || { echo "the filled ext4 image is not clean" >&2; exit 1; }
ext4_blocks=$(superblock_field "$img" "Block count")
ext4_inodes=$(superblock_field "$img" "Inode count")
minimum=$("$regauge" -P "$img" 2>/dev/null | awk -F': ' '{print $2}')
echo "image: 6 GiB, ${used}% used; estimated minimum $minimum blocks"

shrink_to_minimum
# One bit per block and per inode, for the filesystem as it was.
bitmap_kib=$(( (ext4_blocks / 8 + ext4_inodes / 8) / 1024 ))
memory_target_kib=$(( (bitmap_kib + 16384) * 3 / 2 ))
echo
printf '%-34s %9s %12s\n' "" "seconds" "peak KiB"
printf '%-34s %9s %12s\n' "dd of the moved bytes" "$dd_s" ""
printf '%-34s %9s %12s\n' "regauge -M (6 GiB -> $reached)" "$minimum_s" "$minimum_kib"
echo
echo "moved $moved_blocks blocks ($((moved_blocks * block / 1048576)) MiB); reached $reached blocks (estimate $minimum)"
echo "reached / counted minimum ($counted): $(ratio "$reached" "$counted")   (target <= 1.02)"
echo "-M / dd:                  $(ratio "$minimum_s" "$dd_s")   (target <= 1.2)"
echo "-M peak memory / ((bitmaps $bitmap_kib KiB + 16 MiB) x 1.5 = $memory_target_kib KiB): $(ratio "$minimum_kib" "$memory_target_kib")   (target <= 1)"
echo "after -M: e2fsck $minimum_check; $files"

# A default ext4 image of 10 GiB grown to 200 GiB: with group checksums the
# added groups' inode tables wait for the kernel, so what the grow writes is
# the metadata of the grown layout: every superblock copy with its
# descriptor table, every initialised bitmap, and the resize inode's lists
# (its double-indirect block and the primary's reserved descriptor blocks).
# The bytes come from the process's I/O counters (a shell that has waited
# for regauge holds its counts); the time stands beside dd writing as many
# bytes.
echo
echo "building a 10 GiB default ext4 image and lengthening the file to 200 GiB..."
rm -f "$img"
mke2fs -q -F -t ext4 "$img" 10G >/dev/null 2>&1
truncate -s 200G "$img"
measure sh -c '"$1" "$2" >/dev/null 2>&1 || echo "regauge grow FAILED" >&2; cat /proc/$$/io > "$3"' \
  sh "$regauge" "$img" "$work/grow.io"
grow_s=$(seconds); grow_kib=$(peak_kib)
written=$(awk '/^wchar:/ {print $2}' "$work/grow.io")
write_calls=$(awk '/^syscw:/ {print $2}' "$work/grow.io")
e2fsck -fn "$img" >/dev/null 2>&1 && grow_check=clean || grow_check="NOT CLEAN"
needed=$(dumpe2fs "$img" 2>/dev/null | awk "$blocks_at"'
  /^Block size:/ { block_size = $3 }
  /^Group [0-9]+:/ { group = $2 + 0; if ($0 !~ /BLOCK_UNINIT/) bitmaps++; if ($0 !~ /INODE_UNINIT/) bitmaps++ }
  /superblock at/ { copies += 1 + blocks_at($0, "Group descriptors") }
  /Reserved GDT blocks at/ { if (group == 0) reserved = blocks_at($0, "Reserved GDT blocks") }
  END { printf "%d", (copies + bitmaps + reserved + 1) * block_size }')
measure dd if=/dev/zero of="$work/copy" bs=1M iflag=count_bytes count="$written" conv=fsync 2>/dev/null
dd_s=$(seconds)
rm -f "$work/copy" "$img"
echo
printf '%-34s %9s %12s\n' "" "seconds" "peak KiB"
printf '%-34s %9s %12s\n' "regauge grow 10 GiB -> 200 GiB" "$grow_s" "$grow_kib"
printf '%-34s %9s %12s\n' "dd of the bytes it wrote" "$dd_s" ""
echo
echo "written $written bytes in $write_calls write calls; the grown layout's metadata: $needed bytes"
echo "written / metadata:       $(ratio "$written" "$needed")   (target <= 1.5)"
echo "grow / dd:                $(ratio "$grow_s" "$dd_s")"
echo "after the grow: e2fsck $grow_check"
