#!/bin/sh
# Benchmark of slotkeeper, in a private network namespace and a private
# mount namespace with its own /run: GETPORT calls over UDP from one client
# and from 8 concurrent clients, version 4 GETADDR over UDP and over the
# local socket, and SET/UNSET pairs (each change saved to the state file),
# each set against the same client's calls to a trivial responder of our
# own (the floor); the daemon's peak memory; calls left unanswered.
#   bench/slotkeeper.sh [CALLS [PAIRS]]     (defaults 20000 and 10000)
set -e
cd "$(dirname "$0")/.."
calls=${1:-20000}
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

unshare -n -m sh -e -c '
daemon_path=$1
client=$2
calls=$3
pairs=$4
mount --make-rprivate /
mount -t tmpfs tmpfs /run
ip link set lo up
# As in service: detached, without the debugging output of -d.  The
# daemon is found by the port it serves in this namespace.
"$daemon_path"
daemon=$(ss -Hulpn "sport = :111" | sed -n "s/.*pid=\([0-9]*\).*/\1/p" | head -n 1)
"$client" respond 7111 &
responder=$!
"$client" respond-address 7112 &
address_responder=$!
"$client" respond-local /run/floor.sock &
local_responder=$!
trap "kill $daemon $responder $address_responder $local_responder 2>/dev/null || true" EXIT
sleep 0.3
kill -0 $daemon

rate() { echo "$1" | awk "{ printf \"%.0f\", \$2 / \$5 }"; }
report() {  # label daemon-result floor-result
  d=$(rate "$2"); f=$(rate "$3")
  echo "$2" | awk -v label="$1" -v d="$d" -v f="$f" "{
    printf \"%-28s %8d calls/s  floor %8d calls/s  ratio %.2f  unanswered %d  wrong answers %d\n\",
           label, d, f, d / f, \$3, \$4 }"
}

# Daemon and floor measured alternately, best of three each: other work on
# the machine only ever slows a run down.
compare() {  # label "daemon arguments" "floor arguments"
  best_d=""; best_f=""; best_d_rate=0; best_f_rate=0
  for round in 1 2 3; do
    d=$("$client" $2); f=$("$client" $3)
    if [ "$(rate "$d")" -gt "$best_d_rate" ]; then best_d=$d; best_d_rate=$(rate "$d"); fi
    if [ "$(rate "$f")" -gt "$best_f_rate" ]; then best_f=$f; best_f_rate=$(rate "$f"); fi
  done
  report "$1" "$best_d" "$best_f"
}

compare "GETPORT, 1 client" "getport 111 $calls 1" "getport 7111 $calls 1"
compare "GETPORT, 8 clients" "getport 111 $calls 8" "getport 7111 $calls 8"
compare "v4 GETADDR, UDP" "getaddr udp 111 $calls" "getaddr udp 7112 $calls"
compare "v4 GETADDR, local socket" "getaddr local /run/rpcbind.sock $calls" \
        "getaddr local /run/floor.sock $calls"
one_floor=$("$client" getport 7111 "$calls" 1)
changes=$("$client" setunset "$pairs")
report "SET/UNSET ($pairs pairs)" "$changes" "$one_floor"
echo "state file: $(wc -c < /run/slotkeeper/state) bytes after the run"

kill -0 $daemon
echo "daemon peak memory (VmHWM): $(awk "/VmHWM/ { print \$2, \$3 }" /proc/$daemon/status)"
' bench "$PWD/$build/bin/slotkeeper" "$work/bench_client" "$calls" "$pairs"
