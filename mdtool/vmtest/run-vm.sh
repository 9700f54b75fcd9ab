#!/bin/sh
# run-vm.sh CACHE_DIR CHECKS PROGRAM...
# Boots Debian's stock kernel under qemu with an initramfs of busybox, the md
# modules, the given programs (with their shared libraries) and the CHECKS
# script, and reads the verdict back from the serial log.  The checks print
# "PASS name" or "FAIL name ..." lines; the run fails on any FAIL line, on a
# missing end marker or a non-zero status of the checks.  Exit 77 (skip) only
# when qemu cannot run on this machine at all.
# VM_MODULES names further kernel modules the guest loads (with what they
# depend on); a caller giving them keeps its own CACHE_DIR.  VM_FILES lists
# further files as HOST_PATH:GUEST_PATH pairs.
set -e
here=$(cd "$(dirname "$0")" && pwd)
cache=$1
checks=$2
shift 2

# The host's tools: qemu, a static busybox for the guest, cpio.  Tests that
# start together install them one at a time.
mkdir -p "$cache"
if ! command -v qemu-system-x86_64 >/dev/null 2>&1 || ! [ -x /bin/busybox ] ||
   ! command -v cpio >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive flock "$cache/.install-lock" \
      apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=120 \
      qemu-system-x86 busybox-static cpio >/dev/null 2>&1 || true
  fi
fi
if ! qemu-system-x86_64 -version >/dev/null 2>&1; then
  echo "SKIP: qemu-system-x86_64 cannot run on this machine (package qemu-system-x86)"
  exit 77
fi
if ! [ -x /bin/busybox ]; then
  echo "run-vm: /bin/busybox is missing (package busybox-static)" >&2
  exit 1
fi

# shellcheck disable=SC2086
"$here/fetch-kernel.sh" "$cache" ${VM_MODULES:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/mdvm.XXXXXX")
# MDVM_KEEP=1 keeps the initramfs and the serial log for a look afterwards.
if [ -n "${MDVM_KEEP:-}" ]; then
  echo "run-vm: keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi
trap 'exit 1' INT TERM
root="$work/root"
mkdir -p "$root/bin" "$root/lib/modules" "$root/checks" "$root/etc" \
         "$root/proc" "$root/sys" "$root/dev" "$root/tmp"

copy_libraries() {
  ldd "$1" 2>/dev/null |
    sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p' |
    while read -r library; do
      mkdir -p "$root$(dirname "$library")"
      cp -L "$library" "$root$library"
    done
}
cp /bin/busybox "$root/bin/busybox"
copy_libraries /bin/busybox
# Only the applets the checks use.
for applet in sh mount insmod mkdir cat echo printf sleep dd cmp sync poweroff \
              grep sed head tail tr cut wc ls rm test [ true \
              umount losetup stat md5sum truncate seq touch env; do
  ln -s busybox "$root/bin/$applet"
done

cp "$cache/modules.order" "$root/lib/modules/"
cp "$cache"/modules/*.ko "$root/lib/modules/"

# Programs keep their file names; shared libraries keep their paths, so the
# dynamic loader finds them as on the host.
for program in "$@"; do
  cp "$program" "$root/bin/"
  copy_libraries "$program"
done
# mdup runs under six names.
if [ -e "$root/bin/mdup" ]; then
  for name in mddown mdplug mdunplug mdinject mdfail; do
    ln -s mdup "$root/bin/$name"
  done
fi

cp "$here/init.sh" "$root/init"
cp "$here/checks-lib.sh" "$root/checks/lib.sh"
cp "$checks" "$root/checks/run.sh"
for pair in ${VM_FILES:-}; do
  mkdir -p "$root$(dirname "${pair#*:}")"
  cp "${pair%%:*}" "$root${pair#*:}"
done
chmod +x "$root/init"
: >"$root/etc/test-env"
for variable in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  eval "value=\${$variable-}"
  [ -n "$value" ] && echo "export $variable='$value'" >>"$root/etc/test-env"
done

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.cpio.gz"

log="$work/serial.log"
status=0
timeout "${MDVM_TIMEOUT:-150}" qemu-system-x86_64 -nographic -no-reboot -m 512 \
  -kernel "$cache/vmlinuz" -initrd "$work/initrd.cpio.gz" \
  -append "console=ttyS0 rdinit=/init panic=-1 quiet" \
  -nic none -serial "file:$log" -monitor none >"$work/qemu.out" 2>&1 || status=$?

tr -d '\r' <"$log" >"$work/clean.log" || true
sed -n '/MDVM-BEGIN$/,$p' "$work/clean.log"
if [ "$status" -ne 0 ]; then
  echo "run-vm: qemu ended with status $status (124: timed out)"
  cat "$work/qemu.out"
  tail -n 30 "$work/clean.log"
  exit 1
fi
if ! grep -q '^MDVM-END status=0$' "$work/clean.log"; then
  echo "run-vm: the checks did not finish (no end marker with status 0)"
  grep -q 'MDVM-BEGIN$' "$work/clean.log" || tail -n 30 "$work/clean.log"
  exit 1
fi
if grep -q '^FAIL' "$work/clean.log"; then
  echo "run-vm: $(grep -c '^FAIL' "$work/clean.log") check(s) failed"
  exit 1
fi
if ! grep -q '^PASS' "$work/clean.log"; then
  echo "run-vm: no check ran"
  exit 1
fi
exit 0
