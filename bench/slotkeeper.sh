#!/bin/sh
# Benchmark of slotkeeper, in a private network namespace: GETPORT calls over
# UDP from one client and from 8 concurrent clients, and SET/UNSET pairs,
# each set against the same client's calls to a trivial UDP responder of our
# own (the floor); the daemon's peak memory; calls left unanswered.
#   bench/slotkeeper.sh [CALLS [PAIRS]]     (defaults 50000 and 10000)
set -e
cd "$(dirname "$0")/.."
calls=${1:-50000}
pairs=${2:-10000}

build=build-bench-slotkeeper
cmake -S . -B "$build" -DFERRULE_PROGRAMS=rpcmapper >/dev/null
cmake --build "$build" -j4 --target slotkeeper >/dev/null
work=$(mktemp -d /tmp/slotkeeper-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
g++ -O2 -std=c++20 $(pkg-config --cflags libtirpc) \
    bench/slotkeeper/bench_client.cc -o "$work/bench_client" \
    $(pkg-config --libs libtirpc) -pthread

unshare -n sh -e -c '
daemon_path=$1
client=$2
calls=$3
pairs=$4
ip link set lo up
"$daemon_path" -d 2>/dev/null &
daemon=$!
"$client" respond 7111 &
responder=$!
trap "kill $daemon $responder 2>/dev/null || true" EXIT
sleep 0.3
kill -0 $daemon

rate() { echo "$1" | awk "{ printf \"%.0f\", \$2 / \$5 }"; }
report() {  # label daemon-result floor-result
  d=$(rate "$2"); f=$(rate "$3")
  echo "$2" | awk -v label="$1" -v d="$d" -v f="$f" "{
    printf \"%-28s %8d calls/s  floor %8d calls/s  ratio %.2f  unanswered %d  wrong answers %d\n\",
           label, d, f, d / f, \$3, \$4 }"
}

one=$("$client" getport 111 "$calls" 1)
one_floor=$("$client" getport 7111 "$calls" 1)
report "GETPORT, 1 client" "$one" "$one_floor"
eight=$("$client" getport 111 "$calls" 8)
eight_floor=$("$client" getport 7111 "$calls" 8)
report "GETPORT, 8 clients" "$eight" "$eight_floor"
changes=$("$client" setunset "$pairs")
report "SET/UNSET ($pairs pairs)" "$changes" "$one_floor"

kill -0 $daemon
echo "daemon peak memory (VmHWM): $(awk "/VmHWM/ { print \$2, \$3 }" /proc/$daemon/status)"
' bench "$PWD/$build/bin/slotkeeper" "$work/bench_client" "$calls" "$pairs"
