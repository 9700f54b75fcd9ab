#!/bin/sh
# Installs mdup's folder into a scratch root and checks that all six names
# and their manual pages lead to the one program and page.
#   install_test.sh BUILD_DIR_OF_MDTOOL
set -e
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake -DCMAKE_INSTALL_PREFIX=/usr -P "$1/cmake_install.cmake" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$root/usr/sbin/mdup" ] && [ ! -L "$root/usr/sbin/mdup" ] || fail "sbin/mdup is not the program"
[ -f "$root/usr/share/man/man8/mdup.8" ] || fail "mdup.8 missing"
for name in mddown mdplug mdunplug mdinject mdfail; do
  [ "$(readlink "$root/usr/sbin/$name")" = mdup ] || fail "sbin/$name is not a link to mdup"
  [ "$(readlink "$root/usr/share/man/man8/$name.8")" = mdup.8 ] || fail "$name.8 is not a link to mdup.8"
  # Run through the installed link: the name picks the command.
  out=$("$root/usr/sbin/$name" --help) && fail "$name --help exited 0"
  [ "$out" = "usage: $name [--all] [--configfile] [--help] [--version] [-achv] </dev/md?>*" ] ||
    fail "$name --help printed: $out"
done
