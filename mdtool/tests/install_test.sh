#!/bin/sh
# Installs mdup's folder into a scratch root and checks that all six names,
# their manual pages and their completion files lead to the one program,
# page and file.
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
  out=$("$root/usr/sbin/$name" --help) || fail "$name --help failed"
  [ "${out%%
*}" = "usage: $name [--all] [--configfile] [--help] [--version] [-achv] </dev/md?>*" ] ||
    fail "$name --help printed: $out"
  # bash completion knows every name through the one file.
  [ "$(readlink "$root/usr/share/bash-completion/completions/$name")" = mdup ] ||
    fail "the completion file for $name is not a link to mdup's"
done
[ -f "$root/usr/share/bash-completion/completions/mdup" ] || fail "mdup's completion file is missing"
