#!/bin/sh
# diskstamp: writes a floppy image onto a file standing for drive A: and reads
# it back into an image, using the Linux build of the Windows program (drives
# come from a table file).
set -e
cd "$FERRULE_DEMO"

echo "A 1.44 MB floppy image holding an ext2 filesystem with one file:"
mke2fs -q -t ext2 -F -L demo-floppy rescue.img 1440 >/dev/null
echo "written by diskstamp" > note.txt
debugfs -w -R "write note.txt note.txt" rescue.img >/dev/null 2>&1
ls -l rescue.img

echo
echo "Drive A: is the file floppy.bin (80 cylinders, 2 heads, 18 sectors of 512 bytes,"
echo "holding an old disk's bytes),"
echo "drive B: a 720 KB medium, drive C: a hard disk:"
head -c 1474560 /dev/urandom > floppy.bin
head -c 737280 /dev/zero > small.bin
cat > drives <<TABLE
A removable $FERRULE_DEMO/floppy.bin 80 2 18 512
B removable $FERRULE_DEMO/small.bin  80 2 9 512
C fixed     /dev/null
TABLE
cat drives
DISKSTAMP_DRIVES=$FERRULE_DEMO/drives
export DISKSTAMP_DRIVES


run() {
  echo
  echo "\$ diskstamp $*"
  set +e
  "$FERRULE_BIN/diskstamp" "$@" > out.txt
  status=$?
  set -e
  # Each progress text ends in a CR and overwrites the previous one; the
  # terminal would show only the last of a kind, so print only that.
  tr '\r' '\n' < out.txt | awk 'NF' | awk '
    /% completed\./ { kind = $0; sub(/[0-9]+% completed\./, "", kind)
                      if (last != "" && kind != last_kind) print last
                      last = $0; last_kind = kind; next }
    { if (last != "") print last; last = ""; print }
    END { if (last != "") print last }'
  echo "(exit status $status)"
}

echo
echo "Before writing, the disk in drive A: is saved as an image (-r):"
run -r a: old-floppy.img
cmp old-floppy.img floppy.bin && echo "old-floppy.img holds the whole old medium."
run -r a: old-floppy.img

run rescue.img a:
sha256sum rescue.img
cmp rescue.img floppy.bin && echo "floppy.bin is now an exact copy of rescue.img:"
debugfs -R "cat note.txt" floppy.bin 2>/dev/null

echo
echo "A refusal leaves the medium as it was:"
cp small.bin small-before.bin
run rescue.img b:
cmp small.bin small-before.bin && echo "small.bin is unchanged."
run rescue.img c:

echo
echo "Asking for the missing values on standard input:"
echo "\$ printf 'rescue.img\\\\n\\\\n\\\\n' | diskstamp"
set +e
printf 'rescue.img\n\n\n' | "$FERRULE_BIN/diskstamp" | tr '\r' '\n' | awk 'NF && !/% completed/'
set -e

if [ -f "$FERRULE_BIN/diskstamp.exe" ]; then
  echo
  echo "The Windows program itself was built as $FERRULE_BIN/diskstamp.exe;"
  if [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1; then
    echo "its tests (ctest -R diskstamp.wine) run it under Wine."
  else
    echo "copy it to a Windows machine to use it (wine64 is not installed here)."
  fi
fi
