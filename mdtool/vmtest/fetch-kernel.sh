#!/bin/sh
# fetch-kernel.sh CACHE_DIR [MODULE...]
# Fills CACHE_DIR with the boot image of Debian's current stock kernel and the
# modules the md tests load (md-mod, raid0, raid1, linear, brd), the given
# extra modules, and whatever they depend on.  CACHE_DIR/modules.order lists
# them dependencies first.  Later runs asking for the same modules find
# CACHE_DIR/ready and return at once.
set -e
cache=$1
[ -n "$cache" ] || { echo "usage: fetch-kernel.sh CACHE_DIR [MODULE...]" >&2; exit 2; }
shift
modules=$(echo md-mod raid0 raid1 linear brd "$@")
mkdir -p "$cache"

# Tests of two build trees may ask at the same time: one fetches, the other waits.
exec 9>"$cache/.lock"
flock 9
[ -f "$cache/ready" ] && [ "$(sed -n 2p "$cache/ready")" = "$modules" ] && exit 0
rm -f "$cache/ready"

current_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9.]*-[0-9]*-amd64\)$/\1/p' | head -n 1
}
package=$(current_package)
if [ -z "$package" ]; then
  apt-get update -qq >/dev/null 2>&1 || true
  package=$(current_package)
fi
[ -n "$package" ] || { echo "fetch-kernel: no linux-image-amd64 in the package lists" >&2; exit 1; }

unpack="$cache/unpack"
rm -rf "$unpack" "$cache/modules" "$cache/vmlinuz" "$cache/modules.order"
mkdir -p "$unpack" "$cache/modules"

# The package itself is kept in apt's own archive, so build trees after the
# first one (and CI's fresh clone) unpack it without downloading it again.
archive=/var/cache/apt/archives
[ -w "$archive" ] || archive="$unpack"
download() {
  deb=$(ls "$archive/$1"_*_amd64.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] && return 0
  (cd "$unpack" && apt-get download -q "$1" >/dev/null 2>&1) || return 1
  fetched=$(ls "$unpack/$1"_*_amd64.deb | head -n 1)
  deb="$archive/$(basename "$fetched")"
  if [ "$archive" != "$unpack" ]; then
    cp "$fetched" "$deb.partial.$$" && mv "$deb.partial.$$" "$deb"
  fi
}
# Package lists older than the archive name a kernel that is gone: refresh
# them once and ask again.
if ! download "$package"; then
  apt-get update -qq >/dev/null 2>&1 || true
  package=$(current_package)
  download "$package" || { echo "fetch-kernel: apt-get download $package failed" >&2; exit 1; }
fi
if ! dpkg-deb -x "$deb" "$unpack/root" 2>/dev/null; then
  # A damaged copy in the archive: fetch it anew.
  rm -f "$deb"
  download "$package" && dpkg-deb -x "$deb" "$unpack/root" ||
    { echo "fetch-kernel: cannot unpack $package" >&2; exit 1; }
fi
cp "$unpack"/root/boot/vmlinuz-* "$cache/vmlinuz"

# A module's dependencies are in its .modinfo section as "depends=a,b".
modinfo_field() {
  objcopy -O binary --only-section=.modinfo "$1" /dev/stdout | tr '\0' '\n' |
    sed -n "s/^$2=//p"
}
module_file() {
  find "$unpack/root/lib/modules" -name "$1.ko" -o -name "$(echo "$1" | tr _ -).ko" |
    head -n 1
}
add_module() {
  grep -qx "$1" "$cache/modules.order" 2>/dev/null && return 0
  file=$(module_file "$1")
  [ -n "$file" ] || { echo "fetch-kernel: module $1 not in $package" >&2; exit 1; }
  for dep in $(modinfo_field "$file" depends | tr , ' '); do
    add_module "$dep"
  done
  file=$(module_file "$1")
  cp "$file" "$cache/modules/$1.ko"
  echo "$1" >>"$cache/modules.order"
}
: >"$cache/modules.order"
for module in $modules; do
  add_module "$module"
done

rm -rf "$unpack"
printf '%s\n%s\n' "$package" "$modules" >"$cache/ready"
